// The installer package as Windows Installer will read it: its tables read back from the built
// .msi files (dist/'s, the next version's and a second build of the same version), not from
// the source that asked for them, since wixl writes some of them otherwise than asked. The rows
// themselves are stated once, by the build's read-back (installer/check.sh), which these tests
// run; what they check besides is what one package alone cannot show (one version against the
// next, two builds of one version, the files) and that the package names what the product does.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "DistFiles.h"
#include "MsiPackage.h"
#include "PeImage.h"
#include "product_Facts.h"

namespace {

namespace fs = std::filesystem;
using pe::MsiRow;
using pe::MsiTable;

const char* const kService = product::kServiceName;
// The keys as the Registry and RegLocator tables hold them: below HKEY_LOCAL_MACHINE.
const std::string kSourceKey = product::Subkey(product::kEventSourceKey);
const std::string kPackageKey = product::Subkey(product::kPackageKey);
const std::string kServiceKey = product::Subkey(product::kServiceKey);

std::string Bytes(const fs::path& path)
{
    const std::vector<uint8_t> bytes = pe::ReadFileBytes(path.string());
    return std::string(bytes.begin(), bytes.end());
}

class PackageTables : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const std::string& msi : {Dist(), pe::UpgradePackage(), pe::RebuildPackage()}) {
            ASSERT_TRUE(fs::exists(msi)) << msi << " is missing: make test builds it";
        }
    }

    static std::string Dist() { return pe::DistPackage(); }

    // The one row of a table that a test is about.
    static MsiRow OnlyRow(const std::string& table)
    {
        MsiTable rows = pe::ReadTable(Dist(), table);
        EXPECT_TRUE(rows.read) << table;
        EXPECT_EQ(rows.rows.size(), 1u) << table;
        return rows.rows.empty() ? MsiRow{} : rows.rows[0];
    }

    // The file that is the key path of the component, and that component's directory.
    static std::string KeyFileOf(const std::string& component)
    {
        std::vector<MsiRow> rows =
            pe::RowsWhere(pe::ReadTable(Dist(), "Component"), "Component", component);
        return rows.empty() ? "" : rows[0]["KeyPath"];
    }
};

// The rows Windows Installer acts on are stated once, in the build's read-back
// (installer/check.sh): every package the build made passes it, in full.
TEST_F(PackageTables, EveryPackageTheBuildMadeHoldsTheRowsItsReadBackExpects)
{
    const struct {
        std::string msi, version;
    } kPackages[] = {
        {Dist(), TOVRIN_PACKAGE_VERSION},
        {pe::RebuildPackage(), TOVRIN_PACKAGE_VERSION},
        {pe::UpgradePackage(), pe::Property(pe::UpgradePackage(), "ProductVersion")},
    };
    for (const auto& package : kPackages) {
        pe::ReadBack check = pe::CheckPackage(package.msi, package.version);
        EXPECT_TRUE(check.passed) << package.msi << ":\n" << check.report;
        EXPECT_EQ(check.report, "") << package.msi;
    }
}

