// The installer package under Wine's msiexec and control manager: what an installation, an
// upgrade and a removal run with /qn leave, and the installations the package refuses. The
// registration's type, start, account and image path, the event source's two values, the
// service started with its scripts, an upgrade keeping "Current", and a removal by product code
// leaving no service, folder, key or product are the check kit's steps (run on Wine by
// contract_test.cpp); these tests keep Wine's trace, the rest of the registration, the default
// folder, Programs and Features, the new binaries in place and the lower version refused.
#include "DistFiles.h"
#include "package_fixture.h"

namespace {

using namespace wine;

// The entry "-i" makes, read back before the package's, for a field-by-field comparison.
struct Registration {
    std::map<std::string, std::string> config;
    std::map<std::string, RegValue> serviceKey;
    std::map<std::string, RegValue> source;
};

// Only here: the custom action's trace, every field and value against "-i", the default folder,
// the entry, and the removal by package file that keeps the product's and Perl's keys.
TEST_F(Package, InstallRegistersTheServiceAsInstallDoesAndRemovalLeavesNothingOfIt)
{
    // "-i" from C:\tovrin first, as the reference, then removed with "-u".
    Registration byInstall;
    {
        RunOptions options;
        options.cwd = InstallDirUnix();
        ASSERT_TRUE(RunWine(ProductExe(), {"-i"}, options).Succeeded());
        TrackService(kServiceName);
        byInstall.config = Config();
        byInstall.serviceKey = RegValues(kServiceKey).value_or(std::map<std::string, RegValue>{});
        byInstall.source = RegValues(kEventSourceKey).value_or(std::map<std::string, RegValue>{});
        ASSERT_TRUE(RunWine(ProductExe(), {"-u"}, options).Succeeded());
        ASSERT_TRUE(WaitUntil([] { return !svcctl::Query(kServiceName).ok; }, 30s));
        RegDeleteKey(kEventSourceKey);  // "-u" keeps it
    }
    ASSERT_FALSE(byInstall.config.empty());

    SeedProductAndPerl();
    const auto product = RegValues(kProductKey);
    const auto perl = RegValues(kPerlKey);

    std::string trace;
    ProcessResult install = Install("dist.msi", {"/l*v", "install.log"}, &trace);
    ASSERT_EQ(install.exitCode, 0) << install.Describe();
    // The recovery's sc.exe ran, once, with the system folder filled in; it fails on Wine and
    // the installation went on.
    EXPECT_EQ(CustomActionCommands(trace), std::vector<std::string>{RecoveryCommand()});
    const std::string exe = std::string(kDefaultDir) + "\\TovrinContentManager.exe";

    // Field by field against "-i", but for the type, the start and the account, the kit's step.
    // Wine 8's installer registers the image path as it is, without quotes; Windows Installer
    // encloses it in quotes, as "-i" does (the kit's step shows both): here only its folder is
    // compared.
    std::map<std::string, std::string> config = Config();
    for (const auto& [field, value] : byInstall.config) {
        if (field == "BINPATH") {
            EXPECT_EQ(Unquoted(config[field]), exe);
        } else if (field != "TYPE" && field != "START" && field != "ACCOUNT") {
            EXPECT_EQ(config[field], value) << field;
        }
    }
    EXPECT_EQ(config.size(), byInstall.config.size());
    std::map<std::string, RegValue> serviceKey =
        RegValues(kServiceKey).value_or(std::map<std::string, RegValue>{});
    for (const auto& [name, value] : byInstall.serviceKey) {
        SCOPED_TRACE(name);
        ASSERT_EQ(serviceKey.count(name), 1u);
        EXPECT_EQ(serviceKey[name].type, value.type);
        if (name != "ImagePath") {
            EXPECT_EQ(serviceKey[name].data, value.data);
        }
    }
    // Vital is the installer's own bit: the control manager gets normal error control.
    EXPECT_EQ(serviceKey["ErrorControl"].data, "0x1");
    EXPECT_EQ(RegValues(kEventSourceKey).value_or(std::map<std::string, RegValue>{}).size(),
              byInstall.source.size());

    EXPECT_EQ(ReadFile(Paths::UnixPathOf(std::string(kDefaultDir) + "\\version.txt")),
              Version("dist.msi") + "\r\n");
    EXPECT_EQ(Entries(), std::vector<std::string>{ProductCode("dist.msi")});
    // Programs and Features, and the inventory tools, show the install folder.
    EXPECT_EQ(
        RegQuery(std::string(kUninstallRoot) + "\\" + ProductCode("dist.msi"), "InstallLocation")
            .value_or(RegValue{})
            .data,
        std::string(kDefaultDir) + "\\");

    // Started at installation, the service leaves the product's and Perl's keys as they were.
    ASSERT_TRUE(svcctl::Wait(kServiceName, kRunning, 30s).ok);
    EXPECT_EQ(RegValues(kProductKey)->size(), product->size());
    EXPECT_EQ(RegValues(kPerlKey)->size(), perl->size());

    // Removed by the package file after a stop; the product's and Perl's keys stay.
    StopService();
    ProcessResult remove = Msiexec({"/x", "dist.msi", "/qn", "/l*v", "remove.log"}, &trace);
    ASSERT_EQ(remove.exitCode, 0) << remove.Describe();
    EXPECT_TRUE(CustomActionCommands(trace).empty()) << "the recovery is not set at removal";
    SvcResult gone = svcctl::Query(kServiceName);
    EXPECT_EQ(gone.error, 1060u) << gone.Describe();  // ERROR_SERVICE_DOES_NOT_EXIST
    EXPECT_FALSE(RegKeyExists(kServiceKey));
    EXPECT_TRUE(Entries().empty());
    EXPECT_TRUE(ProcessesNamed("TovrinContentManager.exe").empty());
    EXPECT_EQ(RegValues(kProductKey)->at("InstallPath").data, kScriptDir);
    EXPECT_EQ(RegValues(kPerlKey)->at("BIN").data, kPerlBin);
}

// Only here: new binaries in place, the trace, the entry, and the lower version refused.
// The next version over a stopped service: its files and version text replace the first's in
// the install folder given at installation, one entry; then the lower version refused.
TEST_F(Package, UpgradeOfAStoppedServicePutsItsNewFilesInItsFolderAndTheLowerVersionIsRefused)
{
    ASSERT_EQ(Install("dist.msi", {"INSTALLDIR=" + std::string(kCustomDir)}).exitCode, 0);
    ASSERT_TRUE(svcctl::Wait(kServiceName, kRunning, 30s).ok);
    StopService();

    // Run without INSTALLDIR: the package finds its folder in its own key.
    std::string trace;
    ProcessResult upgrade = Install("upgrade.msi", {"/l*v", "upgrade.log"}, &trace);
    ASSERT_EQ(upgrade.exitCode, 0) << upgrade.Describe();
    EXPECT_EQ(CustomActionCommands(trace), std::vector<std::string>{RecoveryCommand()});
    // The next version's executable, other bytes than the first's, is the one in place.
    const std::string installedExe = std::string(kCustomDir) + "\\" + product::kExeName;
    const std::string nextExe = pe::UpgradeFilesDir() + "/" + product::kExeName;
    EXPECT_EQ(ReadFile(Paths::UnixPathOf(installedExe)), ReadFile(nextExe));
    EXPECT_NE(ReadFile(nextExe), ReadFile(pe::DistExe()));
    EXPECT_EQ(ReadFile(Paths::UnixPathOf(std::string(kCustomDir) + "\\version.txt")),
              Version("upgrade.msi") + "\r\n");
    EXPECT_EQ(Unquoted(Config()["BINPATH"]),
              std::string(kCustomDir) + "\\TovrinContentManager.exe");
    EXPECT_TRUE(FilesUnder(kDefaultDir).empty());
    for (const char* file : kPackageFiles) {
        EXPECT_TRUE(fs::exists(Paths::UnixPathOf(std::string(kCustomDir) + "\\" + file))) << file;
    }
    EXPECT_EQ(Entries(), std::vector<std::string>{ProductCode("upgrade.msi")});
    EXPECT_EQ(
        RegQuery(std::string(kUninstallRoot) + "\\" + ProductCode("upgrade.msi"), "InstallLocation")
            .value_or(RegValue{})
            .data,
        std::string(kCustomDir) + "\\");
    svcctl::Wait(kServiceName, kRunning, 30s);  // started again by the upgrade, then stopped

    // Wine 8 drops the upgrade code's registration when it removes the old product at the
    // upgrade (Windows removes only that product's value from it), so its upgrade table no
    // longer finds the newer version: the package's own record of the version refuses it.
    StopService();
    const Machine before = Look();
    ProcessResult downgrade = Install("dist.msi", {}, &trace);
    EXPECT_EQ(downgrade.exitCode, kInstallFailure) << downgrade.Describe();
    const std::string refused = RefusingCondition(trace);
    EXPECT_TRUE(refused.find("PACKAGEVERSION") != std::string::npos ||
                refused.find("WIX_DOWNGRADE_DETECTED") != std::string::npos)
        << "refused by: " << refused;
    EXPECT_TRUE(Look() == before) << "the refused downgrade changed the installation";
    EXPECT_EQ(ServiceState(), kStopped);
}

// A second build of the installed version is the same product: one entry stays. Wine 8
// reinstalls it and answers 0; Windows refuses a package whose code differs from the installed
// one's with 1638 (ERROR_PRODUCT_VERSION) unless REINSTALLMODE says otherwise.
TEST_F(Package, TwoBuildsOfOneVersionLeaveOneEntry)
{
    ASSERT_EQ(Install("dist.msi").exitCode, 0);
    StopService();
    ProcessResult again = Install("rebuild.msi");
    EXPECT_EQ(again.exitCode, 0) << again.Describe();
    EXPECT_EQ(Entries(), std::vector<std::string>{ProductCode("dist.msi")});
    EXPECT_FALSE(Config().empty());
}

// Installations the package refuses before it changes anything, each by its own condition.
TEST_F(Package, RefusedInstallationsChangeNothing)
{
    struct Case {
        const char* name;
        std::function<void(Package*)> prepare;
        std::vector<std::string> args;
        const char* condition;  // a word of the condition that must refuse
        const char* message;    // what that condition's message tells
    };
    const std::vector<Case> kCases = {
        {"a service registered by -i",
         [](Package*) {
             RunOptions options;
             options.cwd = InstallDirUnix();
             ASSERT_TRUE(RunWine(ProductExe(), {"-i"}, options).Succeeded());
         },
         {"/i", "dist.msi", "/qn"},
         "SERVICEIMAGE",
         "run TovrinContentManager.exe -u"},
        // INSTALLDIR comes from the command line here: the refusal tests the package's own key.
        {"a service registered by -i, with INSTALLDIR= given",
         [](Package*) {
             RunOptions options;
             options.cwd = InstallDirUnix();
             ASSERT_TRUE(RunWine(ProductExe(), {"-i"}, options).Succeeded());
         },
         {"/i", "dist.msi", "/qn", "INSTALLDIR=" + std::string(kCustomDir)},
         "SERVICEIMAGE",
         "run TovrinContentManager.exe -u"},
        {"a folder with a %",
         [](Package*) {},
         {"/i", "dist.msi", "/qn", "INSTALLDIR=C:\\Apps\\Tovrin 100%"},
         "%",
         "holds a %"},
        {"a higher version installed",
         [](Package*) {
             ASSERT_EQ(Install("upgrade.msi").exitCode, 0);
             StopService();
         },
         {"/i", "dist.msi", "/qn"},
         "WIX_DOWNGRADE_DETECTED",
         "A newer version"},
    };
    const pe::MsiTable conditions = pe::ReadTable(pe::DistPackage(), "LaunchCondition");
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        RemoveEverything();
        c.prepare(this);
        TrackService(kServiceName);
        if (HasFatalFailure()) {
            return;
        }
        const Machine before = Look();
        std::string trace;
        ProcessResult run = Msiexec(c.args, &trace);
        EXPECT_EQ(run.exitCode, kInstallFailure) << run.Describe();
        const std::string refused = RefusingCondition(trace);
        EXPECT_NE(refused.find(c.condition), std::string::npos) << "refused by: " << refused;
        std::vector<pe::MsiRow> row = pe::RowsWhere(conditions, "Condition", refused);
        ASSERT_EQ(row.size(), 1u) << refused;
        EXPECT_NE(row[0]["Description"].find(c.message), std::string::npos)
            << row[0]["Description"];
        EXPECT_TRUE(Look() == before) << "the refused installation changed something";
    }
}

