// The deterministic scheduler: the clock wakes sleepers one at a time in deadline order,
// breakpoints park a thread before or after a call, a thread waiting for a lock that a
// parked thread holds counts as blocked, the last error belongs to each thread, and the end
// of a test ends the product's threads wherever they wait.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "World.h"
#include "sim_TestService.h"

namespace {

using simtest::g_tiny;
using simtest::Note;
using simtest::ResetTiny;
using simtest::TinyMain;

// What the end of a test does to the tiny service's frames.
std::atomic<bool> g_mainLocalDestroyed{false};
// These flags are atomic because the product's threads set them while the test's thread resets and
// reads them.
std::atomic<bool> g_serviceMainLeft{false};
// Set by a test that wants the service thread to be slow in leaving.
std::atomic<bool> g_slowUnwind{false};
std::atomic<bool> g_serviceLeftBeforeMain{false};

// Has to run before a test sets its own body or hooks and before it launches the service. The
// hooks installed here turn the leaving of each thread into flags that outlive the world, so a
// test can read them after the world is gone.
void Reset()
{
    ResetTiny();
    g_tiny.serviceMainLeft = [] {
        if (g_slowUnwind) {
            // Unwinding at the end of a test: no simulated clock runs any more, so a real
            // pause is what gives main the chance to overtake this thread.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        g_serviceMainLeft = true;
    };
    g_tiny.mainLeft = [] {
        // A copy taken at the moment main leaves. If the service thread had not left by then, this
        // stays false even though the other flag becomes true later.
        g_serviceLeftBeforeMain = g_serviceMainLeft.load();
        g_mainLocalDestroyed = true;
    };
    g_mainLocalDestroyed = false;
    g_serviceMainLeft = false;
    g_serviceLeftBeforeMain = false;
    g_slowUnwind = false;
}

// Each note as "<thread>:<text>@<time>".
std::vector<std::string> Notes(const sim::World& world)
{
    // Built from the recorded calls, which hold the thread and the time of each note. In the tests
    // below thread 1 is main, which also runs the control handler, and thread 2 is the service.
    std::vector<std::string> notes;
    for (const sim::Call& call : world.Calls("KVerror_OutputToFile")) {
        // The recorded argument is text with its quotes around it. Dropping the first and last
        // character turns "main" in quotes, 6 characters, into the bare 4.
        const std::string text = call.args.at(4);
        notes.push_back(std::to_string(call.thread) + ":" + text.substr(1, text.size() - 2) + "@" +
                        std::to_string(call.time));
    }
    return notes;
}

class Scheduler : public testing::Test {
protected:
    // Runs after the world member has been built but before the test body launches anything, so
    // the service starts with fresh hooks.
    void SetUp() override { Reset(); }
    // The :: is needed: inside the class the plain name would find this member, which takes no
    // argument.
    std::vector<std::string> Notes() const { return ::Notes(world); }

    sim::World world;
};

TEST_F(Scheduler, ClockStepWakesSleepersInDeadlineOrderEachRunningUntilItBlocks)
{
    // Both threads start sleeping at 0, so the deadlines are 300 for the service, 450 for main,
    // and 600 for the service's second sleep, which begins only when it wakes at 300.
    g_tiny.body = [] {
        Sleep(300);
        Note("service " + std::to_string(GetTickCount()));
        Sleep(300);
        Note("service " + std::to_string(GetTickCount()));
    };
    g_tiny.onControl = [](DWORD) {
        Sleep(450);
        Note("main " + std::to_string(GetTickCount()));
    };
    world.LaunchService(TinyMain);
    world.SendControl(200);
    world.AdvanceClock(299);
    EXPECT_TRUE(Notes().empty()) << "no sleeper is woken before its deadline";
    // One step from 299 to 1000 passes all three deadlines. Each sleeper must still see the clock
    // at its own deadline, not at 1000, and a sleep begun during the step must be honoured within
    // it.
    world.AdvanceClock(701);
    EXPECT_EQ(
        (std::vector<std::string>{"2:service 300@300", "1:main 450@450", "2:service 600@600"}),
        Notes());
    EXPECT_EQ(1000u, world.Now());
}

TEST(SameDeadline, SleepersWakeInTheOrderTheyWentToSleep)
{
    struct Case {
        const char* name;
        std::function<void()> body;
        std::vector<std::string> notes;
    };
    // All sleeps end at 300. In the second case the service's last sleep begins at 100, after
    // main's, which began at 0, so main is woken first although the service was launched first.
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
        Reset();
        g_tiny.body = c.body;
        g_tiny.onControl = [](DWORD) {
            Sleep(300);
            Note("main");
        };
        // Every case has a world of its own, made after Reset and ended before the next round, so
        // that the clock starts at 0 and no thread of the last case is left.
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
    // The close that follows the write serves the tests as a sign that the thread has gone on past
    // the breakpoint.
    HKEY h = NULL;
    RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Probe", &h);
    const DWORD one = 1;
    RegSetValueExA(h, "Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4);
    RegCloseKey(h);
}

TEST_F(Scheduler, BreakBeforeParksTheThreadBeforeTheCallTakesEffect)
{
    g_tiny.body = WriteProbeValue;
    // Set before the launch, because the service runs its body during LaunchService and would be
    // past the call otherwise.
    const int before = world.BreakAt("RegSetValueExA");
    world.LaunchService(TinyMain);
    ASSERT_TRUE(world.IsParked(before));
    EXPECT_FALSE(world.GetValue("HKLM\\SOFTWARE\\Probe", "Value"));
    // A parked call is already in the record though its value does not exist yet, so a count of
    // calls alone does not prove that a call took effect.
    EXPECT_EQ(1u, world.Calls("RegSetValueExA").size()) << "the call is recorded as made";
    world.Resume(before);
    EXPECT_FALSE(world.IsParked(before));
    EXPECT_TRUE(world.GetValue("HKLM\\SOFTWARE\\Probe", "Value"));
    EXPECT_EQ(1u, world.Calls("RegCloseKey").size());
}

TEST_F(Scheduler, BreakAfterParksTheThreadOnceTheCallHasTakenEffect)
{
    g_tiny.body = WriteProbeValue;
    // The nullptr stands for no condition on the call, and true parks the thread after the call
    // instead of before it.
    const int after = world.BreakAt("RegSetValueExA", nullptr, true);
    world.LaunchService(TinyMain);
    ASSERT_TRUE(world.IsParked(after));
    EXPECT_TRUE(world.GetValue("HKLM\\SOFTWARE\\Probe", "Value"));
    // The thread is held between the two calls: the value is written, but the handle is not closed
    // yet.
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
    // The condition compares with the quotes included, as the recorded argument has them.
    const int bp = world.BreakAt("KVerror_OutputToFile",
                                 [](const sim::Call& c) { return c.args.at(4) == "\"second\""; });
    world.LaunchService(TinyMain);
    ASSERT_TRUE(world.IsParked(bp));
    EXPECT_EQ(std::vector<std::string>{"first"}, world.ErrorMessages());
    // The second "second" matches as well but does not stop the thread, so one Resume is enough to
    // reach "third".
    world.Resume(bp);
    EXPECT_FALSE(world.IsParked(bp));
    EXPECT_EQ((std::vector<std::string>{"first", "second", "second", "third"}),
              world.ErrorMessages());
}

TEST_F(Scheduler, ThreadWaitingForALockThatAParkedThreadHoldsCountsAsBlocked)
{
    // Static so that the lambdas can use it without capturing anything.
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
    // The first note is written inside the lock, so the service is parked while it owns it.
    const int bp = world.BreakAt("KVerror_OutputToFile");
    world.LaunchService(TinyMain);
    ASSERT_TRUE(world.IsParked(bp));
    world.SendControl(200);  // returns: the handler waits for the lock
    EXPECT_TRUE(world.ErrorMessages().empty());
    // The service writes its note and leaves the lock, and only then can the handler enter it.
    // Both notes are there when Resume returns, so it waits for the second thread too.
    world.Resume(bp);
    EXPECT_EQ((std::vector<std::string>{"service holds the lock", "handler holds the lock"}),
              world.ErrorMessages());
    DeleteCriticalSection(&cs);
    EXPECT_EQ(0, world.LiveCriticalSections());
}

TEST_F(Scheduler, LastErrorBelongsToEachThread)
{
    g_tiny.body = [] {
        // Main's failing call sets its own error to 6 while this thread sleeps; 111 must still be
        // here at 100.
        SetLastError(111);
        Sleep(100);
        Note("service " + std::to_string(GetLastError()));
    };
    g_tiny.onControl = [](DWORD) {
        Note("main " + std::to_string(GetLastError()));
        CloseHandle(reinterpret_cast<HANDLE>(0x99));  // a failing call sets it
        Note("main " + std::to_string(GetLastError()));
    };
    // The test's thread has a last error of its own. The 5 must not reach main, which reads 0 at
    // first, and must still be here at the end.
    SetLastError(5);
    world.LaunchService(TinyMain);
    world.SendControl(200);
    world.AdvanceClock(100);
    EXPECT_EQ((std::vector<std::string>{"1:main 0@0", "1:main 6@0", "2:service 111@100"}), Notes());
    EXPECT_EQ(5u, GetLastError());
}

TEST(WorldEnd, EndsTheThreadsOfAServiceLeftRunningAndUnwindsMain)
{
    Reset();
    {
        // The inner block ends the world while the test goes on, so the flag can be checked after
        // the threads have been ended.
        sim::World world;
        world.LaunchService(TinyMain);
        ASSERT_FALSE(world.MainReturned());
    }
    EXPECT_TRUE(g_mainLocalDestroyed);
}

TEST(WorldEnd, UnwindsMainOnlyAfterTheServiceThreadHasEnded)
{
    Reset();
    // The clock is never advanced in this test, so main is still in this sleep when the world
    // ends.
    g_tiny.onControl = [](DWORD) { Sleep(60000); };
    // With the pause, main would leave first if the world did not hold it back, and the copied
    // flag would be false. Without it the right order could come about by luck.
    g_slowUnwind = true;
    {
        sim::World world;
        world.LaunchService(TinyMain);
        world.SendControl(200);  // main now sleeps inside the handler
    }
    EXPECT_TRUE(g_mainLocalDestroyed);
    EXPECT_TRUE(g_serviceLeftBeforeMain);
}

int g_plain = 0;  // plain: only the world's end orders the two threads' writes

// Under ThreadSanitizer a missing ordering shows here as a data race on g_plain.
TEST(WorldEnd, OrdersMainsUnwindingAfterEverythingTheServiceThreadDid)
{
    Reset();
    g_plain = 0;
    g_tiny.body = [] { g_plain = 1; };
    // Takes the place of the hook that Reset installed. The result depends on the order: 1 and
    // then the increment gives 2, while the increment followed by the write would give 1.
    g_tiny.mainLeft = [] { g_plain++; };
    {
        sim::World world;
        world.LaunchService(TinyMain);
        ASSERT_FALSE(world.MainReturned());
    }
    EXPECT_EQ(2, g_plain);
}

TEST(WorldEnd, EndsAThreadParkedAtABreakpoint)
{
    Reset();
    sim::World world;
    const int bp = world.BreakAt("Sleep");
    world.LaunchService(TinyMain);
    // The thread is left parked on purpose. What is tested comes after this line: the world's
    // destructor has to end the thread without a Resume, or the test would not finish.
    EXPECT_TRUE(world.IsParked(bp));
}

TEST(FreeRunning, ControlsArriveAtOnceAndSleepMovesTheClock)
{
    Reset();
    g_tiny.body = [] { Sleep(1000); };
    sim::World world(sim::Mode::FreeRunning);
    world.LaunchService(TinyMain);
    // In this mode the threads run by themselves, so the test waits for a first status report
    // before it sends the stop.
    ASSERT_TRUE(world.WaitUntil([&] { return !world.StatusReports().empty(); }));
    world.SendControl(SERVICE_CONTROL_STOP);
    ASSERT_TRUE(world.WaitUntil([&] { return world.MainReturned(); }));
    EXPECT_EQ(SERVICE_STOPPED, world.ReportedStates().back());
    // At least 1000, reached without any AdvanceClock: the service's own Sleep moved the clock. No
    // exact value is asked, as other sleeps may add to it.
    EXPECT_GE(world.Now(), 1000u);
}

}  // namespace

namespace {

TEST(FreeRunning, BreakpointPredicateParksTheMatchingCall)
{
    Reset();
    g_tiny.body = [] {
        Note("first");
        Note("second");
    };
    sim::World world(sim::Mode::FreeRunning);
    const int bp = world.BreakAt("KVerror_OutputToFile",
                                 [](const sim::Call& c) { return c.args.at(4) == "\"second\""; });
    world.LaunchService(TinyMain);
    // Unlike in the stepped tests, LaunchService may return before the thread has reached the
    // breakpoint, so parking has to be waited for.
    ASSERT_TRUE(world.WaitUntil([&] { return world.IsParked(bp); }));
    EXPECT_EQ(std::vector<std::string>{"first"}, world.ErrorMessages());
    world.Resume(bp);
    // Resume lets the thread go but the note may come a little later, hence the wait before the
    // stop is sent.
    ASSERT_TRUE(world.WaitUntil([&] { return world.ErrorMessages().size() == 2; }));
    world.SendControl(SERVICE_CONTROL_STOP);
    EXPECT_TRUE(world.WaitUntil([&] { return world.MainReturned(); }));
}

}  // namespace
