// The installer package under Wine's msiexec and control manager: what an installation, an
// upgrade and a removal run with /qn leave, and the installations the package refuses.
//
// Wine 8's msiexec goes on without waiting for a service stop to finish (ServiceControl's Wait
// is not honoured): an upgrade or a removal while the service runs then fails its StartServices
// or races the process for its files, and Wine's rollback of the failure removes the installed
// files and service as well. Windows waits up to 30 s for the stop. So every upgrade and removal
// here is of a stopped service; those of a running one are cases Wine cannot show.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "MsiPackage.h"
#include "WineHarness.h"

namespace {

namespace fs = std::filesystem;
using namespace wine;

const char kServiceKey[] = "HKLM\\System\\CurrentControlSet\\Services\\Tovrin Content Manager";
const char kStatusKey[] =
    "HKLM\\System\\CurrentControlSet\\Services\\Tovrin Content Manager\\Status";
const char kSourceKey[] =
    "HKLM\\System\\CurrentControlSet\\Services\\EventLog\\Application\\Tovrin Content Manager";
const char kPackageKey[] = "HKLM\\SOFTWARE\\Tovrin Systems\\Tovrin Content Manager Package";
const char kVendorRoot[] = "HKLM\\SOFTWARE\\Tovrin Systems";
const char kProductKey[] = "HKLM\\SOFTWARE\\Tovrin Systems\\Quenvar Content Manager\\UserInfo";
const char kPerlRoot[] = "HKLM\\SOFTWARE\\ActiveWare";
const char kPerlKey[] = "HKLM\\SOFTWARE\\ActiveWare\\Perl5";
const char kUninstallRoot[] = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

const char kDefaultDir[] = "C:\\Program Files\\Tovrin";  // the 32-bit prefix's Program Files
const char kCustomRoot[] = "C:\\Apps";
const char kCustomDir[] = "C:\\Apps\\Tovrin CM";  // INSTALLDIR given at installation, a blank in it
const char kPackagesDir[] = "C:\\packages";
const char kScriptDir[] = "C:\\Quenvar Content\\bin";
const char kPerlBin[] = "C:\\Active Perl\\bin";
const char kFakePerlLog[] = "C:\\Active Perl\\bin\\fakeperl.log";
const char* const kPackageFiles[] = {"TovrinContentManager.exe", "KVERROR.dll", "version.txt"};
const char* const kScripts[] = {"sdr.pl", "qdaemon.pl", "ftpd.pl"};

constexpr int kInstallFailure = 1603;  // ERROR_INSTALL_FAILURE: a launch condition refused

std::string ReadFile(const std::string& unixPath)
{
    std::ifstream in(unixPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Unquoted(const std::string& text)
{
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        return text.substr(1, text.size() - 2);
    }
    return text;
}

// The launch condition that ended an installation, from Wine's msi trace: the last condition
// evaluated before LaunchConditions halted the run. Wine's msiexec shows a refused condition's
// message neither at /qn nor in its /l*v log (Windows logs it); the message is the table's.
std::string RefusingCondition(const std::string& trace)
{
    const std::string halted = "Execution halted, action L\"LaunchConditions\"";
    const std::string evaluated = "MSI_EvaluateConditionW L\"";
    size_t end = trace.find(halted);
    if (end == std::string::npos) {
        return "";
    }
    size_t at = trace.rfind(evaluated, end);
    if (at == std::string::npos) {
        return "";
    }
    at += evaluated.size();
    // The trace escapes the condition's quotes.
    std::string condition;
    for (size_t i = at; i < trace.size() && trace[i] != '\n'; i++) {
        if (trace[i] == '\\' && i + 1 < trace.size() && trace[i + 1] == '"') {
            condition += '"';
            i++;
        } else if (trace[i] == '"') {
            break;
        } else {
            condition += trace[i];
        }
    }
    return condition;
}

// What an administrator's tools show of the service and of the package: compared before and
// after an installation that must change nothing.
struct Machine {
    std::map<std::string, std::string> config;  // svcctl config, empty when not installed
    std::optional<std::map<std::string, RegValue>> source;
    std::optional<std::map<std::string, RegValue>> packageKey;
    std::vector<std::string> entries;  // Programs and Features
    std::set<std::string> files;       // under the two install folders

    bool operator==(const Machine& other) const
    {
        auto same = [](const auto& a, const auto& b) {
            if (a.has_value() != b.has_value()) {
                return false;
            }
            if (!a) {
                return true;
            }
            if (a->size() != b->size()) {
                return false;
            }
            for (const auto& [name, value] : *a) {
                auto it = b->find(name);
                if (it == b->end() || it->second.type != value.type ||
                    it->second.data != value.data) {
                    return false;
                }
            }
            return true;
        };
        return config == other.config && same(source, other.source) &&
               same(packageKey, other.packageKey) && entries == other.entries &&
               files == other.files;
    }
};

class Package : public WineTest {
protected:
    void SetUp() override
    {
        WineTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        TrackProcessName("perl.exe");
        RemoveEverything();  // of a run that did not get to its own clean-up
        for (const auto& [name, source] : Packages()) {
            ASSERT_TRUE(CopyIntoPrefix(source, std::string(kPackagesDir) + "\\" + name));
        }
    }

    void TearDown() override { RemoveEverything(); }

    // The packages by the file names the tests install them by.
    static std::map<std::string, std::string> Packages()
    {
        return {{"dist.msi", pe::DistPackage()},
                {"upgrade.msi", pe::UpgradePackage()},
                {"rebuild.msi", pe::RebuildPackage()}};
    }

    static std::string ProductCode(const std::string& name)
    {
        return pe::Property(Packages().at(name), "ProductCode");
    }

    static std::string Version(const std::string& name)
    {
        return pe::Property(Packages().at(name), "ProductVersion");
    }

    // msiexec run from the packages' folder, its whole exit code read; `winedebug` "+msi" gives
    // Wine's trace of the run in `trace`.
    static ProcessResult Msiexec(const std::vector<std::string>& args, std::string* trace = nullptr)
    {
        RunOptions options;
        options.cwd = Paths::UnixPathOf(kPackagesDir);
        options.timeout = 120s;
        const std::string traceFile = Paths::Temp() + "/msiexec-trace.txt";
        if (trace != nullptr) {
            fs::remove(traceFile);
            options.winedebug = "+msi";
            options.stderrPath = traceFile;
        }
        ProcessResult run = RunWine("msiexec", args, options);
        if (trace != nullptr) {
            *trace = ReadFile(traceFile);
            fs::remove(traceFile);
        }
        return run;
    }

    static ProcessResult Install(const std::string& name, const std::vector<std::string>& extra = {},
                                 std::string* trace = nullptr)
    {
        std::vector<std::string> args = {"/i", name, "/qn"};
        args.insert(args.end(), extra.begin(), extra.end());
        return Msiexec(args, trace);
    }

    // The product codes of the package's entries in Programs and Features.
    static std::vector<std::string> Entries()
    {
        std::vector<std::string> entries;
        ProcessResult list = RunWine("reg", {"query", kUninstallRoot});
        const std::string prefix = "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\"
                                   "CurrentVersion\\Uninstall\\";
        size_t at = 0;
        while ((at = list.out.find(prefix, at)) != std::string::npos) {
            at += prefix.size();
            std::string code = list.out.substr(at, list.out.find_first_of("\r\n", at) - at);
            std::optional<RegValue> name =
                RegQuery(std::string(kUninstallRoot) + "\\" + code, "DisplayName");
            if (name && name->data == "Tovrin Content Manager") {
                entries.push_back(code);
            }
        }
        std::sort(entries.begin(), entries.end());
        return entries;
    }

    static std::map<std::string, std::string> Config()
    {
        SvcResult config = svcctl::Config(kServiceName);
        return config.ok ? config.lines : std::map<std::string, std::string>{};
    }

    static std::set<std::string> FilesUnder(const std::string& winDir)
    {
        std::set<std::string> files;
        std::error_code ec;
        const fs::path root = Paths::UnixPathOf(winDir);
        for (auto it = fs::recursive_directory_iterator(root, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            files.insert(winDir + "\\" + fs::relative(it->path(), root).string());
        }
        return files;
    }

    static Machine Look()
    {
        Machine machine;
        machine.config = Config();
        machine.source = RegValues(kSourceKey);
        machine.packageKey = RegValues(kPackageKey);
        machine.entries = Entries();
        machine.files = FilesUnder(kDefaultDir);
        for (const std::string& file : FilesUnder(kCustomRoot)) {
            machine.files.insert(file);
        }
        return machine;
    }

    static void StopService()
    {
        SvcResult query = svcctl::Query(kServiceName);
        if (!query.ok || !query.status || query.status->state == kStopped) {
            return;
        }
        SvcResult stop = svcctl::Stop(kServiceName);
        EXPECT_TRUE(stop.ok) << stop.Describe();
        SvcResult stopped = svcctl::Wait(kServiceName, kStopped, 30s);
        EXPECT_TRUE(stopped.ok) << stopped.Describe();
        uint32_t pid = query.status->pid;
        EXPECT_TRUE(WaitUntil([pid] { return pid == 0 || !IsProcessAlive(pid); }, 30s))
            << "the service process " << pid << " outlived SERVICE_STOPPED";
    }

    static uint32_t ServiceState()
    {
        SvcResult query = svcctl::Query(kServiceName);
        return query.status ? query.status->state : 0;
    }

    // Removes whatever a test installed: the products by their codes, then anything a failed
    // step may have left.
    void RemoveEverything()
    {
        for (const char* name : {"dist.msi", "upgrade.msi"}) {
            if (RegKeyExists(std::string(kUninstallRoot) + "\\" + ProductCode(name))) {
                StopService();
                Msiexec({"/x", ProductCode(name), "/qn"});
            }
        }
        TrackService(kServiceName);
        WineTest::TearDown();  // a service left behind, and leftover processes
        for (const char* key : {kSourceKey, kPackageKey, kVendorRoot, kPerlRoot}) {
            RegDeleteKey(key);
        }
        std::error_code ec;
        for (const char* dir : {kDefaultDir, kCustomRoot, kScriptDir, kPerlBin}) {
            fs::remove_all(Paths::UnixPathOf(dir), ec);
        }
    }

    // The test's own product and Perl keys: the stand-in interpreter as perl.exe.
    static void SeedProductAndPerl()
    {
        fs::create_directories(Paths::UnixPathOf(kScriptDir));
        ASSERT_TRUE(CopyIntoPrefix(Paths::Tool("fakeperl"), std::string(kPerlBin) + "\\perl.exe"));
        ASSERT_TRUE(RegAdd(kProductKey, "InstallPath", "REG_SZ", kScriptDir).Succeeded());
        ASSERT_TRUE(RegAdd(kPerlKey, "BIN", "REG_SZ", kPerlBin).Succeeded());
    }

    static std::vector<FakePerlRecord> WaitForThreeScripts()
    {
        std::vector<FakePerlRecord> records;
        WaitUntil(
            [&records] {
                records = ReadFakePerlLog(kFakePerlLog);
                return records.size() >= 3;
            },
            30s);
        return records;
    }
};

// The entry "-i" makes, read back before the package's, for a field-by-field comparison.
struct Registration {
    std::map<std::string, std::string> config;
    std::map<std::string, RegValue> serviceKey;
    std::map<std::string, RegValue> source;
};

TEST_F(Package, InstallRunsTheServiceAsInstallRegistersItAndRemovalLeavesNothingOfIt)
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
        byInstall.source = RegValues(kSourceKey).value_or(std::map<std::string, RegValue>{});
        ASSERT_TRUE(RunWine(ProductExe(), {"-u"}, options).Succeeded());
        ASSERT_TRUE(WaitUntil([] { return !svcctl::Query(kServiceName).ok; }, 30s));
        RegDeleteKey(kSourceKey);  // "-u" keeps it
    }
    ASSERT_FALSE(byInstall.config.empty());

    SeedProductAndPerl();
    const auto product = RegValues(kProductKey);
    const auto perl = RegValues(kPerlKey);

    ProcessResult install = Install("dist.msi", {"/l*v", "install.log"});
    ASSERT_EQ(install.exitCode, 0) << install.Describe();
    const std::string exe = std::string(kDefaultDir) + "\\TovrinContentManager.exe";

    // Field by field against "-i". Wine 8's installer registers the image path as it is,
    // without quotes; Windows Installer encloses it in quotes, as "-i" does, so that the
    // control manager reads a path with blanks whole.
    std::map<std::string, std::string> config = Config();
    for (const auto& [field, value] : byInstall.config) {
        if (field == "BINPATH") {
            EXPECT_EQ(value, Quoted(ProductExe()));
            EXPECT_EQ(Unquoted(config[field]), exe);
        } else {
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
    std::map<std::string, RegValue> source =
        RegValues(kSourceKey).value_or(std::map<std::string, RegValue>{});
    ASSERT_EQ(source.size(), byInstall.source.size());
    EXPECT_EQ(source["EventMessageFile"].type, "REG_EXPAND_SZ");
    EXPECT_EQ(source["EventMessageFile"].data, exe);
    EXPECT_EQ(source["TypesSupported"].type, byInstall.source["TypesSupported"].type);
    EXPECT_EQ(source["TypesSupported"].data, "0x7");

    EXPECT_EQ(ReadFile(Paths::UnixPathOf(std::string(kDefaultDir) + "\\version.txt")),
              Version("dist.msi") + "\r\n");
    EXPECT_EQ(Entries(), std::vector<std::string>{ProductCode("dist.msi")});

    // Started at installation; with the test's product and Perl keys, the three scripts run.
    SvcResult running = svcctl::Wait(kServiceName, kRunning, 30s);
    ASSERT_TRUE(running.ok) << running.Describe();
    std::vector<FakePerlRecord> records = WaitForThreeScripts();
    ASSERT_EQ(records.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_NE(records[i].commandLine.find(kScripts[i]), std::string::npos)
            << records[i].commandLine;
        EXPECT_EQ(records[i].cwd, kScriptDir);
    }
    EXPECT_EQ(RegValues(kProductKey)->size(), product->size());
    EXPECT_EQ(RegValues(kPerlKey)->size(), perl->size());

    // Removed after a stop: only the log that the service itself wrote stays.
    StopService();
    ProcessResult remove = Msiexec({"/x", "dist.msi", "/qn", "/l*v", "remove.log"});
    ASSERT_EQ(remove.exitCode, 0) << remove.Describe();
    SvcResult gone = svcctl::Query(kServiceName);
    EXPECT_EQ(gone.error, 1060u) << gone.Describe();  // ERROR_SERVICE_DOES_NOT_EXIST
    for (const char* key : {kServiceKey, kSourceKey, kPackageKey}) {
        EXPECT_FALSE(RegKeyExists(key)) << key;
    }
    EXPECT_TRUE(Entries().empty());
    for (const std::string& file : FilesUnder(kDefaultDir)) {
        EXPECT_EQ(file, std::string(kDefaultDir) + "\\KVERROR.log");
    }
    EXPECT_TRUE(ProcessesNamed("TovrinContentManager.exe").empty());
    EXPECT_TRUE(ProcessesNamed("perl.exe").empty());
    EXPECT_EQ(RegValues(kProductKey)->at("InstallPath").data, kScriptDir);
    EXPECT_EQ(RegValues(kPerlKey)->at("BIN").data, kPerlBin);
}

// The next version over a stopped service: the version text replaced, the saved counter and the
// install folder given at installation kept, one entry; then the lower version refused.
TEST_F(Package, UpgradeOfAStoppedServiceKeepsItsFolderAndCounterAndTheLowerVersionIsRefused)
{
    ASSERT_EQ(Install("dist.msi", {"INSTALLDIR=" + std::string(kCustomDir)}).exitCode, 0);
    ASSERT_TRUE(svcctl::Wait(kServiceName, kRunning, 30s).ok);
    SvcResult saved = svcctl::Control(kServiceName, 128);
    ASSERT_TRUE(saved.ok) << saved.Describe();
    std::optional<RegValue> current = RegQuery(kStatusKey, "Current");
    ASSERT_TRUE(current);
    StopService();

    // Run without INSTALLDIR: the package finds its folder in its own key.
    ProcessResult upgrade = Install("upgrade.msi", {"/l*v", "upgrade.log"});
    ASSERT_EQ(upgrade.exitCode, 0) << upgrade.Describe();
    EXPECT_EQ(ReadFile(Paths::UnixPathOf(std::string(kCustomDir) + "\\version.txt")),
              Version("upgrade.msi") + "\r\n");
    std::optional<RegValue> kept = RegQuery(kStatusKey, "Current");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->data, current->data);
    EXPECT_EQ(Unquoted(Config()["BINPATH"]), std::string(kCustomDir) + "\\TovrinContentManager.exe");
    EXPECT_TRUE(FilesUnder(kDefaultDir).empty());
    for (const char* file : kPackageFiles) {
        EXPECT_TRUE(fs::exists(Paths::UnixPathOf(std::string(kCustomDir) + "\\" + file))) << file;
    }
    EXPECT_EQ(Entries(), std::vector<std::string>{ProductCode("upgrade.msi")});
    EXPECT_TRUE(svcctl::Wait(kServiceName, kRunning, 30s).ok) << "started again by the upgrade";

    // Wine 8 drops the upgrade code's registration when it removes the old product at the
    // upgrade (Windows removes only that product's value from it), so its upgrade table no
    // longer finds the newer version: the package's own record of the version refuses it.
    StopService();
    const Machine before = Look();
    std::string trace;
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
         {"/i", "dist.msi", "/qn"}, "SERVICEIMAGE", "run TovrinContentManager.exe -u"},
        {"a folder with a %", [](Package*) {},
         {"/i", "dist.msi", "/qn", "INSTALLDIR=C:\\Apps\\Tovrin 100%"}, "%", "holds a %"},
        {"a higher version installed",
         [](Package*) {
             ASSERT_EQ(Install("upgrade.msi").exitCode, 0);
             StopService();
         },
         {"/i", "dist.msi", "/qn"}, "WIX_DOWNGRADE_DETECTED", "A newer version"},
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

}  // namespace
