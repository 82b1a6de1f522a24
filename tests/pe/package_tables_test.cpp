// The installer package as Windows Installer will read it: its tables read back from the built
// .msi files (dist/'s, the next version's and a second build of the same version), not from
// the source that asked for them, since wixl writes some of them otherwise than asked.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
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
constexpr int kHklm = 2;  // msidbRegistryRootLocalMachine

std::string Bytes(const fs::path& path)
{
    const std::vector<uint8_t> bytes = pe::ReadFileBytes(path.string());
    return std::string(bytes.begin(), bytes.end());
}

// A key as the Registry table holds it: wixl ends the key of a RegistryKey's values with a
// backslash, which Windows Installer ignores.
std::string KeyOf(const MsiRow& row)
{
    std::string key = row.at("Key");
    if (!key.empty() && key.back() == '\\') {
        key.pop_back();
    }
    return key;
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

// The service row asks the control manager for what "-i" asks CreateServiceA for, plus the
// vital bit that wixl drops from its source.
TEST_F(PackageTables, TheServiceIsRegisteredAsInstallRegistersItAndIsVital)
{
    MsiRow service = OnlyRow("ServiceInstall");
    EXPECT_EQ(service["Name"], kService);
    EXPECT_EQ(service["DisplayName"], kService);
    EXPECT_EQ(service["ServiceType"], "16");  // SERVICE_WIN32_OWN_PROCESS
    EXPECT_EQ(service["StartType"], "2");     // SERVICE_AUTO_START
    // SERVICE_ERROR_NORMAL (1) with msidbServiceInstallErrorControlVital (0x8000): a service
    // that cannot be registered fails the installation; the control manager gets 1.
    EXPECT_EQ(service["ErrorControl"], "32769");
    EXPECT_EQ(service["StartName"], "");  // LocalSystem
    EXPECT_EQ(service["Password"], "");
    EXPECT_EQ(service["Arguments"], "");
    EXPECT_EQ(service["LoadOrderGroup"], "");
    EXPECT_EQ(service["Dependencies"], "");
    // The image path is the component's key file: the executable in the install folder.
    EXPECT_EQ(KeyFileOf(service["Component_"]), "TovrinContentManager.exe");
}

// Started at installation; stopped at installation and at removal and deleted at removal,
// each waited for; never started at removal.
TEST_F(PackageTables, TheServiceIsStartedStoppedAndRemovedWithTheComponentWaitingForEach)
{
    MsiRow control = OnlyRow("ServiceControl");
    EXPECT_EQ(control["Name"], kService);
    const int event = std::atoi(control["Event"].c_str());
    const struct {
        int bit;
        bool set;
        const char* meaning;
    } kEvents[] = {
        {0x001, true, "start at installation"},   {0x002, true, "stop at installation"},
        {0x008, false, "delete at installation"}, {0x010, false, "start at removal"},
        {0x020, true, "stop at removal"},         {0x080, true, "delete at removal"},
    };
    for (const auto& row : kEvents) {
        EXPECT_EQ((event & row.bit) != 0, row.set) << row.meaning << " (event " << event << ")";
    }
    EXPECT_EQ(control["Wait"], "1");
    EXPECT_EQ(control["Component_"], OnlyRow("ServiceInstall")["Component_"]);
}

// Every registry row: the event source as "-i" writes it, removed at removal, and the package's
// own key; nothing under the Perl key, the product's key or any other.
TEST_F(PackageTables, RegistryRowsAreTheEventSourceAndThePackagesOwnKeyWithTheirTypes)
{
    const std::string exeComponent = OnlyRow("ServiceInstall")["Component_"];
    struct Expected {
        std::string key, name, value;
        const char* meaning;
    };
    // "#%" makes a REG_EXPAND_SZ, "#" a REG_DWORD; "-" alone deletes the key at removal.
    const std::vector<Expected> kRows = {
        {kSourceKey, "EventMessageFile", "#%[#TovrinContentManager.exe]",
         "REG_EXPAND_SZ, the installed executable's path"},
        {kSourceKey, "TypesSupported", "#7", "REG_DWORD 7"},
        {kSourceKey, "-", "", "the key removed with the component"},
        {kPackageKey, "InstallDir", "[INSTALLDIR]", "where the package installed"},
        {kPackageKey, "VersionCode", "", "the installed version, as ten digits"},
    };
    MsiTable registry = pe::ReadTable(Dist(), "Registry");
    ASSERT_TRUE(registry.read);
    EXPECT_EQ(registry.rows.size(), kRows.size());
    for (const Expected& expected : kRows) {
        SCOPED_TRACE(expected.name + ": " + expected.meaning);
        std::vector<MsiRow> found;
        for (const MsiRow& row : registry.rows) {
            if (KeyOf(row) == expected.key && row.at("Name") == expected.name) {
                found.push_back(row);
            }
        }
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0]["Root"], std::to_string(kHklm));
        if (!expected.value.empty()) {
            EXPECT_EQ(found[0]["Value"], expected.value);
        }
        if (expected.key == kSourceKey) {
            EXPECT_EQ(found[0]["Component_"], exeComponent);
        }
    }
}

