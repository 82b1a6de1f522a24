// What the simulator keeps of what happened, which the product tests read: the call record with
// each call's arguments, result and thread; the status reports; the process table; the handle
// table; the event log's entries; the services database's entries. What Windows answers to the
// same calls is the contract suite's.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "World.h"
#include "sim_TestService.h"

namespace {

using simtest::g_tiny;
using simtest::kName;
using simtest::ResetTiny;
using simtest::TinyMain;

// SetUp puts this file and the folder below into the world. A launch needs both, because it fails
// when the program named in the command line is no file of the world or the folder is not known.
const char kPerl[] = "C:\\Perl\\bin\\perl.exe";
const char kDir[] = "C:\\Tovrin\\Quenvar";

// Launches `line` in `dir` the way the supervisor does.
BOOL Launch(const std::string& line, const char* dir, PROCESS_INFORMATION* pi,
            const char* title = "sdr.pl")
{
    // CreateProcessA takes a pointer to writable characters, so the line is copied into a buffer
    // of its own and ended with a zero by hand, since the iterators of a std::string leave the
    // terminator out.
    std::vector<char> commandLine(line.begin(), line.end());
    commandLine.push_back('\0');
    // Room for a title of 31 characters and its terminator; strcpy checks no length, so a longer
    // title must not be passed. The array dies when Launch returns, which is what makes the later
    // check of the recorded title a check that the text was copied.
    char szTitle[32];
    std::strcpy(szTitle, title);
    STARTUPINFOA si;
    // Zeroing gives each field not set below a known value; ChildRecordKeepsWhatItWasStartedWith
    // relies on it when it expects dwFlags to be 0.
    std::memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    si.lpTitle = szTitle;
    // With NULL as application name the program is taken from the command line. TRUE lets the
    // child inherit handles, and the zero flags and NULL environment are what the child record is
    // later compared with.
    return CreateProcessA(NULL, commandLine.data(), NULL, NULL, TRUE, 0, NULL, dir, &si, pi);
}

// Google Test builds a new fixture object for each test, so each one starts with a world whose
// call record, process table and handle numbers are fresh.
class Record : public testing::Test {
protected:
    void SetUp() override
    {
        // g_tiny is a global and outlives the world, so hooks set by an earlier test would still
        // be there if they were not reset before each test.
        ResetTiny();
        world.AddFile(kPerl);
        world.AddDirectory(kDir);
    }

    sim::World world;
};

TEST_F(Record, RegistryCallsAreRecordedWithTheirArgumentsAndResult)
{
    // The value is put in place through the world and not through the registry API, so it adds no
    // entry to the call record compared below.
    world.SetDword("HKLM\\SOFTWARE\\Tovrin Systems\\Probe", "Start", 2);
    HKEY h = NULL;
    RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tovrin Systems\\Probe", 0, KEY_QUERY_VALUE, &h);
    DWORD value = 0;
    // The size goes in as the room in `value` and comes out as the bytes written. It is 4 both
    // ways for a DWORD, and the record shows it as &4.
    DWORD size = 4;
    RegQueryValueExA(h, "Start", NULL, NULL, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(h);
    std::vector<std::string> texts;
    for (const sim::Call& call : world.Calls()) {
        texts.push_back(call.Text());
    }
    // The whole list is compared, so an extra call would fail the test as well as a missing one.
    // KEY_QUERY_VALUE is 1, hence the fourth argument of the open, and the key it hands out
    // appears as h1 in all three calls.
    const std::vector<std::string> expected = {
        "RegOpenKeyExA(HKLM, \"SOFTWARE\\Tovrin Systems\\Probe\", 0, 1, h1) = 0",
        "RegQueryValueExA(h1, \"Start\", NULL, NULL, &, &4) = 0",
        "RegCloseKey(h1) = 0",
    };
    EXPECT_EQ(expected, texts);
}

// Each report is kept whole, with the handle it came through and the thread that made it: the
// service thread is 2.
TEST_F(Record, EachStatusReportIsKeptWholeWithItsHandleAndThread)
{
    g_tiny.notes = true;
    world.LaunchService(TinyMain);
    // Stops the test here if there is no note, since indexing an empty vector on the next line
    // would be undefined.
    ASSERT_FALSE(world.Calls("KVerror_OutputToFile").empty());
    EXPECT_EQ(2, world.Calls("KVerror_OutputToFile")[0].thread) << "ServiceMain's note";
    const std::vector<sim::StatusReport> reports = world.StatusReports();
    ASSERT_EQ(1u, reports.size());
    // A reference into `reports`, which is the test's own copy and must stay in scope as long as
    // `s` is used.
    const SERVICE_STATUS& s = reports[0].status;
    EXPECT_EQ(static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS), s.dwServiceType);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), s.dwCurrentState);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_ACCEPT_STOP), s.dwControlsAccepted);
    EXPECT_EQ(2, reports[0].thread);
    EXPECT_EQ(world.Calls("RegisterServiceCtrlHandlerA")[0].result, reports[0].handle);
    // The numbers are the SERVICE_STATUS fields in order: 16 is SERVICE_WIN32_OWN_PROCESS, 4 is
    // SERVICE_RUNNING and 1 is SERVICE_ACCEPT_STOP; the exit codes, check point and wait hint are
    // 0.
    EXPECT_EQ("SetServiceStatus(" + reports[0].handle + ", {16, 4, 1, 0, 0, 0, 0}) = 1",
              world.Calls("SetServiceStatus")[0].Text());
    // The service has reported running and not stopped, so main is still inside the control
    // dispatcher.
    EXPECT_FALSE(world.MainReturned());
}

