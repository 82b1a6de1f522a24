// Runs of the product's main in one World stand for processes, which on Windows share no
// memory: a later run's use of a global that an earlier run wrote is no race, whether the
// earlier run has ended or still waits in the platform. Under ThreadSanitizer a missing
// ordering between the runs would be reported here as a data race on g_written.
#include <gtest/gtest.h>
#include <windows.h>

#include "World.h"

namespace {

int g_written = 0;  // a global of the product, as g_pService is

int WriteAndReturn(int, char**)
{
    g_written++;
    return g_written;
}

int WriteAndWait(int, char**)
{
    g_written++;
    Sleep(INFINITE);
    return 0;
}

TEST(ProcessRuns, ALaterRunIsOrderedAfterAnEarlierRunThatEnded)
{
    sim::World world;
    g_written = 0;
    world.RunMainThread(WriteAndReturn);
    EXPECT_EQ(1, world.WaitMainExit());
    EXPECT_EQ(2, world.RunConsole(WriteAndReturn));
    world.LaunchService(WriteAndReturn);
    EXPECT_EQ(3, world.WaitMainExit());
}

TEST(ProcessRuns, ALaterRunIsOrderedAfterAnEarlierRunStillWaitingInThePlatform)
{
    sim::World world;
    g_written = 0;
    world.RunMainThread(WriteAndWait);
    world.Settle();
    EXPECT_FALSE(world.MainReturned());
    EXPECT_EQ(2, world.RunConsole(WriteAndReturn));
    world.LaunchService(WriteAndReturn);
    EXPECT_EQ(3, world.WaitMainExit());
}

}  // namespace
