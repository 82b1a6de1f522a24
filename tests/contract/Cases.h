// What the case files share: the table of each area, and the helpers that more than one area's
// scenarios use. Each area's file (Registry.cpp, ServicesDatabase.cpp, Dispatcher.cpp,
// EventLog.cpp, Process.cpp, JobObject.cpp, LastError.cpp, CodePage.cpp, User32.cpp) is named
// as the simulator's file that gives its answers.
#ifndef TOVRIN_TESTS_CONTRACT_CASES_H
#define TOVRIN_TESTS_CONTRACT_CASES_H

#include <windows.h>

#include <string>
#include <vector>

#include "Contract.h"

namespace contract {

// The cases of each area, in the order the table shows them.
std::vector<Case> RegistryCases();
std::vector<Case> ServicesDatabaseCases();
std::vector<Case> DispatcherCases();
std::vector<Case> EventLogCases();
std::vector<Case> ProcessCases();
std::vector<Case> JobObjectCases();
std::vector<Case> LastErrorCases();
std::vector<Case> User32Cases();
std::vector<Case> CodePageCases();

inline const std::string kHklmProbe = kProbeKey;

std::string Err();                                // the last error, as a number
std::string Bytes(const BYTE* data, DWORD size);  // quoted

// The probe service: its binary path for `scenario`, its creation (the last error kept), a
// handle's outcome ("ok", closing it, or "err=N"), an open of it, and a wait until it is gone.
std::string ProbePath(Fixture& fx, const char* scenario);
SC_HANDLE CreateProbe(Fixture& fx, const char* scenario, const char* name = kProbeService,
                      const char* display = kProbeService);
std::string Outcome(SC_HANDLE h);
SC_HANDLE OpenProbe(DWORD access);
bool ProbeGone(Fixture& fx);

// A child process started with CreateProcessA, and what its start gave.
struct Launch {
    BOOL ok = FALSE;
    DWORD error = 0;
    PROCESS_INFORMATION pi{};
};

Launch Start(const std::string& commandLine, const char* directory, const char* title = NULL);
std::string Done(const Launch& l);  // "ret=N err=N"
void Close(const Launch& l);
// The probe's own program as a child in `mode`.
std::string Child(Fixture& fx, const char* mode);

}  // namespace contract

#endif  // TOVRIN_TESTS_CONTRACT_CASES_H
