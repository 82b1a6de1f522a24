// Reading the simulated machine's record back: one reader for each kind of recorded call (the
// state of a status report, the id of an event, the handles and pid of a launch), the sequences
// the tests compare (the reports, the events, the story of a run), and matchers for breakpoints.
#ifndef TOVRIN_TESTS_UNIT_RECORD_QUERIES_H
#define TOVRIN_TESTS_UNIT_RECORD_QUERIES_H

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "World.h"

namespace record {

// ---- One call ---------------------------------------------------------------------------------

// A text as the record shows a string argument: in double quotes.
inline std::string Quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

// The state member of a SetServiceStatus call's record argument, "{type, state, ...}"; 0 for any
// other call.
inline DWORD ReportedState(const sim::Call& call)
{
    if (call.fn != "SetServiceStatus" || call.args.size() < 2) {
        return 0;
    }
    const std::string& status = call.args[1];
    const size_t comma = status.find(',');
    if (status.empty() || status[0] != '{' || comma == std::string::npos) {
        return 0;
    }
    return static_cast<DWORD>(std::strtoul(status.c_str() + comma + 1, nullptr, 10));
}

// The event id of a ReportEventA call; 0 for any other call.
inline DWORD EventIdOf(const sim::Call& call)
{
    if (call.fn != "ReportEventA" || call.args.size() < 4) {
        return 0;
    }
    return static_cast<DWORD>(std::strtoul(call.args[3].c_str(), nullptr, 10));
}

// What a successful CreateProcessA call gave out in its PROCESS_INFORMATION argument,
// "{hProcess, hThread, pid, tid}"; nothing for a failed call.
struct Launch {
    std::string process, thread;  // the handles, rendered as in the record
    DWORD pid = 0, tid = 0;
};

inline std::optional<Launch> LaunchOf(const sim::Call& create)
{
    if (create.fn != "CreateProcessA" || create.result != "1" || create.args.size() < 10) {
        return std::nullopt;
    }
    const std::string& info = create.args[9];
    const size_t open = info.find('{');
    const size_t close = info.find('}');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return std::nullopt;
    }
    std::vector<std::string> fields;
    for (size_t at = open + 1; at <= close;) {
        size_t end = info.find(',', at);
        end = end == std::string::npos || end > close ? close : end;
        fields.push_back(info.substr(at, end - at));
        at = end + 1;
        while (at < close && info[at] == ' ') {
            at++;
        }
    }
    if (fields.size() != 4) {
        return std::nullopt;
    }
    Launch launch;
    launch.process = fields[0];
    launch.thread = fields[1];
    launch.pid = static_cast<DWORD>(std::strtoul(fields[2].c_str(), nullptr, 10));
    launch.tid = static_cast<DWORD>(std::strtoul(fields[3].c_str(), nullptr, 10));
    return launch;
}

// The process handle a CreateProcessA call gave out; "" for a failed call.
inline std::string ProcessHandleOf(const sim::Call& create)
{
    const std::optional<Launch> launch = LaunchOf(create);
    return launch ? launch->process : "";
}

// A call that closes a handle of any kind.
inline bool IsClose(const std::string& fn)
{
    return fn == "CloseHandle" || fn == "RegCloseKey" || fn == "CloseServiceHandle" ||
           fn == "DeregisterEventSource";
}

// The jobs made (CreateJobObjectA) that no successful CloseHandle of the product closed: the end
// of the process closed them, or they are open still.
inline std::vector<std::string> JobsNotClosedByTheProduct(const sim::World& world)
{
    std::vector<std::string> left;
    const std::vector<sim::Call> calls = world.Calls();
    for (size_t i = 0; i < calls.size(); i++) {
        if (calls[i].fn != "CreateJobObjectA" || calls[i].result == "NULL") {
            continue;
        }
        const std::string& job = calls[i].result;
        const bool closed = std::any_of(calls.begin() + static_cast<long>(i), calls.end(),
                                        [&](const sim::Call& c) {
                                            return c.fn == "CloseHandle" && c.thread != 0 &&
                                                   c.args.at(0) == job && c.result == "1";
                                        });
        if (!closed) {
            left.push_back(job);
        }
    }
    return left;
}

// ---- Names ----------------------------------------------------------------------------------

inline const char* StateName(DWORD state)
{
    switch (state) {
        case SERVICE_STOPPED:
            return "STOPPED";
        case SERVICE_START_PENDING:
            return "START_PENDING";
        case SERVICE_STOP_PENDING:
            return "STOP_PENDING";
        case SERVICE_RUNNING:
            return "RUNNING";
        default:
            return "?";
    }
}

// The World's threads: main, the service thread, Wine's control thread, and the test's own.
inline const char* ThreadName(int thread)
{
    return thread == 1 ? "main" : thread == 2 ? "service" : thread == 3 ? "control" : "test";
}

