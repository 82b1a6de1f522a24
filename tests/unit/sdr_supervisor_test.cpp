// The script supervisor: the launches of the first pass, the failure path, the stop, and the
// command lines that do not fit.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SdrService.h"
#include "World.h"
#include "sdr_Machine.h"
#include "world_ControlManager.h"

namespace {

using namespace sdrtest;

const std::vector<DWORD> kNormalStates = {SERVICE_START_PENDING, SERVICE_RUNNING,
                                          SERVICE_STOP_PENDING, SERVICE_STOP_PENDING,
                                          SERVICE_STOPPED};

const char* const kScriptNames[3] = {"Sdr", "Qdaemon", "Ftpd"};

// ---- The first pass ------------------------------------------------------------------

class FirstPass : public ::testing::TestWithParam<std::string> {};

TEST_P(FirstPass, LaunchesTheThreeScriptsInOrderOnceAndTerminatesThemAtStop)
{
    sim::World world;
    Machine machine;
    machine.installDir = GetParam();
    Seed(world, machine);
    StartService(world);
    const uint64_t tRun = world.Now();

    Pass(world);
    const std::vector<sim::Process> children = world.Processes();
    ASSERT_EQ(3u, children.size());
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(kScripts[i]);
        const sim::Process& p = children[i];
        EXPECT_EQ(CommandLine(PerlExe(machine), machine.installDir, kScripts[i]), p.commandLine);
        EXPECT_TRUE(p.applicationNameNull);
        EXPECT_EQ(PerlExe(machine), p.imagePath);
        EXPECT_FALSE(p.currentDirectoryNull);
        EXPECT_EQ(machine.installDir, p.currentDirectory);
        EXPECT_FALSE(p.titleNull);
        EXPECT_EQ(kScripts[i], p.title);
        EXPECT_TRUE(p.inheritHandles);
        // Created inside the service's one job, running at once.
        EXPECT_EQ(DWORD(EXTENDED_STARTUPINFO_PRESENT), p.creationFlags);
        EXPECT_FALSE(p.suspended);
        EXPECT_TRUE(p.createdInJob);
        EXPECT_EQ(std::vector<int>{1}, p.jobs);
        EXPECT_TRUE(p.environmentNull);
        EXPECT_TRUE(p.processAttributesNull);
        EXPECT_TRUE(p.threadAttributesNull);

        // Everything but cb (the extended structure's) and lpTitle is zero.
        STARTUPINFOA si = p.startup;
        EXPECT_EQ(sizeof(STARTUPINFOEXA), si.cb);
        EXPECT_NE(nullptr, si.lpTitle);
        si.cb = 0;
        si.lpTitle = nullptr;
        const STARTUPINFOA zero{};
        EXPECT_EQ(0, memcmp(&zero, &si, sizeof(si)));
    }
    for (const sim::Call& call : world.Calls("CreateProcessA")) {
        EXPECT_EQ(2, call.thread);
        EXPECT_EQ(tRun + 2000, call.time);
    }
    // Only the process handles and the job's are kept.
    EXPECT_TRUE(OpenHandlesOf(world, {"thread"}).empty());
    EXPECT_EQ(3u, OpenHandlesOf(world, {"process"}).size());
    EXPECT_EQ(1u, OpenHandlesOf(world, {"job"}).size());

    Pass(world, 5);
    EXPECT_EQ(3u, world.Calls("CreateProcessA").size());

    EXPECT_EQ(0, StopService(world));
    const std::vector<sim::Call> terminations = world.Calls("TerminateProcess");
    ASSERT_EQ(3u, terminations.size());
    for (const sim::Call& call : terminations) {
        EXPECT_EQ(1, call.thread);
        EXPECT_EQ("0", call.args.at(1));
    }
    for (const sim::Process& p : world.Processes()) {
        EXPECT_TRUE(p.terminated) << p.commandLine;
        EXPECT_EQ(0u, p.exitCode);
    }
    EXPECT_EQ(3u, world.Calls("CreateProcessA").size());
    EXPECT_TRUE(world.LiveProcesses().empty());
    EXPECT_TRUE(OpenHandlesOf(world, {"process", "thread", "key", "job"}).empty());
    EXPECT_TRUE(world.ErrorReports().empty());
    EXPECT_EQ((std::vector<DWORD>{105, 108}), EventIds(world));
    EXPECT_EQ(kNormalStates, world.ReportedStates());
}

