// The contract suite: one case per belief of the simulated platform that a product test relies
// on, run against the simulator (the native build) and against a real Win32 (the mingw build,
// on Wine or on Windows), with the same expectations built into both.
//
// A case is a short scenario made of the product's own Win32 calls, which both builds have.
// What only one side can do (start a service, send it a control, wait for a child, look at a
// service's state) goes through the Fixture: plain Win32 in ContractWin32.cpp, the World's
// setup and accessors in ContractSim.cpp. A case returns a canonical text such as
// `ret=0 err=234 size=12`: no handle values, no process ids, no timings.
#ifndef TOVRIN_TESTS_CONTRACT_CONTRACT_H
#define TOVRIN_TESTS_CONTRACT_CONTRACT_H

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#ifndef ERROR_INVALID_SERVICE_CONTROL
#define ERROR_INVALID_SERVICE_CONTROL 1052L
#endif

namespace contract {

// Names of the suite's own, so that a run on a real machine touches nothing of anybody else's.
inline constexpr char kProbeService[] = "Tovrin Contract Probe";
inline constexpr char kProbeKey[] = "SOFTWARE\\Tovrin Contract Probe";  // under HKLM
inline constexpr char kProbeServiceKey[] = "SOFTWARE\\Tovrin Contract Probe\\Service";
inline constexpr char kProbeChildKey[] = "SOFTWARE\\Tovrin Contract Probe\\Child";
inline constexpr char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services\\";
// Controls the probe's handler treats alike: it notes them, and 200 makes it sleep 300 ms.
inline constexpr DWORD kSlowControl = 200;
// How long a case's setup waits for the probe service to start, register and run: a machine
// that has just started may still be starting its own services (Wine's first boot takes
// seconds). A setup that does not complete within it is a setup failure, not a disagreement.
inline constexpr DWORD kSetupWaitMs = 60000;

enum class Mark {
    None,            // the simulator and the real platform must agree
    Undocumented,    // nothing documented: the simulator follows Wine
    WineDifference,  // Wine contradicts documented Windows: the simulator has both answers
    NotObservable,   // the real platform here cannot show it: the simulator's answer only
};

const char* MarkName(Mark mark);

// What the cases need from the platform beyond the product's own calls.
class Fixture {
public:
    virtual ~Fixture() = default;

    // The suite's own program (where the probe service and the probe child run from) and its
    // folder; on the simulator both exist as the World's files.
    virtual std::string ExePath() = 0;
    std::string Folder();
    // A folder and a copy of the suite's program, for the cases that need a path of their own.
    virtual bool MakeFolder(const std::string& path) = 0;
    virtual bool CopyExe(const std::string& to) = 0;

    // The control manager, as a console program drives it. Each returns 0 or the Win32 error
    // of the call (StartServiceA, ControlService).
    virtual DWORD StartNamed(const std::string& name) = 0;
    virtual DWORD Control(const std::string& name, DWORD code) = 0;
    // Two controls sent at the same moment from two threads; waits until both have returned.
    virtual void ControlTwiceAtOnce(const std::string& name, DWORD code) = 0;
    // QueryServiceStatus's dwCurrentState, 0 when the call fails.
    virtual DWORD State(const std::string& name) = 0;
    virtual bool WaitState(const std::string& name, DWORD state, DWORD ms) = 0;
    // Waits until the probe service has written `value` under kProbeServiceKey.
    virtual bool WaitProbeValue(const char* value, DWORD ms) = 0;
    // Lets time pass: real time on Win32, the simulated clock on the simulator.
    virtual void Pass(DWORD ms) = 0;
    // Brings the service to an end whatever it does (stop, or end its process) and waits.
    virtual void EndService(const std::string& name) = 0;

