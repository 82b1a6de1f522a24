// The job that holds the scripts: made once per start; each script created inside it where the
// system can, elsewhere created suspended, put into it and only then let run; everything the
// scripts start ends with it at the stop, and SERVICE_STOPPED waits for their end; and where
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
    const std::vector<std::string> relevant = {"GetModuleHandleA",
                                               "GetProcAddress",
                                               "CreateJobObjectA",
                                               "SetInformationJobObject",
                                               "InitializeProcThreadAttributeList",
                                               "UpdateProcThreadAttribute",
                                               "CreateProcessA",
                                               "DeleteProcThreadAttributeList",
                                               "AssignProcessToJobObject",
                                               "ResumeThread",
                                               "CloseHandle"};
    std::vector<std::string> calls;
    for (const sim::Call& call : world.Calls()) {
        if (std::find(relevant.begin(), relevant.end(), call.fn) != relevant.end()) {
            calls.push_back(call.fn);
        }
    }
    return calls;
}

TEST(Containment, OneJobHoldsTheScriptsEachCreatedInsideIt)
{
    sim::World world;
    Seed(world, Machine{});
    StartService(world);

    // At the start: kernel32's job calls looked up, one unnamed job that no child can inherit,
    // set to end its processes when it closes, through the extended limit class; then the calls
    // that end and watch it at the stop, and those that create a script inside it.
    std::vector<std::string> names;
    for (const sim::Call& call : world.Calls("GetProcAddress")) {
        names.push_back(call.args.at(1));
    }
    EXPECT_EQ((std::vector<std::string>{
                  "\"CreateJobObjectA\"", "\"SetInformationJobObject\"",
                  "\"AssignProcessToJobObject\"", "\"TerminateJobObject\"",
                  "\"QueryInformationJobObject\"", "\"InitializeProcThreadAttributeList\"",
                  "\"UpdateProcThreadAttribute\"", "\"DeleteProcThreadAttributeList\""}),
              names);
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

    // Each launch: a list of one attribute, the job, sized, filled and given to CreateProcessA,
    // which creates the script inside the job and running; the list deleted; the thread handle
    // closed. Nothing suspended, nothing assigned afterwards.
    Pass(world);
    std::vector<std::string> expected;
    for (int i = 0; i < 8; i++) {
        expected.insert(expected.end(), {"GetModuleHandleA", "GetProcAddress"});
        if (i == 2) {
            expected.insert(expected.end(), {"CreateJobObjectA", "SetInformationJobObject"});
        }
    }
    for (int i = 0; i < 3; i++) {
        expected.insert(expected.end(),
                        {"InitializeProcThreadAttributeList", "InitializeProcThreadAttributeList",
                         "UpdateProcThreadAttribute", "CreateProcessA",
                         "DeleteProcThreadAttributeList", "CloseHandle"});
    }
    EXPECT_EQ(expected, JobCalls(world));
    const std::vector<sim::Call> sizing = world.Calls("InitializeProcThreadAttributeList");
    ASSERT_EQ(6u, sizing.size());
    EXPECT_EQ((std::vector<std::string>{"NULL", "1", "0", sizing[1].args.at(3)}), sizing[0].args);
    EXPECT_EQ("0", sizing[0].result);
    EXPECT_EQ("1", sizing[1].result);
    for (const sim::Call& update : world.Calls("UpdateProcThreadAttribute")) {
        EXPECT_EQ(std::to_string(PROC_THREAD_ATTRIBUTE_JOB_LIST), update.args.at(2));
        EXPECT_EQ("{" + jobs[0].result + "}", update.args.at(3));
        EXPECT_EQ(std::to_string(sizeof(HANDLE)), update.args.at(4));
        EXPECT_EQ("1", update.result);
    }
    for (const sim::Call& create : world.Calls("CreateProcessA")) {
        EXPECT_EQ(std::to_string(EXTENDED_STARTUPINFO_PRESENT), create.args.at(5));
        EXPECT_NE(std::string::npos, create.args.at(8).find("list {jobs {" + jobs[0].result + "}}"))
            << create.args.at(8);
    }
    for (const sim::Process& p : world.Processes()) {
        EXPECT_TRUE(p.createdInJob) << p.commandLine;
        EXPECT_FALSE(p.suspended) << p.commandLine;
        EXPECT_EQ(std::vector<int>{1}, p.jobs) << p.commandLine;
    }
    EXPECT_TRUE(world.ErrorReports().empty());
}