// Every search reads the key it means, and each launch condition tests the property that
// search sets: a renamed property would silently never refuse anything.
TEST_F(PackageTables, EachRefusalTestsThePropertyItsRegistrySearchSets)
{
    MsiTable appSearch = pe::ReadTable(Dist(), "AppSearch");
    MsiTable locators = pe::ReadTable(Dist(), "RegLocator");
    MsiTable conditions = pe::ReadTable(Dist(), "LaunchCondition");
    ASSERT_TRUE(appSearch.read && locators.read && conditions.read);

    const struct {
        const char* property;
        std::string key;
        const char* value;
    } kSearches[] = {
        {"INSTALLDIR", kPackageKey, "InstallDir"},
        {"PACKAGEDIR", kPackageKey, "InstallDir"},
        {"PACKAGEVERSION", kPackageKey, "VersionCode"},
        {"SERVICEIMAGE", kServiceKey, "ImagePath"},
    };
    for (const auto& search : kSearches) {
        SCOPED_TRACE(search.property);
        std::vector<MsiRow> rows = pe::RowsWhere(appSearch, "Property", search.property);
        ASSERT_EQ(rows.size(), 1u);
        std::vector<MsiRow> locator = pe::RowsWhere(locators, "Signature_", rows[0]["Signature_"]);
        ASSERT_EQ(locator.size(), 1u);
        EXPECT_EQ(locator[0]["Root"], std::to_string(kHklm));
        EXPECT_EQ(locator[0]["Key"], search.key);
        EXPECT_EQ(locator[0]["Name"], search.value);
        EXPECT_EQ(locator[0]["Type"], "2");  // msidbLocatorTypeRawValue
    }

    // Each refusal: a word its condition holds, and what its message must tell.
    const struct {
        const char* condition;
        const char* message;
    } kRefusals[] = {
        {"WIX_DOWNGRADE_DETECTED", "A newer version of Tovrin Content Manager is installed"},
        {"PACKAGEVERSION", "A newer version of Tovrin Content Manager is installed"},
        {"INSTALLDIR >< \"%\"", "holds a %"},
        {"SERVICEIMAGE", "run TovrinContentManager.exe -u"},
    };
    EXPECT_EQ(conditions.rows.size(), std::size(kRefusals));
    for (const auto& refusal : kRefusals) {
        SCOPED_TRACE(refusal.condition);
        int found = 0;
        for (const MsiRow& row : conditions.rows) {
            if (row.at("Condition").find(refusal.condition) != std::string::npos) {
                found++;
                EXPECT_NE(row.at("Description").find(refusal.message), std::string::npos)
                    << row.at("Description");
            }
        }
        EXPECT_EQ(found, 1);
    }

    // The version the package records is the one its own refusal compares with, and both are
    // texts of ten digits: texts of one length compare as their numbers do.
    std::string recorded;
    for (const MsiRow& row : pe::ReadTable(Dist(), "Registry").rows) {
        if (KeyOf(row) == kPackageKey && row.at("Name") == "VersionCode") {
            recorded = row.at("Value");
        }
    }
    EXPECT_EQ(recorded.size(), 10u) << recorded;
    EXPECT_EQ(recorded.find_first_not_of("0123456789"), std::string::npos) << recorded;
    EXPECT_EQ(
        pe::RowsWhere(conditions, "Condition",
                      "Installed OR NOT PACKAGEVERSION OR PACKAGEVERSION <= \"" + recorded + "\"")
            .size(),
        1u);
}

