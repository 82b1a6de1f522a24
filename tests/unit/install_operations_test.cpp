// What "-i", "-u" and "-v" leave behind on the machine: the service entry, the event-source key,
// the events, what is printed and the exit code, for every lasting state and every failing call;
// and the order in which the control-manager and registry handles are closed.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "World.h"
#include "install_Console.h"
#include "install_Entry.h"

namespace {

using installtest::InstalledEntry;
using installtest::RunProduct;
using installtest::RunResult;

const char* const kName = "Tovrin Content Manager";
const char* const kEventKey =
    "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Tovrin Content Manager";
const char* const kEventKeyArg =
    "\"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Tovrin Content Manager\"";
const std::string kExePath = "C:\\Program Files\\Tovrin\\TovrinContentManager.exe";
const std::string kOldPath = "D:\\Old Tovrin\\TCM.exe";  // what an earlier install left
const char* const kVersionLine = "Tovrin Content Manager Version 1.0\n";
const char* const kFullAccess = "983103";  // SC_MANAGER_ALL_ACCESS
const char* const kConnect = "1";          // SC_MANAGER_CONNECT

std::string Quoted(const std::string& s)
{
    return "\"" + s + "\"";
}

std::vector<BYTE> Terminated(const std::string& s)
{
    std::vector<BYTE> bytes(s.begin(), s.end());
    bytes.push_back(0);
    return bytes;
}

bool IsNullHandle(const std::string& rendered)
{
    return rendered == "NULL" || rendered == "0" || rendered == "h0";
}

// The lasting state before a run.
enum class Before { Nothing, EntryAndKey, KeyOnly, EntryOnly };

void Prepare(sim::World& world, Before before)
{
    world.SetModulePath(kExePath);
    if (before == Before::EntryAndKey || before == Before::EntryOnly) {
        // As an earlier install made it, with an older path so that a rewrite would show.
        world.AddService(InstalledEntry(kOldPath));
    }
    if (before == Before::EntryAndKey || before == Before::KeyOnly) {
        world.SetString(kEventKey, "EventMessageFile", kOldPath, REG_EXPAND_SZ);
        world.SetDword(kEventKey, "TypesSupported", 1);
    }
}

// What the run left of the service entry.
enum class EntryAfter { None, AsBefore, Created };

void ExpectEntry(const sim::World& world, EntryAfter expected, const std::string& path = kExePath)
{
    std::optional<sim::ServiceEntry> e = world.GetService(kName);
    if (expected == EntryAfter::None) {
        EXPECT_FALSE(e.has_value()) << "the service entry is still there";
        return;
    }
    ASSERT_TRUE(e.has_value()) << "no service entry";
    EXPECT_EQ(e->name, kName);
    EXPECT_EQ(e->displayName, kName);
    EXPECT_EQ(e->desiredAccess, (DWORD)SERVICE_ALL_ACCESS);
    EXPECT_EQ(e->serviceType, (DWORD)SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(e->startType, (DWORD)SERVICE_AUTO_START);
    EXPECT_EQ(e->errorControl, (DWORD)SERVICE_ERROR_NORMAL);
    EXPECT_EQ(e->binaryPath, Quoted(expected == EntryAfter::Created ? path : kOldPath));
    EXPECT_TRUE(e->loadOrderGroupNull);
    EXPECT_TRUE(e->tagIdNull);
    EXPECT_TRUE(e->dependenciesNull);
    EXPECT_TRUE(e->accountNull) << "the service must run as LocalSystem";
    EXPECT_TRUE(e->passwordNull);
    EXPECT_FALSE(e->markedForDelete);
}

// What the run left of the event-source key.
enum class KeyAfter { Absent, AsBefore, Written, WrittenWithoutMessageFile, WrittenWithoutTypes };

void ExpectKey(const sim::World& world, KeyAfter expected, const std::string& path = kExePath)
{
    if (expected == KeyAfter::Absent) {
        EXPECT_FALSE(world.KeyExists(kEventKey)) << "an event-source key was created";
        return;
    }
    ASSERT_TRUE(world.KeyExists(kEventKey)) << "no event-source key";
    std::optional<sim::RegValue> file = world.GetValue(kEventKey, "EventMessageFile");
    std::optional<sim::RegValue> types = world.GetValue(kEventKey, "TypesSupported");
    if (expected == KeyAfter::AsBefore) {
        ASSERT_TRUE(file.has_value());
        EXPECT_EQ(file->data, Terminated(kOldPath));
        ASSERT_TRUE(types.has_value());
        EXPECT_EQ(types->Dword(), 1u);
        return;
    }
    std::set<std::string> names;
    for (const std::string& n : world.ValueNames(kEventKey)) {
        names.insert(n);
    }
    std::set<std::string> expectedNames = {"EventMessageFile", "TypesSupported"};
    if (expected == KeyAfter::WrittenWithoutMessageFile) {
        expectedNames = {"TypesSupported"};
    } else if (expected == KeyAfter::WrittenWithoutTypes) {
        expectedNames = {"EventMessageFile"};
    }
    EXPECT_EQ(names, expectedNames);
    if (expectedNames.count("EventMessageFile")) {
        ASSERT_TRUE(file.has_value());
        EXPECT_EQ(file->type, (DWORD)REG_EXPAND_SZ);
        // The unquoted path with its terminator: the size passed is the length plus one.
        EXPECT_EQ(file->data, Terminated(path));
    }
    if (expectedNames.count("TypesSupported")) {
        ASSERT_TRUE(types.has_value());
        EXPECT_EQ(types->type, (DWORD)REG_DWORD);
        EXPECT_EQ(types->data.size(), 4u);
        EXPECT_EQ(types->Dword(), 7u);
    }
}

struct ExpectedEvent {
    WORD type;
    DWORD id;
};

void ExpectEvents(const sim::World& world, const std::vector<ExpectedEvent>& expected)
{
    std::vector<sim::Event> events = world.Events();
    ASSERT_EQ(events.size(), expected.size());
    for (size_t i = 0; i < events.size(); i++) {
        SCOPED_TRACE("event " + std::to_string(events[i].id));
        EXPECT_EQ(events[i].id, expected[i].id);
        EXPECT_EQ(events[i].type, expected[i].type);
        EXPECT_EQ(events[i].category, 0);
        EXPECT_FALSE(events[i].hasSid);
        EXPECT_EQ(events[i].rawDataSize, 0u);
        EXPECT_EQ(events[i].source, kName);
        EXPECT_EQ(events[i].strings, std::vector<std::string>{kName});
    }
}

// Walks the recorded calls: every service handle is closed before the control-manager handle
// that produced it, every handle is closed, each event is reported while a service handle and
// its control manager are open, and no registry key is open when it is.
void ExpectHandleOrder(const std::vector<sim::Call>& calls)
{
    std::set<std::string> managers;
    std::map<std::string, std::string> services;  // open service handle -> its manager
    std::set<std::string> keys;
    for (const sim::Call& c : calls) {
        if (c.fn == "OpenSCManagerA" && !IsNullHandle(c.result)) {
            managers.insert(c.result);
        } else if ((c.fn == "OpenServiceA" || c.fn == "CreateServiceA") &&
                   !IsNullHandle(c.result)) {
            EXPECT_TRUE(managers.count(c.args[0])) << c.Text();
            services[c.result] = c.args[0];
        } else if (c.fn == "CloseServiceHandle") {
            const std::string& h = c.args[0];
            if (services.erase(h)) {
                continue;
            }
            EXPECT_TRUE(managers.erase(h)) << "closes a handle that is not open: " << c.Text();
            for (const auto& [service, manager] : services) {
                EXPECT_NE(manager, h) << "service handle " << service
                                      << " is still open when its control manager closes";
            }
        } else if (c.fn == "RegCreateKeyA" && c.result == "0") {
            keys.insert(c.args[2]);
        } else if (c.fn == "RegCloseKey") {
            keys.erase(c.args[0]);
        } else if (c.fn == "ReportEventA") {
            EXPECT_FALSE(services.empty()) << "event reported without an open service handle";
            EXPECT_FALSE(managers.empty()) << "event reported without an open control manager";
            EXPECT_TRUE(keys.empty()) << "event reported while the event-source key is open";
        }
    }
    EXPECT_TRUE(services.empty()) << "a service handle is never closed";
    EXPECT_TRUE(managers.empty()) << "a control-manager handle is never closed";
}

class InstallTest : public testing::Test {
protected:
    sim::World world;
};

// ---- The lasting-state table: four states x three switches -------------------------------

struct StateCase {
    const char* name;
    Before before;
    const char* sw;
    const char* line2;  // the second line of "-v", NULL for the other switches
    std::vector<ExpectedEvent> events;
    EntryAfter entry;
    KeyAfter key;
};

void PrintTo(const StateCase& c, std::ostream* os)
{
    *os << c.name;
}

const ExpectedEvent kInstalled = {EVENTLOG_INFORMATION_TYPE, 100};
const ExpectedEvent kRemoved = {EVENTLOG_INFORMATION_TYPE, 101};
const ExpectedEvent kNotRemoved = {EVENTLOG_ERROR_TYPE, 102};

const StateCase kStateCases[] = {
    {"NothingVersion", Before::Nothing, "-v", "not", {}, EntryAfter::None, KeyAfter::Absent},
    {"NothingInstall",
     Before::Nothing,
     "-i",
     NULL,
     {kInstalled},
     EntryAfter::Created,
     KeyAfter::Written},
    {"NothingRemove", Before::Nothing, "-u", NULL, {}, EntryAfter::None, KeyAfter::Absent},
    {"EntryAndKeyVersion",
     Before::EntryAndKey,
     "-v",
     "currently",
     {},
     EntryAfter::AsBefore,
     KeyAfter::AsBefore},
    {"EntryAndKeyInstall",
     Before::EntryAndKey,
     "-i",
     NULL,
     {},
     EntryAfter::AsBefore,
     KeyAfter::AsBefore},
    {"EntryAndKeyRemove",
     Before::EntryAndKey,
     "-u",
     NULL,
     {kRemoved},
     EntryAfter::None,
     KeyAfter::AsBefore},
    {"KeyOnlyVersion", Before::KeyOnly, "-v", "not", {}, EntryAfter::None, KeyAfter::AsBefore},
    {"KeyOnlyInstall",
     Before::KeyOnly,
     "-i",
     NULL,
     {kInstalled},
     EntryAfter::Created,
     KeyAfter::Written},
    {"KeyOnlyRemove", Before::KeyOnly, "-u", NULL, {}, EntryAfter::None, KeyAfter::AsBefore},
    {"EntryOnlyVersion",
     Before::EntryOnly,
     "-v",
     "currently",
     {},
     EntryAfter::AsBefore,
     KeyAfter::Absent},
    {"EntryOnlyInstall", Before::EntryOnly, "-i", NULL, {}, EntryAfter::AsBefore, KeyAfter::Absent},
    {"EntryOnlyRemove",
     Before::EntryOnly,
     "-u",
     NULL,
     {kRemoved},
     EntryAfter::None,
     KeyAfter::Absent},
};

class LastingStateTest : public InstallTest, public testing::WithParamInterface<StateCase> {};

TEST_P(LastingStateTest, SwitchActsOnlyWhenTheInstalledStateCallsForIt)
{
    const StateCase& tc = GetParam();
    Prepare(world, tc.before);

    RunResult r = RunProduct(world, {tc.sw});
    world.AdvanceClock(1000);  // a deleted entry goes a moment after its last handle

    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    if (tc.line2 != NULL) {
        EXPECT_EQ(r.out, std::string(kVersionLine) + "The service is " + tc.line2 + " installed\n");
    } else {
        EXPECT_EQ(r.out, "");
    }
    ExpectEvents(world, tc.events);
    ExpectEntry(world, tc.entry);
    ExpectKey(world, tc.key);
    ExpectHandleOrder(world.Calls());
    EXPECT_TRUE(world.Calls("StartServiceCtrlDispatcherA").empty());
    // A state that needs nothing done asks for no change.
    if (tc.entry != EntryAfter::Created) {
        EXPECT_TRUE(world.Calls("CreateServiceA").empty());
        EXPECT_TRUE(world.Calls("RegCreateKeyA").empty());
    }
    if (tc.events.empty()) {
        EXPECT_TRUE(world.Calls("DeleteService").empty());
        EXPECT_TRUE(world.Calls("RegSetValueExA").empty());
    }
}

INSTANTIATE_TEST_SUITE_P(FourStatesThreeSwitches, LastingStateTest, testing::ValuesIn(kStateCases),
                         [](const testing::TestParamInfo<StateCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- The exact calls of an installation and a removal ------------------------------------

TEST_F(InstallTest, InstallCreatesTheEntryThenWritesTheKeyAndLogsAfterClosingIt)
{
    Prepare(world, Before::Nothing);
    RunResult r = RunProduct(world, {"-i"});
    ASSERT_EQ(r.exitCode, 0);

    const std::set<std::string> relevant = {
        "OpenSCManagerA",     "OpenServiceA",       "CreateServiceA",     "DeleteService",
        "CloseServiceHandle", "GetModuleFileNameA", "GetFileAttributesA", "RegCreateKeyA",
        "RegSetValueExA",     "RegCloseKey",        "ReportEventA"};
    std::vector<sim::Call> calls;
    for (const sim::Call& c : world.Calls()) {
        if (relevant.count(c.fn)) {
            calls.push_back(c);
        }
    }
    std::vector<std::string> names;
    for (const sim::Call& c : calls) {
        names.push_back(c.fn);
    }
    const std::vector<std::string> expected = {
        // The installed-state check finds no service.
        "OpenSCManagerA", "OpenServiceA", "CloseServiceHandle",
        // The installation.
        "OpenSCManagerA", "GetModuleFileNameA", "GetFileAttributesA", "CreateServiceA",
        "RegCreateKeyA", "RegSetValueExA", "RegSetValueExA", "RegCloseKey", "ReportEventA",
        "CloseServiceHandle", "CloseServiceHandle"};
    ASSERT_EQ(names, expected);

    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"NULL", "NULL", kConnect}));
    EXPECT_EQ(calls[1].args[1], Quoted(kName));
    EXPECT_EQ(calls[1].args[2], "1");  // SERVICE_QUERY_CONFIG
    EXPECT_EQ(calls[3].args, (std::vector<std::string>{"NULL", "NULL", kFullAccess}));
    EXPECT_EQ(calls[4].args[0], "NULL");  // the main module
    EXPECT_EQ(calls[4].args[2], "260");
    EXPECT_EQ(calls[5].args[0], Quoted(kExePath));  // the path as the ANSI calls spell it
    EXPECT_EQ(calls[6].args[0], calls[3].result);
    EXPECT_EQ(calls[7].args[0], "HKLM");
    EXPECT_EQ(calls[7].args[1], kEventKeyArg);
    EXPECT_EQ(calls[8].args[1], "\"EventMessageFile\"");
    EXPECT_EQ(calls[8].args[3], std::to_string(REG_EXPAND_SZ));
    EXPECT_EQ(calls[8].args[5], std::to_string(kExePath.size() + 1));
    EXPECT_EQ(calls[9].args[1], "\"TypesSupported\"");
    EXPECT_EQ(calls[9].args[3], std::to_string(REG_DWORD));
    EXPECT_EQ(calls[9].args[5], "4");
    EXPECT_EQ(calls[12].args[0], calls[6].result);  // the new service first
    EXPECT_EQ(calls[13].args[0], calls[3].result);  // then its control manager
}

TEST_F(InstallTest, RemoveOpensTheServiceForDeleteOnlyAndLogsWhileBothHandlesAreOpen)
{
    Prepare(world, Before::EntryAndKey);
    RunResult r = RunProduct(world, {"-u"});
    ASSERT_EQ(r.exitCode, 0);

    std::vector<sim::Call> opens = world.Calls("OpenSCManagerA");
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[0].args[2], kConnect);
    EXPECT_EQ(opens[1].args[2], kFullAccess);
    std::vector<sim::Call> services = world.Calls("OpenServiceA");
    ASSERT_EQ(services.size(), 2u);
    EXPECT_EQ(services[0].args[2], "1");      // SERVICE_QUERY_CONFIG
    EXPECT_EQ(services[1].args[2], "65536");  // DELETE alone
    std::vector<sim::Call> deletes = world.Calls("DeleteService");
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].args[0], services[1].result);
    ExpectHandleOrder(world.Calls());
}

