// Stops that meet the service thread at its delicate moments: right around the SERVICE_RUNNING
// report, while the service is still starting, and while the handler's closing report and the
// service thread's final SERVICE_STOPPED report race; and the object's destruction right after
// SERVICE_STOPPED, which the service thread must survive (run under ASan).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "framework_TestService.h"
#include "sim_Stop.h"

namespace fwtest {
namespace {

using simtest::StopWhenAccepted;
using ::testing::AnyOf;
using ::testing::ElementsAre;

using FrameworkStopRace = FrameworkTest;

// When a stop was handled before the service reported SERVICE_RUNNING, the start ends there:
// no event 105 after it, no RUNNING, no Run, and SERVICE_STOPPED with exit code 0.
void ExpectStartEndedByEarlyStop(const sim::World& world)
{
    std::vector<sim::Call> calls = world.Calls();
    bool stopHandled = false;
    for (const sim::Call& c : calls) {
        if (c.fn == "SetServiceStatus" && ReportedState(c) == SERVICE_STOP_PENDING) {
            stopHandled = true;
        }
        if (!stopHandled) {
            if (c.fn == "SetServiceStatus" && ReportedState(c) == SERVICE_RUNNING) {
                return;  // the stop came after RUNNING
            }
            continue;
        }
        EXPECT_FALSE(c.fn == "SetServiceStatus" && ReportedState(c) == SERVICE_RUNNING)
            << "RUNNING reported after the stop: " << c.Text();
        EXPECT_FALSE(c.fn == "ReportEventA" && c.args.size() >= 4 && c.args[3] == "105")
            << "event 105 after the stop: " << c.Text();
    }
    ASSERT_TRUE(stopHandled);
    EXPECT_EQ(g_serviceLog.run, 0) << "Run called after a stop handled while start-pending";
    std::vector<sim::StatusReport> reports = world.StatusReports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(Describe(reports.back()), "STOPPED 0@service");
}

// A stop accepted around the RUNNING report, with the service thread held there: Run ends at
// its first test of the flag, whichever side of the report the stop fell on.
struct AroundRunningCase {
    const char* name;
    const char* fn;
    std::function<bool(const sim::Call&)> match;
    bool after;
    bool wine;  // BehaveAsWine: a stop while START_PENDING reaches the handler
};

std::ostream& operator<<(std::ostream& os, const AroundRunningCase& c)
{
    return os << c.name;
}

class FrameworkStopAroundRunning : public FrameworkTest,
                                   public ::testing::WithParamInterface<AroundRunningCase> {};

TEST_P(FrameworkStopAroundRunning, StopAroundTheRunningReportEndsRun)
{
    const AroundRunningCase& c = GetParam();
    sim::World world;
    world.BehaveAsWine(c.wine);
    g_serviceConfig.initError = 1234;
    int bp = world.BreakAt(c.fn, c.match, c.after);
    world.LaunchService(FrameworkServiceMain);
    world.Settle();
    ASSERT_TRUE(world.IsParked(bp));

    const DWORD sent = world.SendControl(SERVICE_CONTROL_STOP);
    const uint64_t stoppedAt = world.Now();
    world.Resume(bp);
    world.Settle();
    if (sent != 0) {
        // Before the RUNNING report the control manager refuses it (documented Windows): the
        // controller's next try, once RUNNING is reported, is the stop.
        EXPECT_EQ(sent, DWORD(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));
        EXPECT_FALSE(c.wine);
        EXPECT_EQ(StopWhenAccepted(world), 0u);
    }

    // Run, if it was entered, sees the lowered flag at its first test or after one sleep.
    ASSERT_TRUE(world.RunUntilMainReturns(5000, 100)) << "Run went on after the stop";
    EXPECT_LE(world.Now() - stoppedAt, 5000u);
    EXPECT_LE(SleepsOf(world, 5000), 1);
    EXPECT_EQ(world.MainExitCode(), 0);
    EXPECT_EQ(Describe(world.StatusReports().back()), "STOPPED 0@service");
    EXPECT_EQ(g_serviceLog.onStop, 1);
    ExpectOrderlyReports(world);
    ExpectStartEndedByEarlyStop(world);
    ExpectFixedMembers(world);
    ExpectPlainEvents(world, kServiceName);
}

INSTANTIATE_TEST_SUITE_P(
    Moments, FrameworkStopAroundRunning,
    ::testing::Values(
        AroundRunningCase{"RightAfterRunning", "SetServiceStatus",
                          StatusReportOf(SERVICE_RUNNING, 2), true, false},
        AroundRunningCase{"RightBeforeRunning", "SetServiceStatus",
                          StatusReportOf(SERVICE_RUNNING, 2), false, false},
        AroundRunningCase{"AtEvent105", "ReportEventA", EventReportOf(105), false, false},
        AroundRunningCase{"RightBeforeRunningOnWine", "SetServiceStatus",
                          StatusReportOf(SERVICE_RUNNING, 2), false, true},
        AroundRunningCase{"AtEvent105OnWine", "ReportEventA", EventReportOf(105), false, true}),
    [](const ::testing::TestParamInfo<AroundRunningCase>& info) { return info.param.name; });

// The run when the service is held right after its RUNNING report and the stop arrives.
TEST_F(FrameworkStopRace, StopRightAfterRunningIsTheNormalStop)
{
    sim::World world;
    int bp = world.BreakAt("SetServiceStatus", StatusReportOf(SERVICE_RUNNING, 2), true);
    world.LaunchService(FrameworkServiceMain);
    world.Settle();
    ASSERT_TRUE(world.IsParked(bp));
    world.SendControl(SERVICE_CONTROL_STOP);
    world.Resume(bp);
    ASSERT_TRUE(world.RunUntilMainReturns(5000));

    // The handler's closing report comes before SERVICE_STOPPED, or not at all when Run,
    // let go together with the handler, has already ended and the service has stopped.
    EXPECT_THAT(ReportList(world), AnyOf(ElementsAre("START_PENDING 0@service", "RUNNING 0@service",
                                                     "STOP_PENDING 0@main", "STOP_PENDING 0@main",
                                                     "STOPPED 0@service"),
                                         ElementsAre("START_PENDING 0@service", "RUNNING 0@service",
                                                     "STOP_PENDING 0@main", "STOPPED 0@service")));
    EXPECT_THAT(EventIds(world), ElementsAre(105u, 108u));
    EXPECT_EQ(world.MainExitCode(), 0);
}

// A stop sent while the service is still starting. Documented Windows refuses it: the service
// starts normally and the controller's next stop ends it. Wine passes it on (BehaveAsWine),
// and the stop handled while start-pending ends the start.
struct StartPendingCase {
    const char* name;
    const char* fn;  // where the service thread is held when the stop comes; nullptr: in OnInit
    std::function<bool(const sim::Call&)> match;
    bool after;
    DWORD initSleepMs;
    std::vector<std::string> reports;  // exact, when the moment fixes them (Wine)
    bool wine;
};

std::ostream& operator<<(std::ostream& os, const StartPendingCase& c)
{
    return os << c.name;
}

class FrameworkStopWhileStarting : public FrameworkTest,
                                   public ::testing::WithParamInterface<StartPendingCase> {};

TEST_P(FrameworkStopWhileStarting, StopWhileStartPendingEndsTheStart)
{
    const StartPendingCase& c = GetParam();
    sim::World world;
    world.BehaveAsWine(c.wine);
    g_serviceConfig.initSleepMs = c.initSleepMs;
    g_serviceConfig.initError = 1234;
    int bp = c.fn ? world.BreakAt(c.fn, c.match, c.after) : -1;
    world.LaunchService(FrameworkServiceMain);
    world.Settle();
    if (bp >= 0) {
        ASSERT_TRUE(world.IsParked(bp));
    } else {
        ASSERT_EQ(g_serviceLog.onInit, 1);
    }

    const DWORD sent = world.SendControl(SERVICE_CONTROL_STOP);
    if (bp >= 0) {
        world.Resume(bp);
    }
    world.Settle();
    if (!c.wine) {
        EXPECT_EQ(sent, DWORD(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));
        EXPECT_EQ(g_serviceLog.onStop, 0);
        EXPECT_EQ(StopWhenAccepted(world), 0u);
        ASSERT_TRUE(world.RunUntilMainReturns(c.initSleepMs + 10000)) << "the service ran on";
        EXPECT_THAT(ReportList(world),
                    ElementsAre("START_PENDING 0@service", "RUNNING 1234@service",
                                "STOP_PENDING 0@main", "STOP_PENDING 0@main", "STOPPED 0@service"));
        EXPECT_THAT(EventIds(world), ElementsAre(105u, 108u));
        EXPECT_EQ(g_serviceLog.run, 1);
        EXPECT_EQ(world.MainExitCode(), 0);
        EXPECT_EQ(g_serviceLog.onStop, 1);
        ExpectOrderlyReports(world);
        ExpectFixedMembers(world);
        ExpectPlainEvents(world, kServiceName);
        return;
    }
    EXPECT_EQ(sent, 0u);
    ASSERT_TRUE(world.RunUntilMainReturns(c.initSleepMs + 5000)) << "the service ran on";

    if (!c.reports.empty()) {
        EXPECT_THAT(ReportList(world), ::testing::ElementsAreArray(c.reports));
        EXPECT_THAT(EventIds(world), ElementsAre(108u));
        EXPECT_EQ(g_serviceLog.run, 0);
    }
    EXPECT_EQ(world.MainExitCode(), 0);
    EXPECT_EQ(g_serviceLog.onStop, 1);
    EXPECT_EQ(g_serviceLog.destroyed, 1);
    ExpectOrderlyReports(world);
    ExpectStartEndedByEarlyStop(world);
    ExpectFixedMembers(world);
    ExpectPlainEvents(world, kServiceName);
}

const std::vector<std::string> kStoppedWhileStarting = {
    "START_PENDING 0@service", "STOP_PENDING 0@control", "STOP_PENDING 0@control",
    "STOPPED 0@service"};  // on Wine, whose control thread calls the handler

std::vector<StartPendingCase> StartPendingCases()
{
    std::vector<StartPendingCase> cases = {
        {"InsideOnInit", nullptr, nullptr, false, 1000, kStoppedWhileStarting, true},
        {"RightAfterStartPending", "SetServiceStatus", StatusReportOf(SERVICE_START_PENDING, 2),
         true, 1000, kStoppedWhileStarting, true},
        {"RightBeforeStartPending",
         "SetServiceStatus",
         StatusReportOf(SERVICE_START_PENDING, 2),
         false,
         1000,
         {},
         true},
        {"RightAfterRegistration", "RegisterServiceCtrlHandlerA", nullptr, true, 1000, {}, true},
        {"AfterStartPendingWithQuickInit",
         "SetServiceStatus",
         StatusReportOf(SERVICE_START_PENDING, 2),
         true,
         0,
         {},
         true},
    };
    // The same moments under the documented control manager.
    const size_t wine = cases.size();
    for (size_t i = 0; i < wine; i++) {
        StartPendingCase windows = cases[i];
        windows.wine = false;
        cases.push_back(windows);
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Moments, FrameworkStopWhileStarting,
                         ::testing::ValuesIn(StartPendingCases()),
                         [](const ::testing::TestParamInfo<StartPendingCase>& info) {
                             return std::string(info.param.name) +
                                    (info.param.wine ? "OnWine" : "RefusedOnWindows");
                         });

// The exact story of a stop handled inside OnInit (on Wine: Windows refuses that stop).
TEST_F(FrameworkStopRace, StopInsideOnInitSkipsStartedAndRun)
{
    sim::World world;
    world.BehaveAsWine();
    g_serviceConfig.initSleepMs = 1000;
    world.LaunchService(FrameworkServiceMain);
    world.Settle();
    world.SendControl(SERVICE_CONTROL_STOP);
    world.AdvanceClock(1000);
    EXPECT_EQ(world.WaitMainExit(), 0);
    EXPECT_THAT(Story(world),
                ElementsAre("status START_PENDING", "OnInit", "status STOP_PENDING", "OnStop",
                            "event 108", "status STOP_PENDING", "status STOPPED", "~Service"));
}

// A stop handled while the service starts (on Wine) ends in SERVICE_STOPPED only once OnStop
// has finished and event 108 is written, however long OnStop takes.
TEST_F(FrameworkStopRace, StopWhileStartingReportsStoppedOnlyAfterOnStop)
{
    sim::World world;
    world.BehaveAsWine();
    g_serviceConfig.initSleepMs = 1000;
    g_serviceConfig.stopSleepMs = 3000;
    world.LaunchService(FrameworkServiceMain);
    world.Settle();
    const uint64_t start = world.Now();

    world.SendControl(SERVICE_CONTROL_STOP);  // OnStop works until start + 3000
    world.AdvanceClock(2000);                 // OnInit returned at start + 1000
    EXPECT_FALSE(world.MainReturned()) << "SERVICE_STOPPED came while OnStop was at work";
    ASSERT_TRUE(world.RunUntilMainReturns(10000));

    EXPECT_THAT(Story(world),
                AnyOf(ElementsAre("status START_PENDING", "OnInit", "status STOP_PENDING", "OnStop",
                                  "event 108", "status STOP_PENDING", "status STOPPED", "~Service"),
                      ElementsAre("status START_PENDING", "OnInit", "status STOP_PENDING", "OnStop",
                                  "event 108", "status STOPPED", "~Service")));
    std::vector<sim::StatusReport> reports = world.StatusReports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().status.dwCurrentState, DWORD(SERVICE_STOPPED));
    EXPECT_GE(reports.back().time, start + 3000);
    EXPECT_EQ(world.MainExitCode(), 0);
}

// The handler lowers the run flag only once OnStop has returned: a Run that wakes while OnStop
// is still at work goes on sleeping, and SERVICE_STOPPED follows OnStop's end.
TEST_F(FrameworkStopRace, FinalReportWaitsForOnStop)
{
    sim::World world;
    g_serviceConfig.stopSleepMs = 3000;
    world.LaunchService(FrameworkServiceMain);
    world.Settle();
    const uint64_t start = world.Now();  // Run's first sleep ends at start + 5000

    world.AdvanceClock(4000);
    world.SendControl(SERVICE_CONTROL_STOP);  // OnStop works until start + 7000
    world.AdvanceClock(2000);
    EXPECT_FALSE(world.MainReturned());
    EXPECT_EQ(SleepsOf(world, 5000), 2) << "Run saw the flag lowered while OnStop worked";
    ASSERT_TRUE(world.RunUntilMainReturns(10000));

    EXPECT_THAT(Story(world),
                ElementsAre("status START_PENDING", "OnInit", "event 105", "status RUNNING", "Run",
                            "status STOP_PENDING", "OnStop", "event 108", "status STOP_PENDING",
                            "status STOPPED", "~Service"));
    std::vector<sim::StatusReport> reports = world.StatusReports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().time - start, 10000u);
}

// A control sent before the service's first report finds it START_PENDING: the control
// manager refuses it, on Windows and on Wine alike, and the handler never sees it.
TEST_F(FrameworkStopRace, ControlBeforeTheFirstReportIsRefused)
{
    for (bool wine : {false, true}) {
        SCOPED_TRACE(wine ? "Wine" : "Windows");
        g_serviceConfig.Reset();
        g_serviceLog.Reset();
        sim::World world;
        world.BehaveAsWine(wine);
        g_serviceConfig.initSleepMs = 1000;
        int bp = world.BreakAt("RegisterServiceCtrlHandlerA", nullptr, true);
        world.LaunchService(FrameworkServiceMain);
        world.Settle();
        ASSERT_TRUE(world.IsParked(bp));
        EXPECT_EQ(world.SendControl(SERVICE_CONTROL_INTERROGATE),
                  DWORD(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));
        world.Resume(bp);
        world.Settle();

        EXPECT_EQ(g_serviceLog.onInterrogate, 0);
        EXPECT_THAT(ReportList(world), ElementsAre("START_PENDING 0@service"));

        world.AdvanceClock(1000);
        EXPECT_EQ(world.SendControl(SERVICE_CONTROL_STOP), 0u);
        ASSERT_TRUE(world.RunUntilMainReturns(5000));
        ExpectOrderlyReports(world);
        EXPECT_EQ(world.MainExitCode(), 0);
    }
}

// The handler's closing report of a stop and the service thread's final report, held in both
// orders: SERVICE_STOPPED is reported once, and nothing follows it.
enum class HandlerHold { ClosingReportBefore, ClosingReportAfter, AtEvent108 };
enum class FinalHold { None, Before, After };

struct FinalRaceCase {
    const char* name;
    HandlerHold handler;
    FinalHold final;
    bool finalGoesFirst;  // which held thread is let go first
};

std::ostream& operator<<(std::ostream& os, const FinalRaceCase& c)
{
    return os << c.name;
}

class FrameworkFinalReportRace : public FrameworkTest,
                                 public ::testing::WithParamInterface<FinalRaceCase> {};

TEST_P(FrameworkFinalReportRace, StoppedIsTheLastReport)
{
    const FinalRaceCase& c = GetParam();
    sim::World world;
    int handlerBp = -1;
    switch (c.handler) {
        case HandlerHold::ClosingReportBefore:
        case HandlerHold::ClosingReportAfter:
            handlerBp =
                world.BreakAt("SetServiceStatus", NthStatusReportOf(SERVICE_STOP_PENDING, 1, 2),
                              c.handler == HandlerHold::ClosingReportAfter);
            break;
        case HandlerHold::AtEvent108:
            handlerBp = world.BreakAt("ReportEventA", EventReportOf(108), false);
            break;
    }
    int finalBp = c.final == FinalHold::None
                      ? -1
                      : world.BreakAt("SetServiceStatus", StatusReportOf(SERVICE_STOPPED, 2),
                                      c.final == FinalHold::After);
    world.LaunchService(FrameworkServiceMain);
    world.Settle();
    world.SendControl(SERVICE_CONTROL_STOP);
    ASSERT_TRUE(world.IsParked(handlerBp));

    world.AdvanceClock(5000);  // Run's sleep ends: the service thread goes for its final report
    if (finalBp >= 0 && c.finalGoesFirst && world.IsParked(finalBp)) {
        world.Resume(finalBp);
    }
    world.Resume(handlerBp);
    if (finalBp >= 0 && world.IsParked(finalBp)) {
        world.Resume(finalBp);
    }
    ASSERT_TRUE(world.RunUntilMainReturns(1000));

    ExpectOrderlyReports(world);
    EXPECT_EQ(Describe(world.StatusReports().back()), "STOPPED 0@service");
    EXPECT_THAT(EventIds(world), ElementsAre(105u, 108u));
    EXPECT_EQ(world.MainExitCode(), 0);
    ExpectFixedMembers(world);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, FrameworkFinalReportRace,
    ::testing::Values(FinalRaceCase{"HandlerHeldBeforeClosingReport",
                                    HandlerHold::ClosingReportBefore, FinalHold::None, false},
                      FinalRaceCase{"HandlerHeldInsideClosingReport",
                                    HandlerHold::ClosingReportAfter, FinalHold::None, false},
                      FinalRaceCase{"HandlerHeldBeforeClosingReportFinalHeld",
                                    HandlerHold::ClosingReportBefore, FinalHold::Before, true},
                      FinalRaceCase{"FinalMadeWhileHandlerAt108", HandlerHold::AtEvent108,
                                    FinalHold::None, false},
                      FinalRaceCase{"FinalHeldBeforeHandlerGoesFirst", HandlerHold::AtEvent108,
                                    FinalHold::Before, false},
                      FinalRaceCase{"FinalHeldInsideHandlerGoesFirst", HandlerHold::AtEvent108,
                                    FinalHold::After, false},
                      FinalRaceCase{"FinalHeldBeforeFinalGoesFirst", HandlerHold::AtEvent108,
                                    FinalHold::Before, true},
                      FinalRaceCase{"FinalHeldInsideFinalGoesFirst", HandlerHold::AtEvent108,
                                    FinalHold::After, true}),
    [](const ::testing::TestParamInfo<FinalRaceCase>& info) { return info.param.name; });

// main destroys the service object as soon as the dispatcher returns after SERVICE_STOPPED.
// The World keeps the service thread inside that report until main has returned: any use of
// the object after it is a use after return that ASan reports.
enum class EndPath { FailedStart, NormalStop, StopWhileStarting };

std::ostream& operator<<(std::ostream& os, EndPath p)
{
    return os << (p == EndPath::FailedStart  ? "FailedStart"
                  : p == EndPath::NormalStop ? "NormalStop"
                                             : "StopWhileStarting");
}

class FrameworkObjectGone : public FrameworkTest, public ::testing::WithParamInterface<EndPath> {};

TEST_P(FrameworkObjectGone, ServiceThreadDoesNotTouchTheObjectAfterStopped)
{
    sim::World world;
    world.HoldFinalReportUntilMainReturns();
    switch (GetParam()) {
        case EndPath::FailedStart:
            g_serviceConfig.initResult = FALSE;
            g_serviceConfig.initError = ERROR_ACCESS_DENIED;
            world.LaunchService(FrameworkServiceMain);
            break;
        case EndPath::NormalStop:
            world.LaunchService(FrameworkServiceMain);
            world.Settle();
            world.SendControl(SERVICE_CONTROL_STOP);
            world.AdvanceClock(5000);
            break;
        case EndPath::StopWhileStarting:  // a stop that only Wine passes on
            world.BehaveAsWine();
            g_serviceConfig.initSleepMs = 1000;
            world.LaunchService(FrameworkServiceMain);
            world.Settle();
            world.SendControl(SERVICE_CONTROL_STOP);
            world.AdvanceClock(1000);
            break;
    }
    const int exitCode = world.WaitMainExit();
    world.Settle();  // the held service thread finishes now, with the object gone

    EXPECT_EQ(g_serviceLog.destroyed, 1);
    EXPECT_EQ(exitCode, GetParam() == EndPath::FailedStart ? ERROR_ACCESS_DENIED : 0);
    ExpectOrderlyReports(world);
    if (GetParam() == EndPath::FailedStart) {
        EXPECT_THAT(ReportList(world), ElementsAre("START_PENDING 0@service", "STOPPED 5@service"));
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, FrameworkObjectGone,
                         ::testing::Values(EndPath::FailedStart, EndPath::NormalStop,
                                           EndPath::StopWhileStarting),
                         [](const ::testing::TestParamInfo<EndPath>& info) {
                             return ::testing::PrintToString(info.param);
                         });

// The same scenarios with real threads at full speed: the stop at whatever moment it lands.
TEST_F(FrameworkStopRace, FreeRunningStopsAreOrderly)
{
    int cycles = 500;
    if (const char* env = std::getenv("TOVRIN_STRESS_CYCLES")) {
        cycles = std::max(1, std::atoi(env));
    }
    int earlyStops = 0;  // cycles whose stop was handled before RUNNING
    for (int i = 0; i < cycles; i++) {
        SCOPED_TRACE("cycle " + std::to_string(i));
        g_serviceConfig.Reset();
        g_serviceLog.Reset();
        const int kind = i % 4;
        g_serviceConfig.initSleepMs = kind == 3 ? 50 : 0;
        g_serviceConfig.initError = 1234;
        sim::World world(sim::Mode::FreeRunning);
        world.BehaveAsWine((i / 4) % 2 == 1);  // early stops happen on Wine only
        world.LaunchService(FrameworkServiceMain);
        if (kind == 1) {
            world.SendControl(SERVICE_CONTROL_INTERROGATE);  // refused while still starting
        }
        if (kind == 2) {
            world.WaitUntil([&] { return world.StatusReports().size() >= 2; }, 10000);
        }
        ASSERT_EQ(StopWhenAccepted(world), 0u);
        ASSERT_TRUE(world.WaitUntil([&] { return world.MainReturned(); }, 10000));
        world.Settle();

        EXPECT_EQ(world.MainExitCode(), 0);
        EXPECT_EQ(g_serviceLog.onStop, 1);
        ExpectOrderlyReports(world);
        ExpectStartEndedByEarlyStop(world);
        ExpectFixedMembers(world);
        std::vector<DWORD> states = world.ReportedStates();
        earlyStops +=
            std::find(states.begin(), states.end(), DWORD(SERVICE_RUNNING)) == states.end();
        if (HasFailure()) {
            break;
        }
    }
    RecordProperty("early_stops", earlyStops);
}

}  // namespace
}  // namespace fwtest