INSTANTIATE_TEST_SUITE_P(InstallDirectories, FirstPass,
                         ::testing::Values(kInstallDir, "C:\\Tovrin\\"));

TEST(Stop, TerminatesEachChildByItsOwnHandleInTheOrderSdrQdaemonFtpd)
{
    sim::World world;
    Seed(world, Machine{});
    StartService(world);
    Pass(world);
    std::vector<std::string> launched;
    for (const sim::Call& call : world.Calls("CreateProcessA")) {
        launched.push_back(ProcessHandleOf(call));
    }
    ASSERT_EQ(3u, launched.size());

    StopService(world);
    std::vector<std::string> terminated;
    for (const sim::Call& call : world.Calls("TerminateProcess")) {
        terminated.push_back(call.args.at(0));
    }
    EXPECT_EQ(launched, terminated);

    // Each process handle is closed right after its termination attempt; then the handler ends
    // the whole job and leaves it open, and the service thread closes it once it is empty.
    std::vector<std::string> sequence;
    bool stopping = false;
    for (const sim::Call& call : world.Calls()) {
        stopping = stopping || call.fn == "TerminateProcess";
        if (stopping && (call.fn == "TerminateProcess" || call.fn == "CloseHandle" ||
                         call.fn == "TerminateJobObject" || call.fn == "QueryInformationJobObject")) {
            sequence.push_back(std::to_string(call.thread) + " " + call.fn + " " + call.args.at(0));
        }
    }
    std::vector<std::string> expected;
    for (const std::string& h : launched) {
        expected.push_back("1 TerminateProcess " + h);
        expected.push_back("1 CloseHandle " + h);
    }
    const std::string job = world.Calls("CreateJobObjectA").at(0).result;
    expected.insert(expected.end(), {"1 TerminateJobObject " + job,
                                     "2 QueryInformationJobObject " + job, "2 CloseHandle " + job});
    EXPECT_EQ(expected, sequence);
}

// ---- Failed launches -----------------------------------------------------------------

class OneFailingLaunch : public ::testing::TestWithParam<int> {};

// A launch fails when its creation inside the job and its suspended creation both fail.
TEST_P(OneFailingLaunch, GivesOneEventAndOneReportAndIsNeverRetried)
{
    const int failing = GetParam();
    sim::World world;
    Seed(world, Machine{});
    world.Fail("CreateProcessA", failing + 1, ERROR_FILE_NOT_FOUND);
    world.Fail("CreateProcessA", failing + 2, ERROR_FILE_NOT_FOUND);
    StartService(world);

    Pass(world);
    EXPECT_EQ(4u, world.Calls("CreateProcessA").size());
    EXPECT_EQ(2u, world.LiveProcesses().size());
    EXPECT_EQ((std::vector<std::string>{"event 104", "report " + Quoted(kLaunchErrors[failing]),
                                        "last error 2"}),
              FailureSequence(world));
    const std::vector<sim::Event> events = world.Events();
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(104u, events[1].id);
    EXPECT_EQ(EVENTLOG_ERROR_TYPE, events[1].type);
    EXPECT_TRUE(events[1].strings.empty());
    EXPECT_EQ(2, events[1].thread);

    // Not retried by later passes, nor by the pass that completes after the stop (OnStop
    // clears the failed flag).
    Pass(world, 5);
    StopService(world);
    EXPECT_EQ(4u, world.Calls("CreateProcessA").size());
    EXPECT_EQ(2u, world.Calls("TerminateProcess").size());
    EXPECT_EQ((std::vector<std::string>{kLaunchErrors[failing]}), world.ErrorMessages());
    EXPECT_EQ((std::vector<DWORD>{105, 104, 108}), EventIds(world));
    EXPECT_TRUE(world.LiveProcesses().empty());
    EXPECT_TRUE(OpenHandlesOf(world, {"process", "thread"}).empty());
    EXPECT_EQ(kNormalStates, world.ReportedStates());
}

