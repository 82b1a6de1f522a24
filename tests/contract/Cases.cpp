// The cases: each a short scenario on the product's own calls, with the canonical text of what
// it saw. The expectations are documented Windows, or Wine's answer where nothing is documented.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Contract.h"

namespace contract {

const char* MarkName(Mark mark)
{
    switch (mark) {
        case Mark::None:
            return "";
        case Mark::Undocumented:
            return "undocumented";
        case Mark::WineDifference:
            return "Wine difference";
        case Mark::NotObservable:
            return "not observable";
    }
    return "";
}

std::string Fixture::Folder()
{
    const std::string exe = ExePath();
    return exe.substr(0, exe.rfind('\\'));
}

std::string Num(unsigned long long v)
{
    return std::to_string(v);
}

std::string Quoted(const std::string& s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out + "\"";
}

namespace {

const std::string kHklmProbe = kProbeKey;

std::string Err()
{
    return Num(GetLastError());
}

HKEY CreateKey(const std::string& sub)
{
    HKEY h = NULL;
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, sub.c_str(), 0, NULL, REG_OPTION_NON_VOLATILE,
                    KEY_ALL_ACCESS, NULL, &h, NULL);
    return h;
}

LONG SetBytes(HKEY h, const char* name, DWORD type, const void* data, DWORD size)
{
    return RegSetValueExA(h, name, 0, type, static_cast<const BYTE*>(data), size);
}

std::string Bytes(const BYTE* data, DWORD size)
{
    return Quoted(std::string(reinterpret_cast<const char*>(data), size));
}

// ---- Registry ----------------------------------------------------------------------------

std::string QueryTooSmall(Fixture&)
{
    HKEY h = CreateKey(kHklmProbe);
    SetBytes(h, "Text", REG_SZ, "abcdef", 7);
    std::string out;
    for (DWORD given : {4u, 7u}) {
        BYTE buffer[16];
        std::memset(buffer, 0xEE, sizeof buffer);
        DWORD size = given;
        DWORD type = 0;
        const LONG rc = RegQueryValueExA(h, "Text", NULL, &type, buffer, &size);
        out += "buffer " + Num(given) + ": ret=" + Num(rc) + " type=" + Num(type) +
               " size=" + Num(size);
        // The buffer is undefined after ERROR_MORE_DATA: only a fitting read shows its bytes.
        out += rc == ERROR_SUCCESS ? " data=" + Bytes(buffer, size) + "; " : "; ";
    }
    DWORD size = 1;
    const LONG rc = RegQueryValueExA(h, "Text", NULL, NULL, NULL, &size);
    RegCloseKey(h);
    return out + "no buffer: ret=" + Num(rc) + " size=" + Num(size);
}

std::string QueryUnterminated(Fixture&)
{
    HKEY h = CreateKey(kHklmProbe);
    // "abc" with the count of its letters, once followed by its NUL and once by another byte.
    SetBytes(h, "Followed", REG_SZ, "abc", 3);
    SetBytes(h, "Open", REG_SZ, "abcX", 3);
    std::string out;
    for (const char* name : {"Followed", "Open"}) {
        for (DWORD given : {3u, 16u}) {
            BYTE buffer[16];
            std::memset(buffer, 0xEE, sizeof buffer);
            DWORD size = given;
            DWORD type = 0;
            const LONG rc = RegQueryValueExA(h, name, NULL, &type, buffer, &size);
            out += (out.empty() ? "" : "; ") + std::string(name) + " into " + Num(given) +
                   ": ret=" + Num(rc) + " size=" + Num(size);
            if (rc == ERROR_SUCCESS) {
                out += " data=" + Bytes(buffer, size) + " next=" + Bytes(buffer + size, 1);
            }
        }
    }
    RegCloseKey(h);
    return out;
}

std::string QueryMissing(Fixture&)
{
    HKEY h = CreateKey(kHklmProbe);
    DWORD value = 0;
    DWORD size = 4;
    DWORD type = 99;
    const LONG rc =
        RegQueryValueExA(h, "Missing", NULL, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(h);
    HKEY missing = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(1));
    const LONG open = RegOpenKeyExA(HKEY_LOCAL_MACHINE, (kHklmProbe + "\\Missing").c_str(), 0,
                                    KEY_QUERY_VALUE, &missing);
    return "value: ret=" + Num(rc) + " size=" + Num(size) + " type=" + Num(type) +
           "; key: ret=" + Num(open) + " handle=" + (missing == NULL ? "NULL" : "set");
}

std::string MissingParent(Fixture&)
{
    RegCloseKey(CreateKey(kHklmProbe));
    HKEY h = NULL;
    const std::string child = kHklmProbe + "\\Missing\\Child";
    const LONG open = RegOpenKeyExA(HKEY_LOCAL_MACHINE, child.c_str(), 0, KEY_READ, &h);
    DWORD disposition = 0;
    const LONG createEx =
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, child.c_str(), 0, NULL, REG_OPTION_NON_VOLATILE,
                        KEY_WRITE, NULL, &h, &disposition);
    if (createEx == ERROR_SUCCESS) {
        RegCloseKey(h);
    }
    HKEY parent = NULL;
    const LONG parentOpen =
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, (kHklmProbe + "\\Missing").c_str(), 0, KEY_READ, &parent);
    if (parentOpen == ERROR_SUCCESS) {
        RegCloseKey(parent);
    }
    const LONG create =
        RegCreateKeyA(HKEY_LOCAL_MACHINE, (kHklmProbe + "\\Other\\Child").c_str(), &h);
    if (create == ERROR_SUCCESS) {
        RegCloseKey(h);
    }
    return "open: ret=" + Num(open) + "; RegCreateKeyExA: ret=" + Num(createEx) +
           " disposition=" + Num(disposition) + " parent=" + Num(parentOpen) +
           "; RegCreateKeyA: ret=" + Num(create);
}

