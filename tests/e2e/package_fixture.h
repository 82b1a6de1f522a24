// The fixture of the package's Wine tests: the packages copied into the prefix, msiexec run with
// its whole exit code, what an administrator's tools show of the installation, and the removal
// of whatever a test installed.
//
// Wine 8's msiexec goes on without waiting for a service stop to finish (ServiceControl's Wait
// is not honoured): an upgrade or a removal while the service runs then fails its StartServices
// or races the process for its files, and Wine's rollback of the failure removes the installed
// files and service as well. Windows waits up to 30 s for the stop. So every upgrade and removal
// in these tests is of a stopped service, but for one test that shows what Wine does with a
// running one; what Windows does there is for a Windows machine to show.
#ifndef TOVRIN_TESTS_E2E_PACKAGE_FIXTURE_H
#define TOVRIN_TESTS_E2E_PACKAGE_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "MsiPackage.h"
#include "WineHarness.h"
#include "product_Facts.h"

namespace {

namespace fs = std::filesystem;
using namespace wine;

using product::kEventSourceKey;
using product::kPackageKey;
using product::kPerlKey;
using product::kProductKey;
using product::kServiceKey;

const char kVendorRoot[] = "HKLM\\SOFTWARE\\Tovrin Systems";
const char kPerlRoot[] = "HKLM\\SOFTWARE\\ActiveWare";
const char kUninstallRoot[] = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

const char kDefaultDir[] = "C:\\Program Files\\Tovrin";  // the 32-bit prefix's Program Files
const char kCustomRoot[] = "C:\\Apps";
const char kCustomDir[] = "C:\\Apps\\Tovrin CM";  // INSTALLDIR given at installation, a blank in it
const char kPackagesDir[] = "C:\\packages";
const char kScriptDir[] = "C:\\Quenvar Content\\bin";
const char kPerlBin[] = "C:\\Active Perl\\bin";
const char* const kPackageFiles[] = {"TovrinContentManager.exe", "KVERROR.dll", "version.txt"};

constexpr int kInstallFailure = 1603;  // ERROR_INSTALL_FAILURE: a launch condition refused

// The launch condition that ended an installation, from Wine's msi trace: the last condition
// evaluated before LaunchConditions halted the run. Wine's msiexec shows a refused condition's
// message neither at /qn nor in its /l*v log (Windows logs it); the message is the table's.
inline std::string RefusingCondition(const std::string& trace)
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

// The command lines of the programs the installation's custom actions ran, from Wine's msi
// trace, in the order they ran.
inline std::vector<std::string> CustomActionCommands(const std::string& trace)
{
    const std::string ran = "HANDLE_CustomType34 cmd L\"";
    std::vector<std::string> commands;
    for (size_t at = trace.find(ran); at != std::string::npos; at = trace.find(ran, at)) {
        at += ran.size();
        // The trace escapes the command's quotes and backslashes.
        std::string command;
        for (; at < trace.size() && trace[at] != '"' && trace[at] != '\n'; at++) {
            if (trace[at] == '\\' && at + 1 < trace.size()) {
                at++;
            }
            command += trace[at];
        }
        commands.push_back(command);
    }
    return commands;
}

// The recovery command the package runs, as the system folder of the tests' 32-bit prefix holds
// sc.exe. Wine's sc does not know "failure" and its control manager keeps no failure actions:
// the command fails there, and the installation goes on, as it must.
inline std::string RecoveryCommand()
{
    return "\"C:\\windows\\system32\\sc.exe\" " + product::kRecoveryArguments;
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

    // The packages by the file names the tests install them by: by role, and by the names of
    // make dist and of the operator's guide, TovrinContentManager-<version>.msi.
    static std::map<std::string, std::string> Packages()
    {
        static const std::map<std::string, std::string> packages = [] {
            std::map<std::string, std::string> byName = {{"dist.msi", pe::DistPackage()},
                                                         {"upgrade.msi", pe::UpgradePackage()},
                                                         {"rebuild.msi", pe::RebuildPackage()}};
            for (const std::string& msi : {pe::DistPackage(), pe::UpgradePackage()}) {
                byName["TovrinContentManager-" + pe::Property(msi, "ProductVersion") + ".msi"] =
                    msi;
            }
            return byName;
        }();
        return packages;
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

    static ProcessResult Install(const std::string& name,
                                 const std::vector<std::string>& extra = {},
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
        const std::string prefix =
            "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\"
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
        machine.source = RegValues(kEventSourceKey);
        machine.packageKey = RegValues(kPackageKey);
        machine.entries = Entries();
        machine.files = FilesUnder(kDefaultDir);
        for (const std::string& file : FilesUnder(kCustomRoot)) {
            machine.files.insert(file);
        }
        return machine;
    }

    // `mayBeGone`: for the clean-up, after a failed installation whose rollback stops the
    // service and marks it for deletion: between the query and the stop the service may already
    // be stopping (1061, ERROR_SERVICE_CANNOT_ACCEPT_CTRL), and then waited for, or gone from the
    // control manager (1060, ERROR_SERVICE_DOES_NOT_EXIST), with nothing left to stop.
    static void StopService(bool mayBeGone = false)
    {
        SvcResult query = svcctl::Query(kServiceName);
        if (!query.ok || !query.status || query.status->state == kStopped) {
            return;
        }
        SvcResult stop = svcctl::Stop(kServiceName);
        if (mayBeGone && stop.error == 1060u) {
            return;
        }
        EXPECT_TRUE(stop.ok || (mayBeGone && stop.error == 1061u)) << stop.Describe();
        SvcResult stopped = svcctl::Wait(kServiceName, kStopped, 30s);
        EXPECT_TRUE(stopped.ok || (mayBeGone && stopped.error == 1060u)) << stopped.Describe();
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
                StopService(true);
                Msiexec({"/x", ProductCode(name), "/qn"});
            }
        }
        TrackService(kServiceName);
        WineTest::TearDown();  // a service left behind, and leftover processes
        for (const std::string& key :
             {kEventSourceKey, kPackageKey, std::string(kVendorRoot), std::string(kPerlRoot)}) {
            RegDeleteKey(key);
        }
        std::error_code ec;
        // The folders the operator's guide's commands name, besides the tests' own.
        for (const char* dir :
             {kDefaultDir, kCustomRoot, kScriptDir, kPerlBin, "C:\\Program Files\\Tovrin Systems",
              "C:\\Perl", "C:\\Program Files (x86)"}) {
            fs::remove_all(Paths::UnixPathOf(dir), ec);
        }
    }

    // The test's own product and Perl keys: the stand-in interpreter as perl.exe.
    static void SeedProductAndPerl()
    {
        ASSERT_TRUE(LayOutInterpreter(kScriptDir, kPerlBin));
    }
};

}  // namespace

#endif  // TOVRIN_TESTS_E2E_PACKAGE_FIXTURE_H
