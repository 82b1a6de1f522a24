// The services database behind the control manager's handles: what an installation writes,
// what a user who is not an administrator may open, and when a deleted service goes: once it
// no longer runs and its last handle is closed.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "World.h"
#include "sim_TestService.h"

namespace {

using simtest::kName;
using simtest::ResetTiny;
using simtest::TinyMain;

// The last part has to agree with kName apart from letter case, since the tests look for the entry
// under kName and for its key here.
const std::string kKey = std::string(sim::kServicesKey) + "\\Tiny";

// Returns an open handle that the caller must close, or NULL when the creation fails. The handle
// to the manager is closed before returning; the service handle stays valid without it. Callers
// read the last error of a failed creation after this function, so that successful close must
// leave the last error as it is.
SC_HANDLE Install(const char* name = kName)
{
    SC_HANDLE scm = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = CreateServiceA(
        scm, name, name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
        SERVICE_ERROR_NORMAL, "\"C:\\Tovrin\\tiny.exe\"", NULL, NULL, NULL, NULL, NULL);
    CloseServiceHandle(scm);
    return service;
}

class Services : public testing::Test {
protected:
    sim::World world;
};

TEST_F(Services, CreationRecordsTheEntryAndWritesItsKeyAsWindowsDoes)
{
    SC_HANDLE service = Install();
    ASSERT_NE(nullptr, service);
    CloseServiceHandle(service);
    // Looked up in lower case, while the entry below must carry the name exactly as it was given.
    const std::optional<sim::ServiceEntry> entry = world.GetService("tiny");
    ASSERT_TRUE(entry);
    EXPECT_EQ(kName, entry->name);
    EXPECT_EQ(kName, entry->displayName);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_ALL_ACCESS), entry->desiredAccess);
    EXPECT_EQ("\"C:\\Tovrin\\tiny.exe\"", entry->binaryPath);
    // Install passes NULL for these five arguments, and the entry notes for each that it was NULL
    // rather than empty.
    EXPECT_TRUE(entry->loadOrderGroupNull && entry->tagIdNull && entry->dependenciesNull &&
                entry->accountNull && entry->passwordNull);
    // The type decides which of the last two members is compared; the other one is just filler.
    struct Value {
        const char* name;
        DWORD type;
        std::string text;
        DWORD dword;
    };
    // ObjectName is not something Install passed: with a NULL account the creation itself writes
    // LocalSystem.
    for (const Value& v :
         {Value{"Type", REG_DWORD, "", SERVICE_WIN32_OWN_PROCESS},
          Value{"Start", REG_DWORD, "", SERVICE_AUTO_START},
          Value{"ErrorControl", REG_DWORD, "", SERVICE_ERROR_NORMAL},
          Value{"ImagePath", REG_EXPAND_SZ, "\"C:\\Tovrin\\tiny.exe\"", 0},
          Value{"DisplayName", REG_SZ, kName, 0}, Value{"ObjectName", REG_SZ, "LocalSystem", 0}}) {
        const std::optional<sim::RegValue> value = world.GetValue(kKey, v.name);
        ASSERT_TRUE(value) << v.name;
        EXPECT_EQ(v.type, value->type) << v.name;
        if (v.type == REG_DWORD) {
            EXPECT_EQ(v.dword, value->Dword()) << v.name;
            EXPECT_EQ(4u, value->data.size()) << v.name;
        } else {
            EXPECT_EQ(v.text, value->Text()) << v.name;
            EXPECT_EQ(0, value->data.back()) << v.name << " is stored with its terminator";
        }
    }
    SetLastError(0);
    // Differs from the existing name only in case and is refused as a duplicate. The check at the
    // end also shows that the failed attempt left no handle open.
    EXPECT_EQ(nullptr, Install("TINY"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_EXISTS), GetLastError());
    EXPECT_TRUE(world.OpenHandles().empty());
}

