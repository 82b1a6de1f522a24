// The simulated Windows machine that the native tests run the product on.
//
// One World per test holds the machine's state: the registry, the services database, the
// event log, the process table, the clock, the files that exist, and a plan of injected
// failures. Every platform call the product makes is recorded with its arguments.
//
// Threads. The product's threads are the "main" thread (started by LaunchService or
// RunMainThread, it runs the product's main) and the service thread (started by the
// simulated dispatcher, it runs ServiceMain). The test's own thread drives them.
//
// Deterministic mode (the default): product threads only run between the test's driving
// calls. A thread is "blocked" while it waits inside the platform: in Sleep for the clock, in
// the dispatcher for the next control, in EnterCriticalSection for a lock, or parked at a
// breakpoint; and "running" otherwise. Settle() returns once every product thread is blocked
// or has ended. Each driving call (SendControl, AdvanceClock, Resume) releases exactly the
// threads it wakes and then settles, so:
//   - a queued control is delivered to the handler on the main thread while the service
//     thread stays where it is (asleep or parked); the handler runs to completion before
//     SendControl returns;
//   - a clock step wakes the sleepers whose deadline has come, in deadline order, one at a
//     time, each running until it blocks again before the next is woken.
// Test hooks therefore never run on a product thread and never wait on the product while it
// holds one of its own locks: a parked thread counts as blocked, and a thread that then
// waits for a lock the parked thread holds counts as blocked too.
//
// Free-running mode: controls are delivered as soon as they are queued, Sleep advances the
// clock by its argument and yields at once, and the threads run freely at full speed; tests
// wait with WaitUntil.
//
// ThreadSanitizer: the platform's own locks and bookkeeping are hidden from TSan, so that
// they add no ordering between the product's threads; only the product's own critical
// sections and interlocked operations order its accesses. The platform reads and writes the
// product's buffers outside the hidden region, so races on them are still reported. The only
// orderings the platform adds are the ones Windows gives: creating the service thread, the
// dispatcher's return after SERVICE_STOPPED was reported, and the start of a process (by
// LaunchService, RunMainThread or RunConsole) after everything the earlier processes did up to
// their last entry into the platform: on Windows processes share no memory, here they share the
// product's globals. When the world ends, main's unwinding (its objects' destructors) is ordered
// after the end of its service thread, as the scheduler runs them.
#ifndef TOVRIN_WIN32SIM_WORLD_H
#define TOVRIN_WIN32SIM_WORLD_H

#include <windows.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {

enum class Mode { Deterministic, FreeRunning };

// One recorded platform call. `args` holds each argument rendered as text: numbers in
// decimal, strings in double quotes (NULL for a null pointer), handles as "h<N>" with N the
// handle number the platform gave out (predefined keys as "HKLM"), and records as the list
// of their members in braces. An output argument shows what the call wrote there (the new
// handle, the record, the text); a pointer whose target is not shown is "&", and a pointer
// to a number passed in (a size, a REG_DWORD) is "&<value>".
struct Call {
    std::string fn;
    std::vector<std::string> args;
    std::string result;        // rendered like an argument; registry calls: the error code
    int thread = 0;            // 0 the test thread, 1 main, 2 service, 3 Wine's control thread
    uint64_t time = 0;         // the simulated clock in ms when the call was made
    bool injected = false;     // the failure plan made this call fail
    std::string Text() const;  // "fn(arg, arg, ...) = result"
};

struct StatusReport {
    SERVICE_STATUS status{};
    std::string handle;  // the SERVICE_STATUS_HANDLE passed, rendered as in Call
    int thread = 0;
    uint64_t time = 0;
};

struct Event {
    WORD type = 0;
    WORD category = 0;
    DWORD id = 0;
    bool hasSid = false;
    DWORD rawDataSize = 0;
    bool hasRawData = false;
    std::string source;  // the name the event-source handle was registered with
    std::vector<std::string> strings;
    int thread = 0;
};

struct ErrorReport {  // one KVerror_OutputToFile call
    std::string source;
    int a = 0, b = 0, c = 0;
    std::string message;
    int thread = 0;
};

