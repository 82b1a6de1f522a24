// The job that holds the scripts: made once per start, each script created suspended, put into
// it and only then let run; everything the scripts start ends with it at the stop; and where
// the job cannot be made or a script cannot be put into it, the scripts run uncontained and the
// error-report library says so.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "World.h"
#include "sdr_Machine.h"

namespace {

using namespace sdrtest;

// The calls of the supervisor's own platform work, in order, with the handles as numbers.
std::vector<std::string> JobCalls(const sim::World& world)
{
    const std::vector<std::string> relevant = {"GetModuleHandleA", "GetProcAddress",
                                               "CreateJobObjectA", "SetInformationJobObject",
                                               "CreateProcessA",   "AssignProcessToJobObject",
                                               "ResumeThread",     "CloseHandle"};
    std::vector<std::string> calls;
    for (const sim::Call& call : world.Calls()) {
        if (std::find(relevant.begin(), relevant.end(), call.fn) != relevant.end()) {
            calls.push_back(call.fn);
        }
    }
    return calls;
}

TEST(Containment, OneJobHoldsTheScriptsEachLetRunOnlyOnceItIsInside)
{
    sim::World world;
    Seed(world, Machine{});
    StartService(world);

    // At the start: kernel32's three job calls looked up, one unnamed job that no child can
    // inherit, set to end its processes when it closes, through the extended limit class.
    const std::vector<sim::Call> lookups = world.Calls("GetProcAddress");
    ASSERT_EQ(3u, lookups.size());
    EXPECT_EQ("\"CreateJobObjectA\"", lookups[0].args.at(1));
    EXPECT_EQ("\"SetInformationJobObject\"", lookups[1].args.at(1));
    EXPECT_EQ("\"AssignProcessToJobObject\"", lookups[2].args.at(1));
    const std::vector<sim::Call> jobs = world.Calls("CreateJobObjectA");
    ASSERT_EQ(1u, jobs.size());
    EXPECT_EQ((std::vector<std::string>{"NULL", "NULL"}), jobs[0].args);
    EXPECT_EQ(2, jobs[0].thread);
    const std::vector<sim::Call> limits = world.Calls("SetInformationJobObject");
    ASSERT_EQ(1u, limits.size());
    EXPECT_EQ(jobs[0].result, limits[0].args.at(0));
    EXPECT_EQ(std::to_string(JobObjectExtendedLimitInformation), limits[0].args.at(1));
    EXPECT_EQ("{flags " + std::to_string(JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) + "}",
              limits[0].args.at(2));
    EXPECT_EQ("1", limits[0].result);

    // Each launch: created suspended, put into the job, let run, then its thread handle closed.
    Pass(world);
    std::vector<std::string> expected = {
        "GetModuleHandleA", "GetProcAddress", "GetModuleHandleA", "GetProcAddress",
        "GetModuleHandleA", "GetProcAddress", "CreateJobObjectA", "SetInformationJobObject"};
    for (int i = 0; i < 3; i++) {
        expected.insert(expected.end(), {"CreateProcessA", "AssignProcessToJobObject",
                                         "ResumeThread", "CloseHandle"});
    }
    EXPECT_EQ(expected, JobCalls(world));
    const std::vector<sim::Call> creates = world.Calls("CreateProcessA");
    const std::vector<sim::Call> assigns = world.Calls("AssignProcessToJobObject");
    ASSERT_EQ(3u, assigns.size());
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(jobs[0].result, assigns[i].args.at(0));
        EXPECT_EQ(ProcessHandleOf(creates[i]), assigns[i].args.at(1));
        EXPECT_EQ(std::to_string(CREATE_SUSPENDED), creates[i].args.at(5));
    }
    for (const sim::Process& p : world.Processes()) {
        EXPECT_FALSE(p.suspended) << p.commandLine;
        EXPECT_EQ(std::vector<int>{1}, p.jobs) << p.commandLine;
    }
    EXPECT_TRUE(world.ErrorReports().empty());
}

