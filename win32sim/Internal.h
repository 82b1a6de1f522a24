// The simulated machine's state and the machinery every platform function shares: the hidden
// region, the platform lock, the call record, the scheduler's thread records. Each area's part
// is defined in the file named beside it:
//   - World.cpp: the world's making and end, the platform lock, the handle table, the Wine setting;
//   - Calls.cpp: the call record, the failure plan, the rendering of arguments;
//   - Scheduler.cpp: which product thread runs when, the runs of main, breakpoints;
//   - Registry.cpp (advapi32): the key tree;
//   - ServicesDatabase.cpp (advapi32): the control manager's entries and handles;
//   - Dispatcher.cpp (advapi32): StartServiceCtrlDispatcherA, the handler and its controls,
//     SetServiceStatus, and what the control manager passes on and shows;
//   - EventLog.cpp (advapi32): event sources, the Application log, the message table's texts;
//   - Process.cpp, JobObject.cpp, Sync.cpp, LastError.cpp, Clock.cpp (kernel32): child
//     processes and kernel handles, job objects, critical sections and interlocked calls, the
//     thread's last error, Sleep and the clock;
//   - User32.cpp (user32): wsprintfA;
//   - KVerror.cpp: the error-report library.
#ifndef TOVRIN_WIN32SIM_INTERNAL_H
#define TOVRIN_WIN32SIM_INTERNAL_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "World.h"

#if defined(__SANITIZE_THREAD__)
#define WIN32SIM_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define WIN32SIM_TSAN 1
#endif
#endif

#ifdef WIN32SIM_TSAN
// From the ThreadSanitizer run time.
extern "C" void AnnotateIgnoreSyncBegin(const char* file, int line);
extern "C" void AnnotateIgnoreSyncEnd(const char* file, int line);
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
extern "C" void AnnotateIgnoreWritesBegin(const char* file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char* file, int line);
#endif

namespace sim {
namespace detail {

// Inside the hidden region the thread's synchronisation adds no happens-before edges and its
// memory accesses are not checked: the platform's own locks must not order the product's
// threads, and its bookkeeping is not the product's business.
inline void HideBegin()
{
#ifdef WIN32SIM_TSAN
    AnnotateIgnoreSyncBegin(__FILE__, __LINE__);
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
    AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
#endif
}

inline void HideEnd()
{
#ifdef WIN32SIM_TSAN
    AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
    AnnotateIgnoreSyncEnd(__FILE__, __LINE__);
#endif
}

// A misuse that Windows would punish with undefined behaviour: stop the test program here.
[[noreturn]] void Fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Thrown out of a blocking platform call when the world ends, so that a product thread that
// would otherwise wait for good unwinds and ends.
struct ThreadEnd {};

enum class ThreadState { Running, Blocked, Ended };

struct ProcessRun;

struct ThreadRec {
    int id = 0;  // 1 main, 2 service, 3 Wine's control thread
    ProcessRun* run = nullptr;
    ThreadState state = ThreadState::Running;
    std::string where;  // what it waits for while blocked
    int parkedAt = 0;   // the breakpoint it is parked at
    std::string lastCall;
    std::thread thread;
};

// One run of the product's main: a simulated process.
struct ProcessRun {
    bool scm = false;  // started by the control manager (LaunchService)
    std::vector<int> jobs;  // the jobs its process is in (World::PutLastProcessInJob)
    std::vector<std::string> args;
    std::vector<char*> argv;
    ThreadRec* main = nullptr;
    bool mainEnded = false;
    bool mainReturned = false;
    int exitCode = 0;

