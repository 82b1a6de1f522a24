// Which command lines the executable takes as a switch, what "-v" prints and when, what a user
// without administrator rights gets, and what a switch leaves untouched.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>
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
using product::DispatcherLine;

// Puts the executable at kExePath and, where asked, registers a service entry built from that same
// path, so a run meets the entry its own install would have left. Called before the run, since the
// switches act on the state they find.
void Prepare(sim::World& world, bool installed)
{
    world.SetModulePath(kExePath);
    if (installed) {
        world.AddService(InstalledEntry(kExePath));
    }
}

class SwitchTest : public testing::Test {
protected:
    // gtest builds a new fixture object for each test and each parameter, so no entry, recorded
    // call or injected failure carries over from one run to the next.
    sim::World world;
};

// ---- Which arguments are switches ---------------------------------------------------------

enum class Action { Declined, Version, Install, Remove };

// One command line and the single outcome it may have. The starting state is picked against the
// action being ruled out: "/i" starts without an entry, so taking it for an install would leave
// one behind, and "/u" starts with an entry that a mistaken remove would delete.
struct SwitchCase {
    const char* name;
    std::vector<std::string> args;  // after the program name
    bool installed;                 // before the run, so that a wrong match would show
    Action action;
};

// gtest finds this overload by argument-dependent lookup, so it has to stay in the namespace of
// SwitchCase. Without it a failing case would be shown as raw bytes instead of by its name.
void PrintTo(const SwitchCase& c, std::ostream* os)
{
    *os << c.name;
}

// clang-format off
const SwitchCase kSwitchCases[] = {
    {"NoArgument",            {},                      true,  Action::Declined},
    {"Version",               {"-v"},                  true,  Action::Version},
    {"VersionCapital",        {"-V"},                  true,  Action::Version},
    {"Install",               {"-i"},                  false, Action::Install},
    {"InstallCapital",        {"-I"},                  false, Action::Install},
    {"Remove",                {"-u"},                  true,  Action::Remove},
    {"RemoveCapital",         {"-U"},                  true,  Action::Remove},
    // Only the whole argument counts.
    {"VersionWithMore",       {"-vx"},                 true,  Action::Declined},
    {"VersionWord",           {"-version"},            true,  Action::Declined},
    {"VersionTrailingSpace",  {"-v "},                 true,  Action::Declined},
    {"InstallWithMore",       {"-ix"},                 false, Action::Declined},
    {"RemoveDoubled",         {"-uu"},                 true,  Action::Declined},
    {"HyphenAlone",           {"-"},                   true,  Action::Declined},
    {"Empty",                 {""},                    true,  Action::Declined},
    // Another lead character, or none.
    {"SlashVersion",          {"/v"},                  true,  Action::Declined},
    {"SlashInstall",          {"/i"},                  false, Action::Declined},
    {"SlashRemove",           {"/u"},                  true,  Action::Declined},
    {"LetterVersion",         {"v"},                   true,  Action::Declined},
    {"LetterInstall",         {"i"},                   false, Action::Declined},
    {"LetterRemove",          {"u"},                   true,  Action::Declined},
    {"DoubleHyphen",          {"--v"},                 true,  Action::Declined},
    // Carriage return folds onto the hyphen under a fold that sets bit 5 of every character.
    {"CarriageReturnVersion", {"\rv"},                 true,  Action::Declined},
    {"CarriageReturnInstall", {"\ri"},                 false, Action::Declined},
    // No argument after the first is looked at.
    {"VersionThenInstall",    {"-v", "-i"},            false, Action::Version},
    {"VersionThenRubbish",    {"-v", "extra", "more"}, true,  Action::Version},
    {"InstallThenRemove",     {"-i", "-u"},            false, Action::Install},
    {"RemoveThenInstall",     {"-u", "-i"},            true,  Action::Remove},
    {"RubbishThenVersion",    {"-x", "-v"},            true,  Action::Declined},
};
// clang-format on

class SwitchTableTest : public SwitchTest, public testing::WithParamInterface<SwitchCase> {};

