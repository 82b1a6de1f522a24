// advapi32: the services database and the control manager's handles. Each entry also has its
// key under HKLM\SYSTEM\CurrentControlSet\Services; an entry marked for delete goes, with its
// key, once its service no longer runs and no handle to it is open (an open console keeps it
// for as long as it is open), and then only a moment later: Windows' own tests wait a second
// after the last handle is closed before a service of that name can be made again.
#include "Internal.h"

namespace sim {

using namespace detail;

// ---- The services database -----------------------------------------------------------------

void World::Impl::PurgeDeletedServices()
{
    // The index moves only when an entry stays: erasing shifts the next entry into slot i, which
    // must be looked at too.
    for (size_t i = 0; i < services.size();) {
        ServiceEntry& entry = services[i];
        // A goneAt of 0 means no removal is scheduled. Otherwise it is the moment from which the
        // entry may go, so an entry with goneAt equal to now is already due.
        if (entry.goneAt == 0 || now < entry.goneAt) {
            i++;
            continue;
        }
        if (OpenServiceHandles(entry.name)) {
            entry.goneAt = 0;  // opened again meanwhile: it goes once that handle is closed
            i++;
            continue;
        }
        // Copied, since the reference into services no longer names this entry after the erase,
        // and the name is still needed to find its key.
        const std::string name = entry.name;
        services.erase(services.begin() + static_cast<long>(i));
        if (Key* key = FindPath(std::string(kServicesKey) + "\\" + name)) {
            RemoveKey(key);
        }
    }
}

// Tells whether some handle still keeps the service of this name in the database, ignoring case. A
// closed record does not count, nor does one whose owning process has ended its main; a handle
// without an owner counts until it is closed.
bool World::Impl::OpenServiceHandles(const std::string& name) const
{
    for (const auto& h : handles) {
        const bool processEnded = h.second.owner != nullptr && h.second.owner->mainEnded;
        if (h.second.open && !processEnded && h.second.kind == "service" &&
            EqualNoCase(h.second.service, name)) {
            return true;
        }
    }
    return false;
}

// Finds an entry by name, ignoring case, or returns null. It purges first, so an entry whose time
// has come is never returned, while a marked one that still lingers is. The pointer leads into
// services: adding or removing an entry can spoil it, and so can another call of this method,
// because of the purge.
ServiceEntry* World::Impl::FindService(const std::string& name)
{
    PurgeDeletedServices();
    for (ServiceEntry& entry : services) {
        if (EqualNoCase(entry.name, name)) {
            return &entry;
        }
    }
    return nullptr;
}

void World::Impl::WriteServiceKey(const ServiceEntry& entry)
{
    Key* key = CreatePath(std::string(kServicesKey) + "\\" + entry.name);
    // Registry DWORDs are stored lowest byte first: 0x110 becomes 10 01 00 00.
    auto dword = [](DWORD v) {
        return std::vector<BYTE>{static_cast<BYTE>(v), static_cast<BYTE>(v >> 8),
                                 static_cast<BYTE>(v >> 16), static_cast<BYTE>(v >> 24)};
    };
    // The closing zero is part of the stored data, so "abc" takes 4 bytes.
    auto text = [](const std::string& s) {
        std::vector<BYTE> bytes(s.begin(), s.end());
        bytes.push_back(0);
        return bytes;
    };
    SetKeyValue(key, "Type", REG_DWORD, dword(entry.serviceType));
    SetKeyValue(key, "Start", REG_DWORD, dword(entry.startType));
    SetKeyValue(key, "ErrorControl", REG_DWORD, dword(entry.errorControl));
    SetKeyValue(key, "ImagePath", wine ? REG_SZ : REG_EXPAND_SZ, text(entry.binaryPath));
    SetKeyValue(key, "DisplayName", REG_SZ, text(entry.displayName));
    // Only a null account becomes LocalSystem; an account given as an empty string is written as
    // empty.
    SetKeyValue(key, "ObjectName", REG_SZ,
                text(entry.accountNull ? std::string("LocalSystem") : entry.account));
}

// A run counts from the time it is dispatching until it is stopped. A process that has not reached
// its dispatcher does not hold up a delete.
bool World::Impl::ServiceRunning(const std::string& name) const
{
    for (const auto& run : runs) {
        if (run->dispatching && !run->stopped && EqualNoCase(run->serviceName, name)) {
            return true;
        }
    }
    return false;
}

// Schedules the removal of a marked entry once nothing holds it; PurgeDeletedServices does the
// erasing later. Null is accepted, so callers can pass the result of FindService straight in. With
// two handles open, closing the first changes nothing and closing the second sets goneAt. A goneAt
// already set is left alone, so repeated calls don't push the moment back.
void World::Impl::DeleteMarkedService(ServiceEntry* entry)
{
    if (entry == nullptr || !entry->markedForDelete || entry->goneAt != 0 ||
        ServiceRunning(entry->name) || OpenServiceHandles(entry->name)) {
        return;  // the entry stays until the last handle to it is closed
    }
    entry->goneAt = now + kDeletedServiceLinger;
}

// The service of `run` no longer runs: an entry marked for delete goes now.
void World::Impl::EndServiceRun(ProcessRun* run)
{
    // The run must already be stopped or no longer dispatching here, or ServiceRunning still
    // counts it and nothing is scheduled.
    DeleteMarkedService(FindService(run->serviceName));
}

void World::Impl::EndProcess(ProcessRun* run)
{
    // This comes first: the handles the process leaves open would otherwise keep its marked
    // services in the database.
    CloseProcessHandles(run);
    // The names are gathered before any lookup, because FindService may erase from services, which
    // would break a loop running over it. A name purged in between just gives null below.
    std::vector<std::string> marked;
    for (const ServiceEntry& entry : services) {
        if (entry.markedForDelete) {
            marked.push_back(entry.name);
        }
    }
    for (const std::string& name : marked) {
        DeleteMarkedService(FindService(name));
    }
}

// ---- The test's side ------------------------------------------------------------------------

void World::AddService(const ServiceEntry& entry)
{
    // The entry goes in as given, with no access or duplicate check, and its key is written along
    // with it so that database and registry agree.
    Locked l;
    l.w.services.push_back(entry);
    l.w.WriteServiceKey(entry);
}

std::optional<ServiceEntry> World::GetService(const std::string& name) const
{
    // The caller gets a copy, which later calls don't change. A service marked for delete is still
    // reported until it is purged; its markedForDelete tells the difference.
    Locked l;
    l.w.PurgeDeletedServices();
    if (ServiceEntry* entry = l.w.FindService(name)) {
        return *entry;
    }
    return std::nullopt;
}

void World::SetAdministrator(bool admin)
{
    Locked l;
    // This is consulted when a handle is opened. Handles already open keep the access they were
    // granted.
    l.w.admin = admin;
}

}  // namespace sim

