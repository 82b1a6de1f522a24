// The operator's deployment guide, run as written: every command block of it that is marked
// "runs on Wine" is read out of the file, run by Wine's cmd.exe as a batch file from the
// packages' folder, and what it did is checked. The other blocks (PowerShell, Ansible, and the
// commands Wine lacks) are for reading only.
#include <fstream>
#include <regex>
#include <sstream>

#include "docs_Paths.h"
#include "package_fixture.h"

namespace {

using namespace wine;

const char kMarker[] = "<!-- runs on Wine: ";

struct GuideBlock {
    std::string marker;  // the name after "runs on Wine: "; empty for a block not run
    std::string language;
    std::vector<std::string> lines;
};

// The fenced blocks of the deployment guide, each with the marker on the line before it.
std::vector<GuideBlock> DeploymentBlocks(std::string* guideText)
{
    *guideText = ReadFile(docs::InSource(docs::kDeploying));

    std::vector<GuideBlock> blocks;
    std::string pending;
    GuideBlock* open = nullptr;
    std::istringstream in(*guideText);
    std::string line;
    while (std::getline(in, line)) {
        if (open != nullptr) {
            if (line == "```") {
                open = nullptr;
            } else {
                open->lines.push_back(line);
            }
        } else if (line.rfind("```", 0) == 0) {
            blocks.push_back({pending, line.substr(3), {}});
            open = &blocks.back();
            pending.clear();
        } else if (line.rfind(kMarker, 0) == 0) {
            pending = line.substr(sizeof(kMarker) - 1, line.find(" -->") - (sizeof(kMarker) - 1));
        } else if (!line.empty()) {
            pending.clear();  // a marker stands on the line right before its block
        }
    }
    return blocks;
}

// The last line of a text that is not empty.
std::string LastLine(const std::string& text)
{
    std::string last;
    for (const std::string& line : Lines(text)) {
        if (!line.empty()) {
            last = line;
        }
    }
    return last;
}

class OperatorsGuide : public Package {
protected:
    // Runs a block's lines as a batch file in the packages' folder, as an administrator would
    // type them at a prompt there. Wine's control manager answers a start as "already running"
    // while the process of the service it has just stopped is still ending, so after a
    // "net stop" line the rest of the block waits for that process to end (as the guide tells
    // an administrator who meets that answer to do).
    static ProcessResult RunBlock(const GuideBlock& block)
    {
        ProcessResult all;
        std::vector<std::string> chunk;
        auto run = [&all, &chunk] {
            std::string batch = "@echo off\r\n";
            for (const std::string& line : chunk) {
                batch += line + "\r\n";
            }
            chunk.clear();
            const std::string file = std::string(kPackagesDir) + "\\guide.cmd";
            std::ofstream(Paths::UnixPathOf(file), std::ios::binary) << batch;
            RunOptions options;
            options.cwd = Paths::UnixPathOf(kPackagesDir);
            options.timeout = 180s;
            ProcessResult part = RunWine("cmd", {"/c", file}, options);
            all.exitCode = part.exitCode;
            all.timedOut = all.timedOut || part.timedOut;
            all.signaled = all.signaled || part.signaled;
            all.out += part.out;
            all.err += part.err;
        };
        for (const std::string& line : block.lines) {
            chunk.push_back(line);
            if (line.rfind("net stop ", 0) == 0) {
                run();
                if (all.exitCode != 0) {
                    return all;
                }
                WaitUntil([] { return ProcessesNamed("TovrinContentManager.exe").empty(); }, 30s);
            }
        }
        if (!chunk.empty()) {
            run();
        }
        return all;
    }