// ---- The failure table: one case per failing call ----------------------------------------

struct FailureCase {
    const char* name;
    Before before;
    std::vector<sim::Failure> failures;
    const char* sw;
    const char* err;  // the line on standard error, "" for none
    int exitCode;
    std::vector<ExpectedEvent> events;
    EntryAfter entry;
    KeyAfter key;
};

void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

// The first OpenSCManagerA and OpenServiceA of a run belong to the installed-state check.
const FailureCase kFailureCases[] = {
    {"InstallManagerRefused",
     Before::Nothing,
     {{"OpenSCManagerA", 2, ERROR_ACCESS_DENIED}},
     "-i",
     "Tovrin Content Manager: OpenSCManagerA failed (error 5)\n",
     5,
     {},
     EntryAfter::None,
     KeyAfter::Absent},
    {"ModulePathUnavailable",
     Before::Nothing,
     {{"GetModuleFileNameA", 1, ERROR_NOT_ENOUGH_MEMORY}},
     "-i",
     "Tovrin Content Manager: GetModuleFileNameA failed (error 8)\n",
     8,
     {},
     EntryAfter::None,
     KeyAfter::Absent},
    // A path whose folder names the ANSI code page could not spell: '?' in place of letters,
    // or look-alike letters that name no file.
    {"ModulePathNamesNoFile",
     Before::Nothing,
     {{"GetFileAttributesA", 1, ERROR_INVALID_NAME}},
     "-i",
     "Tovrin Content Manager: GetFileAttributesA failed (error 123)\n",
     123,
     {},
     EntryAfter::None,
     KeyAfter::Absent},
    {"CreateServiceFails",
     Before::Nothing,
     {{"CreateServiceA", 1, ERROR_INVALID_NAME}},
     "-i",
     "Tovrin Content Manager: CreateServiceA failed (error 123)\n",
     123,
     {},
     EntryAfter::None,
     KeyAfter::Absent},
    // The registry call returns its error; the new entry stays without its key.
    {"RegCreateKeyFails",
     Before::Nothing,
     {{"RegCreateKeyA", 1, ERROR_ACCESS_DENIED}},
     "-i",
     "Tovrin Content Manager: RegCreateKeyA failed (error 5)\n",
     5,
     {},
     EntryAfter::Created,
     KeyAfter::Absent},
    // A value that cannot be set does not fail the installation.
    {"MessageFileValueFails",
     Before::Nothing,
     {{"RegSetValueExA", 1, ERROR_ACCESS_DENIED}},
     "-i",
     "",
     0,
     {kInstalled},
     EntryAfter::Created,
     KeyAfter::WrittenWithoutMessageFile},
    {"TypesValueFails",
     Before::Nothing,
     {{"RegSetValueExA", 2, ERROR_ACCESS_DENIED}},
     "-i",
     "",
     0,
     {kInstalled},
     EntryAfter::Created,
     KeyAfter::WrittenWithoutTypes},
    // The check finds nothing, so the installation runs into the existing entry: installed,
    // nothing to do.
    {"CheckCannotOpenAnInstalledService",
     Before::EntryAndKey,
     {{"OpenServiceA", 1, ERROR_ACCESS_DENIED}},
     "-i",
     "",
     0,
     {},
     EntryAfter::AsBefore,
     KeyAfter::AsBefore},
    // Another "-i" made the entry between the check and the creation.
    {"CreateServiceFindsTheEntryMade",
     Before::Nothing,
     {{"CreateServiceA", 1, ERROR_SERVICE_EXISTS}},
     "-i",
     "",
     0,
     {},
     EntryAfter::None,
     KeyAfter::Absent},
    // A check that cannot tell whether the service is installed is a failed removal: the
    // service may be there, and "nothing to do" would hide that it stays.
    {"RemoveCheckCannotConnect",
     Before::EntryAndKey,
     {{"OpenSCManagerA", 1, 1722 /* RPC_S_SERVER_UNAVAILABLE */}},
     "-u",
     "Tovrin Content Manager: OpenSCManagerA failed (error 1722)\n",
     1722,
     {},
     EntryAfter::AsBefore,
     KeyAfter::AsBefore},
    {"RemoveCheckCannotOpenTheService",
     Before::EntryAndKey,
     {{"OpenServiceA", 1, ERROR_ACCESS_DENIED}},
     "-u",
     "Tovrin Content Manager: OpenServiceA failed (error 5)\n",
     5,
     {},
     EntryAfter::AsBefore,
     KeyAfter::AsBefore},
    {"RemoveManagerRefused",
     Before::EntryAndKey,
     {{"OpenSCManagerA", 2, ERROR_ACCESS_DENIED}},
     "-u",
     "Tovrin Content Manager: OpenSCManagerA failed (error 5)\n",
     5,
     {},
     EntryAfter::AsBefore,
     KeyAfter::AsBefore},
    {"OpenForDeleteFails",
     Before::EntryAndKey,
     {{"OpenServiceA", 2, ERROR_ACCESS_DENIED}},
     "-u",
     "Tovrin Content Manager: OpenServiceA failed (error 5)\n",
     5,
     {},
     EntryAfter::AsBefore,
     KeyAfter::AsBefore},
    // Another "-u" deleted the service between the check and the open for deletion.
    {"OpenForDeleteFindsTheServiceGone",
     Before::EntryAndKey,
     {{"OpenServiceA", 2, ERROR_SERVICE_DOES_NOT_EXIST}},
     "-u",
     "",
     0,
     {},
     EntryAfter::AsBefore,
     KeyAfter::AsBefore},
    {"DeleteServiceFails",
     Before::EntryAndKey,
     {{"DeleteService", 1, ERROR_INVALID_HANDLE}},
     "-u",
     "Tovrin Content Manager: DeleteService failed (error 6)\n",
     6,
     {kNotRemoved},
     EntryAfter::AsBefore,
     KeyAfter::AsBefore},
    // Already marked for deletion by another removal: it goes at its stop, nothing to do.
    {"DeleteServiceFindsItMarkedForDeletion",
     Before::EntryAndKey,
     {{"DeleteService", 1, ERROR_SERVICE_MARKED_FOR_DELETE}},
     "-u",
     "",
     0,
     {},
     EntryAfter::AsBefore,
     KeyAfter::AsBefore},
    // The error is read before the event is reported, so a failing report cannot change it.
    {"DeleteServiceFailsAndTheEventSourceToo",
     Before::EntryAndKey,
     {{"DeleteService", 1, ERROR_INVALID_HANDLE},
      {"RegisterEventSourceA", 0, ERROR_INVALID_HANDLE}},
     "-u",
     "Tovrin Content Manager: DeleteService failed (error 6)\n",
     6,
     {},
     EntryAfter::AsBefore,
     KeyAfter::AsBefore},
};