    bool dispatcherUsed = false;
    bool dispatching = false;  // from the service thread's creation to the dispatcher's return
    bool dispatcherWaiting = false;  // the deliverer waits for a control
    std::string serviceName;
    std::vector<char> serviceNameBuf;
    char* serviceArgv[2] = {nullptr, nullptr};
    LPSERVICE_MAIN_FUNCTIONA serviceMain = nullptr;
    ThreadRec* service = nullptr;
    LPHANDLER_FUNCTION handler = nullptr;
    // The thread that calls the handler: main on Windows, a thread of its own on Wine.
    ThreadRec* deliverer = nullptr;
    bool mainWaiting = false;  // Wine: main waits in the dispatcher for SERVICE_STOPPED
    void* statusHandle = nullptr;
    std::deque<DWORD> controls;
    bool reported = false;        // a status was reported
    SERVICE_STATUS lastReport{};  // the latest one, as the control manager keeps it
    bool stopped = false;         // SERVICE_STOPPED was reported
    bool edgeClaimed = false;
    bool serviceMainReturned = false;
    bool serviceRunEnded = false;
    bool serviceHeld = false;  // the service thread waits in its final report for main's end
    // Ended from outside (TerminateProcess on it, or the control manager's forced end): its
    // threads never run again, and the system released what it held.
    bool killed = false;
    bool forcedEnd = false;  // by the control manager, which then still shows its last report
    bool stopSent = false;   // a stop was passed on to it
    // The one ordering the platform adds between the service thread and the dispatcher's
    // return; visible to ThreadSanitizer, unlike everything else here.
    std::atomic<int> edge{0};
    // The service thread's end, which main's unwinding at the end of the world follows.
    std::atomic<int> serviceEnded{0};
};

struct Key {
    std::string name;
    Key* parent = nullptr;
    std::vector<std::unique_ptr<Key>> subkeys;
    std::vector<std::pair<std::string, RegValue>> values;
    bool deleted = false;
};

struct HandleRec {
    int n = 0;
    std::string kind;
    std::string what;
    bool open = true;
    DWORD access = 0;
    Key* key = nullptr;         // key
    std::string service;        // service
    DWORD pid = 0;              // process, thread
    int job = 0;                // job: its number
    ProcessRun* run = nullptr;  // status
    // The process it was given to (null for the test's own calls): when that process ends,
    // the system closes its control-manager handles.
    ProcessRun* owner = nullptr;
};

struct JobRec {
    int n = 0;
    DWORD limitFlags = 0;
    bool open = true;  // its one handle is open
    int total = 0;     // processes it has ever held
};

struct CsWaiter {
    const void* token = nullptr;
    ThreadRec* thread = nullptr;
    bool granted = false;
};

struct CritSec {
    int n = 0;
    std::mutex real;  // locked by the owner outside the hidden region, so TSan sees the lock
    const void* owner = nullptr;
    int count = 0;
    std::deque<CsWaiter*> waiters;
    bool deleted = false;
};

struct Sleeper {
    uint64_t deadline = 0;
    uint64_t seq = 0;
    ThreadRec* thread = nullptr;
};

struct Breakpoint {
    int id = 0;
    std::string fn;
    std::function<bool(const Call&)> match;
    bool after = false;
    bool fired = false;
    bool cancelled = false;
    ThreadRec* parked = nullptr;
};

// A product thread waiting for the test thread to evaluate breakpoint predicates.
struct PendingCheck {
    ThreadRec* thread = nullptr;
    Call call;
    bool after = false;
    bool done = false;
};

struct PlannedFailure {
    Failure failure;
    int count = 0;
};

// The calling thread's identity for the platform (Scheduler.cpp; the last error LastError.cpp).
extern thread_local ThreadRec* t_thread;  // null on the test thread and unknown threads
extern thread_local int t_threadId;
extern thread_local ProcessRun* t_run;
extern thread_local DWORD t_lastError;
const void* ThreadToken();

using Lock = std::unique_lock<std::recursive_mutex>;

// How long a deleted service's entry stays once nothing holds it, in ms of the clock.
constexpr uint64_t kDeletedServiceLinger = 1000;

}  // namespace detail

struct World::Impl {
    Mode mode = Mode::Deterministic;
    // Every entry into the platform releases here, and the start of a process acquires: the
    // one ordering between simulated processes, which on Windows share no memory at all.
    std::atomic<int> processEdge{0};
    mutable std::recursive_mutex mu;
    mutable std::condition_variable_any cv;
    bool shutdown = false;

