// A tiny service of the simulator's machinery tests, run by the World as the product's main
// is. Its main connects to the dispatcher; its ServiceMain registers the handler, reports
// running, sleeps until a stop control comes and reports stopped; its handler takes the stop.
//
// What else it does is chosen through g_tiny before the World starts it (ResetTiny() first).
// With `notes` it tells each step through KVerror_OutputToFile, so that the call record shows
// the step with its thread and time. The hooks run on the product's threads: they add no
// ordering between those threads, so a test of the platform's ordering sees only its own.
#ifndef TOVRIN_TESTS_SIM_TESTSERVICE_H
#define TOVRIN_TESTS_SIM_TESTSERVICE_H

#include <windows.h>

#include <atomic>
#include <functional>
#include <string>

#include "KVerror.h"

namespace simtest {

inline constexpr char kName[] = "Tiny";

struct TinyService {
    bool reportStopPending = false;         // the handler reports SERVICE_STOP_PENDING on a stop
    bool notes = false;                     // each step told through KVerror_OutputToFile
    std::function<void()> beforeRunning;    // once the handler is registered
    std::function<void()> body;             // once running is reported, before the sleeps
    std::function<void(DWORD)> onControl;   // first in the handler, for every control
    std::function<void()> serviceMainLeft;  // as ServiceMain's frame goes, unwinding included
    std::function<void()> mainLeft;         // as main's frame goes, unwinding included
};

inline TinyService g_tiny;
inline std::atomic<SERVICE_STATUS_HANDLE> g_status{nullptr};
inline std::atomic<bool> g_stop{false};

inline void ResetTiny()
{
    g_tiny = TinyService();
    g_status = nullptr;
    g_stop = false;
}

inline void Note(const std::string& text)
{
    KVerror_OutputToFile("tiny", 0, 0, 0, text.c_str());
}

inline void Report(DWORD state)
{
    SERVICE_STATUS status = {SERVICE_WIN32_OWN_PROCESS, state, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
    SetServiceStatus(g_status, &status);
}

// Runs a hook, when one is set, as the frame it stands in goes.
struct OnLeaving {
    const std::function<void()>& hook;
    ~OnLeaving()
    {
        if (hook) {
            hook();
        }
    }
};

inline void WINAPI Handler(DWORD control)
{
    if (g_tiny.notes) {
        Note("enter " + std::to_string(control));
    }
    if (g_tiny.onControl) {
        g_tiny.onControl(control);
    }
    if (control == SERVICE_CONTROL_STOP) {
        g_stop = true;
        if (g_tiny.reportStopPending) {
            Report(SERVICE_STOP_PENDING);
        }
    }
    if (g_tiny.notes) {
        Note("leave " + std::to_string(control));
    }
}

inline void WINAPI ServiceMain(DWORD argc, LPSTR* argv)
{
    const OnLeaving leaving{g_tiny.serviceMainLeft};
    if (g_tiny.notes) {
        Note("main " + std::to_string(argc) + " " + argv[0]);
    }
    g_status = RegisterServiceCtrlHandlerA(kName, Handler);
    if (g_status == NULL) {
        if (g_tiny.notes) {
            Note("no handler " + std::to_string(GetLastError()));
        }
        return;
    }
    if (g_tiny.beforeRunning) {
        g_tiny.beforeRunning();
    }
    Report(SERVICE_RUNNING);
    if (g_tiny.body) {
        g_tiny.body();
    }
    while (!g_stop) {
        Sleep(1000);
    }
    Report(SERVICE_STOPPED);
    if (g_tiny.notes) {
        Note("service main returns");
    }
}

// Returns the dispatcher's error, 0 when it connected.
inline int TinyMain(int, char**)
{
    const OnLeaving leaving{g_tiny.mainLeft};
    SERVICE_TABLE_ENTRYA table[] = {{const_cast<char*>(kName), ServiceMain}, {NULL, NULL}};
    const BOOL ok = StartServiceCtrlDispatcherA(table);
    const DWORD error = ok ? 0 : GetLastError();
    if (g_tiny.notes) {
        Note("dispatcher " + std::to_string(ok) + " " + std::to_string(error));
    }
    return static_cast<int>(error);
}

}  // namespace simtest

#endif  // TOVRIN_TESTS_SIM_TESTSERVICE_H