// Where the system cannot create a script inside the job (the attribute-list calls missing, the
// job list refused, a call of the list failing, or the creation with the list failing), each
// script is created as before: suspended, put into the job, let run. Nothing is reported: the
// scripts are contained all the same, and every list that was made is deleted.
TEST(Containment, WhereTheSystemCannotCreateInsideTheJobEachScriptIsAssignedWhileSuspended)
{
    using JobList = sim::World::JobList;
    // clang-format off
    const struct {
        const char* what;
        JobList support;
        std::vector<sim::Failure> failures;
    } cases[] = {
        {"the job list refused (Windows Vista to 8.1)", JobList::Refused,          {}},
        {"no attribute lists (Windows XP)",             JobList::NoAttributeLists, {}},
        {"InitializeProcThreadAttributeList not exported", JobList::Supported,     {{"GetProcAddress", 6, ERROR_PROC_NOT_FOUND}}},
        {"DeleteProcThreadAttributeList not exported",  JobList::Supported,        {{"GetProcAddress", 8, ERROR_PROC_NOT_FOUND}}},
        {"no size for the list",                        JobList::Supported,        {{"InitializeProcThreadAttributeList", 1, ERROR_INVALID_PARAMETER, true}}},
        {"the list not initialised",                    JobList::Supported,        {{"InitializeProcThreadAttributeList", 2, ERROR_NOT_ENOUGH_MEMORY}, {"InitializeProcThreadAttributeList", 4, ERROR_NOT_ENOUGH_MEMORY}, {"InitializeProcThreadAttributeList", 6, ERROR_NOT_ENOUGH_MEMORY}}},
        {"the attribute refused",                       JobList::Supported,        {{"UpdateProcThreadAttribute", 1, ERROR_NOT_SUPPORTED, true}}},
        {"the creation with the list fails",            JobList::Supported,        {{"CreateProcessA", 1, ERROR_ACCESS_DENIED}, {"CreateProcessA", 3, ERROR_ACCESS_DENIED}, {"CreateProcessA", 5, ERROR_ACCESS_DENIED}}},
    };
    // clang-format on
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        sim::World world;
        Seed(world, Machine{});
        world.SetJobList(tc.support);
        for (const sim::Failure& f : tc.failures) {
            world.Fail(f);
        }
        StartService(world);
        Pass(world, 2);

        const std::vector<sim::Process> children = world.Processes();
        ASSERT_EQ(3u, children.size());
        for (const sim::Process& p : children) {
            EXPECT_EQ(DWORD(CREATE_SUSPENDED), p.creationFlags) << p.commandLine;
            EXPECT_FALSE(p.createdInJob) << p.commandLine;
            EXPECT_FALSE(p.suspended) << p.commandLine;
            EXPECT_EQ(std::vector<int>{1}, p.jobs) << p.commandLine;
        }
        std::vector<std::string> launches;
        for (const std::string& fn : JobCalls(world)) {
            if (fn == "CreateProcessA" || fn == "AssignProcessToJobObject" || fn == "ResumeThread") {
                launches.push_back(fn);
            }
        }
        std::vector<std::string> expected;
        for (int i = 0; i < 3; i++) {
            if (std::string(tc.what) == "the creation with the list fails") {
                expected.push_back("CreateProcessA");
            }
            expected.insert(expected.end(),
                            {"CreateProcessA", "AssignProcessToJobObject", "ResumeThread"});
        }
        EXPECT_EQ(expected, launches);
        int initialised = 0;
        for (const sim::Call& call : world.Calls("InitializeProcThreadAttributeList")) {
            initialised += call.result == "1";
        }
        EXPECT_EQ(static_cast<size_t>(initialised),
                  world.Calls("DeleteProcThreadAttributeList").size());
        EXPECT_TRUE(world.ErrorReports().empty());

        EXPECT_EQ(0, StopService(world));
        EXPECT_TRUE(world.LiveProcesses().empty());
        EXPECT_EQ((std::vector<DWORD>{105, 108}), EventIds(world));
    }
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