struct Process {
    DWORD pid = 0;
    DWORD tid = 0;
    std::string applicationName;  // lpApplicationName, "" for NULL
    bool applicationNameNull = true;
    std::string commandLine;
    std::string imagePath;  // the program found from the command line
    std::string currentDirectory;
    bool currentDirectoryNull = true;
    std::string title;  // lpTitle of the startup information, "" for NULL
    bool titleNull = true;
    STARTUPINFOA startup{};  // as passed; pointers inside are not to be followed
    bool inheritHandles = false;
    DWORD creationFlags = 0;
    bool environmentNull = true;
    bool processAttributesNull = true;
    bool threadAttributesNull = true;
    bool alive = true;        // until it is terminated or ends by itself
    bool terminated = false;  // by TerminateProcess
    // Terminated (by TerminateProcess or TerminateJobObject) and still ending: alive until the
    // clock reaches endsAt (see SetTerminationDelay).
    bool ending = false;
    uint64_t endsAt = 0;
    UINT exitCode = 0;
    bool suspended = false;   // created with CREATE_SUSPENDED and not yet resumed
    DWORD parentPid = 0;      // 0 for a child of the product; else the child that started it
    std::vector<int> jobs;    // the jobs it is in, outermost first, by number (from 1)
    bool createdInJob = false;  // put into its jobs by CreateProcessA's job list
    bool endedByJob = false;  // ended by the close of a job that kills its processes
};

struct RegValue {
    DWORD type = REG_NONE;
    std::vector<BYTE> data;  // as the ANSI calls read it
    // A text stored through the Unicode calls: its UTF-16 bytes, of which `data` is the ANSI
    // code page's best-fit form. Unset for a value stored as ANSI bytes.
    std::optional<std::vector<BYTE>> wide;
    std::string Text() const;  // the data as text up to the first NUL
    DWORD Dword() const;       // the first four bytes, little-endian (0 when shorter)
};

struct ServiceEntry {
    std::string name;
    std::string displayName;
    DWORD desiredAccess = 0;
    DWORD serviceType = 0;
    DWORD startType = 0;
    DWORD errorControl = 0;
    std::string binaryPath;
    bool loadOrderGroupNull = true, tagIdNull = true, dependenciesNull = true;
    bool accountNull = true, passwordNull = true;
    std::string account, password;
    bool markedForDelete = false;
    uint64_t goneAt = 0;  // marked and no longer held: the clock's time at which it goes
};

struct OpenHandle {
    std::string handle;  // rendered as in Call
    std::string kind;    // "scm", "service", "key", "eventsource", "process", "thread", "status"
    std::string what;    // what it was opened on
};

// A failure to inject: the `nth` call of `fn` (counting from 1; 0 means every call from
// now on) fails with `error`; with `onward`, so does every call of `fn` after it. Registry
// calls return the error; the others return their failure value and set the thread's last
// error to it. Counting starts when the plan is made. Each call the plan fails is marked in
// the record (Call::injected).
struct Failure {
    std::string fn;
    int nth = 1;
    DWORD error = ERROR_ACCESS_DENIED;
    bool onward = false;
};

class World {
public:
    explicit World(Mode mode = Mode::Deterministic);
    ~World();  // ends the product's threads (failing the test if they do not end) and joins them
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    static World& Current();  // the world of the running test

    Mode GetMode() const;

