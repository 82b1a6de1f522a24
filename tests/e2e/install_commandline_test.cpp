// The executable as its own installer under Wine: "-v", "-i" and "-u" run from a console, and
// what the control manager, the registry and the event trace show afterwards. What "-v" prints
// before and after "-i" and "-u", the silence of both, the entry's type, start, image path and
// account, the event source's two values, and the service gone after "-u" are the check kit's
// steps (run on Wine by contract_test.cpp); these tests keep what only Wine's trace shows, the
// rest of the entry and of the key, and the failures.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "WineHarness.h"

namespace {

using namespace wine;

const std::string& kSourceKey = product::kEventSourceKey;
// Wine's console shows printf's "\n" as CR LF.
const std::string kVersionLine = product::kVersionLine + "\r\n";
const std::string kInstalled = std::string(product::kInstalledLine) + "\r\n";
constexpr uint32_t kServiceDoesNotExist = 1060;   // ERROR_SERVICE_DOES_NOT_EXIST
constexpr uint32_t kDuplicateServiceName = 1078;  // ERROR_DUPLICATE_SERVICE_NAME

class Installer : public WineTest {
protected:
    void SetUp() override
    {
        WineTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // A test that did not get to its end in an earlier run may have left these behind.
        TrackService(kServiceName);
        WineTest::TearDown();
        RegDeleteKey(kSourceKey);
        ASSERT_FALSE(svcctl::Query(kServiceName).ok) << "the service is still there";
        ASSERT_FALSE(RegKeyExists(kSourceKey)) << "the event-source key is still there";
    }

    void TearDown() override
    {
        WineTest::TearDown();
        RegDeleteKey(kSourceKey);
    }

    // Runs the executable from a console, as an administrator would, traced for its events.
    TracedRun RunSwitch(const std::vector<std::string>& args)
    {
        RunOptions options;
        options.cwd = InstallDirUnix();
        TracedRun run = RunWineTraced(ProductExe(), args, options);
        TrackService(kServiceName);  // whatever the run did, the test ends without the service
        return run;
    }

    // "-i" and "-u" print nothing and exit 0, whether or not they had anything to do.
    static void ExpectSilentSuccess(const TracedRun& traced)
    {
        EXPECT_TRUE(traced.run.Succeeded()) << traced.run.Describe();
        EXPECT_EQ(traced.run.out, "");
        EXPECT_EQ(traced.run.err, "");
    }

    // The one event of an installer run: information, no category, the service name inserted.
    static void ExpectOneInstallerEvent(const TracedRun& traced, uint32_t id)
    {
        ASSERT_EQ(Ids(traced.events), std::vector<uint32_t>{id}) << Describe(traced.events);
        const TracedEvent& event = traced.events[0];
        EXPECT_EQ(event.source, kServiceName);
        EXPECT_EQ(event.type, kInformationType);
        EXPECT_EQ(event.category, 0);
        EXPECT_EQ(event.stringCount, 1);
        EXPECT_EQ(event.strings, std::vector<std::string>{kServiceName});
    }

    static void ExpectVersion(const std::string& installedLine)
    {
        TracedRun version = RunWineTraced(ProductExe(), {"-v"});
        EXPECT_TRUE(version.run.Succeeded()) << version.run.Describe();
        EXPECT_EQ(version.run.out, kVersionLine + installedLine);
        EXPECT_EQ(version.run.err, "");
        EXPECT_TRUE(version.events.empty()) << Describe(version.events);
    }

    // The entry as a controller reads it back: what "-i" asks CreateServiceA for, but for the
    // fields named in `skip`.
    static void ExpectInstalledEntry(const std::set<std::string>& skip = {})
    {
        SvcResult config = svcctl::Config(kServiceName);
        ASSERT_TRUE(config.ok) << config.Describe();
        // clang-format off
        const std::map<std::string, std::string> expected = {
            {"TYPE",         "16"},  // own process
            {"START",        "2"},   // automatic
            {"ERRORCONTROL", "1"},
            {"BINPATH",      Quoted(ProductExe())},
            {"GROUP",        ""},
            {"DEPENDENCIES", ""},
            {"ACCOUNT",      "LocalSystem"},
            {"DISPLAYNAME",  product::kDisplayName},
        };
        // clang-format on
        for (const auto& [tag, value] : expected) {
            if (skip.count(tag) == 0) {
                EXPECT_EQ(config.lines[tag], value) << tag;
            }
        }
    }

