// A small service of the tests' own, derived from CNTService, and the checks that hold for
// every run of it.
//
// The service object lives in FrameworkServiceMain, run by the World as the product's main is:
// it is constructed, handed to the dispatcher, and destroyed when that main returns. What the
// service does is chosen through g_serviceConfig before the World starts it; what its hooks saw
// goes to g_serviceLog. Both are relaxed atomics: the test thread and the product's threads use
// them without adding any ordering between the product's threads (ThreadSanitizer must see
// only the framework's own synchronisation).
//
// Every hook also calls SetLastError with a marker value, so that the World's call record shows
// where it ran among the status reports and the events (Story(world, MarkerName)).
#ifndef TOVRIN_TESTS_FRAMEWORK_TESTSERVICE_H
#define TOVRIN_TESTS_FRAMEWORK_TESTSERVICE_H

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "NTService.h"
#include "World.h"
#include "product_Facts.h"
#include "record_Queries.h"
#include "world_ControlManager.h"

int ProductMain(int, char**);

namespace fwtest {

using namespace record;

inline constexpr const char* kServiceName = "Framework Test Service";

// Marker values the hooks leave with SetLastError (outside the range of real error codes the
// tests choose).
enum Marker : DWORD {
    kMarkBase = 0x2F000000u,
    kMarkOnInit = kMarkBase + 1,
    kMarkRun,
    kMarkOnStop,
    kMarkOnInterrogate,
    kMarkOnPause,
    kMarkOnContinue,
    kMarkOnShutdown,
    kMarkOnUserControl,
    kMarkDestructor
};

inline const char* MarkerName(DWORD value)
{
    switch (value) {
        case kMarkOnInit:
            return "OnInit";
        case kMarkRun:
            return "Run";
        case kMarkOnStop:
            return "OnStop";
        case kMarkOnInterrogate:
            return "OnInterrogate";
        case kMarkOnPause:
            return "OnPause";
        case kMarkOnContinue:
            return "OnContinue";
        case kMarkOnShutdown:
            return "OnShutdown";
        case kMarkOnUserControl:
            return "OnUserControl";
        case kMarkDestructor:
            return "~Service";
        default:
            return nullptr;
    }
}

// What FrameworkServiceMain does with its service object.
enum class MainMode {
    Dispatch,     // StartDispatcher, as the product's main does after the command line
    WriteEvents,  // WriteEventLog for each event of g_eventPlan (a console run)
};

struct PlannedEvent {
    WORD type;
    DWORD id;
    const char* s1;
    const char* s2;
    const char* s3;
};

struct ServiceConfig {
    std::atomic<const char*> name{kServiceName};
    std::atomic<MainMode> mode{MainMode::Dispatch};
    std::atomic<BOOL> initResult{TRUE};
    std::atomic<DWORD> initError{0};         // the last error OnInit leaves
    std::atomic<DWORD> initSleepMs{0};       // OnInit first sleeps this long (0: not at all)
    std::atomic<DWORD> stopSleepMs{0};       // OnStop sleeps this long (0: not at all)
    std::atomic<int> userControlResult{-1};  // -1: the default OnUserControl's answer

    void Reset()
    {
        name = kServiceName;
        mode = MainMode::Dispatch;
        initResult = TRUE;
        initError = 0;
        initSleepMs = 0;
        stopSleepMs = 0;
        userControlResult = -1;
    }
};

struct ServiceLog {
    std::atomic<int> constructed{0};
    std::atomic<int> destroyed{0};
    std::atomic<int> onInit{0};
    std::atomic<int> run{0};
    std::atomic<int> onStop{0};
    std::atomic<int> onInterrogate{0};
    std::atomic<int> onPause{0};
    std::atomic<int> onContinue{0};
    std::atomic<int> onShutdown{0};
    std::atomic<int> onUserControl{0};
    std::atomic<DWORD> lastUserControl{0};
    std::atomic<BOOL> dispatcherResult{-1};
    std::atomic<DWORD> dispatcherError{0};
    std::atomic<DWORD> stateAfterDispatcher{0};
    std::atomic<size_t> nameLength{0};