    // ---- Machine setup ----------------------------------------------------------------
    // Registry paths are full paths from the root, e.g. "HKLM\\SOFTWARE\\ActiveWare\\Perl5";
    // names compare without regard to ASCII case, as on Windows.
    void CreateKey(const std::string& path);
    void DeleteKey(const std::string& path);  // with its subkeys
    bool KeyExists(const std::string& path) const;
    void SetValue(const std::string& path, const std::string& name, DWORD type,
                  const std::vector<BYTE>& data);  // creates the key as needed
    void SetDword(const std::string& path, const std::string& name, DWORD value);
    // A text value; `terminated` false stores it without its NUL.
    void SetString(const std::string& path, const std::string& name, const std::string& text,
                   DWORD type = REG_SZ, bool terminated = true);
    // A text stored in Unicode, as Windows keeps every registry text: the Unicode calls read
    // it as it is, the ANSI ones in the active code page with best fit.
    void SetUnicodeString(const std::string& path, const std::string& name,
                          const std::u16string& text, DWORD type = REG_SZ, bool terminated = true);
    // The same with the stored bytes as given (an odd count among them).
    void SetUnicodeValue(const std::string& path, const std::string& name, DWORD type,
                         const std::vector<BYTE>& utf16);
    std::optional<RegValue> GetValue(const std::string& path, const std::string& name) const;
    std::vector<std::string> ValueNames(const std::string& path) const;
    // Keys under `path` (and the key itself) refuse KEY_WRITE/KEY_SET_VALUE/KEY_CREATE_SUB_KEY
    // opens and creations with ERROR_ACCESS_DENIED, as for a user without write rights.
    void DenyRegistryWrite(const std::string& path);

    // The services database. CreateServiceA also writes the service's registry key under
    // HKLM\SYSTEM\CurrentControlSet\Services\<name> (Type, Start, ErrorControl, ImagePath,
    // DisplayName, ObjectName). A deleted service's entry and key stay while the service runs
    // or any process holds a handle to it (an open Services console, for one), and then one
    // more second of the clock, as on Windows: until then it opens, and CreateServiceA of its
    // name fails with ERROR_SERVICE_MARKED_FOR_DELETE.
    void AddService(const ServiceEntry& entry);  // also writes its registry key
    std::optional<ServiceEntry> GetService(const std::string& name) const;
    // false: the caller is not an administrator; the control manager grants only
    // SC_MANAGER_CONNECT, SC_MANAGER_ENUMERATE_SERVICE, SC_MANAGER_QUERY_LOCK_STATUS and
    // GENERIC_READ, and on services only SERVICE_QUERY_CONFIG, SERVICE_QUERY_STATUS,
    // SERVICE_ENUMERATE_DEPENDENTS, SERVICE_INTERROGATE, READ_CONTROL and GENERIC_READ.
    void SetAdministrator(bool admin);

    // Files and folders that exist, for CreateProcessA (paths compare case-insensitively).
    void AddFile(const std::string& path);
    void AddDirectory(const std::string& path);

    // What GetModuleFileNameA reports as the executable's path; the file exists there unless
    // `exists` is false (a path the ANSI code page spelt with look-alike letters).
    void SetModulePath(const std::string& path, bool exists = true);
    // The executable's path as the system keeps it, in Unicode: GetModuleFileNameW reports it,
    // GetModuleFileNameA its best-fit form in the active code page. The file exists at the
    // Unicode path, and at the ANSI one only when `ansiExists` (another file lies there).
    void SetModulePathW(const std::u16string& path, bool ansiExists = false);

    // The active ANSI code page (GetACP, and the ANSI calls' conversions): 1252 (the default)
    // or 65001. Texts stored in Unicode read anew in the new code page.
    void SetCodePage(UINT cp);
    UINT CodePage() const;

    // Where Wine contradicts documented Windows, answer as Wine does; off (the default), the
    // documented answer. The contract suite (tests/contract) shows each of them on Wine:
    //   - a stop sent while the service is SERVICE_START_PENDING reaches its handler, whatever
    //     the status accepts (Windows: ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    //   - a service whose ServiceMain returns without registering a handler: StartServiceA
    //     answers ERROR_SERVICE_REQUEST_TIMEOUT and the service shows SERVICE_STOPPED (Windows:
    //     started, SERVICE_START_PENDING; the dispatcher returns on neither);
    //   - TerminateProcess on a child that ended by itself succeeds (Windows: ERROR_ACCESS_DENIED);
    //   - wsprintfA returns 1024 for an output it stopped at 1023 characters (Windows: 1023);
    //   - GetModuleFileNameA fills a buffer too small without a terminator (Windows: cut to the
    //     buffer and terminated);
    //   - CreateServiceA keeps ImagePath as REG_SZ (Windows: REG_EXPAND_SZ);
    //   - the control handler runs on a thread of its own (3), not on the dispatcher's main
    //     thread, which only waits for SERVICE_STOPPED and returns while the handler may still
    //     be running (Windows: the dispatcher's thread calls it).
    // Both settings have job objects with nested jobs (Windows 8 on; Wine 8), that end their
    // processes when their last handle closes if they are set so; a process's end closes its
    // handles, a job's with them.
    void BehaveAsWine(bool wine = true);
    bool BehavesAsWine() const;