// The install sequence keeps the old version installed until the new one is complete, so that
// the components the two share (the service among them) are never removed at an upgrade.
TEST_F(PackageTables, TheOldVersionIsRemovedOnlyAfterTheNewOneIsInstalled)
{
    std::map<std::string, int> sequence;
    for (const MsiRow& row : pe::ReadTable(Dist(), "InstallExecuteSequence").rows) {
        sequence[row.at("Action")] = std::atoi(row.at("Sequence").c_str());
    }
    const std::vector<std::string> kOrder = {
        "FindRelatedProducts", "AppSearch",       "LaunchConditions",       "InstallValidate",
        "InstallInitialize",   "StopServices",    "DeleteServices",         "RemoveRegistryValues",
        "RemoveFiles",         "InstallFiles",    "WriteRegistryValues",    "InstallServices",
        "StartServices",       "InstallFinalize", "RemoveExistingProducts",
    };
    for (size_t i = 0; i < kOrder.size(); i++) {
        ASSERT_EQ(sequence.count(kOrder[i]), 1u) << kOrder[i] << " is not scheduled";
        if (i > 0) {
            EXPECT_LT(sequence[kOrder[i - 1]], sequence[kOrder[i]])
                << kOrder[i - 1] << " must come before " << kOrder[i];
        }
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

    // A lower version is found for removal, a higher one only detected, to refuse it.
    MsiTable rows = pe::ReadTable(dist, "Upgrade");
    ASSERT_EQ(rows.rows.size(), 2u);
    std::vector<MsiRow> lower = pe::RowsWhere(rows, "VersionMax", TOVRIN_PACKAGE_VERSION);
    std::vector<MsiRow> higher = pe::RowsWhere(rows, "VersionMin", TOVRIN_PACKAGE_VERSION);
    ASSERT_EQ(lower.size(), 1u);
    ASSERT_EQ(higher.size(), 1u);
    const int kOnlyDetect = 2, kMinInclusive = 256, kMaxInclusive = 512;
    EXPECT_EQ(lower[0]["UpgradeCode"], upgradeCode);
    EXPECT_EQ(lower[0]["VersionMin"], "");
    EXPECT_EQ(std::atoi(lower[0]["Attributes"].c_str()) & (kOnlyDetect | kMaxInclusive), 0);
    EXPECT_EQ(higher[0]["UpgradeCode"], upgradeCode);
    EXPECT_EQ(higher[0]["VersionMax"], "");
    EXPECT_EQ(std::atoi(higher[0]["Attributes"].c_str()) & (kOnlyDetect | kMinInclusive),
              kOnlyDetect);
    // Properties that the elevated part of an installation may see must be secure.
    const std::string secure = pe::Property(dist, "SecureCustomProperties");
    for (const MsiRow& row : rows.rows) {
        EXPECT_NE(secure.find(row.at("ActionProperty")), std::string::npos)
            << row.at("ActionProperty");
    }
}

// Per machine, 32-bit, into Program Files\Tovrin: the dist/ binaries themselves and the
// version text.
TEST_F(PackageTables, PerMachine32BitPackageOfTheDistFilesIntoProgramFilesTovrin)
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

    const fs::path root = fs::path(TOVRIN_BUILD_DIR) / "package-files";
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(root);
    ASSERT_TRUE(pe::ExtractFiles(Dist(), root.string()));
    const fs::path installed = root / "Program Files" / "Tovrin";
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(installed)) {
        names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names,
              (std::set<std::string>{"TovrinContentManager.exe", "KVERROR.dll", "version.txt"}));
    EXPECT_EQ(Bytes(installed / "TovrinContentManager.exe"), Bytes(pe::DistExe()));
    EXPECT_EQ(Bytes(installed / "KVERROR.dll"), Bytes(pe::DistDll()));
    EXPECT_EQ(Bytes(installed / "version.txt"), std::string(TOVRIN_PACKAGE_VERSION) + "\r\n");
    fs::remove_all(root, ec);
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
