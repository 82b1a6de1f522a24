// The process table, through tools/programs/procs.exe.
#include "WineHarness.h"

#include "HarnessInternal.h"

namespace wine {

using namespace detail;

// ---- Processes ------------------------------------------------------------------------------

std::vector<WinProcess> ListProcesses()
{
    std::vector<WinProcess> processes;
    ProcessResult run = RunTool("procs", {});
    for (const std::string& line : Lines(run.out)) {
        std::istringstream in(line);
        std::string tag;
        WinProcess process;
        // For "PROC 32 my app.exe", the pid becomes 32 and the rest of the line after the blanks,
        // spaces included, becomes the name. Lines with another tag or without a number are passed
        // over.
        if (in >> tag >> process.pid && tag == "PROC") {
            std::getline(in >> std::ws, process.exe);
            processes.push_back(process);
        }
    }
    return processes;
}

std::vector<WinProcess> ProcessesNamed(const std::string& exe)
{
    std::vector<WinProcess> named;
    for (const WinProcess& process : ListProcesses()) {
        if (Lower(process.exe) == Lower(exe)) {
            named.push_back(process);
        }
    }
    return named;
}

bool IsProcessAlive(uint32_t pid)
{
    // Takes a fresh list on every call, so the answer holds only for the moment of the listing.
    std::vector<WinProcess> processes = ListProcesses();
    return std::any_of(processes.begin(), processes.end(),
                       [pid](const WinProcess& p) { return p.pid == pid; });
}

bool KillProcess(uint32_t pid)
{
    return RunTool("procs", {"kill", std::to_string(pid)}).Succeeded();
}

bool KillProcessWhen(uint32_t pid, const std::string& exe, int count)
{
    // The default run timeout of 60 s leaves room for the tool's own watch of up to 30 s.
    return RunTool("procs", {"killat", std::to_string(pid), exe, std::to_string(count)})
        .Succeeded();
}

void KillProcessesNamed(const std::string& exe)
{
    // Works from one listing: a process started after it is not killed, and one that has ended
    // meanwhile does not stop the loop.
    for (const WinProcess& process : ProcessesNamed(exe)) {
        KillProcess(process.pid);
    }
}

}  // namespace wine
