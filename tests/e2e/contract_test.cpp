// The contract suite's Windows program on Wine: every case of tests/contract must give what
// the simulator answers (or, where the case is marked a Wine difference, what Wine is known to
// answer). The run's results are kept in the harness's folder as wine/contract-wine.txt of the
// native build, which `make contract` sets beside the simulator's in one table.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "WineHarness.h"

namespace {

using namespace wine;

class ContractOnWine : public WineTest {};

TEST_F(ContractOnWine, EveryCaseAgreesWithTheSimulator)
{
    const std::string exe = "C:\\contract\\contract.exe";
    const std::string results = "C:\\contract\\results.txt";
    const std::string kept = Paths::StateDir() + "/contract-wine.txt";
    std::error_code ec;
    std::filesystem::remove(kept, ec);
    RemoveFromPrefix(results);
    ASSERT_TRUE(CopyIntoPrefix(Paths::Tool("contract"), exe));
    TrackService("Tovrin Contract Probe");  // the program removes it itself; this is a backstop
    TrackProcessName("contract.exe");
    TrackProcessName("probe child.exe");

    RunOptions options;
    options.timeout = 300s;
    options.cwd = Paths::UnixPathOf("C:\\contract");
    ProcessResult run = RunWine(exe, {"--results", results}, options);

    std::filesystem::copy_file(Paths::UnixPathOf(results), kept,
                               std::filesystem::copy_options::overwrite_existing, ec);
    EXPECT_FALSE(ec) << "no results from the run: " << ec.message();
    EXPECT_TRUE(run.Succeeded()) << run.Describe();
    std::printf("%s", run.out.c_str());
}

}  // namespace
