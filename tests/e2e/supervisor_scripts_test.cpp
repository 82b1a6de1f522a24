// The content manager service under Wine's control manager, installed with "-i": the three
// scripts under the stand-in interpreter, the saved counter, the error reports in KVERROR.log,
// and no interpreter left once the service has stopped. The scripts' command lines, folder and
// job, the stop that leaves no process of the service's tree, the counter saved on 128, an
// unknown code refused, and the service's process ended from outside are the check kit's steps
// (run on Wine by contract_test.cpp); these tests keep the exact timings, Wine's event trace
// and the failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "WineHarness.h"

namespace {

using namespace wine;
using Clock = std::chrono::steady_clock;

using product::kEventSourceKey;
using product::kInterpreterName;
using product::kPerlKey;
using product::kProductKey;
using product::kScripts;
using product::kStatusKey;

// What the tests remove of the registry: the product's and the interpreter's keys, whole.
const char kProductRoot[] = "HKLM\\SOFTWARE\\Tovrin Systems";
const char kPerlRoot[] = "HKLM\\SOFTWARE\\ActiveWare";

const char kScriptDir[] = "C:\\Quenvar Content\\bin";  // InstallPath, with a blank
const char kPerlBin[] = "C:\\Active Perl\\bin";        // BIN, holding the stand-in perl.exe
const char kEmptyBin[] = "C:\\Perl Missing\\bin";      // BIN, a folder without perl.exe
const char kFakePerlLog[] = "C:\\Active Perl\\bin\\fakeperl.log";
const char kKVErrorLog[] = "C:\\tovrin\\KVERROR.log";  // beside the copied KVERROR.dll

constexpr uint32_t kStartType = product::kInstalledStartType;  // the counter begins there
constexpr Millis kPass = 2000ms;

// A service start as the test saw it: the start was asked for at `requested`, and RUNNING was
// seen at `running`; the supervisor's first pause began in between.
struct Started {
    ServiceStatus status;
    Clock::time_point requested;
    Clock::time_point running;
};

// The texts of the product's InstallPath and the interpreter's BIN a test starts from; nullptr
// for a key that is not there.
struct Keys {
    const char* installPath;
    const char* bin;
};
const Keys kBothKeys = {kScriptDir, kPerlBin};

long long MillisBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration_cast<Millis>(to - from).count();
}

class Supervisor : public WineTest {
protected:
    void SetUp() override
    {
        WineTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        TrackProcessName(kInterpreterName);
        TrackService(kServiceName);
        RemoveLeftovers();  // of a run that did not get to its own clean-up
        std::filesystem::create_directories(Paths::UnixPathOf(kScriptDir));
        std::filesystem::create_directories(Paths::UnixPathOf(kEmptyBin));
        ASSERT_TRUE(CopyIntoPrefix(Paths::Tool("fakeperl"),
                                   std::string(kPerlBin) + "\\" + kInterpreterName));
    }

    void TearDown() override { RemoveLeftovers(); }

    void RemoveLeftovers()
    {
        WineTest::TearDown();  // stops and deletes the service, kills leftover interpreters
        for (const std::string& key :
             {kEventSourceKey, std::string(kProductRoot), std::string(kPerlRoot)}) {
            RegDeleteKey(key);
        }
        for (const char* log : {kFakePerlLog, kKVErrorLog}) {
            EXPECT_TRUE(RemoveFromPrefix(log)) << log;
        }
        for (const char* script : kScripts) {
            RemoveFromPrefix(std::string(kScriptDir) + "\\" + script);
        }
        TrackProcessName(kInterpreterName);
        TrackService(kServiceName);
    }

    // Writes the keys, marks the event trace, installs the service with its own "-i" and
    // starts it; the test goes on once the service runs in a process of its own.
    void Begin(const Keys& keys)
    {
        if (keys.installPath != nullptr) {
            ASSERT_TRUE(RegAdd(kProductKey, "InstallPath", "REG_SZ", keys.installPath).Succeeded());
        }
        if (keys.bin != nullptr) {
            ASSERT_TRUE(RegAdd(kPerlKey, "BIN", "REG_SZ", keys.bin).Succeeded());
        }
        m_mark = EventTrace::Now();
        m_started = InstallAndStart();
        ASSERT_NE(m_started.status.pid, 0u);
    }

