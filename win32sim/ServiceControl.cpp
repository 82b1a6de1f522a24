// advapi32: the services database, the control manager's handles, and the dispatcher that
// connects a service process to the control manager. Each entry also has its key under
// HKLM\SYSTEM\CurrentControlSet\Services; an entry marked for delete goes, with its key,
// once its service no longer runs and no handle to it is open (an open console keeps it
// for as long as it is open), and then only a moment later: Windows' own tests wait a second
// after the last handle is closed before a service of that name can be made again.
#include "Internal.h"

namespace sim {
namespace detail {

// Writes the fields in the order SERVICE_STATUS declares them, so the text reads like an
// initializer of the structure.
std::string RenderStatus(const SERVICE_STATUS& s)
{
    return "{" + Num(s.dwServiceType) + ", " + Num(s.dwCurrentState) + ", " +
           Num(s.dwControlsAccepted) + ", " + Num(s.dwWin32ExitCode) + ", " +
           Num(s.dwServiceSpecificExitCode) + ", " + Num(s.dwCheckPoint) + ", " +
           Num(s.dwWaitHint) + "}";
}

}  // namespace detail

using namespace detail;

// ---- The services database -----------------------------------------------------------------

void World::Impl::PurgeDeletedServices()
{
    // The index moves on only past an entry that stays: erasing shifts the next entry into the
    // same place, and stepping there would skip it.
    for (size_t i = 0; i < services.size();) {
        ServiceEntry& entry = services[i];
        // Zero means that no removal is scheduled. Otherwise the entry goes at the first purge
        // where the clock has reached goneAt: with goneAt at 5000 it stays at 4999 and goes at
        // 5000.
        if (entry.goneAt == 0 || now < entry.goneAt) {
            i++;
            continue;
        }
        if (OpenServiceHandles(entry.name)) {
            entry.goneAt = 0;  // opened again meanwhile: it goes once that handle is closed
            i++;
            continue;
        }
        // Copied, because erase destroys the entry that holds the name and the registry path still
        // needs it.
        const std::string name = entry.name;
        services.erase(services.begin() + static_cast<long>(i));
        if (Key* key = FindPath(std::string(kServicesKey) + "\\" + name)) {
            RemoveKey(key);
        }
    }
}

// Tells whether a handle still holds the entry in the database. A handle owned by a process whose
// main has ended no longer counts, even if its record is still marked open; one without an owner
// counts for as long as it is open.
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

// Looks a service up without regard to case, after removing the entries whose time has come. The
// result points into the services container, and any later call may erase from it, so don't keep
// the pointer across another lookup or an insertion. An entry marked for delete is still found
// until it is purged.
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

// Mirrors an entry into the registry under the services key. It copies the values as they are now,
// so a later change to the entry reaches the registry only by another call.
void World::Impl::WriteServiceKey(const ServiceEntry& entry)
{
    Key* key = CreatePath(std::string(kServicesKey) + "\\" + entry.name);
    // REG_DWORD data is stored little-endian, lowest byte first: 0x00000110 becomes 10 01 00 00.
    auto dword = [](DWORD v) {
        return std::vector<BYTE>{static_cast<BYTE>(v), static_cast<BYTE>(v >> 8),
                                 static_cast<BYTE>(v >> 16), static_cast<BYTE>(v >> 24)};
    };
    // The terminating null belongs to the data of a registry string, so an empty string is stored
    // as one zero byte.
    auto text = [](const std::string& s) {
        std::vector<BYTE> bytes(s.begin(), s.end());
        bytes.push_back(0);
        return bytes;
    };
    SetKeyValue(key, "Type", REG_DWORD, dword(entry.serviceType));
    SetKeyValue(key, "Start", REG_DWORD, dword(entry.startType));
    SetKeyValue(key, "ErrorControl", REG_DWORD, dword(entry.errorControl));
    // The type of this value is one of the differences between the two platforms that the wine
    // flag selects.
    SetKeyValue(key, "ImagePath", wine ? REG_SZ : REG_EXPAND_SZ, text(entry.binaryPath));
    SetKeyValue(key, "DisplayName", REG_SZ, text(entry.displayName));
    // A null account means LocalSystem. The registry gets the name spelled out, while the entry
    // remembers the null in accountNull.
    SetKeyValue(key, "ObjectName", REG_SZ,
                text(entry.accountNull ? std::string("LocalSystem") : entry.account));
}

// A service counts as running from the moment its dispatcher connects until it reports
// SERVICE_STOPPED or the dispatch ends, whichever comes first.
bool World::Impl::ServiceRunning(const std::string& name) const
{
    for (const auto& run : runs) {
        if (run->dispatching && !run->stopped && EqualNoCase(run->serviceName, name)) {
            return true;
        }
    }
    return false;
}

// Schedules the removal of a marked entry but erases nothing; PurgeDeletedServices does that
// later. It is called after each event that may have been the last obstacle (the delete itself, a
// closed handle, a stopped service, an ended process) and does nothing while another obstacle
// remains. Null is accepted, so a failed lookup can be passed straight in. An entry already
// scheduled keeps its time, so repeated calls don't postpone it.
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
    DeleteMarkedService(FindService(run->serviceName));
}