using namespace sim::detail;

namespace {

// What a caller who is not an administrator is granted.
constexpr DWORD kUserScmRights =
    SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL;
// Reading and interrogating only: a request that includes starting, stopping, reconfiguring or
// deleting is refused as a whole, not trimmed to these rights.
constexpr DWORD kUserServiceRights = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS |
                                     SERVICE_ENUMERATE_DEPENDENTS | SERVICE_INTERROGATE |
                                     READ_CONTROL;
constexpr DWORD kGenericRights = GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL;

// Replaces the generic bits with the control manager's own rights and keeps the specific ones.
// GENERIC_READ alone gives 0x20014, which a plain user may have; GENERIC_WRITE gives 0x20022,
// whose SC_MANAGER_CREATE_SERVICE needs an administrator.
DWORD MapScmAccess(DWORD desired)
{
    DWORD access = desired & ~kGenericRights;
    if (desired & GENERIC_READ) {
        access |= READ_CONTROL | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
    }
    if (desired & GENERIC_WRITE) {
        access |= READ_CONTROL | SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG;
    }
    if (desired & GENERIC_EXECUTE) {
        access |= READ_CONTROL | SC_MANAGER_CONNECT | SC_MANAGER_LOCK;
    }
    if (desired & GENERIC_ALL) {
        access |= SC_MANAGER_ALL_ACCESS;
    }
    return access;
}

// The same for a service handle: GENERIC_READ gives 0x2008D. DELETE comes only from GENERIC_ALL or
// from being asked for by name, so a handle opened with GENERIC_WRITE can't be used for
// DeleteService.
DWORD MapServiceAccess(DWORD desired)
{
    DWORD access = desired & ~kGenericRights;
    if (desired & GENERIC_READ) {
        access |= READ_CONTROL | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
                  SERVICE_ENUMERATE_DEPENDENTS;
    }
    if (desired & GENERIC_WRITE) {
        access |= READ_CONTROL | SERVICE_CHANGE_CONFIG;
    }
    if (desired & GENERIC_EXECUTE) {
        access |= READ_CONTROL | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE |
                  SERVICE_USER_DEFINED_CONTROL;
    }
    if (desired & GENERIC_ALL) {
        access |= SERVICE_ALL_ACCESS;
    }
    return access;
}

// Renders a list of zero-terminated strings for the call's trace: "a\0b\0\0" becomes {"a", "b"},
// an empty list {} and a null pointer NULL. isNull keeps null apart from empty for the service
// entry.
std::string MultiString(const char* p, bool* isNull)
{
    *isNull = p == nullptr;
    if (p == nullptr) {
        return "NULL";
    }
    std::string text = "{";
    bool first = true;
    while (*p != '\0') {
        const std::string item = p;
        text += (first ? "\"" : ", \"") + item + "\"";
        first = false;
        // Steps over the item and its zero. The loop ends at an empty item, so a list with items
        // must end in two zeros.
        p += item.size() + 1;
    }
    return text + "}";
}

}  // namespace

