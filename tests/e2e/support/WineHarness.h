// The Wine harness: runs the built product under Wine's real service control manager.
//
// The prefixes. The Wine tests run on a few 32-bit prefixes at once, one per worker:
// <native build>/wine/worker-<n>/prefix, n from 1 to TOVRIN_WINE_WORKERS (1 when unset). The
// ctest fixture "wine.prefix.boot" (wine_prefix boot) makes each afresh for the run, all at
// once, and "wine.prefix.teardown" (wine_prefix teardown) ends every process in them and
// removes them, keeping their logs. Each test holds one slot of ctest's resource "wineprefix"
// (the stage runner, tools/build/test-stages.sh, gives ctest one slot per worker) and runs on
// that worker's prefix alone; a test program run without a slot takes worker 1, and waits
// while another program holds it. The boot is tools/wine/prefix.sh's: it creates the prefix
// with `wineboot -i`, then starts a persistent `wineserver -p` and makes the first Wine process
// of that server session run with WINEDEBUG=-all,fixme+advapi,+eventlog,+pid and its stderr
// appended to the worker's events.log. That process starts services.exe, which hands the same
// settings and stderr to every service it starts, so every RegisterEventSourceA and
// ReportEventA call of every service (type, category, id, string count, and the insertion
// strings) lands in that file; EventTrace reads it. A test program run on its own, outside
// ctest, boots its prefix itself when it finds no server and ends it when it exits.
//
// Every command runs with the environment of tools/wine/wine.env, as tools/wine/prefix.sh reads
// it (WineEnvironment below, the same settings as the demo's): WINEPREFIX, WINEARCH=win32,
// WINEDEBUG=-all, no Mono, Gecko or menu builder, HOME and TMPDIR in the worker's folder, no
// display and no XDG folders, so that Wine
// writes nothing outside the build tree. Its stdin is /dev/null, its stdout and stderr are
// captured through files in that TMPDIR, and every other descriptor is closed, so that nothing
// Wine leaves running holds a pipe of ctest's.
//
// Another program that runs Wine links the CMake library wine_harness (tests/CMakeLists.txt)
// and gets the same prefix, environment and helpers; WineEnvironment gives the environment for
// a command run by other means.
//
// Writing a test:
//
//   class MyGroup : public wine::WineTest {};        // product copied fresh into C:\tovrin
//   TEST_F(MyGroup, SomethingTheAdministratorSees) {
//       wine::EventTrace::Mark mark = wine::EventTrace::Now();
//       ASSERT_TRUE(CreateService(kServiceName, Quoted(ProductExe())).ok);  // deleted in TearDown
//       ASSERT_TRUE(wine::svcctl::Start(kServiceName).ok);
//       wine::SvcResult running = wine::svcctl::Wait(kServiceName, wine::kRunning, 30s);
//       ...
//       auto events = wine::EventTrace::WaitFor(mark, wine::HasEvent(108), 30s);
//   }
//
// Facts of Wine 8 that the helpers allow for:
// - The control manager passes only stop (1), interrogate (4) and codes 128 to 255 to a service;
//   other codes fail in ControlService (ERROR_INVALID_SERVICE_CONTROL, ERROR_INVALID_PARAMETER).
// - StartServiceCtrlDispatcherA in a process the control manager did not start fails at once,
//   or after about 10 s when a service of the prefix is running (its control pipe is busy).
// - A Windows exit code reaches Unix modulo 256: RunWine runs every program through
//   tools/exitcode.exe, which reads the whole code on the Windows side, and the tools print
//   "ERROR <code>" in full besides (SvcResult::error is taken from that line).
// - Wine's event log is a stub; the trace above is the only record of the events.
#ifndef TOVRIN_TESTS_E2E_WINEHARNESS_H
#define TOVRIN_TESTS_E2E_WINEHARNESS_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "product_Facts.h"