    // Children: the title the probe child read with GetStartupInfoA ("NULL" for none), and a
    // wait for a child that ends by itself or is ended (WaitForSingleObject on Win32).
    virtual std::string ChildTitle(const PROCESS_INFORMATION& pi) = 0;
    virtual bool WaitChildEnd(const PROCESS_INFORMATION& pi, DWORD ms = 10000) = 0;
    // Whether the probe child has begun to run (it writes its title first), waiting at most
    // `ms` for it; the simulator's process table tells whether it is still suspended.
    virtual bool ChildHasRun(const PROCESS_INFORMATION& pi, DWORD ms) = 0;
    // The process a "probe-child parent" started of its own, once it has; 0 when it did not.
    virtual DWORD GrandchildOf(const PROCESS_INFORMATION& pi) = 0;
    // Waits at most `ms` for the process `pid` to end; true when it has.
    virtual bool WaitPidEnd(DWORD pid, DWORD ms) = 0;
    // The exit code of a child that has ended (GetExitCodeProcess on Win32).
    virtual DWORD ExitCode(const PROCESS_INFORMATION& pi) = 0;

    // A helper process running the probe's `mode` ("holder", "holdservice"), until EndHelper
    // ends it from outside. StartHelper returns once the helper has done its work (it wrote
    // "held" under kProbeChildKey), false when it did not.
    virtual bool StartHelper(const char* mode) = 0;
    virtual void EndHelper() = 0;

    // Runs `fn` on a second thread and waits for it.
    virtual void OnOtherThread(const std::function<void()>& fn) = 0;

    // The text an event viewer shows for a message of `text` with the insertion strings
    // `strings`: FormatMessageA on Win32, the World's rendering of a message table that holds
    // `text` on the simulator.
    virtual std::string RenderMessage(const std::string& text,
                                      const std::vector<std::string>& strings) = 0;

    // The simulator only (see NotObservable): the caller is no administrator from now on; the
    // caller may not write the key HKLM\`sub` and what is under it; the names of the values
    // under HKLM\`sub`, as the key keeps them.
    virtual void DropAdministrator() {}
    // The simulator only: the system refuses a job list in an attribute list (before Windows 10).
    virtual void RefuseJobList() {}
    virtual void DenyRegistryWrite(const char*) {}
    virtual std::string ValueNames(const char*) { return ""; }
};

struct Case {
    const char* name;
    Mark mark;
    std::string (*run)(Fixture&);
    const char* expected;  // documented Windows, which the simulator gives by default
    const char* wine;      // WineDifference: what Wine gives (the simulator's Wine setting)
    const char* note;      // the documentation or the reason behind the mark
    // WineDifference: the simulator's Wine setting gives Wine's answer. When false, it gives
    // the documented one either way, and the row holds while Wine still answers `wine`.
    bool wineModelled = true;
};

const std::vector<Case>& Cases();

// The probe's own modes, entered from main: the service ("probe-service <scenario>") and the
// child ("probe-child stay|exit|parent|holder|holdservice"; on the simulator only the helpers
// run, the others are its process table's records).
int ProbeServiceMain(int argc, char** argv);
int ProbeChildMain(int argc, char** argv);
// The job calls, which the suite calls by name; an unnamed job that kills on close.
HANDLE MakeKillOnCloseJob();

// Canonical texts.
std::string Num(unsigned long long v);
std::string Quoted(const std::string& s);  // in double quotes, other bytes as \xNN

// A fresh fixture for each case: on Win32 its making and its end remove what an earlier case or
// run left (the probe service, the probe's keys, the copies); on the simulator it is a new World.
// `wineSetting`: the simulator answers as Wine does where Wine and documented Windows differ.
std::unique_ptr<Fixture> MakeFixture(bool wineSetting);
// Whether the real platform is Wine (always false on the simulator), and its version.
bool OnWine(std::string* version);

// A registry text under HKLM on the product's calls, for both platforms; "" when missing.
std::string ReadText(const char* sub, const char* value);
void WriteText(const char* sub, const char* value, const std::string& text);

}  // namespace contract

#endif  // TOVRIN_TESTS_CONTRACT_CONTRACT_H
