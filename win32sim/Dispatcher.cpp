// advapi32: the dispatcher that connects a service process to the control manager, and the
// control manager's side of it. StartServiceCtrlDispatcherA runs ServiceMain on the service
// thread and delivers the queued controls to the registered handler (on the dispatcher's
// thread on Windows, on a thread of its own on Wine); SetServiceStatus keeps each report; the
// control manager passes on only the controls ControlService would, and shows the state of the
// latest report.
#include <thread>

#include "Internal.h"

namespace sim {
namespace detail {

std::string RenderStatus(const SERVICE_STATUS& s)
{
    return "{" + Num(s.dwServiceType) + ", " + Num(s.dwCurrentState) + ", " +
           Num(s.dwControlsAccepted) + ", " + Num(s.dwWin32ExitCode) + ", " +
           Num(s.dwServiceSpecificExitCode) + ", " + Num(s.dwCheckPoint) + ", " +
           Num(s.dwWaitHint) + "}";
}

// The service thread: ServiceMain, then the end of its run.
void ServiceBody(World::Impl* w, ThreadRec* t, ProcessRun* run)
{
    t_thread = t;
    t_threadId = 2;
    t_run = run;
    try {
        run->serviceMain(1, run->serviceArgv);
    } catch (const ThreadEnd&) {
    }
    // Without a handler the dispatcher does not return: it waits for a SERVICE_STOPPED that
    // never comes, as it does on Windows and on Wine.
    run->serviceEnded.store(1, std::memory_order_release);
    Locked l;
    run->serviceMainReturned = true;
    t->state = ThreadState::Ended;
    w->cv.notify_all();
    w->cv.wait(l.lock(), [&] { return w->shutdown; });
}

bool DeliverOne(ProcessRun* run, const std::function<void()>& unlock,
                const std::function<void()>& relock)
{
    if (run->handler == nullptr || run->controls.empty()) {
        return false;
    }
    const DWORD control = run->controls.front();
    run->controls.pop_front();
    LPHANDLER_FUNCTION handler = run->handler;
    unlock();
    handler(control);
    relock();
    return true;
}

// Wine's control thread: it calls the handler for each control, one at a time, until the
// service has reported SERVICE_STOPPED.
void HandlerBody(World::Impl* w, ThreadRec* t, ProcessRun* run)
{
    t_thread = t;
    t_threadId = 3;
    t_run = run;
    Locked l;
    try {
        for (;;) {
            if (run->stopped || w->shutdown) {
                break;
            }
            if (DeliverOne(run, [&] { l.Unlock(); }, [&] { l.Relock(); })) {
                continue;
            }
            run->dispatcherWaiting = true;
            if (!w->Block(l.lock(), t, "waiting for a control")) {
                run->dispatcherWaiting = false;
            }
        }
    } catch (const ThreadEnd&) {
        l.Relock();
    }
    t->state = ThreadState::Ended;
    w->cv.notify_all();
    w->cv.wait(l.lock(), [&] { return w->shutdown; });
}

}  // namespace detail

using namespace detail;

void World::Impl::WakeDeliverer(ProcessRun* run)
{
    if (run->dispatcherWaiting && run->deliverer != nullptr) {
        run->dispatcherWaiting = false;
        Wake(run->deliverer);
    }
}

bool World::Impl::OtherThreadsEnded(const ProcessRun* run) const
{
    for (const ThreadRec* t : {run->service, run->deliverer}) {
        if (t != nullptr && t != run->main && t->state != ThreadState::Ended) {
            return false;
        }
    }
    return true;
}

// ---- The test's side ------------------------------------------------------------------------

DWORD World::LaunchService(MainFn main, const std::vector<std::string>& args)
{
    {
        // The control manager refuses the start as planned, and no process is made.
        Locked l;
        DWORD error = 0;
        if (l.w.Planned("StartServiceA", &error)) {
            return error;
        }
    }
    StartMain(m_impl.get(), main, args, true);
    Locked l;
    const ProcessRun* run = l.w.lastScmRun;
    // A process that ends without ever reporting a status never started the service, on
    // Windows as on Wine.
    if (run->mainEnded && !run->reported) {
        return ERROR_SERVICE_REQUEST_TIMEOUT;
    }
    return l.w.wine && run->serviceMainReturned && run->handler == nullptr && !run->reported
               ? ERROR_SERVICE_REQUEST_TIMEOUT
               : 0;
}

DWORD World::Impl::StateOf(const ProcessRun* run) const
{
    if (run == nullptr) {
        return 0;
    }
    // A process ended from outside shows stopped; one the control manager ended itself keeps
    // its last report (as on Wine, which takes it off the service before it ends it).
    if (run->killed && !run->forcedEnd && !wine) {
        return SERVICE_STOPPED;
    }
    // Wine's control manager gives up on a service whose ServiceMain ended unregistered.
    if (!run->reported &&
        (run->mainEnded || (wine && run->serviceMainReturned && run->handler == nullptr))) {
        return SERVICE_STOPPED;
    }
    return run->reported ? run->lastReport.dwCurrentState : SERVICE_START_PENDING;
}

DWORD World::ServiceState() const
{
    Locked l;
    return l.w.StateOf(l.w.lastScmRun);
}

DWORD World::SendControl(DWORD control)
{
    Locked l;
    ProcessRun* run = l.w.lastScmRun;
    DWORD accept = 0;  // what the status must accept
    if (control == SERVICE_CONTROL_STOP) {
        accept = SERVICE_ACCEPT_STOP;
    } else if (control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE) {
        accept = SERVICE_ACCEPT_PAUSE_CONTINUE;
    } else if (control != SERVICE_CONTROL_INTERROGATE && (control < 128 || control > 255)) {
        return ERROR_INVALID_PARAMETER;
    }
    const DWORD state = l.w.StateOf(run);
    if (run == nullptr || run->mainEnded || run->serviceRunEnded || state == SERVICE_STOPPED) {
        return ERROR_SERVICE_NOT_ACTIVE;
    }
    const bool wineStop = l.w.wine && control == SERVICE_CONTROL_STOP;
    if (state == SERVICE_STOP_PENDING || (state == SERVICE_START_PENDING && !wineStop)) {
        return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    }
    // Once a stop has been passed on, the control manager takes a service that still has not
    // reported STOP_PENDING for hung: the next control it would pass on ends its process.
    // Nothing documents it; Wine does so, and the simulator follows.
    if (run->stopSent) {
        run->forcedEnd = true;
        l.w.Kill(run);
        l.w.Settle(l.lock());
        return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    }
    if (accept != 0 && !(state == SERVICE_START_PENDING && wineStop) &&
        !(run->lastReport.dwControlsAccepted & accept)) {
        return ERROR_INVALID_SERVICE_CONTROL;
    }
    run->stopSent = run->stopSent || control == SERVICE_CONTROL_STOP;
    run->controls.push_back(control);
    if (run->handler != nullptr) {
        l.w.WakeDeliverer(run);
    }
    l.w.Settle(l.lock());
    return 0;
}

int World::HandlerThread() const
{
    return BehavesAsWine() ? 3 : 1;
}

void World::HoldFinalReportUntilMainReturns(bool hold)
{
    Locked l;
    l.w.holdFinalReport = hold;
}

std::vector<StatusReport> World::StatusReports() const
{
    Locked l;
    return l.w.reports;
}

std::vector<DWORD> World::ReportedStates() const
{
    Locked l;
    std::vector<DWORD> states;
    for (const StatusReport& report : l.w.reports) {
        states.push_back(report.status.dwCurrentState);
    }
    return states;
}

}  // namespace sim