SC_HANDLE WINAPI OpenSCManagerA(LPCSTR lpMachineName, LPCSTR lpDatabaseName, DWORD dwDesiredAccess)
{
    const std::optional<std::string> machine = ReadString(lpMachineName);
    const std::optional<std::string> database = ReadString(lpDatabaseName);
    ApiCall call("OpenSCManagerA");
    sim::World::Impl& w = call.w;
    call.Begin({Quote(machine), Quote(database), Num(dwDesiredAccess)});
    // The result text for a failure is set up front and replaced once the call succeeds.
    call.Result("NULL");
    DWORD error = 0;
    const DWORD access = MapScmAccess(dwDesiredAccess);
    // A planned outcome skips the checks below, and the error it supplied decides the result.
    if (call.Planned(&error)) {
    } else if (database && !EqualNoCase(*database, "ServicesActive")) {
        error = ERROR_DATABASE_DOES_NOT_EXIST;
    } else if (!w.admin && (access & ~kUserScmRights) != 0) {
        error = ERROR_ACCESS_DENIED;
    }
    if (error != 0) {
        return call.Fail(error, static_cast<SC_HANDLE>(nullptr));
    }
    void* h = w.NewHandle("scm", "ServicesActive");
    // Connecting is granted even when it was not asked for: a desired access of 0 still yields a
    // usable handle. CreateServiceA later checks the rights stored here.
    w.FindHandle(h, "scm")->access = access | SC_MANAGER_CONNECT;
    call.Result(w.RenderHandle(h));
    call.Leave();
    call.After();
    return static_cast<SC_HANDLE>(h);
}