    // The service's process, and the events it reported since Begin().
    uint32_t Pid() const { return m_started.status.pid; }
    std::vector<TracedEvent> ServiceEvents() const
    {
        return OfProcess(EventTrace::Since(m_mark), Pid());
    }

    // Installs the service with its own "-i" and starts it through the control manager.
    static Started InstallAndStart()
    {
        Started started;
        RunOptions options;
        options.cwd = InstallDirUnix();
        ProcessResult install = RunWine(ProductExe(), {"-i"}, options);
        EXPECT_TRUE(install.Succeeded()) << install.Describe();
        started.requested = Clock::now();
        SvcResult start = svcctl::Start(kServiceName);
        EXPECT_TRUE(start.ok) << start.Describe();
        SvcResult running = svcctl::Wait(kServiceName, kRunning, 30s);
        started.running = Clock::now();
        EXPECT_TRUE(running.ok && running.status) << running.Describe();
        started.status = running.status.value_or(ServiceStatus{});
        return started;
    }

    // Stops the service, expecting a clean stop, and waits until its process is gone.
    static void StopAndWaitForTheProcess(uint32_t pid)
    {
        SvcResult stop = svcctl::Stop(kServiceName);
        ASSERT_TRUE(stop.ok) << stop.Describe();
        SvcResult stopped = svcctl::Wait(kServiceName, kStopped, 30s);
        ASSERT_TRUE(stopped.ok && stopped.status) << stopped.Describe();
        EXPECT_EQ(stopped.status->exitCode, 0u);
        EXPECT_TRUE(WaitUntil([pid] { return !IsProcessAlive(pid); }, 30s))
            << "the service process " << pid << " is still alive after SERVICE_STOPPED";
    }

    // Starts the service again after its process `killed` was ended from outside; the new
    // process's id once it runs, 0 when it does not. Windows' control manager sees the process
    // end and shows the service stopped. Wine 8's does not watch the process: it shows the
    // service running until the next start, which finds the process gone and starts a new one
    // all the same.
    static uint32_t StartAfterTheKill(uint32_t killed)
    {
        SvcResult start = svcctl::Start(kServiceName);
        EXPECT_TRUE(start.ok) << start.Describe();
        uint32_t pid = 0;
        const bool running = WaitUntil(
            [&] {
                SvcResult query = svcctl::Query(kServiceName);
                pid = query.status && query.status->state == kRunning ? query.status->pid : 0;
                return pid != 0 && pid != killed;
            },
            30s);
        return running ? pid : 0;
    }

    // Sends control 128 and reads back "Current"; nullopt when either step fails.
    static std::optional<uint32_t> SaveCounter()
    {
        SvcResult control = svcctl::Control(kServiceName, 128);
        EXPECT_TRUE(control.ok && control.status) << control.Describe();
        if (!control.ok || !control.status || control.status->state != kRunning) {
            return std::nullopt;
        }
        std::optional<RegValue> current = RegQuery(kStatusKey, "Current");
        if (!current) {
            ADD_FAILURE() << "no \"Current\" under " << kStatusKey;
            return std::nullopt;
        }
        EXPECT_EQ(current->type, "REG_DWORD");
        return static_cast<uint32_t>(std::strtoul(current->data.c_str(), nullptr, 16));
    }

    // Saves the counter and checks it against the passes that can have ended by then: at most
    // one per 2 s since the start was asked for, and at least one per pause and a little more
    // since RUNNING was seen.
    static std::optional<uint32_t> SaveCounterCheckingThePasses(const Started& started)
    {
        Clock::time_point sent = Clock::now();
        std::optional<uint32_t> value = SaveCounter();
        Clock::time_point done = Clock::now();
        if (!value) {
            return std::nullopt;
        }
        long long most = MillisBetween(started.requested, done) / kPass.count();
        long long least = std::max(0LL, (MillisBetween(started.running, sent) - 500) / 2100);
        EXPECT_GE(*value, kStartType + least)
            << "after " << MillisBetween(started.running, sent) << " ms of running";
        EXPECT_LE(*value, kStartType + most)
            << "within " << MillisBetween(started.requested, done) << " ms of the start";
        return value;
    }