std::string SetReadBack(Fixture&)
{
    HKEY h = CreateKey(kHklmProbe);
    const char path[] = "%SystemRoot%\\x.exe";
    const DWORD seven = 7;
    const LONG a = SetBytes(h, "Expand", REG_EXPAND_SZ, path, sizeof path);
    const LONG b = SetBytes(h, "Number", REG_DWORD, &seven, sizeof seven);
    std::string out = "set: " + Num(a) + " " + Num(b);
    for (const char* name : {"Expand", "Number"}) {
        BYTE buffer[64];
        DWORD size = sizeof buffer;
        DWORD type = 0;
        const LONG rc = RegQueryValueExA(h, name, NULL, &type, buffer, &size);
        out += std::string("; ") + name + ": ret=" + Num(rc) + " type=" + Num(type) +
               " size=" + Num(size) + " data=" + Bytes(buffer, size);
    }
    RegCloseKey(h);
    return out;
}

std::string RegistryLastError(Fixture&)
{
    std::string changed;
    auto check = [&](const char* what) {
        const DWORD e = GetLastError();
        if (e != 4321) {
            changed += std::string(changed.empty() ? "" : " ") + what + "=" + Num(e);
        }
        SetLastError(4321);
    };
    SetLastError(4321);
    HKEY h = NULL;
    RegOpenKeyExA(HKEY_LOCAL_MACHINE, (kHklmProbe + "\\Missing").c_str(), 0, KEY_READ, &h);
    check("RegOpenKeyExA(missing)");
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, kProbeKey, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &h, NULL);
    check("RegCreateKeyExA");
    const DWORD one = 1;
    SetBytes(h, "One", REG_DWORD, &one, 4);
    check("RegSetValueExA");
    BYTE buffer[2];
    DWORD size = sizeof buffer;
    RegQueryValueExA(h, "One", NULL, NULL, buffer, &size);
    check("RegQueryValueExA(small)");
    size = sizeof buffer;
    RegQueryValueExA(h, "Missing", NULL, NULL, buffer, &size);
    check("RegQueryValueExA(missing)");
    RegCloseKey(h);
    check("RegCloseKey");
    RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProbeKey, 0, KEY_READ, &h);
    check("RegOpenKeyExA");
    RegCloseKey(h);
    RegCreateKeyA(HKEY_LOCAL_MACHINE, kProbeKey, &h);
    check("RegCreateKeyA");
    RegCloseKey(h);
    return "changed: " + (changed.empty() ? std::string("none") : changed);
}

// ---- The control manager, console side ---------------------------------------------------

std::string ProbePath(Fixture& fx, const char* scenario)
{
    return "\"" + fx.ExePath() + "\" probe-service " + scenario;
}

SC_HANDLE CreateProbe(Fixture& fx, const char* scenario, const char* name = kProbeService,
                      const char* display = kProbeService)
{
    SC_HANDLE scm = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    const std::string path = ProbePath(fx, scenario);
    SC_HANDLE service = CreateServiceA(
        scm, name, display, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
        SERVICE_ERROR_NORMAL, path.c_str(), NULL, NULL, NULL, NULL, NULL);
    const DWORD error = GetLastError();
    CloseServiceHandle(scm);
    SetLastError(error);
    return service;
}

std::string Outcome(SC_HANDLE h)
{
    if (h != NULL) {
        CloseServiceHandle(h);
        return "ok";
    }
    return "err=" + Err();
}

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

SC_HANDLE OpenProbe(DWORD access)
{
    SC_HANDLE scm = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE h = OpenServiceA(scm, kProbeService, access);
    const DWORD error = GetLastError();
    CloseServiceHandle(scm);
    SetLastError(error);
    return h;
}