// A script's own children (a system() still running, a helper it left behind) are in its job
// and end with it; nothing the service started is left once it has stopped.
TEST(Containment, WhatTheScriptsStartedEndsWithTheStop)
{
    sim::World world;
    Seed(world, Machine{});
    StartService(world);
    Pass(world);
    std::vector<DWORD> grandchildren;
    for (const sim::Process& p : world.Processes()) {
        grandchildren.push_back(
            world.StartGrandchild(p.pid, Quoted(PerlExe(kPerlBin)) + " helper"));
    }
    grandchildren.push_back(world.StartGrandchild(grandchildren[0], "cmd /c sleep"));
    ASSERT_EQ(7u, world.LiveProcesses().size());

    EXPECT_EQ(0, StopService(world));

    EXPECT_TRUE(world.LiveProcesses().empty());
    for (const sim::Process& p : world.Processes()) {
        EXPECT_EQ(p.parentPid != 0, p.endedByJob) << p.commandLine;
    }
    EXPECT_TRUE(OpenHandlesOf(world, {"job", "process", "thread"}).empty());
    EXPECT_TRUE(world.ErrorReports().empty());
    EXPECT_EQ((std::vector<DWORD>{105, 108}), EventIds(world));
}

// The service's process ended from outside (taskkill /f, a crash) closes the job with it: the
// scripts and what they started end too, and the next start runs exactly three.
TEST(Containment, AServiceProcessEndedFromOutsideTakesItsScriptsWithIt)
{
    sim::World world;
    Seed(world, Machine{});
    StartService(world);
    Pass(world);
    world.StartGrandchild(world.Processes()[1].pid, "helper");
    ASSERT_EQ(4u, world.LiveProcesses().size());

    world.KillLastProcess();
    EXPECT_TRUE(world.LiveProcesses().empty());
    for (const sim::Process& p : world.Processes()) {
        EXPECT_TRUE(p.endedByJob) << p.commandLine;
    }
    EXPECT_EQ(DWORD(SERVICE_STOPPED), world.ServiceState());

    StartService(world);
    Pass(world);
    EXPECT_EQ(3u, world.LiveProcesses().size()) << "the next start runs exactly three";
    EXPECT_EQ(0, StopService(world));
    EXPECT_TRUE(world.LiveProcesses().empty());
}

// Where the job cannot be made, once per start the report says so; the scripts are created as
// they always were and run uncontained, and the stop still ends each of them.
TEST(Containment, WithoutAJobTheScriptsRunUncontainedAndTheReportSaysSoOnce)
{
    // clang-format off
    const struct {
        const char* what;
        sim::Failure failure;
    } cases[] = {
        {"kernel32 not found", {"GetModuleHandleA", 1, ERROR_MOD_NOT_FOUND}},
        {"CreateJobObjectA not exported", {"GetProcAddress", 1, ERROR_PROC_NOT_FOUND}},
        {"SetInformationJobObject not exported", {"GetProcAddress", 2, ERROR_PROC_NOT_FOUND}},
        {"AssignProcessToJobObject not exported", {"GetProcAddress", 3, ERROR_PROC_NOT_FOUND}},
        {"no job", {"CreateJobObjectA", 1, ERROR_NOT_ENOUGH_MEMORY}},
        {"no kill on close", {"SetInformationJobObject", 1, ERROR_INVALID_PARAMETER}},
    };
    // clang-format on
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        sim::World world;
        Seed(world, Machine{});
        world.Fail(tc.failure);
        StartService(world);
        Pass(world, 3);
        ASSERT_EQ(3u, world.Processes().size());
        for (const sim::Process& p : world.Processes()) {
            EXPECT_EQ(0u, p.creationFlags) << p.commandLine;
            EXPECT_TRUE(p.jobs.empty()) << p.commandLine;
        }
        EXPECT_TRUE(world.Calls("AssignProcessToJobObject").empty());
        EXPECT_TRUE(world.Calls("ResumeThread").empty());
        EXPECT_TRUE(OpenHandlesOf(world, {"job"}).empty()) << "the job that would not kill";

        EXPECT_EQ(0, StopService(world));
        EXPECT_EQ((std::vector<std::string>{kNoJob}), world.ErrorMessages());
        EXPECT_EQ(3u, world.Calls("TerminateProcess").size());
        EXPECT_TRUE(world.LiveProcesses().empty());
        EXPECT_EQ((std::vector<DWORD>{105, 108}), EventIds(world));
    }
}