// The read-back refuses a package with any of the faults that would pass a first installation
// on Wine and only show on Windows, in a validation, at an upgrade or at a removal.
TEST_F(PackageTables, TheReadBackRefusesAPackageWithEachFault)
{
    const std::string packageKey = kPackageKey;
    // clang-format off
    const struct {
        const char* fault;
        std::vector<std::string> sql;
        const char* report;  // what the read-back says of it
    } kFaults[] = {
        {"the executable's name without its short form", {"UPDATE `File` SET `FileName` = 'TovrinContentManager.exe' WHERE `File` = 'TovrinContentManager.exe'"}, "neither an 8.3 name nor SHORT~1.EXT|long name"},
        {"a registry key ending with a backslash", {"UPDATE `Registry` SET `Key` = '" + packageKey + "\\' WHERE `Name` = 'VersionCode'"}, "begins or ends with a backslash"},
        {"a registry key beginning with a backslash", {"UPDATE `Registry` SET `Key` = '\\" + packageKey + "' WHERE `Name` = 'InstallDir'"}, "begins or ends with a backslash"},
        {"the message file as a plain text", {"UPDATE `Registry` SET `Value` = '[#TovrinContentManager.exe]' WHERE `Name` = 'EventMessageFile'"}, "the Registry table is not as meant"},
        {"the service without the vital bit", {"UPDATE `ServiceInstall` SET `ErrorControl` = 1"}, "the ServiceInstall table is not as meant"},
        {"INSTALLDIR not a secure property", {"UPDATE `Property` SET `Value` = 'WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED' WHERE `Property` = 'SecureCustomProperties'"}, "the property SecureCustomProperties"},
        {"a failing sc.exe failing the installation", {"UPDATE `CustomAction` SET `Type` = 3106 WHERE `Action` = 'SetRecovery'"}, "the CustomAction table is not as meant"},
        {"the recovery set as the installing user", {"UPDATE `CustomAction` SET `Type` = 1122 WHERE `Action` = 'SetRecovery'"}, "the CustomAction table is not as meant"},
        {"the recovery set after the service's start", {"UPDATE `InstallExecuteSequence` SET `Sequence` = 5950 WHERE `Action` = 'SetRecovery'"}, "StartServices (5900) is not after SetRecovery (5950)"},
        {"the recovery set at removal too", {"UPDATE `InstallExecuteSequence` SET `Condition` = 'VersionNT' WHERE `Action` = 'SetRecovery'"}, "SetRecovery runs under \"VersionNT\""},
        {"the install location set before costing", {"UPDATE `InstallExecuteSequence` SET `Sequence` = 990 WHERE `Action` = 'SetInstallLocation'"}, "SetInstallLocation (990) is not after CostFinalize (1000)"},
        {"the install location a literal property", {"DELETE FROM `CustomAction` WHERE `Action` = 'SetInstallLocation'", "INSERT INTO `Property` (`Property`, `Value`) VALUES ('ARPINSTALLLOCATION', '[INSTALLDIR]')"}, "the CustomAction table is not as meant"},
        {"the refusal over -i blocking a removal", {"DELETE FROM `LaunchCondition` WHERE `Condition` = 'Installed OR PACKAGEDIR OR NOT SERVICEIMAGE'", "INSERT INTO `LaunchCondition` (`Condition`, `Description`) VALUES ('PACKAGEDIR OR NOT SERVICEIMAGE', 'x')"}, "the LaunchCondition table is not as meant"},
        {"the refusal over -i passed by INSTALLDIR=", {"DELETE FROM `LaunchCondition` WHERE `Condition` = 'Installed OR PACKAGEDIR OR NOT SERVICEIMAGE'", "INSERT INTO `LaunchCondition` (`Condition`, `Description`) VALUES ('Installed OR INSTALLDIR OR NOT SERVICEIMAGE', 'x')"}, "the LaunchCondition table is not as meant"},
        {"the old version removed before the new one is in place", {"UPDATE `InstallExecuteSequence` SET `Sequence` = 1450 WHERE `Action` = 'RemoveExistingProducts'"}, "RemoveExistingProducts (1450) is not after InstallFinalize (6600)"},
        {"a component with a new GUID", {"UPDATE `Component` SET `ComponentId` = '{00000000-0000-0000-0000-000000000000}' WHERE `Component` = 'ServiceExe'"}, "the Component table (its GUIDs) is not as meant"},
    };
    // clang-format on
    const fs::path folder = fs::path(TOVRIN_BUILD_DIR) / "package-faults";
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::create_directories(folder);
    for (const auto& row : kFaults) {
        SCOPED_TRACE(row.fault);
        const std::string copy = (folder / "damaged.msi").string();
        fs::copy_file(Dist(), copy, fs::copy_options::overwrite_existing);
        for (const std::string& statement : row.sql) {
            ASSERT_TRUE(pe::ChangePackage(copy, statement)) << statement;
        }
        pe::ReadBack check = pe::CheckPackage(copy, TOVRIN_PACKAGE_VERSION);
        EXPECT_FALSE(check.passed) << check.report;
        EXPECT_NE(check.report.find(row.report), std::string::npos) << check.report;
    }
    fs::remove_all(folder, ec);
}

