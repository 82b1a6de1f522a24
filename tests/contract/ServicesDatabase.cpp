// The services database, as a console program drives it: creation and the entry's key, names,
// deletion while a handle is open or the service runs, and the rights of a user who is not an
// administrator.
#include <cstring>
#include <string>
#include <vector>

#include "Cases.h"

namespace contract {
namespace {

// Gives one registry value under HKEY_LOCAL_MACHINE as text. A key that can't be opened, for
// whatever reason, gives "nokey"; a failed query gives "missing"; a four-byte REG_DWORD gives its
// plain number; anything else gives its type number and its data read as a quoted string.
// DeleteRunning relies on the first two being distinct, since only "nokey" counts there as an
// absent key.
std::string KeyValue(const std::string& sub, const char* name)
{
    HKEY h = NULL;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, sub.c_str(), 0, KEY_QUERY_VALUE, &h) != ERROR_SUCCESS) {
        return "nokey";
    }
    BYTE buffer[600];
    // One byte is held back for the terminator written below: a value that fills all 599 bytes
    // still leaves buffer[599] for it. Longer data makes the query fail, so it reads as "missing".
    DWORD size = sizeof buffer - 1;
    DWORD type = 0;
    const LONG rc = RegQueryValueExA(h, name, NULL, &type, buffer, &size);
    RegCloseKey(h);
    if (rc != ERROR_SUCCESS) {
        return "missing";
    }
    if (type == REG_DWORD && size == 4) {
        DWORD v;
        std::memcpy(&v, buffer, 4);
        return Num(v);
    }
    // Registry text may be stored without a terminator, so one is added before the bytes are read
    // as a string. This also hides whether the stored data had its own, which is why StoredWithNul
    // looks at the raw bytes.
    buffer[size] = 0;
    return "type " + Num(type) + " " + Quoted(reinterpret_cast<const char*>(buffer));
}

// Whether a text value's last stored byte is its NUL.
bool StoredWithNul(const std::string& sub, const char* name)
{
    HKEY h = NULL;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, sub.c_str(), 0, KEY_QUERY_VALUE, &h) != ERROR_SUCCESS) {
        return false;
    }
    BYTE buffer[600];
    DWORD size = sizeof buffer;
    const LONG rc = RegQueryValueExA(h, name, NULL, NULL, buffer, &size);
    RegCloseKey(h);
    // Testing size > 0 first keeps size - 1 from wrapping round on an empty value. A missing value
    // and a failed query also give false.
    return rc == ERROR_SUCCESS && size > 0 && buffer[size - 1] == 0;
}

std::string CreateExisting(Fixture& fx)
{
    SC_HANDLE first = SetUpProbe(fx, "lifecycle");
    const std::string created = first != NULL ? "ok" : "err=" + Err();
    SC_HANDLE again = CreateProbe(fx, "lifecycle");
    const std::string second = Outcome(again);
    SC_HANDLE display = CreateProbe(fx, "lifecycle", "Tovrin Contract Probe Two");
    const std::string third = Outcome(display);
    if (first != NULL) {
        CloseServiceHandle(first);
    }
    const std::string key = std::string(kServicesKey) + kProbeService;
    // The path as given, under its type: "type 2" is REG_EXPAND_SZ, "type 1" REG_SZ.
    std::string image = KeyValue(key, "ImagePath");
    const std::string given = " " + Quoted(ProbePath(fx, "lifecycle"));
    if (image.size() > given.size() &&
        image.compare(image.size() - given.size(), given.size(), given) == 0) {
        image = image.substr(0, image.size() - given.size()) + " as given";
    }
    return "create: " + created + "; again: " + second + "; same display name: " + third +
           "; key: Type=" + KeyValue(key, "Type") + " Start=" + KeyValue(key, "Start") +
           " ErrorControl=" + KeyValue(key, "ErrorControl") + " ImagePath=" + image +
           " DisplayName=" + KeyValue(key, "DisplayName") +
           " ObjectName=" + KeyValue(key, "ObjectName") +
           "; with their NUL: ImagePath=" + Num(StoredWithNul(key, "ImagePath")) +
           " DisplayName=" + Num(StoredWithNul(key, "DisplayName")) +
           " ObjectName=" + Num(StoredWithNul(key, "ObjectName"));
}