// A report the platform refused is in the call record, and not among the reports.
TEST_F(Record, RefusedStatusReportIsACallButNoReport)
{
    // The hook makes a report of its own ahead of the tiny service's, through the value 0x77,
    // which no RegisterServiceCtrlHandlerA call returned.
    g_tiny.beforeRunning = [] {
        SERVICE_STATUS status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 0, 0, 0, 0, 0};
        SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(0x77), &status);
    };
    world.LaunchService(TinyMain);
    // The first call is the hook's and fails with 0; the second is the service's own.
    EXPECT_EQ(2u, world.Calls("SetServiceStatus").size());
    EXPECT_EQ("0", world.Calls("SetServiceStatus")[0].result);
    // Both calls said SERVICE_RUNNING, so the state alone cannot tell them apart; it is the single
    // entry that shows the refused one was left out.
    EXPECT_EQ(std::vector<DWORD>{SERVICE_RUNNING}, world.ReportedStates());
}

// A launch that failed leaves no record.
TEST_F(Record, ChildRecordKeepsWhatItWasStartedWith)
{
    PROCESS_INFORMATION pi;
    // The path lacks the bin folder, so no such file exists and the launch fails. The count of one
    // child further down shows that this attempt left nothing in the table.
    ASSERT_FALSE(Launch("\"C:\\Perl\\perl.exe\" x", kDir, &pi));
    const std::string line = "\"C:\\Perl\\bin\\perl.exe\" \"C:\\Tovrin\\Quenvar\\qdaemon.pl\"";
    ASSERT_TRUE(Launch(line, kDir, &pi, "qdaemon.pl"));
    const std::vector<sim::Process> children = world.Processes();
    ASSERT_EQ(1u, children.size());
    const sim::Process& p = children[0];
    EXPECT_EQ(pi.dwProcessId, p.pid);
    EXPECT_EQ(pi.dwThreadId, p.tid);
    EXPECT_TRUE(p.applicationNameNull);
    EXPECT_EQ(line, p.commandLine);
    EXPECT_EQ(kPerl, p.imagePath);
    EXPECT_EQ(kDir, p.currentDirectory);
    EXPECT_FALSE(p.currentDirectoryNull);
    EXPECT_EQ("qdaemon.pl", p.title) << "the title is copied, not pointed to";
    EXPECT_EQ(static_cast<DWORD>(sizeof(STARTUPINFOA)), p.startup.cb);
    EXPECT_EQ(0u, p.startup.dwFlags);
    EXPECT_TRUE(p.inheritHandles);
    EXPECT_EQ(0u, p.creationFlags);
    EXPECT_TRUE(p.environmentNull && p.processAttributesNull && p.threadAttributesNull);
    EXPECT_TRUE(p.alive);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    EXPECT_EQ(1u, world.LiveProcesses().size()) << "closing the handles leaves the child";
}

