// The check kit on Wine, run as an administrator would run it: dist/check/ copied whole into a
// folder of its own, TovrinCheck.exe run once, alone, at once on a machine that has just
// started, here a prefix booted for it alone. Every platform case must give what the simulator
// answers (or, where the case is marked a Wine difference, what Wine is known to answer),
// every step of the service's life what Windows documents or Wine is known to show, and every
// setup must complete. The run's case results are kept in the harness's folder as
// wine/contract-wine.txt of the native build, which `make contract` sets beside the
// simulator's in one table.
//
// The same prefix then shows the kit's refusals and its clean-up: with the product's or the
// interpreter's key present it checks no life and exits 3, leaving the key as it was; after a
// run that died it removes what that run left before it starts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "WineHarness.h"

namespace {

using namespace wine;

const char kKit[] = "C:\\check\\TovrinCheck.exe";

class CheckKit : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        for (const WineSetting& setting : WineSettingsIn(WineDir())) {
            prefix_ = setting.name == "WINEPREFIX" ? setting.value : prefix_;
        }
        ASSERT_FALSE(prefix_.empty()) << "wine.env sets no WINEPREFIX";
        ASSERT_TRUE(Prefix::BootIn(WineDir()));
        std::error_code ec;
        std::filesystem::create_directories(Folder(), ec);
        for (const auto& entry : std::filesystem::directory_iterator(Paths::DistDir() + "/check")) {
            std::filesystem::copy_file(entry.path(), Folder() + "/" + entry.path().filename().string(),
                                       std::filesystem::copy_options::overwrite_existing, ec);
            ASSERT_FALSE(ec) << "cannot copy " << entry.path() << ": " << ec.message();
        }
    }

    static void TearDownTestSuite() { EXPECT_TRUE(Prefix::RemoveIn(WineDir())); }

    // A prefix of its own for each worker: the kit's tests may run side by side, each on a
    // worker slot of its own, and each boots and removes its prefix.
    static std::string WineDir()
    {
        return Paths::StateDir() + "/contract-" + std::to_string(Paths::Worker());
    }
    static std::string Folder() { return prefix_ + "/drive_c/check"; }

    static RunOptions Options(Millis timeout)
    {
        RunOptions options;
        options.timeout = timeout;
        options.cwd = Folder();
        options.wineDir = WineDir();
        return options;
    }

    static ProcessResult Reg(const std::vector<std::string>& args)
    {
        return RunWine("reg", args, Options(60s));
    }

    static bool KeyExists(const std::string& key) { return Reg({"query", key}).Succeeded(); }

    static std::string prefix_;
};

std::string CheckKit::prefix_;

TEST(CheckKitFolder, DistLeavesTheKitBesideCopiesOfTheProduct)
{
    for (const char* file : {"TovrinCheck.exe", product::kExeName, "KVERROR.dll"}) {
        SCOPED_TRACE(file);
        ASSERT_TRUE(std::filesystem::exists(Paths::DistDir() + "/check/" + file));
        const std::string copy = Paths::DistDir() + "/check/" + file;
        const std::string original = Paths::DistDir() + "/" + file;
        if (std::filesystem::exists(original)) {
            EXPECT_EQ(ReadFile(copy), ReadFile(original)) << "the copy differs from dist/'s";
        }
    }
    EXPECT_TRUE(std::filesystem::exists(Paths::DistDir() + "/check/TovrinContentManager-" +
                                        TOVRIN_PACKAGE_VERSION + ".msi"));
}

// The number of the kit's platform cases, as the table of the results names them.
size_t CaseCount()
{
    std::ifstream results(Paths::StateDir() + "/contract-wine.txt");
    size_t count = 0;
    for (std::string line; std::getline(results, line);) {
        count += line.find('\t') != std::string::npos ? 1 : 0;
    }
    return count;
}