std::string OpenMissing(Fixture&)
{
    SC_HANDLE scm = OpenSCManagerA(NULL, NULL, SC_MANAGER_CONNECT);
    SC_HANDLE h = OpenServiceA(scm, "Tovrin Contract Probe Missing", SERVICE_QUERY_CONFIG);
    // The outcome is put into text before the manager handle is closed, because that call could
    // change the last error.
    const std::string out = Outcome(h);
    CloseServiceHandle(scm);
    return out;
}

std::string NamesIgnoreCase(Fixture& fx)
{
    SC_HANDLE h = SetUpProbe(fx, "lifecycle");
    if (h == NULL) {
        return "setup: create err=" + Err();
    }
    CloseServiceHandle(h);
    SC_HANDLE scm = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    const std::string open =
        Outcome(OpenServiceA(scm, "TOVRIN CONTRACT PROBE", SERVICE_QUERY_STATUS));
    CloseServiceHandle(scm);
    const std::string create =
        Outcome(CreateProbe(fx, "lifecycle", "tovrin contract probe", "Tovrin Contract Probe Two"));
    return "open in capitals: " + open + "; create in lower case: " + create;
}

std::string DeleteTwice(Fixture& fx)
{
    SC_HANDLE h = SetUpProbe(fx, "lifecycle");
    if (h == NULL) {
        return "setup: create err=" + Err();
    }
    SC_HANDLE query = OpenProbe(SERVICE_QUERY_CONFIG);
    SetLastError(0);
    const BOOL refused = DeleteService(query);
    const std::string refusedText = "ret=" + Num(refused) + " err=" + Err();
    CloseServiceHandle(query);
    const BOOL first = DeleteService(h);
    SetLastError(0);
    const BOOL second = DeleteService(h);
    const std::string secondText = "ret=" + Num(second) + " err=" + Err();
    const std::string open = Outcome(OpenProbe(SERVICE_QUERY_STATUS));
    const std::string create = Outcome(CreateProbe(fx, "lifecycle"));
    CloseServiceHandle(h);
    const bool gone = ProbeGone(fx);
    const std::string after = Outcome(CreateProbe(fx, "lifecycle"));
    return "without the DELETE right: " + refusedText + "; first: ret=" + Num(first) +
           "; second: " + secondText + "; while a handle is open: open " + open + ", create " +
           create + "; once it is closed: gone=" + Num(gone) + ", create " + after;
}

std::string DeleteRunning(Fixture& fx)
{
    SC_HANDLE h = SetUpProbe(fx, "lifecycle");
    if (h == NULL) {
        return "setup: create err=" + Err();
    }
    CloseServiceHandle(h);
    if (SetUpStart(fx) != 0 ||
        !fx.WaitState(kProbeService, SERVICE_RUNNING, kSetupWaitMs)) {
        return "setup: the probe did not run";
    }
    h = OpenProbe(DELETE);
    const BOOL deleted = DeleteService(h);
    SetLastError(0);
    const BOOL again = DeleteService(h);
    const std::string againText = "ret=" + Num(again) + " err=" + Err();
    CloseServiceHandle(h);
    const std::string key = std::string(kServicesKey) + kProbeService;
    const std::string open = Outcome(OpenProbe(SERVICE_QUERY_STATUS));
    const std::string create = Outcome(CreateProbe(fx, "lifecycle"));
    const std::string keyBefore = KeyValue(key, "Type") != "nokey" ? "present" : "absent";
    const std::string state = Num(fx.State(kProbeService));
    const DWORD stop = fx.Control(kProbeService, SERVICE_CONTROL_STOP);
    fx.WaitProbeValue("done", 10000);
    const bool gone = ProbeGone(fx);
    return "delete: ret=" + Num(deleted) + "; again: " + againText + "; while it runs: open " +
           open + ", create " + create + ", key " + keyBefore + ", state " + state +
           "; stop: err=" + Num(stop) + "; after the stop: gone=" + Num(gone) + " key " +
           (KeyValue(key, "Type") != "nokey" ? "present" : "absent");
}

