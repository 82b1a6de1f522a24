// The simulator's world as a whole: the machine a new world holds, and its end, which ends the
// product's threads wherever they wait, main after the service thread.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "World.h"
#include "sim_TestService.h"

namespace {

using simtest::g_tiny;
using simtest::ResetTiny;
using simtest::TinyMain;

// What the end of a test does to the tiny service's frames.
std::atomic<bool> g_mainLocalDestroyed{false};
std::atomic<bool> g_serviceMainLeft{false};
std::atomic<bool> g_slowUnwind{false};
std::atomic<bool> g_serviceLeftBeforeMain{false};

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
        g_serviceLeftBeforeMain = g_serviceMainLeft.load();
        g_mainLocalDestroyed = true;
    };
    g_mainLocalDestroyed = false;
    g_serviceMainLeft = false;
    g_serviceLeftBeforeMain = false;
    g_slowUnwind = false;
}

TEST(ModulePath, DefaultsToTheInstalledExecutable)
{
    sim::World world;
    char path[MAX_PATH];
    GetModuleFileNameA(NULL, path, MAX_PATH);
    EXPECT_STREQ("C:\\Program Files\\Tovrin\\TovrinContentManager.exe", path);
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(path)) << "the executable exists";
}

TEST(WorldEnd, EndsTheThreadsOfAServiceLeftRunningAndUnwindsMain)
{
    Reset();
    {
        sim::World world;
        world.LaunchService(TinyMain);
        ASSERT_FALSE(world.MainReturned());
    }
    EXPECT_TRUE(g_mainLocalDestroyed);
}

TEST(WorldEnd, UnwindsMainOnlyAfterTheServiceThreadHasEnded)
{
    Reset();
    g_tiny.onControl = [](DWORD) { Sleep(60000); };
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
    EXPECT_TRUE(world.IsParked(bp));
}

}  // namespace