INSTANTIATE_TEST_SUITE_P(Scripts, OneFailingLaunch, ::testing::Values(0, 1, 2));

// BIN names a folder without perl.exe: each launch fails on its own, in order, once (its
// creation inside the job, then its suspended creation).
TEST(FailedLaunches, AnInterpreterThatIsNotThereFailsEachScriptOnce)
{
    sim::World world;
    Machine machine;
    machine.perlExeExists = false;
    Seed(world, machine);
    StartService(world);
    Pass(world, 4);
    StopService(world);

    const std::vector<sim::Call> creates = world.Calls("CreateProcessA");
    ASSERT_EQ(6u, creates.size());
    for (size_t i = 0; i < creates.size(); i++) {
        EXPECT_EQ(std::to_string(i % 2 == 0 ? EXTENDED_STARTUPINFO_PRESENT : CREATE_SUSPENDED),
                  creates[i].args.at(5));
    }
    EXPECT_TRUE(world.LiveProcesses().empty());
    std::vector<std::string> expected;
    for (const char* text : kLaunchErrors) {
        expected.insert(expected.end(), {"event 104", "report " + Quoted(text),
                                         "last error " + std::to_string(ERROR_FILE_NOT_FOUND)});
    }
    EXPECT_EQ(expected, FailureSequence(world));
    EXPECT_TRUE(world.Calls("TerminateProcess").empty());
    EXPECT_EQ(kNormalStates, world.ReportedStates());
}

// Without an install directory the scripts would run from the root of the current drive:
// nothing is created, and each launch fails on its own with ERROR_DIRECTORY. The directory is
// missing with the product key, or the key's InstallPath is no usable folder.
class NoInstallDirectory : public ::testing::TestWithParam<bool> {};

TEST_P(NoInstallDirectory, CreatesNoProcessAndFailsEachScriptOnce)
{
    const bool productKey = GetParam();
    sim::World world;
    Machine machine;
    machine.productKey = productKey;
    Seed(world, machine);
    if (productKey) {
        world.SetString(kProductKey, "InstallPath", "Tovrin\\scripts");
    }
    StartService(world);
    Pass(world, 3);
    StopService(world);

    EXPECT_TRUE(world.Calls("CreateProcessA").empty());
    std::vector<std::string> expected;
    for (const char* text : kLaunchErrors) {
        expected.insert(expected.end(), {"event 104", "report " + Quoted(text),
                                         "last error " + std::to_string(ERROR_DIRECTORY)});
    }
    std::vector<std::string> failures = FailureSequence(world);
    failures.erase(failures.begin());  // the configuration load's report
    EXPECT_EQ(expected, failures);
    EXPECT_EQ((std::vector<DWORD>{105, 104, 104, 104, 108}), EventIds(world));
    EXPECT_EQ(kNormalStates, world.ReportedStates());
}

INSTANTIATE_TEST_SUITE_P(FailedLaunches, NoInstallDirectory, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "InstallPathUnusable" : "NoProductKey";
                         });

TEST(FailedLaunches, NoInterpreterFoundLaunchesNothingAndOnlyCounts)
{
    sim::World world;
    Machine machine;
    machine.perlKey = false;
    Seed(world, machine);
    StartService(world);
    Pass(world, 3);
    world.SendControl(128);
    StopService(world);

    EXPECT_TRUE(world.Calls("CreateProcessA").empty());
    EXPECT_TRUE(world.Calls("TerminateProcess").empty());
    EXPECT_EQ((std::vector<std::string>{"ActiveWare Perl5 not installed"}), world.ErrorMessages());
    EXPECT_EQ((std::vector<DWORD>{105, 108}), EventIds(world));
    const auto current = world.GetValue(kStatusKey, "Current");
    ASSERT_TRUE(current.has_value());
    EXPECT_EQ(2u + 3u, current->Dword());
}

