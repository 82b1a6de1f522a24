// Stops that meet the service thread at its delicate moments: right around the SERVICE_RUNNING
// report, while the service is still starting, and while the handler's closing report and the
// service thread's final SERVICE_STOPPED report race; and the object's destruction right after
// SERVICE_STOPPED, which the service thread must survive (run under ASan).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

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
        if (ReportedState(c) == SERVICE_STOP_PENDING) {
            stopHandled = true;
        }
        if (!stopHandled) {
            if (ReportedState(c) == SERVICE_RUNNING) {
                return;  // the stop came after RUNNING
            }
            continue;
        }
        EXPECT_NE(ReportedState(c), DWORD(SERVICE_RUNNING))
            << "RUNNING reported after the stop: " << c.Text();
        EXPECT_NE(EventIdOf(c), 105u) << "event 105 after the stop: " << c.Text();
    }
    ASSERT_TRUE(stopHandled);
    EXPECT_EQ(g_serviceLog.run, 0) << "Run called after a stop handled while start-pending";
    std::vector<sim::StatusReport> reports = world.StatusReports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(Describe(reports.back()), "STOPPED 0@service");
}

// A stop at a moment of the start, with the service thread held there (or sleeping in OnInit)
// when it comes. Documented Windows refuses a stop until RUNNING is reported: the start goes on
// and the controller's next try is the stop. Wine passes it on, and a stop handled while
// start-pending ends the start. Either way Run, if it was entered, ends at its first test of the
// flag or after one sleep, and the service stops in order.
struct Hold {
    const char* fn;  // nullptr: not held, the stop comes while OnInit sleeps
    std::function<bool(const sim::Call&)> match;
    bool after;
};

// clang-format off
const Hold kInsideOnInit =       {nullptr,                       nullptr,                                  false};
const Hold kBeforeStartPending = {"SetServiceStatus",            StatusReportOf(SERVICE_START_PENDING, 2), false};
const Hold kAfterStartPending =  {"SetServiceStatus",            StatusReportOf(SERVICE_START_PENDING, 2), true};
const Hold kAfterRegistration =  {"RegisterServiceCtrlHandlerA", nullptr,                                  true};
const Hold kAtEvent105 =         {"ReportEventA",                EventReportOf(105),                       false};
const Hold kBeforeRunning =      {"SetServiceStatus",            StatusReportOf(SERVICE_RUNNING, 2),       false};
const Hold kAfterRunning =       {"SetServiceStatus",            StatusReportOf(SERVICE_RUNNING, 2),       true};
// clang-format on

constexpr DWORD kRefused = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;

using Reports = std::vector<std::string>;
// The normal stop; the handler's closing report is left out when Run, let go together with the
// handler, has already ended and the service has stopped.
const Reports kStopped = {"START_PENDING 0@service", "RUNNING 1234@service", "STOP_PENDING 0@main",
                          "STOP_PENDING 0@main", "STOPPED 0@service"};
const Reports kStoppedWithoutClosing = {"START_PENDING 0@service", "RUNNING 1234@service",
                                        "STOP_PENDING 0@main", "STOPPED 0@service"};
// A start ended by the stop, on Wine, whose control thread calls the handler.
const Reports kStartEnded = {"START_PENDING 0@service", "STOP_PENDING 0@control",
                             "STOP_PENDING 0@control", "STOPPED 0@service"};
const std::vector<std::string> kStartEndedStory = {"status START_PENDING",
                                                   "OnInit",
                                                   "status STOP_PENDING",
                                                   "OnStop",
                                                   "event 108",
                                                   "status STOP_PENDING",
                                                   "status STOPPED",
                                                   "~Service"};

struct StopMomentCase {
    const char* name;
    Hold hold;
    DWORD initSleepMs;
    bool wine;
    DWORD answer;  // ControlService's answer to the stop sent at that moment
    // What the moment fixes: the reports (any one of these), the events, Run's calls and the
    // story; empty and -1 where it leaves them open.
    std::vector<Reports> reports;
    std::vector<DWORD> events;
    int run;
    std::vector<std::string> story;
};