    // Polls control 128 until the counter reaches `target`, checking every reading.
    static bool WaitForCounter(const Started& started, uint32_t target, Millis timeout)
    {
        return WaitUntil(
            [&] {
                std::optional<uint32_t> value = SaveCounterCheckingThePasses(started);
                return value && *value >= target;
            },
            timeout, 200ms);
    }

    static std::vector<std::string> Messages(const std::vector<KVErrorReport>& reports)
    {
        std::vector<std::string> messages;
        for (const KVErrorReport& report : reports) {
            messages.push_back(report.message);
        }
        return messages;
    }

    // Every report comes from the one source with the numbers 777, 1000 and 1, and begins with
    // its time, in the order written, and the id of the service process `pid`.
    static void ExpectReportLines(const std::vector<KVErrorReport>& reports, uint32_t pid)
    {
        std::string before;
        for (const KVErrorReport& report : reports) {
            SCOPED_TRACE(report.line);
            EXPECT_TRUE(report.wellFormed);
            EXPECT_EQ(report.pid, pid);
            EXPECT_LE(before, report.time);
            before = report.time;
            EXPECT_EQ(report.source, product::kReportSource);
            EXPECT_EQ(report.code, product::kReportCode);
            EXPECT_EQ(report.level, product::kReportLevel);
            EXPECT_EQ(report.count, product::kReportCount);
        }
    }

    // A script whose file says "spawn" makes the stand-in interpreter start a child of its own.
    static void MakeScriptSpawn(const char* script)
    {
        std::ofstream(Paths::UnixPathOf(std::string(kScriptDir) + "\\" + script)) << "spawn\n";
    }

    static std::set<uint32_t> AllPids()
    {
        std::set<uint32_t> pids;
        for (const WinProcess& process : ListProcesses()) {
            pids.insert(process.pid);
        }
        return pids;
    }

    // The processes that are not among `before`, as "pid exe" texts; the lister itself and the
    // runner that reads its exit code aside.
    static std::vector<std::string> NewProcesses(const std::set<uint32_t>& before)
    {
        std::vector<std::string> added;
        for (const WinProcess& process : ListProcesses()) {
            if (before.count(process.pid) == 0 && process.exe != "procs.exe" &&
                process.exe != "exitcode.exe") {
                added.push_back(std::to_string(process.pid) + " " + process.exe);
            }
        }
        return added;
    }

    static std::vector<uint32_t> PerlPids()
    {
        std::vector<uint32_t> pids;
        for (const WinProcess& process : ProcessesNamed(kInterpreterName)) {
            pids.push_back(process.pid);
        }
        std::sort(pids.begin(), pids.end());
        return pids;
    }

    Started m_started;
    EventTrace::Mark m_mark = 0;
};

// Only here: no script before the first pause has passed, none launched twice, and the trace.
TEST_F(Supervisor, LaunchesTheScriptsOnceTheFirstPauseHasPassedAndNotAgain)
{
    ASSERT_NO_FATAL_FAILURE(Begin(kBothKeys));
    const Started& started = m_started;

    std::vector<FakePerlRecord> records;
    std::optional<Clock::time_point> firstSeen;
    ASSERT_TRUE(WaitUntil(
        [&] {
            records = ReadFakePerlLog(kFakePerlLog);
            if (!records.empty() && !firstSeen) {
                firstSeen = Clock::now();
            }
            return records.size() >= 3;
        },
        30s, 20ms))
        << records.size() << " of the three scripts started";
    // No launch before the first 2 s pause has passed.
    EXPECT_GE(MillisBetween(started.requested, *firstSeen), 1900);

    StopAndWaitForTheProcess(started.status.pid);
    EXPECT_EQ(ReadFakePerlLog(kFakePerlLog).size(), 3u) << "a script was launched again";
    std::vector<TracedEvent> events = ServiceEvents();
    EXPECT_EQ(Ids(events), (std::vector<uint32_t>{105, 108})) << Describe(events);
}