// Releases what an ended process held in the services database. Both MainBody and Kill come
// through here, as does RunConsole, each after setting mainEnded.
void World::Impl::EndProcess(ProcessRun* run)
{
    // This comes before the entries are examined, since the handles of this process may be all
    // that kept a marked entry alive.
    CloseProcessHandles(run);
    // The names are collected first because FindService may erase entries, which would invalidate
    // the iteration over services.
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
    Locked l;
    // Nothing here refuses a name that is already present; lookups then return the earlier entry.
    l.w.services.push_back(entry);
    l.w.WriteServiceKey(entry);
}

// Returns a copy, so the caller can read it after the lock is released and the entry has changed
// or gone.
std::optional<ServiceEntry> World::GetService(const std::string& name) const
{
    Locked l;
    l.w.PurgeDeletedServices();
    if (ServiceEntry* entry = l.w.FindService(name)) {
        return *entry;
    }
    return std::nullopt;
}

// The flag is consulted when a handle is opened. Rights already granted to a handle stay with it:
// CreateServiceA and DeleteService go by the access stored in the handle, not by this flag.
void World::SetAdministrator(bool admin)
{
    Locked l;
    l.w.admin = admin;
}

// Set this before the process starts: a dispatcher that has already connected keeps the delivering
// thread it chose.
void World::BehaveAsWine(bool wine)
{
    Locked l;
    l.w.wine = wine;
}

bool World::BehavesAsWine() const
{
    Locked l;
    return l.w.wine;
}

// The numbers are the thread ids that HandlerBody (3) and MainBody (1) store in t_threadId, so the
// result can be compared with StatusReport::thread.
int World::HandlerThread() const
{
    return BehavesAsWine() ? 3 : 1;
}

// With this set, a service thread that reports SERVICE_STOPPED blocks inside SetServiceStatus
// until MainBody has seen main end. This gives a test the order in which main finishes before the
// service thread gets its last call back.
void World::HoldFinalReportUntilMainReturns(bool hold)
{
    Locked l;
    l.w.holdFinalReport = hold;
}

std::vector<StatusReport> World::StatusReports() const
{
    Locked l;
    return l.w.reports;
}

// Keeps the order of the reports and their repetitions: start pending reported twice and then
// running gives 2, 2, 4.
std::vector<DWORD> World::ReportedStates() const
{
    Locked l;
    std::vector<DWORD> states;
    for (const StatusReport& report : l.w.reports) {
        states.push_back(report.status.dwCurrentState);
    }
    return states;
}

}  // namespace sim

using namespace sim::detail;