// ---- Command lines that do not fit -----------------------------------------------------

struct LongLineCase {
    std::string name;
    size_t binLength;           // characters of BIN
    size_t dirLength;           // characters of the install directory
    std::vector<int> launched;  // scripts whose line fits and that are launched
    bool binRead = true;        // false: BIN is too long for the interpreter's path
};

// A BIN text of `n` characters: a drive and a folder name.
std::string PathOf(size_t n, char c)
{
    return "C:\\" + std::string(n - 3, c);
}

// A line is the interpreter path (BIN and "\perl.exe"), the install directory, the script's
// file name, four quotes, a blank and a backslash. With a 39-character install directory, a
// BIN of 963 characters gives sdr.pl a line of exactly 1023 characters, ftpd.pl one of 1024;
// one of 959 gives qdaemon.pl, the longest name, exactly 1023.
std::vector<LongLineCase> LongLineCases()
{
    // clang-format off
    return {
        {"SdrLineOf1023CharactersFitsFtpdOf1024DoesNot",             963,  39,   {0}},
        {"QdaemonLineOf1023CharactersFitsAndSoDoTheOthers",          959,  39,   {0, 1, 2}},
        {"InterpreterPathThatFillsItsBufferLeavesNoRoomForAnyLine",  1014, 11,   {}},
        {"BinTooLongForTheInterpreterPathIsAFailedReadOfBin",        1015, 39,   {},        false},
        {"LongestBinIsAFailedReadOfBin",                             1023, 39,   {},        false},
        {"LongInstallDirectoryIsNeverLaunched",                      11,   1010, {}},
    };
    // clang-format on
}

class LongCommandLine : public ::testing::TestWithParam<LongLineCase> {};

TEST_P(LongCommandLine, IsRefusedAsAFailedLaunchInsteadOfBeingCut)
{
    const LongLineCase& c = GetParam();
    sim::World world;
    Machine machine;
    machine.perlBin = PathOf(c.binLength, 'p');
    machine.installDir = PathOf(c.dirLength, 'd');
    Seed(world, machine);
    // Were a cut path launched, an interpreter by that name would be found.
    world.AddFile(PerlExe(machine).substr(0, 1023));
    StartService(world);
    Pass(world, 3);
    StopService(world);

    if (!c.binRead) {
        EXPECT_TRUE(world.Calls("CreateProcessA").empty());
        EXPECT_TRUE(FailureSequence(world).size() == 1u) << "one report, no event 104";
        EXPECT_EQ((std::vector<std::string>{"Failed to get value for ActiveWare Perl5 Bin"}),
                  world.ErrorMessages());
        EXPECT_EQ(SERVICE_STOPPED, world.ReportedStates().back());
        return;
    }
    const std::string perlExe = PerlExe(machine);
    std::vector<std::string> expectedLines;
    std::vector<std::string> expectedFailures;
    for (int i = 0; i < 3; i++) {
        const std::string line = CommandLine(perlExe, machine.installDir, kScripts[i]);
        const bool fits = std::find(c.launched.begin(), c.launched.end(), i) != c.launched.end();
        EXPECT_EQ(fits, line.size() + 1 <= 1024) << kScripts[i] << " line of " << line.size();
        if (fits) {
            expectedLines.push_back(line);
        } else {
            expectedFailures.push_back("event 104");
            expectedFailures.push_back("report " + Quoted(kLaunchErrors[i]));
            expectedFailures.push_back("last error " + std::to_string(ERROR_FILENAME_EXCED_RANGE));
        }
    }
    std::vector<std::string> lines;
    for (const sim::Call& call : world.Calls("CreateProcessA")) {
        lines.push_back(call.args.at(1));
    }
    std::vector<std::string> quotedLines;
    for (const std::string& line : expectedLines) {
        quotedLines.push_back(Quoted(line));
    }
    EXPECT_EQ(quotedLines, lines);
    EXPECT_EQ(expectedLines, CommandLines(world));
    EXPECT_EQ(expectedFailures, FailureSequence(world));
    EXPECT_TRUE(world.LiveProcesses().empty());
    EXPECT_EQ(SERVICE_STOPPED, world.ReportedStates().back());
}