class FailureTest : public InstallTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, FailedChangeIsReportedOnStandardErrorAndInTheExitCode)
{
    const FailureCase& tc = GetParam();
    Prepare(world, tc.before);
    for (const sim::Failure& f : tc.failures) {
        world.Fail(f);
    }

    RunResult r = RunProduct(world, {tc.sw});

    EXPECT_EQ(r.err, tc.err);
    EXPECT_EQ(r.exitCode, tc.exitCode);
    EXPECT_EQ(r.out, "");
    ExpectEvents(world, tc.events);
    ExpectEntry(world, tc.entry);
    ExpectKey(world, tc.key);
    ExpectHandleOrder(world.Calls());
    EXPECT_TRUE(world.Calls("StartServiceCtrlDispatcherA").empty());
}

INSTANTIATE_TEST_SUITE_P(OneCasePerFailingCall, FailureTest, testing::ValuesIn(kFailureCases),
                         [](const testing::TestParamInfo<FailureCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(InstallTest, FailedKeyCreationIsCompletedOnlyByRemovingAndInstallingAgain)
{
    Prepare(world, Before::Nothing);
    world.Fail("RegCreateKeyA", 1, ERROR_ACCESS_DENIED);
    ASSERT_EQ(RunProduct(world, {"-i"}).exitCode, 5);

    // The entry counts as installed: a second "-i" changes nothing.
    RunResult again = RunProduct(world, {"-i"});
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(world.Calls("CreateServiceA").size(), 1u);
    ExpectKey(world, KeyAfter::Absent);

    EXPECT_EQ(RunProduct(world, {"-u"}).exitCode, 0);
    // Right after the removal the entry is still there a moment, and "-i" finds it installed.
    RunResult early = RunProduct(world, {"-i"});
    EXPECT_EQ(early.exitCode, 0);
    EXPECT_EQ(early.err, "");
    EXPECT_EQ(world.Calls("CreateServiceA").size(), 1u);
    world.AdvanceClock(1000);
    RunResult last = RunProduct(world, {"-i"});
    EXPECT_EQ(last.exitCode, 0);
    EXPECT_EQ(last.err, "");
    ExpectEvents(world, {kRemoved, kInstalled});
    ExpectEntry(world, EntryAfter::Created);
    ExpectKey(world, KeyAfter::Written);
}

// ---- The executable's path --------------------------------------------------------------

struct PathCase {
    const char* name;
    size_t length;
    bool installs;
};

void PrintTo(const PathCase& c, std::ostream* os)
{
    *os << c.name;
}

// GetModuleFileNameA fills a buffer of 260: a path of 260 characters or more arrives cut.
const PathCase kPathCases[] = {
    {"Short", 10, true},
    {"LongestThatFits", 259, true},
    {"FillsTheBuffer", 260, false},
    {"FarTooLong", 400, false},
};

class ModulePathTest : public InstallTest, public testing::WithParamInterface<PathCase> {};

TEST_P(ModulePathTest, OnlyAWholePathIsRegistered)
{
    const PathCase& tc = GetParam();
    // "C:\" then directories of ten characters, ending in the file name.
    std::string path = "C:\\";
    while (path.size() + 10 < tc.length) {
        path += "abcdefghi\\";
    }
    path += std::string(tc.length - path.size() - 4, 'x') + ".exe";
    ASSERT_EQ(path.size(), tc.length);
    Prepare(world, Before::Nothing);
    world.SetModulePath(path);

    RunResult r = RunProduct(world, {"-i"});

    if (tc.installs) {
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.err, "");
        ExpectEntry(world, EntryAfter::Created, path);
        ExpectKey(world, KeyAfter::Written, path);
        ExpectEvents(world, {kInstalled});
    } else {
        EXPECT_EQ(r.exitCode, ERROR_INSUFFICIENT_BUFFER);
        EXPECT_EQ(r.err, "Tovrin Content Manager: GetModuleFileNameA failed (error 122)\n");
        ExpectEntry(world, EntryAfter::None);
        ExpectKey(world, KeyAfter::Absent);
        ExpectEvents(world, {});
        EXPECT_TRUE(world.Calls("CreateServiceA").empty());
    }
    ExpectHandleOrder(world.Calls());
}

INSTANTIATE_TEST_SUITE_P(Lengths, ModulePathTest, testing::ValuesIn(kPathCases),
                         [](const testing::TestParamInfo<PathCase>& info) {
                             return std::string(info.param.name);
                         });

// Wine fills a buffer too small for the module path without a terminator (Windows cuts it and
// terminates it): the length alone tells the installer the path was cut, under either answer.
TEST(ModulePathOnWine, APathThatFillsTheBufferIsNotRegistered)
{
    for (size_t length : {size_t(260), size_t(400)}) {
        SCOPED_TRACE(length);
        std::string path = "C:\\";
        while (path.size() + 10 < length) {
            path += "abcdefghi\\";
        }
        path += std::string(length - path.size() - 4, 'x') + ".exe";
        sim::World world;
        world.BehaveAsWine();
        Prepare(world, Before::Nothing);
        world.SetModulePath(path);

        RunResult r = RunProduct(world, {"-i"});

        EXPECT_EQ(r.exitCode, ERROR_INSUFFICIENT_BUFFER);
        EXPECT_EQ(r.err, "Tovrin Content Manager: GetModuleFileNameA failed (error 122)\n");
        ExpectEntry(world, EntryAfter::None);
        EXPECT_TRUE(world.Calls("CreateServiceA").empty());
    }
}

// The ANSI spelling of a folder named in letters outside the code page: with '?' in their
// place the path is no valid name, with best-fit look-alikes it names a folder that is not
// there (ERROR_PATH_NOT_FOUND: the folder is missing, not only the file).
TEST(ModulePathSpelling, APathTheCodePageCannotSpellRegistersNothing)
{
    struct {
        const char* path;
        DWORD error;
    } const cases[] = {
        {"C:\\Program Files\\?????\\TovrinContentManager.exe", ERROR_INVALID_NAME},
        {"C:\\Program Files\\Tovrin Sluzby\\TovrinContentManager.exe", ERROR_PATH_NOT_FOUND},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.path);
        sim::World world;
        Prepare(world, Before::Nothing);
        world.SetModulePath(tc.path, false);

        RunResult r = RunProduct(world, {"-i"});

        EXPECT_EQ(r.exitCode, (int)tc.error);
        EXPECT_EQ(r.err, "Tovrin Content Manager: GetFileAttributesA failed (error " +
                             std::to_string(tc.error) + ")\n");
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(world.Calls("CreateServiceA").empty());
        ExpectEntry(world, EntryAfter::None);
        ExpectKey(world, KeyAfter::Absent);
        ExpectEvents(world, {});
        ExpectHandleOrder(world.Calls());
    }
}