// How each child ended: by itself (its own exit code, a later TerminateProcess refused), by
// TerminateProcess (once or twice), or not at all when the call came through a handle that
// was no process handle.
TEST_F(Record, ProcessTableRecordsHowEachChildEnded)
{
    // What happens to the child before the TerminateProcess call whose effect is examined.
    enum class Before { Nothing, ExitedByItself, Terminated, HandleClosed, ThreadHandle };
    struct Case {
        const char* name;
        Before before;
        // The state expected in the table after that call. A child that ended by itself is neither
        // alive nor terminated, so the two flags are not opposites.
        bool alive;
        bool terminated;
    };
    const std::vector<Case> cases = {
        {"live child", Before::Nothing, false, true},
        {"child that ended by itself", Before::ExitedByItself, false, false},
        {"child already terminated", Before::Terminated, false, true},
        {"closed process handle", Before::HandleClosed, true, false},
        {"thread handle", Before::ThreadHandle, true, false},
    };
    for (const Case& c : cases) {
        PROCESS_INFORMATION pi;
        ASSERT_TRUE(Launch("\"C:\\Perl\\bin\\perl.exe\" x", kDir, &pi));
        HANDLE target = pi.hProcess;
        switch (c.before) {
            case Before::Nothing:
                break;
            case Before::ExitedByItself:
                // The code 3 differs from the 9 and the 0 that the TerminateProcess calls pass, so
                // the exit code check can tell whose value was kept.
                world.ExitChild(pi.dwProcessId, 3);
                break;
            case Before::Terminated:
                TerminateProcess(pi.hProcess, 9);
                break;
            case Before::HandleClosed:
                CloseHandle(pi.hProcess);
                break;
            case Before::ThreadHandle:
                target = pi.hThread;
                break;
        }
        // The result is not looked at here, only what the call leaves in the table.
        TerminateProcess(target, 0);
        // One world serves all the cases and ended children stay in its table, so the child of
        // this case is the last entry.
        const sim::Process p = world.Processes().back();
        EXPECT_EQ(c.alive, p.alive) << c.name;
        EXPECT_EQ(c.terminated, p.terminated) << c.name;
        if (c.before == Before::ExitedByItself) {
            EXPECT_EQ(3u, p.exitCode) << c.name << ": the exit code is the child's own";
        }
        // After a refused handle the child still runs. It is ended here so that the check after
        // the loop finds no live process.
        if (c.alive) {
            world.ExitChild(pi.dwProcessId);
        }
        CloseHandle(pi.hThread);
        // In the closed handle case this is a second close, which fails without touching another
        // handle, because values are not given again.
        CloseHandle(pi.hProcess);
    }
    EXPECT_TRUE(world.LiveProcesses().empty());
}

// Handles are numbered from 1 in the order they are given, listed with their kind until they
// are closed, and never given again, so that a use of a closed handle always fails.
TEST_F(Record, HandlesAreTrackedUntilClosedAndNeverReused)
{
    // insert().second is false for a value already in the set, so each insert below is also a
    // check that the handle is new.
    std::set<HANDLE> seen;
    std::vector<PROCESS_INFORMATION> launched(3);
    for (PROCESS_INFORMATION& pi : launched) {
        ASSERT_TRUE(Launch("\"C:\\Perl\\bin\\perl.exe\" x", kDir, &pi));
        EXPECT_TRUE(seen.insert(pi.hProcess).second);
        EXPECT_TRUE(seen.insert(pi.hThread).second);
    }
    // Three children with a process handle and a thread handle each make six.
    EXPECT_EQ(6u, world.OpenHandles().size());
    for (PROCESS_INFORMATION& pi : launched) {
        EXPECT_TRUE(CloseHandle(pi.hThread));
    }
    // A copy of the table as it is now. It is not changed by the launch and the closes that
    // follow, so open[0] can still be read at the end.
    const std::vector<sim::OpenHandle> open = world.OpenHandles();
    ASSERT_EQ(3u, open.size());
    for (const sim::OpenHandle& h : open) {
        EXPECT_EQ("process", h.kind);
        EXPECT_NE(std::string::npos, h.what.find("perl.exe")) << h.what;
    }
    PROCESS_INFORMATION later;
    // Launched while three thread handle values are free; a table that reused them would hand one
    // out here and the insert would fail.
    ASSERT_TRUE(Launch("\"C:\\Perl\\bin\\perl.exe\" x", kDir, &later));
    EXPECT_TRUE(seen.insert(later.hProcess).second) << "a closed handle's value is not given again";
    EXPECT_TRUE(seen.insert(later.hThread).second);
    EXPECT_EQ("h1", open[0].handle);
    CloseHandle(later.hThread);
    CloseHandle(later.hProcess);
    for (PROCESS_INFORMATION& pi : launched) {
        CloseHandle(pi.hProcess);
    }
    EXPECT_TRUE(world.OpenHandles().empty());
}