std::ostream& operator<<(std::ostream& os, const StopMomentCase& c)
{
    return os << c.name;
}

// clang-format off
const StopMomentCase kStopMoments[] = {
    // Around the RUNNING report.
    {"RightAfterRunning",                              kAfterRunning,       0,    false, 0,        {kStopped, kStoppedWithoutClosing}, {105, 108}, -1, {}},
    {"RightBeforeRunning",                             kBeforeRunning,      0,    false, kRefused, {},                                 {},         -1, {}},
    {"AtEvent105",                                     kAtEvent105,         0,    false, kRefused, {},                                 {},         -1, {}},
    {"RightBeforeRunningOnWine",                       kBeforeRunning,      0,    true,  0,        {},                                 {},         -1, {}},
    {"AtEvent105OnWine",                               kAtEvent105,         0,    true,  0,        {},                                 {},         -1, {}},
    // While start-pending, on Wine: the stop ends the start.
    {"InsideOnInitOnWine",                             kInsideOnInit,       1000, true,  0,        {kStartEnded},                      {108},      0,  kStartEndedStory},
    {"RightAfterStartPendingOnWine",                   kAfterStartPending,  1000, true,  0,        {kStartEnded},                      {108},      0,  {}},
    {"RightBeforeStartPendingOnWine",                  kBeforeStartPending, 1000, true,  0,        {},                                 {},         -1, {}},
    {"RightAfterRegistrationOnWine",                   kAfterRegistration,  1000, true,  0,        {},                                 {},         -1, {}},
    {"AfterStartPendingWithQuickInitOnWine",           kAfterStartPending,  0,    true,  0,        {},                                 {},         -1, {}},
    // The same moments on Windows: refused, then the normal life and stop.
    {"InsideOnInitRefusedOnWindows",                   kInsideOnInit,       1000, false, kRefused, {kStopped},                         {105, 108}, 1,  {}},
    {"RightAfterStartPendingRefusedOnWindows",         kAfterStartPending,  1000, false, kRefused, {kStopped},                         {105, 108}, 1,  {}},
    {"RightBeforeStartPendingRefusedOnWindows",        kBeforeStartPending, 1000, false, kRefused, {kStopped},                         {105, 108}, 1,  {}},
    {"RightAfterRegistrationRefusedOnWindows",         kAfterRegistration,  1000, false, kRefused, {kStopped},                         {105, 108}, 1,  {}},
    {"AfterStartPendingWithQuickInitRefusedOnWindows", kAfterStartPending,  0,    false, kRefused, {kStopped},                         {105, 108}, 1,  {}},
};
// clang-format on

class FrameworkStopMoment : public FrameworkTest,
                            public ::testing::WithParamInterface<StopMomentCase> {};

