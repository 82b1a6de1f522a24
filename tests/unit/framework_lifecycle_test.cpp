// The service's life as the control manager sees it: the status reports, events and hook calls
// of a normal start and stop, of a start-up that fails, of a handler that cannot be registered,
// and of a console start; and the default work loop's 5000 ms sleeps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "framework_TestService.h"
#include "output_Capture.h"

namespace fwtest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using FrameworkLifecycle = FrameworkTest;

TEST_F(FrameworkLifecycle, NormalStartAndStopReportTheLifecycleSequence)
{
    sim::World world;
    g_serviceConfig.initError = 1234;  // RUNNING carries it; every later report carries 0
    world.LaunchService(FrameworkServiceMain);
    world.Settle();

    EXPECT_THAT(ReportList(world), ElementsAre("START_PENDING 0@service", "RUNNING 1234@service"));
    EXPECT_FALSE(world.MainReturned());

    world.SendControl(SERVICE_CONTROL_STOP);
    ASSERT_TRUE(world.RunUntilMainReturns(5000));

    EXPECT_THAT(ReportList(world),
                ElementsAre("START_PENDING 0@service", "RUNNING 1234@service",
                            "STOP_PENDING 0@main", "STOP_PENDING 0@main", "STOPPED 0@service"));
    // Events before the reports they announce; OnStop between the two stop-pending reports.
    EXPECT_THAT(Story(world, MarkerName),
                ElementsAre("status START_PENDING", "OnInit", "event 105", "status RUNNING", "Run",
                            "status STOP_PENDING", "OnStop", "event 108", "status STOP_PENDING",
                            "status STOPPED", "~Service"));
    EXPECT_EQ(world.MainExitCode(), 0);
    EXPECT_EQ(g_serviceLog.dispatcherResult, TRUE);
    EXPECT_EQ(g_serviceLog.onInit, 1);
    EXPECT_EQ(g_serviceLog.run, 1);
    EXPECT_EQ(g_serviceLog.onStop, 1);
    EXPECT_EQ(g_serviceLog.destroyed, 1);
    EXPECT_EQ(world.LiveCriticalSections(), 0);
    ExpectFixedMembers(world);
    ExpectPlainEvents(world, kServiceName);
}

// OnInit's failure ends the start: one SERVICE_STOPPED, carrying the error OnInit left, which
// is also the process exit code.
class FrameworkInitFailure : public FrameworkTest, public ::testing::WithParamInterface<DWORD> {};

TEST_P(FrameworkInitFailure, FailedStartReportsStoppedOnceWithTheLastError)
{
    const DWORD dwError = GetParam();
    sim::World world;
    g_serviceConfig.initResult = FALSE;
    g_serviceConfig.initError = dwError;
    world.LaunchService(FrameworkServiceMain);
    world.WaitMainExit();

    const std::string stopped = "STOPPED " + std::to_string(dwError) + "@service";
    EXPECT_THAT(ReportList(world), ElementsAre("START_PENDING 0@service", stopped));
    EXPECT_THAT(Story(world, MarkerName), ElementsAre("status START_PENDING", "OnInit", "event 104",
                                                      "status STOPPED", "~Service"));
    EXPECT_EQ(world.MainExitCode(), static_cast<int>(dwError));
    EXPECT_EQ(g_serviceLog.run, 0);
    EXPECT_EQ(g_serviceLog.destroyed, 1);
    ExpectFixedMembers(world);
    ExpectPlainEvents(world, kServiceName);
}

INSTANTIATE_TEST_SUITE_P(LastErrors, FrameworkInitFailure,
                         ::testing::Values(0u, DWORD(ERROR_ACCESS_DENIED),
                                           DWORD(ERROR_FILE_NOT_FOUND), 0x7FFFFFFFu, 0x80000000u,
                                           0xFFFFFFFFu),
                         [](const ::testing::TestParamInfo<DWORD>& info) {
                             return "Error" + std::to_string(info.param);
                         });

// The error OnInit left is taken before the event is written, so a failing event source cannot
// replace it.
TEST_F(FrameworkLifecycle, FailedStartKeepsItsErrorWhenTheEventSourceFails)
{
    sim::World world;
    world.Fail("RegisterEventSourceA", 1, ERROR_INVALID_PARAMETER);
    g_serviceConfig.initResult = FALSE;
    g_serviceConfig.initError = ERROR_ACCESS_DENIED;
    world.LaunchService(FrameworkServiceMain);
    world.WaitMainExit();

    EXPECT_THAT(ReportList(world), ElementsAre("START_PENDING 0@service", "STOPPED 5@service"));
    EXPECT_THAT(EventIds(world), IsEmpty());
    EXPECT_EQ(world.MainExitCode(), ERROR_ACCESS_DENIED);
}

