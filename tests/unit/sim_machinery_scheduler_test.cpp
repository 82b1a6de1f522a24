// The simulator's scheduler: the clock wakes sleepers one at a time in deadline order,
// breakpoints park a thread before or after a call, a thread waiting for a lock that a
// parked thread holds counts as blocked, and in free-running mode controls arrive at once.
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "World.h"
#include "sim_TestService.h"

namespace {

using simtest::g_tiny;
using simtest::Note;
using simtest::ResetTiny;
using simtest::TinyMain;

// Each note as "<thread>:<text>@<time>".
std::vector<std::string> Notes(const sim::World& world)
{
    std::vector<std::string> notes;
    for (const sim::Call& call : world.Calls("KVerror_OutputToFile")) {
        // The fifth argument holds the note's text, recorded with its quotation marks. The substr
        // drops the first and last character, so "service 300" from thread 2 at time 300 becomes
        // 2:service 300@300.
        const std::string text = call.args.at(4);
        notes.push_back(std::to_string(call.thread) + ":" + text.substr(1, text.size() - 2) + "@" +
                        std::to_string(call.time));
    }
    return notes;
}

// The world here is in its default mode, where simulated time moves only when a test calls
// AdvanceClock, so the tests can name exact times.
class Scheduler : public testing::Test {
protected:
    void SetUp() override { ResetTiny(); }
    // The :: is needed because inside the class the plain name finds this member, which takes no
    // argument.
    std::vector<std::string> Notes() const { return ::Notes(world); }