SC_HANDLE WINAPI OpenServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, DWORD dwDesiredAccess)
{
    const std::optional<std::string> name = ReadString(lpServiceName);
    ApiCall call("OpenServiceA");
    sim::World::Impl& w = call.w;
    call.Begin({w.RenderHandle(hSCManager), Quote(name), Num(dwDesiredAccess)});
    call.Result("NULL");
    DWORD error = 0;
    const DWORD access = MapServiceAccess(dwDesiredAccess);
    sim::ServiceEntry* entry = nullptr;
    if (call.Planned(&error)) {
    } else if (w.FindHandle(hSCManager, "scm") == nullptr) {
        error = ERROR_INVALID_HANDLE;
    } else if (!name || name->empty()) {
        error = ERROR_INVALID_NAME;
    } else if ((entry = w.FindService(*name)) == nullptr) {
        // The name is looked up before the rights, so a plain user asking for full access to an
        // unknown service gets this error and not access denied.
        error = ERROR_SERVICE_DOES_NOT_EXIST;
    } else if (!w.admin && (access & ~kUserServiceRights) != 0) {
        error = ERROR_ACCESS_DENIED;
    }
    if (error != 0) {
        return call.Fail(error, static_cast<SC_HANDLE>(nullptr));
    }
    // The stored spelling of the name is used, not the caller's. A service marked for delete can
    // still be opened, which holds it in the database again.
    void* h = w.NewHandle("service", entry->name);
    HandleRec* rec = w.FindHandle(h, "service");
    rec->access = access;
    // The handle refers to its service by name, since a pointer into services would not survive
    // changes to it. DeleteService and CloseServiceHandle look the entry up afresh.
    rec->service = entry->name;
    call.Result(w.RenderHandle(h));
    call.Leave();
    call.After();
    return static_cast<SC_HANDLE>(h);
}

SC_HANDLE WINAPI CreateServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, LPCSTR lpDisplayName,
                                DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType,
                                DWORD dwErrorControl, LPCSTR lpBinaryPathName,
                                LPCSTR lpLoadOrderGroup, LPDWORD lpdwTagId, LPCSTR lpDependencies,
                                LPCSTR lpServiceStartName, LPCSTR lpPassword)
{
    const std::optional<std::string> name = ReadString(lpServiceName);
    const std::optional<std::string> display = ReadString(lpDisplayName);
    const std::optional<std::string> path = ReadString(lpBinaryPathName);
    const std::optional<std::string> group = ReadString(lpLoadOrderGroup);
    bool dependenciesNull;
    const std::string dependencies = MultiString(lpDependencies, &dependenciesNull);
    const std::optional<std::string> account = ReadString(lpServiceStartName);
    const std::optional<std::string> password = ReadString(lpPassword);

    ApiCall call("CreateServiceA");
    sim::World::Impl& w = call.w;
    call.Begin({w.RenderHandle(hSCManager), Quote(name), Quote(display), Num(dwDesiredAccess),
                Num(dwServiceType), Num(dwStartType), Num(dwErrorControl), Quote(path),
                Quote(group), Ptr(lpdwTagId), dependencies, Quote(account), Quote(password)});
    call.Result("NULL");
    DWORD error = 0;
    HandleRec* scm = w.FindHandle(hSCManager, "scm");
    // Without a display name the service name is shown instead, and it then takes part in the
    // duplicate check below.
    const std::string shown = display.value_or(name.value_or(""));
    if (call.Planned(&error)) {
    } else if (scm == nullptr) {
        error = ERROR_INVALID_HANDLE;
    } else if (!(scm->access & SC_MANAGER_CREATE_SERVICE)) {
        // Being an administrator is not asked again here: OpenSCManagerA gives a plain user no
        // handle with this right.
        error = ERROR_ACCESS_DENIED;
    } else if (!name || name->empty() || name->find_first_of("/\\") != std::string::npos) {
        error = ERROR_INVALID_NAME;
    } else if (!path) {
        error = ERROR_INVALID_PARAMETER;
    } else if (sim::ServiceEntry* existing = w.FindService(*name)) {
        // A deleted service keeps its name taken until it is purged, even after its last handle is
        // closed.
        error = existing->markedForDelete ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS;
    } else {
        w.PurgeDeletedServices();
        for (const sim::ServiceEntry& other : w.services) {
            // The display name must differ from the other services' display names and service
            // names alike. With a service "Foo" present, creating "Bar" with the display name
            // "foo" fails.
            if (EqualNoCase(other.displayName, shown) || EqualNoCase(other.name, shown)) {
                error = ERROR_DUPLICATE_SERVICE_NAME;
            }
        }
    }
    if (error != 0) {
        return call.Fail(error, static_cast<SC_HANDLE>(nullptr));
    }
    sim::ServiceEntry entry;
    entry.name = *name;
    entry.displayName = shown;
    entry.desiredAccess = dwDesiredAccess;
    entry.serviceType = dwServiceType;
    entry.startType = dwStartType;
    entry.errorControl = dwErrorControl;
    entry.binaryPath = *path;
    // The null flags are kept beside the texts because value_or("") below makes a null and an
    // empty string look the same. WriteServiceKey relies on accountNull.
    entry.loadOrderGroupNull = !group;
    entry.tagIdNull = lpdwTagId == nullptr;
    entry.dependenciesNull = dependenciesNull;
    entry.accountNull = !account;
    entry.passwordNull = !password;
    entry.account = account.value_or("");
    entry.password = password.value_or("");
    w.services.push_back(entry);
    w.WriteServiceKey(entry);
    void* h = w.NewHandle("service", entry.name);
    HandleRec* rec = w.FindHandle(h, "service");
    // The creator gets all the access it asked for; the right to create on the manager handle was
    // the only one needed.
    rec->access = MapServiceAccess(dwDesiredAccess);
    rec->service = entry.name;
    call.Result(w.RenderHandle(h));
    call.Leave();
    call.After();
    return static_cast<SC_HANDLE>(h);
}

