// A case's setup on a control manager that gives transient answers: a start refused with 1055
// while the database is locked, a creation refused with 1072 or 1073 for a name just deleted.
// The setup waits them out and tries again within its limit; beyond it the case is "setup
// failed" and the run exits with 2; a case whose result is such an answer keeps it. The whole
// table runs as the kit runs it on a machine, against the simulator, whose failure plan gives
// the answers to one case while the others run as ever; the simulated clock stands for the
// waits.
#include <gtest/gtest.h>
#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "Contract.h"
#include "Run.h"
#include "World.h"
#include "output_Capture.h"

namespace {

using contract::Case;

constexpr int kEvery = 0;  // the answer lasts: every call from the first one planned on

struct Row {
    const char* name;
    const char* caseName;  // the case that meets the answers, by its name in the table
    const char* fn;        // CreateServiceA or StartServiceA (each start of the probe)
    DWORD error;
    int from;   // the first call of `fn` in the case that gets the answer, counting from 1
    int times;  // how many calls in a row get it, or kEvery
    const char* verdict;  // the case's verdict on the kit's short line
    const char* result;   // a part of the case's result that must be there, or ""
};

// What a run gave: each case's short verdict by name, and the exit code.
struct KitRun {
    std::map<std::string, std::string> verdicts;
    int exitCode = -1;
    std::string output;

