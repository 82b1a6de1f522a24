// A stop, a code 128, and a code 128 directly followed by a stop, delivered at every point
// between two platform calls of the service thread, from RegisterServiceCtrlHandlerA to the end
// of the third pass: the service thread is parked at a breakpoint before, or after, each of its
// calls in turn, the control is sent, and the thread goes on. Deterministic mode, with the
// control manager of documented Windows, which refuses every control until the service has
// reported SERVICE_RUNNING, and with Wine's, which passes a stop on while the service starts
// (both refuse a code 128 then). A refused stop is sent again once the service runs, as an
// administrator would. A parked service thread that holds the status or the launch lock makes
// the handler wait for it: the control then lands at the resume, which is no deadlock.
//
// Every run must end within its simulated time with SERVICE_STOPPED once and last, no child
// alive at SERVICE_STOPPED, no launch once OnStop began and no handle left open; a control is
// refused exactly while the control manager has not seen SERVICE_RUNNING; and a code 128 it
// passes on must save "Current" as the counter stood at that point: 0 before the configuration
// load set it, else "Start" plus "Inc" for each pass completed. A run is keyed by the control
// manager, the control, the side of the call and the call, e.g.
// "windows/stop/before/pass1/CreateProcessA#2", printed before it starts;
// TOVRIN_CONTROL_RUN=<key> makes that run alone.
#include <windows.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "World.h"
#include "sdr_Life.h"