    uint64_t now = 0;
    uint64_t sleepSeq = 0;
    std::vector<detail::Sleeper> sleepers;

    std::vector<std::unique_ptr<detail::ThreadRec>> threads;
    std::vector<std::unique_ptr<detail::ProcessRun>> runs;
    detail::ProcessRun* lastMainRun = nullptr;
    detail::ProcessRun* lastScmRun = nullptr;
    bool holdFinalReport = false;

    std::map<uintptr_t, detail::HandleRec> handles;
    int nextHandle = 1;

    std::vector<std::unique_ptr<detail::Key>> roots;
    std::vector<std::unique_ptr<detail::Key>> graveyard;  // deleted keys that handles may name
    std::vector<std::string> deniedWrite;                 // lower-case full paths

    std::vector<ServiceEntry> services;
    bool admin = true;
    bool wine = false;  // BehaveAsWine

    std::set<std::string> files, dirs;  // lower-case, no trailing backslash
    std::string modulePath = "C:\\Program Files\\Tovrin\\TovrinContentManager.exe";
    std::optional<std::u16string> modulePathW;  // set: the path as stored, modulePath its ANSI form
    UINT acp = 1252;                            // the active ANSI code page

    std::vector<detail::PlannedFailure> failures;

    std::vector<detail::JobRec> jobs;
    World::JobList jobList = World::JobList::Supported;
    uint64_t terminationDelay = 0;

    std::vector<Call> calls;
    std::vector<StatusReport> reports;
    std::vector<Event> events;
    std::vector<ErrorReport> errors;
    std::vector<Process> processes;
    DWORD nextPid = 1000;
    int eventRegistrations = 0;

    std::vector<std::unique_ptr<detail::CritSec>> critsecs;
    std::set<const detail::CritSec*> knownCritsecs;

    std::vector<std::unique_ptr<detail::Breakpoint>> breakpoints;
    std::deque<detail::PendingCheck*> checks;
    std::thread checker;  // evaluates breakpoint predicates in free-running mode

    std::vector<BYTE> messageTable;

    // ---- handles (World.cpp)
    void* NewHandle(const std::string& kind, const std::string& what);
    detail::HandleRec* FindHandle(const void* h, const char* kind);  // open handles only
    std::string RenderHandle(const void* h) const;

    // ---- registry (Registry.cpp)
    detail::Key* Root(const std::string& name) const;
    detail::Key* Walk(detail::Key* from, const std::vector<std::string>& parts) const;
    detail::Key* FindPath(const std::string& path) const;
    detail::Key* CreatePath(const std::string& path);
    std::string PathOf(const detail::Key* key) const;
    bool WriteDenied(const std::string& path) const;
    void RemoveKey(detail::Key* key);
    void SetKeyValue(detail::Key* key, const std::string& name, DWORD type,
                     const std::vector<BYTE>& data);

    // ---- processes and jobs (Process.cpp, JobObject.cpp)
    sim::Process* FindProcess(DWORD pid);
    // Ends `p` as TerminateProcess and TerminateJobObject do: at once, or terminationDelay ms
    // later; Reap ends those whose moment has come.
    void EndTerminated(sim::Process& p, UINT exitCode);
    void Reap();
    // Puts `p` into job `n` (and counts it there).
    void AddToJob(sim::Process& p, int n);
    // The live processes in job `n`.
    DWORD ActiveIn(int n) const;
    // The job's handle is closed: a job that kills on close ends every process in it.
    void CloseJob(int n);
    // The handles of `run` that the system closes at the end of its process.
    void CloseProcessHandles(detail::ProcessRun* run);