TEST_F(Services, UserWhoIsNotAnAdministratorGetsOnlyReadingRights)
{
    // Installed while the user still has the rights to do so; only then are they taken away.
    CloseServiceHandle(Install());
    world.SetAdministrator(false);
    // A row holds two separate checks, one for opening the manager and one for opening the
    // service. An error of 0 means that the open must succeed.
    struct Case {
        DWORD scmAccess;
        DWORD serviceAccess;
        DWORD scmError;
        DWORD serviceError;
    };
    // Rights are granted as a whole or not at all: SC_MANAGER_ALL_ACCESS includes the reading
    // rights, yet the open fails instead of giving a lesser handle.
    const std::vector<Case> cases = {
        {SC_MANAGER_CONNECT, SERVICE_QUERY_CONFIG, 0, 0},
        {GENERIC_READ, SERVICE_QUERY_STATUS | SERVICE_INTERROGATE, 0, 0},
        {SC_MANAGER_ENUMERATE_SERVICE, GENERIC_READ, 0, 0},
        {SC_MANAGER_ALL_ACCESS, SERVICE_QUERY_CONFIG, ERROR_ACCESS_DENIED, 0},
        {SC_MANAGER_CREATE_SERVICE, DELETE, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {SC_MANAGER_CONNECT, SERVICE_ALL_ACCESS, 0, ERROR_ACCESS_DENIED},
        {SC_MANAGER_CONNECT, SERVICE_START, 0, ERROR_ACCESS_DENIED},
    };
    // The services are opened through this handle and not through the one under test, so a row
    // whose manager open is refused can still check its service.
    SC_HANDLE reader = OpenSCManagerA(NULL, NULL, SC_MANAGER_CONNECT);
    ASSERT_NE(nullptr, reader);
    for (const Case& c : cases) {
        // Cleared before each open, because a success is expected to leave the 0 in place and an
        // error from the row before would spoil that check.
        SetLastError(0);
        SC_HANDLE scm = OpenSCManagerA(NULL, NULL, c.scmAccess);
        EXPECT_EQ(c.scmError, GetLastError()) << std::hex << c.scmAccess;
        EXPECT_EQ(c.scmError == 0, scm != nullptr) << std::hex << c.scmAccess;
        SetLastError(0);
        SC_HANDLE service = OpenServiceA(reader, kName, c.serviceAccess);
        EXPECT_EQ(c.serviceError, GetLastError()) << std::hex << c.serviceAccess;
        EXPECT_EQ(c.serviceError == 0, service != nullptr) << std::hex << c.serviceAccess;
        if (service != nullptr) {
            CloseServiceHandle(service);
        }
        if (scm != nullptr) {
            CloseServiceHandle(scm);
        }
    }
    SetLastError(0);
    // Only a reading right is asked for, so the error is about the missing name and not about
    // access.
    EXPECT_EQ(nullptr, OpenServiceA(reader, "Missing", SERVICE_QUERY_CONFIG));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST), GetLastError());
    CloseServiceHandle(reader);
    EXPECT_TRUE(world.OpenHandles().empty());
}