// The package's rows name what the product names, and set the recovery that the facts shared
// with the check kit describe: the command's arguments are those actions and that reset.
TEST_F(PackageTables, ThePackageNamesWhatTheProductNamesAndSetsTheRecoveryTheFactsDescribe)
{
    MsiRow service = OnlyRow("ServiceInstall");
    EXPECT_EQ(service["Name"], kService);
    EXPECT_EQ(service["DisplayName"], product::kDisplayName);
    // The image path is the component's key file: the executable in the install folder.
    EXPECT_EQ(KeyFileOf(service["Component_"]), product::kExeName);
    EXPECT_EQ(OnlyRow("ServiceControl")["Name"], kService);
    std::set<std::string> keys;
    for (const MsiRow& row : pe::ReadTable(Dist(), "Registry").rows) {
        keys.insert(row.at("Key"));
    }
    EXPECT_EQ(keys, (std::set<std::string>{kSourceKey, kPackageKey}));
    std::set<std::string> searched, properties;
    for (const MsiRow& row : pe::ReadTable(Dist(), "RegLocator").rows) {
        searched.insert(row.at("Key"));
    }
    EXPECT_EQ(searched, (std::set<std::string>{kPackageKey, kServiceKey}));
    for (const MsiRow& row : pe::ReadTable(Dist(), "AppSearch").rows) {
        properties.insert(row.at("Property"));
    }
    EXPECT_EQ(properties, (std::set<std::string>(std::begin(product::kPackageProperties),
                                                 std::end(product::kPackageProperties))));
    std::vector<MsiRow> location = pe::RowsWhere(pe::ReadTable(Dist(), "CustomAction"), "Source",
                                                 product::kInstallLocationProperty);
    ASSERT_EQ(location.size(), 1u);
    EXPECT_EQ(location[0]["Target"], "[INSTALLDIR]");

    std::vector<MsiRow> recovery = pe::RowsWhere(pe::ReadTable(Dist(), "CustomAction"), "Action",
                                                 product::kRecoveryCustomAction);
    ASSERT_EQ(recovery.size(), 1u);
    EXPECT_EQ(recovery[0]["Target"], "\"[SystemFolder]sc.exe\" " + product::kRecoveryArguments);
    // The arguments read as sc.exe reads them: reset= <seconds> actions= <action>/<ms>/...
    std::istringstream words(
        product::kRecoveryArguments.substr(product::kRecoveryArguments.find("reset=")));
    std::string word, reset, actions;
    while (words >> word) {
        if (word == "reset=") {
            words >> reset;
        } else if (word == "actions=") {
            words >> actions;
        }
    }
    EXPECT_EQ(reset, std::to_string(product::kRecoveryResetSeconds));
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
        size_t slash = actions.find('/', start);
        parts.push_back(actions.substr(start, slash - start));
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    ASSERT_EQ(parts.size(), 2 * std::size(product::kRecoveryActions)) << actions;
    const std::map<std::string, uint32_t> kTypes = {{"", 0}, {"restart", 1}};
    for (size_t i = 0; i < std::size(product::kRecoveryActions); i++) {
        SCOPED_TRACE("action " + std::to_string(i + 1));
        ASSERT_EQ(kTypes.count(parts[2 * i]), 1u) << parts[2 * i];
        EXPECT_EQ(kTypes.at(parts[2 * i]), product::kRecoveryActions[i].type);
        EXPECT_EQ(parts[2 * i + 1], std::to_string(product::kRecoveryActions[i].delayMs));
    }
}

// One product line: the same upgrade code and components in every version; one product per
// version: a second build is the same product as a new package, the next version a new product
// that removes the lower ones and refuses to replace a higher one.
TEST_F(PackageTables, ProductCodeFollowsTheVersionAndUpgradeCodeAndComponentsNeverChange)
{
    const std::string dist = Dist();
    const std::string rebuild = pe::RebuildPackage();
    const std::string upgrade = pe::UpgradePackage();
    EXPECT_EQ(pe::Property(dist, "ProductVersion"), TOVRIN_PACKAGE_VERSION);
    EXPECT_EQ(pe::Property(rebuild, "ProductVersion"), TOVRIN_PACKAGE_VERSION);
    EXPECT_NE(pe::Property(upgrade, "ProductVersion"), TOVRIN_PACKAGE_VERSION);

    EXPECT_EQ(pe::Property(rebuild, "ProductCode"), pe::Property(dist, "ProductCode"));
    EXPECT_NE(pe::Property(upgrade, "ProductCode"), pe::Property(dist, "ProductCode"));
    const std::string upgradeCode = pe::Property(dist, "UpgradeCode");
    EXPECT_FALSE(upgradeCode.empty());
    EXPECT_EQ(pe::Property(rebuild, "UpgradeCode"), upgradeCode);
    EXPECT_EQ(pe::Property(upgrade, "UpgradeCode"), upgradeCode);
    // Each build is a package of its own: Windows Installer tells them apart by this code.
    const char kPackageCode[] = "Revision number (UUID)";
    EXPECT_NE(pe::SummaryInfo(rebuild)[kPackageCode], pe::SummaryInfo(dist)[kPackageCode]);

    std::map<std::string, std::string> components;
    for (const MsiRow& row : pe::ReadTable(dist, "Component").rows) {
        components[row.at("Component")] = row.at("ComponentId");
    }
    for (const std::string& other : {rebuild, upgrade}) {
        std::map<std::string, std::string> theirs;
        for (const MsiRow& row : pe::ReadTable(other, "Component").rows) {
            theirs[row.at("Component")] = row.at("ComponentId");
        }
        EXPECT_EQ(theirs, components) << other;
    }

    // The next version is built from an executable of other bytes, so that an upgrade that kept
    // the old one would show.
    EXPECT_NE(Bytes(fs::path(pe::UpgradeFilesDir()) / product::kExeName), Bytes(pe::DistExe()));
}