bool ProbeGone(Fixture& fx)
{
    for (int i = 0; i < 100; i++) {
        SC_HANDLE h = OpenProbe(SERVICE_QUERY_STATUS);
        if (h == NULL) {
            return true;
        }
        CloseServiceHandle(h);
        fx.Pass(50);
    }
    return false;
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

std::string DispatcherFromConsole(Fixture&)
{
    SERVICE_TABLE_ENTRYA table[] = {{const_cast<char*>(kProbeService), NULL}, {NULL, NULL}};
    SetLastError(0);
    const BOOL ok = StartServiceCtrlDispatcherA(table);
    return "ret=" + Num(ok) + " err=" + Err();
}

void WINAPI NoHandler(DWORD) {}

std::string HandlerOutsideService(Fixture&)
{
    SetLastError(0);
    SERVICE_STATUS_HANDLE h = RegisterServiceCtrlHandlerA(kProbeService, NoHandler);
    return std::string("ret=") + (h == NULL ? "NULL" : "handle") + " err=" + Err();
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

// ---- The control manager, service side ---------------------------------------------------

// Creates the probe for `scenario` and starts it; "" or what went wrong.
std::string StartProbe(Fixture& fx, const char* scenario)
{
    SC_HANDLE h = CreateProbe(fx, scenario);
    if (h == NULL) {
        return "setup: create err=" + Err();
    }
    CloseServiceHandle(h);
    const DWORD start = fx.StartNamed(kProbeService);
    if (start != 0) {
        return "setup: start err=" + Num(start);
    }
    if (!fx.WaitProbeValue("registered", kSetupWaitMs)) {
        return "setup: the probe did not register";
    }
    return "";
}

std::string Probe(const char* value)
{
    const std::string text = ReadText(kProbeServiceKey, value);
    return text.empty() ? "none" : text;
}

std::string DispatcherReturn(Fixture& fx)
{
    std::string setup = StartProbe(fx, "lifecycle");
    if (!setup.empty() || !fx.WaitState(kProbeService, SERVICE_RUNNING, kSetupWaitMs)) {
        return setup.empty() ? "setup: not running" : setup;
    }
    const DWORD stop = fx.Control(kProbeService, SERVICE_CONTROL_STOP);
    fx.WaitProbeValue("done", 10000);
    return "stop: err=" + Num(stop) + "; dispatcher: " + Probe("dispatcher");
}

std::string HandlerThread(Fixture& fx)
{
    std::string setup = StartProbe(fx, "lifecycle");
    if (!setup.empty() || !fx.WaitState(kProbeService, SERVICE_RUNNING, kSetupWaitMs)) {
        return setup.empty() ? "setup: not running" : setup;
    }
    fx.ControlTwiceAtOnce(kProbeService, kSlowControl);
    fx.Control(kProbeService, SERVICE_CONTROL_STOP);
    fx.WaitProbeValue("done", 10000);
    return "codes=" + Probe("codes") + " maxInHandler=" + Probe("maxInHandler") +
           " offThread=" + Probe("offThread");
}

std::string WhileStarting(Fixture& fx, DWORD code)
{
    std::string setup = StartProbe(fx, "startpending");
    if (!setup.empty()) {
        return setup;
    }
    const DWORD state = fx.State(kProbeService);
    const DWORD sent = fx.Control(kProbeService, code);
    fx.WaitProbeValue("startEnded", 10000);
    const std::string codes = Probe("codes");
    const std::string ended = Probe("startEnded");
    fx.EndService(kProbeService);
    return "state=" + Num(state) + " control: err=" + Num(sent) + "; handler got: " + codes +
           "; the start: " + ended;
}

std::string StopWhileStarting(Fixture& fx)
{
    return WhileStarting(fx, SERVICE_CONTROL_STOP);
}

std::string StopBeforeTheFirstReport(Fixture& fx)
{
    std::string setup = StartProbe(fx, "prereport");
    if (!setup.empty()) {
        return setup;
    }
    const DWORD state = fx.State(kProbeService);
    const DWORD sent = fx.Control(kProbeService, SERVICE_CONTROL_STOP);
    fx.WaitProbeValue("startEnded", 10000);
    const std::string codes = Probe("codes");
    fx.EndService(kProbeService);
    return "state=" + Num(state) + " control: err=" + Num(sent) + "; handler got: " + codes;
}

std::string UserControlWhileStarting(Fixture& fx)
{
    return WhileStarting(fx, 128);
}

std::string WhileStopping(Fixture& fx)
{
    std::string setup = StartProbe(fx, "stoppending");
    if (!setup.empty() || !fx.WaitState(kProbeService, SERVICE_RUNNING, kSetupWaitMs)) {
        return setup.empty() ? "setup: not running" : setup;
    }
    const DWORD stop = fx.Control(kProbeService, SERVICE_CONTROL_STOP);
    const DWORD state = fx.State(kProbeService);
    const DWORD interrogate = fx.Control(kProbeService, SERVICE_CONTROL_INTERROGATE);
    const DWORD user = fx.Control(kProbeService, 128);
    fx.WaitProbeValue("done", 10000);
    return "stop: err=" + Num(stop) + "; state=" + Num(state) +
           " interrogate: err=" + Num(interrogate) + " 128: err=" + Num(user) +
           "; handler got: " + Probe("codes");
}

std::string RefusedControls(Fixture& fx)
{
    std::string setup = StartProbe(fx, "lifecycle");
    if (!setup.empty() || !fx.WaitState(kProbeService, SERVICE_RUNNING, kSetupWaitMs)) {
        return setup.empty() ? "setup: not running" : setup;
    }
    std::string out;
    const std::vector<DWORD> codes = {SERVICE_CONTROL_PAUSE,
                                      SERVICE_CONTROL_CONTINUE,
                                      SERVICE_CONTROL_SHUTDOWN,
                                      0,
                                      64,
                                      127,
                                      256,
                                      SERVICE_CONTROL_INTERROGATE,
                                      128,
                                      255};
    for (DWORD code : codes) {
        out += Num(code) + ":" + Num(fx.Control(kProbeService, code)) + " ";
    }
    fx.Control(kProbeService, SERVICE_CONTROL_STOP);
    fx.WaitProbeValue("done", 10000);
    fx.WaitState(kProbeService, SERVICE_STOPPED, 10000);
    const DWORD afterStop = fx.Control(kProbeService, SERVICE_CONTROL_INTERROGATE);
    return "errors by code: " + out + "; handler got: " + Probe("codes") +
           "; interrogate once stopped: err=" + Num(afterStop);
}

std::string NoRegistration(Fixture& fx)
{
    SC_HANDLE h = CreateProbe(fx, "noregister");
    if (h == NULL) {
        return "setup: create err=" + Err();
    }
    CloseServiceHandle(h);
    const DWORD start = fx.StartNamed(kProbeService);
    const bool entered = fx.WaitProbeValue("entered", 10000);
    fx.Pass(2000);
    const DWORD state = fx.State(kProbeService);
    const std::string dispatcher = Probe("dispatcher");
    fx.EndService(kProbeService);
    return "start: err=" + Num(start) + " entered=" + Num(entered) +
           "; 2 s later: state=" + Num(state) + " dispatcher: " + dispatcher;
}

std::string ReportAfterStopped(Fixture& fx)
{
    std::string setup = StartProbe(fx, "latereport");
    if (!setup.empty() || !fx.WaitState(kProbeService, SERVICE_RUNNING, kSetupWaitMs)) {
        return setup.empty() ? "setup: not running" : setup;
    }
    fx.Control(kProbeService, SERVICE_CONTROL_STOP);
    fx.WaitProbeValue("done", 10000);
    fx.Pass(500);
    return "late report: " + Probe("late") + "; state=" + Num(fx.State(kProbeService));
}

std::string SecondStopUnacknowledged(Fixture& fx)
{
    std::string setup = StartProbe(fx, "nostoppending");
    if (!setup.empty() || !fx.WaitState(kProbeService, SERVICE_RUNNING, kSetupWaitMs)) {
        return setup.empty() ? "setup: not running" : setup;
    }
    const DWORD first = fx.Control(kProbeService, SERVICE_CONTROL_STOP);
    fx.Pass(200);
    const DWORD second = fx.Control(kProbeService, SERVICE_CONTROL_STOP);
    fx.Pass(500);
    const DWORD state = fx.State(kProbeService);
    const std::string codes = Probe("codes");
    fx.Pass(2500);
    const std::string done = Probe("done");
    fx.EndService(kProbeService);
    return "first stop: err=" + Num(first) + "; second: err=" + Num(second) +
           "; state=" + Num(state) + "; handler got: " + codes + "; the probe went on: " +
           (done == "none" ? "no" : "yes");
}

std::string EndedWithoutReporting(Fixture& fx)
{
    SC_HANDLE h = CreateProbe(fx, "nodispatcher");
    if (h == NULL) {
        return "setup: create err=" + Err();
    }
    CloseServiceHandle(h);
    fx.StartNamed(kProbeService);
    const bool entered = fx.WaitProbeValue("entered", 10000);
    const bool stopped = fx.WaitState(kProbeService, SERVICE_STOPPED, 40000);
    return "entered=" + Num(entered) + "; the process ended: stopped=" + Num(stopped);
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

// ---- Processes ---------------------------------------------------------------------------

struct Launch {
    BOOL ok = FALSE;
    DWORD error = 0;
    PROCESS_INFORMATION pi{};
};

Launch Start(const std::string& commandLine, const char* directory, const char* title = NULL)
{
    std::vector<char> line(commandLine.begin(), commandLine.end());
    line.push_back('\0');
    std::vector<char> titleText;
    STARTUPINFOA si;
    std::memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    if (title != NULL) {
        titleText.assign(title, title + std::strlen(title) + 1);
        si.lpTitle = titleText.data();
    }
    Launch l;
    SetLastError(0);
    l.ok = CreateProcessA(NULL, line.data(), NULL, NULL, FALSE, 0, NULL, directory, &si, &l.pi);
    l.error = l.ok ? 0 : GetLastError();
    return l;
}

std::string Done(const Launch& l)
{
    return "ret=" + Num(l.ok) + " err=" + Num(l.error);
}

void Close(const Launch& l)
{
    if (l.ok) {
        CloseHandle(l.pi.hThread);
        CloseHandle(l.pi.hProcess);
    }
}

std::string Child(Fixture& fx, const char* mode)
{
    return "\"" + fx.ExePath() + "\" probe-child " + mode;
}

std::string MissingProgram(Fixture& fx)
{
    const Launch file = Start("\"" + fx.Folder() + "\\missing.exe\" x", NULL);
    const Launch folder = Start("\"" + fx.Folder() + "\\missing folder\\missing.exe\" x", NULL);
    Close(file);
    Close(folder);
    return "missing file: " + Done(file) + "; in a missing folder: " + Done(folder);
}

std::string Directories(Fixture& fx)
{
    const Launch missing = Start(Child(fx, "exit"), (fx.Folder() + "\\missing folder").c_str());
    const Launch empty = Start(Child(fx, "exit"), "");
    const Launch file = Start(Child(fx, "exit"), fx.ExePath().c_str());
    std::string out =
        "missing: " + Done(missing) + "; empty string: " + Done(empty) + "; a file: " + Done(file);
    for (const Launch* l : {&missing, &empty, &file}) {
        if (l->ok) {
            fx.WaitChildEnd(l->pi);
        }
        Close(*l);
    }
    return out;
}

std::string QuotedWithSpaces(Fixture& fx)
{
    const std::string folder = fx.Folder() + "\\probe dir";
    const std::string copy = folder + "\\probe child.exe";
    if (!fx.MakeFolder(folder) || !fx.CopyExe(copy)) {
        return "setup: no copy";
    }
    const Launch quoted = Start("\"" + copy + "\" probe-child exit", NULL);
    const bool ended = quoted.ok && fx.WaitChildEnd(quoted.pi);
    Close(quoted);
    return "quoted: " + Done(quoted) + " ended=" + Num(ended);
}

std::string Title(Fixture& fx)
{
    const Launch l = Start(Child(fx, "exit"), NULL, "contract title");
    const std::string title = l.ok ? fx.ChildTitle(l.pi) : "none";
    if (l.ok) {
        fx.WaitChildEnd(l.pi);
    }
    Close(l);
    return Done(l) + " title=" + title;
}

std::string TerminateLive(Fixture& fx)
{
    const Launch l = Start(Child(fx, "stay"), NULL);
    if (!l.ok) {
        return "setup: " + Done(l);
    }
    SetLastError(0);
    const BOOL first = TerminateProcess(l.pi.hProcess, 7);
    const std::string firstText = "ret=" + Num(first) + " err=" + Err();
    SetLastError(0);
    const BOOL second = TerminateProcess(l.pi.hProcess, 8);
    const std::string secondText = "ret=" + Num(second) + " err=" + Err();
    Close(l);
    return "live: " + firstText + "; again: " + secondText;
}

std::string TerminateEnded(Fixture& fx)
{
    const Launch l = Start(Child(fx, "exit"), NULL);
    if (!l.ok || !fx.WaitChildEnd(l.pi)) {
        return "setup: " + Done(l);
    }
    SetLastError(0);
    const BOOL ok = TerminateProcess(l.pi.hProcess, 7);
    const std::string out = "ret=" + Num(ok) + " err=" + Err();
    Close(l);
    return out;
}

std::string CloseTwice(Fixture& fx)
{
    const Launch l = Start(Child(fx, "exit"), NULL);
    if (!l.ok) {
        return "setup: " + Done(l);
    }
    fx.WaitChildEnd(l.pi);
    CloseHandle(l.pi.hProcess);
    const BOOL first = CloseHandle(l.pi.hThread);
    SetLastError(0);
    const BOOL second = CloseHandle(l.pi.hThread);
    return "first: ret=" + Num(first) + "; second: ret=" + Num(second) + " err=" + Err();
}

// ---- Job objects ---------------------------------------------------------------------------

std::string Ret(BOOL ok)
{
    return "ret=" + Num(ok) + " err=" + (ok ? std::string("0") : Err());
}

Launch StartSuspended(Fixture& fx, const char* mode)
{
    std::vector<char> line;
    const std::string text = Child(fx, mode);
    line.assign(text.begin(), text.end());
    line.push_back('\0');
    STARTUPINFOA si;
    std::memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    Launch l;
    l.ok = CreateProcessA(NULL, line.data(), NULL, NULL, FALSE, CREATE_SUSPENDED, NULL, NULL, &si,
                          &l.pi);
    l.error = l.ok ? 0 : GetLastError();
    return l;
}

std::string LimitClasses(Fixture&)
{
    HANDLE job = CreateJobObjectA(NULL, NULL);
    if (job == NULL) {
        return "setup: CreateJobObjectA err=" + Err();
    }
    JOBOBJECT_BASIC_LIMIT_INFORMATION basic;
    std::memset(&basic, 0, sizeof basic);
    basic.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetLastError(0);
    const std::string basicKill =
        Ret(SetInformationJobObject(job, JobObjectBasicLimitInformation, &basic, sizeof basic));
    basic.LimitFlags = 0;
    SetLastError(0);
    const std::string basicNone =
        Ret(SetInformationJobObject(job, JobObjectBasicLimitInformation, &basic, sizeof basic));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION extended;
    std::memset(&extended, 0, sizeof extended);
    extended.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetLastError(0);
    const std::string extendedKill = Ret(SetInformationJobObject(
        job, JobObjectExtendedLimitInformation, &extended, sizeof extended));
    CloseHandle(job);
    return "basic, kill on close: " + basicKill + "; basic, no limit: " + basicNone +
           "; extended, kill on close: " + extendedKill;
}

std::string SuspendedChildAssignedAndResumed(Fixture& fx)
{
    HANDLE job = MakeKillOnCloseJob();
    const Launch l = StartSuspended(fx, "exit");
    if (job == NULL || !l.ok) {
        if (job != NULL) {
            CloseHandle(job);
        }
        return "setup: job or child missing, " + Done(l);
    }
    SetLastError(0);
    const std::string assign = Ret(AssignProcessToJobObject(job, l.pi.hProcess));
    const bool ranBefore = fx.ChildHasRun(l.pi, 500);
    const DWORD resumed = ResumeThread(l.pi.hThread);
    const bool ran = fx.ChildHasRun(l.pi, 10000);
    const bool ended = fx.WaitChildEnd(l.pi);
    Close(l);
    CloseHandle(job);
    return "assign: " + assign + "; before the resume: ran=" + Num(ranBefore) +
           "; resume: ret=" + Num(resumed) + "; then: ran=" + Num(ran) + " ended=" + Num(ended);
}

// A child in the job, let run; NULL job when it could not be made.
Launch Contained(Fixture& fx, HANDLE job, const char* mode)
{
    Launch l = StartSuspended(fx, mode);
    if (l.ok) {
        AssignProcessToJobObject(job, l.pi.hProcess);
        ResumeThread(l.pi.hThread);
    }
    return l;
}

std::string KillOnClose(Fixture& fx)
{
    HANDLE killing = MakeKillOnCloseJob();
    HANDLE plain = CreateJobObjectA(NULL, NULL);
    if (killing == NULL || plain == NULL) {
        return "setup: no job";
    }
    const Launch inKilling = Contained(fx, killing, "stay");
    const Launch inPlain = Contained(fx, plain, "stay");
    CloseHandle(killing);
    CloseHandle(plain);
    const bool killed = inKilling.ok && fx.WaitChildEnd(inKilling.pi);
    const bool plainEnded = inPlain.ok && fx.WaitChildEnd(inPlain.pi, 1000);
    if (inPlain.ok) {
        TerminateProcess(inPlain.pi.hProcess, 1);
        fx.WaitChildEnd(inPlain.pi);
    }
    Close(inKilling);
    Close(inPlain);
    return "kill on close: ended=" + Num(killed) + "; without the limit: ended=" + Num(plainEnded);
}

std::string GrandchildInItsParentsJob(Fixture& fx)
{
    HANDLE job = MakeKillOnCloseJob();
    if (job == NULL) {
        return "setup: no job";
    }
    const Launch parent = Contained(fx, job, "parent");
    const DWORD grandchild = parent.ok ? fx.GrandchildOf(parent.pi) : 0;
    CloseHandle(job);
    const bool parentEnded = parent.ok && fx.WaitChildEnd(parent.pi);
    const bool grandchildEnded = grandchild != 0 && fx.WaitPidEnd(grandchild, 10000);
    Close(parent);
    return "grandchild started=" + Num(grandchild != 0) + "; the job closed: parent ended=" +
           Num(parentEnded) + " grandchild ended=" + Num(grandchildEnded);
}

std::string JobEndsWithItsHolder(Fixture& fx)
{
    if (!fx.StartHelper("holder")) {
        fx.EndHelper();
        return "setup: the holder did not put its child into its job";
    }
    const DWORD child = std::strtoul(ReadText(kProbeChildKey, "grandchild").c_str(), NULL, 10);
    const bool aliveBefore = child != 0 && !fx.WaitPidEnd(child, 200);
    fx.EndHelper();
    const bool ended = child != 0 && fx.WaitPidEnd(child, 10000);
    return "its child alive while it runs=" + Num(aliveBefore) +
           "; the holder ended: its child ended=" + Num(ended);
}

std::string AssignEnded(Fixture& fx)
{
    HANDLE job = MakeKillOnCloseJob();
    const Launch l = Start(Child(fx, "exit"), NULL);
    if (job == NULL || !l.ok || !fx.WaitChildEnd(l.pi)) {
        if (job != NULL) {
            CloseHandle(job);
        }
        Close(l);
        return "setup: " + Done(l);
    }
    SetLastError(0);
    const std::string out = Ret(AssignProcessToJobObject(job, l.pi.hProcess));
    Close(l);
    CloseHandle(job);
    return out;
}

// ---- user32 and kernel32 -----------------------------------------------------------------

std::string Wsprintf(Fixture&)
{
    std::string out;
    for (size_t length : {1022u, 1023u, 1024u, 1025u, 2000u}) {
        const std::string text(length, 'p');
        std::vector<char> buffer(4100, '#');
        const int ret = wsprintfA(buffer.data(), "%s", text.c_str());
        size_t written = 0;
        while (written < buffer.size() && buffer[written] == 'p') {
            written++;
        }
        out += (out.empty() ? "" : "; ") + Num(length) + ": ret=" + Num(ret) +
               " text=" + Num(written) + " then=" +
               (buffer[written] == '\0' ? "NUL"
                                        : Bytes(reinterpret_cast<BYTE*>(&buffer[written]), 1)) +
               " next=" + Bytes(reinterpret_cast<BYTE*>(&buffer[written + 1]), 1);
    }
    return out;
}

std::string ModuleName(Fixture&)
{
    char full[MAX_PATH + 1];
    const DWORD length = GetModuleFileNameA(NULL, full, sizeof full);
    std::string out;
    const std::vector<DWORD> sizes = {length + 1, length, length - 5, 1};
    for (DWORD size : sizes) {
        std::vector<char> buffer(MAX_PATH + 2, '#');
        SetLastError(0);
        const DWORD ret = GetModuleFileNameA(NULL, buffer.data(), size);
        const std::string err = Err();
        DWORD same = 0;
        while (same < size && buffer[same] == full[same] && buffer[same] != '\0') {
            same++;
        }
        auto rel = [&](DWORD v) {
            return v == size ? std::string("size") : v + 1 == size ? std::string("size-1") : Num(v);
        };
        const std::string given = size == length + 1 ? "length+1"
                                  : size == length   ? "length"
                                  : size == 1        ? "1"
                                                     : "length-5";
        out += (out.empty() ? "" : "; ") + given + ": ret=" + rel(ret) + " err=" + err +
               " copied=" + rel(same) + " then=" +
               (buffer[same] == '\0'  ? "NUL"
                : buffer[same] == '#' ? "untouched"
                                      : "other");
    }
    return out;
}

std::string LastErrorPerThread(Fixture& fx)
{
    SetLastError(1111);
    DWORD other = 0;
    DWORD otherAtStart = 0;
    fx.OnOtherThread([&] {
        otherAtStart = GetLastError();
        SetLastError(2222);
        Sleep(10);
        HKEY h = NULL;
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, (kHklmProbe + "\\Missing").c_str(), 0, KEY_READ, &h);
        other = GetLastError();
    });
    const DWORD here = GetLastError();
    Sleep(0);
    Sleep(10);
    return "this thread: " + Num(here) + ", after Sleep " + Num(GetLastError()) +
           "; the other at its start: " + Num(otherAtStart) +
           ", after Sleep and a failed open: " + Num(other);
}

std::string Attributes(DWORD a)
{
    if (a == INVALID_FILE_ATTRIBUTES) {
        return "invalid err=" + Err();
    }
    return (a & FILE_ATTRIBUTE_DIRECTORY) ? "directory" : "file";
}

std::string FileAttributes(Fixture& fx)
{
    std::string out;
    const std::vector<std::pair<const char*, std::string>> paths = {
        {"the program", fx.ExePath()},
        {"its folder", fx.Folder()},
        {"a missing file", fx.Folder() + "\\missing.exe"},
        {"in a missing folder", fx.Folder() + "\\missing folder\\x.exe"},
        {"with ?", fx.Folder() + "\\?????\\x.exe"},
        {"empty", ""},
    };
    for (const auto& p : paths) {
        SetLastError(0);
        out += (out.empty() ? "" : "; ") + std::string(p.first) + ": " +
               Attributes(GetFileAttributesA(p.second.c_str()));
    }
    return out;
}

// ---- The event log -------------------------------------------------------------------------

std::string EventSource(Fixture&)
{
    SetLastError(0);
    HANDLE h = RegisterEventSourceA(NULL, kProbeService);
    const std::string registered = h != NULL ? "handle" : "NULL err=" + Err();
    SetLastError(0);
    const BOOL reported =
        h != NULL ? ReportEventA(h, EVENTLOG_INFORMATION_TYPE, 0, 1, NULL, 0, 0, NULL, NULL)
                  : FALSE;
    const std::string report = "ret=" + Num(reported) + " err=" + Err();
    const BOOL deregistered = h != NULL ? DeregisterEventSource(h) : FALSE;
    return "register: " + registered + "; report without strings: " + report +
           "; deregister: ret=" + Num(deregistered);
}

}  // namespace

const std::vector<Case>& Cases()
{
    static const std::vector<Case> cases = {
        // Registry.
        {"RegQueryValueExA into a buffer too small", Mark::None, QueryTooSmall,
         "buffer 4: ret=234 type=1 size=7; buffer 7: ret=0 type=1 size=7 data=\"abcdef\\x00\"; no "
         "buffer: ret=0 size=7",
         nullptr, ""},
        {"RegQueryValueExA on a REG_SZ stored without its NUL", Mark::Undocumented,
         QueryUnterminated,
         "Followed into 3: ret=234 size=4; Followed into 16: ret=0 size=4 data=\"abc\\x00\" "
         "next=\"\\xEE\"; Open into 3: ret=0 size=3 data=\"abc\" next=\"\\xEE\"; Open into 16: "
         "ret=0 size=3 data=\"abc\" next=\"\\x00\"",
         nullptr,
         "RegSetValueExA and RegQueryValueExA document neither the NUL counted in nor the one "
         "added"},
        {"RegQueryValueExA on a missing value, RegOpenKeyExA on a missing key", Mark::Undocumented,
         QueryMissing, "value: ret=2 size=4 type=0; key: ret=2 handle=NULL", nullptr,
         "RegQueryValueExA does not say what a failed query leaves in lpType"},
        {"RegOpenKeyExA, RegCreateKeyExA and RegCreateKeyA under a missing parent", Mark::None,
         MissingParent,
         "open: ret=2; RegCreateKeyExA: ret=0 disposition=1 parent=0; RegCreateKeyA: ret=0",
         nullptr, ""},
        {"RegSetValueExA of REG_EXPAND_SZ and REG_DWORD read back", Mark::None, SetReadBack,
         "set: 0 0; Expand: ret=0 type=2 size=19 data=\"%SystemRoot%\\\\x.exe\\x00\"; Number: "
         "ret=0 type=4 size=4 data=\"\\x07\\x00\\x00\\x00\"",
         nullptr, ""},
        {"registry calls and the thread's last error", Mark::None, RegistryLastError,
         "changed: none", nullptr, ""},
        // The control manager, console side.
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
        {"StartServiceCtrlDispatcherA from a console", Mark::None, DispatcherFromConsole,
         "ret=0 err=1063", nullptr, ""},
        {"RegisterServiceCtrlHandlerA outside a service", Mark::None, HandlerOutsideService,
         "ret=NULL err=1060", nullptr, ""},
        {"OpenSCManagerA for a user who is not an administrator", Mark::NotObservable,
         NotAdministrator, "all access: err=5; connect: ok", nullptr,
         "the suite runs as an administrator"},
        // The control manager, service side.
        {"the dispatcher returns after SERVICE_STOPPED and not before", Mark::None,
         DispatcherReturn, "stop: err=0; dispatcher: ret=1 err=0 stoppedFirst=1 serviceMainDone=0",
         nullptr, ""},
        {"handler calls come on the dispatcher's thread, one at a time", Mark::WineDifference,
         HandlerThread, "codes=200,200,1 maxInHandler=1 offThread=0",
         "codes=200,200,1 maxInHandler=1 offThread=1",
         "the Handler callback's page: the control dispatcher in the main thread calls it; Wine "
         "calls it on a thread of its own"},
        {"a stop sent while START_PENDING with stop accepted", Mark::WineDifference,
         StopWhileStarting, "state=2 control: err=1061; handler got: none; the start: running",
         "state=2 control: err=0; handler got: 1; the start: stopped",
         "ControlService's page: ERROR_SERVICE_CANNOT_ACCEPT_CTRL while SERVICE_START_PENDING"},
        {"a stop sent after the handler's registration, before the first report",
         Mark::WineDifference, StopBeforeTheFirstReport,
         "state=2 control: err=1061; handler got: none", "state=2 control: err=0; handler got: 1",
         "ControlService's page: ERROR_SERVICE_CANNOT_ACCEPT_CTRL while SERVICE_START_PENDING"},
        {"code 128 sent while START_PENDING", Mark::None, UserControlWhileStarting,
         "state=2 control: err=1061; handler got: none; the start: running", nullptr, ""},
        {"controls sent while STOP_PENDING", Mark::None, WhileStopping,
         "stop: err=0; state=3 interrogate: err=1061 128: err=1061; handler got: 1", nullptr, ""},
        {"controls a running service does not accept, and codes no service gets", Mark::None,
         RefusedControls,
         "errors by code: 2:1052 3:1052 5:87 0:87 64:87 127:87 256:87 4:0 128:0 255:0 ; handler "
         "got: 4,128,255,1; interrogate once stopped: err=1062",
         nullptr, ""},
        {"ServiceMain returning without registering a handler", Mark::WineDifference,
         NoRegistration, "start: err=0 entered=1; 2 s later: state=2 dispatcher: none",
         "start: err=1053 entered=1; 2 s later: state=1 dispatcher: none",
         "StartServiceA's page: ERROR_SERVICE_REQUEST_TIMEOUT only for a process that did not call "
         "StartServiceCtrlDispatcher; StartServiceCtrlDispatcherA's: it returns once every service "
         "is SERVICE_STOPPED"},
        {"SetServiceStatus after SERVICE_STOPPED", Mark::Undocumented, ReportAfterStopped,
         "late report: ret=1 err=0; state=4", nullptr,
         "SetServiceStatus's page says nothing of a report after SERVICE_STOPPED"},
        {"a second stop to a service that has not reported STOP_PENDING", Mark::Undocumented,
         SecondStopUnacknowledged,
         "first stop: err=0; second: err=1061; state=4; handler got: 1; the probe went on: no",
         nullptr,
         "ControlService's page says nothing of a stop sent again before STOP_PENDING; Wine ends "
         "the service's process and keeps showing its last report"},
        {"a service process that ends without reporting a status", Mark::None,
         EndedWithoutReporting, "entered=1; the process ended: stopped=1", nullptr, ""},
        {"a process's end releases its handles to a deleted service", Mark::None,
         ProcessEndReleasesHandles,
         "delete: ret=1; while the helper holds it: open ok, create err=1072; once the helper has "
         "ended: gone=1, create ok",
         nullptr, ""},
        // Processes.
        {"CreateProcessA with a missing program", Mark::Undocumented, MissingProgram,
         "missing file: ret=0 err=2; in a missing folder: ret=0 err=2", nullptr,
         "CreateProcessA's page names no error codes"},
        {"CreateProcessA with a missing, an empty and a file working directory", Mark::Undocumented,
         Directories, "missing: ret=0 err=267; empty string: ret=0 err=267; a file: ret=0 err=267",
         nullptr, "CreateProcessA's page names no error codes"},
        {"CreateProcessA with a quoted program path with spaces", Mark::None, QuotedWithSpaces,
         "quoted: ret=1 err=0 ended=1", nullptr, ""},
        {"lpTitle as the child reads it with GetStartupInfoA", Mark::None, Title,
         "ret=1 err=0 title=\"contract title\"", nullptr, ""},
        {"TerminateProcess on a live child, and twice", Mark::Undocumented, TerminateLive,
         "live: ret=1 err=0; again: ret=1 err=0", nullptr,
         "TerminateProcess's page: asynchronous; a second call while the end is under way is not "
         "described"},
        {"TerminateProcess on a child whose wait has returned", Mark::WineDifference,
         TerminateEnded, "ret=0 err=5", "ret=1 err=0",
         "TerminateProcess's page: once the process has terminated, the call fails with "
         "ERROR_ACCESS_DENIED"},
        {"CloseHandle twice", Mark::None, CloseTwice, "first: ret=1; second: ret=0 err=6", nullptr,
         ""},
        // Job objects.
        {"SetInformationJobObject with the basic and the extended limit class",
         Mark::Undocumented, LimitClasses,
         "basic, kill on close: ret=0 err=87; basic, no limit: ret=1 err=0; extended, kill on "
         "close: ret=1 err=0",
         nullptr,
         "JOBOBJECT_BASIC_LIMIT_INFORMATION's page: the kill on close needs the extended "
         "structure; it names no error"},
        {"a child created suspended, put into a job and resumed", Mark::None,
         SuspendedChildAssignedAndResumed,
         "assign: ret=1 err=0; before the resume: ran=0; resume: ret=1; then: ran=1 ended=1",
         nullptr, ""},
        {"closing a job's last handle", Mark::None, KillOnClose,
         "kill on close: ended=1; without the limit: ended=0", nullptr, ""},
        {"a child's own child in its job", Mark::None, GrandchildInItsParentsJob,
         "grandchild started=1; the job closed: parent ended=1 grandchild ended=1", nullptr, ""},
        {"a job whose holder's process ends", Mark::None, JobEndsWithItsHolder,
         "its child alive while it runs=1; the holder ended: its child ended=1", nullptr, ""},
        {"AssignProcessToJobObject on a process that has ended", Mark::None, AssignEnded,
         "ret=0 err=5", nullptr, ""},
        // user32 and kernel32.
        {"wsprintfA at and past 1024 bytes", Mark::WineDifference, Wsprintf,
         "1022: ret=1022 text=1022 then=NUL next=\"#\"; 1023: ret=1023 text=1023 then=NUL "
         "next=\"#\"; 1024: ret=1023 text=1023 then=NUL next=\"#\"; 1025: ret=1023 text=1023 "
         "then=NUL next=\"#\"; 2000: ret=1023 text=1023 then=NUL next=\"#\"",
         "1022: ret=1022 text=1022 then=NUL next=\"#\"; 1023: ret=1024 text=1023 then=NUL "
         "next=\"#\"; 1024: ret=1024 text=1023 then=NUL next=\"#\"; 1025: ret=1024 text=1023 "
         "then=NUL next=\"#\"; 2000: ret=1024 text=1023 then=NUL next=\"#\"",
         "wsprintfA's page: the number of characters stored, not counting the terminating null"},
        {"GetModuleFileNameA with a buffer too small", Mark::WineDifference, ModuleName,
         "length+1: ret=size-1 err=0 copied=size-1 then=NUL; length: ret=size err=122 "
         "copied=size-1 then=NUL; length-5: ret=size err=122 copied=size-1 then=NUL; 1: ret=size "
         "err=122 copied=size-1 then=NUL",
         "length+1: ret=size-1 err=0 copied=size-1 then=NUL; length: ret=size err=122 copied=size "
         "then=untouched; length-5: ret=size err=122 copied=size then=untouched; 1: ret=size "
         "err=122 copied=size then=untouched",
         "GetModuleFileNameA's page: cut to nSize characters including the terminator, nSize "
         "returned, ERROR_INSUFFICIENT_BUFFER (Windows XP: not terminated, no error)"},
        {"the last error per thread across Sleep and registry calls", Mark::None,
         LastErrorPerThread,
         "this thread: 1111, after Sleep 1111; the other at its start: 0, after Sleep and a failed "
         "open: 2222",
         nullptr, ""},
        {"GetFileAttributesA", Mark::None, FileAttributes,
         "the program: file; its folder: directory; a missing file: invalid err=2; in a missing "
         "folder: invalid err=3; with ?: invalid err=123; empty: invalid err=3",
         nullptr, ""},
        // The event log.
        {"RegisterEventSourceA for an unregistered name, ReportEventA, DeregisterEventSource",
         Mark::None, EventSource,
         "register: handle; report without strings: ret=1 err=0; deregister: ret=1", nullptr, ""},
    };
    return cases;
}

}  // namespace contract
