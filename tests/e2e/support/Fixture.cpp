// The fixture every group of Wine tests derives from.
#include "WineHarness.h"

#include "HarnessInternal.h"

namespace wine {

using namespace detail;

// ---- The fixture ----------------------------------------------------------------------------

namespace {

// Why the group cannot run, or empty when its set-up worked. SetUpTestSuite writes it and SetUp
// turns it into a failure of each test.
std::string g_suiteSetupError;

}  // namespace

void WineTest::SetUpTestSuite()
{
    g_suiteSetupError.clear();
    for (const char* tool : {"svcctl", "procs", "evtmsg"}) {
        if (!fs::exists(Paths::Tool(tool))) {
            g_suiteSetupError = Paths::Tool(tool) + " is missing: build the Windows configuration";
            return;
        }
    }
    ::testing::AssertionResult up = Prefix::EnsureUp();
    if (!up) {
        g_suiteSetupError = std::string("the Wine prefix is not up: ") + up.message();
        return;
    }

    // A fresh copy of the product for the group.
    KillProcessesNamed(product::kExeName);
    std::error_code ec;
    // The error is not examined: the copies below overwrite what is left, and their own result
    // decides.
    fs::remove_all(InstallDirUnix(), ec);
    for (const char* file : {product::kExeName, "KVERROR.dll"}) {
        ::testing::AssertionResult copied =
            CopyIntoPrefix(Paths::DistDir() + "/" + file, std::string(kInstallDir) + "\\" + file);
        if (!copied) {
            g_suiteSetupError = std::string(copied.message()) + " (run make dist)";
            return;
        }
    }
}

void WineTest::SetUp()
{
    if (!g_suiteSetupError.empty()) {
        // A fatal failure here makes the test framework skip the test body, so no test runs
        // against a half-made installation.
        GTEST_FAIL() << g_suiteSetupError;
    }
}

void WineTest::TearDown()
{
    // Goes from the newest to the oldest, so a service is stopped before those that were tracked
    // ahead of it.
    for (auto name = m_services.rbegin(); name != m_services.rend(); ++name) {
        SvcResult query = svcctl::Query(*name);
        if (!query.ok || !query.status) {
            continue;  // already gone
        }
        if (query.status->state != kStopped) {
            svcctl::Stop(*name);
            SvcResult stopped = svcctl::Wait(*name, kStopped, 30s);
            // A service that has not stopped within 30 seconds loses its process instead. The pid
            // is the one from the query before the stop, and 0 means there is no process to kill.
            if (!stopped.ok && query.status->pid != 0) {
                KillProcess(query.status->pid);
                svcctl::Wait(*name, kStopped, 10s);
            }
        }
        svcctl::Delete(*name);
    }
    m_services.clear();
    // Comes after the services, so that they get to stop through their control requests before
    // processes are killed by name.
    for (const std::string& exe : m_processNames) {
        KillProcessesNamed(exe);
    }
}

std::string WineTest::ProductExe()
{
    return std::string(kInstallDir) + "\\" + product::kExeName;
}

std::string WineTest::InstallDirUnix()
{
    return Paths::UnixPathOf(kInstallDir);
}

SvcResult WineTest::CreateService(const std::string& name, const std::string& binPath)
{
    SvcResult created = svcctl::Create(name, binPath);
    // A failed create is not tracked: the name could belong to a service that was there before,
    // and TearDown would delete it.
    if (created.ok) {
        TrackService(name);
    }
    return created;
}

void WineTest::TrackService(const std::string& name)
{
    // A service that is created through CreateService and also tracked by the test is still
    // stopped and deleted once.
    if (std::find(m_services.begin(), m_services.end(), name) == m_services.end()) {
        m_services.push_back(name);
    }
}

void WineTest::TrackProcessName(const std::string& exe)
{
    m_processNames.insert(exe);
}

}  // namespace wine