// ServiceMain returns after event 103 without a handler: nothing is reported, and the
// dispatcher waits on (on Windows the service stays START_PENDING; Wine's control manager
// gives up on it, StartServiceA fails with ERROR_SERVICE_REQUEST_TIMEOUT and it shows
// SERVICE_STOPPED). The process ends only when it is ended.
using FrameworkHandlerFailure = FrameworkTestOnEach;

TEST_P(FrameworkHandlerFailure, HandlerRegistrationFailureLogs103AndReportsNothing)
{
    const bool wine = unittest::IsWine(GetParam());
    sim::World world;
    unittest::UseControlManager(world, GetParam());
    world.Fail("RegisterServiceCtrlHandlerA", 1, ERROR_INVALID_PARAMETER);
    EXPECT_EQ(world.LaunchService(FrameworkServiceMain),
              wine ? DWORD(ERROR_SERVICE_REQUEST_TIMEOUT) : 0u);
    world.AdvanceClock(60000);

    EXPECT_THAT(world.Calls("SetServiceStatus"), IsEmpty());
    EXPECT_THAT(Story(world, MarkerName), ElementsAre("event 103"));
    EXPECT_FALSE(world.MainReturned());
    EXPECT_EQ(world.ServiceState(), wine ? DWORD(SERVICE_STOPPED) : DWORD(SERVICE_START_PENDING));
    EXPECT_EQ(g_serviceLog.onInit, 0);
    EXPECT_EQ(g_serviceLog.run, 0);
    EXPECT_EQ(g_serviceLog.dispatcherResult, -1) << "the dispatcher returned";
    ExpectPlainEvents(world, kServiceName);
}

INSTANTIATE_TEST_SUITE_P(ControlManagers, FrameworkHandlerFailure, unittest::EachControlManager(),
                         unittest::ControlManagerName);

