// Status persistence: user control 128 saves the counter as "Current" under the service key's
// "Status" subkey; every other user code is refused.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "World.h"
#include "sdr_Machine.h"
#include "world_ControlManager.h"

namespace {

using namespace sdrtest;

// Runs the service in a simulated Windows world, sends it user control codes and checks the
// registry calls, stored values, events and status reports that follow. A test seeds the world
// with a Machine, starts the service, lets it make some passes, sends the control and stops the
// service at the end. The counter begins at the configured start value and grows by one step per
// pass, so the number of passes fixes the value a save must store. The two helpers here turn the
// recorded call log into a list of function names, so that a test can compare the order of calls.
std::vector<std::string> Names(const std::vector<sim::Call>& calls, size_t from,
                               const std::vector<std::string>& fns)
{
    std::vector<std::string> names;
    for (size_t i = from; i < calls.size(); i++) {
        if (std::find(fns.begin(), fns.end(), calls[i].fn) != fns.end()) {
            names.push_back(calls[i].fn);
        }
    }
    return names;
}

// Gives calls.size() when `fn` was never called; Names then starts past the end and returns an
// empty list, so the comparison fails without an index out of range.
size_t FirstIndexOf(const std::vector<sim::Call>& calls, const std::string& fn)
{
    for (size_t i = 0; i < calls.size(); i++) {
        if (calls[i].fn == fn) {
            return i;
        }
    }
    return calls.size();
}

struct CounterCase {
    std::string name;
    DWORD start;
    // Without a value the machine is seeded with no step, and the service counts by one: start 2
    // and three passes give 5.
    std::optional<DWORD> inc;
    int passes;
    DWORD expected;  // start + passes x inc, modulo 2^32
};

class SavedCounter : public ::testing::TestWithParam<CounterCase> {};

// The sum wraps as unsigned 32-bit arithmetic does: from 0xFFFFFFFE, three steps of 1 pass through
// 0xFFFFFFFF and 0 to reach 1. A step of 0xFFFFFFFF acts as minus one, so 2 falls in three passes
// to 0xFFFFFFFF.
TEST_P(SavedCounter, IsStartPlusPassesTimesStepInThirtyTwoBits)
{
    const CounterCase& c = GetParam();
    sim::World world;
    Machine machine;
    machine.start = c.start;
    machine.inc = c.inc;
    Seed(world, machine);
    StartService(world);
    Pass(world, c.passes);
    // Taken after the start and the passes, so that the difference checked below is the handler's
    // own report and nothing earlier.
    const size_t reportsBefore = world.StatusReports().size();

    world.SendControl(128);

    const auto current = world.GetValue(kStatusKey, "Current");
    // Must be an ASSERT: the lines below dereference the optional.
    ASSERT_TRUE(current.has_value());
    EXPECT_EQ((DWORD)REG_DWORD, current->type);
    EXPECT_EQ(4u, current->data.size());
    EXPECT_EQ(c.expected, current->Dword());
    EXPECT_EQ((std::vector<DWORD>{105}), EventIds(world));  // handled: no event 106
    EXPECT_EQ(reportsBefore + 1, world.StatusReports().size());
    EXPECT_EQ((DWORD)SERVICE_RUNNING, world.ReportedStates().back());

    const std::vector<sim::Call> creates = world.Calls("RegCreateKeyExA");
    ASSERT_EQ(1u, creates.size());
    const std::vector<std::string>& a = creates[0].args;
    ASSERT_GE(a.size(), 7u);
    EXPECT_EQ("HKLM", a[0]);
    // The call log holds arguments as text: strings in double quotes, numbers in decimal, a null
    // pointer as NULL.
    EXPECT_EQ("\"" + Subkey(kStatusKey) + "\"", a[1]);
    EXPECT_EQ("0", a[2]);
    EXPECT_EQ("\"\"", a[3]);  // the empty class, not NULL
    EXPECT_EQ(std::to_string(REG_OPTION_NON_VOLATILE), a[4]);
    EXPECT_EQ(std::to_string(KEY_WRITE), a[5]);
    EXPECT_EQ("NULL", a[6]);
    // The save runs on thread 1, which handles the controls, and not on thread 2, which runs the
    // passes and launches the scripts.
    EXPECT_EQ(1, creates[0].thread);

    const std::vector<sim::Call> sets = world.Calls("RegSetValueExA");
    ASSERT_EQ(1u, sets.size());
    ASSERT_GE(sets[0].args.size(), 6u);
    EXPECT_EQ("\"Current\"", sets[0].args[1]);
    EXPECT_EQ("0", sets[0].args[2]);
    EXPECT_EQ(std::to_string(REG_DWORD), sets[0].args[3]);
    // The byte count of the data, the size of one DWORD.
    EXPECT_EQ("4", sets[0].args[5]);
    // Checked while the service still runs, so the handler itself must have closed the key.
    EXPECT_TRUE(OpenHandlesOf(world, {"key"}).empty());

    StopService(world);
}

// clang-format off
const CounterCase kCounterCases[] = {
    {"StartTypeBeforeAnyPass", 2,           std::nullopt, 0, 2},
    {"OnePerPassWithoutInc",   2,           std::nullopt, 3, 5},
    {"StepOfFive",             2,           5,            4, 22},
    {"StepZeroNeverMoves",     2,           0,            5, 2},
    {"LargestStepCountsDown",  2,           0xFFFFFFFFu,  3, 0xFFFFFFFFu},
    {"WrapsUpward",            0xFFFFFFFEu, 1,            3, 1},
    {"CrossesTheSignedLimit",  0x7FFFFFFFu, 1,            1, 0x80000000u},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Counters, SavedCounter, ::testing::ValuesIn(kCounterCases),
                         [](const ::testing::TestParamInfo<CounterCase>& info) {
                             // GoogleTest needs unique names of letters, digits and underscores
                             // here, which is why the case names contain no blanks.
                             return info.param.name;
                         });

TEST(StatusRequests, TheSecondOverwritesTheFirstEachOpeningAndClosingTheKey)
{
    sim::World world;
    Seed(world, Machine{});
    StartService(world);
    Pass(world);
    world.SendControl(128);
    EXPECT_EQ(3u, world.GetValue(kStatusKey, "Current")->Dword());
    Pass(world, 2);
    world.SendControl(128);
    EXPECT_EQ(5u, world.GetValue(kStatusKey, "Current")->Dword());

    const std::vector<sim::Call> calls = world.Calls();
    // The list begins at the first create because loading the configuration opens and closes keys
    // too. RegOpenKeyExA is in the filter but not in the expected list, so a save that opened a
    // key that way would fail the test.
    EXPECT_EQ((std::vector<std::string>{"RegCreateKeyExA", "RegSetValueExA", "RegCloseKey",
                                        "RegCreateKeyExA", "RegSetValueExA", "RegCloseKey"}),
              Names(calls, FirstIndexOf(calls, "RegCreateKeyExA"),
                    {"RegCreateKeyExA", "RegSetValueExA", "RegCloseKey", "RegOpenKeyExA"}));
    EXPECT_TRUE(OpenHandlesOf(world, {"key"}).empty());
    EXPECT_EQ((std::vector<DWORD>{105}), EventIds(world));
    StopService(world);
}

class OtherUserCode : public ::testing::TestWithParam<DWORD> {};

TEST_P(OtherUserCode, IsRefusedWithEvent106)
{
    sim::World world;
    Seed(world, Machine{});
    StartService(world);
    Pass(world);
    const size_t reportsBefore = world.StatusReports().size();

    world.SendControl(GetParam());

    EXPECT_EQ((std::vector<DWORD>{105, 106}), EventIds(world));
    EXPECT_EQ(EVENTLOG_ERROR_TYPE, world.Events().back().type);
    EXPECT_TRUE(world.Calls("RegCreateKeyExA").empty());
    EXPECT_FALSE(world.KeyExists(kStatusKey));
    // A refused code is still answered with one status report, just like a handled one.
    EXPECT_EQ(reportsBefore + 1, world.StatusReports().size());
    StopService(world);
}

// Windows leaves codes 128 to 255 to the service: these are the neighbour of the handled code, one
// from the middle and the last.
INSTANTIATE_TEST_SUITE_P(Codes, OtherUserCode, ::testing::Values(129u, 200u, 255u),
                         [](const ::testing::TestParamInfo<DWORD>& info) {
                             return "Code" + std::to_string(info.param);
                         });

// A save that fails saves nothing, is reported once per request, and the request still counts
// as handled: no event 106, and the handler's status report as for any control.
TEST(StatusRequests, ASaveThatFailsIsReportedOncePerRequest)
{
    // clang-format off
    const struct {
        const char* name;
        std::function<void(sim::World&)> setup;
        size_t writes;  // RegSetValueExA calls per request
    } cases[] = {
        {"the Status key cannot be created", [](sim::World& w) { w.DenyRegistryWrite(kServiceKey); },                        0},
        {"Current cannot be written",        [](sim::World& w) { w.Fail({"RegSetValueExA", 1, ERROR_ACCESS_DENIED, true}); }, 1},
    };
    // clang-format on
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        sim::World world;
        Seed(world, Machine{});
        // The fault is in place before the service starts and must outlast the first request,
        // since both saves have to fail.
        tc.setup(world);
        StartService(world);
        Pass(world);
        const size_t reportsBefore = world.StatusReports().size();

        world.SendControl(128);
        world.SendControl(128);

        EXPECT_EQ(2u, world.Calls("RegCreateKeyExA").size());
        EXPECT_EQ(2 * tc.writes, world.Calls("RegSetValueExA").size());
        EXPECT_FALSE(world.GetValue(kStatusKey, "Current").has_value());
        EXPECT_EQ((std::vector<DWORD>{105}), EventIds(world));
        EXPECT_EQ((std::vector<std::string>{kNoSave, kNoSave}), world.ErrorMessages());
        EXPECT_EQ(reportsBefore + 2, world.StatusReports().size());
        // A key that was created is closed even when writing the value fails.
        EXPECT_TRUE(OpenHandlesOf(world, {"key"}).empty());
        StopService(world);
    }
}

