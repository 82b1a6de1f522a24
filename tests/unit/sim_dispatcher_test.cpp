// The simulated dispatcher connects only a process the control manager started, runs
// ServiceMain on its own thread, delivers controls on the main thread one at a time, and
// returns as soon as the service reports SERVICE_STOPPED, and not before; the control manager
// passes on only what ControlService would.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "World.h"
#include "sim_TestService.h"

namespace {

using simtest::g_status;
using simtest::g_stop;
using simtest::g_tiny;
using simtest::Handler;
using simtest::kName;
using simtest::Note;
using simtest::Report;
using simtest::ResetTiny;
using simtest::TinyMain;

// The tiny service as these tests run it: it tells what it does, so that the record shows each
// step with its thread and time; its handler reports SERVICE_STOP_PENDING on a stop and sleeps
// 500 ms on control 200.
void UseTheNotingService()
{
    ResetTiny();
    g_tiny.notes = true;
    g_tiny.reportStopPending = true;
    g_tiny.onControl = [](DWORD control) {
        if (control == 200) {
            Sleep(500);
        }
    };
}

class Dispatcher : public testing::Test {
protected:
    void SetUp() override { UseTheNotingService(); }

    // The notes of the tiny service, each with the thread that made it.
    std::vector<std::string> Notes() const
    {
        std::vector<std::string> notes;
        for (const sim::Call& call : world.Calls("KVerror_OutputToFile")) {
            const std::string text = call.args.at(4);
            notes.push_back(std::to_string(call.thread) + ":" + text.substr(1, text.size() - 2));
        }
        return notes;
    }

    sim::World world;
};

TEST_F(Dispatcher, FailsToConnectUnlessTheControlManagerStartedTheProcess)
{
    EXPECT_EQ(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, world.RunConsole(TinyMain));
    world.RunMainThread(TinyMain);
    EXPECT_EQ(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, world.WaitMainExit());
    EXPECT_EQ((std::vector<std::string>{"0:dispatcher 0 1063", "1:dispatcher 0 1063"}), Notes());
    EXPECT_TRUE(world.StatusReports().empty());
}

TEST_F(Dispatcher, ConnectsOnlyOncePerProcess)
{
    g_tiny.dispatcherCalls = 2;
    world.LaunchService(TinyMain);
    world.SendControl(SERVICE_CONTROL_STOP);
    EXPECT_TRUE(world.RunUntilMainReturns(5000));
    std::vector<std::string> dispatcherResults;
    for (const std::string& note : Notes()) {
        if (note.rfind("1:dispatcher", 0) == 0) {
            dispatcherResults.push_back(note);
        }
    }
    EXPECT_EQ((std::vector<std::string>{"1:dispatcher 1 0", "1:dispatcher 0 1063"}),
              dispatcherResults);
}

TEST_F(Dispatcher, RunsServiceMainOnTheServiceThreadWithTheServiceName)
{
    world.LaunchService(TinyMain);
    EXPECT_EQ(std::vector<std::string>{"2:main 1 Tiny"}, Notes());
    EXPECT_EQ(std::vector<DWORD>{SERVICE_RUNNING}, world.ReportedStates());
    EXPECT_EQ(2, world.StatusReports()[0].thread);
    EXPECT_FALSE(world.MainReturned());
}

TEST_F(Dispatcher, DeliversControlsOnTheMainThreadOneAtATime)
{
    world.LaunchService(TinyMain);
    world.SendControl(200);  // its handler sleeps 500 ms
    world.SendControl(SERVICE_CONTROL_INTERROGATE);
    EXPECT_EQ((std::vector<std::string>{"2:main 1 Tiny", "1:enter 200"}), Notes())
        << "the second control waits for the first handler to return";
    world.AdvanceClock(500);
    EXPECT_EQ((std::vector<std::string>{"2:main 1 Tiny", "1:enter 200", "1:leave 200", "1:enter 4",
                                        "1:leave 4"}),
              Notes());
}

// Until the first report the control manager shows the service START_PENDING: it refuses
// every control (documented Windows); Wine passes a stop on, and the dispatcher holds it until
// the handler is registered.
TEST_F(Dispatcher, StopBeforeTheHandlerIsRegisteredIsRefusedOrHeld)
{
    g_tiny.sleepBeforeRegistering = 300;
    world.LaunchService(TinyMain);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_START_PENDING), world.ServiceState());
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_CANNOT_ACCEPT_CTRL),
              world.SendControl(SERVICE_CONTROL_INTERROGATE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_CANNOT_ACCEPT_CTRL),
              world.SendControl(SERVICE_CONTROL_STOP));
    world.BehaveAsWine();
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_CANNOT_ACCEPT_CTRL),
              world.SendControl(SERVICE_CONTROL_INTERROGATE));
    EXPECT_EQ(0u, world.SendControl(SERVICE_CONTROL_STOP));
    EXPECT_EQ(std::vector<std::string>{"2:main 1 Tiny"}, Notes());
    world.AdvanceClock(300);
    const std::vector<std::string> notes = Notes();
    ASSERT_GE(notes.size(), 3u);
    EXPECT_EQ("1:enter 1", notes[1]);
    const std::vector<sim::Call> calls = world.Calls();
    size_t registration = calls.size(), handled = calls.size();
    for (size_t i = 0; i < calls.size(); i++) {
        if (calls[i].fn == "RegisterServiceCtrlHandlerA") {
            registration = i;
        } else if (calls[i].fn == "KVerror_OutputToFile" && calls[i].args[4] == "\"enter 1\"") {
            handled = i;
        }
    }
    EXPECT_LT(registration, handled);
    EXPECT_EQ(300u, calls[handled].time);
}