TEST_F(FrameworkLifecycle, ConsoleStartEndsAtOnceWithoutReportsOrEvents)
{
    sim::World world;
    capture::Output captured;
    int exitCode = world.RunConsole(FrameworkServiceMain);
    capture::Output::Text output = captured.Take();

    // The run says that it did nothing, and fails with the dispatcher's error.
    EXPECT_EQ(exitCode, ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, std::string(kServiceName) +
                              ": StartServiceCtrlDispatcherA failed (error 1063): not started by "
                              "the service control manager; use -i, -u or -v\n");
    EXPECT_EQ(g_serviceLog.dispatcherResult, FALSE);
    EXPECT_EQ(g_serviceLog.dispatcherError, DWORD(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
    EXPECT_EQ(g_serviceLog.destroyed, 1);
    EXPECT_EQ(g_serviceLog.onInit, 0);
    EXPECT_THAT(world.Calls("RegisterServiceCtrlHandlerA"), IsEmpty());
    EXPECT_THAT(world.Calls("SetServiceStatus"), IsEmpty());
    EXPECT_THAT(world.Calls("RegisterEventSourceA"), IsEmpty());
    EXPECT_THAT(world.Calls("DeregisterEventSource"), IsEmpty());
    EXPECT_THAT(world.Events(), IsEmpty());
    EXPECT_EQ(world.LiveCriticalSections(), 0);
}

// The product's own main, from a console with an argument that is not a switch or none.
class FrameworkProductConsole : public FrameworkTest,
                                public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(FrameworkProductConsole, ProductStartedFromAConsoleSaysItWasNotStartedAsAService)
{
    sim::World world;
    capture::Output captured;
    int exitCode = world.RunConsole(ProductMain, GetParam());
    capture::Output::Text output = captured.Take();

    EXPECT_EQ(exitCode, ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, product::DispatcherLine(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) + "\n");
    EXPECT_THAT(world.Calls("StartServiceCtrlDispatcherA"), ::testing::SizeIs(1));
    EXPECT_THAT(world.Calls("SetServiceStatus"), IsEmpty());
    EXPECT_THAT(world.Calls("RegisterEventSourceA"), IsEmpty());
    EXPECT_THAT(world.Events(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Arguments, FrameworkProductConsole,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"-x"},
                                           std::vector<std::string>{"start"}),
                         [](const ::testing::TestParamInfo<std::vector<std::string>>& info) {
                             return info.param.empty() ? std::string("NoArgument")
                                                       : "Argument" + std::to_string(info.index);
                         });

// The product's service object through the product's main, with nothing in the registry.
TEST_F(FrameworkLifecycle, ProductServiceStartsAnswersAndStops)
{
    sim::World world;
    world.LaunchService(ProductMain);
    world.Settle();
    ASSERT_FALSE(world.MainReturned());

    world.SendControl(SERVICE_CONTROL_INTERROGATE);
    world.SendControl(SERVICE_CONTROL_STOP);
    ASSERT_TRUE(world.RunUntilMainReturns(10000));

    std::vector<sim::StatusReport> reports = world.StatusReports();
    ASSERT_GE(reports.size(), 5u);
    EXPECT_EQ(Describe(reports[0]), "START_PENDING 0@service");
    EXPECT_EQ(reports[1].status.dwCurrentState, DWORD(SERVICE_RUNNING));
    EXPECT_EQ(Describe(reports[2]), "RUNNING 0@main");  // the interrogation
    EXPECT_EQ(Describe(reports[3]), "STOP_PENDING 0@main");
    EXPECT_EQ(Describe(reports.back()), "STOPPED 0@service");
    ExpectOrderlyReports(world);
    ExpectFixedMembers(world);
    EXPECT_EQ(world.MainExitCode(), 0);

    // The framework's events among whatever the concrete service reports.
    std::vector<DWORD> lifecycle;
    for (DWORD id : EventIds(world)) {
        if (id != 104) {
            lifecycle.push_back(id);
        }
    }
    EXPECT_THAT(lifecycle, ElementsAre(105u, 108u));
    ExpectPlainEvents(world, product::kServiceName);

    std::vector<sim::Call> registrations = world.Calls("RegisterEventSourceA");
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_EQ(registrations[0].args.at(1), "\"" + std::string(product::kServiceName) + "\"");
    std::vector<sim::Call> releases = world.Calls("DeregisterEventSource");
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_EQ(releases[0].args.at(0), registrations[0].result);
    EXPECT_THAT(OpenHandlesOf(world, {"eventsource"}), IsEmpty());
}

// The default Run tests the flag before its first sleep and after every one, and sleeps
// 5000 ms at a time: nothing else happens while the service idles.
TEST_F(FrameworkLifecycle, DefaultRunIdlesInSleepsOf5000ms)
{
    sim::World world;
    world.LaunchService(FrameworkServiceMain);
    world.Settle();
    const uint64_t start = world.Now();
    ASSERT_EQ(SleepsOf(world, 5000), 1);

    world.AdvanceClock(4999);
    EXPECT_EQ(SleepsOf(world, 5000), 1);
    world.AdvanceClock(1);
    EXPECT_EQ(SleepsOf(world, 5000), 2);
    world.AdvanceClock(10000);
    EXPECT_EQ(SleepsOf(world, 5000), 4);

    std::vector<uint64_t> times;
    for (const sim::Call& c : world.Calls("Sleep")) {
        times.push_back(c.time - start);
    }
    EXPECT_THAT(times, ElementsAre(0u, 5000u, 10000u, 15000u));
    EXPECT_THAT(ReportList(world), ElementsAre("START_PENDING 0@service", "RUNNING 0@service"));
    EXPECT_THAT(EventIds(world), ElementsAre(105u));

    world.SendControl(SERVICE_CONTROL_STOP);
    ASSERT_TRUE(world.RunUntilMainReturns(5000));
    EXPECT_EQ(SleepsOf(world, 5000), 4);
}

// A stop while the default Run sleeps: STOP_PENDING twice and event 108 at once, and
// SERVICE_STOPPED when that sleep ends, not before.
TEST_F(FrameworkLifecycle, StopDuringTheSleepEndsTheServiceWhenTheSleepEnds)
{
    sim::World world;
    world.LaunchService(FrameworkServiceMain);
    world.Settle();
    std::vector<sim::Call> sleeps = world.Calls("Sleep");
    ASSERT_EQ(sleeps.size(), 1u);
    const uint64_t wake = sleeps[0].time + 5000;

    world.AdvanceClock(1200);
    world.SendControl(SERVICE_CONTROL_STOP);
    EXPECT_THAT(ReportList(world), ElementsAre("START_PENDING 0@service", "RUNNING 0@service",
                                               "STOP_PENDING 0@main", "STOP_PENDING 0@main"));
    EXPECT_THAT(EventIds(world), ElementsAre(105u, 108u));

    while (world.Now() + 700 < wake) {
        world.AdvanceClock(700);
        ASSERT_EQ(world.StatusReports().size(), 4u) << "at " << world.Now();
        ASSERT_FALSE(world.MainReturned()) << "at " << world.Now();
    }
    world.AdvanceClock(static_cast<DWORD>(wake - 1 - world.Now()));
    EXPECT_EQ(world.StatusReports().size(), 4u);
    EXPECT_FALSE(world.MainReturned());

    world.AdvanceClock(1);
    EXPECT_EQ(world.WaitMainExit(), 0);
    std::vector<sim::StatusReport> reports = world.StatusReports();
    ASSERT_EQ(reports.size(), 5u);
    EXPECT_EQ(Describe(reports[4]), "STOPPED 0@service");
    EXPECT_EQ(reports[4].time, wake);
    EXPECT_EQ(SleepsOf(world, 5000), 1);
    ExpectFixedMembers(world);
}

}  // namespace
}  // namespace fwtest
