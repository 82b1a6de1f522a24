// The platform's own locks order nothing between the product's threads. A plain value that
// the service thread writes and the handler then reads on the main thread is a data race,
// whatever the platform did in between (a status report, a sleep, a queued control), and
// ThreadSanitizer must say so: this file built with TOVRIN_PLANTED_RACE is the program that
// proves it. The same exchange through a critical section or an interlocked flag is ordered,
// and ThreadSanitizer stays quiet.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "World.h"
#include "sim_TestService.h"

namespace {

using simtest::g_tiny;
using simtest::Note;
using simtest::ResetTiny;
using simtest::TinyMain;

enum class Guard { None, CriticalSection, Interlocked };

Guard g_guard = Guard::None;
int g_shared = 0;  // written by the service thread, read by the handler
CRITICAL_SECTION g_cs;
LONG volatile g_published = 0;

// The handler's side: what it sees of the value on any control but a stop.
void Read(DWORD control)
{
    if (control == SERVICE_CONTROL_STOP) {
        return;
    }
    int seen = -1;
    switch (g_guard) {
        case Guard::None:
            seen = g_shared;
            break;
        case Guard::CriticalSection:
            EnterCriticalSection(&g_cs);
            seen = g_shared;
            LeaveCriticalSection(&g_cs);
            break;
        case Guard::Interlocked:
            if (InterlockedCompareExchange(&g_published, 0, 0) == 1) {
                seen = g_shared;
            }
            break;
    }
    Note(std::to_string(seen));
}

// The service's side, once its handler is registered and before it reports running.
void Write()
{
    switch (g_guard) {
        case Guard::None:
            g_shared = 42;
            break;
        case Guard::CriticalSection:
            EnterCriticalSection(&g_cs);
            g_shared = 42;
            LeaveCriticalSection(&g_cs);
            break;
        case Guard::Interlocked:
            g_shared = 42;
            InterlockedExchange(&g_published, 1);
            break;
    }
}

// The service writes, reports its status and sleeps; then the handler reads.
void Exchange(Guard guard)
{
    g_guard = guard;
    g_shared = 0;
    g_published = 0;
    ResetTiny();
    g_tiny.beforeRunning = Write;
    g_tiny.onControl = Read;
    sim::World world;
    InitializeCriticalSection(&g_cs);
    world.LaunchService(TinyMain);
    world.SendControl(128);
    EXPECT_EQ(std::vector<std::string>{"42"}, world.ErrorMessages());
    world.SendControl(SERVICE_CONTROL_STOP);
    EXPECT_TRUE(world.RunUntilMainReturns(2000));
    DeleteCriticalSection(&g_cs);
}

#ifdef TOVRIN_PLANTED_RACE

TEST(PlantedRace, PlainExchangeBetweenServiceAndHandlerIsARace)
{
    Exchange(Guard::None);
}

#else

TEST(PlantedRace, ExchangeThroughACriticalSectionIsOrdered)
{
    Exchange(Guard::CriticalSection);
}

TEST(PlantedRace, ExchangeThroughAnInterlockedFlagIsOrdered)
{
    Exchange(Guard::Interlocked);
}

#endif

}  // namespace