    static void ExpectExitCodeEchoed(const ProcessResult& run, const char* code)
    {
        EXPECT_EQ(LastLine(run.out), code) << run.Describe();
    }
};

// The programs a block run on Wine may use: those Wine has in full.
const std::set<std::string> kWinePrograms = {"start", "echo", "reg", "sc", "net"};

TEST_F(OperatorsGuide, EveryCommandMarkedForWineRunsAsTheGuideSays)
{
    std::string guide;
    const std::vector<GuideBlock> blocks = DeploymentBlocks(&guide);
    ASSERT_FALSE(blocks.empty()) << "no command blocks in " << docs::kDeploying;

    const std::string distExe = std::string(kDefaultDir) + "\\TovrinContentManager.exe";
    const char kGuideScripts[] = "C:\\Program Files (x86)\\Quenvar Content Manager";
    const char kGuideFolder[] = "C:\\Program Files\\Tovrin Systems\\Content Manager";
    // Both removals, by the package and by its product code, leave no service, entry or key.
    const auto expectRemoved = [](const ProcessResult& run) {
        ExpectExitCodeEchoed(run, "0");
        EXPECT_FALSE(svcctl::Query(kServiceName).ok);
        EXPECT_TRUE(Entries().empty());
        EXPECT_FALSE(RegKeyExists(kPackageKey));
    };
    struct Case {
        const char* marker;
        std::function<void()> prepare;
        std::function<void(const ProcessResult&)> check;
    };
    const std::vector<Case> kCases = {
        {"install", [] {},
         [&](const ProcessResult& run) {
             ExpectExitCodeEchoed(run, "0");
             EXPECT_TRUE(svcctl::Wait(kServiceName, kRunning, 30s).ok);
             EXPECT_EQ(Unquoted(Config()["BINPATH"]), distExe);
             EXPECT_EQ(Entries(), std::vector<std::string>{ProductCode("dist.msi")});
         }},
        {"install-folder", [] {},
         [&](const ProcessResult& run) {
             ExpectExitCodeEchoed(run, "0");
             EXPECT_EQ(Unquoted(Config()["BINPATH"]),
                       std::string(kGuideFolder) + "\\TovrinContentManager.exe");
             EXPECT_TRUE(
                 fs::exists(Paths::UnixPathOf(std::string(kGuideFolder) + "\\version.txt")));
         }},
        {"upgrade",
         [] {
             ASSERT_EQ(Install("dist.msi").exitCode, 0);
             StopService();  // Wine does not wait for the package's own stop
         },
         [](const ProcessResult& run) {
             ExpectExitCodeEchoed(run, "0");
             EXPECT_EQ(ReadFile(Paths::UnixPathOf(std::string(kDefaultDir) + "\\version.txt")),
                       Version("upgrade.msi") + "\r\n");
             EXPECT_EQ(Entries(), std::vector<std::string>{ProductCode("upgrade.msi")});
         }},
        {"remove",
         [] {
             ASSERT_EQ(Install("upgrade.msi").exitCode, 0);
             StopService();
         },
         expectRemoved},
        {"remove-by-code",
         [] {
             ASSERT_EQ(Install("dist.msi").exitCode, 0);
             StopService();
         },
         expectRemoved},
        {"configure",
         [&] {
             ASSERT_EQ(Install("dist.msi").exitCode, 0);
             ASSERT_TRUE(svcctl::Wait(kServiceName, kRunning, 30s).ok);
             // The guide's folders, with the stand-in interpreter as its perl.exe.
             fs::create_directories(Paths::UnixPathOf(kGuideScripts));
             ASSERT_TRUE(CopyIntoPrefix(Paths::Tool("fakeperl"), "C:\\Perl\\bin\\perl.exe"));
         },
         [&](const ProcessResult& run) {
             EXPECT_TRUE(run.Succeeded()) << run.Describe();
             EXPECT_EQ(RegQuery(kProductKey, "InstallPath").value_or(RegValue{}).data,
                       kGuideScripts);
             EXPECT_EQ(RegQuery(kPerlKey, "BIN").value_or(RegValue{}).data, "C:\\Perl\\bin");
             std::optional<RegValue> inc = RegQuery(kServiceKey, "Inc");
             ASSERT_TRUE(inc);
             EXPECT_EQ(inc->type, "REG_DWORD");
             EXPECT_EQ(inc->data, "0x1");
             // Restarted by the block, the service reads them: the three scripts run.
             EXPECT_TRUE(svcctl::Wait(kServiceName, kRunning, 30s).ok);
             std::vector<FakePerlRecord> records;
             WaitUntil(
                 [&records] {
                     records = ReadFakePerlLog("C:\\Perl\\bin\\fakeperl.log");
                     return records.size() >= 3;
                 },
                 30s);
             ASSERT_EQ(records.size(), 3u);
             for (const FakePerlRecord& record : records) {
                 EXPECT_EQ(record.cwd, kGuideScripts);
             }
         }},
        {"health",
         [] {
             ASSERT_EQ(Install("dist.msi").exitCode, 0);
             ASSERT_TRUE(svcctl::Wait(kServiceName, kRunning, 30s).ok);
         },
         [&](const ProcessResult& run) {
             EXPECT_TRUE(run.Succeeded()) << run.Describe();
             // The guide's monitoring pattern for the state line, applied to what Wine's sc
             // prints: this shows the pattern on Wine's format (Wine's sc leaves out the line of
             // accepted controls, for one), not on Windows' own.
             const std::string mark = "`STATE\\s";
             const size_t at = guide.find(mark);
             ASSERT_NE(at, std::string::npos) << "no state pattern in the guide";
             const std::string pattern = guide.substr(at + 1, guide.find('`', at + 1) - at - 1);
             EXPECT_TRUE(std::regex_search(run.out, std::regex(pattern))) << pattern << " in:\n"
                                                                          << run.out;
             EXPECT_NE(run.out.find("InstallDir    REG_SZ    C:\\Program Files\\Tovrin\\"),
                       std::string::npos)
                 << run.out;
             EXPECT_NE(run.out.find("VersionCode"), std::string::npos) << run.out;
         }},
    };

    std::set<std::string> marked;
    for (const GuideBlock& block : blocks) {
        if (block.marker.empty()) {
            continue;
        }
        SCOPED_TRACE("the block marked " + block.marker);
        EXPECT_TRUE(marked.insert(block.marker).second) << "marked twice";
        EXPECT_EQ(block.language, "cmd");
        for (const std::string& line : block.lines) {
            EXPECT_EQ(kWinePrograms.count(line.substr(0, line.find(' '))), 1u)
                << "a command Wine does not run in full: " << line;
            EXPECT_EQ(line.find('#'), std::string::npos) << "cmd.exe would pass it on: " << line;
        }
        auto c = std::find_if(kCases.begin(), kCases.end(),
                              [&](const Case& row) { return block.marker == row.marker; });
        ASSERT_NE(c, kCases.end()) << "no check for this block";
        RemoveEverything();
        for (const auto& [name, source] : Packages()) {
            ASSERT_TRUE(CopyIntoPrefix(source, std::string(kPackagesDir) + "\\" + name));
        }
        c->prepare();
        TrackService(kServiceName);
        if (HasFatalFailure()) {
            return;
        }
        c->check(RunBlock(block));
    }
    for (const Case& c : kCases) {
        EXPECT_EQ(marked.count(c.marker), 1u) << "no block marked " << c.marker;
    }

    // Every package and product code the guide names is one the build made.
    std::set<std::string> known = {ProductCode("dist.msi"), ProductCode("upgrade.msi"),
                                   pe::Property(pe::DistPackage(), "UpgradeCode")};
    const std::regex guid("\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}");
    for (std::sregex_iterator it(guide.begin(), guide.end(), guid), end; it != end; ++it) {
        EXPECT_EQ(known.count(it->str()), 1u) << "not a code of these packages: " << it->str();
    }
    for (const char* name : {"dist.msi", "upgrade.msi"}) {
        EXPECT_NE(guide.find(ProductCode(name)), std::string::npos)
            << "the guide does not give the product code of " << Version(name);
    }
    const std::string filePrefix = "TovrinContentManager-";
    for (size_t at = 0; (at = guide.find(filePrefix, at)) != std::string::npos; at++) {
        size_t end = guide.find(".msi", at);
        std::string name = guide.substr(at, end + 4 - at);
        if (end != std::string::npos && name.find_first_of(" `'\"\\") == std::string::npos) {
            EXPECT_EQ(Packages().count(name), 1u) << "a package the build does not make: " << name;
        }
    }
}

}  // namespace
