// The probe: the suite's own program as the service "Tovrin Contract Probe" and as a child
// process. It writes what it sees under HKLM\SOFTWARE\Tovrin Contract Probe with the product's
// registry calls, and the console side reads it back. On the simulator the same service main
// runs through World::LaunchService, and the helpers' modes through World::RunMainThread; the
// plain children run on Win32 only (GetStartupInfoA is no call of the product's), and there
// the simulator's process table stands for them.
#include <atomic>
#include <cstring>
#include <string>

#include "Contract.h"

namespace contract {

std::string ReadText(const char* sub, const char* value)
{
    HKEY h = NULL;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, sub, 0, KEY_QUERY_VALUE, &h) != ERROR_SUCCESS) {
        return "";
    }
    char text[512];
    DWORD size = sizeof text - 1;
    DWORD type = 0;
    LONG rc = RegQueryValueExA(h, value, NULL, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(h);
    if (rc != ERROR_SUCCESS || size >= sizeof text) {
        return "";
    }
    text[size] = '\0';
    return text;
}

void WriteText(const char* sub, const char* value, const std::string& text)
{
    HKEY h = NULL;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, sub, 0, NULL, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                        NULL, &h, NULL) != ERROR_SUCCESS) {
        return;
    }
    RegSetValueExA(h, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>(text.size() + 1));
    RegCloseKey(h);
}