// A report as "STATE exit@thread", e.g. "RUNNING 1234@service".
inline std::string Describe(const sim::StatusReport& r)
{
    return std::string(StateName(r.status.dwCurrentState)) + " " +
           std::to_string(r.status.dwWin32ExitCode) + "@" + ThreadName(r.thread);
}

// ---- Sequences ------------------------------------------------------------------------------

inline std::vector<std::string> ReportList(const sim::World& world)
{
    std::vector<std::string> out;
    for (const sim::StatusReport& r : world.StatusReports()) {
        out.push_back(Describe(r));
    }
    return out;
}

inline std::vector<DWORD> EventIds(const sim::World& world)
{
    std::vector<DWORD> ids;
    for (const sim::Event& e : world.Events()) {
        ids.push_back(e.id);
    }
    return ids;
}

// The run as one sequence of status reports ("status STATE"), events ("event ID") and, where
// `hookOf` names the value a SetLastError call leaves, the hooks of a test's own service, in
// the order the platform saw them.
inline std::vector<std::string> Story(const sim::World& world,
                                      const std::function<const char*(DWORD)>& hookOf = nullptr)
{
    std::vector<std::string> out;
    for (const sim::Call& c : world.Calls()) {
        if (c.fn == "SetServiceStatus") {
            out.push_back(std::string("status ") + StateName(ReportedState(c)));
        } else if (c.fn == "ReportEventA" && c.args.size() >= 4) {
            out.push_back("event " + std::to_string(EventIdOf(c)));
        } else if (hookOf && c.fn == "SetLastError" && !c.args.empty()) {
            if (const char* hook = hookOf(std::strtoul(c.args[0].c_str(), nullptr, 10))) {
                out.push_back(hook);
            }
        }
    }
    return out;
}

// The command lines of the processes created, in order.
inline std::vector<std::string> CommandLines(const sim::World& world)
{
    std::vector<std::string> lines;
    for (const sim::Process& p : world.Processes()) {
        lines.push_back(p.commandLine);
    }
    return lines;
}

// Handles of the given kinds that are still open, as "kind handle what".
inline std::vector<std::string> OpenHandlesOf(const sim::World& world,
                                              const std::vector<std::string>& kinds)
{
    std::vector<std::string> open;
    for (const sim::OpenHandle& h : world.OpenHandles()) {
        if (std::find(kinds.begin(), kinds.end(), h.kind) != kinds.end()) {
            open.push_back(h.kind + " " + h.handle + " " + h.what);
        }
    }
    return open;
}

// Sleep calls of the service thread with the given duration.
inline int SleepsOf(const sim::World& world, DWORD ms)
{
    int n = 0;
    for (const sim::Call& c : world.Calls("Sleep")) {
        n += c.thread == 2 && !c.args.empty() && c.args[0] == std::to_string(ms);
    }
    return n;
}

// The failure paths in call order: event 104 of a failed launch, each error report, and the
// last error that the failure trace reads right after the report.
inline std::vector<std::string> FailureSequence(const sim::World& world)
{
    const std::vector<sim::Call> calls = world.Calls();
    std::vector<std::string> seq;
    for (size_t i = 0; i < calls.size(); i++) {
        const sim::Call& call = calls[i];
        if (EventIdOf(call) == 104) {
            seq.push_back("event 104");
        } else if (call.fn == "KVerror_OutputToFile" && call.args.size() == 5) {
            seq.push_back("report " + call.args[4]);
            for (size_t j = i + 1; j < calls.size(); j++) {
                if (calls[j].thread == call.thread) {
                    if (calls[j].fn == "GetLastError") {
                        seq.push_back("last error " + calls[j].result);
                    }
                    break;
                }
            }
        }
    }
    return seq;
}

// ---- Breakpoint matchers --------------------------------------------------------------------

// A report of `state`, on `thread` when one is given.
inline std::function<bool(const sim::Call&)> StatusReportOf(DWORD state, int thread = -1)
{
    return [state, thread](const sim::Call& c) {
        return ReportedState(c) == state && (thread < 0 || c.thread == thread);
    };
}

// The `nth` (from 1) report of `state` made on `thread`.
inline std::function<bool(const sim::Call&)> NthStatusReportOf(DWORD state, int thread, int nth)
{
    auto seen = std::make_shared<std::atomic<int>>(0);
    return [state, thread, nth, seen](const sim::Call& c) {
        return ReportedState(c) == state && c.thread == thread && ++*seen == nth;
    };
}

inline std::function<bool(const sim::Call&)> EventReportOf(DWORD id)
{
    return [id](const sim::Call& c) { return EventIdOf(c) == id; };
}

inline std::function<bool(const sim::Call&)> OnThread(int thread)
{
    return [thread](const sim::Call& c) { return c.thread == thread; };
}

}  // namespace record

#endif  // TOVRIN_TESTS_UNIT_RECORD_QUERIES_H
