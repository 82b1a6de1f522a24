// The services database, as a console program drives it: creation and the entry's key, names,
// deletion while a handle is open or the service runs, and the rights of a user who is not an
// administrator.
#include <cstring>
#include <string>
#include <vector>

#include "Cases.h"

namespace contract {
namespace {

std::string KeyValue(const std::string& sub, const char* name)
{
    HKEY h = NULL;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, sub.c_str(), 0, KEY_QUERY_VALUE, &h) != ERROR_SUCCESS) {
        return "nokey";
    }
    BYTE buffer[600];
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
    buffer[size] = 0;
    return "type " + Num(type) + " " + Quoted(reinterpret_cast<const char*>(buffer));
}

std::string CreateExisting(Fixture& fx)
{
    SC_HANDLE first = CreateProbe(fx, "lifecycle");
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
           " ObjectName=" + KeyValue(key, "ObjectName");
}

std::string OpenMissing(Fixture&)
{
    SC_HANDLE scm = OpenSCManagerA(NULL, NULL, SC_MANAGER_CONNECT);
    SC_HANDLE h = OpenServiceA(scm, "Tovrin Contract Probe Missing", SERVICE_QUERY_CONFIG);
    const std::string out = Outcome(h);
    CloseServiceHandle(scm);
    return out;
}

std::string NamesIgnoreCase(Fixture& fx)
{
    SC_HANDLE h = CreateProbe(fx, "lifecycle");
    if (h == NULL) {
        return "create: err=" + Err();
    }
    CloseServiceHandle(h);
    SC_HANDLE scm = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    const std::string open = Outcome(OpenServiceA(scm, "TOVRIN CONTRACT PROBE", SERVICE_QUERY_STATUS));
    CloseServiceHandle(scm);
    const std::string create = Outcome(CreateProbe(fx, "lifecycle", "tovrin contract probe",
                                                   "Tovrin Contract Probe Two"));
    return "open in capitals: " + open + "; create in lower case: " + create;
}

std::string DeleteTwice(Fixture& fx)
{
    SC_HANDLE h = CreateProbe(fx, "lifecycle");
    if (h == NULL) {
        return "create: err=" + Err();
    }
    const BOOL first = DeleteService(h);
    SetLastError(0);
    const BOOL second = DeleteService(h);
    const std::string secondText = "ret=" + Num(second) + " err=" + Err();
    const std::string open = Outcome(OpenProbe(SERVICE_QUERY_STATUS));
    const std::string create = Outcome(CreateProbe(fx, "lifecycle"));
    CloseServiceHandle(h);
    const bool gone = ProbeGone(fx);
    const std::string after = Outcome(CreateProbe(fx, "lifecycle"));
    return "first: ret=" + Num(first) + "; second: " + secondText +
           "; while a handle is open: open " + open + ", create " + create +
           "; once it is closed: gone=" + Num(gone) + ", create " + after;
}

std::string DeleteRunning(Fixture& fx)
{
    SC_HANDLE h = CreateProbe(fx, "lifecycle");
    if (h == NULL) {
        return "create: err=" + Err();
    }
    CloseServiceHandle(h);
    if (fx.StartNamed(kProbeService) != 0 || !fx.WaitState(kProbeService, SERVICE_RUNNING, kSetupWaitMs)) {
        return "setup: the probe did not run";
    }
    h = OpenProbe(DELETE);
    const BOOL deleted = DeleteService(h);
    CloseServiceHandle(h);
    const std::string key = std::string(kServicesKey) + kProbeService;
    const std::string open = Outcome(OpenProbe(SERVICE_QUERY_STATUS));
    const std::string create = Outcome(CreateProbe(fx, "lifecycle"));
    const std::string keyBefore = KeyValue(key, "Type") != "nokey" ? "present" : "absent";
    const std::string state = Num(fx.State(kProbeService));
    const DWORD stop = fx.Control(kProbeService, SERVICE_CONTROL_STOP);
    fx.WaitProbeValue("done", 10000);
    const bool gone = ProbeGone(fx);
    return "delete: ret=" + Num(deleted) + "; while it runs: open " + open + ", create " + create +
           ", key " + keyBefore + ", state " + state + "; stop: err=" + Num(stop) +
           "; after the stop: gone=" + Num(gone) + " key " +
           (KeyValue(key, "Type") != "nokey" ? "present" : "absent");
}

std::string NotAdministrator(Fixture& fx)
{
    fx.DropAdministrator();
    SC_HANDLE all = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    const std::string allText = Outcome(all);
    SC_HANDLE connect = OpenSCManagerA(NULL, NULL, SC_MANAGER_CONNECT);
    const std::string connectText = Outcome(connect);
    return "all access: " + allText + "; connect: " + connectText;
}

std::string ProcessEndReleasesHandles(Fixture& fx)
{
    SC_HANDLE h = CreateProbe(fx, "lifecycle");
    if (h == NULL) {
        return "create: err=" + Err();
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

std::vector<Case> ServicesDatabaseCases()
{
    return {
        {"CreateServiceA on an existing name, and the entry's key", Mark::WineDifference,
         CreateExisting,
         "create: ok; again: err=1073; same display name: err=1078; key: Type=16 Start=3 "
         "ErrorControl=1 ImagePath=type 2 as given DisplayName=type 1 \"Tovrin Contract "
         "Probe\" ObjectName=type 1 \"LocalSystem\"",
         "create: ok; again: err=1073; same display name: err=1078; key: Type=16 Start=3 "
         "ErrorControl=1 ImagePath=type 1 as given DisplayName=type 1 \"Tovrin Contract Probe\" "
         "ObjectName=type 1 \"LocalSystem\"",
         "the services registry tree's page on learn.microsoft.com: ImagePath is REG_EXPAND_SZ"},
        {"OpenServiceA on a missing name", Mark::None, OpenMissing, "err=1060", nullptr, ""},
        {"service names in another letter case", Mark::None, NamesIgnoreCase,
         "open in capitals: ok; create in lower case: err=1073", nullptr, ""},
        {"DeleteService twice on a stopped service", Mark::None, DeleteTwice,
         "first: ret=1; second: ret=0 err=1072; while a handle is open: open ok, create err=1072; "
         "once it is closed: gone=1, create ok",
         nullptr, ""},
        {"DeleteService on a running service", Mark::None, DeleteRunning,
         "delete: ret=1; while it runs: open ok, create err=1072, key present, state 4; stop: "
         "err=0; after the stop: gone=1 key absent",
         nullptr, ""},
        {"OpenSCManagerA for a user who is not an administrator", Mark::NotObservable,
         NotAdministrator, "all access: err=5; connect: ok", nullptr,
         "the suite runs as an administrator"},
        {"a process's end releases its handles to a deleted service", Mark::None,
         ProcessEndReleasesHandles,
         "delete: ret=1; while the helper holds it: open ok, create err=1072; once the helper has "
         "ended: gone=1, create ok",
         nullptr, ""},
    };
}

}  // namespace contract