// Only here is every process new since the start counted at the stop, recorded or not.
// A script that starts a process of its own (a system() still running at the stop, a helper
// it leaves behind) takes it with it at the stop: every process the scripts' trees made is
// gone, not only the interpreters.
TEST_F(Supervisor, WhatAScriptStartsEndsWithTheStop)
{
    MakeScriptSpawn(kScripts[0]);
    const std::set<uint32_t> before = AllPids();
    ASSERT_NO_FATAL_FAILURE(Begin(kBothKeys));
    std::vector<FakePerlRecord> records;
    ASSERT_TRUE(
        WaitUntil([&] { return (records = ReadFakePerlLog(kFakePerlLog)).size() >= 4; }, 30s, 50ms))
        << records.size() << " of the three scripts and the child of sdr.pl started";

    StopAndWaitForTheProcess(Pid());
    std::vector<std::string> left;
    EXPECT_TRUE(WaitUntil([&] { return (left = NewProcesses(before)).empty(); }, 10s))
        << "left running: " << ::testing::PrintToString(left);
}

// The service's process ended from outside the moment its first, or its second, interpreter
// appears, while the launches are under way: no interpreter is left behind, suspended or running,
// and the next start runs exactly three. (Each script is created inside the job: no moment
// exists in which one is outside it.)
TEST_F(Supervisor, AServiceProcessEndedDuringItsLaunchesLeavesNoInterpreter)
{
    ASSERT_NO_FATAL_FAILURE(Begin(kBothKeys));
    uint32_t pid = Pid();
    for (int round = 0; round < 12; round++) {
        const int appeared = 1 + round % 2;
        SCOPED_TRACE("round " + std::to_string(round) + ", ended at interpreter " +
                     std::to_string(appeared));
        ASSERT_TRUE(KillProcessWhen(pid, kInterpreterName, appeared));
        std::vector<uint32_t> left;
        EXPECT_TRUE(WaitUntil([&] { return (left = PerlPids()).empty(); }, 10s))
            << "left running: " << ::testing::PrintToString(left);
        pid = StartAfterTheKill(pid);
        ASSERT_NE(pid, 0u);
    }
    const size_t launched = ReadFakePerlLog(kFakePerlLog).size();
    ASSERT_TRUE(
        WaitUntil([&] { return ReadFakePerlLog(kFakePerlLog).size() >= launched + 3; }, 30s, 50ms));
    EXPECT_EQ(PerlPids().size(), 3u) << "the next start runs exactly three";
    StopAndWaitForTheProcess(pid);
    EXPECT_TRUE(WaitUntil([] { return PerlPids().empty(); }, 10s));
}

// Only here: the counter pass by pass, the rest of the Status key kept, and the trace of 106.
// Control 128 saves the counter, which starts at the start type and grows by one a pass, and
// leaves the rest of the Status key alone; any other user code is an unsupported request.
TEST_F(Supervisor, ControlCodesSaveTheCounterOrAreReportedAsUnsupported)
{
    ASSERT_NO_FATAL_FAILURE(Begin(kBothKeys));
    ASSERT_TRUE(RegAdd(kStatusKey, "Other", "REG_SZ", "kept").Succeeded());

    std::optional<uint32_t> first = SaveCounterCheckingThePasses(m_started);
    ASSERT_TRUE(first);
    ASSERT_TRUE(WaitForCounter(m_started, *first + 2, 20s)) << "the counter stopped moving";
    std::optional<std::map<std::string, RegValue>> status = RegValues(kStatusKey);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->size(), 2u);
    EXPECT_EQ(status->count("Current"), 1u);
    ASSERT_EQ(status->count("Other"), 1u);
    EXPECT_EQ(status->at("Other").data, "kept");

    SvcResult unsupported = svcctl::Control(kServiceName, 129);
    ASSERT_TRUE(unsupported.ok) << unsupported.Describe();
    std::vector<TracedEvent> events = EventTrace::WaitFor(m_mark, HasEvent(106, Pid()), 10s);

    StopAndWaitForTheProcess(Pid());
    events = ServiceEvents();
    ASSERT_EQ(Ids(events), (std::vector<uint32_t>{105, 106, 108})) << Describe(events);
    EXPECT_EQ(events[1].type, kErrorType);
    EXPECT_EQ(events[1].stringCount, 0);
}