// A removal by product code once the package's own key has gone (deleted by hand or by a
// registry clean-up): no refusal stands in its way. Into the default folder: Wine's installer
// finds the folder again from the package's defaults only (an INSTALLDIR= given at installation
// is lost with the key there, and its files stay).
TEST_F(Package, RemovalByProductCodeWorksAfterThePackagesOwnKeyIsGone)
{
    ASSERT_EQ(Install("dist.msi").exitCode, 0);
    StopService();
    ASSERT_TRUE(RegDeleteKey(kPackageKey).Succeeded());
    ASSERT_FALSE(RegKeyExists(kPackageKey));

    ProcessResult remove = Msiexec({"/x", ProductCode("dist.msi"), "/qn"});
    EXPECT_EQ(remove.exitCode, 0) << remove.Describe();
    EXPECT_EQ(svcctl::Query(kServiceName).error, 1060u);  // ERROR_SERVICE_DOES_NOT_EXIST
    EXPECT_FALSE(RegKeyExists(kEventSourceKey));
    EXPECT_FALSE(RegKeyExists(kPackageKey));
    EXPECT_TRUE(Entries().empty());
    for (const std::string& file : FilesUnder(kDefaultDir)) {
        EXPECT_EQ(file, std::string(kDefaultDir) + "\\KVERROR.log");
    }
}

