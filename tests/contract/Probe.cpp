// The probe: the suite's own program as the service "Tovrin Contract Probe" and as a child
// process. It writes what it sees under HKLM\SOFTWARE\Tovrin Contract Probe with the product's
// registry calls, and the console side reads it back. On the simulator the same service main
// runs through World::LaunchService; the child mode exists on Win32 only (GetStartupInfoA is
// no call of the product's), and there the simulator's process table tells the title instead.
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
    if (control == SERVICE_CONTROL_STOP && p.stop.exchange(1) == 0) {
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

void WINAPI ServiceMain(DWORD, LPSTR*)
{
    ProbeState& p = *g_probe;
    const std::string scenario = p.scenario;
    Note("entered", "1");
    if (scenario == "noregister") {
        return;
    }
    p.status = RegisterServiceCtrlHandlerA(kProbeService, Handler);
    if (p.status.load() == NULL) {
        Note("registered", "0 err=" + std::to_string(GetLastError()));
        return;
    }
    if (scenario == "startpending" || scenario == "prereport") {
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
    Sleep(scenario == "stoppending" ? 2000 : 300);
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
    // A report made after SERVICE_STOPPED is written down before the process ends.
    if (std::strcmp(state.scenario, "latereport") == 0) {
        for (int i = 0; i < 40 && state.serviceMainDone == 0; i++) {
            Sleep(50);
        }
    }
    Note("done", "1");
    return 0;
}

#ifdef _WIN32
// "probe-child stay|exit": writes the title of its start-up information, then ends at once or
// lives (a minute at most) until it is terminated.
int ProbeChildMain(int argc, char** argv)
{
    STARTUPINFOA si;
    std::memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    GetStartupInfoA(&si);
    WriteText(kProbeChildKey, "title", si.lpTitle != NULL ? Quoted(si.lpTitle) : "NULL");
    if (argc >= 3 && std::strcmp(argv[2], "stay") == 0) {
        Sleep(60000);
    }
    return 0;
}
#else
int ProbeChildMain(int, char**)
{
    return 1;  // the simulator starts no programs: its process table stands for the child
}
#endif

}  // namespace contract