    void Reset()
    {
        constructed = destroyed = onInit = run = onStop = 0;
        onInterrogate = onPause = onContinue = onShutdown = onUserControl = 0;
        lastUserControl = 0;
        dispatcherResult = -1;
        dispatcherError = 0;
        stateAfterDispatcher = 0;
        nameLength = 0;
    }

    int HookCount(DWORD marker) const
    {
        switch (marker) {
            case kMarkOnInterrogate:
                return onInterrogate;
            case kMarkOnPause:
                return onPause;
            case kMarkOnContinue:
                return onContinue;
            case kMarkOnShutdown:
                return onShutdown;
            case kMarkOnUserControl:
                return onUserControl;
            case kMarkOnStop:
                return onStop;
            default:
                return -1;
        }
    }
};

inline ServiceConfig g_serviceConfig;
inline ServiceLog g_serviceLog;
// Only used by console runs (RunConsole runs main on the test's own thread).
inline std::vector<PlannedEvent> g_eventPlan;

inline void Bump(std::atomic<int>& counter)
{
    counter.fetch_add(1, std::memory_order_relaxed);
}

class CFrameworkTestService : public CNTService {
public:
    explicit CFrameworkTestService(const char* szName) : CNTService(szName)
    {
        Bump(g_serviceLog.constructed);
    }
    ~CFrameworkTestService() override
    {
        SetLastError(kMarkDestructor);
        Bump(g_serviceLog.destroyed);
    }