using namespace sim::detail;

// Connects only in a process that LaunchService started, and only once: a second call fails
// with ERROR_SERVICE_ALREADY_RUNNING, whether the first has returned or not. The service thread
// runs the first entry's ServiceMain; this thread delivers the queued controls to the
// registered handler, one at a time, until the service reports SERVICE_STOPPED: a ServiceMain
// that returns without having registered a handler leaves it waiting.
BOOL WINAPI StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* lpServiceStartTable)
{
    std::string table = "NULL";
    std::optional<std::string> name;
    LPSERVICE_MAIN_FUNCTIONA proc = nullptr;
    if (lpServiceStartTable != nullptr) {
        table = "{";
        for (const SERVICE_TABLE_ENTRYA* e = lpServiceStartTable;; e++) {
            const std::optional<std::string> entryName = ReadString(e->lpServiceName);
            table += (e == lpServiceStartTable ? "{" : ", {") + Quote(entryName) + ", " +
                     Ptr(reinterpret_cast<const void*>(e->lpServiceProc)) + "}";
            if (e == lpServiceStartTable) {
                name = entryName;
                proc = e->lpServiceProc;
            }
            if (e->lpServiceName == nullptr) {
                break;
            }
        }
        table += "}";
    }

    ApiCall call("StartServiceCtrlDispatcherA");
    sim::World::Impl& w = call.w;
    call.Begin({table});
    call.Result("0");
    ProcessRun* run = t_run;
    DWORD error = 0;
    if (call.Planned(&error)) {
    } else if (run != nullptr && run->scm && run->dispatcherUsed) {
        error = ERROR_SERVICE_ALREADY_RUNNING;  // once per process, even after it returned
    } else if (run == nullptr || !run->scm || t_thread != run->main) {
        error = ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
    } else if (!name || proc == nullptr) {
        error = ERROR_INVALID_PARAMETER;
    }
    if (error != 0) {
        return call.Fail(error, FALSE);
    }
    run->dispatcherUsed = true;
    run->dispatching = true;
    run->serviceName = *name;
    run->serviceNameBuf.assign(name->begin(), name->end());
    run->serviceNameBuf.push_back('\0');
    run->serviceArgv[0] = run->serviceNameBuf.data();
    run->serviceMain = proc;
    ThreadRec* service = w.NewThread(2, run);
    run->service = service;

    // Created outside the hidden region: the creation orders what main did before it.
    call.Unlock();
    std::thread thread(ServiceBody, &w, service, run);
    call.Relock();
    service->thread = std::move(thread);

    // Windows calls the handler on this thread, the dispatcher's; Wine on a thread of its own,
    // while this one only waits for SERVICE_STOPPED.
    ThreadRec* self = t_thread;
    if (w.wine) {
        ThreadRec* deliverer = w.NewThread(3, run);
        run->deliverer = deliverer;
        call.Unlock();
        std::thread thread(HandlerBody, &w, deliverer, run);
        call.Relock();
        deliverer->thread = std::move(thread);
    } else {
        run->deliverer = self;
    }
    for (;;) {
        if (run->stopped) {
            break;
        }
        if (w.shutdown) {
            // The process ends: after its other threads, so that main's objects outlive them.
            w.cv.wait(call.lock(), [&] { return w.OtherThreadsEnded(run); });
            w.EndIfDying(call.lock());
            break;
        }
        if (run->deliverer == self &&
            DeliverOne(run, [&] { call.Unlock(); }, [&] { call.Relock(); })) {
            continue;
        }
        bool* waiting = run->deliverer == self ? &run->dispatcherWaiting : &run->mainWaiting;
        *waiting = true;
        if (!w.Block(call.lock(), self,
                     run->deliverer == self ? "in the dispatcher, waiting for a control"
                                            : "in the dispatcher, waiting for SERVICE_STOPPED")) {
            *waiting = false;
        }
    }
    run->dispatching = false;
    run->serviceRunEnded = true;
    if (run->statusHandle != nullptr) {
        w.handles[reinterpret_cast<uintptr_t>(run->statusHandle)].open = false;
    }
    w.EndServiceRun(run);
    call.Result("1");
    call.Leave();
    // The control manager ends the dispatch after SERVICE_STOPPED: that report (or
    // ServiceMain's end) is ordered before this return.
    run->edge.load(std::memory_order_acquire);
    call.After();
    return TRUE;
}

SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerA(LPCSTR lpServiceName,
                                                         LPHANDLER_FUNCTION lpHandlerProc)
{
    const std::optional<std::string> name = ReadString(lpServiceName);
    ApiCall call("RegisterServiceCtrlHandlerA");
    sim::World::Impl& w = call.w;
    call.Begin({Quote(name), Ptr(reinterpret_cast<const void*>(lpHandlerProc))});
    call.Result("NULL");
    ProcessRun* run = t_run;
    DWORD error = 0;
    if (call.Planned(&error)) {
    } else if (run == nullptr || !run->dispatching || !name) {
        // A process of its own holds one service: the name is not checked against it.
        error = ERROR_SERVICE_DOES_NOT_EXIST;
    } else if (lpHandlerProc == nullptr) {
        error = ERROR_INVALID_PARAMETER;
    }
    if (error != 0) {
        return call.Fail(error, static_cast<SERVICE_STATUS_HANDLE>(nullptr));
    }
    run->handler = lpHandlerProc;
    if (run->statusHandle == nullptr) {
        run->statusHandle = w.NewHandle("status", run->serviceName);
        w.FindHandle(run->statusHandle, "status")->run = run;
    }
    // Controls queued before the registration are delivered from now on.
    if (!run->controls.empty()) {
        w.WakeDeliverer(run);
    }
    call.Result(w.RenderHandle(run->statusHandle));
    call.Leave();
    call.After();
    return static_cast<SERVICE_STATUS_HANDLE>(run->statusHandle);
}