INSTANTIATE_TEST_SUITE_P(Lengths, LongCommandLine, ::testing::ValuesIn(LongLineCases()),
                         [](const ::testing::TestParamInfo<LongLineCase>& info) {
                             return info.param.name;
                         });

// ---- Children at stop -----------------------------------------------------------------

// How a child fares at the stop. Windows refuses to terminate a process that has already
// ended (ERROR_ACCESS_DENIED), Wine does not: either way a child that ended by itself, before
// the stop or while TerminateProcess was under way, is no failure. A live child that cannot be
// terminated is one, and the job's close at the end of the stop ends it all the same.
enum class Ending { EndedBeforeTheStop, EndsDuringTheCall, AliveButRefused };

struct StopCase {
    int script;
    Ending ending;
    bool wine;
};

class ChildAtStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(ChildAtStop, IsAFailureOnlyWhenItWasAliveAndCouldNotBeTerminated)
{
    const StopCase& c = GetParam();
    sim::World world;
    world.BehaveAsWine(c.wine);
    Seed(world, Machine{});
    StartService(world);
    Pass(world);
    ASSERT_EQ(3u, world.Processes().size());
    const DWORD pid = world.Processes()[c.script].pid;
    int bp = 0;
    if (c.ending == Ending::EndedBeforeTheStop) {
        world.ExitChild(pid, 3);
        Pass(world, 2);  // not noticed, not restarted
        EXPECT_EQ(3u, world.Calls("CreateProcessA").size());
    } else if (c.ending == Ending::EndsDuringTheCall) {
        const std::string handle = ProcessHandleOf(world.Calls("CreateProcessA").at(c.script));
        bp = world.BreakAt("TerminateProcess",
                           [handle](const sim::Call& call) { return call.args.at(0) == handle; });
    } else {
        world.Fail("TerminateProcess", c.script + 1, ERROR_ACCESS_DENIED);
    }

    world.SendControl(SERVICE_CONTROL_STOP);
    if (bp != 0) {
        ASSERT_TRUE(world.IsParked(bp));
        world.ExitChild(pid, 3);
        world.Resume(bp);
    }
    EXPECT_TRUE(world.RunUntilMainReturns(10000, 500));

    EXPECT_EQ(3u, world.Calls("TerminateProcess").size());
    EXPECT_EQ((std::vector<DWORD>{105, 108}), EventIds(world));
    EXPECT_TRUE(OpenHandlesOf(world, {"process", "thread", "job"}).empty());
    EXPECT_TRUE(world.LiveProcesses().empty());
    EXPECT_EQ(3u, world.Calls("CreateProcessA").size());
    if (c.ending != Ending::AliveButRefused) {
        EXPECT_TRUE(world.ErrorMessages().empty());
        EXPECT_TRUE(FailureSequence(world).empty());
        return;
    }
    EXPECT_EQ((std::vector<std::string>{kTerminateErrors[c.script]}), world.ErrorMessages());
    EXPECT_EQ((std::vector<std::string>{"report " + Quoted(kTerminateErrors[c.script]),
                                        "last error " + std::to_string(ERROR_ACCESS_DENIED)}),
              FailureSequence(world));
    EXPECT_TRUE(world.Processes()[c.script].endedByJob);
}

