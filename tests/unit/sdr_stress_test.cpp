// Stress: many service runs with the stop request at randomised moments against the
// supervisor's launches, in the deterministic and the free-running scheduler. Whatever the
// moment, no child outlives the service and SERVICE_STOPPED is the last report.
//
// TOVRIN_STRESS_CYCLES sets the number of runs per mode (default 1000), shared between the
// cases of that mode (one per stop moment, one per way of waiting) so that they run in
// parallel. TOVRIN_STRESS_SEED sets the first seed; every run prints its own on failure. Runs
// of odd seeds behave as Wine (BehaveAsWine), whose control manager passes on a stop sent
// while the service starts; documented Windows refuses it and the controller tries again.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "World.h"
#include "sdr_Machine.h"
#include "sim_Stop.h"

namespace {

using namespace sdrtest;
using simtest::StopWhenAccepted;

unsigned EnvNumber(const char* name, unsigned fallback)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return fallback;
    }
    return static_cast<unsigned>(std::strtoul(value, nullptr, 10));
}

// Runs of one case: the mode's runs shared between its `cases` cases.
unsigned RunsPerCase(unsigned cases)
{
    return (EnvNumber("TOVRIN_STRESS_CYCLES", 1000) + cases - 1) / cases;
}

// Free-running: polls `pred` (which uses the World's accessors) until it holds or `timeoutMs`
// have passed. The polls are a few microseconds apart: close enough for the stop to land near
// the moment waited for, far enough apart to leave the platform's lock to the product.
template <typename Pred>
void Await(Pred pred, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

// What every run must show, however the stop fell.
void CheckRun(const sim::World& world, const std::set<DWORD>& exitedByThemselves)
{
    const std::vector<sim::Call> calls = world.Calls();
    size_t stopped = calls.size(), firstTerminate = calls.size(), event108 = calls.size();
    for (size_t i = 0; i < calls.size(); i++) {
        const sim::Call& call = calls[i];
        if (ReportedState(call) == SERVICE_STOPPED && stopped == calls.size()) {
            stopped = i;
        } else if (call.fn == "TerminateProcess" && firstTerminate == calls.size()) {
            firstTerminate = i;
        } else if (EventIdOf(call) == 108 && event108 == calls.size()) {
            event108 = i;
        }
    }
    ASSERT_LT(stopped, calls.size()) << "no SERVICE_STOPPED report";

    // Every child launched is terminated by its own handle, once, before the final report.
    size_t launched = 0, terminated = 0;
    for (size_t i = 0; i < calls.size(); i++) {
        const sim::Call& call = calls[i];
        if (call.fn == "TerminateProcess") {
            terminated++;
            continue;
        }
        if (call.fn != "CreateProcessA") {
            continue;
        }
        EXPECT_LT(i, firstTerminate) << "launched after OnStop began terminating";
        EXPECT_LT(i, event108) << "launched after event 108";
        const std::string handle = ProcessHandleOf(call);
        if (handle.empty()) {
            continue;
        }
        launched++;
        size_t termination = calls.size();
        for (size_t j = i + 1; j < calls.size(); j++) {
            if (calls[j].fn == "TerminateProcess" && calls[j].args.at(0) == handle) {
                termination = j;
                break;
            }
        }
        EXPECT_LT(termination, stopped) << "child " << handle << " not terminated before stop";
    }
    EXPECT_EQ(launched, terminated);
    for (const sim::Process& p : world.Processes()) {
        EXPECT_FALSE(p.alive) << p.commandLine;
        EXPECT_TRUE(p.terminated || exitedByThemselves.count(p.pid)) << p.commandLine;
    }

    const std::vector<DWORD> states = world.ReportedStates();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ((DWORD)SERVICE_STOPPED, states.back());
    EXPECT_EQ(1, std::count(states.begin(), states.end(), (DWORD)SERVICE_STOPPED));
    EXPECT_TRUE(OpenHandlesOf(world, {"process", "thread", "key"}).empty());
}

// Where, in deterministic mode, the stop request falls.
enum class Moment {
    DuringConfiguration,  // the service thread is inside OnInit, start-pending
    RightAfterRunning,    // just after the SERVICE_RUNNING report, still inside it
    InAPause,             // after some passes, somewhere in a 2000 ms pause
    BeforeALaunch,        // the service thread is about to call CreateProcessA
    AfterALaunch,         // CreateProcessA has run, its handle not yet stored
    DuringTermination,    // OnStop is inside TerminateProcess while the last pass wants the lock
    BeforeEvent108,       // the handler is about to log event 108 while the last pass runs
    Count
};

const char* const kMomentNames[] = {"DuringConfiguration", "RightAfterRunning", "InAPause",
                                    "BeforeALaunch",       "AfterALaunch",      "DuringTermination",
                                    "BeforeEvent108"};

struct Plan {
    Moment moment = Moment::InAPause;
    int passes = 0;      // passes before the stop
    DWORD pauseMs = 0;   // how far into the pause
    int script = 0;      // the launch the breakpoint waits for
    bool perl = true;    // the interpreter is installed
    int failLaunch = 0;  // the nth CreateProcessA fails (0: none)
    int exitChild = -1;  // this child ends by itself before the stop (-1: none)
    std::string initCall;
    bool after = false;
    bool wine = false;

    std::string Text() const
    {
        std::ostringstream s;
        s << kMomentNames[static_cast<int>(moment)] << " passes=" << passes
          << " pauseMs=" << pauseMs << " script=" << script << " perl=" << perl
          << " failLaunch=" << failLaunch << " exitChild=" << exitChild << " initCall=" << initCall
          << " after=" << after << " wine=" << wine;
        return s.str();
    }
};

Plan MakePlan(std::mt19937& rng, Moment moment)
{
    auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    Plan plan;
    plan.moment = moment;
    plan.passes = pick(4);
    plan.pauseMs = static_cast<DWORD>(pick(2000));
    plan.script = pick(3);
    plan.perl = pick(10) != 0;
    plan.failLaunch = pick(2) ? 0 : 1 + pick(3);
    plan.exitChild = pick(3) ? -1 : pick(3);
    static const char* const initCalls[] = {"RegOpenKeyExA", "RegQueryValueExA", "RegCloseKey"};
    plan.initCall = initCalls[pick(3)];
    plan.after = pick(2) != 0;
    return plan;
}

// Ends the child `index` if it was launched; remembers its pid.
void ExitChildIfLaunched(sim::World& world, int index, std::set<DWORD>& exited)
{
    const std::vector<sim::Process> children = world.Processes();
    if (index >= 0 && static_cast<size_t>(index) < children.size() && children[index].alive) {
        world.ExitChild(children[index].pid);
        exited.insert(children[index].pid);
    }
}

void RunDeterministic(const Plan& plan)
{
    sim::World world(sim::Mode::Deterministic);
    world.BehaveAsWine(plan.wine);
    Machine machine;
    machine.perlKey = plan.perl;
    Seed(world, machine);
    if (plan.failLaunch) {
        world.Fail("CreateProcessA", plan.failLaunch, ERROR_FILE_NOT_FOUND);
    }
    std::set<DWORD> exited;
    int bp = -1;
    DWORD early = 0;  // the answer to a stop sent while the service starts

    switch (plan.moment) {
        case Moment::DuringConfiguration:
            bp = world.BreakAt(plan.initCall, nullptr, plan.after);
            StartService(world);
            early = world.SendControl(SERVICE_CONTROL_STOP);
            EXPECT_EQ(plan.wine ? 0u : DWORD(ERROR_SERVICE_CANNOT_ACCEPT_CTRL), early);
            break;
        case Moment::RightAfterRunning:
            bp = world.BreakAt("SetServiceStatus", StatusReportOf(SERVICE_RUNNING), true);
            StartService(world);
            world.SendControl(SERVICE_CONTROL_STOP);
            break;
        case Moment::InAPause:
            StartService(world);
            Pass(world, plan.passes);
            ExitChildIfLaunched(world, plan.exitChild, exited);
            world.AdvanceClock(plan.pauseMs);
            world.SendControl(SERVICE_CONTROL_STOP);
            break;
        case Moment::BeforeALaunch:
        case Moment::AfterALaunch: {
            const std::string script = kScripts[plan.script];
            bp = world.BreakAt(
                "CreateProcessA",
                [script](const sim::Call& call) {
                    return call.args.size() > 1 && call.args[1].find(script) != std::string::npos;
                },
                plan.moment == Moment::AfterALaunch);
            StartService(world);
            world.AdvanceClock(2000);
            world.SendControl(SERVICE_CONTROL_STOP);
            break;
        }
        case Moment::DuringTermination:
            bp = world.BreakAt("TerminateProcess", nullptr, plan.after);
            StartService(world);
            Pass(world, plan.passes);
            ExitChildIfLaunched(world, plan.exitChild, exited);
            world.SendControl(SERVICE_CONTROL_STOP);
            world.AdvanceClock(2000);
            break;
        case Moment::BeforeEvent108:
            bp = world.BreakAt("ReportEventA", EventReportOf(108));
            StartService(world);
            Pass(world, plan.passes);
            world.SendControl(SERVICE_CONTROL_STOP);
            world.AdvanceClock(2000);
            break;
        case Moment::Count:
            break;
    }
    if (bp >= 0 && world.IsParked(bp)) {
        world.Resume(bp);
    }
    if (early == ERROR_SERVICE_CANNOT_ACCEPT_CTRL) {
        EXPECT_EQ(0u, StopWhenAccepted(world));
    }
    ASSERT_TRUE(world.RunUntilMainReturns(20000, 500)) << "the service did not stop";
    EXPECT_EQ(0, world.WaitMainExit());
    CheckRun(world, exited);
}

// What the test waits for, in free-running mode, before it sends the stop.
enum class Wait {
    Nothing,   // the stop is queued at once, before or during the start
    Running,   // the SERVICE_RUNNING report
    Launches,  // some launch attempts of the first pass; a child may end by itself
    Spin,      // a short random spin
    Pauses,    // some pauses of the loop
    Count
};

const char* const kWaitNames[] = {"Nothing", "Running", "Launches", "Spin", "Pauses"};

void RunFreeRunning(Wait wait, std::mt19937& rng, bool wine, std::string& text)
{
    auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    sim::World world(sim::Mode::FreeRunning);
    world.BehaveAsWine(wine);
    Machine machine;
    machine.perlKey = pick(10) != 0;
    Seed(world, machine);
    const int failLaunch = pick(2) ? 0 : 1 + pick(3);
    if (failLaunch) {
        world.Fail("CreateProcessA", failLaunch, ERROR_FILE_NOT_FOUND);
    }
    std::set<DWORD> exited;
    const size_t k = 1 + pick(3);
    const int spin = pick(3000);
    const bool exitChild = pick(2) != 0;
    std::ostringstream s;
    s << "perl=" << machine.perlKey << " failLaunch=" << failLaunch << " k=" << k
      << " spin=" << spin << " exitChild=" << exitChild << " wine=" << wine;
    text = s.str();

    world.LaunchService(ProductMain);
    switch (wait) {
        case Wait::Nothing:
            break;
        case Wait::Running:
            Await(
                [&world] {
                    const std::vector<DWORD> states = world.ReportedStates();
                    return std::find(states.begin(), states.end(), (DWORD)SERVICE_RUNNING) !=
                           states.end();
                },
                2000);
            break;
        case Wait::Launches:
            Await(
                [&world, k] {
                    return world.Calls("CreateProcessA").size() >= k ||
                           world.Calls("Sleep").size() >= 2;  // the first pass is over
                },
                2000);
            if (exitChild) {
                ExitChildIfLaunched(world, pick(3), exited);
            }
            break;
        case Wait::Spin:
            for (int i = spin; i > 0; i--) {
                std::this_thread::yield();
            }
            break;
        case Wait::Pauses:
            Await([&world, k] { return world.Calls("Sleep").size() >= k; }, 2000);
            break;
        case Wait::Count:
            break;
    }
    EXPECT_EQ(0u, StopWhenAccepted(world));
    EXPECT_EQ(0, world.WaitMainExit());
    ASSERT_TRUE(world.MainReturned()) << "the service did not stop";
    CheckRun(world, exited);
}

class DeterministicStress : public ::testing::TestWithParam<Moment> {};

TEST_P(DeterministicStress, NoChildOutlivesTheService)
{
    const unsigned moments = static_cast<unsigned>(Moment::Count);
    const unsigned runs = RunsPerCase(moments);
    const unsigned seed = EnvNumber("TOVRIN_STRESS_SEED", 20240601);
    for (unsigned i = 0; i < runs && !HasFailure(); i++) {
        const unsigned runSeed = seed + i * moments + static_cast<unsigned>(GetParam());
        std::mt19937 rng(runSeed);
        Plan plan = MakePlan(rng, GetParam());
        plan.wine = runSeed % 2 == 1;
        SCOPED_TRACE("seed " + std::to_string(runSeed) + ": " + plan.Text());
        RunDeterministic(plan);
    }
}

INSTANTIATE_TEST_SUITE_P(StopMoments, DeterministicStress,
                         ::testing::Values(Moment::DuringConfiguration, Moment::RightAfterRunning,
                                           Moment::InAPause, Moment::BeforeALaunch,
                                           Moment::AfterALaunch, Moment::DuringTermination,
                                           Moment::BeforeEvent108),
                         [](const ::testing::TestParamInfo<Moment>& info) {
                             return kMomentNames[static_cast<int>(info.param)];
                         });

class FreeRunningStress : public ::testing::TestWithParam<Wait> {};

TEST_P(FreeRunningStress, NoChildOutlivesTheService)
{
    const unsigned waits = static_cast<unsigned>(Wait::Count);
    const unsigned runs = RunsPerCase(waits);
    const unsigned seed = EnvNumber("TOVRIN_STRESS_SEED", 20240601);
    for (unsigned i = 0; i < runs && !HasFailure(); i++) {
        const unsigned runSeed = seed + i * waits + static_cast<unsigned>(GetParam());
        std::mt19937 rng(runSeed);
        std::string text;
        SCOPED_TRACE("seed " + std::to_string(runSeed));
        RunFreeRunning(GetParam(), rng, runSeed % 2 == 1, text);
        if (HasFailure()) {
            ADD_FAILURE() << "run: " << text;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(StopAfter, FreeRunningStress,
                         ::testing::Values(Wait::Nothing, Wait::Running, Wait::Launches, Wait::Spin,
                                           Wait::Pauses),
                         [](const ::testing::TestParamInfo<Wait>& info) {
                             return kWaitNames[static_cast<int>(info.param)];
                         });

}  // namespace
