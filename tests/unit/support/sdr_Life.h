// The whole life of the service on the simulated machine, driven step by step in deterministic
// mode: "-i", the start with its configuration load, three passes with the three launches,
// control 128, the stop and "-u"; the record cut into the life's phases; and the checks that
// hold for every run of the service, however its platform calls fared.
#ifndef TOVRIN_TESTS_UNIT_SDR_LIFE_H
#define TOVRIN_TESTS_UNIT_SDR_LIFE_H

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "World.h"
#include "install_Console.h"
#include "sdr_Machine.h"

namespace lifetest {

using namespace sdrtest;

inline constexpr DWORD kStart = kInstalledStartType;  // what "-i" registers
inline constexpr DWORD kInc = 3;  // set by hand after "-i", so that a step not read shows
inline constexpr int kPasses = 3;

// The machines a life runs on: with the product's and the Perl interpreter's keys, the same on a
// system before Windows 10 (which refuses to create a process inside a job, so that each script
// is created suspended, assigned and let run), and without the keys (only what "-i" makes).
enum class MachineKind { Full, FullBeforeWindows10, WithoutProductAndPerl };

inline const char* MachineName(MachineKind m)
{
    return m == MachineKind::Full                  ? "full"
           : m == MachineKind::FullBeforeWindows10 ? "older"
                                                   : "bare";
}

inline void SeedMachine(sim::World& world, MachineKind m)
{
    if (m == MachineKind::FullBeforeWindows10) {
        world.SetJobList(sim::World::JobList::Refused);
    }
    if (m != MachineKind::WithoutProductAndPerl) {
        world.SetString(kProductKey, "InstallPath", kInstallDir);
        world.AddDirectory(kInstallDir);
        world.SetString(kPerlKey, "BIN", kPerlBin);
        world.AddFile(PerlExe(kPerlBin));
    }
}

// The phases of a life, in order. "start" runs from the launch of the service process to the
// service thread's first registry call, "configuration" from there to the end of OnInit (the
// service thread's GetLastError right after it), "running" to the loop's first pause.
inline const std::vector<std::string>& PhaseNames()
{
    static const std::vector<std::string> names = {
        "install", "start", "configuration", "running", "pass1",
        "pass2",   "pass3", "control128",    "stop",    "remove"};
    return names;
}

// What the driver saw of one life.
struct Life {
    installtest::RunResult install, remove;
    bool started = false;   // the entry existed after "-i", so the control manager started it
    bool returned = false;  // the service process's main returned within the stop's time
    int exitCode = -1;      // what it returned
    // What the control manager answered the stop: a service it never saw running refuses it.
    DWORD stopError = 0;
    std::optional<DWORD> current;    // "Current" after the stop, before "-u" removes its key
    std::vector<size_t> phaseStart;  // the first call of each phase of PhaseNames()
    size_t serviceFirst = 0, serviceEnd = 0;  // the calls of the service process
};

// Runs the life; the driving steps mark the phases, and the record cuts the start's step in
// three. A service that "-i" did not register is not started: the control manager could not.
inline Life DriveLife(sim::World& world)
{
    Life life;
    std::vector<size_t> steps;  // install, start, pass1..3, control128, stop, remove
    auto mark = [&] { steps.push_back(world.Calls().size()); };
    mark();
    life.install = installtest::RunProduct(world, {"-i"});

    mark();
    life.serviceFirst = steps.back();
    if (world.GetService(kServiceName)) {
        world.SetDword(kServiceKey, "Inc", kInc);
        life.started = true;
        world.LaunchService(ProductMain);
        world.Settle();
    }
    for (int i = 0; i < kPasses; i++) {
        mark();
        world.AdvanceClock(2000);
    }
    mark();
    world.SendControl(128);
    mark();
    life.stopError = world.SendControl(SERVICE_CONTROL_STOP);
    if (life.started) {
        life.returned = world.RunUntilMainReturns(10000, 500);
        life.exitCode = life.returned ? world.MainExitCode() : -1;
    }
    if (const auto current = world.GetValue(kStatusKey, "Current")) {
        life.current = current->Dword();
    }
    mark();
    life.serviceEnd = steps.back();
    life.remove = installtest::RunProduct(world, {"-u"});
    world.AdvanceClock(1000);  // a deleted entry goes a moment after its last handle

    const std::vector<sim::Call> calls = world.Calls();
    size_t configFirst = steps[2], configEnd = steps[2];
    for (size_t i = steps[1]; i < steps[2]; i++) {
        if (calls[i].thread == 2 && calls[i].fn == "RegOpenKeyExA") {
            configFirst = i;
            break;
        }
    }
    for (size_t i = configFirst; i < steps[2]; i++) {
        if (calls[i].thread == 2 && calls[i].fn == "GetLastError") {
            configEnd = i + 1;
            break;
        }
    }
    configEnd = std::max(configEnd, configFirst);
    life.phaseStart = {steps[0], steps[1], configFirst, configEnd, steps[2],
                       steps[3], steps[4], steps[5],    steps[6],  steps[7]};
    return life;
}

// The phase of call `index` of a life's record.
inline std::string PhaseOf(const Life& life, size_t index)
{
    std::string phase = PhaseNames().front();
    for (size_t p = 0; p < life.phaseStart.size(); p++) {
        if (index >= life.phaseStart[p]) {
            phase = PhaseNames()[p];
        }
    }
    return phase;
}

// ---- What the failure plan excuses ----------------------------------------------------------

// What the checks excuse, each for a call the failure plan failed.
struct Excused {
    std::set<std::string> unclosed;      // handles whose close failed: they stay open
    std::set<std::string> unterminated;  // process handles whose TerminateProcess failed
    bool stoppedLost = false;            // the SERVICE_STOPPED report failed
};

inline Excused ExcusedBy(const std::vector<sim::Call>& calls)
{
    Excused excused;
    for (const sim::Call& call : calls) {
        if (!call.injected) {
            continue;
        }
        if (IsClose(call.fn)) {
            excused.unclosed.insert(call.args.at(0));
        } else if (call.fn == "TerminateProcess") {
            excused.unterminated.insert(call.args.at(0));
        } else if (ReportedState(call) == SERVICE_STOPPED) {
            excused.stoppedLost = true;
        }
    }
    return excused;
}

// ---- What holds for every run --------------------------------------------------------------

// The service process of the calls [first, end), whose main has `returned` or not: its status
// reports, its children and its stop. Checked only when the service ran, that is registered
// its handler. A failed SERVICE_STOPPED report leaves main in the dispatcher; a failed
// termination leaves that child alive; a stop the control manager refused (it never saw the
// service running, since that report failed) leaves the service running with its children.
inline void CheckServiceRun(const sim::World& world, size_t first, size_t end, bool returned,
                            const Excused& excused, bool stopRefused = false)
{
    const std::vector<sim::Call> all = world.Calls();
    end = std::min(end, all.size());
    std::vector<sim::Call> calls(all.begin() + static_cast<long>(first),
                                 all.begin() + static_cast<long>(end));
    const bool registered = std::any_of(calls.begin(), calls.end(), [](const sim::Call& c) {
        return c.fn == "RegisterServiceCtrlHandlerA" && c.result != "NULL";
    });
    if (!registered) {
        EXPECT_TRUE(world.StatusReports().empty()) << "a report without a registered handler";
        return;
    }

    // SERVICE_STOPPED once and last, or, when its report failed, never.
    const std::vector<DWORD> states = world.ReportedStates();
    const long stopped = std::count(states.begin(), states.end(), (DWORD)SERVICE_STOPPED);
    size_t stoppedAt = calls.size();
    for (size_t i = 0; i < calls.size(); i++) {
        if (ReportedState(calls[i]) == SERVICE_STOPPED && calls[i].thread == 2) {
            stoppedAt = i;
            break;
        }
    }
    if (stopRefused) {
        EXPECT_EQ(0, stopped) << "SERVICE_STOPPED reported though the stop was refused";
        EXPECT_FALSE(returned) << "main left the dispatcher without a stop";
        EXPECT_TRUE(world.Calls("TerminateProcess").empty()) << "children ended without a stop";
        return;
    }
    if (excused.stoppedLost) {
        EXPECT_EQ(0, stopped) << "SERVICE_STOPPED reported though its report failed";
        EXPECT_FALSE(returned) << "main left the dispatcher without SERVICE_STOPPED";
    } else {
        ASSERT_EQ(1, stopped) << "SERVICE_STOPPED is reported once";
        EXPECT_EQ((DWORD)SERVICE_STOPPED, states.back()) << "a report after SERVICE_STOPPED";
        EXPECT_LT(stoppedAt, calls.size());
        EXPECT_TRUE(returned) << "main did not return after SERVICE_STOPPED";
    }

    // The stop begins with the handler's STOP_PENDING report; OnStop's work on the scripts
    // begins with its first termination, its first close of a handle (a process's or the
    // job's), or, with nothing to end, its event 108.
    const int handler = world.HandlerThread();
    size_t stopBegan = calls.size();
    for (size_t i = 0; i < calls.size(); i++) {
        if (calls[i].thread == handler && ReportedState(calls[i]) == SERVICE_STOP_PENDING) {
            stopBegan = i;
            break;
        }
    }
    size_t onStop = calls.size();
    for (size_t i = stopBegan; i < calls.size(); i++) {
        const sim::Call& c = calls[i];
        if (c.thread == handler &&
            (c.fn == "TerminateProcess" || c.fn == "CloseHandle" || c.fn == "TerminateJobObject" ||
             EventIdOf(c) == 108)) {
            onStop = i;
            break;
        }
    }

    // Every launch's calls, the job's included, come before OnStop's work: a launch under way
    // when the stop begins completes first, and OnStop ends its child. No pass that begins
    // after the stop began launches anything, and one under way then completes at most the
    // launch it had decided on. A pass begins with the service thread's first call after its
    // Sleep.
    const std::set<std::string> launchCalls = {
        "CreateProcessA", "AssignProcessToJobObject", "ResumeThread",
        "InitializeProcThreadAttributeList", "UpdateProcThreadAttribute",
        "DeleteProcThreadAttributeList"};
    size_t passBegan = 0;
    bool sleeping = false;
    int launchesAfterTheStop = 0;
    for (size_t i = 0; i < calls.size(); i++) {
        const sim::Call& c = calls[i];
        if (c.thread != 2) {
            continue;
        }
        if (c.fn == "Sleep") {
            sleeping = true;
            continue;
        }
        if (sleeping) {
            sleeping = false;
            passBegan = i;
            launchesAfterTheStop = 0;
        }
        if (launchCalls.count(c.fn) != 0) {
            EXPECT_LT(i, onStop) << "a launch's call after OnStop began its work: " << c.Text();
        }
        if (c.fn == "CreateProcessA" && i > stopBegan) {
            EXPECT_LT(passBegan, stopBegan)
                << "launched in a pass that began after the stop began: " << c.Text();
            EXPECT_LE(++launchesAfterTheStop, 1)
                << "launched more than the launch under way at the stop: " << c.Text();
        }
    }

    const std::vector<sim::Process> processes = world.Processes();
    for (size_t i = 0; i < calls.size(); i++) {
        if (calls[i].fn != "CreateProcessA") {
            continue;
        }
        const std::optional<Launch> child = LaunchOf(calls[i]);
        if (!child) {
            continue;
        }
        const auto process =
            std::find_if(processes.begin(), processes.end(),
                         [&](const sim::Process& p) { return p.pid == child->pid; });
        ASSERT_NE(process, processes.end());
        if (excused.unterminated.count(child->process)) {
            // The job's end at the stop ends it all the same, when it was put into the job.
            EXPECT_EQ(process->jobs.empty(), process->alive)
                << "a child whose termination failed: " << process->commandLine;
            continue;
        }
        size_t terminated = calls.size();
        for (size_t j = i + 1; j < calls.size(); j++) {
            if (calls[j].fn == "TerminateProcess" && calls[j].args.at(0) == child->process &&
                calls[j].result == "1") {
                terminated = j;
                break;
            }
        }
        EXPECT_LT(terminated, stoppedAt)
            << "child " << process->commandLine << " alive at SERVICE_STOPPED";
        EXPECT_FALSE(process->alive) << process->commandLine;
    }
    for (const sim::Process& p : processes) {
        EXPECT_FALSE(p.alive && p.suspended) << "a suspended child is left: " << p.commandLine;
    }
}

// Every handle opened is closed by the end, but those whose close failed; and a service process
// left in its dispatcher keeps its status handle, its event source and the handles of the
// children it never stopped.
inline void CheckHandles(const sim::World& world, const Excused& excused, bool serviceHangs)
{
    std::set<std::string> open;
    for (const sim::OpenHandle& h : world.OpenHandles()) {
        open.insert(h.handle);
        const bool excusedHere = excused.unclosed.count(h.handle) != 0 ||
                                 (serviceHangs && (h.kind == "status" || h.kind == "eventsource" ||
                                                   h.kind == "process" || h.kind == "job"));
        EXPECT_TRUE(excusedHere) << "left open: " << h.kind << " " << h.handle << " " << h.what;
    }
    // Every job the service made was closed by the service itself, before its process ended
    // (whose end would close it all the same, and hide a job made after the stop or one the
    // stop forgot): but one whose close failed, and those of a service left in its dispatcher.
    if (!serviceHangs) {
        for (const std::string& job : JobsNotClosedByTheProduct(world)) {
            EXPECT_TRUE(excused.unclosed.count(job) != 0)
                << "job " << job << " was left to the end of the process";
        }
    }
    // A job's handle whose close failed is closed all the same by the end of its process.
    std::set<std::string> jobs;
    for (const sim::Call& call : world.Calls("CreateJobObjectA")) {
        jobs.insert(call.result);
    }
    for (const std::string& h : excused.unclosed) {
        EXPECT_TRUE(open.count(h) || jobs.count(h))
            << "the close of " << h << " failed, yet it is closed";
    }
    // Its status handle shows that it was never told the dispatch is over (one without a handler
    // never had one).
    const std::vector<sim::Call> registrations = world.Calls("RegisterServiceCtrlHandlerA");
    const bool registered =
        std::any_of(registrations.begin(), registrations.end(),
                    [](const sim::Call& c) { return c.result != "NULL" && !c.injected; });
    if (serviceHangs && registered) {
        const auto handles = world.OpenHandles();
        EXPECT_TRUE(std::any_of(handles.begin(), handles.end(), [](const sim::OpenHandle& h) {
            return h.kind == "status";
        })) << "the dispatcher of a service that never reported SERVICE_STOPPED returned";
    }
}

// ---- Running loops -------------------------------------------------------------------------

// The one run to make alone (from the environment variable `name`), or "" for all of them.
inline std::string OnlyRun(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Prints the key of the run about to start, so that a sanitizer's abort names it.
inline void Announce(const std::string& key)
{
    std::printf("run %s\n", key.c_str());
    std::fflush(stdout);
}

class Stopwatch {
public:
    Stopwatch() : m_start(std::chrono::steady_clock::now()) {}
    double Seconds() const
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    }

private:
    std::chrono::steady_clock::time_point m_start;
};

}  // namespace lifetest

#endif  // TOVRIN_TESTS_UNIT_SDR_LIFE_H