BOOL WINAPI SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus)
{
    SERVICE_STATUS status{};
    if (lpServiceStatus != nullptr) {
        status = *lpServiceStatus;  // the product's record, read with plain accesses
    }
    ApiCall call("SetServiceStatus");
    sim::World::Impl& w = call.w;
    call.Begin({w.RenderHandle(hServiceStatus),
                lpServiceStatus != nullptr ? RenderStatus(status) : "NULL"});
    call.Result("0");
    DWORD error = 0;
    // A status handle stays usable after its run: reports that come too late are recorded.
    auto it = w.handles.find(reinterpret_cast<uintptr_t>(hServiceStatus));
    ProcessRun* run =
        it != w.handles.end() && it->second.kind == "status" ? it->second.run : nullptr;
    if (call.Planned(&error)) {
    } else if (run == nullptr) {
        error = ERROR_INVALID_HANDLE;
    } else if (lpServiceStatus == nullptr) {
        error = ERROR_INVALID_PARAMETER;
    }
    if (error != 0) {
        return call.Fail(error, FALSE);
    }
    const bool stopped = status.dwCurrentState == SERVICE_STOPPED;
    if (stopped && !run->edgeClaimed) {
        run->edgeClaimed = true;
        call.Unlock();
        run->edge.store(1, std::memory_order_release);
        call.Relock();
    }
    run->reported = true;
    run->lastReport = status;
    sim::StatusReport report;
    report.status = status;
    report.handle = w.RenderHandle(hServiceStatus);
    report.thread = t_threadId;
    report.time = w.now;
    w.reports.push_back(report);
    if (stopped && !run->stopped) {
        run->stopped = true;
        w.EndServiceRun(run);
        w.WakeDeliverer(run);
        if (run->mainWaiting) {
            run->mainWaiting = false;
            w.Wake(run->main);
        }
    }
    if (stopped && w.holdFinalReport && t_thread != nullptr && t_thread == run->service &&
        !run->mainEnded) {
        run->serviceHeld = true;
        if (!w.Block(call.lock(), t_thread, "held in the final SetServiceStatus")) {
            run->serviceHeld = false;
        }
    }
    call.Result("1");
    call.Leave();
    call.After();
    return TRUE;
}