    std::string VerdictOf(const std::string& name) const
    {
        auto it = verdicts.find(name);
        return it != verdicts.end() ? it->second : "(no line)";
    }
};

// The short lines read "  <verdict, padded to 16> <case>".
KitRun RunKit(const std::vector<Case>& cases)
{
    KitRun run;
    capture::Output output;
    run.exitCode = contract::RunReal(cases, "", false, "", "");
    run.output = output.Take().out;
    size_t at = 0;
    while (at < run.output.size()) {
        size_t end = run.output.find('\n', at);
        end = end == std::string::npos ? run.output.size() : end;
        const std::string line = run.output.substr(at, end - at);
        at = end + 1;
        if (line.size() > 19 && line.compare(0, 2, "  ") == 0 && line[2] != ' ') {
            std::string verdict = line.substr(2, 16);
            verdict.erase(verdict.find_last_not_of(' ') + 1);
            run.verdicts[line.substr(19)] = verdict;
        }
    }
    return run;
}

// The planned case: the row's answers in its world, and what it saw.
struct Planned {
    const Row* row = nullptr;
    Case original{};
    std::string result;
    uint64_t began = 0, ended = 0;
    std::vector<sim::Call> calls;
};
Planned g_planned;

std::string RunPlanned(contract::Fixture& fx)
{
    sim::World& world = sim::World::Current();
    const Row& row = *g_planned.row;
    if (row.times == kEvery) {
        world.Fail({row.fn, row.from, row.error, true});
    }
    for (int i = 0; i < row.times; i++) {
        world.Fail({row.fn, row.from + i, row.error, false});
    }
    g_planned.began = world.Now();
    g_planned.result = g_planned.original.run(fx);
    g_planned.ended = world.Now();
    g_planned.calls = world.Calls();
    return g_planned.result;
}

// When the setup's call got through: the first creation the plan let pass, or the first call of
// the probe's process (a start refused starts no process).
uint64_t GotThrough(const Row& row)
{
    const bool create = std::string(row.fn) == "CreateServiceA";
    for (const sim::Call& call : g_planned.calls) {
        if (create ? call.fn == "CreateServiceA" && !call.injected : call.thread == 1) {
            return call.time;
        }
    }
    return 0;
}

class SetupRetry : public testing::TestWithParam<Row> {
protected:
    // The table as it runs with no answer planned: every case agrees or cannot be observed.
    static const KitRun& Unplanned()
    {
        static const KitRun run = RunKit(contract::Cases());
        return run;
    }
};

TEST_P(SetupRetry, TransientAnswersGiveTheCaseItsVerdictAndLeaveTheOthersAlone)
{
    const Row& row = GetParam();
    ASSERT_EQ(0, Unplanned().exitCode) << Unplanned().output;
    std::vector<Case> cases = contract::Cases();
    bool found = false;
    for (Case& c : cases) {
        if (std::string(c.name) == row.caseName) {
            g_planned = Planned();
            g_planned.row = &row;
            g_planned.original = c;
            c.run = RunPlanned;
            found = true;
        }
    }
    ASSERT_TRUE(found) << "no case named " << row.caseName;

    const KitRun run = RunKit(cases);

    EXPECT_EQ(row.verdict, run.VerdictOf(row.caseName)) << g_planned.result;
    if (*row.result != '\0') {
        EXPECT_NE(std::string::npos, g_planned.result.find(row.result)) << g_planned.result;
    }
    for (const auto& [name, verdict] : Unplanned().verdicts) {
        if (name != row.caseName) {
            EXPECT_EQ(verdict, run.VerdictOf(name)) << "a case after the planned one: " << name;
        }
    }
    const std::string verdict = row.verdict;
    EXPECT_EQ(verdict == "NO" ? 1 : verdict == "setup failed" ? 2 : 0, run.exitCode) << run.output;
    if (verdict == "yes" && row.from == 1) {
        // A control manager still starting its services takes longer than a moment: the setup
        // lets at least 100 ms pass before each new try.
        const uint64_t through = GotThrough(row);
        EXPECT_GE(through, g_planned.began + 100 * row.times);
        EXPECT_LE(through, g_planned.began + contract::kSetupWaitMs);
    }
    if (verdict == "setup failed") {
        EXPECT_GE(g_planned.ended - g_planned.began, contract::kSetupWaitMs) << "gave up early";
        EXPECT_LT(g_planned.ended - g_planned.began, 2 * contract::kSetupWaitMs);
    }
}

constexpr DWORD kLocked = ERROR_SERVICE_DATABASE_LOCKED;           // 1055
constexpr DWORD kMarked = ERROR_SERVICE_MARKED_FOR_DELETE;         // 1072
constexpr DWORD kExists = ERROR_SERVICE_EXISTS;                    // 1073
constexpr char kRunning[] = "DeleteService on a running service";  // creates and starts the probe
constexpr char kReturn[] = "the dispatcher returns after SERVICE_STOPPED and not before";
constexpr char kNoHandler[] = "ServiceMain returning without registering a handler";
constexpr char kNoStatus[] = "a service process that ends without reporting a status";
constexpr char kTwice[] = "DeleteService twice on a stopped service";
constexpr char kCase[] = "service names in another letter case";
constexpr char kProcessEnd[] = "a process's end releases its handles to a deleted service";

INSTANTIATE_TEST_SUITE_P(
    Answers, SetupRetry,
    testing::Values(
        // Met a few times, then gone: the case gives its normal result.
        Row{"StartLockedThrice", kRunning, "StartServiceA", kLocked, 1, 3, "yes", ""},
        Row{"StartLockedThriceWhereTheStartAnswers", kNoHandler, "StartServiceA", kLocked, 1, 3,
            "yes", "start: err=0 "},
        Row{"StartLockedThriceForAServiceThatNeverReports", kNoStatus, "StartServiceA", kLocked, 1,
            3, "yes", "start: err=1053;"},
        Row{"CreateMarkedForDeleteThrice", kTwice, "CreateServiceA", kMarked, 1, 3, "yes", ""},
        Row{"CreateExistsThriceThenTheCaseOwnExistsStays", kCase, "CreateServiceA", kExists, 1, 3,
            "yes", "create in lower case: err=1073"},
        Row{"CreateExistsThriceBeforeAStart", kReturn, "CreateServiceA", kExists, 1, 3, "yes", ""},
        // Lasting beyond the setup's limit: a setup failure, which names the answer.
        Row{"StartLockedThroughout", kReturn, "StartServiceA", kLocked, 1, kEvery, "setup failed",
            "setup: start err=1055"},
        Row{"StartLockedThroughoutForARunningCase", kRunning, "StartServiceA", kLocked, 1, kEvery,
            "setup failed", "setup: the probe did not run"},
        Row{"StartLockedThroughoutWhereTheStartAnswers", kNoHandler, "StartServiceA", kLocked, 1,
            kEvery, "setup failed", "setup: start err=1055"},
        Row{"StartLockedThroughoutForAServiceThatNeverReports", kNoStatus, "StartServiceA", kLocked,
            1, kEvery, "setup failed", "setup: start err=1055"},
        Row{"CreateMarkedForDeleteThroughout", kTwice, "CreateServiceA", kMarked, 1, kEvery,
            "setup failed", "setup: create err=1072"},
        Row{"CreateExistsThroughout", kReturn, "CreateServiceA", kExists, 1, kEvery, "setup failed",
            "setup: create err=1073"},
        // The answer to a creation that is the case's result, past its setup: kept, not tried
        // again into a success.
        Row{"CreateAfterTheDeleteAnswersMarkedForDelete", kTwice, "CreateServiceA", kMarked, 3, 1,
            "NO", "once it is closed: gone=1, create err=1072"},
        Row{"CreateAfterTheProcessEndAnswersExists", kProcessEnd, "CreateServiceA", kExists, 3, 1,
            "NO", "once the helper has ended: gone=1, create err=1073"}),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