// What ControlService answers, as the control manager decides it: the code, what the latest
// status accepts, the state.
TEST_F(Dispatcher, ControlManagerRefusesWhatControlServiceRefuses)
{
    g_tiny.sleepAfterStopped = 5000;  // the dispatcher's return is the last note
    world.LaunchService(TinyMain);    // reports RUNNING, accepting stop only
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), world.ServiceState());
    struct Case {
        DWORD code;
        DWORD error;
    };
    for (const Case& c :
         {Case{SERVICE_CONTROL_PAUSE, ERROR_INVALID_SERVICE_CONTROL},
          Case{SERVICE_CONTROL_CONTINUE, ERROR_INVALID_SERVICE_CONTROL},
          Case{SERVICE_CONTROL_SHUTDOWN, ERROR_INVALID_PARAMETER}, Case{0, ERROR_INVALID_PARAMETER},
          Case{127, ERROR_INVALID_PARAMETER}, Case{256, ERROR_INVALID_PARAMETER},
          Case{SERVICE_CONTROL_INTERROGATE, 0}, Case{128, 0}, Case{255, 0}}) {
        EXPECT_EQ(c.error, world.SendControl(c.code)) << c.code;
    }
    EXPECT_EQ(0u, world.SendControl(SERVICE_CONTROL_STOP));
    EXPECT_EQ(static_cast<DWORD>(SERVICE_STOP_PENDING), world.ServiceState());
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_CANNOT_ACCEPT_CTRL),
              world.SendControl(SERVICE_CONTROL_INTERROGATE));
    world.AdvanceClock(1000);
    EXPECT_TRUE(world.MainReturned());
    EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), world.ServiceState());
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE),
              world.SendControl(SERVICE_CONTROL_INTERROGATE));
    EXPECT_EQ((std::vector<std::string>{"2:main 1 Tiny", "1:enter 4", "1:leave 4", "1:enter 128",
                                        "1:leave 128", "1:enter 255", "1:leave 255", "1:enter 1",
                                        "1:leave 1", "1:dispatcher 1 0"}),
              Notes());
}

TEST_F(Dispatcher, ReturnsAsSoonAsTheServiceReportsStopped)
{
    g_tiny.sleepAfterStopped = 5000;
    world.LaunchService(TinyMain);
    world.SendControl(SERVICE_CONTROL_STOP);
    world.AdvanceClock(1000);
    EXPECT_TRUE(world.MainReturned()) << "main goes on while ServiceMain still sleeps";
    EXPECT_EQ(0, world.MainExitCode());
    const std::vector<std::string> notes = Notes();
    EXPECT_EQ("1:dispatcher 1 0", notes.back());
    EXPECT_EQ(std::find(notes.begin(), notes.end(), "2:service main returns"), notes.end());
    EXPECT_EQ((std::vector<DWORD>{SERVICE_RUNNING, SERVICE_STOP_PENDING, SERVICE_STOPPED}),
              world.ReportedStates());
    world.AdvanceClock(5000);
    EXPECT_EQ("2:service main returns", Notes().back());
}

// A ServiceMain that returns without a handler leaves the dispatcher waiting for a
// SERVICE_STOPPED that never comes. Windows shows the service START_PENDING; Wine's control
// manager gives up on it: StartServiceA fails with ERROR_SERVICE_REQUEST_TIMEOUT and the
// service shows SERVICE_STOPPED.
TEST_F(Dispatcher, KeepsWaitingWhenServiceMainEndsWithoutAHandler)
{
    g_tiny.registerAs = "Another";
    EXPECT_EQ(0u, world.LaunchService(TinyMain));
    world.AdvanceClock(60000);
    EXPECT_FALSE(world.MainReturned());
    EXPECT_EQ((std::vector<std::string>{"2:main 1 Tiny", "2:no handler 1060"}), Notes());
    EXPECT_TRUE(world.StatusReports().empty());
    EXPECT_EQ(static_cast<DWORD>(SERVICE_START_PENDING), world.ServiceState());
}