std::string NotAdministrator(Fixture& fx)
{
    CloseServiceHandle(SetUpProbe(fx, "lifecycle"));
    fx.DropAdministrator();
    SC_HANDLE all = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    const std::string allText = Outcome(all);
    SC_HANDLE connect = OpenSCManagerA(NULL, NULL, SC_MANAGER_CONNECT);
    const std::string connectText = Outcome(connect);
    std::string out = "all access: " + allText + "; connect: " + connectText + "; control manager:";
    const std::vector<std::pair<const char*, DWORD>> scmRights = {
        {"read", GENERIC_READ},
        {"enumerate", SC_MANAGER_ENUMERATE_SERVICE},
        {"create", SC_MANAGER_CREATE_SERVICE},
    };
    for (const auto& r : scmRights) {
        out += std::string(" ") + r.first + " " + Outcome(OpenSCManagerA(NULL, NULL, r.second));
    }
    out += "; the service:";
    const std::vector<std::pair<const char*, DWORD>> serviceRights = {
        {"query config", SERVICE_QUERY_CONFIG},
        {"query status and interrogate", SERVICE_QUERY_STATUS | SERVICE_INTERROGATE},
        {"read", GENERIC_READ},
        {"delete", DELETE},
        {"all access", SERVICE_ALL_ACCESS},
        {"start", SERVICE_START},
    };
    SC_HANDLE reader = OpenSCManagerA(NULL, NULL, SC_MANAGER_CONNECT);
    for (const auto& r : serviceRights) {
        out += std::string(" ") + r.first + " " +
               Outcome(OpenServiceA(reader, kProbeService, r.second));
    }
    out += "; a missing one: " +
           Outcome(OpenServiceA(reader, "Tovrin Contract Probe Missing", SERVICE_QUERY_CONFIG));
    CloseServiceHandle(reader);
    return out;
}

std::string CloseTwice(Fixture& fx)
{
    SC_HANDLE h = SetUpProbe(fx, "lifecycle");
    if (h == NULL) {
        return "setup: create err=" + Err();
    }
    const BOOL first = CloseServiceHandle(h);
    SetLastError(0);
    const BOOL second = CloseServiceHandle(h);
    return "first: ret=" + Num(first) + "; second: ret=" + Num(second) + " err=" + Err();
}

std::string DeletedEntryLingers(Fixture& fx)
{
    SC_HANDLE h = SetUpProbe(fx, "lifecycle");
    if (h == NULL) {
        return "setup: create err=" + Err();
    }
    DeleteService(h);
    CloseServiceHandle(h);
    const std::string atOnce = Outcome(OpenProbe(SERVICE_QUERY_STATUS));
    const std::string createAtOnce = Outcome(CreateProbe(fx, "lifecycle"));
    fx.Pass(999);
    const std::string later = Outcome(OpenProbe(SERVICE_QUERY_STATUS));
    fx.Pass(1);
    const std::string second = Outcome(OpenProbe(SERVICE_QUERY_STATUS));
    return "at once: open " + atOnce + ", create " + createAtOnce + "; 999 ms later: open " +
           later + "; 1 s later: open " + second;
}