// Checks each row from two sides: what the run printed and returned, and what it did to the
// simulated machine. Both are needed, since a wrong match could end with a plausible exit code
// while having changed the service entry.
TEST_P(SwitchTableTest, OnlyAWholeFirstArgumentIsASwitch)
{
    const SwitchCase& tc = GetParam();
    Prepare(world, tc.installed);

    RunResult r = RunProduct(world, tc.args);

    // A recognised switch ends the process; anything else goes to the dispatcher, which
    // refuses a process the control manager did not start: the run says so and fails.
    const bool declined = tc.action == Action::Declined;
    EXPECT_EQ(r.exitCode, declined ? ERROR_FAILED_SERVICE_CONTROLLER_CONNECT : 0);
    EXPECT_EQ(r.err,
              declined ? DispatcherLine(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) + "\n" : "");
    // The count separates the two paths exactly: a declined argument reaches the dispatcher once,
    // a recognised one never does. For {"-x", "-v"} it must be 1, which shows that the second
    // argument did not rescue the first.
    EXPECT_EQ(world.Calls("StartServiceCtrlDispatcherA").size(),
              tc.action == Action::Declined ? 1u : 0u);
    EXPECT_EQ(r.out, tc.action == Action::Version ? VersionOutput(tc.installed) : "");
    // The expected end state starts as the state before the run, and only Install and Remove move
    // it. The row {"-i", "-u"} starts without an entry and must end with one; had "-u" been acted
    // on as well, the entry would be gone again.
    bool installedAfter = tc.installed;
    if (tc.action == Action::Install) {
        installedAfter = true;
    } else if (tc.action == Action::Remove) {
        installedAfter = false;
    }
    world.AdvanceClock(1000);  // a deleted entry goes a moment after its last handle
    EXPECT_EQ(world.GetService(kServiceName).has_value(), installedAfter);
    // Counting the calls catches what the end state hides: a create followed by a delete, or a
    // second attempt, could leave the entry just as expected.
    EXPECT_EQ(world.Calls("CreateServiceA").size(), tc.action == Action::Install ? 1u : 0u);
    EXPECT_EQ(world.Calls("DeleteService").size(), tc.action == Action::Remove ? 1u : 0u);
}

// gtest takes the row's name as part of the test's name, so each name must be unique in the table
// and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(CommandLines, SwitchTableTest, testing::ValuesIn(kSwitchCases),
                         [](const testing::TestParamInfo<SwitchCase>& info) {
                             return std::string(info.param.name);
                         });

// The dispatcher's other refusals name their error alone: only 1063 means a console run.
TEST(DispatcherRefusal, IsPrintedAndIsTheExitCodeFromAConsoleAndUnderTheControlManager)
{
    // clang-format off
    const struct {
        DWORD error;
        std::string line;
    } cases[] = {
        {ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, "Tovrin Content Manager: StartServiceCtrlDispatcherA failed (error 1063): not started by the service control manager; use -i, -u or -v"},
        {ERROR_SERVICE_ALREADY_RUNNING,           "Tovrin Content Manager: StartServiceCtrlDispatcherA failed (error 1056)"},
        {ERROR_INVALID_PARAMETER,                 "Tovrin Content Manager: StartServiceCtrlDispatcherA failed (error 87)"},
    };
    // clang-format on
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.error);
        // A new world for each error, as the failure injected below and the recorded reports must
        // not reach the next case. The two runs inside one case do share it: first from a console,
        // then launched by the control manager.
        sim::World world;
        world.Fail("StartServiceCtrlDispatcherA", 0, tc.error);
        // "/i" is not a switch, so the run goes on to the dispatcher, the one call that is made to
        // fail here.
        RunResult r = RunProduct(world, {"/i"});
        EXPECT_EQ(r.err, tc.line + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.exitCode, static_cast<int>(tc.error));

        // The same main function once more, now started as a service. The exit code must again be
        // the dispatcher's error, for instance 1056, whoever started the process.
        world.LaunchService(ProductMain);
        world.Settle();
        // An assertion that stops the test, because the exit code on the next line means something
        // only once main has returned.
        ASSERT_TRUE(world.MainReturned());
        EXPECT_EQ(world.MainExitCode(), static_cast<int>(tc.error));
        // With the dispatcher refused, the service never gets as far as reporting a status or
        // writing an event, so both records must stay empty.
        EXPECT_TRUE(world.StatusReports().empty());
        EXPECT_TRUE(world.Events().empty());
    }
}

// ---- "-v" ---------------------------------------------------------------------------------

TEST_F(SwitchTest, VersionLineIsPrintedBeforeTheControlManagerIsAsked)
{
    Prepare(world, true);
    // The breakpoint holds the main thread at its call to OpenSCManagerA. Everything captured
    // until then was printed without any answer from the control manager.
    int bp = world.BreakAt("OpenSCManagerA");
    capture::Output before;
    world.RunMainThread(ProductMain, {"-v"});
    world.Settle();
    ASSERT_TRUE(world.IsParked(bp));
    std::string beforeAsking = before.Take().out;

    // The first capture has been taken and the thread is still parked, so this one receives only
    // what is printed after Resume. Creating it later could lose the second line.
    capture::Output after;
    world.Resume(bp);
    EXPECT_EQ(world.WaitMainExit(), 0);
    std::string afterAsking = after.Take().out;

    EXPECT_EQ(beforeAsking, kVersionLine + "\n");
    EXPECT_EQ(afterAsking, std::string(kInstalledLine) + "\n");
}

// The entry does exist here, yet the expected text is the one for a service that is not installed:
// a manager that cannot be opened counts as no entry found. The failure is not printed to the
// error stream and does not change the exit code.
TEST_F(SwitchTest, VersionStillPrintsBothLinesWhenTheControlManagerCannotBeOpened)
{
    Prepare(world, true);
    world.Fail("OpenSCManagerA", 0, ERROR_ACCESS_DENIED);

    RunResult r = RunProduct(world, {"-v"});

    EXPECT_EQ(r.out, VersionOutput(false));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 0);
}

