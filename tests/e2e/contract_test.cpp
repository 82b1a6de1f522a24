// The contract suite's Windows program on Wine, run as an administrator would run it: once,
// alone, at once on a machine that has just started, here a prefix booted for it alone. Every
// case must give what the simulator answers (or, where the case is marked a Wine difference,
// what Wine is known to answer), and every case's setup must complete. The run's results are
// kept in the harness's folder as wine/contract-wine.txt of the native build, which `make
// contract` sets beside the simulator's in one table.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "WineHarness.h"

namespace {

using namespace wine;

TEST(ContractOnWine, EveryCaseAgreesWithTheSimulator)
{
    const std::string wineDir = Paths::StateDir() + "/contract";
    std::string prefix;
    for (const WineSetting& setting : WineSettingsIn(wineDir)) {
        prefix = setting.name == "WINEPREFIX" ? setting.value : prefix;
    }
    ASSERT_FALSE(prefix.empty()) << "wine.env sets no WINEPREFIX";
    ASSERT_TRUE(Prefix::BootIn(wineDir));

    const std::string folder = prefix + "/drive_c/contract";
    const std::string kept = Paths::StateDir() + "/contract-wine.txt";
    std::error_code ec;
    std::filesystem::remove(kept, ec);
    std::filesystem::create_directories(folder, ec);
    std::filesystem::copy_file(Paths::Tool("contract"), folder + "/contract.exe",
                               std::filesystem::copy_options::overwrite_existing, ec);
    ASSERT_FALSE(ec) << "cannot copy contract.exe: " << ec.message();

    RunOptions options;
    options.timeout = 600s;
    options.cwd = folder;
    options.wineDir = wineDir;
    ProcessResult run = RunWine("C:\\contract\\contract.exe",
                                {"--results", "C:\\contract\\results.txt", "--table",
                                 "C:\\contract\\table.md"},
                                options);

    std::filesystem::copy_file(folder + "/results.txt", kept,
                               std::filesystem::copy_options::overwrite_existing, ec);
    EXPECT_FALSE(ec) << "no results from the run: " << ec.message();
    std::filesystem::copy_file(folder + "/table.md", Paths::StateDir() + "/contract-wine.md",
                               std::filesystem::copy_options::overwrite_existing, ec);
    EXPECT_EQ(run.exitCode, 0) << (run.exitCode == 2 ? "a case's setup did not complete\n" : "")
                               << run.Describe();
    std::printf("%s", run.out.c_str());
    EXPECT_TRUE(Prefix::RemoveIn(wineDir));
}

}  // namespace