    // ---- the services database (ServicesDatabase.cpp)
    ServiceEntry* FindService(const std::string& name);
    void WriteServiceKey(const ServiceEntry& entry);
    bool ServiceRunning(const std::string& name) const;
    // An entry marked for delete goes, with its key, a moment (kDeletedServiceLinger) after
    // its service no longer runs and its last handle is closed.
    void DeleteMarkedService(ServiceEntry* entry);
    void PurgeDeletedServices();  // the entries whose moment has passed
    bool OpenServiceHandles(const std::string& name) const;
    void EndServiceRun(detail::ProcessRun* run);
    // `run`'s main has ended: the entries marked for delete that only its handles kept go.
    void EndProcess(detail::ProcessRun* run);

    // ---- the dispatcher (Dispatcher.cpp)
    DWORD StateOf(const detail::ProcessRun* run) const;  // ServiceState for one run
    // A control was queued: the thread that calls the handler goes on, if it waits.
    void WakeDeliverer(detail::ProcessRun* run);
    // Whether the service thread and Wine's control thread of `run` have ended.
    bool OtherThreadsEnded(const detail::ProcessRun* run) const;

    // ---- failures (Calls.cpp)
    bool Planned(const std::string& fn, DWORD* error);

    // ---- scheduler (Scheduler.cpp; all with the lock held)
    void Wake(detail::ThreadRec* t);
    // Marks the calling product thread blocked and waits until a waker marks it running;
    // returns false when the world is ending instead.
    bool Block(detail::Lock& lock, detail::ThreadRec* t, const std::string& where);
    void Settle(detail::Lock& lock);
    void Advance(detail::Lock& lock, uint64_t ms);
    void RunChecks(detail::Lock& lock);
    bool AnyRunning() const;
    // Ends the calling product thread when the world is ending (unless it is already
    // unwinding, in which case the caller goes on without blocking).
    void EndIfDying(detail::Lock& lock);
    void Breakpoints(detail::Lock& lock, size_t callIndex, bool after);
    void Park(detail::Lock& lock, detail::Breakpoint* bp);

