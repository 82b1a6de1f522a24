// The service's events: their ids, types, insertion strings and texts; the one event-source
// handle of the process, obtained at the first report (also when two threads report first at
// once, which Wine allows), obtained again after a failure, and released by the destructor; and the
// service name, cut to 63 characters, that names the source.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "framework_TestService.h"

namespace fwtest {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using FrameworkEventLog = FrameworkTest;

// The runs that make each of the framework's own events.
enum class Scenario { NormalStopWithBadCode, FailedStart, NoHandler };

struct EventCase {
    const char* name;
    Scenario scenario;
    std::vector<DWORD> ids;  // each shown with its text from the message source
};

std::ostream& operator<<(std::ostream& os, const EventCase& c)
{
    return os << c.name;
}

class FrameworkEvents : public FrameworkTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(FrameworkEvents, EventsCarryTheirTypeAndTextWithoutStrings)
{
    const EventCase& c = GetParam();
    sim::World world;
    switch (c.scenario) {
        case Scenario::NormalStopWithBadCode:
            world.LaunchService(FrameworkServiceMain);
            world.Settle();
            world.SendControl(129);  // a user control the service does not handle
            world.SendControl(SERVICE_CONTROL_STOP);
            ASSERT_TRUE(world.RunUntilMainReturns(5000));
            break;
        case Scenario::FailedStart:
            g_serviceConfig.initResult = FALSE;
            g_serviceConfig.initError = ERROR_ACCESS_DENIED;
            world.LaunchService(FrameworkServiceMain);
            world.WaitMainExit();
            break;
        case Scenario::NoHandler:  // the dispatcher waits on: the World ends it
            world.Fail("RegisterServiceCtrlHandlerA");
            world.LaunchService(FrameworkServiceMain);
            world.Settle();
            break;
    }

    std::vector<sim::Event> events = world.Events();
    EXPECT_THAT(EventIds(world), ElementsAreArray(c.ids));
    std::vector<std::string> texts, expected;
    for (const sim::Event& e : events) {
        texts.push_back(world.RenderEvent(e));
    }
    for (DWORD id : c.ids) {
        expected.push_back(product::EventText(id));
    }
    EXPECT_THAT(texts, ElementsAreArray(expected));
    ExpectPlainEvents(world, kServiceName);