// The entry is marked for delete; it goes once its service is not running and the last handle
// to it is closed (this one included), whichever comes last.
BOOL WINAPI DeleteService(SC_HANDLE hService)
{
    ApiCall call("DeleteService");
    sim::World::Impl& w = call.w;
    call.Begin({w.RenderHandle(hService)});
    call.Result("0");
    DWORD error = 0;
    HandleRec* rec = w.FindHandle(hService, "service");
    sim::ServiceEntry* entry = nullptr;
    if (call.Planned(&error)) {
    } else if (rec == nullptr) {
        error = ERROR_INVALID_HANDLE;
    } else if (!(rec->access & DELETE)) {
        error = ERROR_ACCESS_DENIED;
    } else if ((entry = w.FindService(rec->service)) == nullptr || entry->markedForDelete) {
        // An entry that is already gone and one marked earlier give the same error, so a second
        // DeleteService on a service fails.
        error = ERROR_SERVICE_MARKED_FOR_DELETE;
    }
    if (error != 0) {
        return call.Fail(error, FALSE);
    }
    entry->markedForDelete = true;
    // Usually this does nothing yet, because hService itself is still open; CloseServiceHandle
    // then schedules the removal. It takes effect here if the handle's owner has already ended.
    w.DeleteMarkedService(entry);
    call.Result("1");
    call.Leave();
    call.After();
    return TRUE;
}

BOOL WINAPI CloseServiceHandle(SC_HANDLE hSCObject)
{
    ApiCall call("CloseServiceHandle");
    sim::World::Impl& w = call.w;
    call.Begin({w.RenderHandle(hSCObject)});
    call.Result("0");
    DWORD error = 0;
    // No kind is asked for, since both manager and service handles are closed here; the kind is
    // checked below.
    HandleRec* rec = w.FindHandle(hSCObject, nullptr);
    if (call.Planned(&error)) {
    } else if (rec == nullptr || (rec->kind != "scm" && rec->kind != "service")) {
        error = ERROR_INVALID_HANDLE;
    }
    if (error != 0) {
        return call.Fail(error, FALSE);
    }
    // The handle must be marked closed before DeleteMarkedService runs, or it would count as open
    // and the service would stay. The record itself remains, so its service name can still be
    // read.
    rec->open = false;
    if (rec->kind == "service") {
        w.DeleteMarkedService(w.FindService(rec->service));
    }
    call.Result("1");
    call.Leave();
    call.After();
    return TRUE;
}
