// A simulated machine for the content manager service tests: the service key, the product
// and the Perl interpreter installed as their own setups would leave them, and helpers to run
// the service through the product's main.
#ifndef TOVRIN_TESTS_UNIT_SDR_MACHINE_H
#define TOVRIN_TESTS_UNIT_SDR_MACHINE_H

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "World.h"

int ProductMain(int, char**);

namespace sdrtest {

inline const std::string kServiceKey = std::string(sim::kServicesKey) + "\\Tovrin Content Manager";
inline const std::string kStatusKey = kServiceKey + "\\Status";
inline const std::string kProductKey =
    "HKLM\\SOFTWARE\\Tovrin Systems\\Quenvar Content Manager\\UserInfo";
inline const std::string kPerlKey = "HKLM\\SOFTWARE\\ActiveWare\\Perl5";
inline const std::string kInstallDir = "C:\\Program Files\\Tovrin Content Manager";
inline const std::string kPerlBin = "C:\\Perl\\bin";
inline const char* const kScripts[3] = {"sdr.pl", "qdaemon.pl", "ftpd.pl"};

struct Machine {
    bool serviceKey = true;
    DWORD start = SERVICE_AUTO_START;
    std::optional<DWORD> inc;
    bool productKey = true;
    std::string installDir = kInstallDir;
    bool perlKey = true;
    std::string perlBin = kPerlBin;
    bool perlExeExists = true;  // perl.exe is in the BIN folder
};

inline std::string PerlExe(const Machine& m)
{
    return m.perlBin + "\\perl.exe";
}

// The command line the service gives the interpreter for `script`.
inline std::string CommandLine(const std::string& perlExe, const std::string& dir,
                               const std::string& script)
{
    return "\"" + perlExe + "\" \"" + dir + "\\" + script + "\"";
}

inline void Seed(sim::World& world, const Machine& m)
{
    if (m.serviceKey) {
        world.SetDword(kServiceKey, "Start", m.start);
        if (m.inc) {
            world.SetDword(kServiceKey, "Inc", *m.inc);
        }
    }
    if (m.productKey) {
        world.SetString(kProductKey, "InstallPath", m.installDir);
        world.AddDirectory(m.installDir);
    }
    if (m.perlKey) {
        world.SetString(kPerlKey, "BIN", m.perlBin);
        if (m.perlExeExists) {
            world.AddFile(PerlExe(m));
        }
    }
}

// Starts the service through the product's main; afterwards the supervisor is in its first
// 2000 ms pause (deterministic mode).
inline void StartService(sim::World& world)
{
    world.LaunchService(ProductMain);
    world.Settle();
}

// One pass of the supervisor loop: its pause ends, it launches and advances the counter.
inline void Pass(sim::World& world, int passes = 1)
{
    for (int i = 0; i < passes; i++) {
        world.AdvanceClock(2000);
    }
}

// A stop request, then the clock until the last pass has ended and main has returned.
inline int StopService(sim::World& world)
{
    world.SendControl(SERVICE_CONTROL_STOP);
    EXPECT_TRUE(world.RunUntilMainReturns(10000, 500));
    return world.WaitMainExit();
}

inline std::vector<std::string> CommandLines(const sim::World& world)
{
    std::vector<std::string> lines;
    for (const sim::Process& p : world.Processes()) {
        lines.push_back(p.commandLine);
    }
    return lines;
}

inline std::vector<DWORD> EventIds(const sim::World& world)
{
    std::vector<DWORD> ids;
    for (const sim::Event& e : world.Events()) {
        ids.push_back(e.id);
    }
    return ids;
}

// The process handle a successful CreateProcessA call gave out, from its PROCESS_INFORMATION
// argument "&{hProcess, hThread, pid, tid}"; "" for a failed call.
inline std::string ProcessHandleOf(const sim::Call& create)
{
    if (create.result != "1" || create.args.size() < 10) {
        return "";
    }
    const std::string& info = create.args[9];
    const size_t open = info.find('{');
    const size_t comma = info.find(',');
    if (open == std::string::npos || comma == std::string::npos || comma < open) {
        return "";
    }
    return info.substr(open + 1, comma - open - 1);
}

// Handles of the given kinds that are still open.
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

// The texts the service reports for a failed launch and a failed termination, by script.
inline const char* const kLaunchErrors[3] = {
    "CreateProcess SDR error ", "CreateProcess QDAEMON error ", "CreateProcess FTPD error "};
inline const char* const kAssignErrors[3] = {"AssignProcessToJobObject SDR error ",
                                             "AssignProcessToJobObject QDAEMON error ",
                                             "AssignProcessToJobObject FTPD error "};
inline const char* const kTerminateErrors[3] = {
    "CSdrService::OnStop() TerminateProcess SDR Failed",
    "CSdrService::OnStop() TerminateProcess qdaemon Failed",
    "CSdrService::OnStop() TerminateProcess  FTP daemon Failed",
};

// The state member (0 for any other call) of a SetServiceStatus call's record argument, "{type,
// state, ...}".
inline DWORD ReportedState(const sim::Call& call)
{
    if (call.fn != "SetServiceStatus" || call.args.size() < 2) {
        return 0;
    }
    const std::string& record = call.args[1];
    const size_t comma = record.find(',');
    if (record.empty() || record[0] != '{' || comma == std::string::npos) {
        return 0;
    }
    return static_cast<DWORD>(std::strtoul(record.c_str() + comma + 1, nullptr, 10));
}

}  // namespace sdrtest

#endif  // TOVRIN_TESTS_UNIT_SDR_MACHINE_H