// ---- A path with an environment reference ------------------------------------------------

// The image path and the message file are expandable texts: a '%', at least one character and
// another '%' would be expanded into some other path, and the service could never start.
TEST(ModulePathReference, APathWithAnEnvironmentReferenceIsRefusedAndALoneSignIsNot)
{
    struct {
        const char* path;
        bool refused;
    } const cases[] = {
        {"C:\\p%SystemRoot%q\\TovrinContentManager.exe", true},
        {"C:\\%x\\y%\\TovrinContentManager.exe", true},
        {"C:\\Tovrin %%%\\TovrinContentManager.exe", true},
        {"C:\\100% Tovrin\\TovrinContentManager.exe", false},
        {"C:\\Tovrin %%\\TovrinContentManager.exe", false},
        {"C:\\Tovrin%\\TovrinContentManager.exe%", true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.path);
        sim::World world;
        Prepare(world, Before::Nothing);
        world.SetModulePath(tc.path);

        RunResult r = RunProduct(world, {"-i"});

        EXPECT_EQ(r.out, "");
        ExpectHandleOrder(world.Calls());
        if (!tc.refused) {
            EXPECT_EQ(r.exitCode, 0);
            EXPECT_EQ(r.err, "");
            ExpectEntry(world, EntryAfter::Created, tc.path);
            ExpectKey(world, KeyAfter::Written, tc.path);
            continue;
        }
        EXPECT_EQ(r.exitCode, ERROR_INVALID_NAME);
        EXPECT_EQ(r.err, std::string("Tovrin Content Manager: the path ") + tc.path +
                             " holds an environment reference (error 123)\n");
        EXPECT_TRUE(world.Calls("CreateServiceA").empty());
        ExpectEntry(world, EntryAfter::None);
        ExpectKey(world, KeyAfter::Absent);
        ExpectEvents(world, {});
    }
}