namespace {

// What a caller who is not an administrator is granted.
constexpr DWORD kUserScmRights =
    SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL;
// Starting, stopping, reconfiguring and deleting are absent, so asking for any of them without
// administrator rights makes the whole open fail instead of granting less.
constexpr DWORD kUserServiceRights = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS |
                                     SERVICE_ENUMERATE_DEPENDENTS | SERVICE_INTERROGATE |
                                     READ_CONTROL;
constexpr DWORD kGenericRights = GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL;

// Replaces the generic bits by the specific rights they stand for, so that later checks need to
// test specific bits only. GENERIC_READ, for example, becomes 0x20014 (READ_CONTROL, enumerate,
// query lock status), which an ordinary user may have, while GENERIC_WRITE brings in
// SC_MANAGER_CREATE_SERVICE and is refused to one.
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

// The same translation for service handles. GENERIC_READ becomes 0x2008D, exactly the set in
// kUserServiceRights; GENERIC_EXECUTE adds start and stop and so needs an administrator. DELETE
// comes from an explicit request or from GENERIC_ALL, not from GENERIC_WRITE.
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

// Renders a list of strings that ends with an empty one: the bytes of a, null, b, null, null
// become {"a", "b"}. An empty list gives {}, and a null pointer gives NULL with isNull set, so the
// two stay distinguishable.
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
        // Steps over the item and its null: a five-character item moves p by 6, to the next item
        // or to the null that ends the list.
        p += item.size() + 1;
    }
    return text + "}";
}

}  // namespace