    // What the system answers a job list (PROC_THREAD_ATTRIBUTE_JOB_LIST) in CreateProcessA's
    // attribute list: Windows 10 and Server 2016 on, and Wine 8, create the child inside the
    // listed jobs (the default); Windows Vista to 8.1 refuse the attribute
    // (UpdateProcThreadAttribute: ERROR_NOT_SUPPORTED); Windows XP and Server 2003 have no
    // attribute-list calls (GetProcAddress: ERROR_PROC_NOT_FOUND).
    enum class JobList { Supported, Refused, NoAttributeLists };
    void SetJobList(JobList support);
    // How long a process takes to end after TerminateProcess or TerminateJobObject, in ms of the
    // clock: Windows only begins the end and returns ("asynchronous"), so the process is alive,
    // its job counts it and a wait on it times out until then. 0 (the default) ends it within
    // the call, as Wine does.
    void SetTerminationDelay(DWORD ms);
    // The thread the control handler runs on, as Call::thread numbers it: the main thread (1)
    // on Windows, Wine's control thread (3) under BehaveAsWine.
    int HandlerThread() const;

    // Plan a failure.
    void Fail(const Failure& failure);
    void Fail(const std::string& fn, int nth = 1, DWORD error = ERROR_ACCESS_DENIED);

    // ---- Running the product ----------------------------------------------------------
    using MainFn = int (*)(int, char**);
    // Runs `main` on a new product thread (the main thread) as the control manager starts a
    // service process: its StartServiceCtrlDispatcherA connects. argv[0] is added. Returns
    // what StartServiceA answers once the process has settled: 0, or 1053 for a process that ended
    // without reporting a status (and, BehaveAsWine, one whose ServiceMain returned unregistered).
    // Each launch counts as a call of StartServiceA for the failure plan: one it fails answers
    // the planned error and starts nothing (the record has no entry for it: the start is the
    // control manager's side, not the product's call).
    DWORD LaunchService(MainFn main, const std::vector<std::string>& args = {});
    // Runs `main` on a new product thread without the control manager (a console run).
    void RunMainThread(MainFn main, const std::vector<std::string>& args = {});
    // Runs `main` on the calling (test) thread, as a console run, and returns its result.
    int RunConsole(MainFn main, const std::vector<std::string>& args = {});
    bool MainReturned() const;
    int MainExitCode() const;  // the value main returned (only once MainReturned())
    // Waits (deterministic: settles, advancing nothing) until main has returned.
    int WaitMainExit();

    // Ends the process of the last LaunchService, RunMainThread or RunConsole run from outside,
    // as TerminateProcess or a crash does: its threads never run again (they unwind when the
    // world ends), its exit code is 1, and the system closes its handles, its job's with them.
    // The control manager shows a service whose process ended that way stopped (Wine: its last
    // report, until the next start).
    void KillLastProcess();

    // The dispatcher returns as soon as SERVICE_STOPPED is reported; when this is set, the
    // service thread is kept inside that SetServiceStatus call until main has returned, so
    // that any later use of the service object is a use after its destruction.
    void HoldFinalReportUntilMainReturns(bool hold = true);