TEST_P(FrameworkStopMoment, StopAtAMomentOfTheStartEndsTheServiceInOrder)
{
    const StopMomentCase& c = GetParam();
    sim::World world;
    world.BehaveAsWine(c.wine);
    g_serviceConfig.initSleepMs = c.initSleepMs;
    g_serviceConfig.initError = 1234;  // RUNNING carries it; every later report carries 0
    const int bp = c.hold.fn ? world.BreakAt(c.hold.fn, c.hold.match, c.hold.after) : -1;
    world.LaunchService(FrameworkServiceMain);
    world.Settle();
    if (bp >= 0) {
        ASSERT_TRUE(world.IsParked(bp));
    } else {
        ASSERT_EQ(g_serviceLog.onInit, 1);
    }

    EXPECT_EQ(world.SendControl(SERVICE_CONTROL_STOP), c.answer);
    if (bp >= 0) {
        world.Resume(bp);
    }
    world.Settle();
    if (c.answer != 0) {
        // Refused, it reached nothing: the controller tries again until the control manager
        // takes it, once RUNNING is reported.
        EXPECT_EQ(g_serviceLog.onStop, 0);
        EXPECT_EQ(StopWhenAccepted(world), 0u);
    }
    const uint64_t takenAt = world.Now();

    // Run, if it was entered, sees the lowered flag at its first test or after one sleep.
    ASSERT_TRUE(world.RunUntilMainReturns(c.initSleepMs + 10000, 100)) << "the service ran on";
    EXPECT_LE(world.Now() - takenAt, 5000u) << "Run went on after the stop";
    EXPECT_LE(SleepsOf(world, 5000), 1);
    EXPECT_EQ(world.MainExitCode(), 0);
    EXPECT_EQ(Describe(world.StatusReports().back()), "STOPPED 0@service");
    EXPECT_EQ(g_serviceLog.onStop, 1);
    EXPECT_EQ(g_serviceLog.destroyed, 1);
    if (!c.reports.empty()) {
        const Reports reports = ReportList(world);
        EXPECT_NE(std::find(c.reports.begin(), c.reports.end(), reports), c.reports.end())
            << ::testing::PrintToString(reports);
    }
    if (!c.events.empty()) {
        EXPECT_EQ(EventIds(world), c.events);
    }
    if (c.run >= 0) {
        EXPECT_EQ(g_serviceLog.run, c.run);
    }
    if (!c.story.empty()) {
        EXPECT_EQ(Story(world, MarkerName), c.story);
    }
    ExpectOrderlyReports(world);
    ExpectStartEndedByEarlyStop(world);
    ExpectFixedMembers(world);
    ExpectPlainEvents(world, kServiceName);
}

INSTANTIATE_TEST_SUITE_P(Moments, FrameworkStopMoment, ::testing::ValuesIn(kStopMoments),
                         [](const ::testing::TestParamInfo<StopMomentCase>& info) {
                             return info.param.name;
                         });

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

    EXPECT_THAT(Story(world, MarkerName),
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

    EXPECT_THAT(Story(world, MarkerName),
                ElementsAre("status START_PENDING", "OnInit", "event 105", "status RUNNING", "Run",
                            "status STOP_PENDING", "OnStop", "event 108", "status STOP_PENDING",
                            "status STOPPED", "~Service"));
    std::vector<sim::StatusReport> reports = world.StatusReports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().time - start, 10000u);
}

// A control sent before the service's first report finds it START_PENDING: the control
// manager refuses it, on Windows and on Wine alike, and the handler never sees it.
using FrameworkFirstReport = FrameworkTestOnEach;

TEST_P(FrameworkFirstReport, ControlBeforeTheFirstReportIsRefused)
{
    sim::World world;
    unittest::UseControlManager(world, GetParam());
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

INSTANTIATE_TEST_SUITE_P(ControlManagers, FrameworkFirstReport, unittest::EachControlManager(),
                         unittest::ControlManagerName);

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

// clang-format off
const FinalRaceCase kFinalRaces[] = {
    {"HandlerHeldBeforeClosingReport",          HandlerHold::ClosingReportBefore, FinalHold::None,   false},
    {"HandlerHeldInsideClosingReport",          HandlerHold::ClosingReportAfter,  FinalHold::None,   false},
    {"HandlerHeldBeforeClosingReportFinalHeld", HandlerHold::ClosingReportBefore, FinalHold::Before, true},
    {"FinalMadeWhileHandlerAt108",              HandlerHold::AtEvent108,          FinalHold::None,   false},
    {"FinalHeldBeforeHandlerGoesFirst",         HandlerHold::AtEvent108,          FinalHold::Before, false},
    {"FinalHeldInsideHandlerGoesFirst",         HandlerHold::AtEvent108,          FinalHold::After,  false},
    {"FinalHeldBeforeFinalGoesFirst",           HandlerHold::AtEvent108,          FinalHold::Before, true},
    {"FinalHeldInsideFinalGoesFirst",           HandlerHold::AtEvent108,          FinalHold::After,  true},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Orders, FrameworkFinalReportRace, ::testing::ValuesIn(kFinalRaces),
                         [](const ::testing::TestParamInfo<FinalRaceCase>& info) {
                             return info.param.name;
                         });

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
        ResetTestService();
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