SC_HANDLE WINAPI OpenSCManagerA(LPCSTR lpMachineName, LPCSTR lpDatabaseName, DWORD dwDesiredAccess)
{
    // The caller's strings are copied before the ApiCall exists, so reading the product's memory
    // stays outside the platform's own locked work. The other entries that take strings do the
    // same.
    const std::optional<std::string> machine = ReadString(lpMachineName);
    const std::optional<std::string> database = ReadString(lpDatabaseName);
    ApiCall call("OpenSCManagerA");
    sim::World::Impl& w = call.w;
    call.Begin({Quote(machine), Quote(database), Num(dwDesiredAccess)});
    call.Result("NULL");
    DWORD error = 0;
    const DWORD access = MapScmAccess(dwDesiredAccess);
    // An outcome planned by the test takes precedence over the emulated checks. The branch is
    // empty because the error code has already come back through the pointer; the other entries
    // follow the same pattern.
    if (call.Planned(&error)) {
    } else if (database && !EqualNoCase(*database, "ServicesActive")) {
        // A null database name selects the default and passes; any other name than ServicesActive,
        // compared without case, ends here.
        error = ERROR_DATABASE_DOES_NOT_EXIST;
    } else if (!w.admin && (access & ~kUserScmRights) != 0) {
        error = ERROR_ACCESS_DENIED;
    }
    if (error != 0) {
        return call.Fail(error, static_cast<SC_HANDLE>(nullptr));
    }
    void* h = w.NewHandle("scm", "ServicesActive");
    // Connecting is granted with every successful open, so a request for 0 still yields a handle
    // with SC_MANAGER_CONNECT.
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
    // Assigned inside the chain of conditions below, once the handle and the name have passed
    // their checks. The order of the chain decides which error is reported when several apply.
    sim::ServiceEntry* entry = nullptr;
    if (call.Planned(&error)) {
    } else if (w.FindHandle(hSCManager, "scm") == nullptr) {
        error = ERROR_INVALID_HANDLE;
    } else if (!name || name->empty()) {
        error = ERROR_INVALID_NAME;
    } else if ((entry = w.FindService(*name)) == nullptr) {
        // An entry marked for delete can still be opened. If its removal was already scheduled,
        // the new handle makes the purge cancel it until that handle is closed.
        error = ERROR_SERVICE_DOES_NOT_EXIST;
    } else if (!w.admin && (access & ~kUserServiceRights) != 0) {
        error = ERROR_ACCESS_DENIED;
    }
    if (error != 0) {
        return call.Fail(error, static_cast<SC_HANDLE>(nullptr));
    }
    void* h = w.NewHandle("service", entry->name);
    HandleRec* rec = w.FindHandle(h, "service");
    rec->access = access;
    // The handle keeps the name as the database spells it, not a pointer to the entry, because
    // entries move and disappear while handles stay open.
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
    // The display name defaults to the service name. The empty fallback is not stored, because a
    // null name is rejected below before this value is used.
    const std::string shown = display.value_or(name.value_or(""));
    if (call.Planned(&error)) {
    } else if (scm == nullptr) {
        // Administrator status is not examined here: the right to create was settled when the
        // manager's handle was opened and is read from that handle.
        error = ERROR_INVALID_HANDLE;
    } else if (!(scm->access & SC_MANAGER_CREATE_SERVICE)) {
        error = ERROR_ACCESS_DENIED;
    } else if (!name || name->empty() || name->find_first_of("/\\") != std::string::npos) {
        // Slashes are refused in either direction; a backslash would also split the registry path
        // built from the name.
        error = ERROR_INVALID_NAME;
    } else if (!path) {
        error = ERROR_INVALID_PARAMETER;
    } else if (sim::ServiceEntry* existing = w.FindService(*name)) {
        // The caller can tell a name that is taken from one that will become free once the pending
        // delete completes.
        error = existing->markedForDelete ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS;
    } else {
        w.PurgeDeletedServices();
        for (const sim::ServiceEntry& other : w.services) {
            // The new display name may equal neither the display name nor the service name of
            // another entry. With a service Spooler shown as Print Spooler, both "spooler" and
            // "print spooler" are refused.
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
    // The entry records the access as the caller asked for it, generic bits included; the handle
    // below gets the translated rights.
    entry.desiredAccess = dwDesiredAccess;
    entry.serviceType = dwServiceType;
    entry.startType = dwStartType;
    entry.errorControl = dwErrorControl;
    entry.binaryPath = *path;
    // These flags keep null apart from an empty string, a difference that value_or("") removes
    // from the stored text.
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
    // The creator gets the access it asked for without the check against kUserServiceRights that
    // OpenServiceA makes.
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
        // The right must have been requested when the handle was opened or created.
        error = ERROR_ACCESS_DENIED;
    } else if ((entry = w.FindService(rec->service)) == nullptr || entry->markedForDelete) {
        // An entry already marked and one already gone give the same error, so a second delete
        // through any handle fails.
        error = ERROR_SERVICE_MARKED_FOR_DELETE;
    }
    if (error != 0) {
        return call.Fail(error, FALSE);
    }
    entry->markedForDelete = true;
    // The handle used for this call normally still holds the entry, so the removal is usually
    // scheduled by a later CloseServiceHandle or by the end of the process.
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
    // No kind is demanded in the lookup, since both manager and service handles are closed here;
    // the test below then refuses other kinds, such as status handles.
    HandleRec* rec = w.FindHandle(hSCObject, nullptr);
    if (call.Planned(&error)) {
    } else if (rec == nullptr || (rec->kind != "scm" && rec->kind != "service")) {
        error = ERROR_INVALID_HANDLE;
    }
    if (error != 0) {
        return call.Fail(error, FALSE);
    }
    // Must precede DeleteMarkedService, which would otherwise count this handle as open and leave
    // the entry in place.
    rec->open = false;
    if (rec->kind == "service") {
        w.DeleteMarkedService(w.FindService(rec->service));
    }
    call.Result("1");
    call.Leave();
    call.After();
    return TRUE;
}

namespace sim {
namespace detail {

// Takes one control off the queue and runs the handler for it, returning false when there is
// nothing to deliver. Call it with the lock held. Controls that arrive before a handler is
// registered stay queued. State may have changed when it returns true, so callers test for stopped
// again.
bool DeliverOne(ProcessRun* run, const std::function<void()>& unlock,
                const std::function<void()>& relock)
{
    if (run->handler == nullptr || run->controls.empty()) {
        return false;
    }
    const DWORD control = run->controls.front();
    // The control and the handler are taken while the lock is held. The handler then runs without
    // it, because it is product code that calls back into the platform, and other threads may
    // queue controls meanwhile.
    run->controls.pop_front();
    LPHANDLER_FUNCTION handler = run->handler;
    unlock();
    handler(control);
    relock();
    return true;
}

// Wine's control thread: it calls the handler for each control, one at a time, until the
// service has reported SERVICE_STOPPED.
void HandlerBody(World::Impl* w, ThreadRec* t, ProcessRun* run)
{
    // Platform calls made by the handler identify their thread and process through these
    // thread-locals, so they are set before any control is delivered.
    t_thread = t;
    t_threadId = 3;
    t_run = run;
    Locked l;
    try {
        for (;;) {
            // Tested before each delivery, so controls still queued after SERVICE_STOPPED are
            // dropped.
            if (run->stopped || w->shutdown) {
                break;
            }
            if (DeliverOne(run, [&] { l.Unlock(); }, [&] { l.Relock(); })) {
                continue;
            }
            // Set under the same lock as the empty-queue test, so a control queued afterwards
            // finds the flag and wakes this thread. The waker clears it; when Block fails at the
            // world's end nobody has, so it is cleared here.
            run->dispatcherWaiting = true;
            if (!w->Block(l.lock(), t, "waiting for a control")) {
                run->dispatcherWaiting = false;
            }
        }
    } catch (const ThreadEnd&) {
        // ThreadEnd comes out of the handler, which runs unlocked, and the exception skips
        // DeliverOne's relock. The state change below needs the lock.
        l.Relock();
    }
    // Main waits for this state in OtherThreadsEnded before it unwinds; the thread itself stays
    // until the world ends.
    t->state = ThreadState::Ended;
    w->cv.notify_all();
    w->cv.wait(l.lock(), [&] { return w->shutdown; });
}

}  // namespace detail

// Clearing the flag makes a second call harmless before the thread has run. When the deliverer is
// busy in a handler the flag is not set and no wake is needed: its loop looks at the queue again
// before it blocks.
void World::Impl::WakeDeliverer(ProcessRun* run)
{
    if (run->dispatcherWaiting && run->deliverer != nullptr) {
        run->dispatcherWaiting = false;
        Wake(run->deliverer);
    }
}

bool World::Impl::OtherThreadsEnded(const ProcessRun* run) const
{
    // Without Wine the deliverer is main itself. It is left out because main is the one waiting
    // and would otherwise wait for its own end. Threads not created yet count as ended.
    for (const ThreadRec* t : {run->service, run->deliverer}) {
        if (t != nullptr && t != run->main && t->state != ThreadState::Ended) {
            return false;
        }
    }
    return true;
}

}  // namespace sim

// Connects only in a process that LaunchService started, and only once. The service thread
// runs the first entry's ServiceMain; this thread delivers the queued controls to the
// registered handler, one at a time, until the service reports SERVICE_STOPPED: a ServiceMain
// that returns without having registered a handler leaves it waiting.
BOOL WINAPI StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* lpServiceStartTable)
{
    std::string table = "NULL";
    std::optional<std::string> name;
    LPSERVICE_MAIN_FUNCTIONA proc = nullptr;
    if (lpServiceStartTable != nullptr) {
        table = "{";
        for (const SERVICE_TABLE_ENTRYA* e = lpServiceStartTable;; e++) {
            const std::optional<std::string> entryName = ReadString(e->lpServiceName);
            table += (e == lpServiceStartTable ? "{" : ", {") + Quote(entryName) + ", " +
                     Ptr(reinterpret_cast<const void*>(e->lpServiceProc)) + "}";
            if (e == lpServiceStartTable) {
                name = entryName;
                proc = e->lpServiceProc;
            }
            // The entry with a null name ends the table; it is rendered too, which is why the test
            // comes last.
            if (e->lpServiceName == nullptr) {
                break;
            }
        }
        table += "}";
    }

    ApiCall call("StartServiceCtrlDispatcherA");
    sim::World::Impl& w = call.w;
    call.Begin({table});
    call.Result("0");
    ProcessRun* run = t_run;
    DWORD error = 0;
    if (call.Planned(&error)) {
    } else if (run == nullptr || !run->scm || run->dispatcherUsed || t_thread != run->main) {
        // Refused for a process the control manager did not start, for a second call in the same
        // process, and for a call from a thread other than main.
        error = ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
    } else if (!name || proc == nullptr) {
        error = ERROR_INVALID_PARAMETER;
    }
    if (error != 0) {
        return call.Fail(error, FALSE);
    }
    // Stays set for the life of the process, unlike dispatching, which ends with the dispatch;
    // this is what makes a second connect fail.
    run->dispatcherUsed = true;
    run->dispatching = true;
    run->serviceName = *name;
    run->serviceNameBuf.assign(name->begin(), name->end());
    run->serviceNameBuf.push_back('\0');
    // Taken after the null is appended, since push_back may move the buffer and leave an earlier
    // pointer dangling.
    run->serviceArgv[0] = run->serviceNameBuf.data();
    run->serviceMain = proc;
    // The record starts in the Running state before the real thread exists, so Settle cannot
    // mistake the gap for an idle world.
    ThreadRec* service = w.NewThread(2, run);
    run->service = service;

    // Created outside the hidden region: the creation orders what main did before it.
    call.Unlock();
    std::thread thread(ServiceBody, &w, service, run);
    call.Relock();
    service->thread = std::move(thread);

    // Windows calls the handler on this thread, the dispatcher's; Wine on a thread of its own,
    // while this one only waits for SERVICE_STOPPED.
    ThreadRec* self = t_thread;
    if (w.wine) {
        ThreadRec* deliverer = w.NewThread(3, run);
        // Stored before the thread starts, so WakeDeliverer and OtherThreadsEnded know of it from
        // its first step.
        run->deliverer = deliverer;
        call.Unlock();
        std::thread thread(HandlerBody, &w, deliverer, run);
        call.Relock();
        deliverer->thread = std::move(thread);
    } else {
        run->deliverer = self;
    }
    for (;;) {
        // Comes before the shutdown test and before delivery: once the service has stopped the
        // dispatcher returns normally, whatever is still queued.
        if (run->stopped) {
            break;
        }
        if (w.shutdown) {
            // The process ends: after its other threads, so that main's objects outlive them.
            w.cv.wait(call.lock(), [&] { return w.OtherThreadsEnded(run); });
            // Unwinds main with ThreadEnd; the break is reached only if an exception is already in
            // flight, when EndIfDying returns instead.
            w.EndIfDying(call.lock());
            break;
        }
        if (run->deliverer == self &&
            DeliverOne(run, [&] { call.Unlock(); }, [&] { call.Relock(); })) {
            continue;
        }
        // The flag tells wakers what this thread waits for: dispatcherWaiting is answered by a
        // queued control or the stop, mainWaiting, used under Wine, by the stop alone.
        bool* waiting = run->deliverer == self ? &run->dispatcherWaiting : &run->mainWaiting;
        *waiting = true;
        if (!w.Block(call.lock(), self,
                     run->deliverer == self ? "in the dispatcher, waiting for a control"
                                            : "in the dispatcher, waiting for SERVICE_STOPPED")) {
            *waiting = false;
        }
    }
    run->dispatching = false;
    run->serviceRunEnded = true;
    if (run->statusHandle != nullptr) {
        // The record stays in the table though it is closed, which is what lets SetServiceStatus
        // still find the run for a late report.
        w.handles[reinterpret_cast<uintptr_t>(run->statusHandle)].open = false;
    }
    w.EndServiceRun(run);
    call.Result("1");
    call.Leave();
    // The control manager ends the dispatch after SERVICE_STOPPED: that report (or
    // ServiceMain's end) is ordered before this return.
    run->edge.load(std::memory_order_acquire);
    call.After();
    return TRUE;
}

SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerA(LPCSTR lpServiceName,
                                                         LPHANDLER_FUNCTION lpHandlerProc)
{
    const std::optional<std::string> name = ReadString(lpServiceName);
    ApiCall call("RegisterServiceCtrlHandlerA");
    sim::World::Impl& w = call.w;
    call.Begin({Quote(name), Ptr(reinterpret_cast<const void*>(lpHandlerProc))});
    call.Result("NULL");
    ProcessRun* run = t_run;
    DWORD error = 0;
    if (call.Planned(&error)) {
    } else if (run == nullptr || !run->dispatching || !name ||
               !EqualNoCase(*name, run->serviceName)) {
        // Registration works while the dispatch lasts and for the name in the dispatcher's table,
        // compared without case.
        error = ERROR_SERVICE_DOES_NOT_EXIST;
    } else if (lpHandlerProc == nullptr) {
        error = ERROR_INVALID_PARAMETER;
    }
    if (error != 0) {
        return call.Fail(error, static_cast<SERVICE_STATUS_HANDLE>(nullptr));
    }
    // A second registration replaces the handler but keeps the status handle given out by the
    // first.
    run->handler = lpHandlerProc;
    if (run->statusHandle == nullptr) {
        run->statusHandle = w.NewHandle("status", run->serviceName);
        // This link is how SetServiceStatus gets from a handle to its process, whichever thread
        // makes the report.
        w.FindHandle(run->statusHandle, "status")->run = run;
    }
    // Controls queued before the registration are delivered from now on.
    if (!run->controls.empty()) {
        w.WakeDeliverer(run);
    }
    call.Result(w.RenderHandle(run->statusHandle));
    call.Leave();
    call.After();
    return static_cast<SERVICE_STATUS_HANDLE>(run->statusHandle);
}