    // The raw call, too: category 0, no SID, no strings, no raw data.
    for (const sim::Call& call : world.Calls("ReportEventA")) {
        ASSERT_GE(call.args.size(), 9u);
        EXPECT_EQ(call.args[2], "0") << call.Text();
        EXPECT_EQ(call.args[4], "NULL") << call.Text();
        EXPECT_EQ(call.args[5], "0") << call.Text();
        EXPECT_EQ(call.args[6], "0") << call.Text();
        EXPECT_EQ(call.args[8], "NULL") << call.Text();
    }
}

// clang-format off
const EventCase kEventCases[] = {
    {"StartBadCodeStop", Scenario::NormalStopWithBadCode, {105, 106, 108}},
    {"FailedStart",      Scenario::FailedStart,           {104}},
    {"NoHandler",        Scenario::NoHandler,             {103}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Runs, FrameworkEvents, ::testing::ValuesIn(kEventCases),
                         [](const ::testing::TestParamInfo<EventCase>& info) {
                             return info.param.name;
                         });

// WriteEventLog passes the strings it is given, from the first on, with their count.
TEST_F(FrameworkEventLog, InsertionStringsAreCountedAndPassedInOrder)
{
    sim::World world;
    g_serviceConfig.mode = MainMode::WriteEvents;
    // clang-format off
    g_eventPlan = {
        {EVENTLOG_INFORMATION_TYPE, 100, kServiceName, nullptr, nullptr},
        {EVENTLOG_INFORMATION_TYPE, 101, kServiceName, nullptr, nullptr},
        {EVENTLOG_ERROR_TYPE,       102, kServiceName, nullptr, nullptr},
        {EVENTLOG_ERROR_TYPE,       104, nullptr,      nullptr, nullptr},
        {EVENTLOG_INFORMATION_TYPE, 100, "one",        "two",   nullptr},
        {EVENTLOG_ERROR_TYPE,       102, "one",        "two",   "three"},
    };
    // clang-format on
    EXPECT_EQ(world.RunConsole(FrameworkServiceMain), 0);

    std::vector<sim::Event> events = world.Events();
    ASSERT_EQ(events.size(), g_eventPlan.size());
    for (size_t i = 0; i < events.size(); i++) {
        SCOPED_TRACE("event #" + std::to_string(i));
        const PlannedEvent& p = g_eventPlan[i];
        std::vector<std::string> strings;
        for (const char* s : {p.s1, p.s2, p.s3}) {
            if (s != nullptr) {
                strings.push_back(s);
            }
        }
        EXPECT_EQ(events[i].id, p.id);
        EXPECT_EQ(events[i].type, p.type);
        EXPECT_EQ(events[i].category, 0);
        EXPECT_THAT(events[i].strings, ElementsAreArray(strings));
        EXPECT_EQ(events[i].source, kServiceName);
    }
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(world.RenderEvent(events[i]), product::EventText(events[i].id, {kServiceName}));
    }

    // One source for the whole process, released when the object goes.
    EXPECT_EQ(world.Calls("RegisterEventSourceA").size(), 1u);
    EXPECT_EQ(world.Calls("DeregisterEventSource").size(), 1u);
    EXPECT_THAT(OpenHandlesOf(world, {"eventsource"}), IsEmpty());
}

TEST_F(FrameworkEventLog, EventSourceIsObtainedOnceAndReleasedByTheDestructor)
{
    sim::World world;
    world.LaunchService(FrameworkServiceMain);
    world.Settle();
    world.SendControl(129);
    world.SendControl(SERVICE_CONTROL_STOP);
    ASSERT_TRUE(world.RunUntilMainReturns(5000));

    std::vector<sim::Call> registrations = world.Calls("RegisterEventSourceA");
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_THAT(registrations[0].args, ElementsAre("NULL", "\"Framework Test Service\""));
    EXPECT_EQ(registrations[0].thread, 2);  // event 105 is the first report
    const std::string handle = registrations[0].result;

    std::vector<sim::Call> reports = world.Calls("ReportEventA");
    ASSERT_EQ(reports.size(), 3u);
    for (const sim::Call& r : reports) {
        EXPECT_EQ(r.args.at(0), handle) << r.Text();
    }

    // Released once, on main's thread, as the object is destroyed.
    std::vector<sim::Call> calls = world.Calls();
    auto destroyed = std::find_if(calls.begin(), calls.end(), [](const sim::Call& c) {
        return c.fn == "SetLastError" && c.args.size() == 1 &&
               c.args[0] == std::to_string(kMarkDestructor);
    });
    auto released = std::find_if(calls.begin(), calls.end(), [](const sim::Call& c) {
        return c.fn == "DeregisterEventSource";
    });
    ASSERT_NE(released, calls.end());
    EXPECT_LT(destroyed, released);
    EXPECT_THAT(released->args, ElementsAre(handle));
    EXPECT_EQ(released->thread, 1);
    EXPECT_EQ(world.Calls("DeregisterEventSource").size(), 1u);
    EXPECT_THAT(OpenHandlesOf(world, {"eventsource"}), IsEmpty());
    EXPECT_EQ(world.EventSourceRegistrations(), 1);
}

// A failed registration drops that event silently; the next report tries again.
struct SourceFailureCase {
    const char* name;
    int nth;  // which RegisterEventSourceA fails (0: every one)
    std::vector<DWORD> events;
    size_t registrationCalls;
    int released;
};

std::ostream& operator<<(std::ostream& os, const SourceFailureCase& c)
{
    return os << c.name;
}

class FrameworkSourceFailure : public FrameworkTest,
                               public ::testing::WithParamInterface<SourceFailureCase> {};

TEST_P(FrameworkSourceFailure, FailedRegistrationDropsTheEventAndIsRetried)
{
    const SourceFailureCase& c = GetParam();
    sim::World world;
    world.Fail("RegisterEventSourceA", c.nth, ERROR_ACCESS_DENIED);
    world.LaunchService(FrameworkServiceMain);
    world.Settle();
    world.SendControl(SERVICE_CONTROL_STOP);
    ASSERT_TRUE(world.RunUntilMainReturns(5000));

    // The service's life does not change.
    EXPECT_THAT(ReportList(world),
                ElementsAre("START_PENDING 0@service", "RUNNING 0@service", "STOP_PENDING 0@main",
                            "STOP_PENDING 0@main", "STOPPED 0@service"));
    EXPECT_EQ(world.MainExitCode(), 0);
    EXPECT_THAT(EventIds(world), ElementsAreArray(c.events));
    EXPECT_EQ(world.Calls("RegisterEventSourceA").size(), c.registrationCalls);
    EXPECT_EQ(static_cast<int>(world.Calls("DeregisterEventSource").size()), c.released);
    EXPECT_THAT(OpenHandlesOf(world, {"eventsource"}), IsEmpty());
}

// clang-format off
const SourceFailureCase kSourceFailureCases[] = {
    {"FirstFails",                    1, {108},      2, 1},
    {"EveryOneFails",                 0, {},         2, 0},
    {"SecondWouldFailButIsNeverMade", 2, {105, 108}, 1, 1},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Failures, FrameworkSourceFailure, ::testing::ValuesIn(kSourceFailureCases),
                         [](const ::testing::TestParamInfo<SourceFailureCase>& info) {
                             return info.param.name;
                         });

// The first reports of the two threads meet. Only Wine lets them: it passes a stop on while the
// service still starts, so the handler's event 108 can meet the service thread's first
// registration; Windows refuses every control until RUNNING is reported. Whichever registers
// first, the process holds one source handle and every event goes through it.
struct FirstReportsCase {
    const char* name;
    int parkedThread;        // the thread held inside RegisterEventSourceA while the other reports
    bool after;              // held after the registration was made (true) or before it (false)
    std::vector<DWORD> ids;  // the events, sorted: a stop handled first ends the start
};

std::ostream& operator<<(std::ostream& os, const FirstReportsCase& c)
{
    return os << c.name;
}

class FrameworkFirstReports : public FrameworkTest,
                              public ::testing::WithParamInterface<FirstReportsCase> {};

TEST_P(FrameworkFirstReports, TwoThreadsReportingFirstShareOneSource)
{
    const FirstReportsCase& c = GetParam();
    sim::World world;
    world.BehaveAsWine();
    g_serviceConfig.initSleepMs = 1000;  // the service thread's first report waits for the clock
    const int parked = c.parkedThread == 1 ? world.HandlerThread() : c.parkedThread;
    int bp = world.BreakAt("RegisterEventSourceA", OnThread(parked), c.after);
    world.LaunchService(FrameworkServiceMain);
    world.Settle();

    if (c.parkedThread == 2) {
        world.AdvanceClock(1000);  // OnInit returns; event 105 reaches the registration
        ASSERT_TRUE(world.IsParked(bp));
        EXPECT_EQ(world.SendControl(SERVICE_CONTROL_STOP), 0u);  // event 108 from the handler
    } else {
        EXPECT_EQ(world.SendControl(SERVICE_CONTROL_STOP), 0u);  // 108 reaches it first
        ASSERT_TRUE(world.IsParked(bp));
        world.AdvanceClock(1000);  // then the service thread goes on
    }
    world.Resume(bp);
    world.Settle();

    EXPECT_EQ(world.EventSourceRegistrations(), 1);
    std::vector<DWORD> ids = EventIds(world);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.ids);
    std::set<std::string> handles;
    for (const sim::Call& r : world.Calls("ReportEventA")) {
        handles.insert(r.args.at(0));
    }
    EXPECT_EQ(handles.size(), 1u);

