// A simulated machine for the content manager service tests: the service key, the product
// and the Perl interpreter installed as their own setups would leave them, and helpers to run
// the service through the product's main.
#ifndef TOVRIN_TESTS_UNIT_SDR_MACHINE_H
#define TOVRIN_TESTS_UNIT_SDR_MACHINE_H

#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "World.h"
#include "product_Facts.h"
#include "record_Queries.h"

int ProductMain(int, char**);

namespace sdrtest {

using namespace product;
using namespace record;

// Where the product's and the interpreter's setups install on this machine.
inline const std::string kInstallDir = "C:\\Program Files\\Tovrin Content Manager";
inline const std::string kPerlBin = "C:\\Perl\\bin";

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

inline std::string PerlExe(const std::string& bin)
{
    return bin + "\\" + kInterpreterName;
}

inline std::string PerlExe(const Machine& m)
{
    return PerlExe(m.perlBin);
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

}  // namespace sdrtest

#endif  // TOVRIN_TESTS_UNIT_SDR_MACHINE_H
