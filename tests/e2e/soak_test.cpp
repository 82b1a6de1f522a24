// A short soak of the real build on Wine's control manager: a few start/stop cycles driven by
// tools/soak.exe, one with the stop at each kind of moment (right after SERVICE_RUNNING, in the
// first pause, around the launch pass, long after), each in a random place within its kind.
// Whatever the moment, the service reaches SERVICE_STOPPED with exit code 0 and no interpreter
// outlives it. `make soak` runs the same cycles a hundred times.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "WineHarness.h"

namespace {

using namespace wine;

const char kProductRoot[] = "HKLM\\SOFTWARE\\Tovrin Systems";
const char kPerlRoot[] = "HKLM\\SOFTWARE\\ActiveWare";
const char kScriptDir[] = "C:\\Soak Scripts";  // InstallPath, with a blank
const char kPerlBin[] = "C:\\Soak Perl\\bin";
const char kFakePerlLog[] = "C:\\Soak Perl\\bin\\fakeperl.log";

// One line of `soak run`, as the tool prints it for each cycle.
struct Cycle {
    std::string line;
    std::string moment;
    long stopAt = 0;  // ms after SERVICE_RUNNING
    std::string state;
    long stopMs = 0;
    unsigned long exitCode = 0;
    int launched = -1;
    int perlAlive = -1;
    int left = -1;  // every process the cycle made and left alive, perl.exe among them
};

std::vector<Cycle> ParseCycles(const std::string& out)
{
    static const std::regex kLine(
        R"(^cycle \d+/\d+ (\S+) stop at \+(\d+) ms -> (\S+) in (\d+) ms \(pause left -?\d+ ms\) )"
        R"(exit (\d+) launched (\d+) perl alive (\d+) left (\d+))");
    std::vector<Cycle> cycles;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        std::smatch m;
        if (!std::regex_search(line, m, kLine)) {
            continue;
        }
        Cycle cycle;
        cycle.line = line;
        cycle.moment = m[1];
        cycle.stopAt = std::stol(m[2]);
        cycle.state = m[3];
        cycle.stopMs = std::stol(m[4]);
        cycle.exitCode = std::stoul(m[5]);
        cycle.launched = std::stoi(m[6]);
        cycle.perlAlive = std::stoi(m[7]);
        cycle.left = std::stoi(m[8]);
        cycles.push_back(cycle);
    }
    return cycles;
}

class Soak : public WineTest {
protected:
    void SetUp() override
    {
        WineTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        TrackProcessName(product::kInterpreterName);
        std::error_code ec;
        std::filesystem::remove(Paths::UnixPathOf(kFakePerlLog), ec);
        // sdr.pl starts a process of its own, as a script's system() would.
        ASSERT_TRUE(LayOutInterpreter(kScriptDir, kPerlBin, true));
        SvcResult created = CreateService(kServiceName, Quoted(ProductExe()));
        ASSERT_TRUE(created.ok) << created.Describe();
    }

    void TearDown() override
    {
        WineTest::TearDown();  // stops and deletes the service, kills leftover interpreters
        RegDeleteKey(kProductRoot);
        RegDeleteKey(kPerlRoot);
    }
};

TEST_F(Soak, EveryStopMomentEndsStoppedWithNoInterpreterLeft)
{
    const unsigned seed = std::random_device()() | 1u;
    SCOPED_TRACE("soak seed " + std::to_string(seed));
    RunOptions options;
    options.timeout = 300s;
    ProcessResult run =
        RunTool("soak", {"run", kServiceName, "4", std::to_string(seed), kFakePerlLog}, options);
    std::vector<Cycle> cycles = ParseCycles(run.out);
    ASSERT_EQ(cycles.size(), 4u) << run.Describe();

    std::set<std::string> moments;
    for (const Cycle& cycle : cycles) {
        SCOPED_TRACE(cycle.line);
        moments.insert(cycle.moment);
        EXPECT_EQ(cycle.state, "STOPPED");
        EXPECT_EQ(cycle.exitCode, 0u);
        EXPECT_EQ(cycle.perlAlive, 0) << "interpreters outlived the service";
        EXPECT_EQ(cycle.left, 0) << "processes the scripts' trees made outlived the service";
        // The last pass (up to a pause of 2 s) and the wait for the job to empty (at most
        // 3 s), with room for a loaded machine.
        EXPECT_LT(cycle.stopMs, 6000);
        if (cycle.moment == "right-after") {
            EXPECT_EQ(cycle.launched, 0) << "a script was launched after the stop request";
        }
        if (cycle.moment == "long-after") {
            EXPECT_EQ(cycle.launched, 3);
        }
    }
    EXPECT_EQ(moments,
              (std::set<std::string>{"right-after", "first-pause", "launch-pass", "long-after"}));
    EXPECT_TRUE(run.Succeeded()) << run.Describe();

    // What an administrator's tools show afterwards, independently of the soak tool.
    EXPECT_TRUE(ProcessesNamed(product::kInterpreterName).empty());
    EXPECT_TRUE(ProcessesNamed(product::kExeName).empty());
    SvcResult query = svcctl::Query(kServiceName);
    ASSERT_TRUE(query.status) << query.Describe();
    EXPECT_EQ(query.status->state, kStopped);
    size_t scripts = 0;  // the records of the scripts, not of the children sdr.pl started
    for (const FakePerlRecord& record : ReadFakePerlLog(kFakePerlLog)) {
        scripts += record.commandLine.find(" --child") == std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(scripts, static_cast<size_t>(cycles[0].launched + cycles[1].launched +
                                           cycles[2].launched + cycles[3].launched));
}

}  // namespace