// A deleted service that does not run goes, with its key, when the last handle to it is
// closed; until then it opens, and a new one of its name cannot be created.
TEST_F(Services, DeletingAServiceThatDoesNotRunRemovesItOnceItsHandlesAreClosed)
{
    CloseServiceHandle(Install());
    SC_HANDLE scm = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    // Two handles to one service: this one may not delete, and later it is the last one that keeps
    // the marked service in place.
    SC_HANDLE query = OpenServiceA(scm, kName, SERVICE_QUERY_CONFIG);
    SC_HANDLE service = OpenServiceA(scm, kName, DELETE);
    SetLastError(0);
    EXPECT_FALSE(DeleteService(query)) << "without the DELETE right";
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    EXPECT_TRUE(DeleteService(service));
    // Stops the test if the entry is gone, since the next line reads through it.
    ASSERT_TRUE(world.GetService(kName));
    EXPECT_TRUE(world.GetService(kName)->markedForDelete);
    EXPECT_TRUE(world.KeyExists(kKey));
    SetLastError(0);
    // Deleting twice is an error of its own, even through a handle that has the DELETE right.
    EXPECT_FALSE(DeleteService(service));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE), GetLastError());
    SC_HANDLE again = OpenServiceA(scm, kName, SERVICE_QUERY_STATUS);
    EXPECT_NE(nullptr, again) << "a service marked for delete still opens";
    CloseServiceHandle(again);
    SetLastError(0);
    // The name is still taken, but the error says that the service is marked for delete, where a
    // live one gives ERROR_SERVICE_EXISTS.
    EXPECT_EQ(nullptr, Install());
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE), GetLastError());
    CloseServiceHandle(service);
    EXPECT_TRUE(world.GetService(kName)) << "one handle is still open";
    // The last handle to the service, as the one in again was closed above. The manager's handle
    // is still open and does not hold the service back.
    CloseServiceHandle(query);
    // Then it lingers a second: a new service of that name cannot be made yet.
    EXPECT_TRUE(world.GetService(kName)) << "gone at once";
    SetLastError(0);
    EXPECT_EQ(nullptr, Install());
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE), GetLastError());
    // The two steps find the exact moment: at 999 after the last close the entry is still there,
    // at 1000 it and its key are gone.
    world.AdvanceClock(999);
    EXPECT_TRUE(world.GetService(kName));
    world.AdvanceClock(1);
    EXPECT_FALSE(world.GetService(kName));
    EXPECT_FALSE(world.KeyExists(kKey));
    SetLastError(0);
    // The handle was closed above and does not become valid again when the entry goes.
    EXPECT_FALSE(CloseServiceHandle(service));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    CloseServiceHandle(scm);
    EXPECT_TRUE(world.OpenHandles().empty());
}

// Wine keeps the image path as REG_SZ; documented Windows as REG_EXPAND_SZ.
TEST_F(Services, WineKeepsTheImagePathAsPlainText)
{
    // Has to come before Install, because the image path is written during the creation.
    world.BehaveAsWine();
    CloseServiceHandle(Install());
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), world.GetValue(kKey, "ImagePath")->type);
    EXPECT_EQ("\"C:\\Tovrin\\tiny.exe\"", world.GetValue(kKey, "ImagePath")->Text());
}

TEST_F(Services, DeletingARunningServiceMarksItUntilItReportsStopped)
{
    ResetTiny();  // a service process that runs until it is stopped
    CloseServiceHandle(Install());
    // The body of the service is left as ResetTiny set it, and the process keeps running until the
    // stop is sent below.
    world.LaunchService(TinyMain);
    SC_HANDLE scm = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = OpenServiceA(scm, kName, DELETE);
    EXPECT_TRUE(DeleteService(service));
    // No handle to the service is open after this, so what keeps the entry and its key is the
    // running process alone.
    CloseServiceHandle(service);
    ASSERT_TRUE(world.GetService(kName));
    EXPECT_TRUE(world.GetService(kName)->markedForDelete);
    EXPECT_TRUE(world.KeyExists(kKey));
    // The new handle has to be closed again before the stop, or it would keep the entry after the
    // process has ended.
    service = OpenServiceA(scm, kName, DELETE);
    EXPECT_NE(nullptr, service) << "a service marked for delete still opens";
    SetLastError(0);
    EXPECT_FALSE(DeleteService(service));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE), GetLastError());
    CloseServiceHandle(service);
    CloseServiceHandle(scm);

    // The first second lets the service stop and main return. The entry's own second starts only
    // once the service has stopped, so one step does not cover both.
    world.SendControl(SERVICE_CONTROL_STOP);
    world.AdvanceClock(1000);
    EXPECT_TRUE(world.MainReturned());
    world.AdvanceClock(1000);  // the moment a deleted entry lingers
    EXPECT_FALSE(world.GetService(kName));
    EXPECT_FALSE(world.KeyExists(kKey));
    EXPECT_TRUE(world.OpenHandles().empty());
}

}  // namespace
