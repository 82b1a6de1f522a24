// The Win32 tools that the end-to-end tests stand on: the stand-in interpreter records how it
// was started and lives until it is killed, the reference service starts and stops at once, and
// a program's exit code arrives whole.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "WineHarness.h"

namespace {

using namespace wine;

class HarnessTools : public WineTest {};

TEST_F(HarnessTools, FakePerlRecordsItsStartAndRunsUntilKilled)
{
    TrackProcessName("perl.exe");
    const std::string perl = "C:\\Perl\\bin\\perl.exe";
    const std::string log = "C:\\Perl\\bin\\fakeperl.log";
    ASSERT_TRUE(CopyIntoPrefix(Paths::Tool("fakeperl"), perl));
    std::filesystem::create_directories(Paths::UnixPathOf("C:\\work dir"));
    std::remove(Paths::UnixPathOf(log).c_str());

    // start /b returns at once and leaves the child running in the given directory; it
    // quotes the program on the child's command line.
    ProcessResult started =
        RunWine("start", {"/b", "/d", "C:\\work dir", perl, "C:\\work dir\\sdr.pl", "two words"});
    ASSERT_TRUE(started.Succeeded()) << started.Describe();

    std::vector<FakePerlRecord> records;
    ASSERT_TRUE(WaitUntil([&] { return !(records = ReadFakePerlLog(log)).empty(); }, 30s));
    ASSERT_EQ(records.size(), 1u);
    const FakePerlRecord& record = records[0];
    EXPECT_EQ(record.commandLine,
              "\"C:\\Perl\\bin\\perl.exe\" \"C:\\work dir\\sdr.pl\" \"two words\"");
    EXPECT_EQ(record.cwd, "C:\\work dir");
    ASSERT_NE(record.pid, 0u);

    // It is still running a while later, and a kill ends it.
    std::vector<WinProcess> perls = ProcessesNamed("perl.exe");
    ASSERT_EQ(perls.size(), 1u);
    EXPECT_EQ(perls[0].pid, record.pid);
    EXPECT_TRUE(KillProcess(record.pid));
    EXPECT_TRUE(WaitUntil([&] { return !IsProcessAlive(record.pid); }, 10s));
    EXPECT_EQ(ReadFakePerlLog(log).size(), 1u);
}

TEST_F(HarnessTools, ReferenceServiceStartsAndStopsAtOnce)
{
    ASSERT_TRUE(CopyIntoPrefix(Paths::Tool("refsvc"), "C:\\ref\\refsvc.exe"));
    ASSERT_TRUE(CreateService("refsvc", "C:\\ref\\refsvc.exe").ok);
    ASSERT_TRUE(svcctl::Start("refsvc").ok);
    SvcResult running = svcctl::Wait("refsvc", kRunning, 10s);
    ASSERT_TRUE(running.ok) << running.Describe();

    SvcResult stop = svcctl::Stop("refsvc");
    ASSERT_TRUE(stop.ok) << stop.Describe();
    SvcResult stopped = svcctl::Wait("refsvc", kStopped, 10s);
    ASSERT_TRUE(stopped.ok) << stopped.Describe();
    EXPECT_EQ(stopped.status->exitCode, 0u);
}

// Wine's exit status keeps a Windows exit code's low 8 bits only: 1073 would read as 49, and 512
// as success. RunWine reads the code on the Windows side.
TEST_F(HarnessTools, AProgramsExitCodeArrivesWhole)
{
    for (int code : {0, 1, 255, 256, 512, 1073, 1060}) {
        SCOPED_TRACE(code);
        ProcessResult run = RunWine("cmd", {"/c", "exit", std::to_string(code)});
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.exitCode, code) << run.Describe();
    }
}

}  // namespace