// Every kind of handle leaves the table when it is closed; a handle closed already, or a value
// the table never gave out, is no handle.
TEST_F(Record, ClosedHandlesOfEveryKindLeaveTheTable)
{
    world.SetDword("HKLM\\SOFTWARE\\Tovrin Systems\\Probe", "Start", 2);
    HKEY key = NULL;
    // The next calls open one handle of each of four kinds: a key, the service control manager, a
    // service and an event source.
    RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tovrin Systems\\Probe", 0, KEY_QUERY_VALUE, &key);
    SC_HANDLE scm = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = CreateServiceA(
        scm, kName, kName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
        SERVICE_ERROR_NORMAL, "\"C:\\Tovrin\\tiny.exe\"", NULL, NULL, NULL, NULL, NULL);
    HANDLE source = RegisterEventSourceA(NULL, "Tovrin Content Manager");
    // A set, so that the check depends neither on the order of the table nor on how many handles a
    // kind has.
    std::set<std::string> kinds;
    for (const sim::OpenHandle& h : world.OpenHandles()) {
        kinds.insert(h.kind);
    }
    EXPECT_EQ((std::set<std::string>{"key", "scm", "service", "eventsource"}), kinds);
    RegCloseKey(key);
    // The registry functions return the error code itself, so it is compared directly and not read
    // with GetLastError.
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(key));
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(reinterpret_cast<HKEY>(0x4242)))
        << "a value the table never gave out";
    CloseServiceHandle(service);
    CloseServiceHandle(scm);
    DeregisterEventSource(source);
    EXPECT_TRUE(world.OpenHandles().empty());
}

// Three reports are made and two are kept, because the last one comes after the source has been
// closed.
TEST_F(Record, EventLogKeepsEachReportAsMadeThroughAnOpenSource)
{
    HANDLE h = RegisterEventSourceA(NULL, "Tovrin Content Manager");
    ASSERT_NE(nullptr, h);
    // ReportEventA reads only as many entries as its string count says: one for event 100 and none
    // for event 104, although both calls pass this same array.
    const char* strings[3] = {"Tovrin Content Manager", NULL, NULL};
    EXPECT_TRUE(ReportEventA(h, EVENTLOG_INFORMATION_TYPE, 0, 100, NULL, 1, 0, strings, NULL));
    EXPECT_TRUE(ReportEventA(h, EVENTLOG_ERROR_TYPE, 0, 104, NULL, 0, 0, strings, NULL));
    EXPECT_TRUE(DeregisterEventSource(h));
    EXPECT_FALSE(ReportEventA(h, EVENTLOG_ERROR_TYPE, 0, 106, NULL, 0, 0, strings, NULL));

    const std::vector<sim::Event> events = world.Events();
    ASSERT_EQ(2u, events.size()) << "a refused report is not kept";
    EXPECT_EQ(EVENTLOG_INFORMATION_TYPE, events[0].type);
    EXPECT_EQ(100u, events[0].id);
    EXPECT_EQ("Tovrin Content Manager", events[0].source);
    EXPECT_EQ(std::vector<std::string>{"Tovrin Content Manager"}, events[0].strings);
    EXPECT_FALSE(events[0].hasSid || events[0].hasRawData);
    EXPECT_TRUE(events[1].strings.empty()) << "only as many strings as the count says";
    EXPECT_EQ("The Tovrin Content Manager service was installed.\r\n",
              world.RenderEvent(events[0]));
    // Counts the registrations made, not the sources open now: it stays 1 after the source is
    // closed, while the handle table is empty.
    EXPECT_EQ(1, world.EventSourceRegistrations());
    EXPECT_TRUE(world.OpenHandles().empty());
}

// The entry is read after both handles are closed, which shows that it belongs to the services
// database and not to the handle that created it.
TEST_F(Record, ServiceEntryKeepsWhatCreateServiceAWasGiven)
{
    SC_HANDLE scm = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = CreateServiceA(
        scm, kName, kName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
        SERVICE_ERROR_NORMAL, "\"C:\\Tovrin\\tiny.exe\"", NULL, NULL, NULL, NULL, NULL);
    ASSERT_NE(nullptr, service);
    CloseServiceHandle(service);
    CloseServiceHandle(scm);
    // GetService returns an empty optional for a name it does not find, so the ASSERT must come
    // before the entry is read.
    const std::optional<sim::ServiceEntry> entry = world.GetService("tiny");
    ASSERT_TRUE(entry) << "found in another letter case";
    EXPECT_EQ(kName, entry->name);
    EXPECT_EQ(kName, entry->displayName);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_ALL_ACCESS), entry->desiredAccess);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS), entry->serviceType);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_AUTO_START), entry->startType);
    EXPECT_EQ("\"C:\\Tovrin\\tiny.exe\"", entry->binaryPath);
    // These are the five NULLs at the end of the CreateServiceA call, each remembered as having
    // been NULL.
    EXPECT_TRUE(entry->loadOrderGroupNull && entry->tagIdNull && entry->dependenciesNull &&
                entry->accountNull && entry->passwordNull);
    EXPECT_FALSE(entry->markedForDelete);
}

}  // namespace