std::vector<StopCase> StopCases()
{
    std::vector<StopCase> cases;
    for (bool wine : {false, true}) {
        for (Ending ending :
             {Ending::EndedBeforeTheStop, Ending::EndsDuringTheCall, Ending::AliveButRefused}) {
            for (int script = 0; script < 3; script++) {
                cases.push_back({script, ending, wine});
            }
        }
    }
    return cases;
}

std::string StopCaseName(const ::testing::TestParamInfo<StopCase>& info)
{
    static const char* const endings[] = {"EndedBeforeTheStop", "EndsDuringTheCall",
                                          "AliveButRefused"};
    return std::string(info.param.wine ? "Wine" : "Windows") +
           endings[static_cast<int>(info.param.ending)] + kScriptNames[info.param.script];
}

INSTANTIATE_TEST_SUITE_P(Scripts, ChildAtStop, ::testing::ValuesIn(StopCases()), StopCaseName);

// ---- The stop against the loop ---------------------------------------------------------

// The stop comes after `passes` passes, in the middle of a pause. The pass under way completes
// after OnStop: it launches nothing (not even the
// scripts that were never tried), and still advances the counter; a status request made while
// the service reports STOP_PENDING could show it, but the control manager refuses every
// control then, on Windows and on Wine alike, so the count is never saved.
class StopAfterPasses : public ::testing::TestWithParam<int> {};

TEST_P(StopAfterPasses, TheLastPassLaunchesNothingAndTheStopRefusesRequests)
{
    const int passes = GetParam();
    sim::World world;
    Seed(world, Machine{});
    StartService(world);
    Pass(world, passes);
    world.AdvanceClock(700);
    const size_t launched = world.Calls("CreateProcessA").size();
    EXPECT_EQ(passes == 0 ? 0u : 3u, launched);

    world.SendControl(SERVICE_CONTROL_STOP);
    const int finalReport =
        world.BreakAt("SetServiceStatus", [](const sim::Call& call) { return call.thread == 2; });
    world.AdvanceClock(1300);
    ASSERT_TRUE(world.IsParked(finalReport));
    EXPECT_EQ(DWORD(ERROR_SERVICE_CANNOT_ACCEPT_CTRL), world.SendControl(128));
    world.Resume(finalReport);
    world.WaitMainExit();

    EXPECT_EQ(launched, world.Calls("CreateProcessA").size());
    EXPECT_EQ(launched, world.Calls("TerminateProcess").size());
    EXPECT_TRUE(world.LiveProcesses().empty());
    EXPECT_FALSE(world.GetValue(kStatusKey, "Current").has_value());
    EXPECT_EQ(SERVICE_STOPPED, world.ReportedStates().back());
}

INSTANTIATE_TEST_SUITE_P(Passes, StopAfterPasses, ::testing::Values(0, 1, 3));

// A stop handled while a launch is inside CreateProcessA, the service thread held before or
// after the call: OnStop waits for the launch step, then terminates the child it stored, and
// the rest of the step launches nothing.
class StopDuringLaunch : public ::testing::TestWithParam<bool> {};

TEST_P(StopDuringLaunch, TerminatesTheChildBeingLaunchedAndLaunchesNoMore)
{
    sim::World world;
    Seed(world, Machine{});
    StartService(world);
    const int bp = world.BreakAt("CreateProcessA", nullptr, GetParam());
    world.AdvanceClock(2000);
    ASSERT_TRUE(world.IsParked(bp));
    world.SendControl(SERVICE_CONTROL_STOP);  // blocks in OnStop behind the launch
    world.Resume(bp);
    EXPECT_TRUE(world.RunUntilMainReturns(10000, 500));

    EXPECT_EQ(1u, world.Calls("CreateProcessA").size());
    EXPECT_EQ(1u, world.Calls("TerminateProcess").size());
    EXPECT_TRUE(world.LiveProcesses().empty());
    EXPECT_TRUE(OpenHandlesOf(world, {"process", "thread"}).empty());
    EXPECT_EQ(SERVICE_STOPPED, world.ReportedStates().back());
}