// A script the job refuses (Windows 7 refuses a process that is in a job already), created
// inside it or assigned to it, is reported and let run all the same, outside the job; what it
// starts then outlives the stop. One launch, one report: the refused creation inside the job is
// no failed launch.
TEST(Containment, AScriptTheJobRefusesIsReportedAndRunsUncontained)
{
    for (int script = 0; script < 3; script++) {
        SCOPED_TRACE(kScripts[script]);
        sim::World world;
        Seed(world, Machine{});
        world.Fail("CreateProcessA", script + 1, ERROR_ACCESS_DENIED);
        world.Fail("AssignProcessToJobObject", 1, ERROR_ACCESS_DENIED);
        StartService(world);
        Pass(world);
        EXPECT_EQ(4u, world.Calls("CreateProcessA").size());

        EXPECT_EQ((std::vector<std::string>{kAssignErrors[script]}), world.ErrorMessages());
        const std::vector<sim::Process> children = world.Processes();
        ASSERT_EQ(3u, children.size());
        for (int i = 0; i < 3; i++) {
            EXPECT_FALSE(children[i].suspended);
            EXPECT_EQ(i != script, children[i].createdInJob);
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

// Where it is created suspended, a script that cannot be let run is ended and its launch fails
// as any failed launch does: event 104, its "CreateProcess ... error " text, the resume's error
// in the trace. No suspended child is left, and the other scripts run.
TEST(Containment, AScriptThatCannotBeLetRunIsEndedAndItsLaunchFails)
{
    for (int script = 0; script < 3; script++) {
        SCOPED_TRACE(kScripts[script]);
        sim::World world;
        Seed(world, Machine{});
        world.SetJobList(sim::World::JobList::Refused);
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

// ---- The stop waits for the job's end ---------------------------------------------------

// The calls of the stop's end of the job, "<thread> <fn> = <result>", with the queries' answers.
std::vector<std::string> StopCalls(const sim::World& world)
{
    std::vector<std::string> out;
    bool stopping = false;
    for (const sim::Call& call : world.Calls()) {
        stopping = stopping || call.fn == "TerminateProcess";
        if (!stopping) {
            continue;
        }
        if (call.fn == "TerminateJobObject" || (call.fn == "CloseHandle" && call.thread != 0) ||
            call.fn == "QueryInformationJobObject" || ReportedState(call) == SERVICE_STOPPED) {
            std::string text = std::to_string(call.thread) + " " + call.fn;
            if (call.fn == "QueryInformationJobObject") {
                text += " " + call.args.at(2);
            } else if (call.fn == "SetServiceStatus") {
                text += " STOPPED";
            } else if (call.fn == "CloseHandle" && call.args.at(0) != world.Calls("CreateJobObjectA").at(0).result) {
                continue;
            }
            out.push_back(text);
        }
    }
    return out;
}

// Windows ends processes a moment after TerminateProcess or TerminateJobObject returns. The
// handler ends the scripts and the job and returns at once; the service thread waits, after its
// last pass, until the job holds no process, then closes it and reports SERVICE_STOPPED. With
// processes that end at once (Wine) the first look finds the job empty and nothing waits.
TEST(Containment, SERVICE_STOPPEDComesOnceTheJobHoldsNoProcess)
{
    // clang-format off
    const struct {
        DWORD delay;  // of each process's end, in ms of the clock
        int sleeps;   // of 50 ms, in the wait
    } cases[] = {
        {0,    0},
        {2600, 12},  // the last pass ends 2000 ms after the stop: 600 ms more
    };
    // clang-format on
    for (const auto& tc : cases) {
        SCOPED_TRACE("termination delay " + std::to_string(tc.delay));
        sim::World world;
        Seed(world, Machine{});
        world.SetTerminationDelay(tc.delay);
        StartService(world);
        Pass(world);
        world.StartGrandchild(world.Processes()[0].pid, "helper");

        const uint64_t stopAt = world.Now();
        EXPECT_EQ(0u, world.SendControl(SERVICE_CONTROL_STOP));
        // The handler returned: the job is ended but open, its processes still ending.
        EXPECT_EQ(tc.delay == 0 ? 0u : 4u, world.LiveProcesses().size());
        EXPECT_EQ(1u, OpenHandlesOf(world, {"job"}).size());
        EXPECT_TRUE(world.RunUntilMainReturns(10000, 50));

        const std::string job = world.Calls("CreateJobObjectA").at(0).result;
        std::vector<std::string> expected = {"1 TerminateJobObject"};
        for (int i = 0; i < tc.sleeps; i++) {
            expected.push_back("2 QueryInformationJobObject {active 4, total 4}");
        }
        expected.insert(expected.end(), {"2 QueryInformationJobObject {active 0, total 4}",
                                          "2 CloseHandle", "2 SetServiceStatus STOPPED"});
        EXPECT_EQ(expected, StopCalls(world));
        EXPECT_EQ(tc.sleeps, SleepsOf(world, 50));
        const std::vector<sim::Call> stopped = world.Calls("SetServiceStatus");
        EXPECT_GE(stopped.back().time, stopAt + tc.delay) << "SERVICE_STOPPED before the end";
        for (const sim::Process& p : world.Processes()) {
            EXPECT_FALSE(p.alive) << p.commandLine;
            EXPECT_EQ(p.parentPid != 0, p.endedByJob && !p.terminated) << p.commandLine;
        }
        EXPECT_TRUE(world.ErrorReports().empty());
        EXPECT_EQ((std::vector<DWORD>{105, 108}), EventIds(world));
        EXPECT_TRUE(JobsNotClosedByTheProduct(world).empty());
    }
}

// Processes that are still there after 3 s: the report says so, the job's close ends them, and
// the stop goes on.
TEST(Containment, AWaitThatRunsOutIsReportedAndTheJobsCloseEndsTheRest)
{
    sim::World world;
    Seed(world, Machine{});
    world.SetTerminationDelay(60000);
    StartService(world);
    Pass(world);
    world.SendControl(SERVICE_CONTROL_STOP);
    EXPECT_TRUE(world.RunUntilMainReturns(10000, 50));

    EXPECT_EQ(static_cast<int>(kJobWaitMs / 50), SleepsOf(world, 50));
    EXPECT_EQ(kJobWaitMs / 50 + 1, world.Calls("QueryInformationJobObject").size());
    EXPECT_EQ((std::vector<std::string>{"event 108", "report " + Quoted(kJobStillRunning)}),
              [&] {
                  std::vector<std::string> seq;
                  for (const sim::Call& call : world.Calls()) {
                      if (EventIdOf(call) == 108) {
                          seq.push_back("event 108");
                      } else if (call.fn == "KVerror_OutputToFile") {
                          seq.push_back("report " + call.args.at(4));
                      }
                  }
                  return seq;
              }());
    const std::vector<std::string> calls = StopCalls(world);
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ("2 CloseHandle", calls[calls.size() - 2]);
    EXPECT_EQ("2 SetServiceStatus STOPPED", calls.back());
    EXPECT_TRUE(world.LiveProcesses().empty());
    EXPECT_EQ(DWORD(SERVICE_STOPPED), world.ServiceState());
}

// Where the calls for the wait are missing or the job's end fails, the handler closes the job as
// before; a query that fails ends the wait, and the close follows at once. Nothing is reported:
// the job's close ends every process in it.
TEST(Containment, WithoutTheJobsEndTheHandlerClosesTheJob)
{
    // clang-format off
    const struct {
        const char* what;
        sim::Failure failure;
        const char* closer;  // the thread that closes the job
    } cases[] = {
        {"TerminateJobObject not exported",        {"GetProcAddress", 4, ERROR_PROC_NOT_FOUND}, "1"},
        {"QueryInformationJobObject not exported", {"GetProcAddress", 5, ERROR_PROC_NOT_FOUND}, "1"},
        {"the job's end fails",                    {"TerminateJobObject", 1, ERROR_ACCESS_DENIED}, "1"},
        {"the query fails",                        {"QueryInformationJobObject", 1, ERROR_INVALID_HANDLE}, "2"},
    };
    // clang-format on
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        sim::World world;
        Seed(world, Machine{});
        world.SetTerminationDelay(2600);
        world.Fail(tc.failure);
        StartService(world);
        Pass(world);
        world.SendControl(SERVICE_CONTROL_STOP);
        EXPECT_TRUE(world.RunUntilMainReturns(10000, 50));

        const std::vector<std::string> calls = StopCalls(world);
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(std::string(tc.closer) + " CloseHandle", calls[calls.size() - 2]);
        EXPECT_EQ(0, SleepsOf(world, 50));
        EXPECT_TRUE(world.ErrorReports().empty());
        EXPECT_TRUE(world.LiveProcesses().empty());
        EXPECT_TRUE(JobsNotClosedByTheProduct(world).empty());
        EXPECT_EQ((std::vector<DWORD>{105, 108}), EventIds(world));
    }
}

}  // namespace