BOOL WINAPI SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus)
{
    SERVICE_STATUS status{};
    if (lpServiceStatus != nullptr) {
        status = *lpServiceStatus;  // the product's record, read with plain accesses
    }
    ApiCall call("SetServiceStatus");
    sim::World::Impl& w = call.w;
    call.Begin({w.RenderHandle(hServiceStatus),
                lpServiceStatus != nullptr ? RenderStatus(status) : "NULL"});
    call.Result("0");
    DWORD error = 0;
    // A status handle stays usable after its run: reports that come too late are recorded.
    auto it = w.handles.find(reinterpret_cast<uintptr_t>(hServiceStatus));
    ProcessRun* run =
        it != w.handles.end() && it->second.kind == "status" ? it->second.run : nullptr;
    if (call.Planned(&error)) {
    } else if (run == nullptr) {
        error = ERROR_INVALID_HANDLE;
    } else if (lpServiceStatus == nullptr) {
        error = ERROR_INVALID_PARAMETER;
    }
    if (error != 0) {
        return call.Fail(error, FALSE);
    }
    const bool stopped = status.dwCurrentState == SERVICE_STOPPED;
    // The first SERVICE_STOPPED alone publishes the edge that the dispatcher acquires before it
    // returns. It is claimed under the lock because the lock is dropped for the store, which must
    // lie outside the hidden region for ThreadSanitizer to see the ordering.
    if (stopped && !run->edgeClaimed) {
        run->edgeClaimed = true;
        call.Unlock();
        run->edge.store(1, std::memory_order_release);
        call.Relock();
    }
    run->reported = true;
    run->lastReport = status;
    sim::StatusReport report;
    report.status = status;
    report.handle = w.RenderHandle(hServiceStatus);
    report.thread = t_threadId;
    report.time = w.now;
    w.reports.push_back(report);
    // Every accepted report is recorded, but only the first SERVICE_STOPPED ends the run: states
    // 3, 1, 1 give three records and one wake.
    if (stopped && !run->stopped) {
        // Set before EndServiceRun, which would otherwise still find the service running and not
        // schedule a marked entry.
        run->stopped = true;
        w.EndServiceRun(run);
        w.WakeDeliverer(run);
        // Under Wine main waits apart from the control thread and needs its own wake. Otherwise
        // main is the deliverer, already woken above, or is running the handler and sees stopped
        // when it returns.
        if (run->mainWaiting) {
            run->mainWaiting = false;
            w.Wake(run->main);
        }
    }
    // The hold applies to the service thread alone: if the handler reports the stop on main's
    // thread, blocking there would keep main from ever ending.
    if (stopped && w.holdFinalReport && t_thread != nullptr && t_thread == run->service &&
        !run->mainEnded) {
        run->serviceHeld = true;
        // Main has been woken by now and can finish; MainBody then clears serviceHeld and wakes
        // this thread. If the world ends first, Block returns false and the flag is cleared here.
        if (!w.Block(call.lock(), t_thread, "held in the final SetServiceStatus")) {
            run->serviceHeld = false;
        }
    }
    call.Result("1");
    call.Leave();
    call.After();
    return TRUE;
}