std::string ProcessEndReleasesHandles(Fixture& fx)
{
    SC_HANDLE h = SetUpProbe(fx, "lifecycle");
    if (h == NULL) {
        return "setup: create err=" + Err();
    }
    CloseServiceHandle(h);
    if (!fx.StartHelper("holdservice")) {
        fx.EndHelper();
        return "setup: the helper did not open the service";
    }
    h = OpenProbe(DELETE);
    const BOOL deleted = DeleteService(h);
    CloseServiceHandle(h);
    const std::string open = Outcome(OpenProbe(SERVICE_QUERY_STATUS));
    const std::string create = Outcome(CreateProbe(fx, "lifecycle"));
    fx.EndHelper();
    const bool gone = ProbeGone(fx);
    const std::string after = Outcome(CreateProbe(fx, "lifecycle"));
    return "delete: ret=" + Num(deleted) + "; while the helper holds it: open " + open +
           ", create " + create + "; once the helper has ended: gone=" + Num(gone) + ", create " +
           after;
}

}  // namespace

// Each row holds the case's name, its mark, its function, the expected text, the text known from
// Wine where that differs (otherwise nullptr) and a note. The expected texts repeat the labels
// that the functions build, so a change of wording in a function has to be made in its row too.
std::vector<Case> ServicesDatabaseCases()
{
    return {
        {"CreateServiceA on an existing name, and the entry's key", Mark::WineDifference,
         CreateExisting,
         "create: ok; again: err=1073; same display name: err=1078; key: Type=16 Start=3 "
         "ErrorControl=1 ImagePath=type 2 as given DisplayName=type 1 \"Tovrin Contract "
         "Probe\" ObjectName=type 1 \"LocalSystem\"; with their NUL: ImagePath=1 DisplayName=1 "
         "ObjectName=1",
         "create: ok; again: err=1073; same display name: err=1078; key: Type=16 Start=3 "
         "ErrorControl=1 ImagePath=type 1 as given DisplayName=type 1 \"Tovrin Contract Probe\" "
         "ObjectName=type 1 \"LocalSystem\"; with their NUL: ImagePath=1 DisplayName=1 "
         "ObjectName=1",
         "the services registry tree's page on learn.microsoft.com: ImagePath is REG_EXPAND_SZ"},
        {"OpenServiceA on a missing name", Mark::None, OpenMissing, "err=1060", nullptr, ""},
        {"service names in another letter case", Mark::None, NamesIgnoreCase,
         "open in capitals: ok; create in lower case: err=1073", nullptr, ""},
        {"DeleteService twice on a stopped service", Mark::None, DeleteTwice,
         "without the DELETE right: ret=0 err=5; first: ret=1; second: ret=0 err=1072; while a "
         "handle is open: open ok, create err=1072; once it is closed: gone=1, create ok",
         nullptr, ""},
        {"DeleteService on a running service", Mark::None, DeleteRunning,
         "delete: ret=1; again: ret=0 err=1072; while it runs: open ok, create err=1072, key "
         "present, state 4; stop: err=0; after the stop: gone=1 key absent",
         nullptr, ""},
        {"OpenSCManagerA for a user who is not an administrator", Mark::NotObservable,
         NotAdministrator,
         "all access: err=5; connect: ok; control manager: read ok enumerate ok create err=5; the "
         "service: query config ok query status and interrogate ok read ok delete err=5 all "
         "access err=5 start err=5; a missing one: err=1060",
         nullptr, "the suite runs as an administrator"},
        {"a process's end releases its handles to a deleted service", Mark::None,
         ProcessEndReleasesHandles,
         "delete: ret=1; while the helper holds it: open ok, create err=1072; once the helper has "
         "ended: gone=1, create ok",
         nullptr, ""},
        {"CloseServiceHandle on a handle already closed", Mark::NotObservable, CloseTwice,
         "first: ret=1; second: ret=0 err=6", nullptr,
         "Wine's own tests leave invalid handles out: they fail on Windows and crash Wine"},
        {"how long a deleted service's entry stays once its last handle is closed",
         Mark::NotObservable, DeletedEntryLingers,
         "at once: open ok, create err=1072; 999 ms later: open ok; 1 s later: open err=1060",
         nullptr,
         "nothing documents the moment, and no real machine keeps to one; Windows' own tests wait "
         "a second before a service of the name can be made again"},
    };
}

}  // namespace contract