// Per machine, 32-bit, into Program Files\Tovrin: the binaries the package was built from and
// the version text.
TEST_F(PackageTables, PerMachine32BitPackagesOfTheirOwnFilesIntoProgramFilesTovrin)
{
    EXPECT_EQ(pe::Property(Dist(), "ALLUSERS"), "1");
    EXPECT_EQ(pe::SummaryInfo(Dist())["Template"], "Intel;1033");  // x86

    std::map<std::string, MsiRow> directories;
    for (const MsiRow& row : pe::ReadTable(Dist(), "Directory").rows) {
        directories[row.at("Directory")] = row;
    }
    ASSERT_EQ(directories.count("INSTALLDIR"), 1u);
    EXPECT_EQ(directories["INSTALLDIR"]["Directory_Parent"], "ProgramFilesFolder");
    EXPECT_EQ(directories["INSTALLDIR"]["DefaultDir"], "Tovrin");
    for (const MsiRow& row : pe::ReadTable(Dist(), "Component").rows) {
        EXPECT_EQ(row.at("Directory_"), "INSTALLDIR") << row.at("Component");
    }

    // dist/'s package holds dist/'s files; the next version's, the files it was built from.
    const std::string upgradeFiles = pe::UpgradeFilesDir();
    const struct {
        std::string msi, exe, dll, version;
    } kPackages[] = {
        {Dist(), pe::DistExe(), pe::DistDll(), TOVRIN_PACKAGE_VERSION},
        {pe::UpgradePackage(), upgradeFiles + "/TovrinContentManager.exe",
         upgradeFiles + "/KVERROR.dll", pe::Property(pe::UpgradePackage(), "ProductVersion")},
    };
    for (const auto& package : kPackages) {
        SCOPED_TRACE(package.msi);
        const fs::path root = fs::path(TOVRIN_BUILD_DIR) / "package-files";
        std::error_code ec;
        fs::remove_all(root, ec);
        fs::create_directories(root);
        ASSERT_TRUE(pe::ExtractFiles(package.msi, root.string()));
        const fs::path installed = root / "Program Files" / "Tovrin";
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(installed)) {
            names.insert(entry.path().filename().string());
        }
        EXPECT_EQ(names, (std::set<std::string>{"TovrinContentManager.exe", "KVERROR.dll",
                                                "version.txt"}));
        EXPECT_EQ(Bytes(installed / "TovrinContentManager.exe"), Bytes(package.exe));
        EXPECT_EQ(Bytes(installed / "KVERROR.dll"), Bytes(package.dll));
        EXPECT_EQ(Bytes(installed / "version.txt"), package.version + "\r\n");
        fs::remove_all(root, ec);
    }
}

// wixl stamps each package with a new package code and the time, so two builds differ in
// bytes; everything Windows Installer acts on is the same: every table, and the files.
TEST_F(PackageTables, TwoBuildsOfOneVersionHoldTheSameTablesAndFiles)
{
    const std::string dist = Dist();
    const std::string rebuild = pe::RebuildPackage();
    std::vector<std::string> tables = pe::TableNames(dist);
    ASSERT_FALSE(tables.empty());
    EXPECT_EQ(pe::TableNames(rebuild), tables);
    for (const std::string& table : tables) {
        if (table.rfind("_", 0) == 0) {
            continue;  // msitools' own views of the summary and the code page
        }
        MsiTable a = pe::ReadTable(dist, table);
        MsiTable b = pe::ReadTable(rebuild, table);
        EXPECT_TRUE(a.read) << table;
        EXPECT_EQ(a.columns, b.columns) << table;
        EXPECT_EQ(a.rows, b.rows) << table;
    }

    const fs::path root = fs::path(TOVRIN_BUILD_DIR) / "package-rebuild";
    std::error_code ec;
    fs::remove_all(root, ec);
    ASSERT_TRUE(fs::create_directories(root / "a") && fs::create_directories(root / "b"));
    ASSERT_TRUE(pe::ExtractFiles(dist, (root / "a").string()));
    ASSERT_TRUE(pe::ExtractFiles(rebuild, (root / "b").string()));
    for (const char* file : {"TovrinContentManager.exe", "KVERROR.dll", "version.txt"}) {
        const fs::path relative = fs::path("Program Files") / "Tovrin" / file;
        EXPECT_EQ(Bytes(root / "a" / relative), Bytes(root / "b" / relative)) << file;
    }
    fs::remove_all(root, ec);
}

}  // namespace
