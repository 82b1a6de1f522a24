// The dispatcher and the controls: what the dispatcher answers outside a service, when it returns,
// the thread the handler runs on, the controls the control manager passes on in each state, and
// a service that never reports or reports too late.
#include <cstring>
#include <string>
#include <vector>

#include "Cases.h"

namespace contract {
namespace {

// Creates the probe for `scenario` and starts it; "" or what went wrong.
std::string StartProbe(Fixture& fx, const char* scenario)
{
    // The handle serves only to tell that the creation worked, so it is closed before the start;
    // every later step finds the service by the name kProbeService.
    SC_HANDLE h = SetUpProbe(fx, scenario);
    if (h == NULL) {
        return "setup: create err=" + Err();
    }
    CloseServiceHandle(h);
    const DWORD start = SetUpStart(fx);
    if (start != 0) {
        return "setup: start err=" + Num(start);
    }
    // A start that answers 0 does not tell that the handler is registered. Waiting for
    // "registered" makes sure that a control sent by the caller has a handler to go to. It does
    // not wait for any state, so cases that need SERVICE_RUNNING wait for it themselves.
    if (!fx.WaitProbeValue("registered", kSetupWaitMs)) {
        return "setup: the probe did not register";
    }
    return "";
}

// Gives a value the probe left behind, with "none" for an absent or empty one. The expected texts
// rely on that word, as in "handler got: none", and a value that never came shows up in the result
// instead of vanishing from it.
std::string Probe(const char* value)
{
    const std::string text = ReadText(kProbeServiceKey, value);
    return text.empty() ? "none" : text;
}

// The test's process was not started by the control manager, so the dispatcher cannot connect to
// it and fails at once with 1063, ERROR_FAILED_SERVICE_CONTROLLER_CONNECT. The NULL service
// function in the table is therefore never called.
std::string DispatcherFromConsole(Fixture&)
{
    SERVICE_TABLE_ENTRYA table[] = {{const_cast<char*>(kProbeService), NULL}, {NULL, NULL}};
    // Clears what an earlier call may have left, so that the error in the result can only come
    // from the dispatcher call.
    SetLastError(0);
    const BOOL ok = StartServiceCtrlDispatcherA(table);
    return "ret=" + Num(ok) + " err=" + Err();
}

// Gives the registration below a valid address to take; since that registration is expected to
// fail, no control arrives here.
void WINAPI NoHandler(DWORD) {}

// Expects 1060, ERROR_SERVICE_DOES_NOT_EXIST, with a NULL handle.
std::string HandlerOutsideService(Fixture&)
{
    SetLastError(0);
    SERVICE_STATUS_HANDLE h = RegisterServiceCtrlHandlerA(kProbeService, NoHandler);
    return std::string("ret=") + (h == NULL ? "NULL" : "handle") + " err=" + Err();
}

std::string DispatcherReturn(Fixture& fx)
{
    std::string setup = StartProbe(fx, "lifecycle");
    // The wait runs only after a good setup. If setup is still empty inside the branch, the probe
    // registered but did not reach SERVICE_RUNNING in time, which is why the message is chosen
    // there. The other cases that need a running probe use the same pattern.
    if (!setup.empty() || !fx.WaitState(kProbeService, SERVICE_RUNNING, kSetupWaitMs)) {
        return setup.empty() ? "setup: not running" : setup;
    }
    const DWORD stop = fx.Control(kProbeService, SERVICE_CONTROL_STOP);
    // The outcome of the wait is not checked: if the probe never got that far, the value read next
    // comes out as "none" and the result differs from the expected text.
    fx.WaitProbeValue("done", 10000);
    return "stop: err=" + Num(stop) + "; dispatcher: " + Probe("dispatcher");
}

std::string HandlerThread(Fixture& fx)
{
    std::string setup = StartProbe(fx, "lifecycle");
    if (!setup.empty() || !fx.WaitState(kProbeService, SERVICE_RUNNING, kSetupWaitMs)) {
        return setup.empty() ? "setup: not running" : setup;
    }
    // Two slow controls sent together give the handler a chance to be entered twice at the same
    // time, which would raise maxInHandler above 1. The stop follows them, so the expected codes
    // are 200,200,1.
    fx.ControlTwiceAtOnce(kProbeService, kSlowControl);
    fx.Control(kProbeService, SERVICE_CONTROL_STOP);
    fx.WaitProbeValue("done", 10000);
    return "codes=" + Probe("codes") + " maxInHandler=" + Probe("maxInHandler") +
           " offThread=" + Probe("offThread");
}

// Sends one control to a probe that holds itself in START_PENDING, then reports whether the
// handler got it and how the start ended. A refused control leaves "handler got: none; the start:
// running"; a stop that gets through gives "handler got: 1; the start: stopped".
std::string WhileStarting(Fixture& fx, DWORD code)
{
    std::string setup = StartProbe(fx, "startpending");
    if (!setup.empty()) {
        return setup;
    }
    // The state is read before the control is sent, because an accepted stop could change it. The
    // expected 2 is SERVICE_START_PENDING and proves that the control was sent in the state the
    // case is about.
    const DWORD state = fx.State(kProbeService);
    const DWORD sent = fx.Control(kProbeService, code);
    fx.WaitProbeValue("startEnded", 10000);
    // Both values are read before EndService, so that nothing done to end the probe can show up in
    // them.
    const std::string codes = Probe("codes");
    const std::string ended = Probe("startEnded");
    fx.EndService(kProbeService);
    return "state=" + Num(state) + " control: err=" + Num(sent) + "; handler got: " + codes +
           "; the start: " + ended;
}

std::string StopWhileStarting(Fixture& fx)
{
    return WhileStarting(fx, SERVICE_CONTROL_STOP);
}

// Here the probe has registered its handler but reported nothing yet, so the expected state 2 is
// the one the control manager gave the service at its start, not one from the probe.
std::string StopBeforeTheFirstReport(Fixture& fx)
{
    std::string setup = StartProbe(fx, "prereport");
    if (!setup.empty()) {
        return setup;
    }
    const DWORD state = fx.State(kProbeService);
    const DWORD sent = fx.Control(kProbeService, SERVICE_CONTROL_STOP);
    // Even when the control is refused, this wait is needed: codes read too early could miss a
    // stop that was passed on.
    fx.WaitProbeValue("startEnded", 10000);
    const std::string codes = Probe("codes");
    fx.EndService(kProbeService);
    return "state=" + Num(state) + " control: err=" + Num(sent) + "; handler got: " + codes;
}

std::string UserControlWhileStarting(Fixture& fx)
{
    // 128 is the lowest of the user-defined codes, 128 to 255. A service does not list these among
    // the controls it accepts, so a refusal with 1061 can only come from its state.
    return WhileStarting(fx, 128);
}

std::string WhileStopping(Fixture& fx)
{
    std::string setup = StartProbe(fx, "stoppending");
    if (!setup.empty() || !fx.WaitState(kProbeService, SERVICE_RUNNING, kSetupWaitMs)) {
        return setup.empty() ? "setup: not running" : setup;
    }
    // The stop has to come first, as it takes the probe into STOP_PENDING. The state read next is
    // expected to be 3, SERVICE_STOP_PENDING; the interrogate and the 128 then get 1061, and the
    // handler's codes stay at the single 1.
    const DWORD stop = fx.Control(kProbeService, SERVICE_CONTROL_STOP);
    const DWORD state = fx.State(kProbeService);
    const DWORD interrogate = fx.Control(kProbeService, SERVICE_CONTROL_INTERROGATE);
    const DWORD user = fx.Control(kProbeService, 128);
    fx.WaitProbeValue("done", 10000);
    return "stop: err=" + Num(stop) + "; state=" + Num(state) +
           " interrogate: err=" + Num(interrogate) + " 128: err=" + Num(user) +
           "; handler got: " + Probe("codes");
}

std::string RefusedControls(Fixture& fx)
{
    std::string setup = StartProbe(fx, "lifecycle");
    if (!setup.empty() || !fx.WaitState(kProbeService, SERVICE_RUNNING, kSetupWaitMs)) {
        return setup.empty() ? "setup: not running" : setup;
    }
    std::string out;
    // The refused codes come first. Pause and continue (2, 3) get 1052 since the probe does not
    // accept them; shutdown (5) and the codes outside the valid ranges (0, 64, 127, 256) get 87.
    // Then 4, 128 and 255 get through, in the order the handler must list them.
    const std::vector<DWORD> codes = {SERVICE_CONTROL_PAUSE,
                                      SERVICE_CONTROL_CONTINUE,
                                      SERVICE_CONTROL_SHUTDOWN,
                                      0,
                                      64,
                                      127,
                                      256,
                                      SERVICE_CONTROL_INTERROGATE,
                                      128,
                                      255};
    for (DWORD code : codes) {
        // Each pair ends with a space, for example "2:1052 3:1052 ", which is why the expected
        // text has a space before its first semicolon.
        out += Num(code) + ":" + Num(fx.Control(kProbeService, code)) + " ";
    }
    fx.Control(kProbeService, SERVICE_CONTROL_STOP);
    fx.WaitProbeValue("done", 10000);
    // The probe's "done" does not yet mean that the control manager shows the service as stopped.
    // An interrogate sent during STOP_PENDING would get 1061 instead of the expected 1062,
    // ERROR_SERVICE_NOT_ACTIVE.
    fx.WaitState(kProbeService, SERVICE_STOPPED, 10000);
    const DWORD afterStop = fx.Control(kProbeService, SERVICE_CONTROL_INTERROGATE);
    return "errors by code: " + out + "; handler got: " + Probe("codes") +
           "; interrogate once stopped: err=" + Num(afterStop);
}

std::string NoRegistration(Fixture& fx)
{
    // StartProbe cannot be used here: it waits for "registered", which this scenario never gives.
    SC_HANDLE h = SetUpProbe(fx, "noregister");
    if (h == NULL) {
        return "setup: create err=" + Err();
    }
    CloseServiceHandle(h);
    // The start's answer is the result, unless the database stayed locked past the setup's wait.
    const DWORD start = SetUpStart(fx);
    if (start == ERROR_SERVICE_DATABASE_LOCKED) {
        return "setup: start err=" + Num(start);
    }
    const bool entered = fx.WaitProbeValue("entered", 10000);
    // Leaves the control manager time to react to a ServiceMain that has returned. State 2 after
    // it means that the service is still taken as starting; state 1 means that it was given up.
    fx.Pass(2000);
    const DWORD state = fx.State(kProbeService);
    // Read before the stop is sent, so "none" tells that no outcome of the dispatcher had been
    // written while the service was left alone.
    const std::string dispatcher = Probe("dispatcher");
    const DWORD stop = fx.Control(kProbeService, SERVICE_CONTROL_STOP);
    fx.EndService(kProbeService);
    return "start: err=" + Num(start) + " entered=" + Num(entered) +
           "; 2 s later: state=" + Num(state) + " dispatcher: " + dispatcher +
           "; stop: err=" + Num(stop);
}

std::string ReportAfterStopped(Fixture& fx)
{
    std::string setup = StartProbe(fx, "latereport");
    if (!setup.empty() || !fx.WaitState(kProbeService, SERVICE_RUNNING, kSetupWaitMs)) {
        return setup.empty() ? "setup: not running" : setup;
    }
    fx.Control(kProbeService, SERVICE_CONTROL_STOP);
    fx.WaitProbeValue("done", 10000);
    // Gives the late report time to show in the state. The expected 4 is SERVICE_RUNNING, so the
    // service is shown as running again although it had reported its stop.
    fx.Pass(500);
    return "late report: " + Probe("late") + "; state=" + Num(fx.State(kProbeService));
}

std::string SecondStopUnacknowledged(Fixture& fx)
{
    std::string setup = StartProbe(fx, "nostoppending");
    if (!setup.empty() || !fx.WaitState(kProbeService, SERVICE_RUNNING, kSetupWaitMs)) {
        return setup.empty() ? "setup: not running" : setup;
    }
    const DWORD first = fx.Control(kProbeService, SERVICE_CONTROL_STOP);
    // The first stop gets 200 ms to reach the handler, so that the second one meets a service that
    // has the stop but has not reported STOP_PENDING.
    fx.Pass(200);
    const DWORD second = fx.Control(kProbeService, SERVICE_CONTROL_STOP);
    fx.Pass(500);
    const DWORD state = fx.State(kProbeService);
    const std::string codes = Probe("codes");
    // State and codes are taken 500 ms after the second stop, the probe's "done" only 3 s after
    // it. A probe that was still alive would have written it by then; "none" is therefore shown as
    // "no".
    fx.Pass(2500);
    const std::string done = Probe("done");
    fx.EndService(kProbeService);
    return "first stop: err=" + Num(first) + "; second: err=" + Num(second) +
           "; state=" + Num(state) + "; handler got: " + codes +
           "; the probe went on: " + (done == "none" ? "no" : "yes");
}

std::string EndedWithoutReporting(Fixture& fx)
{
    // A process that never calls the dispatcher cannot register, so this case does its own setup
    // too. The start's 1053, ERROR_SERVICE_REQUEST_TIMEOUT, is part of the result and not a failed
    // setup.
    SC_HANDLE h = SetUpProbe(fx, "nodispatcher");
    if (h == NULL) {
        return "setup: create err=" + Err();
    }
    CloseServiceHandle(h);
    // The start's answer is the result, unless the database stayed locked past the setup's wait.
    const DWORD start = SetUpStart(fx);
    if (start == ERROR_SERVICE_DATABASE_LOCKED) {
        return "setup: start err=" + Num(start);
    }
    const bool entered = fx.WaitProbeValue("entered", 10000);
    // Allows 40 s, four times the usual 10, and puts the outcome into the result: a service still
    // shown as pending then gives stopped=0.
    const bool stopped = fx.WaitState(kProbeService, SERVICE_STOPPED, 40000);
    return "start: err=" + Num(start) + "; entered=" + Num(entered) +
           "; the process ended: stopped=" + Num(stopped);
}

std::string ArgumentsAndThread(Fixture& fx)
{
    std::string setup = StartProbe(fx, "lifecycle");
    if (!setup.empty() || !fx.WaitState(kProbeService, SERVICE_RUNNING, kSetupWaitMs)) {
        return setup.empty() ? "setup: not running" : setup;
    }
    // Taken while the probe runs; the stop afterwards only ends it. With no start arguments, argc
    // is 1 and argv[0] is the service's name.
    const std::string arguments = Probe("arguments");
    fx.Control(kProbeService, SERVICE_CONTROL_STOP);
    fx.WaitProbeValue("done", 10000);
    return arguments;
}

std::string DispatcherTwice(Fixture& fx)
{
    std::string setup = StartProbe(fx, "twice");
    if (!setup.empty() || !fx.WaitState(kProbeService, SERVICE_RUNNING, kSetupWaitMs)) {
        return setup.empty() ? "setup: not running" : setup;
    }
    const DWORD stop = fx.Control(kProbeService, SERVICE_CONTROL_STOP);
    fx.WaitProbeValue("done", 10000);
    // The second call's outcome is read before EndService and the first call's after it, so the
    // probe's values have to outlast EndService. The expected 1056 is
    // ERROR_SERVICE_ALREADY_RUNNING.
    const std::string second = Probe("second");
    fx.EndService(kProbeService);
    return "stop: err=" + Num(stop) + "; first: " + Probe("dispatcher") + "; second: " + second;
}

std::string StopBeforeTheRegistration(Fixture& fx)
{
    SC_HANDLE h = SetUpProbe(fx, "lateregister");
    if (h == NULL) {
        return "setup: create err=" + Err();
    }
    CloseServiceHandle(h);
    const DWORD start = SetUpStart(fx);
    if (start != 0) {
        return "setup: start err=" + Num(start);
    }
    // Waits for "entered" and not for "registered": the controls must arrive while ServiceMain
    // runs but has no handler yet.
    if (!fx.WaitProbeValue("entered", kSetupWaitMs)) {
        return "setup: the probe did not run";
    }
    const DWORD state = fx.State(kProbeService);
    // The interrogate goes before the stop, since a stop that is accepted could change the state
    // the interrogate is meant to meet.
    const DWORD interrogate = fx.Control(kProbeService, SERVICE_CONTROL_INTERROGATE);
    const DWORD stop = fx.Control(kProbeService, SERVICE_CONTROL_STOP);
    fx.WaitProbeValue("startEnded", 10000);
    const std::string codes = Probe("codes");
    const std::string ended = Probe("startEnded");
    fx.EndService(kProbeService);
    return "state=" + Num(state) + " interrogate: err=" + Num(interrogate) +
           " stop: err=" + Num(stop) + "; handler got: " + codes + "; the start: " + ended;
}

std::string RegisteredUnderAnotherName(Fixture& fx)
{
    SC_HANDLE h = SetUpProbe(fx, "othername");
    if (h == NULL) {
        return "setup: create err=" + Err();
    }
    CloseServiceHandle(h);
    // The answer is not looked at: without a start, "registered" never appears and the wait below
    // reports it.
    SetUpStart(fx);
    if (!fx.WaitProbeValue("registered", kSetupWaitMs)) {
        return "setup: the probe did not run";
    }
    // In this scenario the value carries the outcome of the registration: "1" for a handle,
    // otherwise a text whose first two characters are dropped to leave the error.
    const std::string registered = Probe("registered");
    // A service with its own process is not looked up by the name it registers, so running=1 shows
    // that a report through this handle still reached kProbeService.
    const bool running = fx.WaitState(kProbeService, SERVICE_RUNNING, 10000);
    fx.EndService(kProbeService);
    return (registered == "1" ? std::string("ret=handle") : "ret=NULL " + registered.substr(2)) +
           "; running=" + Num(running);
}

std::string StatusThroughAnUnknownHandle(Fixture& fx)
{
    std::string setup = StartProbe(fx, "badhandle");
    if (!setup.empty()) {
        return setup;
    }
    // Nothing waits for this value, so the probe has to write it before "registered", the one
    // StartProbe waits for.
    const std::string refused = Probe("badHandle");
    // A stop sent during START_PENDING could be refused with 1061 and leave the probe running.
    fx.WaitState(kProbeService, SERVICE_RUNNING, 10000);
    fx.Control(kProbeService, SERVICE_CONTROL_STOP);
    fx.WaitProbeValue("done", 10000);
    return refused;
}

}  // namespace

// Each row holds the case's name, its mark, its function, the expected text, Wine's own text where
// the mark is WineDifference (nullptr otherwise) and a note, which is empty for Mark::None. The
// texts must match what the functions put together to the last space. States in them are 1
// stopped, 2 start pending, 3 stop pending and 4 running.
std::vector<Case> DispatcherCases()
{
    return {
        {"StartServiceCtrlDispatcherA from a console", Mark::None, DispatcherFromConsole,
         "ret=0 err=1063", nullptr, ""},
        {"RegisterServiceCtrlHandlerA outside a service", Mark::None, HandlerOutsideService,
         "ret=NULL err=1060", nullptr, ""},
        {"the dispatcher returns after SERVICE_STOPPED and not before", Mark::None,
         DispatcherReturn, "stop: err=0; dispatcher: ret=1 err=0 stoppedFirst=1 serviceMainDone=0",
         nullptr, ""},
        {"handler calls come on the dispatcher's thread, one at a time", Mark::WineDifference,
         HandlerThread, "codes=200,200,1 maxInHandler=1 offThread=0",
         "codes=200,200,1 maxInHandler=1 offThread=1",
         "the Handler callback's page: the control dispatcher in the main thread calls it; Wine "
         "calls it on a thread of its own"},
        {"a stop sent while START_PENDING with stop accepted", Mark::WineDifference,
         StopWhileStarting, "state=2 control: err=1061; handler got: none; the start: running",
         "state=2 control: err=0; handler got: 1; the start: stopped",
         "ControlService's page: ERROR_SERVICE_CANNOT_ACCEPT_CTRL while SERVICE_START_PENDING"},
        {"a stop sent after the handler's registration, before the first report",
         Mark::WineDifference, StopBeforeTheFirstReport,
         "state=2 control: err=1061; handler got: none", "state=2 control: err=0; handler got: 1",
         "ControlService's page: ERROR_SERVICE_CANNOT_ACCEPT_CTRL while SERVICE_START_PENDING"},
        {"code 128 sent while START_PENDING", Mark::None, UserControlWhileStarting,
         "state=2 control: err=1061; handler got: none; the start: running", nullptr, ""},
        {"controls sent while STOP_PENDING", Mark::None, WhileStopping,
         "stop: err=0; state=3 interrogate: err=1061 128: err=1061; handler got: 1", nullptr, ""},
        {"controls a running service does not accept, and codes no service gets", Mark::None,
         RefusedControls,
         "errors by code: 2:1052 3:1052 5:87 0:87 64:87 127:87 256:87 4:0 128:0 255:0 ; handler "
         "got: 4,128,255,1; interrogate once stopped: err=1062",
         nullptr, ""},
        {"ServiceMain returning without registering a handler", Mark::WineDifference,
         NoRegistration,
         "start: err=0 entered=1; 2 s later: state=2 dispatcher: none; stop: err=1061",
         "start: err=1053 entered=1; 2 s later: state=1 dispatcher: none; stop: err=1062",
         "StartServiceA's page: ERROR_SERVICE_REQUEST_TIMEOUT only for a process that did not call "
         "StartServiceCtrlDispatcher; StartServiceCtrlDispatcherA's: it returns once every service "
         "is SERVICE_STOPPED"},
        {"SetServiceStatus after SERVICE_STOPPED", Mark::Undocumented, ReportAfterStopped,
         "late report: ret=1 err=0; state=4", nullptr,
         "SetServiceStatus's page says nothing of a report after SERVICE_STOPPED"},
        {"a second stop to a service that has not reported STOP_PENDING", Mark::Undocumented,
         SecondStopUnacknowledged,
         "first stop: err=0; second: err=1061; state=4; handler got: 1; the probe went on: no",
         nullptr,
         "ControlService's page says nothing of a stop sent again before STOP_PENDING; Wine ends "
         "the service's process and keeps showing its last report"},
        {"a service process that ends without reporting a status", Mark::None,
         EndedWithoutReporting, "start: err=1053; entered=1; the process ended: stopped=1", nullptr,
         ""},
        {"ServiceMain's arguments and its thread", Mark::None, ArgumentsAndThread,
         "argc=1 argv[0]=\"Tovrin Contract Probe\" on the dispatcher's thread=0", nullptr, ""},
        {"StartServiceCtrlDispatcherA again once it has returned", Mark::None, DispatcherTwice,
         "stop: err=0; first: ret=1 err=0 stoppedFirst=1 serviceMainDone=0; second: ret=0 "
         "err=1056",
         nullptr, ""},
        {"controls sent before the handler's registration", Mark::WineDifference,
         StopBeforeTheRegistration,
         "state=2 interrogate: err=1061 stop: err=1061; handler got: none; the start: running",
         "state=2 interrogate: err=1061 stop: err=0; handler got: 1; the start: stopped",
         "ControlService's page: ERROR_SERVICE_CANNOT_ACCEPT_CTRL while SERVICE_START_PENDING"},
        {"RegisterServiceCtrlHandlerA under another name, in a service of its own process",
         Mark::None, RegisteredUnderAnotherName, "ret=handle; running=1", nullptr, ""},
        {"SetServiceStatus through a handle no registration gave", Mark::NotObservable,
         StatusThroughAnUnknownHandle, "ret=0 err=6", nullptr,
         "Wine's own tests leave invalid handles out: they fail on Windows and crash Wine"},
    };
}

}  // namespace contract