    sim::World world;
};

// Both threads fall asleep at 0, the service until 300 and main until 450. The service wakes at
// 300 and sleeps again until 600, so main's note comes between the service's two.
TEST_F(Scheduler, ClockStepWakesSleepersInDeadlineOrderEachRunningUntilItBlocks)
{
    g_tiny.body = [] {
        Sleep(300);
        Note("service " + std::to_string(GetTickCount()));
        Sleep(300);
        Note("service " + std::to_string(GetTickCount()));
    };
    // The dispatcher calls the control handler on the thread that main runs on, hence thread 1 in
    // the notes.
    g_tiny.onControl = [](DWORD) {
        Sleep(450);
        Note("main " + std::to_string(GetTickCount()));
    };
    world.LaunchService(TinyMain);
    world.SendControl(200);
    world.AdvanceClock(299);
    EXPECT_TRUE(Notes().empty()) << "no sleeper is woken before its deadline";
    // From 299 to 1000 in one step, past three deadlines. Each sleeper must read its own deadline
    // from GetTickCount, not the 1000 the step ends at.
    world.AdvanceClock(701);
    EXPECT_EQ(
        (std::vector<std::string>{"2:service 300@300", "1:main 450@450", "2:service 600@600"}),
        Notes());
    EXPECT_EQ(1000u, world.Now());
}

// In the first case the service sleeps from 0 and the control comes after it. In the second the
// service begins its last sleep only at 100, when main has been asleep since 0. All of them are
// due at 300.
TEST(SameDeadline, SleepersWakeInTheOrderTheyWentToSleep)
{
    struct Case {
        const char* name;
        std::function<void()> body;
        std::vector<std::string> notes;
    };
    const std::vector<Case> cases = {
        {"the service sleeps first",
         [] {
             Sleep(300);
             Note("service");
         },
         {"2:service@300", "1:main@300"}},
        {"the main thread sleeps first",
         [] {
             Sleep(100);
             Sleep(200);
             Note("service");
         },
         {"1:main@300", "2:service@300"}},
    };
    for (const Case& c : cases) {
        ResetTiny();
        g_tiny.body = c.body;
        g_tiny.onControl = [](DWORD) {
            Sleep(300);
            Note("main");
        };
        // A new world for each case sets the clock back to 0, which the step of 300 relies on.
        sim::World world;
        world.LaunchService(TinyMain);
        world.SendControl(200);
        world.AdvanceClock(300);
        EXPECT_EQ(c.notes, Notes(world)) << c.name;
    }
}

// The service's work in the breakpoint tests: a value written under a key of its own, so that
// a test can see whether RegSetValueExA has taken effect.
void WriteProbeValue()
{
    HKEY h = NULL;
    RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Probe", &h);
    const DWORD one = 1;
    RegSetValueExA(h, "Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4);
    // The close comes after the write, so the tests use its presence in the call record to tell
    // whether the thread has gone on past RegSetValueExA.
    RegCloseKey(h);
}

TEST_F(Scheduler, BreakBeforeParksTheThreadBeforeTheCallTakesEffect)
{
    g_tiny.body = WriteProbeValue;
    // Set before the launch, because LaunchService runs the service until it blocks and the call
    // would otherwise be over already.
    const int before = world.BreakAt("RegSetValueExA");
    world.LaunchService(TinyMain);
    ASSERT_TRUE(world.IsParked(before));
    EXPECT_FALSE(world.GetValue("HKLM\\SOFTWARE\\Probe", "Value"));
    EXPECT_EQ(1u, world.Calls("RegSetValueExA").size()) << "the call is recorded as made";
    // Resume returns once the thread has run on and blocked again, so its effects can be checked
    // at once without waiting.
    world.Resume(before);
    EXPECT_FALSE(world.IsParked(before));
    EXPECT_TRUE(world.GetValue("HKLM\\SOFTWARE\\Probe", "Value"));
    EXPECT_EQ(1u, world.Calls("RegCloseKey").size());
}

TEST_F(Scheduler, BreakAfterParksTheThreadOnceTheCallHasTakenEffect)
{
    g_tiny.body = WriteProbeValue;
    // nullptr means no condition, so the first call matches; true parks the thread after the call
    // and not before it.
    const int after = world.BreakAt("RegSetValueExA", nullptr, true);
    world.LaunchService(TinyMain);
    ASSERT_TRUE(world.IsParked(after));
    EXPECT_TRUE(world.GetValue("HKLM\\SOFTWARE\\Probe", "Value"));
    EXPECT_TRUE(world.Calls("RegCloseKey").empty());
    world.Resume(after);
    EXPECT_EQ(1u, world.Calls("RegCloseKey").size());
}

TEST_F(Scheduler, BreakpointFiresOnceAtTheFirstMatchingCall)
{
    g_tiny.body = [] {
        Note("first");
        Note("second");
        Note("second");
        Note("third");
    };
    // The argument is compared in its recorded form, with the quotation marks. The second and
    // third notes both match, yet only the first of them parks the thread.
    const int bp = world.BreakAt("KVerror_OutputToFile",
                                 [](const sim::Call& c) { return c.args.at(4) == "\"second\""; });
    world.LaunchService(TinyMain);
    ASSERT_TRUE(world.IsParked(bp));
    EXPECT_EQ(std::vector<std::string>{"first"}, world.ErrorMessages());
    world.Resume(bp);
    EXPECT_FALSE(world.IsParked(bp));
    EXPECT_EQ((std::vector<std::string>{"first", "second", "second", "third"}),
              world.ErrorMessages());
}

TEST_F(Scheduler, ThreadWaitingForALockThatAParkedThreadHoldsCountsAsBlocked)
{
    // Static, so that the lambdas below can use it without capturing it.
    static CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    g_tiny.body = [] {
        EnterCriticalSection(&cs);
        Note("service holds the lock");
        LeaveCriticalSection(&cs);
    };
    g_tiny.onControl = [](DWORD) {
        EnterCriticalSection(&cs);
        Note("handler holds the lock");
        LeaveCriticalSection(&cs);
    };
    // The first note is the service's, made inside its critical section, so the thread is parked
    // while it owns the lock.
    const int bp = world.BreakAt("KVerror_OutputToFile");
    world.LaunchService(TinyMain);
    ASSERT_TRUE(world.IsParked(bp));
    world.SendControl(200);  // returns: the handler waits for the lock
    EXPECT_TRUE(world.ErrorMessages().empty());
    world.Resume(bp);
    EXPECT_EQ((std::vector<std::string>{"service holds the lock", "handler holds the lock"}),
              world.ErrorMessages());
    // Deleted only after both threads have left the lock, and before the count of live critical
    // sections is taken.
    DeleteCriticalSection(&cs);
    EXPECT_EQ(0, world.LiveCriticalSections());
}

TEST(FreeRunning, ControlsArriveAtOnceAndSleepMovesTheClock)
{
    ResetTiny();
    g_tiny.body = [] { Sleep(1000); };
    sim::World world(sim::Mode::FreeRunning);
    world.LaunchService(TinyMain);
    // In this mode LaunchService does not wait for the service to settle, so the test waits for
    // its first report before it sends the stop.
    ASSERT_TRUE(world.WaitUntil([&] { return !world.StatusReports().empty(); }));
    world.SendControl(SERVICE_CONTROL_STOP);
    ASSERT_TRUE(world.WaitUntil([&] { return world.MainReturned(); }));
    EXPECT_EQ(SERVICE_STOPPED, world.ReportedStates().back());
    // No one calls AdvanceClock here: the service's Sleep(1000) moves the clock itself.
    EXPECT_GE(world.Now(), 1000u);
}

}  // namespace

namespace {

TEST(FreeRunning, BreakpointPredicateParksTheMatchingCall)
{
    ResetTiny();
    g_tiny.body = [] {
        Note("first");
        Note("second");
    };
    sim::World world(sim::Mode::FreeRunning);
    const int bp = world.BreakAt("KVerror_OutputToFile",
                                 [](const sim::Call& c) { return c.args.at(4) == "\"second\""; });
    world.LaunchService(TinyMain);
    ASSERT_TRUE(world.WaitUntil([&] { return world.IsParked(bp); }));
    EXPECT_EQ(std::vector<std::string>{"first"}, world.ErrorMessages());
    world.Resume(bp);
    // Resume does not wait for the thread in this mode either, so the second message has to be
    // waited for.
    ASSERT_TRUE(world.WaitUntil([&] { return world.ErrorMessages().size() == 2; }));
    world.SendControl(SERVICE_CONTROL_STOP);
    EXPECT_TRUE(world.WaitUntil([&] { return world.MainReturned(); }));
}

}  // namespace