TEST(StatusRequests, OnlyCurrentIsWrittenAndAnEarlierOneIsNotReadBack)
{
    sim::World world;
    Seed(world, Machine{});
    world.SetString(kStatusKey, "Note", "kept");
    // No pass runs in this test, so the save must store the start value 2; a counter resumed from
    // the registry would not give that.
    world.SetDword(kStatusKey, "Current", 99);
    StartService(world);

    world.SendControl(128);

    EXPECT_EQ(2u, world.GetValue(kStatusKey, "Current")->Dword());
    const auto note = world.GetValue(kStatusKey, "Note");
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ((DWORD)REG_SZ, note->type);
    EXPECT_EQ("kept", note->Text());
    // Still just Note and Current: a save adds no other value to the key.
    EXPECT_EQ(2u, world.ValueNames(kStatusKey).size());
    StopService(world);
}

// A request sent while the configuration is being loaded finds the service START_PENDING: the
// control manager refuses it, on Windows and on Wine alike, and nothing is saved; once the
// service runs, the same request saves the counter.
class RequestWhileStarting : public ::testing::TestWithParam<unittest::ControlManager> {};

TEST_P(RequestWhileStarting, ARequestDuringStartPendingIsRefused)
{
    sim::World world;
    unittest::UseControlManager(world, GetParam());
    Seed(world, Machine{});
    // Set before the launch, so that the service thread is held at its first key opening, inside
    // the configuration load.
    const int bp = world.BreakAt("RegOpenKeyExA");
    world.LaunchService(ProductMain);
    world.Settle();
    ASSERT_TRUE(world.IsParked(bp));

    EXPECT_EQ(DWORD(ERROR_SERVICE_CANNOT_ACCEPT_CTRL), world.SendControl(128));
    EXPECT_FALSE(world.GetValue(kStatusKey, "Current").has_value());
    world.Resume(bp);
    // Zero means the control was accepted. The clock has not moved since the launch, so no pass
    // has run and the saved counter is the start value 2.
    EXPECT_EQ(0u, world.SendControl(128));
    ASSERT_TRUE(world.GetValue(kStatusKey, "Current").has_value());
    EXPECT_EQ(2u, world.GetValue(kStatusKey, "Current")->Dword());
    StopService(world);
}

INSTANTIATE_TEST_SUITE_P(ControlManagers, RequestWhileStarting, unittest::EachControlManager(),
                         unittest::ControlManagerName);

}  // namespace