    void Run() override
    {
        SetLastError(kMarkRun);
        Bump(g_serviceLog.run);
        CNTService::Run();
    }
    BOOL OnInit() override
    {
        SetLastError(kMarkOnInit);
        Bump(g_serviceLog.onInit);
        if (DWORD ms = g_serviceConfig.initSleepMs) {
            Sleep(ms);
        }
        SetLastError(g_serviceConfig.initError);
        return g_serviceConfig.initResult;
    }
    void OnStop() override
    {
        SetLastError(kMarkOnStop);
        Bump(g_serviceLog.onStop);
        if (DWORD ms = g_serviceConfig.stopSleepMs) {
            Sleep(ms);
        }
        CNTService::OnStop();
    }
    void OnInterrogate() override
    {
        SetLastError(kMarkOnInterrogate);
        Bump(g_serviceLog.onInterrogate);
        CNTService::OnInterrogate();
    }
    void OnPause() override
    {
        SetLastError(kMarkOnPause);
        Bump(g_serviceLog.onPause);
        CNTService::OnPause();
    }
    void OnContinue() override
    {
        SetLastError(kMarkOnContinue);
        Bump(g_serviceLog.onContinue);
        CNTService::OnContinue();
    }
    void OnShutdown() override
    {
        SetLastError(kMarkOnShutdown);
        Bump(g_serviceLog.onShutdown);
        CNTService::OnShutdown();
    }
    BOOL OnUserControl(DWORD dwOpcode) override
    {
        SetLastError(kMarkOnUserControl);
        Bump(g_serviceLog.onUserControl);
        g_serviceLog.lastUserControl = dwOpcode;
        BOOL bDefault = CNTService::OnUserControl(dwOpcode);
        int forced = g_serviceConfig.userControlResult;
        return forced < 0 ? bDefault : forced;
    }
};

// The test's main: constructs the service, hands it to the dispatcher (or writes the planned
// events) and returns the status record's exit code, as the product's main does.
inline int FrameworkServiceMain(int /*argc*/, char** /*argv*/)
{
    CFrameworkTestService service(g_serviceConfig.name);
    g_serviceLog.nameLength = strnlen(service.m_szName, sizeof(service.m_szName));
    if (g_serviceConfig.mode == MainMode::WriteEvents) {
        for (const PlannedEvent& e : g_eventPlan) {
            service.WriteEventLog(e.type, e.id, e.s1, e.s2, e.s3);
        }
    } else {
        BOOL bResult = service.StartDispatcher();
        g_serviceLog.dispatcherError = GetLastError();
        g_serviceLog.dispatcherResult = bResult;
    }
    g_serviceLog.stateAfterDispatcher = service.m_status.dwCurrentState;
    return (int)service.m_status.dwWin32ExitCode;
}

// ---- What holds for every run ----------------------------------------------------------

// What holds for every status report of every run: only the state and the exit code vary.
inline void ExpectFixedMembers(const sim::World& world)
{
    for (const sim::StatusReport& r : world.StatusReports()) {
        SCOPED_TRACE(Describe(r));
        EXPECT_EQ(r.status.dwServiceType, DWORD(SERVICE_WIN32_OWN_PROCESS));
        EXPECT_EQ(r.status.dwControlsAccepted, DWORD(SERVICE_ACCEPT_STOP));
        EXPECT_EQ(r.status.dwServiceSpecificExitCode, 0u);
        EXPECT_EQ(r.status.dwCheckPoint, 0u);
        EXPECT_EQ(r.status.dwWaitHint, 0u);
    }
}

// What holds for every event of the framework: its type as the events table gives it,
// category 0, no user SID, no raw data, the service's source, and no insertion strings for
// ids 103 to 108.
inline void ExpectPlainEvents(const sim::World& world, const std::string& source)
{
    for (const sim::Event& e : world.Events()) {
        SCOPED_TRACE("event " + std::to_string(e.id));
        EXPECT_EQ(e.type, product::EventType(e.id));
        EXPECT_EQ(e.category, 0);
        EXPECT_FALSE(e.hasSid);
        EXPECT_EQ(e.rawDataSize, 0u);
        EXPECT_FALSE(e.hasRawData);
        EXPECT_EQ(e.source, source);
        if (e.id >= 103) {
            EXPECT_TRUE(e.strings.empty());
        }
    }
}

// The order a controller must be able to rely on: SERVICE_STOPPED once and last, the state never
// going back to START_PENDING, and nothing but STOP_PENDING and STOPPED after a STOP_PENDING.
inline void ExpectOrderlyReports(const sim::World& world)
{
    std::vector<sim::StatusReport> reports = world.StatusReports();
    std::string all;
    for (const sim::StatusReport& r : reports) {
        all += Describe(r) + "; ";
    }
    SCOPED_TRACE("reports: " + all);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().status.dwCurrentState, DWORD(SERVICE_STOPPED));
    int stopped = 0;
    bool leftStart = false, stopping = false;
    for (const sim::StatusReport& r : reports) {
        DWORD s = r.status.dwCurrentState;
        stopped += s == SERVICE_STOPPED;
        if (s == SERVICE_START_PENDING) {
            EXPECT_FALSE(leftStart) << "START_PENDING reported after the service left it";
        } else {
            leftStart = true;
        }
        if (stopping) {
            EXPECT_TRUE(s == SERVICE_STOP_PENDING || s == SERVICE_STOPPED)
                << StateName(s) << " reported after STOP_PENDING";
        }
        stopping = stopping || s == SERVICE_STOP_PENDING;
    }
    EXPECT_EQ(stopped, 1);
}

// The test service as no run has touched it.
inline void ResetTestService()
{
    g_serviceConfig.Reset();
    g_serviceLog.Reset();
    g_eventPlan.clear();
}

// Each test starts from a fresh machine and a fresh test service.
class FrameworkTest : public ::testing::Test {
protected:
    void SetUp() override { ResetTestService(); }
};

// The same, for a test run under each control manager.
class FrameworkTestOnEach : public FrameworkTest,
                            public ::testing::WithParamInterface<unittest::ControlManager> {};

}  // namespace fwtest

#endif  // TOVRIN_TESTS_FRAMEWORK_TESTSERVICE_H