namespace {

// The service's state, shared by the service thread and the dispatcher's thread. It lives as
// long as the process, and nothing in it needs destroying: once SERVICE_STOPPED is reported
// main may return while ServiceMain is still at work.
struct ProbeState {
    char scenario[32];
    std::atomic<SERVICE_STATUS_HANDLE> status{nullptr};
    std::atomic<long> stop{0};
    std::atomic<long> inHandler{0};
    std::atomic<long> maxInHandler{0};
    std::atomic<long> offThread{0};
    std::atomic<long> stoppedReported{0};
    std::atomic<long> serviceMainDone{0};
    CRITICAL_SECTION codesLock;
    char codes[256];  // under codesLock
};

ProbeState g_state;
ProbeState* const g_probe = &g_state;
thread_local bool t_dispatcherThread = false;

void Note(const char* value, const std::string& text)
{
    WriteText(kProbeServiceKey, value, text);
}

BOOL Report(DWORD state)
{
    SERVICE_STATUS s = {SERVICE_WIN32_OWN_PROCESS, state, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
    if (state == SERVICE_STOPPED) {
        s.dwControlsAccepted = 0;
        g_probe->stoppedReported = 1;  // before the call: the dispatcher may return inside it
    }
    return SetServiceStatus(g_probe->status.load(), &s);
}

void WINAPI Handler(DWORD control)
{
    ProbeState& p = *g_probe;
    const bool silentStop = std::strcmp(p.scenario, "nostoppending") == 0;
    if (!t_dispatcherThread) {
        p.offThread = 1;
    }
    const long now = ++p.inHandler;
    long seen = p.maxInHandler.load();
    while (now > seen && !p.maxInHandler.compare_exchange_weak(seen, now)) {
    }
    EnterCriticalSection(&p.codesLock);
    std::string codes = p.codes;
    codes += (codes.empty() ? "" : ",") + std::to_string(control);
    if (codes.size() < sizeof p.codes) {
        std::strcpy(p.codes, codes.c_str());
    }
    LeaveCriticalSection(&p.codesLock);
    Note("codes", codes);
    if (control == SERVICE_CONTROL_STOP && p.stop.exchange(1) == 0 && !silentStop) {
        Report(SERVICE_STOP_PENDING);
        Note("stopPending", "1");
    }
    if (control == kSlowControl) {
        Sleep(300);
    }
    --p.inHandler;
    Note("maxInHandler", std::to_string(p.maxInHandler.load()));
    Note("offThread", std::to_string(p.offThread.load()));
}

void WaitForStop(DWORD maxMs)
{
    for (DWORD waited = 0; g_probe->stop == 0 && waited < maxMs; waited += 50) {
        Sleep(50);
    }
}

void WINAPI ServiceMain(DWORD argc, LPSTR* argv)
{
    ProbeState& p = *g_probe;
    const std::string scenario = p.scenario;
    Note("arguments",
         "argc=" + std::to_string(argc) + " argv[0]=" +
             (argc >= 1 && argv != NULL && argv[0] != NULL ? Quoted(argv[0]) : "none") +
             " on the dispatcher's thread=" + (t_dispatcherThread ? "1" : "0"));
    Note("entered", "1");
    if (scenario == "noregister") {
        return;
    }
    if (scenario == "lateregister") {
        Sleep(1500);  // a stop may come meanwhile, with no handler registered yet
    }
    const char* name = scenario == "othername" ? "Tovrin Contract Probe Other" : kProbeService;
    p.status = RegisterServiceCtrlHandlerA(name, Handler);
    if (p.status.load() == NULL) {
        Note("registered", "0 err=" + std::to_string(GetLastError()));
        return;
    }
    if (scenario == "badhandle") {
        SERVICE_STATUS s = {
            SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
        SetLastError(0);
        const BOOL ok = SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(0x77), &s);
        Note("badHandle",
             "ret=" + std::to_string(ok) + " err=" + std::to_string(ok ? 0 : GetLastError()));
    }
    if (scenario == "startpending" || scenario == "prereport" || scenario == "lateregister") {
        // Starting, with stop accepted, for three seconds or until a stop comes; "prereport"
        // first waits a second with the handler registered and nothing reported yet.
        if (scenario == "prereport") {
            Note("registered", "1");
            WaitForStop(1000);
            Note("firstReport", p.stop != 0 ? "after a stop" : "before any stop");
        }
        Report(SERVICE_START_PENDING);
        Note("registered", "1");
        WaitForStop(3000);
        Note("startEnded", p.stop != 0 ? "stopped" : "running");
        if (p.stop != 0) {
            Report(SERVICE_STOPPED);
            p.serviceMainDone = 1;
            return;
        }
    } else {
        Note("registered", "1");
    }
    Report(SERVICE_RUNNING);
    WaitForStop(120000);
    // The stop was handled; the dispatcher must wait for the report below.
    Sleep(scenario == "stoppending" || scenario == "nostoppending" ? 2000 : 300);
    Report(SERVICE_STOPPED);
    if (scenario == "latereport") {
        SetLastError(0);
        const BOOL ok = Report(SERVICE_RUNNING);
        Note("late",
             "ret=" + std::to_string(ok) + " err=" + std::to_string(ok ? 0 : GetLastError()));
        p.serviceMainDone = 1;
        return;
    }
    Sleep(1000);
    p.serviceMainDone = 1;
}

}  // namespace

int ProbeServiceMain(int argc, char** argv)
{
    ProbeState& state = g_state;
    state.status = nullptr;  // the simulator runs one probe after another in one process
    state.stop = state.inHandler = state.maxInHandler = state.offThread = 0;
    state.stoppedReported = state.serviceMainDone = 0;
    state.codes[0] = '\0';
    std::memset(state.scenario, 0, sizeof state.scenario);
    std::strncpy(state.scenario, argc >= 3 ? argv[2] : "lifecycle", sizeof state.scenario - 1);
    if (std::strcmp(state.scenario, "nodispatcher") == 0) {
        Note("entered", "1");
        return 0;  // the process ends without connecting to the control manager
    }
    InitializeCriticalSection(&state.codesLock);
    t_dispatcherThread = true;
    SERVICE_TABLE_ENTRYA table[] = {{const_cast<char*>(kProbeService), ServiceMain}, {NULL, NULL}};
    const BOOL ok = StartServiceCtrlDispatcherA(table);
    const DWORD error = ok ? 0 : GetLastError();
    const long stoppedFirst = state.stoppedReported;
    const long serviceMainDone = state.serviceMainDone;
    Note("dispatcher", "ret=" + std::to_string(ok) + " err=" + std::to_string(error) +
                           " stoppedFirst=" + std::to_string(stoppedFirst) +
                           " serviceMainDone=" + std::to_string(serviceMainDone));
    if (std::strcmp(state.scenario, "twice") == 0) {
        SetLastError(0);
        const BOOL again = StartServiceCtrlDispatcherA(table);
        Note("second",
             "ret=" + std::to_string(again) + " err=" + std::to_string(again ? 0 : GetLastError()));
    }
    // A report made after SERVICE_STOPPED is written down before the process ends.
    if (std::strcmp(state.scenario, "latereport") == 0) {
        for (int i = 0; i < 40 && state.serviceMainDone == 0; i++) {
            Sleep(50);
        }
    }
    Note("done", "1");
    return 0;
}

HANDLE MakeKillOnCloseJob()
{
    HANDLE job = CreateJobObjectA(NULL, NULL);
    if (job == NULL) {
        return NULL;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    std::memset(&limits, 0, sizeof limits);
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        CloseHandle(job);
        return NULL;
    }
    return job;
}

namespace {

// "probe-child stay" started by this program, suspended or not; its pid, 0 when it failed.
DWORD StartStayingChild(DWORD flags, PROCESS_INFORMATION* pi)
{
    char self[MAX_PATH + 1];
    const DWORD length = GetModuleFileNameA(NULL, self, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return 0;
    }
    std::string line = "\"" + std::string(self) + "\" probe-child stay";
    STARTUPINFOA si;
    std::memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    if (!CreateProcessA(NULL, &line[0], NULL, NULL, FALSE, flags, NULL, NULL, &si, pi)) {
        return 0;
    }
    return pi->dwProcessId;
}

// Lives until it is ended from outside (a minute at most on Win32).
void Stay()
{
#ifdef _WIN32
    Sleep(60000);
#else
    Sleep(INFINITE);
#endif
}

}  // namespace

// "probe-child <mode>": every mode but the helpers' first writes the title of its start-up
// information. "exit" then ends at once; "stay" lives until it is terminated; "parent" starts
// a "stay" child of its own, writes its pid as "grandchild" and stays. The helpers: "holder"
// puts a "stay" child into a kill-on-close job of its own, writes its pid as "grandchild",
// "held" and stays; "jobparent" puts itself into a kill-on-close job of its own, tries a child
// that breaks away from it and one that does not, writes what each gave ("breakaway",
// "inherited"), "held" and stays; "holdservice" opens the probe service, writes "held" and stays.
int ProbeChildMain(int argc, char** argv)
{
    const std::string mode = argc >= 3 ? argv[2] : "";
    if (mode == "holder") {
        HANDLE job = MakeKillOnCloseJob();
        PROCESS_INFORMATION pi;
        const DWORD pid = job != NULL ? StartStayingChild(CREATE_SUSPENDED, &pi) : 0;
        if (pid != 0) {
            AssignProcessToJobObject(job, pi.hProcess);
            ResumeThread(pi.hThread);
            CloseHandle(pi.hThread);
            CloseHandle(pi.hProcess);
            WriteText(kProbeChildKey, "grandchild", Num(pid));
        }
        WriteText(kProbeChildKey, "held", pid != 0 ? "1" : "0");
        Stay();
        return 0;
    }
    if (mode == "jobparent") {
        HANDLE job = MakeKillOnCloseJob();
        const BOOL in = job != NULL && AssignProcessToJobObject(job, GetCurrentProcess());
        PROCESS_INFORMATION pi;
        SetLastError(0);
        DWORD pid = in ? StartStayingChild(CREATE_BREAKAWAY_FROM_JOB, &pi) : 0;
        const std::string breakaway = pid != 0 ? "ret=1" : "ret=0 err=" + Num(GetLastError());
        if (pid != 0) {
            TerminateProcess(pi.hProcess, 0);
            CloseHandle(pi.hThread);
            CloseHandle(pi.hProcess);
        }
        pid = in ? StartStayingChild(0, &pi) : 0;
        BOOL inherited = FALSE;
        if (pid != 0) {
            IsProcessInJob(pi.hProcess, job, &inherited);
            CloseHandle(pi.hThread);
            CloseHandle(pi.hProcess);
        }
        WriteText(kProbeChildKey, "breakaway", breakaway);
        WriteText(kProbeChildKey, "inherited", pid != 0 ? Num(inherited) : "no child");
        WriteText(kProbeChildKey, "held", in ? "1" : "0");
        Stay();
        return 0;
    }
    if (mode == "holdservice") {
        SC_HANDLE scm = OpenSCManagerA(NULL, NULL, SC_MANAGER_CONNECT);
        SC_HANDLE service = OpenServiceA(scm, kProbeService, SERVICE_QUERY_STATUS);
        WriteText(kProbeChildKey, "held", service != NULL ? "1" : "0");
        Stay();
        return 0;
    }
#ifdef _WIN32
    STARTUPINFOA si;
    std::memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    GetStartupInfoA(&si);
    WriteText(kProbeChildKey, "title", si.lpTitle != NULL ? Quoted(si.lpTitle) : "NULL");
    if (mode == "parent") {
        PROCESS_INFORMATION pi;
        const DWORD pid = StartStayingChild(0, &pi);
        if (pid != 0) {
            CloseHandle(pi.hThread);
            CloseHandle(pi.hProcess);
        }
        WriteText(kProbeChildKey, "grandchild", Num(pid));
        Stay();
    } else if (mode == "stay") {
        Stay();
    }
    return 0;
#else
    return 1;  // the simulator starts no programs: its process table stands for the child
#endif
}

}  // namespace contract