// The stop comes while the first pause runs: the pass that completes after it launches
// nothing, so no interpreter is ever started, and none can outlive the service.
TEST_F(Supervisor, AStopDuringTheFirstPauseLaunchesNothing)
{
    ASSERT_NO_FATAL_FAILURE(Begin(kBothKeys));

    SvcResult stop = svcctl::Stop(kServiceName);
    Clock::time_point stopHandled = Clock::now();  // the control returns after the handler ran
    ASSERT_TRUE(stop.ok) << stop.Describe();
    SvcResult stopped = svcctl::Wait(kServiceName, kStopped, 30s);
    ASSERT_TRUE(stopped.ok && stopped.status) << stopped.Describe();
    EXPECT_EQ(stopped.status->exitCode, 0u);
    ASSERT_TRUE(WaitUntil([&] { return !IsProcessAlive(Pid()); }, 30s));
    EXPECT_TRUE(WaitUntil([] { return PerlPids().empty(); }, 10s))
        << "an interpreter outlived the service";

    if (MillisBetween(m_started.requested, stopHandled) >= kPass.count()) {
        GTEST_SKIP() << "the stop took " << MillisBetween(m_started.requested, stopHandled)
                     << " ms to arrive, after the first pause may have ended";
    }
    std::vector<FakePerlRecord> records = ReadFakePerlLog(kFakePerlLog);
    EXPECT_TRUE(records.empty()) << records.size() << " scripts were launched after the stop";
    std::vector<TracedEvent> events = ServiceEvents();
    EXPECT_EQ(Ids(events), (std::vector<uint32_t>{105, 108})) << Describe(events);
}

// BIN names a folder without perl.exe: each launch fails once, is reported as event 104 and
// in KVERROR.log, and is not tried again, neither while the service runs nor when it stops.
TEST_F(Supervisor, ScriptsThatCannotBeLaunchedAreReportedOnceAndTheServiceGoesOn)
{
    ASSERT_NO_FATAL_FAILURE(Begin({kScriptDir, kEmptyBin}));
    const uint32_t pid = Pid();

    auto threeFailures = [pid](const std::vector<TracedEvent>& all) {
        std::vector<uint32_t> ids = Ids(OfProcess(all, pid));
        return std::count(ids.begin(), ids.end(), 104u) >= 3;
    };
    std::vector<TracedEvent> events = EventTrace::WaitFor(m_mark, threeFailures, 30s);
    ASSERT_TRUE(threeFailures(events)) << Describe(events);
    const std::vector<std::string> launchErrors(std::begin(product::kLaunchErrors),
                                                std::end(product::kLaunchErrors));
    std::vector<KVErrorReport> reports;
    EXPECT_TRUE(WaitUntil(
        [&] { return (reports = ReadKVErrorLog(kKVErrorLog)).size() >= launchErrors.size(); },
        10s));
    EXPECT_EQ(Messages(reports), launchErrors);

    // Two more passes go by without another attempt, and the service is still the one running.
    ASSERT_TRUE(WaitForCounter(m_started, kStartType + 3, 20s));
    SvcResult query = svcctl::Query(kServiceName);
    ASSERT_TRUE(query.status) << query.Describe();
    EXPECT_EQ(query.status->state, kRunning);
    EXPECT_EQ(query.status->pid, pid);

    StopAndWaitForTheProcess(pid);
    events = ServiceEvents();
    ASSERT_EQ(Ids(events), (std::vector<uint32_t>{105, 104, 104, 104, 108})) << Describe(events);
    for (size_t i = 1; i <= 3; i++) {
        SCOPED_TRACE(events[i].Describe());
        EXPECT_EQ(events[i].type, kErrorType);
        EXPECT_EQ(events[i].stringCount, 0);
    }
    reports = ReadKVErrorLog(kKVErrorLog);
    EXPECT_EQ(Messages(reports), launchErrors);
    ExpectReportLines(reports, pid);
    EXPECT_TRUE(PerlPids().empty());
}