namespace wine {

using Millis = std::chrono::milliseconds;
using namespace std::chrono_literals;

// ---- Wine's environment ---------------------------------------------------------------------

// One setting of tools/wine/wine.env, with ${WINE_DIR} made the worker's folder
// (Paths::WorkerDir), as `prefix.sh env` prints it.
struct WineSetting {
    std::string name;
    std::string value;  // empty: the variable is removed
};

// The settings, in order. A file that cannot be read, or a bad line in it, ends the program.
const std::vector<WineSetting>& WineSettings();
// The same with ${WINE_DIR} made `wineDir`: the settings of another prefix's folder.
std::vector<WineSetting> WineSettingsIn(const std::string& wineDir);
// The environment of every Wine command: this process's own, with what wine.env sets and
// without what it removes, then `extra` "NAME=value" entries over those.
std::vector<std::string> WineEnvironment(const std::vector<std::string>& extra = {});
std::vector<std::string> WineEnvironmentIn(const std::string& wineDir,
                                           const std::vector<std::string>& extra = {});

// ---- Places ---------------------------------------------------------------------------------

struct Paths {
    static std::string StateDir();                     // <native build>/wine
    static int WorkerCount();                          // TOVRIN_WINE_WORKERS, at least 1
    static int Worker();                               // this program's: its ctest slot, or 1
    static std::string WorkerDirOf(int worker);        // <state>/worker-<n>
    static std::string WorkerDir();                    // WorkerDirOf(Worker())
    static std::string Prefix();                       // WINEPREFIX: <worker>/prefix
    static std::string Temp();                         // TMPDIR: <worker>/tmp
    static std::string Home();                         // HOME: <worker>/home
    static std::string EventsLog();                    // <worker>/events.log
    static std::string BootLog();                      // <worker>/boot.log
    static std::string DriveC();                       // <prefix>/drive_c
    static std::string DistDir();                      // where "make dist" left the product
    static std::string ToolsDir();                     // the built Windows test tools
    static std::string Tool(const std::string& name);  // <tools>/<name>.exe
    // "C:\a\b" to the Unix path under drive_c; empty for a path on another drive.
    static std::string UnixPathOf(const std::string& winPath);
    // A Unix path to its Windows form: "C:\..." under drive_c, "Z:\..." elsewhere.
    static std::string WinPathOf(const std::string& unixPath);
};

// ---- Running programs -----------------------------------------------------------------------

struct ProcessResult {
    int exitCode = -1;  // the exit status; for a Windows program its whole exit code
    bool timedOut = false;
    bool signaled = false;
    std::string out;  // stdout, or empty when sent to a file
    std::string err;  // stderr, or empty when sent to a file
    bool Succeeded() const { return !timedOut && !signaled && exitCode == 0; }
    std::string Describe() const;
};

struct RunOptions {
    Millis timeout = 60s;
    std::string cwd;               // Unix working directory; empty: the current one
    std::vector<std::string> env;  // extra "NAME=value" entries, over the Wine ones
    std::string winedebug;         // the WINEDEBUG of the command; empty: wine.env's
    std::string stdoutPath;        // append stdout to this file instead of capturing it
    std::string stderrPath;        // append stderr to this file instead of capturing it
    // The Wine folder whose prefix, HOME and TMPDIR the command uses (see WineSettingsIn);
    // empty: this worker's, Paths::WorkerDir().
    std::string wineDir;
};

// Runs a Unix command with the Wine environment; the child is killed when the time runs out.
ProcessResult RunUnix(const std::vector<std::string>& argv, const RunOptions& options = {});
// Runs `wine <program> <args...>`; the program is a Windows path or a Unix path.
ProcessResult RunWine(const std::string& program, const std::vector<std::string>& args = {},
                      const RunOptions& options = {});
// Runs one of the built test tools (svcctl, procs, evtmsg, ...).
ProcessResult RunTool(const std::string& tool, const std::vector<std::string>& args,
                      const RunOptions& options = {});

// ---- The prefix -----------------------------------------------------------------------------

struct Prefix {
    // Each is tools/wine/prefix.sh's answer or action (see that file).
    // True while this worker's wineserver runs.
    static bool IsUp();
    // Kills any server of the prefix, makes the prefix afresh and boots it traced (see above);
    // this worker's, or the one of another Wine folder.
    static ::testing::AssertionResult Boot();
    static ::testing::AssertionResult BootIn(const std::string& wineDir);
    // Ends the server and every process of this worker's prefix.
    static ::testing::AssertionResult Teardown();
    // Ends every process of another Wine folder's prefix and removes the prefix.
    static ::testing::AssertionResult RemoveIn(const std::string& wineDir);
    // The fixtures of a run: every worker's prefix booted afresh at once, the folders of
    // workers beyond TOVRIN_WINE_WORKERS removed; then every worker's prefix removed.
    static ::testing::AssertionResult BootWorkers();
    static ::testing::AssertionResult RemoveWorkers();
    // Boots the prefix when it is not up, and then tears it down when the program exits.
    static ::testing::AssertionResult EnsureUp();
    // The folder of the server's socket inside Paths::Temp(), as Debian's Wine names it in
    // <prefix>/wineserver; empty when the prefix has no such file (upstream Wine uses
    // /tmp/.wine-<uid>).
    static std::string ServerFolderName();
};

// ---- Services -------------------------------------------------------------------------------

constexpr uint32_t kStopped = 1;
constexpr uint32_t kStartPending = 2;
constexpr uint32_t kStopPending = 3;
constexpr uint32_t kRunning = 4;

struct ServiceStatus {
    uint32_t state = 0;
    uint32_t exitCode = 0;  // dwWin32ExitCode
    uint32_t specific = 0;  // dwServiceSpecificExitCode
    uint32_t checkPoint = 0;
    uint32_t waitHint = 0;
    uint32_t type = 0;
    uint32_t accepts = 0;
    uint32_t pid = 0;  // the service's process id; 0 when it has none
};

// "STATE 4 EXIT 0 ..." as svcctl prints it.
std::optional<ServiceStatus> ParseStatus(const std::string& line);

struct SvcResult {
    bool ok = false;                      // the tool succeeded (for wait: the state was reached)
    uint32_t error = 0;                   // the Win32 error of an "ERROR <code>" line
    std::optional<ServiceStatus> status;  // the status line, when one was printed
    std::map<std::string, std::string> lines;  // every "TAG value" line, by tag
    ProcessResult run;
    std::string Describe() const;
};

namespace svcctl {
SvcResult Create(const std::string& name, const std::string& binPath);
SvcResult Start(const std::string& name);
SvcResult Control(const std::string& name, uint32_t code);
SvcResult Stop(const std::string& name);
SvcResult Query(const std::string& name);
SvcResult Wait(const std::string& name, uint32_t state, Millis timeout);
SvcResult Config(const std::string& name);
SvcResult Delete(const std::string& name);
}  // namespace svcctl

// ---- The event trace ------------------------------------------------------------------------

constexpr uint16_t kErrorType = 1;
constexpr uint16_t kWarningType = 2;
constexpr uint16_t kInformationType = 4;

struct TracedEvent {
    uint64_t offset = 0;  // where its line starts in the trace file
    uint32_t pid = 0;     // the reporting process (Windows id)
    uint32_t tid = 0;
    std::string source;  // the name the process registered its event source with
    uint16_t type = 0;
    uint16_t category = 0;
    uint32_t id = 0;
    uint16_t stringCount = 0;
    std::vector<std::string> strings;  // as far as the trace shows them
    std::string Describe() const;
};

// Reads the trace of a whole file's text; exposed for the harness's own checks.
std::vector<TracedEvent> ParseEventTrace(const std::string& text);

struct EventTrace {
    using Mark = uint64_t;
    static Mark Now();  // the end of the trace so far
    static std::vector<TracedEvent> Since(Mark mark);
    // Polls until `done` holds for the events since `mark`, or the time runs out; returns the
    // events seen last either way.
    static std::vector<TracedEvent> WaitFor(
        Mark mark, const std::function<bool(const std::vector<TracedEvent>&)>& done,
        Millis timeout);
};

// A program run with the services' trace settings, for the events that a process reports
// outside the control manager (the installer's 100 to 102). The run's stderr comes back without
// Wine's debug lines; the events are those of the run's own trace, not of the shared file.
struct TracedRun {
    ProcessResult run;
    std::vector<TracedEvent> events;
};
TracedRun RunWineTraced(const std::string& program, const std::vector<std::string>& args = {},
                        const RunOptions& options = {});

// Predicates and filters for EventTrace results.
std::function<bool(const std::vector<TracedEvent>&)> HasEvent(uint32_t id, uint32_t pid = 0);
std::vector<TracedEvent> OfProcess(const std::vector<TracedEvent>& events, uint32_t pid);
std::vector<uint32_t> Ids(const std::vector<TracedEvent>& events);
std::string Describe(const std::vector<TracedEvent>& events);

// ---- The registry (through `wine reg`) ------------------------------------------------------

struct RegValue {
    std::string type;  // "REG_SZ", "REG_DWORD", ...
    std::string data;  // as reg prints it: text, "0x..." for numbers, hex for binary
};

bool RegKeyExists(const std::string& key);
// The values of a key by name ("(Default)" for the unnamed one); nullopt when it is missing.
std::optional<std::map<std::string, RegValue>> RegValues(const std::string& key);
std::optional<RegValue> RegQuery(const std::string& key, const std::string& value);
ProcessResult RegAdd(const std::string& key, const std::string& value, const std::string& type,
                     const std::string& data);
ProcessResult RegDeleteKey(const std::string& key);

// ---- Processes ------------------------------------------------------------------------------

struct WinProcess {
    uint32_t pid = 0;
    std::string exe;  // the executable's file name
};

std::vector<WinProcess> ListProcesses();
std::vector<WinProcess> ProcessesNamed(const std::string& exe);  // letter case ignored
bool IsProcessAlive(uint32_t pid);
bool KillProcess(uint32_t pid);
// Ends `pid` the moment at least `count` processes named `exe` exist (the watch runs inside the
// prefix, without a pause, for 30 s at most); false when they never appeared.
bool KillProcessWhen(uint32_t pid, const std::string& exe, int count);
void KillProcessesNamed(const std::string& exe);

// ---- The stand-in interpreter's log ---------------------------------------------------------

// One start of tools/fakeperl.exe, as it appends it to its log.
struct FakePerlRecord {
    uint32_t pid = 0;
    std::string commandLine;
    std::string cwd;
    std::optional<std::string> title;  // nullopt when the start-up information had none
};

// The complete records of a log's text (a record still being written is left out).
std::vector<FakePerlRecord> ParseFakePerlLog(const std::string& text);
// The records of the log at a Windows path on the C: drive; none when it does not exist.
std::vector<FakePerlRecord> ReadFakePerlLog(const std::string& winPath);

// ---- The error-report library's log ---------------------------------------------------------

// One line of KVERROR.log: "time<TAB>pid<TAB>source<TAB>code<TAB>level<TAB>count<TAB>message"
// and CR LF, the time local, as "YYYY-MM-DD HH:MM:SS.mmm".
struct KVErrorReport {
    std::string line;  // the whole line without its CR LF, as written
    std::string time;
    unsigned long pid = 0;
    std::string source;
    long code = 0;
    long level = 0;
    long count = 0;
    std::string message;  // everything after the fourth tab, blanks kept
    // seven fields: a time of that form, four decimal numbers, ended by CR LF
    bool wellFormed = false;
};

// The lines of a log's text; a last line without its line end is still being written and is
// left out.
std::vector<KVErrorReport> ParseKVErrorLog(const std::string& text);
// The reports of the log at a Windows path on the C: drive; none when it does not exist.
std::vector<KVErrorReport> ReadKVErrorLog(const std::string& winPath);

// ---- Files and waiting ----------------------------------------------------------------------

// The stand-in interpreter as perl.exe in `perlBin`, the three placeholder scripts in
// `scriptDir` (sdr.pl starting a process of its own when `spawn`), and the product's and the
// interpreter's keys naming the two folders: tools/wine/layout.sh's layout, in the test's folders.
::testing::AssertionResult LayOutInterpreter(const std::string& scriptDir,
                                             const std::string& perlBin, bool spawn = false);

// Copies a Unix file to a Windows path on the C: drive, making its folders.
::testing::AssertionResult CopyIntoPrefix(const std::string& unixSource,
                                          const std::string& winDest);
// Removes a file at a Windows path on the C: drive; true when it is gone (or never was).
bool RemoveFromPrefix(const std::string& winPath);
std::string Quoted(const std::string& text);    // "text" in double quotes
std::string Unquoted(const std::string& text);  // without the double quotes around it, if any
// A Unix file's whole content, byte for byte; empty when it cannot be read.
std::string ReadFile(const std::string& unixPath);
// The lines of a text, each without its line end (LF or CR LF).
std::vector<std::string> Lines(const std::string& text);
bool WaitUntil(const std::function<bool()>& condition, Millis timeout, Millis interval = 100ms);

// ---- The fixture ----------------------------------------------------------------------------

// A group of tests on the shared prefix. The group starts with the product's exe and dll freshly
// copied into C:\tovrin; each test ends with its services stopped and deleted and the product's
// leftover processes killed.
class WineTest : public ::testing::Test {
public:
    static constexpr const char* kServiceName = product::kServiceName;
    static constexpr const char* kInstallDir = "C:\\tovrin";

    static void SetUpTestSuite();

protected:
    void SetUp() override;  // fails the test when the group could not be set up
    void TearDown() override;

    static std::string ProductExe();  // C:\tovrin\TovrinContentManager.exe
    static std::string InstallDirUnix();

    // Creates a service with svcctl (demand start, LocalSystem) and deletes it in TearDown.
    SvcResult CreateService(const std::string& name, const std::string& binPath);
    // Marks a service made by other means (the product's own installer) for the same cleanup.
    void TrackService(const std::string& name);
    // Adds an executable name whose processes TearDown kills.
    void TrackProcessName(const std::string& exe);

private:
    std::vector<std::string> m_services;
    std::set<std::string> m_processNames = {product::kExeName};
};

}  // namespace wine

#endif  // TOVRIN_TESTS_E2E_WINEHARNESS_H