    detail::ProcessRun* NewRun(bool scm, const std::vector<std::string>& args);
    // Ends `run`'s process from outside (World::KillLastProcess).
    void Kill(detail::ProcessRun* run);
    detail::ThreadRec* NewThread(int id, detail::ProcessRun* run);
};

namespace detail {

// The service thread: ServiceMain, then the end of its run (Dispatcher.cpp).
void ServiceBody(World::Impl* w, ThreadRec* t, ProcessRun* run);
// Starts a process whose main runs on a thread of its own, and settles; `scm`: the control
// manager started it (Scheduler.cpp).
void StartMain(World::Impl* impl, World::MainFn main, const std::vector<std::string>& args,
               bool scm);
// Wine's thread that calls the handler (Dispatcher.cpp).
void HandlerBody(World::Impl* w, ThreadRec* t, ProcessRun* run);
// Calls the handler for the first queued control, with the lock left meanwhile; false when
// there is none to deliver.
bool DeliverOne(ProcessRun* run, const std::function<void()>& unlock,
                const std::function<void()>& relock);

World::Impl& W();  // the current world's state; a platform call with no world is fatal

// Hidden region plus the platform lock, as one scope.
class Locked {
public:
    Locked();
    ~Locked();
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    void Unlock();  // leave the lock and the hidden region
    void Relock();
    Lock& lock() { return m_lock; }
    World::Impl& w;

private:
    Lock m_lock;
    bool m_hidden = false;
};

// One platform call: recorded at entry, with its result at exit. The pattern in every
// function: read the product's inputs with plain accesses; ApiCall (hidden, locked);
// Begin(args) (recorded, a "before" breakpoint may park here); the effect; Result; Leave()
// (unlocked, visible again); write the product's outputs; After() (an "after" breakpoint).
class ApiCall {
public:
    explicit ApiCall(const char* fn);
    void Begin(std::vector<std::string> args);
    void Arg(size_t i, std::string text);
    void Result(std::string text);
    // The failure plan for this call: true (with the error) when it is to fail.
    bool Planned(DWORD* error);
    // The end of a call that failed: leave, set the last error, return `failure`.
    template <typename T>
    T Fail(DWORD error, T failure)
    {
        Leave();
        t_lastError = error;
        After();
        return failure;
    }
    // The end of a BOOL call with no other output: record the result, leave, set the last
    // error when it failed.
    BOOL ReturnBool(DWORD error);
    void Unlock() { m_locked.Unlock(); }
    void Relock() { m_locked.Relock(); }
    void Leave() { m_locked.Unlock(); }
    void After();
    Lock& lock() { return m_locked.lock(); }
    World::Impl& w;

private:
    Locked m_locked;
    std::string m_fn;
    size_t m_index = 0;
};

// An attribute list as the platform keeps it in the caller's buffer (JobObject.cpp): one
// attribute, the job list, is modelled.
struct AttributeList {
    uint32_t magic = 0;  // kAttributeListMagic once initialised, 0 once deleted
    uint32_t count = 0;  // attributes it has room for
    uint32_t used = 0;
    uint32_t reserved = 0;
    DWORD_PTR attribute = 0;
    const void* value = nullptr;  // the caller's handles, read when the process is created
    SIZE_T size = 0;
    bool valid = false;  // not stored: set by ReadAttributeList
};
constexpr uint32_t kAttributeListMagic = 0x4C545441;  // "ATTL"
// A plain read of the product's buffer.
AttributeList ReadAttributeList(const void* list);

// Rendering of arguments (Calls.cpp).
std::optional<std::string> ReadString(const char* p);  // plain read of the product's text
std::string Quote(const std::optional<std::string>& s);
std::string Num(uint64_t v);
std::string SNum(int64_t v);
std::string Ptr(const void* p);  // "NULL" or "&"
// ASCII case, as Windows compares names (World.cpp).
std::string Lower(const std::string& s);

// ---- code pages (CodePage.cpp)
struct Converted {
    std::string bytes;
    bool usedDefault = false;  // a letter became the default character
    bool invalid = false;      // an unpaired surrogate under a strict UTF-8 conversion
};
bool KnownCodePage(UINT cp);
Converted ToAnsi(UINT cp, const std::u16string& text, bool bestFit, bool strict);
std::u16string FromAnsi(UINT cp, const std::string& bytes, bool* invalid = nullptr);
std::string BestFitAnsi(UINT cp, const std::u16string& text);
std::vector<BYTE> Utf16Bytes(const std::u16string& text);
std::u16string Utf16Text(const std::vector<BYTE>& bytes);  // an odd last byte is left out
// What the ANSI registry calls read of a text stored as these UTF-16 bytes.
std::vector<BYTE> AnsiBytesOf(UINT cp, const std::vector<BYTE>& utf16);
bool EqualNoCase(const std::string& a, const std::string& b);
// Registry.cpp: the root key a predefined handle (HKEY_LOCAL_MACHINE and the others) stands
// for, by its short name ("HKLM"); nullptr for any other handle.
const char* PredefinedKeyName(const void* h);
// A registry path's parts between backslashes; empty parts are dropped.
std::vector<std::string> SplitPath(const std::string& path);
// Process.cpp: a file system path as the simulated files are kept: lower case, backslashes,
// no trailing backslash.
std::string NormalFile(const std::string& path);
// The module handle GetModuleHandleA gives for kernel32 (not a handle of the table).
HMODULE Kernel32Module();
std::string RenderStatus(const SERVICE_STATUS& s);  // Dispatcher.cpp

}  // namespace detail
}  // namespace sim

#endif  // TOVRIN_WIN32SIM_INTERNAL_H