// Relative folder texts would be taken from the service's current folder, the system folder:
// "..\\..\\Active Perl\\bin" from C:\\windows\\system32 is the folder that holds the stand-in
// perl.exe. Both count as missing, and nothing is launched.
TEST_F(Supervisor, RelativeFolderTextsAreRefusedAndNothingIsLaunched)
{
    ASSERT_NO_FATAL_FAILURE(Begin({"..\\..\\Quenvar Content\\bin", "..\\..\\Active Perl\\bin"}));

    ASSERT_TRUE(WaitForCounter(m_started, kStartType + 2, 20s)) << "no pass completed";
    std::vector<KVErrorReport> reports = ReadKVErrorLog(kKVErrorLog);
    EXPECT_EQ(Messages(reports),
              (std::vector<std::string>{product::kNoInstallPath, product::kNoBin}));
    ExpectReportLines(reports, Pid());

    StopAndWaitForTheProcess(Pid());
    std::vector<TracedEvent> events = ServiceEvents();
    EXPECT_EQ(Ids(events), (std::vector<uint32_t>{105, 108})) << Describe(events);
    EXPECT_TRUE(ReadFakePerlLog(kFakePerlLog).empty());
    EXPECT_TRUE(PerlPids().empty());
}

// The ANSI read of a BIN whose l has a stroke gives the look-alike folder, the one that holds
// the stand-in perl.exe: the text is refused, reported, and nothing is launched from it.
TEST_F(Supervisor, ABinWithALetterTheCodePageLacksIsRefused)
{
    const std::string bin = "C:\\Active Per\xC5\x82\\bin";  // UTF-8; its look-alike is kPerlBin
    RunOptions options;
    options.env = {"LANG=C.UTF-8", "LC_ALL=C.UTF-8"};  // Wine reads the argument as UTF-8
    ASSERT_TRUE(
        RunWine("reg", {"add", kPerlKey, "/v", "BIN", "/t", "REG_SZ", "/d", bin, "/f"}, options)
            .Succeeded());
    ASSERT_NO_FATAL_FAILURE(Begin({kScriptDir, nullptr}));

    ASSERT_TRUE(WaitForCounter(m_started, kStartType + 2, 20s)) << "no pass completed";
    std::vector<KVErrorReport> reports = ReadKVErrorLog(kKVErrorLog);
    EXPECT_EQ(Messages(reports), (std::vector<std::string>{product::kNoBin}));
    ExpectReportLines(reports, Pid());

    StopAndWaitForTheProcess(Pid());
    EXPECT_EQ(Ids(ServiceEvents()), (std::vector<uint32_t>{105, 108}));
    EXPECT_TRUE(ReadFakePerlLog(kFakePerlLog).empty()) << "the look-alike folder's perl.exe ran";
    EXPECT_TRUE(PerlPids().empty());
}

// Neither the product nor the interpreter is installed: the service reaches RUNNING, reports
// the two missing keys in that order, and only counts its passes.
TEST_F(Supervisor, WithoutTheProductAndPerlKeysTheServiceRunsAndLaunchesNothing)
{
    ASSERT_NO_FATAL_FAILURE(Begin({nullptr, nullptr}));
    EXPECT_EQ(m_started.status.exitCode, 0u);

    ASSERT_TRUE(WaitForCounter(m_started, kStartType + 1, 20s)) << "no pass completed";
    std::vector<KVErrorReport> reports = ReadKVErrorLog(kKVErrorLog);
    EXPECT_EQ(Messages(reports),
              (std::vector<std::string>{product::kNoProductKey, product::kNoPerlKey}));
    ExpectReportLines(reports, Pid());

    StopAndWaitForTheProcess(Pid());
    std::vector<TracedEvent> events = ServiceEvents();
    EXPECT_EQ(Ids(events), (std::vector<uint32_t>{105, 108})) << Describe(events);
    EXPECT_EQ(ReadKVErrorLog(kKVErrorLog).size(), 2u);
    EXPECT_TRUE(ReadFakePerlLog(kFakePerlLog).empty());
    EXPECT_TRUE(PerlPids().empty());
}

}  // namespace
