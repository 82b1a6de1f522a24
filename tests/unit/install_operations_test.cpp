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
#include "record_Queries.h"

namespace {

using namespace product;
using installtest::ErrorOutput;
using installtest::InstalledEntry;
using installtest::kExePath;
using installtest::RunProduct;
using installtest::RunResult;
using installtest::VersionOutput;
using record::Quoted;

const std::string kOldPath = "D:\\Old Tovrin\\TCM.exe";  // what an earlier install left
const char* const kFullAccess = "983103";                // SC_MANAGER_ALL_ACCESS
const char* const kConnect = "1";                        // SC_MANAGER_CONNECT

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
        world.SetString(kEventSourceKey, "EventMessageFile", kOldPath, REG_EXPAND_SZ);
        world.SetDword(kEventSourceKey, "TypesSupported", 1);
    }
}

// What the run left of the service entry.
enum class EntryAfter { None, AsBefore, Created };

void ExpectEntry(const sim::World& world, EntryAfter expected, const std::string& path = kExePath)
{
    std::optional<sim::ServiceEntry> e = world.GetService(kServiceName);
    if (expected == EntryAfter::None) {
        EXPECT_FALSE(e.has_value()) << "the service entry is still there";
        return;
    }
    ASSERT_TRUE(e.has_value()) << "no service entry";
    EXPECT_EQ(e->name, kServiceName);
    EXPECT_EQ(e->displayName, kDisplayName);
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
// Empty: made, with neither value; WrittenWithoutTypes: its message file only.
enum class KeyAfter { Absent, AsBefore, Written, Empty, WrittenWithoutTypes };

void ExpectKey(const sim::World& world, KeyAfter expected, const std::string& path = kExePath)
{
    if (expected == KeyAfter::Absent) {
        EXPECT_FALSE(world.KeyExists(kEventSourceKey)) << "an event-source key was created";
        return;
    }
    ASSERT_TRUE(world.KeyExists(kEventSourceKey)) << "no event-source key";
    std::optional<sim::RegValue> file = world.GetValue(kEventSourceKey, "EventMessageFile");
    std::optional<sim::RegValue> types = world.GetValue(kEventSourceKey, "TypesSupported");
    if (expected == KeyAfter::AsBefore) {
        ASSERT_TRUE(file.has_value());
        EXPECT_EQ(file->data, Terminated(kOldPath));
        ASSERT_TRUE(types.has_value());
        EXPECT_EQ(types->Dword(), 1u);
        return;
    }
    std::set<std::string> names;
    for (const std::string& n : world.ValueNames(kEventSourceKey)) {
        names.insert(n);
    }
    std::set<std::string> expectedNames = {"EventMessageFile", "TypesSupported"};
    if (expected == KeyAfter::Empty) {
        expectedNames = {};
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
        EXPECT_EQ(events[i].source, kServiceName);
        EXPECT_EQ(events[i].strings, std::vector<std::string>{kServiceName});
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

// What a run must leave: what it printed and returned, the events, the entry and the key (an
// entry or key made by the run names `path`); and, whatever the run, handles closed in order and
// no dispatcher asked for.
struct Outcome {
    std::string out, err;
    int exitCode;
    std::vector<ExpectedEvent> events;
    EntryAfter entry;
    KeyAfter key;
};

void ExpectOutcome(const sim::World& world, const RunResult& r, const Outcome& o,
                   const std::string& path = kExePath)
{
    EXPECT_EQ(r.out, o.out);
    EXPECT_EQ(r.err, o.err);
    EXPECT_EQ(r.exitCode, o.exitCode);
    ExpectEvents(world, o.events);
    ExpectEntry(world, o.entry, path);
    ExpectKey(world, o.key, path);
    ExpectHandleOrder(world.Calls());
    EXPECT_TRUE(world.Calls("StartServiceCtrlDispatcherA").empty());
}

const ExpectedEvent kInstalled = {EVENTLOG_INFORMATION_TYPE, 100};
const ExpectedEvent kRemoved = {EVENTLOG_INFORMATION_TYPE, 101};
const ExpectedEvent kNotRemoved = {EVENTLOG_ERROR_TYPE, 102};

// A successful "-i" on a machine without the service; and one that changes nothing, with `line`
// on standard error and `error` as its exit code.
const Outcome kInstallsIt = {"", "", 0, {kInstalled}, EntryAfter::Created, KeyAfter::Written};

Outcome Refused(const std::string& line, int error)
{
    return {"", line, error, {}, EntryAfter::None, KeyAfter::Absent};
}

class InstallTest : public testing::Test {
protected:
    sim::World world;
};

// ---- The lasting-state table: four states x three switches -------------------------------

// What "-v" prints of the installed state; nothing for the other switches.
enum class Printed { Nothing, Installed, NotInstalled };

struct StateCase {
    const char* name;
    Before before;
    const char* sw;
    Printed printed;
    std::vector<ExpectedEvent> events;
    EntryAfter entry;
    KeyAfter key;
};

void PrintTo(const StateCase& c, std::ostream* os)
{
    *os << c.name;
}

// clang-format off
const StateCase kStateCases[] = {
    {"NothingVersion",     Before::Nothing,     "-v", Printed::NotInstalled, {},           EntryAfter::None,     KeyAfter::Absent},
    {"NothingInstall",     Before::Nothing,     "-i", Printed::Nothing,      {kInstalled}, EntryAfter::Created,  KeyAfter::Written},
    {"NothingRemove",      Before::Nothing,     "-u", Printed::Nothing,      {},           EntryAfter::None,     KeyAfter::Absent},
    {"EntryAndKeyVersion", Before::EntryAndKey, "-v", Printed::Installed,    {},           EntryAfter::AsBefore, KeyAfter::AsBefore},
    {"EntryAndKeyInstall", Before::EntryAndKey, "-i", Printed::Nothing,      {},           EntryAfter::AsBefore, KeyAfter::AsBefore},
    {"EntryAndKeyRemove",  Before::EntryAndKey, "-u", Printed::Nothing,      {kRemoved},   EntryAfter::None,     KeyAfter::AsBefore},
    {"KeyOnlyVersion",     Before::KeyOnly,     "-v", Printed::NotInstalled, {},           EntryAfter::None,     KeyAfter::AsBefore},
    {"KeyOnlyInstall",     Before::KeyOnly,     "-i", Printed::Nothing,      {kInstalled}, EntryAfter::Created,  KeyAfter::Written},
    {"KeyOnlyRemove",      Before::KeyOnly,     "-u", Printed::Nothing,      {},           EntryAfter::None,     KeyAfter::AsBefore},
    {"EntryOnlyVersion",   Before::EntryOnly,   "-v", Printed::Installed,    {},           EntryAfter::AsBefore, KeyAfter::Absent},
    {"EntryOnlyInstall",   Before::EntryOnly,   "-i", Printed::Nothing,      {},           EntryAfter::AsBefore, KeyAfter::Absent},
    {"EntryOnlyRemove",    Before::EntryOnly,   "-u", Printed::Nothing,      {kRemoved},   EntryAfter::None,     KeyAfter::Absent},
};
// clang-format on

class LastingStateTest : public InstallTest, public testing::WithParamInterface<StateCase> {};

TEST_P(LastingStateTest, SwitchActsOnlyWhenTheInstalledStateCallsForIt)
{
    const StateCase& tc = GetParam();
    Prepare(world, tc.before);

    RunResult r = RunProduct(world, {tc.sw});
    world.AdvanceClock(1000);  // a deleted entry goes a moment after its last handle

    const std::string out =
        tc.printed == Printed::Nothing ? "" : VersionOutput(tc.printed == Printed::Installed);
    ExpectOutcome(world, r, {out, "", 0, tc.events, tc.entry, tc.key});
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
    EXPECT_EQ(calls[1].args[1], Quoted(kServiceName));
    EXPECT_EQ(calls[1].args[2], "1");  // SERVICE_QUERY_CONFIG
    EXPECT_EQ(calls[3].args, (std::vector<std::string>{"NULL", "NULL", kFullAccess}));
    EXPECT_EQ(calls[4].args[0], "NULL");  // the main module
    EXPECT_EQ(calls[4].args[2], "260");
    EXPECT_EQ(calls[5].args[0], Quoted(kExePath));  // the path as the ANSI calls spell it
    EXPECT_EQ(calls[6].args[0], calls[3].result);
    EXPECT_EQ(calls[7].args[0], "HKLM");
    EXPECT_EQ(calls[7].args[1], Quoted(Subkey(kEventSourceKey)));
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
    const char* sw;
    std::vector<sim::Failure> failures;
    const char* reported;  // the call the line on standard error names with the exit code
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
// clang-format off
const FailureCase kFailureCases[] = {
    {"InstallManagerRefused",                  Before::Nothing,     "-i", {{"OpenSCManagerA", 2, ERROR_ACCESS_DENIED}},                 "OpenSCManagerA",     5,    {},            EntryAfter::None,     KeyAfter::Absent},
    {"ModulePathUnavailable",                  Before::Nothing,     "-i", {{"GetModuleFileNameA", 1, ERROR_NOT_ENOUGH_MEMORY}},         "GetModuleFileNameA", 8,    {},            EntryAfter::None,     KeyAfter::Absent},
    // A path whose folder names the ANSI code page could not spell: '?' in place of letters,
    // or look-alike letters that name no file.
    {"ModulePathNamesNoFile",                  Before::Nothing,     "-i", {{"GetFileAttributesA", 1, ERROR_INVALID_NAME}},              "GetFileAttributesA", 123,  {},            EntryAfter::None,     KeyAfter::Absent},
    {"CreateServiceFails",                     Before::Nothing,     "-i", {{"CreateServiceA", 1, ERROR_INVALID_NAME}},                  "CreateServiceA",     123,  {},            EntryAfter::None,     KeyAfter::Absent},
    // The registry call returns its error; the new entry stays without its key.
    {"RegCreateKeyFails",                      Before::Nothing,     "-i", {{"RegCreateKeyA", 1, ERROR_ACCESS_DENIED}},                  "RegCreateKeyA",      5,    {},            EntryAfter::Created,  KeyAfter::Absent},
    // A value that cannot be set fails the installation as the key does: the entry stays,
    // and no event 100 claims the registration.
    {"MessageFileValueFails",                  Before::Nothing,     "-i", {{"RegSetValueExA", 1, ERROR_ACCESS_DENIED}},                 "RegSetValueExA",     5,    {},            EntryAfter::Created,  KeyAfter::Empty},
    {"TypesValueFails",                        Before::Nothing,     "-i", {{"RegSetValueExA", 2, ERROR_ACCESS_DENIED}},                 "RegSetValueExA",     5,    {},            EntryAfter::Created,  KeyAfter::WrittenWithoutTypes},
    // The path's Unicode form and the conversions that compare it with the ANSI one.
    {"UnicodeModulePathUnavailable",           Before::Nothing,     "-i", {{"GetModuleFileNameW", 1, ERROR_NOT_ENOUGH_MEMORY}},         "GetModuleFileNameW", 8,    {},            EntryAfter::None,     KeyAfter::Absent},
    {"ConversionToAnsiFails",                  Before::Nothing,     "-i", {{"WideCharToMultiByte", 1, ERROR_INVALID_PARAMETER}},        "WideCharToMultiByte", 87,  {},            EntryAfter::None,     KeyAfter::Absent},
    {"ConversionBackFails",                    Before::Nothing,     "-i", {{"MultiByteToWideChar", 1, ERROR_INVALID_PARAMETER}},        "MultiByteToWideChar", 87,  {},            EntryAfter::None,     KeyAfter::Absent},
    // The check finds nothing, so the installation runs into the existing entry: installed,
    // nothing to do.
    {"CheckCannotOpenAnInstalledService",      Before::EntryAndKey, "-i", {{"OpenServiceA", 1, ERROR_ACCESS_DENIED}},                   nullptr,              0,    {},            EntryAfter::AsBefore, KeyAfter::AsBefore},
    // Another "-i" made the entry between the check and the creation.
    {"CreateServiceFindsTheEntryMade",         Before::Nothing,     "-i", {{"CreateServiceA", 1, ERROR_SERVICE_EXISTS}},                nullptr,              0,    {},            EntryAfter::None,     KeyAfter::Absent},
    // A check that cannot tell whether the service is installed is a failed removal: the
    // service may be there, and "nothing to do" would hide that it stays.
    {"RemoveCheckCannotConnect",               Before::EntryAndKey, "-u", {{"OpenSCManagerA", 1, 1722 /* RPC_S_SERVER_UNAVAILABLE */}}, "OpenSCManagerA",     1722, {},            EntryAfter::AsBefore, KeyAfter::AsBefore},
    {"RemoveCheckCannotOpenTheService",        Before::EntryAndKey, "-u", {{"OpenServiceA", 1, ERROR_ACCESS_DENIED}},                   "OpenServiceA",       5,    {},            EntryAfter::AsBefore, KeyAfter::AsBefore},
    {"RemoveManagerRefused",                   Before::EntryAndKey, "-u", {{"OpenSCManagerA", 2, ERROR_ACCESS_DENIED}},                 "OpenSCManagerA",     5,    {},            EntryAfter::AsBefore, KeyAfter::AsBefore},
    {"OpenForDeleteFails",                     Before::EntryAndKey, "-u", {{"OpenServiceA", 2, ERROR_ACCESS_DENIED}},                   "OpenServiceA",       5,    {},            EntryAfter::AsBefore, KeyAfter::AsBefore},
    // Another "-u" deleted the service between the check and the open for deletion.
    {"OpenForDeleteFindsTheServiceGone",       Before::EntryAndKey, "-u", {{"OpenServiceA", 2, ERROR_SERVICE_DOES_NOT_EXIST}},          nullptr,              0,    {},            EntryAfter::AsBefore, KeyAfter::AsBefore},
    {"DeleteServiceFails",                     Before::EntryAndKey, "-u", {{"DeleteService", 1, ERROR_INVALID_HANDLE}},                 "DeleteService",      6,    {kNotRemoved}, EntryAfter::AsBefore, KeyAfter::AsBefore},
    // Already marked for deletion by another removal: it goes at its stop, nothing to do.
    {"DeleteServiceFindsItMarkedForDeletion",  Before::EntryAndKey, "-u", {{"DeleteService", 1, ERROR_SERVICE_MARKED_FOR_DELETE}},      nullptr,              0,    {},            EntryAfter::AsBefore, KeyAfter::AsBefore},
    // The error is read before the event is reported, so a failing report cannot change it.
    {"DeleteServiceFailsAndTheEventSourceToo", Before::EntryAndKey, "-u", {{"DeleteService", 1, ERROR_INVALID_HANDLE}, {"RegisterEventSourceA", 0, ERROR_INVALID_HANDLE}}, "DeleteService",      6,    {},            EntryAfter::AsBefore, KeyAfter::AsBefore},
};
// clang-format on

class FailureTest : public InstallTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, FailedChangeIsReportedOnStandardErrorAndInTheExitCode)
{
    const FailureCase& tc = GetParam();
    Prepare(world, tc.before);
    for (const sim::Failure& f : tc.failures) {
        world.Fail(f);
    }

    RunResult r = RunProduct(world, {tc.sw});

    // A failure once the entry is made says how to complete the registration.
    std::string err = tc.reported ? ErrorOutput(tc.reported, tc.exitCode) : "";
    if (tc.entry == EntryAfter::Created && tc.reported != nullptr) {
        err = product::IncompleteLine(tc.reported, tc.exitCode) + "\n";
    }
    ExpectOutcome(world, r, {"", err, tc.exitCode, tc.events, tc.entry, tc.key});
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

// Why "-i" refuses a path: GetModuleFileNameA cut it (a buffer of 260 holds 259 characters and
// the terminator), no file lies there (GetFileAttributesA), or it holds an environment
// reference, which the expandable image path and message file would expand into some other
// path, so that the service could never start. (A path the code page cannot spell: below.)
enum class Refusal { None, Cut, NoFile, Reference };

struct PathCase {
    const char* name;
    size_t length;  // a path of this many characters, or 0 for `path`
    const char* path;
    bool spelled;  // the ANSI spelling names a file (SetModulePath's `exists`)
    bool wine;     // Wine leaves a cut path without its terminator; Windows terminates it
    Refusal refusal;
    DWORD error;  // the refusal's exit code
};

void PrintTo(const PathCase& c, std::ostream* os)
{
    *os << c.name;
}

// clang-format off
const PathCase kPathCases[] = {
    {"Short",                   10,  "",                                                           true,  false, Refusal::None,      0},
    {"LongestThatFits",         259, "",                                                           true,  false, Refusal::None,      0},
    {"FillsTheBuffer",          260, "",                                                           true,  false, Refusal::Cut,       ERROR_INSUFFICIENT_BUFFER},
    {"FarTooLong",              400, "",                                                           true,  false, Refusal::Cut,       ERROR_INSUFFICIENT_BUFFER},
    {"FillsTheBufferOnWine",    260, "",                                                           true,  true,  Refusal::Cut,       ERROR_INSUFFICIENT_BUFFER},
    {"FarTooLongOnWine",        400, "",                                                           true,  true,  Refusal::Cut,       ERROR_INSUFFICIENT_BUFFER},
    {"NoFileThere",             0,   "C:\\Program Files\\Tovrin Gone\\TovrinContentManager.exe",   false, false, Refusal::NoFile,    ERROR_PATH_NOT_FOUND},
    {"ReferenceInAFolderName",  0,   "C:\\p%SystemRoot%q\\TovrinContentManager.exe",               true,  false, Refusal::Reference, ERROR_INVALID_NAME},
    {"ReferenceAcrossFolders",  0,   "C:\\%x\\y%\\TovrinContentManager.exe",                       true,  false, Refusal::Reference, ERROR_INVALID_NAME},
    {"ThreeSigns",              0,   "C:\\Tovrin %%%\\TovrinContentManager.exe",                   true,  false, Refusal::Reference, ERROR_INVALID_NAME},
    {"ReferenceToTheEnd",       0,   "C:\\Tovrin%\\TovrinContentManager.exe%",                     true,  false, Refusal::Reference, ERROR_INVALID_NAME},
    {"LoneSign",                0,   "C:\\100% Tovrin\\TovrinContentManager.exe",                  true,  false, Refusal::None,      0},
    {"TwoSignsSideBySide",      0,   "C:\\Tovrin %%\\TovrinContentManager.exe",                    true,  false, Refusal::None,      0},
};
// clang-format on

// "C:\" then folders of ten characters, ending in the file name: `length` characters in all.
std::string PathOfLength(size_t length)
{
    std::string path = "C:\\";
    while (path.size() + 10 < length) {
        path += "abcdefghi\\";
    }
    return path + std::string(length - path.size() - 4, 'x') + ".exe";
}

class ModulePathTest : public InstallTest, public testing::WithParamInterface<PathCase> {};

TEST_P(ModulePathTest, OnlyAWholeSpelledPathWithoutAReferenceIsRegistered)
{
    const PathCase& tc = GetParam();
    const std::string path = tc.length != 0 ? PathOfLength(tc.length) : tc.path;
    if (tc.length != 0) {
        ASSERT_EQ(path.size(), tc.length);
    }
    world.BehaveAsWine(tc.wine);
    Prepare(world, Before::Nothing);
    world.SetModulePath(path, tc.spelled);

    RunResult r = RunProduct(world, {"-i"});

    const int error = static_cast<int>(tc.error);
    switch (tc.refusal) {
        case Refusal::None:
            ExpectOutcome(world, r, kInstallsIt, path);
            break;
        case Refusal::Cut:
            ExpectOutcome(world, r, Refused(ErrorOutput("GetModuleFileNameA", tc.error), error));
            break;
        case Refusal::NoFile:
            ExpectOutcome(world, r, Refused(ErrorOutput("GetFileAttributesA", tc.error), error));
            break;
        case Refusal::Reference:
            ExpectOutcome(world, r,
                          Refused(std::string(kServiceName) + ": the path " + path +
                                      " holds an environment reference (error " +
                                      std::to_string(tc.error) + ")\n",
                                  error));
            break;
    }
    if (tc.refusal != Refusal::None) {
        EXPECT_TRUE(world.Calls("CreateServiceA").empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, ModulePathTest, testing::ValuesIn(kPathCases),
                         [](const testing::TestParamInfo<PathCase>& info) {
                             return std::string(info.param.name);
                         });

// A path the system keeps in Unicode is registered only when its ANSI form is exact: the ANSI
// call gives look-alikes or '?' for letters the code page lacks, and a file may well lie at that
// other path (here one always does), as C:\Tovrin\ beside a folder spelt with a dotless i.
struct UnicodePathCase {
    const char* name;
    UINT codePage;
    std::u16string path;
    std::string ansi;  // what GetModuleFileNameA gives, and what "-i" prints or registers
    bool usable;
};

void PrintTo(const UnicodePathCase& c, std::ostream* os)
{
    *os << c.name;
}

// clang-format off
const UnicodePathCase kUnicodePathCases[] = {
    {"DotlessIUnder1252",      1252,  u"C:\\Tovr\u0131n\\TovrinContentManager.exe",       "C:\\Tovrin\\TovrinContentManager.exe",             false},
    {"LWithStrokeUnder1252",   1252,  u"C:\\Per\u01425\\TovrinContentManager.exe",        "C:\\Perl5\\TovrinContentManager.exe",              false},
    {"SCedillaUnder1252",      1252,  u"C:\\Tovrin C\u015f\\TovrinContentManager.exe",    "C:\\Tovrin Cs\\TovrinContentManager.exe",          false},
    {"CyrillicUnder1252",      1252,  u"C:\\\u0422\u043e\u0432\\TovrinContentManager.exe", "C:\\???\\TovrinContentManager.exe",             false},
    {"LatinOneUnder1252",      1252,  u"C:\\Tovrin Caf\u00e9\\TovrinContentManager.exe",  "C:\\Tovrin Caf\xe9\\TovrinContentManager.exe",     true},
    {"EuroSignUnder1252",      1252,  u"C:\\Tovrin \u20ac\\TovrinContentManager.exe",     "C:\\Tovrin \x80\\TovrinContentManager.exe",        true},
    {"DotlessIUnderUtf8",      65001, u"C:\\Tovr\u0131n\\TovrinContentManager.exe",       "C:\\Tovr\xc4\xb1n\\TovrinContentManager.exe",     true},
    {"LWithStrokeUnderUtf8",   65001, u"C:\\Per\u01425\\TovrinContentManager.exe",        "C:\\Per\xc5\x82" "5\\TovrinContentManager.exe",  true},
    {"CyrillicUnderUtf8",      65001, u"C:\\\u0422\u043e\u0432\\TovrinContentManager.exe", "C:\\\xd0\xa2\xd0\xbe\xd0\xb2\\TovrinContentManager.exe", true},
    {"LatinOneUnderUtf8",      65001, u"C:\\Tovrin Caf\u00e9\\TovrinContentManager.exe",  "C:\\Tovrin Caf\xc3\xa9\\TovrinContentManager.exe", true},
    // UTF-8 has a form for every letter, but none for half a surrogate pair: U+FFFD stands in.
    {"UnpairedSurrogateUnderUtf8", 65001, std::u16string(u"C:\\T") + char16_t(0xD800) + u"\\TovrinContentManager.exe", "C:\\T\xef\xbf\xbd\\TovrinContentManager.exe", false},
};
// clang-format on

class UnicodeModulePathTest : public InstallTest,
                              public testing::WithParamInterface<UnicodePathCase> {};

TEST_P(UnicodeModulePathTest, OnlyAPathWithAnExactAnsiFormIsRegistered)
{
    const UnicodePathCase& tc = GetParam();
    Prepare(world, Before::Nothing);
    world.SetCodePage(tc.codePage);
    world.SetModulePathW(tc.path, true);

    RunResult r = RunProduct(world, {"-i"});

    if (tc.usable) {
        ExpectOutcome(world, r, kInstallsIt, tc.ansi);
        return;
    }
    ExpectOutcome(world, r, Refused(UnwritablePathLine(tc.ansi) + "\n", 1113));
    EXPECT_TRUE(world.Calls("GetFileAttributesA").empty());
    EXPECT_TRUE(world.Calls("CreateServiceA").empty());
}

INSTANTIATE_TEST_SUITE_P(CodePages, UnicodeModulePathTest, testing::ValuesIn(kUnicodePathCases),
                         [](const testing::TestParamInfo<UnicodePathCase>& info) {
                             return std::string(info.param.name);
                         });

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

// The loser of two runs at once finds what the winner did, wherever the winner overtakes it:
// of two installations, the entry the winner made (installed, nothing to do: one entry, one
// event source, one event 100); of two removals, the service gone or already marked for
// deletion (one event 101, no event 102). Both exit 0 and print nothing.
struct TwoRunsCase {
    const char* name;
    const char* sw;
    Before before;
    const char* fn;  // where the first run is held while the second runs
    std::function<bool(const sim::Call&)> match;
    std::vector<ExpectedEvent> events;
    EntryAfter entry;
    KeyAfter key;
};

void PrintTo(const TwoRunsCase& c, std::ostream* os)
{
    *os << c.name;
}

const auto kOpenForDeletion = [](const sim::Call& c) { return c.args.at(2) == "65536"; };

// clang-format off
const TwoRunsCase kTwoRunsCases[] = {
    {"InstallsOvertakenAtCreateService",    "-i", Before::Nothing,     "CreateServiceA", nullptr,          {kInstalled}, EntryAfter::Created, KeyAfter::Written},
    {"RemovalsOvertakenAtTheOpenForDelete", "-u", Before::EntryAndKey, "OpenServiceA",   kOpenForDeletion, {kRemoved},   EntryAfter::None,    KeyAfter::AsBefore},
    {"RemovalsOvertakenAtDeleteService",    "-u", Before::EntryAndKey, "DeleteService",  nullptr,          {kRemoved},   EntryAfter::None,    KeyAfter::AsBefore},
};
// clang-format on

class TwoRunsAtOnce : public InstallTest, public testing::WithParamInterface<TwoRunsCase> {};

TEST_P(TwoRunsAtOnce, ChangeTheMachineOnceAndBothSucceed)
{
    const TwoRunsCase& tc = GetParam();
    Prepare(world, tc.before);
    const TwoRuns runs = Interleave(world, tc.sw, tc.fn, tc.match);

    EXPECT_EQ(runs.first, 0);
    EXPECT_EQ(runs.second, 0);
    EXPECT_EQ(runs.out, "");
    EXPECT_EQ(runs.err, "");
    ExpectEvents(world, tc.events);
    world.AdvanceClock(2000);  // a deleted entry goes once the last handle to it has closed
    ExpectEntry(world, tc.entry);
    ExpectKey(world, tc.key);
}

INSTANTIATE_TEST_SUITE_P(Overtaken, TwoRunsAtOnce, testing::ValuesIn(kTwoRunsCases),
                         [](const testing::TestParamInfo<TwoRunsCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