// A script the job refuses (Windows 7 refuses a process that is in a job already) is reported
// and let run all the same, outside the job; what it starts then outlives the stop.
TEST(Containment, AScriptTheJobRefusesIsReportedAndRunsUncontained)
{
    for (int script = 0; script < 3; script++) {
        SCOPED_TRACE(kScripts[script]);
        sim::World world;
        Seed(world, Machine{});
        world.Fail("AssignProcessToJobObject", script + 1, ERROR_ACCESS_DENIED);
        StartService(world);
        Pass(world);

        EXPECT_EQ((std::vector<std::string>{kAssignErrors[script]}), world.ErrorMessages());
        const std::vector<sim::Process> children = world.Processes();
        ASSERT_EQ(3u, children.size());
        for (int i = 0; i < 3; i++) {
            EXPECT_FALSE(children[i].suspended);
            EXPECT_EQ(i == script ? std::vector<int>{} : std::vector<int>{1}, children[i].jobs);
        }
        const DWORD outside = world.StartGrandchild(children[script].pid, "helper");

        EXPECT_EQ(0, StopService(world));
        const std::vector<sim::Process> live = world.LiveProcesses();
        ASSERT_EQ(1u, live.size());
        EXPECT_EQ(outside, live[0].pid);
        EXPECT_EQ((std::vector<DWORD>{105, 108}), EventIds(world));
    }
}

// A script that cannot be let run is ended and its launch fails as any failed launch does:
// event 104, its "CreateProcess ... error " text, the resume's error in the trace. No
// suspended child is left, and the other scripts run.
TEST(Containment, AScriptThatCannotBeLetRunIsEndedAndItsLaunchFails)
{
    for (int script = 0; script < 3; script++) {
        SCOPED_TRACE(kScripts[script]);
        sim::World world;
        Seed(world, Machine{});
        world.Fail("ResumeThread", script + 1, ERROR_NOT_ENOUGH_MEMORY);
        StartService(world);
        Pass(world, 3);

        const std::vector<sim::Process> children = world.Processes();
        ASSERT_EQ(3u, children.size());
        EXPECT_FALSE(children[script].alive);
        EXPECT_TRUE(children[script].terminated);
        EXPECT_EQ(2u, world.LiveProcesses().size());
        for (const sim::Process& p : children) {
            EXPECT_FALSE(p.suspended && p.alive) << "a suspended child is left: " << p.commandLine;
        }
        EXPECT_EQ((std::vector<std::string>{kLaunchErrors[script]}), world.ErrorMessages());
        EXPECT_EQ((std::vector<DWORD>{105, 104}), EventIds(world));
        // The resume's error is the one the failure trace reads right after the report.
        EXPECT_EQ(
            (std::vector<std::string>{"event 104", "report " + Quoted(kLaunchErrors[script]),
                                      "last error " + std::to_string(ERROR_NOT_ENOUGH_MEMORY)}),
            FailureSequence(world));
        EXPECT_EQ(3u, world.Calls("CreateProcessA").size()) << "not tried again";
        // Its two handles are closed at once; the others keep their process handles.
        EXPECT_EQ(2u, OpenHandlesOf(world, {"process"}).size());
        EXPECT_TRUE(OpenHandlesOf(world, {"thread"}).empty());

        EXPECT_EQ(0, StopService(world));
        EXPECT_EQ(2u + 1u, world.Calls("TerminateProcess").size());
        EXPECT_TRUE(world.LiveProcesses().empty());
        EXPECT_TRUE(OpenHandlesOf(world, {"job", "process", "thread"}).empty());
        EXPECT_EQ((std::vector<DWORD>{105, 104, 108}), EventIds(world));
    }
}

}  // namespace