// ---- Two runs at once ----------------------------------------------------------------------

// Runs `first` until it parks at `breakpoint`, then `second` to its end, then `first` on; the
// two exit codes and what both printed.
struct TwoRuns {
    int first = -1, second = -1;
    std::string out, err;
};

TwoRuns Interleave(sim::World& world, const std::string& sw, const std::string& fn,
                   std::function<bool(const sim::Call&)> match)
{
    TwoRuns runs;
    capture::Output output;
    const int bp = world.BreakAt(fn, std::move(match));
    world.RunMainThread(ProductMain, {sw});
    EXPECT_TRUE(world.IsParked(bp)) << "the first " << sw << " never reached " << fn;
    runs.second = world.RunConsole(ProductMain, {sw});
    world.Resume(bp);
    runs.first = world.WaitMainExit();
    const capture::Output::Text text = output.Take();
    runs.out = text.out;
    runs.err = text.err;
    return runs;
}

// The loser of two installations at once finds the entry the winner made: installed, nothing
// to do. One entry, one event source, one event 100.
TEST(TwoRunsAtOnce, TwoInstallsInstallOnceAndBothSucceed)
{
    sim::World world;
    Prepare(world, Before::Nothing);
    const TwoRuns runs = Interleave(world, "-i", "CreateServiceA", nullptr);

    EXPECT_EQ(runs.first, 0);
    EXPECT_EQ(runs.second, 0);
    EXPECT_EQ(runs.out, "");
    EXPECT_EQ(runs.err, "");
    ExpectEntry(world, EntryAfter::Created);
    ExpectKey(world, KeyAfter::Written);
    ExpectEvents(world, {kInstalled});
}

// The loser of two removals at once finds the service gone or already marked for deletion,
// wherever the winner overtakes it: one event 101, no event 102, both exit 0.
TEST(TwoRunsAtOnce, TwoRemovalsRemoveOnceAndBothSucceed)
{
    const struct {
        const char* where;
        const char* fn;
        std::function<bool(const sim::Call&)> match;
    } cases[] = {
        {"at the open for deletion", "OpenServiceA",
         [](const sim::Call& c) { return c.args.at(2) == "65536"; }},
        {"at DeleteService", "DeleteService", nullptr},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.where);
        sim::World world;
        Prepare(world, Before::EntryAndKey);
        const TwoRuns runs = Interleave(world, "-u", tc.fn, tc.match);

        EXPECT_EQ(runs.first, 0);
        EXPECT_EQ(runs.second, 0);
        EXPECT_EQ(runs.out, "");
        EXPECT_EQ(runs.err, "");
        ExpectEvents(world, {kRemoved});
        world.AdvanceClock(2000);  // the entry goes once the last handle to it has closed
        ExpectEntry(world, EntryAfter::None);
        ExpectKey(world, KeyAfter::AsBefore);
    }
}

}  // namespace
