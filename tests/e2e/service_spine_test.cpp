// The service spine under Wine's control manager: start, status reports, controls, events, stop.
// That it reaches RUNNING, runs on after an unknown code and stops with no process left is the
// check kit's step (run on Wine by contract_test.cpp); these tests keep each report's fields, the
// controls' own answers and Wine's event trace.
#include <gtest/gtest.h>

#include "WineHarness.h"

namespace {

using namespace wine;

class ServiceSpine : public WineTest {
protected:
    // Creates the service for the copied executable and starts it; returns its RUNNING status.
    ServiceStatus StartService()
    {
        SvcResult created = CreateService(kServiceName, Quoted(ProductExe()));
        EXPECT_TRUE(created.ok) << created.Describe();
        SvcResult started = svcctl::Start(kServiceName);
        EXPECT_TRUE(started.ok) << started.Describe();
        SvcResult running = svcctl::Wait(kServiceName, kRunning, 30s);
        EXPECT_TRUE(running.ok) << running.Describe();
        return running.status.value_or(ServiceStatus{});
    }

    // Stops the service and waits until it and its process are gone; returns the final status.
    ServiceStatus StopService(uint32_t pid)
    {
        SvcResult stop = svcctl::Control(kServiceName, 1);
        EXPECT_TRUE(stop.ok) << stop.Describe();
        if (stop.status) {
            EXPECT_TRUE(stop.status->state == kStopPending || stop.status->state == kStopped)
                << "state " << stop.status->state;
        }
        SvcResult stopped = svcctl::Wait(kServiceName, kStopped, 30s);
        EXPECT_TRUE(stopped.ok) << stopped.Describe();
        // The trace holds all of its events once the process has ended.
        WaitUntil([pid] { return !IsProcessAlive(pid); }, 30s);
        return stopped.status.value_or(ServiceStatus{});
    }
};

// What every report carries, whatever the state: an own-process service that accepts stop
// alone, with no check point, wait hint or service-specific code.
void ExpectSteadyFields(const ServiceStatus& status)
{
    EXPECT_EQ(status.type, 0x10u);
    EXPECT_EQ(status.accepts, 1u);
    EXPECT_EQ(status.specific, 0u);
    EXPECT_EQ(status.checkPoint, 0u);
    EXPECT_EQ(status.waitHint, 0u);
}

// Only here: the fields of each report, the interrogation, the stop's answer and the trace.
TEST_F(ServiceSpine, StartsRunsAndStopsWithExitCodeZero)
{
    EventTrace::Mark mark = EventTrace::Now();
    ServiceStatus running = StartService();
    ASSERT_EQ(running.state, kRunning);
    EXPECT_EQ(running.exitCode, 0u);
    ExpectSteadyFields(running);
    ASSERT_NE(running.pid, 0u);

    SvcResult interrogated = svcctl::Control(kServiceName, 4);
    ASSERT_TRUE(interrogated.ok) << interrogated.Describe();
    ASSERT_TRUE(interrogated.status);
    EXPECT_EQ(interrogated.status->state, kRunning);
    EXPECT_EQ(interrogated.status->exitCode, 0u);
    ExpectSteadyFields(*interrogated.status);

    ServiceStatus stopped = StopService(running.pid);
    EXPECT_EQ(stopped.exitCode, 0u);
    ExpectSteadyFields(stopped);

    std::vector<TracedEvent> events = OfProcess(EventTrace::Since(mark), running.pid);
    ASSERT_EQ(Ids(events), (std::vector<uint32_t>{105, 108})) << Describe(events);
    for (const TracedEvent& event : events) {
        EXPECT_EQ(event.source, kServiceName);
        EXPECT_EQ(event.type, kInformationType);
        EXPECT_EQ(event.category, 0);
        EXPECT_EQ(event.stringCount, 0);
    }
}

// Only here: two codes, the last of the range among them, each answered and traced as its own.
// Wine passes codes 128 to 255 to the service; this service handles none of them, so each one
// is reported as an unsupported request and the service keeps running.
TEST_F(ServiceSpine, UnsupportedControlsAreLoggedAndLeaveTheServiceRunning)
{
    EventTrace::Mark mark = EventTrace::Now();
    ServiceStatus running = StartService();
    ASSERT_EQ(running.state, kRunning);

    const uint32_t unsupported[] = {129, 255};
    for (uint32_t code : unsupported) {
        SCOPED_TRACE("control " + std::to_string(code));
        SvcResult control = svcctl::Control(kServiceName, code);
        ASSERT_TRUE(control.ok) << control.Describe();
        ASSERT_TRUE(control.status);
        EXPECT_EQ(control.status->state, kRunning);
        EXPECT_EQ(control.status->exitCode, 0u);
    }
    SvcResult query = svcctl::Query(kServiceName);
    ASSERT_TRUE(query.status) << query.Describe();
    EXPECT_EQ(query.status->state, kRunning);
    EXPECT_EQ(query.status->pid, running.pid);

    ServiceStatus stopped = StopService(running.pid);
    EXPECT_EQ(stopped.exitCode, 0u);

    std::vector<TracedEvent> events = OfProcess(EventTrace::Since(mark), running.pid);
    ASSERT_EQ(Ids(events), (std::vector<uint32_t>{105, 106, 106, 108})) << Describe(events);
    const uint16_t types[] = {kInformationType, kErrorType, kErrorType, kInformationType};
    for (size_t i = 0; i < events.size(); i++) {
        SCOPED_TRACE(events[i].Describe());
        EXPECT_EQ(events[i].source, kServiceName);
        EXPECT_EQ(events[i].type, types[i]);
        EXPECT_EQ(events[i].category, 0);
        EXPECT_EQ(events[i].stringCount, 0);
    }
}

}  // namespace
