// The kit's second part, on a real Win32 only: the service's whole life from the copies of the
// product beside the kit (TovrinContentManager.exe, KVERROR.dll), on the real control manager,
// with a product folder, a Perl key and a stand-in interpreter of the kit's own.
#ifndef TOVRIN_TESTS_CONTRACT_LIFE_H
#define TOVRIN_TESTS_CONTRACT_LIFE_H

#include <windows.h>

#include <string>
#include <vector>

namespace contract {

// One step of the service's life: what it should show, what this machine showed, and its
// verdict word ("yes", "NO", "setup failed", "not observable").
struct Step {
    std::string name, expected, got, word;
};

// Why the whole-life part may not run on this machine ("" when it may): the service, its
// package, the product or a Perl interpreter is present. It first removes what an earlier run
// of the kit that died left.
std::string LifeRefusal();
// Whether `folder` lets anyone but the administrators, the system and the user running the kit
// write to it, and why ("" when it does not).
std::string FolderOpenToOthers(const std::string& folder);
// The steps, in order; it leaves the machine as it found it, whatever fails.
std::vector<Step> RunLife();
// The stand-in interpreter: the kit copied as perl.exe, run by the service.
int StandInMain(int argc, char** argv);
bool RunsAsStandIn();
// Deletes a registry key with every key below it; a key that is not there is nothing to do.
void DeleteKeyTree(HKEY parent, const char* sub);

}  // namespace contract

#endif  // TOVRIN_TESTS_CONTRACT_LIFE_H
