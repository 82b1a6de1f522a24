// The hold of the final report, a setting of the simulator's: the dispatcher returns as soon as
// SERVICE_STOPPED is reported, and with the hold the service thread stays inside that report
// until main has returned, so that a later use of main's objects is a use after their end, which
// AddressSanitizer reports.
#include <gtest/gtest.h>
#include <windows.h>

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

// The tiny service telling what it does; its handler reports SERVICE_STOP_PENDING on a stop.
void UseTheNotingService()
{
    ResetTiny();
    g_tiny.notes = true;
    g_tiny.reportStopPending = true;
}

// The notes of the tiny service, each with the thread that made it.
std::vector<std::string> Notes(const sim::World& world)
{
    std::vector<std::string> notes;
    for (const sim::Call& call : world.Calls("KVerror_OutputToFile")) {
        const std::string text = call.args.at(4);
        notes.push_back(std::to_string(call.thread) + ":" + text.substr(1, text.size() - 2));
    }
    return notes;
}

TEST(HeldFinalReport, ReturnsOnlyAfterMainHasReturned)
{
    UseTheNotingService();
    sim::World world;
    world.HoldFinalReportUntilMainReturns();
    world.LaunchService(TinyMain);
    world.SendControl(SERVICE_CONTROL_STOP);
    world.AdvanceClock(1000);
    EXPECT_TRUE(world.MainReturned());
    const std::vector<std::string> notes = Notes(world);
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