// What Wine 8 does with a service that runs during its removal and its upgrade, since its
// msiexec does not wait for the stop: the removal answers 0 and takes the service, its entry
// and its keys, but the binaries the ending process still holds stay; the upgrade fails and is
// rolled back to the old version's entry. Windows waits for the stop (up to 30 s) and does
// neither: that is for a Windows machine to show.
TEST_F(Package, OnWineARunningServicesRemovalLeavesItsBinariesAndItsUpgradeFails)
{
    ASSERT_EQ(Install("dist.msi").exitCode, 0);
    ASSERT_TRUE(svcctl::Wait(kServiceName, kRunning, 30s).ok);
    ProcessResult remove = Msiexec({"/x", "dist.msi", "/qn"});
    EXPECT_EQ(remove.exitCode, 0) << remove.Describe();
    EXPECT_TRUE(WaitUntil([] { return svcctl::Query(kServiceName).error == 1060u; }, 30s));
    EXPECT_TRUE(Entries().empty());
    EXPECT_FALSE(RegKeyExists(kEventSourceKey));
    EXPECT_FALSE(RegKeyExists(kPackageKey));
    const std::set<std::string> mayStay = {std::string(kDefaultDir) + "\\TovrinContentManager.exe",
                                           std::string(kDefaultDir) + "\\KVERROR.dll",
                                           std::string(kDefaultDir) + "\\KVERROR.log"};
    for (const std::string& file : FilesUnder(kDefaultDir)) {
        EXPECT_EQ(mayStay.count(file), 1u) << file;
    }

    RemoveEverything();
    ASSERT_EQ(Install("dist.msi").exitCode, 0);
    ASSERT_TRUE(svcctl::Wait(kServiceName, kRunning, 30s).ok);
    ProcessResult upgrade = Install("upgrade.msi");
    EXPECT_NE(upgrade.exitCode, 0) << upgrade.Describe();
    EXPECT_EQ(Entries(), std::vector<std::string>{ProductCode("dist.msi")});
}

}  // namespace