INSTANTIATE_TEST_SUITE_P(Holds, StopDuringLaunch, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "AfterTheCall" : "BeforeTheCall";
                         });

// Event 108 is written while the stop still holds the status lock, so the service thread, which
// waits by then to report SERVICE_STOPPED, reports it only after 108: on Windows, and on Wine,
// whose control thread would otherwise still be writing 108 when main ends the object.
class StopAgainstTheFinalReport : public ::testing::TestWithParam<unittest::ControlManager> {};

TEST_P(StopAgainstTheFinalReport, Event108ComesBeforeServiceStopped)
{
    sim::World world;
    unittest::UseControlManager(world, GetParam());
    Seed(world, Machine{});
    StartService(world);
    Pass(world);
    const int bp = world.BreakAt("ReportEventA", EventReportOf(108));
    world.SendControl(SERVICE_CONTROL_STOP);
    ASSERT_TRUE(world.IsParked(bp));
    world.AdvanceClock(2000);  // the last pass ends, and the service thread would report
    EXPECT_NE(DWORD(SERVICE_STOPPED), world.ReportedStates().back());

    world.Resume(bp);
    EXPECT_TRUE(world.RunUntilMainReturns(10000, 500));
    size_t event108 = 0, stopped = 0;
    const std::vector<sim::Call> calls = world.Calls();
    for (size_t i = 0; i < calls.size(); i++) {
        if (EventIdOf(calls[i]) == 108) {
            event108 = i;
        }
        if (ReportedState(calls[i]) == SERVICE_STOPPED) {
            stopped = i;
        }
    }
    EXPECT_LT(event108, stopped);
    EXPECT_EQ(world.HandlerThread(), calls[event108].thread);
    EXPECT_EQ(SERVICE_STOPPED, world.ReportedStates().back());
}

INSTANTIATE_TEST_SUITE_P(ControlManagers, StopAgainstTheFinalReport, unittest::EachControlManager(),
                         unittest::ControlManagerName);

// OnStop takes every script back from Launch failed to Not tried and leaves Stopped scripts
// stopped (started flag TRUE); with no handle stored it terminates nothing.
class StopWithoutHandles : public ::testing::TestWithParam<BOOL> {};

TEST_P(StopWithoutHandles, ClearsTheFailedFlagsAndKeepsTheStartedFlags)
{
    const BOOL started = GetParam();
    sim::World world;
    CSdrService service;
    BOOL* startedFlags[3] = {&service.m_bSdrStarted, &service.m_bQdaemonStarted,
                             &service.m_bFtpdStarted};
    BOOL* failedFlags[3] = {&service.m_bSdrFailed, &service.m_bQdaemonFailed,
                            &service.m_bFtpdFailed};
    for (int i = 0; i < 3; i++) {
        *startedFlags[i] = started;
        *failedFlags[i] = !started;
    }

    service.OnStop();

    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(started, *startedFlags[i]) << kScripts[i];
        EXPECT_EQ(FALSE, *failedFlags[i]) << kScripts[i];
    }
    EXPECT_TRUE(world.Calls("TerminateProcess").empty());
    EXPECT_TRUE(world.ErrorReports().empty());
}

INSTANTIATE_TEST_SUITE_P(Stop, StopWithoutHandles, ::testing::Values(FALSE, TRUE),
                         [](const ::testing::TestParamInfo<BOOL>& info) {
                             return info.param ? "Started" : "Failed";
                         });

TEST(Run, EnteredWithTheRunFlagDownReturnsAtOnce)
{
    sim::World world;
    Seed(world, Machine{});
    CSdrService service;
    service.OnInit();
    ASSERT_TRUE(service.m_bPerlFound);
    const LONG before = service.m_lCurrent;

    service.Run();

    EXPECT_TRUE(world.Calls("Sleep").empty());
    EXPECT_TRUE(world.Calls("CreateProcessA").empty());
    EXPECT_EQ(before, service.m_lCurrent);
}

}  // namespace