// The first run on the new prefix, with no settling before it.
TEST_F(CheckKit, EveryCaseAndEveryStepAgreesOnAMachineThatHasJustStarted)
{
    const std::string kept = Paths::StateDir() + "/contract-wine.txt";
    std::error_code ec;
    std::filesystem::remove(kept, ec);
    ProcessResult run =
        RunWine(kKit, {"--results", "C:\\check\\results.txt", "--table", "C:\\check\\table.md"},
                Options(540s));

    std::filesystem::copy_file(Folder() + "/results.txt", kept,
                               std::filesystem::copy_options::overwrite_existing, ec);
    EXPECT_FALSE(ec) << "no results from the run: " << ec.message();
    std::filesystem::copy_file(Folder() + "/table.md", Paths::StateDir() + "/contract-wine.md",
                               std::filesystem::copy_options::overwrite_existing, ec);
    EXPECT_EQ(run.exitCode, 0) << (run.exitCode == 2 ? "a case's setup did not complete\n" : "")
                               << run.Describe();
    EXPECT_NE(run.out.find("waiting until no service is starting or stopping"), std::string::npos);
    EXPECT_NE(run.out.find("\n0 of " + std::to_string(CaseCount()) +
                           " cases disagree; 0 could not be set up"),
              std::string::npos);
    EXPECT_NE(run.out.find("steps of the service's life disagree; 0 could not be set up"),
              std::string::npos);
    // The life's events: Wine's log keeps nothing that can be read back.
    EXPECT_NE(run.out.find("not observable   the Application log"), std::string::npos);
    std::printf("%s", run.out.c_str());

    // It leaves the machine as it found it.
    EXPECT_FALSE(std::filesystem::exists(Folder() + "/life"));
    for (const std::string& key :
         {product::kServiceKey, product::kEventSourceKey, product::kPerlKey,
          std::string("HKLM\\SOFTWARE\\Tovrin Systems"), std::string("HKLM\\SOFTWARE\\Tovrin Check"),
          std::string("HKLM\\SOFTWARE\\Tovrin Contract Probe")}) {
        EXPECT_FALSE(KeyExists(key)) << key << " is left";
    }
}

// Something of the product's or the interpreter's on the machine: the life is refused, with
// its own exit code and a line that says why, and what was there stays as it was.
TEST_F(CheckKit, RefusesTheLifeWhereTheProductOrTheInterpreterIsPresent)
{
    struct Present {
        std::string key, value, data, says;
    };
    const Present cases[] = {
        {product::kPerlKey, "BIN", "C:\\Perl\\bin", "a Perl interpreter"},
        {product::kProductKey, "InstallPath", "C:\\Quenvar", "the product's key"},
        {product::kPackageKey, "Version", "1.0.0", "the package's key"},
    };
    for (const Present& p : cases) {
        SCOPED_TRACE(p.key);
        ASSERT_TRUE(Reg({"add", p.key, "/v", p.value, "/t", "REG_SZ", "/d", p.data, "/f"})
                        .Succeeded());
        ProcessResult run = RunWine(kKit, {"--life"}, Options(120s));
        EXPECT_EQ(run.exitCode, 3) << run.Describe();
        EXPECT_NE(run.out.find("the service's whole life was not checked (exit code 3): present "
                               "on this machine: " +
                               p.says),
                  std::string::npos)
            << run.out;
        ProcessResult kept = Reg({"query", p.key, "/v", p.value});
        EXPECT_NE(kept.out.find(p.data), std::string::npos) << kept.Describe();
        EXPECT_FALSE(KeyExists(product::kServiceKey));
        Reg({"delete", p.key, "/f"});
    }
    Reg({"delete", "HKLM\\SOFTWARE\\Tovrin Systems", "/f"});
    Reg({"delete", "HKLM\\SOFTWARE\\ActiveWare", "/f"});
}

// A run that died left its folder, its keys pointing into it and its own key: the next run
// removes them first, then checks the life as on a clean machine.
TEST_F(CheckKit, CleansUpWhatARunThatDiedLeft)
{
    const std::string life = "C:\\check\\life";
    std::error_code ec;
    std::filesystem::create_directories(Folder() + "/life/product", ec);
    std::ofstream(Folder() + "/life/product/sdr.pl") << "spawn\n";
    ASSERT_TRUE(Reg({"add", "HKLM\\SOFTWARE\\Tovrin Check", "/v", "Folder", "/t", "REG_SZ", "/d",
                     life, "/f"})
                    .Succeeded());
    ASSERT_TRUE(Reg({"add", product::kProductKey, "/v", "InstallPath", "/t", "REG_SZ", "/d",
                     life + "\\product", "/f"})
                    .Succeeded());
    ASSERT_TRUE(Reg({"add", product::kPerlKey, "/v", "BIN", "/t", "REG_SZ", "/d",
                     life + "\\perl\\bin", "/f"})
                    .Succeeded());

    ProcessResult run = RunWine(kKit, {"--life"}, Options(300s));
    EXPECT_EQ(run.exitCode, 0) << run.Describe();
    EXPECT_FALSE(std::filesystem::exists(Folder() + "/life"));
    for (const std::string& key : {product::kProductKey, product::kPerlKey,
                                   std::string("HKLM\\SOFTWARE\\Tovrin Check")}) {
        EXPECT_FALSE(KeyExists(key)) << key << " is left";
    }
}

}  // namespace
