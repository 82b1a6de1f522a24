// The failure plan: which calls of a function it fails (one, every one, one and every one after
// it), counted from the moment the plan is made, the mark it leaves on each call it failed, and
// how a failed call answers: a registry call returns its error and leaves the last error, a
// failed event-source registration gives no handle and is not counted, a refused start of a
// service starts no process.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "World.h"
#include "sim_Stop.h"
#include "sim_TestService.h"

namespace {

const std::string kFile = "C:\\Tovrin\\probe.txt";

// Which of `count` calls of GetFileAttributesA on an existing file fail, and with what error:
// "ok" or the error number, one entry per call.
std::vector<std::string> Outcomes(int count)
{
    std::vector<std::string> outcomes;
    for (int i = 0; i < count; i++) {
        SetLastError(0);
        const DWORD attributes = GetFileAttributesA(kFile.c_str());
        outcomes.push_back(attributes == INVALID_FILE_ATTRIBUTES ? std::to_string(GetLastError())
                                                                 : "ok");
    }
    return outcomes;
}

std::vector<bool> Marks(const sim::World& world)
{
    std::vector<bool> marks;
    for (const sim::Call& call : world.Calls("GetFileAttributesA")) {
        marks.push_back(call.injected);
    }
    return marks;
}

struct PlanCase {
    const char* name;
    sim::Failure failure;
    std::vector<std::string> outcomes;  // of five calls
};

class FailurePlan : public testing::TestWithParam<PlanCase> {};

TEST_P(FailurePlan, FailsExactlyThePlannedCallsAndMarksThem)
{
    const PlanCase& c = GetParam();
    sim::World world;
    world.AddFile(kFile);
    Outcomes(2);  // calls before the plan is made do not count
    world.Fail(c.failure);

    EXPECT_EQ(c.outcomes, Outcomes(5));
    std::vector<bool> expected = {false, false};
    for (const std::string& outcome : c.outcomes) {
        expected.push_back(outcome != "ok");
    }
    EXPECT_EQ(expected, Marks(world));
    for (const sim::Call& call : world.Calls("GetLastError")) {
        EXPECT_FALSE(call.injected) << "a call of another function is marked";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Plans, FailurePlan,
    testing::Values(PlanCase{"TheThirdOnce",
                             {"GetFileAttributesA", 3, ERROR_ACCESS_DENIED, false},
                             {"ok", "ok", "5", "ok", "ok"}},
                    PlanCase{"FromTheThirdOn",
                             {"GetFileAttributesA", 3, ERROR_INVALID_NAME, true},
                             {"ok", "ok", "123", "123", "123"}},
                    PlanCase{"FromTheFirstOn",
                             {"GetFileAttributesA", 1, ERROR_ACCESS_DENIED, true},
                             {"5", "5", "5", "5", "5"}},
                    PlanCase{"EveryCall",
                             {"GetFileAttributesA", 0, ERROR_ACCESS_DENIED, false},
                             {"5", "5", "5", "5", "5"}},
                    PlanCase{"BeyondTheCallsMade",
                             {"GetFileAttributesA", 6, ERROR_ACCESS_DENIED, true},
                             {"ok", "ok", "ok", "ok", "ok"}}),
    [](const testing::TestParamInfo<PlanCase>& info) { return std::string(info.param.name); });

// Two plans on one function count the same calls; where both fall, the first one made decides
// the error.
TEST(FailurePlans, OnOneFunctionCountTogetherAndTheFirstMadeGivesTheError)
{
    sim::World world;
    world.AddFile(kFile);
    world.Fail({"GetFileAttributesA", 4, ERROR_ACCESS_DENIED, true});
    world.Fail({"GetFileAttributesA", 2, ERROR_INVALID_NAME, false});
    world.Fail({"GetFileAttributesA", 5, ERROR_FILE_NOT_FOUND, false});

    EXPECT_EQ((std::vector<std::string>{"ok", "123", "ok", "5", "5", "5"}), Outcomes(6));
    EXPECT_EQ((std::vector<bool>{false, true, false, true, true, true}), Marks(world));
}

// A planned registry failure answers as the registry does: with the error as the result, and
// the thread's last error as it was.
TEST(FailurePlans, RegistryCallThatFailsReturnsTheErrorAndLeavesTheLastError)
{
    sim::World world;
    world.SetDword("HKLM\\SOFTWARE\\Tovrin Systems\\Probe", "Start", 2);
    world.Fail("RegQueryValueExA", 1, ERROR_ACCESS_DENIED);
    HKEY h = NULL;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tovrin Systems\\Probe", 0,
                                           KEY_QUERY_VALUE, &h));
    SetLastError(1234);
    DWORD value = 0;
    DWORD size = 4;
    EXPECT_EQ(ERROR_ACCESS_DENIED,
              RegQueryValueExA(h, "Start", NULL, NULL, reinterpret_cast<BYTE*>(&value), &size));
    EXPECT_EQ(1234u, GetLastError());
    EXPECT_EQ(ERROR_SUCCESS,
              RegQueryValueExA(h, "Start", NULL, NULL, reinterpret_cast<BYTE*>(&value), &size))
        << "only the first call was planned to fail";
    EXPECT_EQ(2u, value);
    RegCloseKey(h);
}

TEST(FailurePlans, FailedEventSourceRegistrationGivesNoHandleAndIsNotCounted)
{
    sim::World world;
    world.Fail("RegisterEventSourceA", 1, ERROR_ACCESS_DENIED);
    EXPECT_EQ(nullptr, RegisterEventSourceA(NULL, "Tovrin Content Manager"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    HANDLE h = RegisterEventSourceA(NULL, "Tovrin Content Manager");
    EXPECT_NE(nullptr, h);
    EXPECT_EQ(1, world.EventSourceRegistrations());
    DeregisterEventSource(h);
}

// Each launch counts as a StartServiceA: the refused ones answer the planned error and start no
// process, and the launch after them starts the service as ever.
TEST(FailurePlans, RefusedStartOfAServiceAnswersTheErrorAndStartsNoProcess)
{
    constexpr DWORD kLocked = 1055;  // ERROR_SERVICE_DATABASE_LOCKED
    sim::World world;
    simtest::ResetTiny();
    world.Fail({"StartServiceA", 1, kLocked, false});
    world.Fail({"StartServiceA", 2, kLocked, false});

    EXPECT_EQ(kLocked, world.LaunchService(simtest::TinyMain));
    EXPECT_EQ(kLocked, world.LaunchService(simtest::TinyMain));
    EXPECT_TRUE(world.Calls("StartServiceCtrlDispatcherA").empty()) << "a refused start ran main";
    EXPECT_EQ(0u, world.ServiceState());

    EXPECT_EQ(0u, world.LaunchService(simtest::TinyMain));
    EXPECT_EQ(1u, world.Calls("StartServiceCtrlDispatcherA").size());
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), world.ServiceState());
    EXPECT_EQ(0u, simtest::StopWhenAccepted(world));
    EXPECT_TRUE(world.RunUntilMainReturns());
}

}  // namespace