    ASSERT_TRUE(world.RunUntilMainReturns(5000));
    EXPECT_EQ(world.EventSourceRegistrations(), 1);
    EXPECT_EQ(world.Calls("DeregisterEventSource").size(), 1u);
    EXPECT_THAT(OpenHandlesOf(world, {"eventsource"}), IsEmpty());
    ExpectOrderlyReports(world);
}

// clang-format off
const FirstReportsCase kFirstReportsCases[] = {
    {"ServiceThreadRegistering", 2, false, {105, 108}},
    {"ServiceThreadRegistered",  2, true,  {105, 108}},
    {"HandlerRegistering",       1, false, {108}},
    {"HandlerRegistered",        1, true,  {108}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Orders, FrameworkFirstReports, ::testing::ValuesIn(kFirstReportsCases),
                         [](const ::testing::TestParamInfo<FirstReportsCase>& info) {
                             return info.param.name;
                         });

// On Windows the handler cannot report while the service thread makes its first report: the
// control manager refuses the control until RUNNING is reported.
TEST_F(FrameworkEventLog, NoControlReachesTheHandlerDuringTheFirstReport)
{
    sim::World world;
    int bp = world.BreakAt("RegisterEventSourceA", OnThread(2), false);
    world.LaunchService(FrameworkServiceMain);
    world.Settle();
    ASSERT_TRUE(world.IsParked(bp));
    EXPECT_EQ(world.SendControl(SERVICE_CONTROL_STOP), DWORD(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));
    EXPECT_EQ(world.SendControl(129), DWORD(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));
    world.Resume(bp);
    EXPECT_EQ(world.SendControl(SERVICE_CONTROL_STOP), 0u);
    ASSERT_TRUE(world.RunUntilMainReturns(10000));
    EXPECT_THAT(EventIds(world), ElementsAre(105u, 108u));
    EXPECT_EQ(world.EventSourceRegistrations(), 1);
}

// The name is cut to its first 63 characters wherever it is used: the dispatcher table and the
// handler registration (which must agree), and the event source.
class FrameworkServiceName : public FrameworkTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(FrameworkServiceName, NameIsCutTo63Characters)
{
    std::string name;
    for (size_t i = 0; i < GetParam(); i++) {
        name += static_cast<char>('A' + i % 26);
    }
    const std::string kept = name.substr(0, 63);
    sim::World world;
    g_serviceConfig.name = name.c_str();
    world.LaunchService(FrameworkServiceMain);
    world.Settle();
    world.SendControl(SERVICE_CONTROL_STOP);
    ASSERT_TRUE(world.RunUntilMainReturns(5000));

    EXPECT_EQ(g_serviceLog.nameLength, kept.size());
    std::vector<sim::Call> handlers = world.Calls("RegisterServiceCtrlHandlerA");
    ASSERT_EQ(handlers.size(), 1u);
    EXPECT_EQ(handlers[0].args.at(0), "\"" + kept + "\"");
    EXPECT_EQ(world.StatusReports().size(), 5u);  // the registration was accepted
    std::vector<sim::Call> sources = world.Calls("RegisterEventSourceA");
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0].args.at(1), "\"" + kept + "\"");
    ExpectPlainEvents(world, kept);
}

INSTANTIATE_TEST_SUITE_P(Lengths, FrameworkServiceName,
                         ::testing::Values(1u, 22u, 62u, 63u, 64u, 65u, 200u),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return "Length" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace fwtest