TEST(DispatcherOnWine, StartTimesOutWhenServiceMainEndsWithoutAHandler)
{
    UseTheNotingService();
    g_tiny.registerAs = "Another";
    sim::World world;
    world.BehaveAsWine();
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_REQUEST_TIMEOUT), world.LaunchService(TinyMain));
    EXPECT_FALSE(world.MainReturned());
    EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), world.ServiceState());
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE),
              world.SendControl(SERVICE_CONTROL_STOP));
}

// A report after SERVICE_STOPPED is taken, and the control manager shows it (as on Wine; the
// product never makes one).
TEST_F(Dispatcher, ReportAfterStoppedIsTakenAndShown)
{
    g_tiny.sleepAfterStopped = 100;
    world.LaunchService(TinyMain);
    world.SendControl(SERVICE_CONTROL_STOP);
    world.AdvanceClock(1000);
    ASSERT_TRUE(world.MainReturned());
    SERVICE_STATUS status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 0, 0, 0, 0, 0};
    EXPECT_TRUE(SetServiceStatus(g_status, &status));
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), world.ServiceState());
}

TEST_F(Dispatcher, RefusesAStatusReportThroughAnUnknownHandle)
{
    g_tiny.beforeRunning = [] {
        SERVICE_STATUS status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 0, 0, 0, 0, 0};
        const BOOL ok = SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(0x77), &status);
        Note("bad handle " + std::to_string(ok) + " " + std::to_string(GetLastError()));
    };
    world.LaunchService(TinyMain);
    EXPECT_EQ("2:bad handle 0 6", Notes().back());
    EXPECT_EQ(2u, world.Calls("SetServiceStatus").size()) << "the refused call is recorded";
    EXPECT_EQ(std::vector<DWORD>{SERVICE_RUNNING}, world.ReportedStates());
}

TEST_F(Dispatcher, RecordsTheWholeStatusRecordOfEachReport)
{
    world.LaunchService(TinyMain);
    const std::vector<sim::StatusReport> reports = world.StatusReports();
    ASSERT_EQ(1u, reports.size());
    const SERVICE_STATUS& s = reports[0].status;
    EXPECT_EQ(static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS), s.dwServiceType);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), s.dwCurrentState);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_ACCEPT_STOP), s.dwControlsAccepted);
    EXPECT_EQ(world.Calls("RegisterServiceCtrlHandlerA")[0].result, reports[0].handle);
    EXPECT_EQ("SetServiceStatus(" + reports[0].handle + ", {16, 4, 1, 0, 0, 0, 0}) = 1",
              world.Calls("SetServiceStatus")[0].Text());
}

TEST_F(Dispatcher, HeldFinalReportReturnsOnlyAfterMainHasReturned)
{
    world.HoldFinalReportUntilMainReturns();
    world.LaunchService(TinyMain);
    world.SendControl(SERVICE_CONTROL_STOP);
    world.AdvanceClock(1000);
    EXPECT_TRUE(world.MainReturned());
    const std::vector<std::string> notes = Notes();
    ASSERT_GE(notes.size(), 2u);
    EXPECT_EQ("1:dispatcher 1 0", notes[notes.size() - 2]);
    EXPECT_EQ("2:service main returns", notes.back());
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
namespace {

// What the hold is for: a service thread that touches main's objects after its final report
// touches them after main has returned, and AddressSanitizer says so.
std::atomic<int*> g_mainsValue{nullptr};

void WINAPI LateServiceMain(DWORD, LPSTR*)
{
    g_status = RegisterServiceCtrlHandlerA(kName, Handler);
    Report(SERVICE_RUNNING);
    while (!g_stop) {
        Sleep(1000);
    }
    Report(SERVICE_STOPPED);
    Note(std::to_string(*g_mainsValue.load()));
}

int LateMain(int, char**)
{
    int value = 7;
    g_mainsValue = &value;
    SERVICE_TABLE_ENTRYA table[] = {{const_cast<char*>(kName), LateServiceMain}, {NULL, NULL}};
    return StartServiceCtrlDispatcherA(table) ? 0 : 1;
}

TEST(HeldFinalReportDeathTest, UseOfMainsObjectsAfterTheFinalReportIsCaught)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            UseTheNotingService();
            sim::World world;
            world.HoldFinalReportUntilMainReturns();
            world.LaunchService(LateMain);
            world.SendControl(SERVICE_CONTROL_STOP);
            world.AdvanceClock(1000);
        },
        "stack-use-after-return");
}

}  // namespace
#endif
