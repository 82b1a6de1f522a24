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
// run that died it removes what that run left before it starts; from a folder that others may
// write to it checks nothing and exits 3 at once, having made nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

    // C:\<name>, a folder for the kit with the access list `sddl` (the tool acl sets it through
    // SetFileSecurityA: Wine's icacls sets nothing) and dist/check/ copied into it, as the
    // deployment guide has an administrator make it. `readBack` is the list as the kit will
    // read it: Wine keeps only what the Unix mode can hold (the owner's and Everyone's rights,
    // not those of a group such as Users).
    static ::testing::AssertionResult MakeKitFolder(const std::string& name,
                                                    const std::string& sddl, std::string* readBack)
    {
        const std::string folder = prefix_ + "/drive_c/" + name;
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        std::filesystem::create_directories(folder, ec);
        ProcessResult set = RunTool("acl", {"set", "C:\\" + name, sddl}, Options(60s));
        if (!set.Succeeded()) {
            return ::testing::AssertionFailure() << "acl set: " << set.Describe();
        }
        *readBack = set.out;
        for (const auto& entry : std::filesystem::directory_iterator(Paths::DistDir() + "/check")) {
            std::filesystem::copy_file(entry.path(),
                                       folder + "/" + entry.path().filename().string(), ec);
            if (ec) {
                return ::testing::AssertionFailure()
                       << "cannot copy " << entry.path() << ": " << ec.message();
            }
        }
        return ::testing::AssertionSuccess();
    }

    // What a run refused at once may not leave: the kit's services and keys, and any folder in
    // C:\<name>, which is then removed.
    static void ExpectNothingMadeAndRemove(const std::string& name)
    {
        for (const std::string& key :
             {product::kServiceKey, std::string("HKLM\\SOFTWARE\\Tovrin Check"),
              std::string("HKLM\\SOFTWARE\\Tovrin Contract Probe"),
              std::string("HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tovrin Contract Probe")}) {
            EXPECT_FALSE(KeyExists(key)) << key << " was made";
        }
        const std::string folder = prefix_ + "/drive_c/" + name;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            EXPECT_FALSE(entry.is_directory()) << entry.path() << " was made";
        }
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }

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

// The probe and the stand-in run as LocalSystem from the kit's folder: from one that others
// may write to, the kit checks nothing, not even a platform case, and says which account may
// write there; one that only the administrators and the system may write is accepted. Each
// run takes a few seconds: a refusal comes before the first case, and the accepted folder
// runs one platform case (wsprintfA's, which needs no service).
TEST_F(CheckKit, RunsOnlyFromAFolderThatNoOtherUserMayWrite)
{
    struct Row {
        const char* folder;
        const char* sddl;
        const char* says;  // the reason of the refusal; nullptr: the run is accepted
    };
    const Row rows[] = {
        {"kit-private", "D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)", nullptr},
        {"kit-everyone-modify", "D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1301bf;;;WD)",
         "the access list lets S-1-1-0 write to it"},
        {"kit-everyone-write", "D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;GW;;;WD)",
         "the access list lets S-1-1-0 write to it"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.folder);
        const std::string kit = "C:\\" + std::string(row.folder);
        std::string list;
        ASSERT_TRUE(MakeKitFolder(row.folder, row.sddl, &list));
        // Everyone's write right is kept: without it the refusal could not show.
        EXPECT_EQ(row.says != nullptr, list.find(";S-1-1-0)") != std::string::npos) << list;

        // A refused run is the whole kit, as the deployment guide runs it; an accepted one
        // one platform case.
        const std::vector<std::string> args =
            row.says == nullptr ? std::vector<std::string>{"--case", "wsprintfA's conversions"}
                                : std::vector<std::string>{};
        ProcessResult run = RunWine(kit + "\\TovrinCheck.exe", args, Options(120s));
        if (row.says == nullptr) {
            EXPECT_EQ(run.exitCode, 0) << run.Describe();
            EXPECT_NE(run.out.find("\n0 of 1 cases disagree; 0 could not be set up"),
                      std::string::npos)
                << run.out;
        } else {
            EXPECT_EQ(run.exitCode, 3) << run.Describe();
            EXPECT_EQ(run.out, "nothing was checked (exit code 3): the kit's folder " + kit +
                                   " is open to other users: " + row.says + "\r\n");
        }
        ExpectNothingMadeAndRemove(row.folder);
    }
}

// The owner of a folder may always change its access list, whatever the list says of it. Wine
// takes a folder's owner from its Unix owner and the owner's rights from the Unix mode, so the
// folder is given to another Unix user with no rights of its own, which only root may do;
// Wine then reads it back as owned by ANONYMOUS LOGON (S-1-5-7), with an entry that denies it.
TEST_F(CheckKit, RefusesAFolderThatAnotherUserOwns)
{
    const std::string folder = prefix_ + "/drive_c/kit-owned";
    std::string list;
    ASSERT_TRUE(MakeKitFolder("kit-owned", "D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)", &list));
    if (chown(folder.c_str(), 65534, static_cast<gid_t>(-1)) != 0) {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        GTEST_SKIP() << "only root may give a folder to another user";
    }
    ASSERT_EQ(chmod(folder.c_str(), 0070), 0);
    ProcessResult shown = RunTool("acl", {"show", "C:\\kit-owned"}, Options(60s));
    EXPECT_EQ(shown.out, "OWNER S-1-5-7 DACL (A;0x3;0x1f01ff;S-1-5-18)(D;0x3;0x1ff;S-1-5-7)\r\n");

    ProcessResult run = RunWine("C:\\kit-owned\\TovrinCheck.exe", {}, Options(120s));
    EXPECT_EQ(run.exitCode, 3) << run.Describe();
    EXPECT_EQ(run.out,
              "nothing was checked (exit code 3): the kit's folder C:\\kit-owned is open "
              "to other users: it is owned by S-1-5-7, who may change its access list\r\n");
    ExpectNothingMadeAndRemove("kit-owned");
}

}  // namespace