    // The event-source key with exactly the two values "-i" writes: the path unquoted.
    static void ExpectInstalledSourceKey()
    {
        std::optional<std::map<std::string, RegValue>> values = RegValues(kSourceKey);
        ASSERT_TRUE(values) << kSourceKey << " is missing";
        ASSERT_EQ(values->size(), 2u);
        ASSERT_EQ(values->count("EventMessageFile"), 1u);
        ASSERT_EQ(values->count("TypesSupported"), 1u);
        EXPECT_EQ(values->at("EventMessageFile").type, "REG_EXPAND_SZ");
        EXPECT_EQ(values->at("EventMessageFile").data, ProductExe());
        EXPECT_EQ(values->at("TypesSupported").type, "REG_DWORD");
        EXPECT_EQ(values->at("TypesSupported").data, "0x7");
    }
};

// Only here: the trace of event 100, the entry's other fields, no third value, still stopped.
TEST_F(Installer, InstallCreatesAnAutomaticServiceAndItsEventSourceWithoutStartingIt)
{
    TracedRun install = RunSwitch({"-i"});
    ExpectOneInstallerEvent(install, 100);
    ExpectInstalledEntry({"TYPE", "START", "BINPATH", "ACCOUNT"});
    std::optional<std::map<std::string, RegValue>> source = RegValues(kSourceKey);
    ASSERT_TRUE(source) << kSourceKey << " is missing";
    EXPECT_EQ(source->size(), 2u) << "a value besides EventMessageFile and TypesSupported";

    SvcResult query = svcctl::Query(kServiceName);
    ASSERT_TRUE(query.status) << query.Describe();
    EXPECT_EQ(query.status->state, kStopped);
}

// Only here: a second "-i" reports no event and touches neither the entry nor the key.
TEST_F(Installer, InstallWhenInstalledChangesNothing)
{
    ASSERT_TRUE(RunSwitch({"-i"}).run.Succeeded());
    ASSERT_TRUE(RegAdd(kSourceKey, "TypesSupported", "REG_DWORD", "1").Succeeded());

    TracedRun again = RunSwitch({"-i"});
    EXPECT_TRUE(again.events.empty()) << Describe(again.events);
    ExpectInstalledEntry();
    std::optional<RegValue> types = RegQuery(kSourceKey, "TypesSupported");
    ASSERT_TRUE(types);
    EXPECT_EQ(types->data, "0x1");
}

// Only here: the trace of event 101, the error 1060, the kept key and a second "-u".
// "-u" deletes the entry and keeps the event source; a second "-u" has nothing to do.
TEST_F(Installer, RemoveDeletesTheServiceAndKeepsItsEventSource)
{
    ASSERT_TRUE(RunSwitch({"-i"}).run.Succeeded());

    TracedRun remove = RunSwitch({"-u"});
    ExpectOneInstallerEvent(remove, 101);
    SvcResult gone = svcctl::Query(kServiceName);
    EXPECT_EQ(gone.error, kServiceDoesNotExist) << gone.Describe();
    ExpectInstalledSourceKey();

    TracedRun again = RunSwitch({"-u"});
    ExpectSilentSuccess(again);
    EXPECT_TRUE(again.events.empty()) << Describe(again.events);
    ExpectInstalledSourceKey();
}

TEST_F(Installer, InstallAfterRemoveRewritesTheKeptEventSourceKey)
{
    ExpectSilentSuccess(RunSwitch({"-i"}));
    ExpectSilentSuccess(RunSwitch({"-u"}));
    ASSERT_TRUE(
        RegAdd(kSourceKey, "EventMessageFile", "REG_EXPAND_SZ", "C:\\old\\old.exe").Succeeded());
    ASSERT_TRUE(RegAdd(kSourceKey, "TypesSupported", "REG_DWORD", "1").Succeeded());

    TracedRun install = RunSwitch({"-i"});
    ExpectSilentSuccess(install);
    ExpectOneInstallerEvent(install, 100);
    ExpectInstalledEntry();
    ExpectInstalledSourceKey();
}

// An entry whose event-source key was never made (an "-i" that could not create it) counts
// as installed: "-i" leaves it as it is, and only "-u" then clears the way.
TEST_F(Installer, AServiceEntryWithoutItsEventSourceCountsAsInstalled)
{
    ASSERT_TRUE(CreateService(kServiceName, Quoted(ProductExe())).ok);  // demand start
    ExpectVersion(kInstalled);

    TracedRun install = RunSwitch({"-i"});
    ExpectSilentSuccess(install);
    EXPECT_TRUE(install.events.empty()) << Describe(install.events);
    EXPECT_FALSE(RegKeyExists(kSourceKey));
    SvcResult config = svcctl::Config(kServiceName);
    EXPECT_EQ(config.lines["START"], "3") << config.Describe();

    TracedRun remove = RunSwitch({"-u"});
    ExpectSilentSuccess(remove);
    ExpectOneInstallerEvent(remove, 101);
    EXPECT_EQ(svcctl::Query(kServiceName).error, kServiceDoesNotExist);
    EXPECT_FALSE(RegKeyExists(kSourceKey));
}

// "-u" sends no stop: the running service is only marked for deletion, keeps its process and
// its state, and disappears when it is stopped.
TEST_F(Installer, RemoveWhileRunningLeavesTheServiceRunningUntilItIsStopped)
{
    ExpectSilentSuccess(RunSwitch({"-i"}));
    EventTrace::Mark mark = EventTrace::Now();
    ASSERT_TRUE(svcctl::Start(kServiceName).ok);
    SvcResult running = svcctl::Wait(kServiceName, kRunning, 30s);
    ASSERT_TRUE(running.ok && running.status) << running.Describe();
    const uint32_t pid = running.status->pid;

    TracedRun remove = RunSwitch({"-u"});
    ExpectSilentSuccess(remove);
    ExpectOneInstallerEvent(remove, 101);

    SvcResult after = svcctl::Query(kServiceName);
    ASSERT_TRUE(after.status) << after.Describe();
    EXPECT_EQ(after.status->state, kRunning);
    EXPECT_EQ(after.status->pid, pid);
    EXPECT_TRUE(IsProcessAlive(pid));
    std::vector<TracedEvent> events = OfProcess(EventTrace::Since(mark), pid);
    EXPECT_EQ(Ids(events), std::vector<uint32_t>{105}) << Describe(events);

    SvcResult stop = svcctl::Stop(kServiceName);
    ASSERT_TRUE(stop.ok) << stop.Describe();
    EXPECT_TRUE(WaitUntil([pid] { return !IsProcessAlive(pid); }, 30s));
    EXPECT_TRUE(
        WaitUntil([] { return svcctl::Query(kServiceName).error == kServiceDoesNotExist; }, 30s))
        << "the service is still listed after its process ended";
    events = OfProcess(EventTrace::Since(mark), pid);
    EXPECT_EQ(Ids(events), (std::vector<uint32_t>{105, 108})) << Describe(events);
}

// A second "-u" finds the service still listed, marked for deletion while it runs: it goes at
// its stop, so there is nothing more to do.
TEST_F(Installer, ASecondRemovalWhileTheServiceRunsHasNothingToDo)
{
    ExpectSilentSuccess(RunSwitch({"-i"}));
    ASSERT_TRUE(svcctl::Start(kServiceName).ok);
    SvcResult running = svcctl::Wait(kServiceName, kRunning, 30s);
    ASSERT_TRUE(running.ok && running.status) << running.Describe();
    ExpectSilentSuccess(RunSwitch({"-u"}));

    TracedRun again = RunSwitch({"-u"});
    ExpectSilentSuccess(again);
    EXPECT_TRUE(again.events.empty()) << Describe(again.events);

    SvcResult after = svcctl::Query(kServiceName);
    ASSERT_TRUE(after.status) << after.Describe();
    EXPECT_EQ(after.status->state, kRunning);
    EXPECT_EQ(after.status->pid, running.status->pid);
}

// Another service already carries the display name: CreateServiceA fails, and "-i" exits with
// its error, names the call on stderr, reports no event and makes no event-source key.
TEST_F(Installer, InstallFailsWithTheErrorOfCreateServiceWhenTheDisplayNameIsTaken)
{
    const std::string other = "Tovrin Display Name Holder";
    ProcessResult created =
        RunWine("sc", {"create", other, "binPath=", ProductExe(), "DisplayName=", kServiceName});
    ASSERT_TRUE(created.Succeeded()) << created.Describe();
    TrackService(other);

    TracedRun install = RunSwitch({"-i"});
    EXPECT_EQ(install.run.exitCode, static_cast<int>(kDuplicateServiceName))
        << install.run.Describe();
    EXPECT_EQ(install.run.out, "");
    EXPECT_EQ(install.run.err,
              product::FailureLine("CreateServiceA", kDuplicateServiceName) + "\r\n");
    EXPECT_TRUE(install.events.empty()) << Describe(install.events);
    EXPECT_EQ(svcctl::Query(kServiceName).error, kServiceDoesNotExist);
    EXPECT_FALSE(RegKeyExists(kSourceKey));
}

// A folder named in letters that the ANSI code page (1252 here) cannot spell: the module path
// comes back with '?' in their place, which names no file. "-i" says so and registers nothing,
// rather than a service that could never start.
TEST_F(Installer, InstallFromAFolderTheCodePageCannotSpellRegistersNothing)
{
    // The prefix's code page is 1252: Cyrillic letters become '?', a dotless i its look-alike
    // i, and a copy of the executable lies at that look-alike path, which GetFileAttributesA
    // alone would take for the executable's own.
    const struct {
        const char* name;
        std::string folder;  // as UTF-8
        std::string ansi;    // its ANSI form
    } cases[] = {
        {"Cyrillic", "C:\\\xD0\xA1\xD0\xBB\xD1\x83\xD0\xB6\xD0\xB1\xD0\xB0", "C:\\??????"},
        {"DotlessI", "C:\\Tovr\xC4\xB1n Test", "C:\\Tovrin Test"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const std::string exe = tc.folder + "\\" + product::kExeName;
        const std::string lookAlike = tc.ansi + "\\" + product::kExeName;
        ASSERT_TRUE(CopyIntoPrefix(Paths::DistDir() + "/" + product::kExeName, exe));
        ASSERT_TRUE(CopyIntoPrefix(Paths::DistDir() + "/KVERROR.dll", tc.folder + "\\KVERROR.dll"));
        const bool other = tc.ansi.find('?') == std::string::npos;
        if (other) {
            ASSERT_TRUE(CopyIntoPrefix(Paths::DistDir() + "/" + product::kExeName, lookAlike));
        }

        RunOptions options;
        options.cwd = Paths::UnixPathOf(tc.folder);
        options.env = {"LANG=C.UTF-8", "LC_ALL=C.UTF-8"};  // Wine reads the folder's name as UTF-8
        TracedRun install = RunWineTraced(exe, {"-i"}, options);
        TrackService(kServiceName);

        constexpr int kNoUnicodeTranslation = 1113;  // ERROR_NO_UNICODE_TRANSLATION
        EXPECT_EQ(install.run.exitCode, kNoUnicodeTranslation) << install.run.Describe();
        EXPECT_EQ(install.run.out, "");
        EXPECT_EQ(install.run.err, product::UnwritablePathLine(lookAlike) + "\r\n");
        EXPECT_TRUE(install.events.empty()) << Describe(install.events);
        EXPECT_EQ(svcctl::Query(kServiceName).error, kServiceDoesNotExist);
        EXPECT_FALSE(RegKeyExists(kSourceKey));

        RemoveFromPrefix(exe);
        RemoveFromPrefix(tc.folder + "\\KVERROR.dll");
        RemoveFromPrefix(tc.folder);
        if (other) {
            RemoveFromPrefix(lookAlike);
            RemoveFromPrefix(tc.ansi);
        }
    }
}

// A folder whose name holds an environment reference: the control manager and the event log
// would expand it in the image path and the message file into another path. "-i" says so and
// registers nothing.
TEST_F(Installer, InstallFromAFolderWithAnEnvironmentReferenceRegistersNothing)
{
    const std::string folder = "C:\\p%SystemRoot%q";
    const std::string exe = folder + "\\" + product::kExeName;
    ASSERT_TRUE(CopyIntoPrefix(Paths::DistDir() + "/" + product::kExeName, exe));
    ASSERT_TRUE(CopyIntoPrefix(Paths::DistDir() + "/KVERROR.dll", folder + "\\KVERROR.dll"));

    RunOptions options;
    options.cwd = Paths::UnixPathOf(folder);
    TracedRun install = RunWineTraced(exe, {"-i"}, options);
    TrackService(kServiceName);

    EXPECT_EQ(install.run.exitCode, 123) << install.run.Describe();
    EXPECT_EQ(install.run.out, "");
    EXPECT_EQ(install.run.err, std::string(kServiceName) + ": the path " + exe +
                                   " holds an environment reference (error 123)\r\n");
    EXPECT_TRUE(install.events.empty()) << Describe(install.events);
    EXPECT_EQ(svcctl::Query(kServiceName).error, kServiceDoesNotExist);
    EXPECT_FALSE(RegKeyExists(kSourceKey));

    RemoveFromPrefix(exe);
    RemoveFromPrefix(folder + "\\KVERROR.dll");
    RemoveFromPrefix(folder);
}

// Event Viewer's view: every event that the installer and the service report, rendered
// through the message file that "-i" registered, with the insertion strings the trace shows;
// and 102, which only a removal that the control manager refuses reports, with the service name.
TEST_F(Installer, TheRegisteredMessageFileRendersEveryReportedEvent)
{
    TracedRun install = RunSwitch({"-i"});
    ExpectSilentSuccess(install);
    EventTrace::Mark mark = EventTrace::Now();
    ASSERT_TRUE(svcctl::Start(kServiceName).ok);
    SvcResult running = svcctl::Wait(kServiceName, kRunning, 30s);
    ASSERT_TRUE(running.ok && running.status) << running.Describe();
    const uint32_t pid = running.status->pid;
    TracedRun remove = RunSwitch({"-u"});
    ASSERT_TRUE(svcctl::Stop(kServiceName).ok);
    ASSERT_TRUE(WaitUntil([pid] { return !IsProcessAlive(pid); }, 30s));

    std::vector<TracedEvent> events = install.events;
    events.insert(events.end(), remove.events.begin(), remove.events.end());
    std::vector<TracedEvent> serviceEvents = OfProcess(EventTrace::Since(mark), pid);
    events.insert(events.end(), serviceEvents.begin(), serviceEvents.end());
    ASSERT_EQ(Ids(events), (std::vector<uint32_t>{100, 101, 105, 108})) << Describe(events);
    TracedEvent notRemoved;
    notRemoved.id = 102;
    notRemoved.strings = {kServiceName};
    events.push_back(notRemoved);

    std::optional<RegValue> messageFile = RegQuery(kSourceKey, "EventMessageFile");
    ASSERT_TRUE(messageFile);
    for (const TracedEvent& event : events) {
        SCOPED_TRACE(event.Describe());
        std::vector<std::string> args = {messageFile->data, std::to_string(event.id)};
        args.insert(args.end(), event.strings.begin(), event.strings.end());
        ProcessResult rendered = RunTool("evtmsg", args);
        EXPECT_TRUE(rendered.Succeeded()) << rendered.Describe();
        EXPECT_EQ(rendered.out, product::EventText(event.id, {kServiceName}));
    }
}

}  // namespace
