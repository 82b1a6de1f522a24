// The control handler's table: which hook each code reaches, which codes give event 106, and
// the one report of the unchanged record that every control other than stop adds; and the
// codes that the control manager never passes to a service that accepts only stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "framework_TestService.h"

namespace fwtest {
namespace {

using ::testing::ElementsAre;

struct ControlCase {
    DWORD code;
    DWORD hook;        // the marker of the hook the code reaches, 0 for none
    int userAnswer;    // what OnUserControl answers: -1 the default body's answer
    bool unsupported;  // event 106 expected
    DWORD refused;     // ControlService's error when the control manager keeps it, else 0
};

std::ostream& operator<<(std::ostream& os, const ControlCase& c)
{
    return os << "code " << c.code << (c.userAnswer == TRUE ? " answered TRUE" : "");
}

class FrameworkControl : public FrameworkTest, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(FrameworkControl, ControlReachesItsHookAndReReportsTheRecord)
{
    const ControlCase& c = GetParam();
    sim::World world;
    g_serviceConfig.userControlResult = c.userAnswer;
    world.LaunchService(FrameworkServiceMain);
    world.Settle();
    std::vector<sim::StatusReport> before = world.StatusReports();
    ASSERT_EQ(before.size(), 2u);
    const size_t eventsBefore = world.Events().size();

    EXPECT_EQ(world.SendControl(c.code), c.refused);
    if (c.refused != 0) {
        // Kept by the control manager: the service sees nothing and goes on.
        EXPECT_EQ(world.StatusReports().size(), 2u);
        EXPECT_EQ(world.Events().size(), eventsBefore);
        for (DWORD hook : {kMarkOnInterrogate, kMarkOnPause, kMarkOnContinue, kMarkOnShutdown,
                           kMarkOnUserControl, kMarkOnStop}) {
            EXPECT_EQ(g_serviceLog.HookCount(hook), 0) << MarkerName(hook);
        }
        EXPECT_EQ(world.SendControl(SERVICE_CONTROL_STOP), 0u);
        ASSERT_TRUE(world.RunUntilMainReturns(5000));
        ExpectOrderlyReports(world);
        return;
    }

    // Exactly one more report: the unchanged running record, from the handler's thread.
    std::vector<sim::StatusReport> after = world.StatusReports();
    ASSERT_EQ(after.size(), 3u);
    const SERVICE_STATUS& was = before.back().status;
    const SERVICE_STATUS& now = after.back().status;
    EXPECT_EQ(now.dwServiceType, was.dwServiceType);
    EXPECT_EQ(now.dwCurrentState, DWORD(SERVICE_RUNNING));
    EXPECT_EQ(now.dwControlsAccepted, was.dwControlsAccepted);
    EXPECT_EQ(now.dwWin32ExitCode, 0u);
    EXPECT_EQ(now.dwServiceSpecificExitCode, was.dwServiceSpecificExitCode);
    EXPECT_EQ(now.dwCheckPoint, was.dwCheckPoint);
    EXPECT_EQ(now.dwWaitHint, was.dwWaitHint);
    EXPECT_EQ(after.back().thread, 1);
    EXPECT_EQ(after.back().handle, before.back().handle);

    // The hook, then the event if any, then the report.
    std::vector<std::string> expectedTail;
    if (c.hook != 0) {
        expectedTail.push_back(MarkerName(c.hook));
    }
    if (c.unsupported) {
        expectedTail.push_back("event 106");
    }
    expectedTail.push_back("status RUNNING");
    std::vector<std::string> story = Story(world, MarkerName);
    std::vector<std::string> tail(story.end() - std::min(story.size(), expectedTail.size()),
                                  story.end());
    EXPECT_EQ(tail, expectedTail);

    std::vector<sim::Event> events = world.Events();
    ASSERT_EQ(events.size(), eventsBefore + (c.unsupported ? 1 : 0));
    if (c.unsupported) {
        EXPECT_EQ(events.back().id, 106u);
        EXPECT_EQ(events.back().type, EVENTLOG_ERROR_TYPE);
        EXPECT_EQ(events.back().thread, 1);
        EXPECT_EQ(world.RenderEvent(events.back()), product::EventText(106));
    }

    // No other hook ran.
    for (DWORD hook : {kMarkOnInterrogate, kMarkOnPause, kMarkOnContinue, kMarkOnShutdown,
                       kMarkOnUserControl, kMarkOnStop}) {
        EXPECT_EQ(g_serviceLog.HookCount(hook), hook == c.hook ? 1 : 0) << MarkerName(hook);
    }
    if (c.hook == kMarkOnUserControl) {
        EXPECT_EQ(g_serviceLog.lastUserControl, c.code);
    }