    // Sends a control as ControlService does to the service of the last LaunchService run, and
    // returns ControlService's error (0: passed on, queued for the registered handler and
    // delivered on the main thread). Refused, as documented for ControlService: codes other
    // than stop, pause, continue, interrogate and 128 to 255 (ERROR_INVALID_PARAMETER); stop,
    // pause and continue that the latest status does not accept (ERROR_INVALID_SERVICE_CONTROL);
    // every control while the service is SERVICE_START_PENDING (see BehaveAsWine) or
    // SERVICE_STOP_PENDING (ERROR_SERVICE_CANNOT_ACCEPT_CTRL); every control once it is stopped
    // or its dispatcher has returned (ERROR_SERVICE_NOT_ACTIVE). And, as Wine shows where
    // nothing is documented: once a stop has been passed on, the next control that would be
    // passed on ends the service's process instead (ERROR_SERVICE_CANNOT_ACCEPT_CTRL), and the
    // control manager goes on showing its last report.
    DWORD SendControl(DWORD control);
    // The state the control manager shows for that service, as QueryServiceStatus gives it:
    // SERVICE_START_PENDING from the launch to the first report, then the latest report's
    // (one made after SERVICE_STOPPED included); 0 before any launch.
    DWORD ServiceState() const;
    // Move the clock on by `ms`, waking sleepers in deadline order (deterministic mode).
    void AdvanceClock(DWORD ms);
    // Advance the clock in steps of `stepMs` until main has returned or `maxMs` have passed;
    // returns whether main returned.
    bool RunUntilMainReturns(DWORD maxMs = 60000, DWORD stepMs = 100);
    uint64_t Now() const;
    // Deterministic mode: wait until every product thread is blocked or ended.
    void Settle();
    // Free-running mode (and either mode): wait in real time until `pred` holds, at most
    // `timeoutMs`; `pred` is evaluated with the platform's state locked (use the accessors).
    bool WaitUntil(const std::function<bool()>& pred, int timeoutMs = 10000);

    // Breakpoints. A product thread that makes a call of `fn` matching `match` parks before
    // the call is carried out (`after` false) or just before it returns (`after` true); it
    // counts as blocked. Each breakpoint fires once.
    int BreakAt(const std::string& fn, std::function<bool(const Call&)> match = nullptr,
                bool after = false);
    bool IsParked(int breakpoint) const;
    void Resume(int breakpoint);  // lets the parked thread go on, then settles

    // Child processes.
    void ExitChild(DWORD pid, UINT exitCode = 0);  // the child ends by itself
    // The child `parentPid` starts a process of its own (a script's system() or helper); it is
    // in every job its parent is in, and running. Returns its pid.
    DWORD StartGrandchild(DWORD parentPid, const std::string& commandLine);

    // ---- What happened ----------------------------------------------------------------
    std::vector<Call> Calls() const;
    std::vector<Call> Calls(const std::string& fn) const;
    std::vector<std::string> CallNames() const;  // fn of every call, in order
    std::vector<StatusReport> StatusReports() const;
    std::vector<DWORD> ReportedStates() const;  // dwCurrentState of every report
    std::vector<Event> Events() const;
    std::vector<ErrorReport> ErrorReports() const;
    std::vector<std::string> ErrorMessages() const;  // message of every error report
    std::vector<Process> Processes() const;
    std::vector<Process> LiveProcesses() const;
    std::vector<OpenHandle> OpenHandles() const;  // handles given out and not yet closed
    int EventSourceRegistrations() const;         // successful RegisterEventSourceA calls
    int LiveCriticalSections() const;             // critical sections initialised and not deleted

    // The text an event viewer shows for `event`, rendered from the product's message table
    // (%1..%3 replaced by the insertion strings).
    std::string RenderEvent(const Event& event) const;
    // The message-table resource the product is built with.
    const std::vector<BYTE>& MessageTable() const;
    // Replaces the table that RenderEvent reads (for tests of the rendering itself).
    void SetMessageTable(const std::vector<BYTE>& table);

    struct Impl;
    Impl& impl() { return *m_impl; }

private:
    std::unique_ptr<Impl> m_impl;
};

// Registry path helpers.
inline const char* kServicesKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services";

// A UTF-16 text as UTF-8, for the test's messages.
std::string Utf8Of(const std::u16string& text);

}  // namespace sim

#endif  // TOVRIN_WIN32SIM_WORLD_H