namespace {

using namespace lifetest;

enum class Control { Stop, Save, SaveThenStop };

const char* ControlName(Control c)
{
    return c == Control::Stop ? "stop" : c == Control::Save ? "save" : "save+stop";
}

// The machine as "-i", the product's setup and the administrator (who set "Inc") leave it;
// `older`: a system before Windows 10, where each script is created suspended and assigned.
void SeedInstalled(sim::World& world, bool older)
{
    sdrtest::Machine machine;
    machine.start = kStart;
    machine.inc = kInc;
    Seed(world, machine);
    if (older) {
        world.SetJobList(sim::World::JobList::Refused);
    }
}

// One call of the service thread, where a control can meet it.
struct Point {
    std::string phase;  // "start" (to the first pause), "pass1", "pass2", "pass3"
    std::string fn;
    int nth = 0;       // among the service thread's calls of fn, from 1
    int inPhase = 0;   // among them in the phase
    size_t index = 0;  // among the points
};

struct Recording {
    std::vector<Point> points;
    std::vector<sim::Call> calls;  // the service thread's, from the registration on
};

Recording Record(bool older)
{
    sim::World world;
    SeedInstalled(world, older);
    std::vector<size_t> steps;
    world.LaunchService(ProductMain);
    world.Settle();
    for (int i = 0; i < kPasses; i++) {
        steps.push_back(world.Calls().size());
        world.AdvanceClock(2000);
    }
    const std::vector<sim::Call> all = world.Calls();
    Recording r;
    std::map<std::string, int> nth;
    std::map<std::pair<std::string, std::string>, int> inPhase;
    bool registered = false;
    for (size_t i = 0; i < all.size(); i++) {
        if (all[i].thread != 2) {
            continue;
        }
        std::string phase = "start";
        for (size_t p = 0; p < steps.size(); p++) {
            if (i >= steps[p]) {
                phase = "pass" + std::to_string(p + 1);
            }
        }
        const int n = ++nth[all[i].fn];
        registered = registered || all[i].fn == "RegisterServiceCtrlHandlerA";
        if (!registered) {
            continue;
        }
        Point point;
        point.phase = phase;
        point.fn = all[i].fn;
        point.nth = n;
        point.inPhase = ++inPhase[{phase, all[i].fn}];
        point.index = r.calls.size();
        r.points.push_back(point);
        r.calls.push_back(all[i]);
    }
    return r;
}

// The values a code 128 sent at `point` may save: 0 while the configuration load is under way
// (it ends with OnInit's return, before the service thread's GetLastError), then "Start" plus
// "Inc" for each pass completed (the service thread's InterlockedExchangeAdd). Parked before a
// call, the thread has not made it; parked after, it has. Both control managers pass a 128 on
// only once the service has reported SERVICE_RUNNING, after its load, so 0 never shows.
std::set<DWORD> Saveable(const Recording& r, const Point& point, bool after)
{
    size_t loadEnd = r.calls.size();
    for (size_t i = 0; i < r.calls.size() && loadEnd == r.calls.size(); i++) {
        if (r.calls[i].fn == "GetLastError") {
            loadEnd = i;
        }
    }
    const size_t made = point.index + (after ? 1 : 0);  // the calls the thread has made
    DWORD passes = 0;
    for (size_t i = 0; i < made; i++) {
        passes += r.calls[i].fn == "InterlockedExchangeAdd" ? 1 : 0;
    }
    return {made < loadEnd ? 0 : kStart + passes * kInc};
}

struct StepCase {
    Control control;
    bool after;
    bool wine;  // Wine's control manager, else documented Windows'
    bool older = false;  // a system before Windows 10 (see SeedInstalled)
};

// Whether the control manager has seen SERVICE_RUNNING when the thread is parked at `point`:
// the service thread's report of it is made (parked after it) or behind it.
bool RunningSeen(const Recording& r, const Point& point, bool after)
{
    const size_t made = point.index + (after ? 1 : 0);
    for (size_t i = 0; i < made; i++) {
        if (ReportedState(r.calls[i]) == SERVICE_RUNNING) {
            return true;
        }
    }
    return false;
}

class ControlsAtEveryStep : public testing::TestWithParam<StepCase> {};

void RunOne(const Recording& r, const Point& point, const StepCase& c)
{
    sim::World world;
    world.BehaveAsWine(c.wine);
    SeedInstalled(world, c.older);
    int seen = 0;
    const int nth = point.nth;
    const int bp = world.BreakAt(
        point.fn, [&seen, nth](const sim::Call& call) { return call.thread == 2 && ++seen == nth; },
        c.after);
    world.LaunchService(ProductMain);
    world.Settle();
    for (int passes = 0; !world.IsParked(bp) && passes < kPasses; passes++) {
        world.AdvanceClock(2000);
    }
    ASSERT_TRUE(world.IsParked(bp)) << "the service thread never reached the point";

    const bool running = RunningSeen(r, point, c.after);
    DWORD saveError = 0, stopError = 0;
    if (c.control != Control::Stop) {
        saveError = world.SendControl(128);
        EXPECT_EQ(running ? 0u : (DWORD)ERROR_SERVICE_CANNOT_ACCEPT_CTRL, saveError)
            << "code 128 while the control manager shows " << world.ServiceState();
    }
    if (c.control != Control::Save) {
        stopError = world.SendControl(SERVICE_CONTROL_STOP);
        EXPECT_EQ(running || c.wine ? 0u : (DWORD)ERROR_SERVICE_CANNOT_ACCEPT_CTRL, stopError)
            << "a stop while the control manager shows " << world.ServiceState();
    }
    world.Resume(bp);
    if (c.control == Control::Save || stopError != 0) {
        ASSERT_EQ(0u, world.SendControl(SERVICE_CONTROL_STOP)) << "the stop once it runs";
    }
    const bool returned = world.RunUntilMainReturns(10000, 500);
    ASSERT_TRUE(returned) << "the service did not stop within 10 s of simulated time";
    EXPECT_EQ(0, world.MainExitCode());

    const std::vector<sim::Call> calls = world.Calls();
    CheckServiceRun(world, 0, calls.size(), returned, ExcusedBy(calls));
    CheckHandles(world, Excused{}, false);
    const std::vector<DWORD> events = EventIds(world);
    EXPECT_TRUE(events == std::vector<DWORD>({105, 108}) || events == std::vector<DWORD>({108}))
        << testing::PrintToString(events);
    EXPECT_TRUE(world.ErrorMessages().empty());

    const auto current = world.GetValue(kStatusKey, "Current");
    if (c.control == Control::Stop || saveError != 0) {
        EXPECT_FALSE(current.has_value());
        return;
    }
    ASSERT_TRUE(current.has_value()) << "code 128 saved nothing";
    const std::set<DWORD> saveable = Saveable(r, point, c.after);
    EXPECT_TRUE(saveable.count(current->Dword()))
        << "saved " << current->Dword() << ", not one of " << testing::PrintToString(saveable);
}

TEST_P(ControlsAtEveryStep, StopOnceAndLeaveNothingBehind)
{
    const StepCase& c = GetParam();
    const std::string only = OnlyRun("TOVRIN_CONTROL_RUN");
    const Stopwatch watch;
    Announce("recording");
    const Recording r = Record(c.older);
    ASSERT_FALSE(r.points.empty());
    int runs = 0;
    for (const Point& point : r.points) {
        const std::string key = std::string(c.wine ? "wine/" : c.older ? "windows8/" : "windows/") +
                                ControlName(c.control) + "/" + (c.after ? "after" : "before") +
                                "/" + point.phase + "/" + point.fn + "#" +
                                std::to_string(point.inPhase);
        // The third pass ends with the service thread in its pause: the return from that
        // Sleep begins the fourth.
        const bool last = point.index + 1 == r.points.size();
        if ((!only.empty() && key != only) || (c.after && last)) {
            continue;
        }
        Announce(key);
        SCOPED_TRACE(key);
        runs++;
        RunOne(r, point, c);
        if (HasFailure() && only.empty()) {
            std::printf("rerun it alone with TOVRIN_CONTROL_RUN=%s\n", key.c_str());
            break;
        }
    }
    std::printf(
        "%s control manager, %s %s each of the service thread's %zu calls: %d runs in "
        "%.2f s\n",
        c.wine ? "Wine's" : c.older ? "Windows 8's" : "Windows'", ControlName(c.control),
        c.after ? "after" : "before",
        r.points.size(), runs, watch.Seconds());
    RecordProperty("runs", runs);
}

std::string CaseName(const testing::TestParamInfo<StepCase>& info)
{
    const char* const names[] = {"Stop", "Code128", "Code128ThenStop"};
    return std::string(info.param.wine ? "Wine" : info.param.older ? "Windows8" : "Windows") +
           names[static_cast<int>(info.param.control)] +
           (info.param.after ? "AfterEachCall" : "BeforeEachCall");
}

// clang-format off
const StepCase kStepCases[] = {
    {Control::Stop,         false, false},
    {Control::Stop,         true,  false},
    {Control::Save,         false, false},
    {Control::Save,         true,  false},
    {Control::SaveThenStop, false, false},
    {Control::SaveThenStop, true,  false},
    {Control::Stop,         false, true},
    {Control::Stop,         true,  true},
    {Control::Save,         false, true},
    {Control::Save,         true,  true},
    {Control::SaveThenStop, false, true},
    {Control::SaveThenStop, true,  true},
    {Control::Stop,         false, false, true},
    {Control::Stop,         true,  false, true},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Controls, ControlsAtEveryStep, testing::ValuesIn(kStepCases), CaseName);

}  // namespace