    // The service goes on unchanged and still stops normally.
    EXPECT_FALSE(world.MainReturned());
    world.SendControl(SERVICE_CONTROL_STOP);
    ASSERT_TRUE(world.RunUntilMainReturns(5000));
    EXPECT_EQ(world.MainExitCode(), 0);
    ExpectOrderlyReports(world);
    ExpectFixedMembers(world);
    ExpectPlainEvents(world, kServiceName);
}

// clang-format off
const ControlCase kControlCases[] = {
    // The operations the handler names: interrogate reaches its hook; pause and continue are not
    // accepted (ERROR_INVALID_SERVICE_CONTROL), and ControlService cannot send a shutdown
    // (ERROR_INVALID_PARAMETER): the handler's branches for them are never run.
    {SERVICE_CONTROL_PAUSE,       0,                  -1,   false, ERROR_INVALID_SERVICE_CONTROL},
    {SERVICE_CONTROL_CONTINUE,    0,                  -1,   false, ERROR_INVALID_SERVICE_CONTROL},
    {SERVICE_CONTROL_INTERROGATE, kMarkOnInterrogate, -1,   false, 0},
    {SERVICE_CONTROL_SHUTDOWN,    0,                  -1,   false, ERROR_INVALID_PARAMETER},
    // 0 and 6 to 127, and anything above 255: no code a service can be sent.
    {0,                           0,                  -1,   false, ERROR_INVALID_PARAMETER},
    {6,                           0,                  -1,   false, ERROR_INVALID_PARAMETER},
    {7,                           0,                  -1,   false, ERROR_INVALID_PARAMETER},
    {64,                          0,                  -1,   false, ERROR_INVALID_PARAMETER},
    {126,                         0,                  -1,   false, ERROR_INVALID_PARAMETER},
    {127,                         0,                  -1,   false, ERROR_INVALID_PARAMETER},
    {256,                         0,                  -1,   false, ERROR_INVALID_PARAMETER},
    {0x7FFFFFFFu,                 0,                  -1,   false, ERROR_INVALID_PARAMETER},
    {0x80000000u,                 0,                  -1,   false, ERROR_INVALID_PARAMETER},
    {0xFFFFFFFFu,                 0,                  -1,   false, ERROR_INVALID_PARAMETER},
    // 128 to 255: OnUserControl, and 106 when it refuses.
    {128,                         kMarkOnUserControl, -1,   true,  0},
    {129,                         kMarkOnUserControl, -1,   true,  0},
    {255,                         kMarkOnUserControl, -1,   true,  0},
    // A user control that the service handles gives no event.
    {128,                         kMarkOnUserControl, TRUE, false, 0},
    {255,                         kMarkOnUserControl, TRUE, false, 0},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Codes, FrameworkControl, ::testing::ValuesIn(kControlCases),
                         [](const ::testing::TestParamInfo<ControlCase>& info) {
                             return "Code" + std::to_string(info.param.code) +
                                    (info.param.userAnswer == TRUE ? "Handled" : "");
                         });

// Once the service reports STOP_PENDING the control manager refuses every control, on Windows
// and on Wine: nothing reaches the handler during the stop.
using FrameworkControlWhileStopping = FrameworkTest;

TEST_F(FrameworkControlWhileStopping, ControlsDuringTheStopAreRefused)
{
    sim::World world;
    world.LaunchService(FrameworkServiceMain);
    world.Settle();
    EXPECT_EQ(world.SendControl(SERVICE_CONTROL_STOP), 0u);
    EXPECT_EQ(world.SendControl(SERVICE_CONTROL_INTERROGATE),
              DWORD(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));
    EXPECT_EQ(world.SendControl(128), DWORD(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));
    EXPECT_EQ(world.SendControl(SERVICE_CONTROL_STOP), DWORD(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));

    EXPECT_THAT(ReportList(world), ElementsAre("START_PENDING 0@service", "RUNNING 0@service",
                                               "STOP_PENDING 0@main", "STOP_PENDING 0@main"));
    EXPECT_EQ(g_serviceLog.onInterrogate, 0);
    EXPECT_EQ(g_serviceLog.onUserControl, 0);
    ASSERT_TRUE(world.RunUntilMainReturns(5000));
    ExpectOrderlyReports(world);
    EXPECT_THAT(EventIds(world), ElementsAre(105u, 108u));
    EXPECT_EQ(g_serviceLog.run, 1);
}

}  // namespace
}  // namespace fwtest