// ---- A user without administrator rights ---------------------------------------------------

struct UserCase {
    const char* name;
    bool installed;
    const char* sw;
    std::string out;
    std::string err;
    // The refused runs return the Windows error itself, 5 being ERROR_ACCESS_DENIED. Runs with
    // nothing to change return 0 even without the rights, such as "-i" when the entry is already
    // there.
    int exitCode;
};

void PrintTo(const UserCase& c, std::ostream* os)
{
    *os << c.name;
}

// Looking the service up needs only the right to connect; installing and removing need full
// access, which is refused, so they change nothing and say so.
// clang-format off
const UserCase kUserCases[] = {
    {"VersionInstalled",    true,  "-v", VersionOutput(true),  "",                                                 0},
    {"VersionNotInstalled", false, "-v", VersionOutput(false), "",                                                 0},
    {"InstallNotInstalled", false, "-i", "",                   ErrorOutput("OpenSCManagerA", ERROR_ACCESS_DENIED), 5},
    {"InstallInstalled",    true,  "-i", "",                   "",                                                 0},
    {"RemoveInstalled",     true,  "-u", "",                   ErrorOutput("OpenSCManagerA", ERROR_ACCESS_DENIED), 5},
    {"RemoveNotInstalled",  false, "-u", "",                   "",                                                 0},
};
// clang-format on

class UserWithoutFullAccessTest : public SwitchTest,
                                  public testing::WithParamInterface<UserCase> {};

// Runs each switch in both states with the rights taken away. The installed flag serves as
// starting state and as expected end state, since no row may add or remove the entry.
TEST_P(UserWithoutFullAccessTest, SeesTheTrueStateAndChangesNothing)
{
    const UserCase& tc = GetParam();
    Prepare(world, tc.installed);
    world.SetAdministrator(false);

    RunResult r = RunProduct(world, {tc.sw});

    EXPECT_EQ(r.out, tc.out);
    EXPECT_EQ(r.err, tc.err);
    EXPECT_EQ(r.exitCode, tc.exitCode);
    EXPECT_EQ(world.GetService(kServiceName).has_value(), tc.installed);
    EXPECT_TRUE(world.Events().empty());
    // No event-source key may be created either, and that includes "-i" on an installed service,
    // which succeeds without changing anything.
    EXPECT_TRUE(world.Calls("RegCreateKeyA").empty());
    // Handles must be closed on the refused paths too, not just on those that return 0.
    EXPECT_TRUE(world.OpenHandles().empty());
}

INSTANTIATE_TEST_SUITE_P(SixRuns, UserWithoutFullAccessTest, testing::ValuesIn(kUserCases),
                         [](const testing::TestParamInfo<UserCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- What a switch leaves alone ------------------------------------------------------------

class StartupKeysTest : public SwitchTest,
                        public testing::WithParamInterface<std::tuple<const char*, bool>> {};

TEST_P(StartupKeysTest, SwitchReadsNoneOfTheKeysTheServiceStartupReads)
{
    const char* sw = std::get<0>(GetParam());
    Prepare(world, std::get<1>(GetParam()));

    RunResult r = RunProduct(world, {sw});
    // All six combinations succeed for an administrator, including "-i" with an entry present and
    // "-u" without one. Stopping here on a failure matters: a run that broke off early would pass
    // the checks for absent calls without proving anything.
    ASSERT_EQ(r.exitCode, 0);

    // The service key, the product key and the Perl key are opened with RegOpenKeyExA at
    // start-up only; a switch creates the event-source key and nothing else.
    EXPECT_TRUE(world.Calls("RegOpenKeyExA").empty());
    EXPECT_TRUE(world.Calls("RegCreateKeyExA").empty());
    EXPECT_TRUE(world.Calls("RegQueryValueExA").empty());
    // The loop accepts no calls at all, which suits a run that has no key to create. Where there
    // are calls, the subkey argument must be the event-source key, in the quoted form the call
    // record uses.
    for (const sim::Call& c : world.Calls("RegCreateKeyA")) {
        EXPECT_EQ(c.args[1], record::Quoted(Subkey(kEventSourceKey))) << c.Text();
    }
    EXPECT_TRUE(world.ErrorReports().empty());
}

// Three switches times two states make six tests.
INSTANTIATE_TEST_SUITE_P(EachSwitchInEachState, StartupKeysTest,
                         testing::Combine(testing::Values("-v", "-i", "-u"), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<const char*, bool>>& info) {
                             // Copied into a std::string so that == compares characters and not
                             // pointers. The switch itself cannot be part of a test name because
                             // of its hyphen, so {"-v", true} becomes "VersionInstalled".
                             std::string sw = std::get<0>(info.param);
                             return std::string(sw == "-v"   ? "Version"
                                                : sw == "-i" ? "Install"
                                                             : "Remove") +
                                    (std::get<1>(info.param) ? "Installed" : "NotInstalled");
                         });

}  // namespace
