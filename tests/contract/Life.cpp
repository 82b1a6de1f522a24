// The service's whole life on a real Win32, from the copies of the product beside the kit.
//
// Everything the kit makes lives under "<kit folder>\life" (made with an access list of the
// administrators and the system only, since the stand-in runs there as LocalSystem), the
// product's key and the Perl key it writes point into it, and HKLM\SOFTWARE\Tovrin Check names
// that folder while a run is under way: a run that died is cleaned up by the next one from
// there. The stand-in interpreter is the kit itself copied as perl.exe; each of its processes
// writes what it saw under HKLM\SOFTWARE\Tovrin Check\Stand-in\<pid>.
#include "Life.h"

#include <windows.h>

#include <aclapi.h>
#include <msi.h>
#include <msiquery.h>
#include <objbase.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Contract.h"
#include "product_Facts.h"

namespace contract {
namespace {

const std::string kServiceKeySub = product::Subkey(product::kServiceKey);
const std::string kStatusKeySub = product::Subkey(product::kStatusKey);
const std::string kEventSourceSub = product::Subkey(product::kEventSourceKey);
const std::string kProductSub = product::Subkey(product::kProductKey);
const std::string kPerlSub = product::Subkey(product::kPerlKey);
const std::string kPackageSub = product::Subkey(product::kPackageKey);
constexpr char kMarkSub[] = "SOFTWARE\\Tovrin Check";
constexpr char kStandInSub[] = "SOFTWARE\\Tovrin Check\\Stand-in";
// Only the administrators and the system, for this folder and what is made in it.
constexpr char kPrivateFolderSddl[] = "D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)";
// How long the service may take to stop: one pass of its loop and the wait for its job.
constexpr DWORD kStopWithinMs = 2000 + 3000 + 1000;

std::string SelfPath()
{
    char path[MAX_PATH + 1];
    const DWORD length = GetModuleFileNameA(NULL, path, MAX_PATH);
    return std::string(path, length < MAX_PATH ? length : 0);
}

std::string FolderOf(const std::string& path)
{
    return path.substr(0, path.rfind('\\'));
}

bool SameText(const std::string& a, const std::string& b)
{
    return lstrcmpiA(a.c_str(), b.c_str()) == 0;
}

std::string Lower(std::string s)
{
    for (char& c : s) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return s;
}

bool KeyExists(const std::string& sub)
{
    HKEY h = NULL;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, sub.c_str(), 0, KEY_QUERY_VALUE, &h) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(h);
    return true;
}

bool ReadNumber(const std::string& sub, const char* value, DWORD* out)
{
    HKEY h = NULL;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, sub.c_str(), 0, KEY_QUERY_VALUE, &h) != ERROR_SUCCESS) {
        return false;
    }
    DWORD type = 0, size = sizeof *out;
    const LONG rc =
        RegQueryValueExA(h, value, NULL, &type, reinterpret_cast<BYTE*>(out), &size);
    RegCloseKey(h);
    return rc == ERROR_SUCCESS && type == REG_DWORD && size == sizeof *out;
}

// A text value and its type ("" and 0 when missing).
std::string ReadTyped(const std::string& sub, const char* value, DWORD* type)
{
    *type = 0;
    HKEY h = NULL;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, sub.c_str(), 0, KEY_QUERY_VALUE, &h) != ERROR_SUCCESS) {
        return "";
    }
    char text[1024];
    DWORD size = sizeof text - 1;
    const LONG rc = RegQueryValueExA(h, value, NULL, type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(h);
    if (rc != ERROR_SUCCESS) {
        *type = 0;
        return "";
    }
    text[size] = '\0';
    return text;
}

}  // namespace

void DeleteKeyTree(HKEY parent, const char* sub)
{
    HKEY h = NULL;
    if (RegOpenKeyExA(parent, sub, 0, KEY_READ | KEY_WRITE | DELETE, &h) != ERROR_SUCCESS) {
        return;
    }
    for (;;) {
        char name[256];
        DWORD size = sizeof name;
        if (RegEnumKeyExA(h, 0, name, &size, NULL, NULL, NULL, NULL) != ERROR_SUCCESS) {
            break;
        }
        DeleteKeyTree(h, name);
    }
    RegCloseKey(h);
    RegDeleteKeyA(parent, sub);
}

namespace {

// Deletes `sub` with what is under it, then each parent up to `keep` (not included) that is
// left empty: RegDeleteKeyA refuses a key that still has subkeys, and a key with values of its
// own is somebody else's.
void DeleteKeyAndEmptyParents(const std::string& sub, size_t keepDepth)
{
    DeleteKeyTree(HKEY_LOCAL_MACHINE, sub.c_str());
    std::string parent = sub;
    for (;;) {
        const size_t slash = parent.rfind('\\');
        if (slash == std::string::npos) {
            return;
        }
        parent.resize(slash);
        if (static_cast<size_t>(std::count(parent.begin(), parent.end(), '\\')) < keepDepth) {
            return;
        }
        HKEY h = NULL;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, parent.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) {
            continue;
        }
        DWORD subkeys = 0, values = 0;
        RegQueryInfoKeyA(h, NULL, NULL, NULL, &subkeys, NULL, NULL, &values, NULL, NULL, NULL,
                         NULL);
        RegCloseKey(h);
        if (subkeys != 0 || values != 0 || RegDeleteKeyA(HKEY_LOCAL_MACHINE, parent.c_str()) !=
                                               ERROR_SUCCESS) {
            return;
        }
    }
}

void WriteValue(const std::string& sub, const char* name, const std::string& text)
{
    WriteText(sub.c_str(), name, text);
}

// ---- Processes ------------------------------------------------------------------------------

std::string ImageOf(DWORD pid)
{
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == NULL) {
        return "";
    }
    char path[MAX_PATH + 1];
    DWORD size = MAX_PATH;
    const BOOL ok = QueryFullProcessImageNameA(process, 0, path, &size);
    CloseHandle(process);
    return ok ? std::string(path, size) : "";
}

// The processes whose image lies under `folder`.
std::vector<DWORD> ProcessesUnder(const std::string& folder)
{
    std::vector<DWORD> pids;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return pids;
    }
    const std::string prefix = Lower(folder + "\\");
    PROCESSENTRY32 pe;
    pe.dwSize = sizeof pe;
    for (BOOL more = Process32First(snapshot, &pe); more; more = Process32Next(snapshot, &pe)) {
        if (pe.th32ProcessID == GetCurrentProcessId()) {
            continue;
        }
        const std::string image = Lower(ImageOf(pe.th32ProcessID));
        if (image.compare(0, prefix.size(), prefix) == 0) {
            pids.push_back(pe.th32ProcessID);
        }
    }
    CloseHandle(snapshot);
    return pids;
}

bool PidEnded(DWORD pid, DWORD ms)
{
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == NULL) {
        return true;
    }
    const bool ended = WaitForSingleObject(process, ms) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

void EndPid(DWORD pid)
{
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    if (process != NULL) {
        TerminateProcess(process, 1);
        WaitForSingleObject(process, 10000);
        CloseHandle(process);
    }
}

// A program run to its end with its output into `outFile`: its whole exit code and output.
struct Ran {
    DWORD exitCode = 0xFFFFFFFF;
    std::string out;
};

// Each run has an output file of its own: a process the program left behind (an installer's
// server) may still hold an earlier one.
Ran RunProgram(const std::string& commandLine, const std::string& outPrefix)
{
    static int runs = 0;
    const std::string outFile = outPrefix + "-" + Num(++runs) + ".txt";
    Ran ran;
    SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, TRUE};
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE out = CreateFileA(outFile.c_str(), GENERIC_WRITE, share, &sa, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, NULL);
    if (out == INVALID_HANDLE_VALUE) {
        return ran;
    }
    STARTUPINFOA si;
    std::memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = NULL;
    si.hStdOutput = out;
    si.hStdError = out;
    PROCESS_INFORMATION pi;
    std::vector<char> line(commandLine.begin(), commandLine.end());
    line.push_back('\0');
    if (CreateProcessA(NULL, line.data(), NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi)) {
        if (WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) {
            TerminateProcess(pi.hProcess, 1);
            WaitForSingleObject(pi.hProcess, 10000);
        }
        GetExitCodeProcess(pi.hProcess, &ran.exitCode);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    CloseHandle(out);
    HANDLE in = CreateFileA(outFile.c_str(), GENERIC_READ, share, NULL, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, NULL);
    if (in != INVALID_HANDLE_VALUE) {
        char buffer[4096];
        DWORD read = 0;
        if (ReadFile(in, buffer, sizeof buffer, &read, NULL)) {
            ran.out.assign(buffer, read);
        }
        CloseHandle(in);
    }
    DeleteFileA(outFile.c_str());
    return ran;
}

// ---- The control manager --------------------------------------------------------------------

struct Scm {
    Scm() { h = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS); }
    ~Scm()
    {
        if (h != NULL) {
            CloseServiceHandle(h);
        }
    }
    // The service `name` opened for `access`; NULL when it or the control manager cannot be.
    SC_HANDLE Open(const char* name, DWORD access) const
    {
        return h != NULL ? OpenServiceA(h, name, access) : NULL;
    }
    SC_HANDLE h;
};

bool ServiceExists(const char* name)
{
    Scm scm;
    SC_HANDLE s = scm.Open(name, SERVICE_QUERY_STATUS);
    if (s == NULL) {
        return false;
    }
    CloseServiceHandle(s);
    return true;
}

bool QueryProcess(SERVICE_STATUS_PROCESS* status)
{
    std::memset(status, 0, sizeof *status);
    Scm scm;
    SC_HANDLE s = scm.Open(product::kServiceName, SERVICE_QUERY_STATUS);
    if (s == NULL) {
        return false;
    }
    DWORD needed = 0;
    const BOOL ok = QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(status),
                                         sizeof *status, &needed);
    CloseServiceHandle(s);
    return ok != FALSE;
}

DWORD StateNow()
{
    SERVICE_STATUS_PROCESS status;
    return QueryProcess(&status) ? status.dwCurrentState : 0;
}

// Waits at most `ms` for `state`; the time it took, or -1.
long WaitForState(DWORD state, DWORD ms)
{
    const DWORD start = GetTickCount();
    for (;;) {
        const DWORD waited = GetTickCount() - start;
        if (StateNow() == state) {
            return static_cast<long>(waited);
        }
        if (waited >= ms) {
            return -1;
        }
        Sleep(50);
    }
}

DWORD StartService()
{
    Scm scm;
    SC_HANDLE s = scm.Open(product::kServiceName, SERVICE_START);
    if (s == NULL) {
        return GetLastError();
    }
    DWORD error = 0;
    for (int i = 0; i < 100; i++) {
        error = StartServiceA(s, 0, NULL) ? 0 : GetLastError();
        if (error != ERROR_SERVICE_DATABASE_LOCKED) {
            break;
        }
        Sleep(200);
    }
    CloseServiceHandle(s);
    return error;
}

DWORD Control(DWORD code)
{
    Scm scm;
    SC_HANDLE s = scm.Open(product::kServiceName, SERVICE_ALL_ACCESS);
    if (s == NULL) {
        return GetLastError();
    }
    SERVICE_STATUS status;
    const DWORD error = ControlService(s, code, &status) ? 0 : GetLastError();
    CloseServiceHandle(s);
    return error;
}

std::string StateName(DWORD state)
{
    switch (state) {
        case SERVICE_STOPPED:
            return "STOPPED";
        case SERVICE_START_PENDING:
            return "START_PENDING";
        case SERVICE_STOP_PENDING:
            return "STOP_PENDING";
        case SERVICE_RUNNING:
            return "RUNNING";
        case 0:
            return "none";
        default:
            return Num(state);
    }
}

// ---- The stand-in's records -----------------------------------------------------------------

struct Record {
    DWORD pid = 0;
    std::string commandLine, cwd, title, inJob, role;
};

std::vector<Record> Records()
{
    std::vector<Record> records;
    HKEY h = NULL;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kStandInSub, 0, KEY_READ, &h) != ERROR_SUCCESS) {
        return records;
    }
    for (DWORD i = 0;; i++) {
        char name[64];
        DWORD size = sizeof name;
        if (RegEnumKeyExA(h, i, name, &size, NULL, NULL, NULL, NULL) != ERROR_SUCCESS) {
            break;
        }
        const std::string sub = std::string(kStandInSub) + "\\" + name;
        Record r;
        r.pid = std::strtoul(name, NULL, 10);
        r.commandLine = ReadText(sub.c_str(), "CommandLine");
        r.cwd = ReadText(sub.c_str(), "Directory");
        r.title = ReadText(sub.c_str(), "Title");
        r.inJob = ReadText(sub.c_str(), "InJob");
        r.role = ReadText(sub.c_str(), "Role");
        if (!r.role.empty()) {  // written last: the record is complete
            records.push_back(r);
        }
    }
    RegCloseKey(h);
    return records;
}

// Waits at most `ms` until `count` records have come in.
std::vector<Record> WaitRecords(size_t count, DWORD ms)
{
    for (DWORD waited = 0;; waited += 100) {
        std::vector<Record> records = Records();
        if (records.size() >= count || waited >= ms) {
            return records;
        }
        Sleep(100);
    }
}

// ---- The folders ----------------------------------------------------------------------------

bool MakePrivateFolder(const std::string& path)
{
    PSECURITY_DESCRIPTOR sd = NULL;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(kPrivateFolderSddl, SDDL_REVISION_1,
                                                              &sd, NULL)) {
        return false;
    }
    SECURITY_ATTRIBUTES sa = {sizeof sa, sd, FALSE};
    const BOOL made = CreateDirectoryA(path.c_str(), &sa);
    LocalFree(sd);
    return made != FALSE;
}

bool WriteFileText(const std::string& path, const std::string& text)
{
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD written = 0;
    const BOOL ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, NULL);
    CloseHandle(h);
    return ok && written == text.size();
}

void RemoveTree(const std::string& folder)
{
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA((folder + "\\*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::string name = found.cFileName;
            if (name == "." || name == "..") {
                continue;
            }
            const std::string path = folder + "\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveTree(path);
            } else {
                SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
                for (int i = 0; i < 100 && !DeleteFileA(path.c_str()); i++) {
                    Sleep(50);  // a process that ran from it may still be ending
                }
            }
        } while (FindNextFileA(find, &found));
        FindClose(find);
    }
    RemoveDirectoryA(folder.c_str());
}

// The places of one run.
struct Places {
    std::string kit, life, service, exe, dll, product, bin, perl, package, installed;
    explicit Places(const std::string& kitFolder)
        : kit(kitFolder),
          life(kitFolder + "\\life"),
          service(life + "\\service"),
          exe(service + "\\" + product::kExeName),
          dll(service + "\\KVERROR.dll"),
          product(life + "\\product"),
          bin(life + "\\perl\\bin"),
          perl(bin + "\\" + product::kInterpreterName),
          package(life + "\\package.msi"),
          installed(life + "\\installed")
    {
    }
};

bool Under(const std::string& path, const std::string& folder)
{
    const std::string prefix = Lower(folder + "\\");
    std::string p = Lower(path);
    if (!p.empty() && p[0] == '"') {
        p = p.substr(1);
    }
    return p.compare(0, prefix.size(), prefix) == 0;
}

// The product code a package file holds, "" when it cannot be read.
std::string ProductCodeOf(const std::string& package)
{
    std::string code;
    MSIHANDLE db = 0;
    if (MsiOpenDatabaseA(package.c_str(), MSIDBOPEN_READONLY, &db) != ERROR_SUCCESS) {
        return code;
    }
    MSIHANDLE view = 0, record = 0;
    if (MsiDatabaseOpenViewA(db, "SELECT `Value` FROM `Property` WHERE `Property` = 'ProductCode'",
                             &view) == ERROR_SUCCESS) {
        if (MsiViewExecute(view, 0) == ERROR_SUCCESS && MsiViewFetch(view, &record) == ERROR_SUCCESS) {
            char text[64];
            DWORD size = sizeof text;
            if (MsiRecordGetStringA(record, 1, text, &size) == ERROR_SUCCESS) {
                code.assign(text, size);
            }
            MsiCloseHandle(record);
        }
        MsiViewClose(view);
        MsiCloseHandle(view);
    }
    MsiCloseHandle(db);
    return code;
}

// The package file beside the kit in `kit`, "" when there is none.
std::string PackageBeside(const std::string& kit)
{
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA((kit + "\\*.msi").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) {
        return "";
    }
    FindClose(find);
    return kit + "\\" + found.cFileName;
}

// The product codes of the versions of the package the kit installs, the later first: the next
// version's, which the kit's own key keeps, then the shipped one's, read from the package beside
// the kit.
std::vector<std::string> ProductCodes(const std::string& kit)
{
    return {ReadText(kMarkSub, "NextProduct"), ProductCodeOf(PackageBeside(kit))};
}

// Removes the versions of the package the kit installs, by their product codes (the package
// files may be gone). The exit code of each that was installed, "exit=N" joined by commas.
std::string RemoveProducts(const std::string& kit, const std::string& outPrefix)
{
    std::string codes;
    for (const std::string& code : ProductCodes(kit)) {
        if (code.empty()) {
            continue;
        }
        const Ran removed = RunProgram("msiexec /x " + code + " /qn /norestart", outPrefix);
        if (removed.exitCode != ERROR_UNKNOWN_PRODUCT) {
            codes += (codes.empty() ? "exit=" : ",exit=") + Num(removed.exitCode);
        }
    }
    return codes;
}

// Removes what a run with its life folder at `life` made: the service when its image lies
// there, the product's and the Perl key when they point there, the processes started from
// there, the folder and the kit's own key.
void CleanUp(const std::string& life)
{
    DWORD packageType = 0;
    if (Under(ReadTyped(kPackageSub, "InstallDir", &packageType), life)) {
        // Stopped first: an installer that does not wait for the stop would fail to remove it.
        Control(SERVICE_CONTROL_STOP);
        WaitForState(SERVICE_STOPPED, kStopWithinMs);
        RemoveProducts(FolderOf(life), FolderOf(life) + "\\msiexec");
    }
    Scm scm;
    SC_HANDLE s = scm.Open(product::kServiceName, SERVICE_ALL_ACCESS);
    if (s != NULL) {
        char buffer[8192];
        DWORD needed = 0;
        QUERY_SERVICE_CONFIGA* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer);
        if (QueryServiceConfigA(s, config, sizeof buffer, &needed) &&
            Under(config->lpBinaryPathName, life)) {
            SERVICE_STATUS status;
            ControlService(s, SERVICE_CONTROL_STOP, &status);
            WaitForState(SERVICE_STOPPED, kStopWithinMs);
            for (DWORD pid : ProcessesUnder(life)) {
                EndPid(pid);
            }
            DeleteService(s);
        }
        CloseServiceHandle(s);
    }
    for (DWORD pid : ProcessesUnder(life)) {
        EndPid(pid);
    }
    DWORD type = 0;
    if (Under(ReadTyped(kEventSourceSub, "EventMessageFile", &type), life)) {
        DeleteKeyTree(HKEY_LOCAL_MACHINE, kEventSourceSub.c_str());
    }
    if (Under(ReadTyped(kProductSub, "InstallPath", &type), life)) {
        DeleteKeyAndEmptyParents(kProductSub, 1);
    }
    if (Under(ReadTyped(kPerlSub, "BIN", &type), life)) {
        DeleteKeyAndEmptyParents(kPerlSub, 1);
    }
    for (int i = 0; i < 100 && ServiceExists(product::kServiceName) &&
                    Under(ReadTyped(kServiceKeySub, "ImagePath", &type), life);
         i++) {
        Sleep(50);  // the entry goes once its last handle is closed
    }
    RemoveTree(life);
    // The kit's own key names the folder until all of it is gone, so that the next run cleans
    // up what this one could not.
    if (GetFileAttributesA(life.c_str()) == INVALID_FILE_ATTRIBUTES) {
        DeleteKeyTree(HKEY_LOCAL_MACHINE, kMarkSub);
    }
}

// ---- Access lists ---------------------------------------------------------------------------

bool IsWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type)
{
    BYTE buffer[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof buffer;
    return CreateWellKnownSid(type, NULL, buffer, &size) && EqualSid(sid, buffer);
}

// Whether `sid` is the one `text` names ("S-1-3-4").
bool IsSid(PSID sid, const char* text)
{
    PSID named = NULL;
    if (!ConvertStringSidToSidA(text, &named)) {
        return false;
    }
    const bool same = EqualSid(sid, named) != FALSE;
    LocalFree(named);
    return same;
}

bool IsTrustedInstaller(PSID sid)
{
    return IsSid(sid, "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464");
}

// Whether `sid` is the user this kit runs as (an administrator: the kit needs one).
bool IsCaller(PSID sid)
{
    HANDLE token = NULL;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return false;
    }
    BYTE buffer[256];
    DWORD size = 0;
    const bool same = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) &&
                      EqualSid(sid, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
    CloseHandle(token);
    return same;
}

std::string SidText(PSID sid)
{
    char* text = NULL;
    if (!ConvertSidToStringSidA(sid, &text)) {
        return "?";
    }
    std::string s = text;
    LocalFree(text);
    return s;
}

// ---- Events ---------------------------------------------------------------------------------

constexpr char kOwnSource[] = "Tovrin Contract Probe";

// The number the next record of the Application log will get, 0 when the log cannot be read.
DWORD NextRecord()
{
    HANDLE log = OpenEventLogA(NULL, "Application");
    if (log == NULL) {
        return 0;
    }
    DWORD oldest = 0, count = 0;
    const BOOL ok = GetOldestEventLogRecord(log, &oldest) && GetNumberOfEventLogRecords(log, &count);
    CloseEventLog(log);
    return ok ? oldest + count : 0;
}

struct LoggedEvent {
    DWORD record = 0;
    std::string source;
    DWORD id = 0;      // the event id, as an event viewer shows it
    DWORD fullId = 0;  // with the severity bits, as the message table holds it
    WORD type = 0;
    std::vector<std::string> strings;
};

// The entries from record `from` on, read forwards.
std::vector<LoggedEvent> ReadFrom(DWORD from)
{
    std::vector<LoggedEvent> events;
    HANDLE log = OpenEventLogA(NULL, "Application");
    if (log == NULL) {
        return events;
    }
    std::vector<BYTE> buffer(64 * 1024);
    DWORD flags = EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ;
    DWORD record = from;
    for (;;) {
        DWORD read = 0, needed = 0;
        if (!ReadEventLogA(log, flags, record, buffer.data(), static_cast<DWORD>(buffer.size()),
                           &read, &needed)) {
            if (GetLastError() == ERROR_INSUFFICIENT_BUFFER && needed > buffer.size()) {
                buffer.resize(needed);
                continue;
            }
            break;
        }
        flags = EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ;
        for (DWORD at = 0; at + sizeof(EVENTLOGRECORD) <= read;) {
            const EVENTLOGRECORD* r = reinterpret_cast<const EVENTLOGRECORD*>(buffer.data() + at);
            if (r->Length == 0) {
                break;
            }
            LoggedEvent e;
            e.record = r->RecordNumber;
            e.source = reinterpret_cast<const char*>(r + 1);
            e.id = r->EventID & 0xFFFF;
            e.fullId = r->EventID;
            e.type = r->EventType;
            const char* s = reinterpret_cast<const char*>(r) + r->StringOffset;
            for (WORD i = 0; i < r->NumStrings; i++) {
                e.strings.push_back(s);
                s += std::strlen(s) + 1;
            }
            events.push_back(e);
            record = r->RecordNumber + 1;
            at += r->Length;
        }
    }
    CloseEventLog(log);
    return events;
}

// Whether this system keeps an Application log that can be read back: one event of the kit's
// own source, written and found again.
bool LogObservable()
{
    const DWORD from = NextRecord();
    HANDLE source = RegisterEventSourceA(NULL, kOwnSource);
    if (source == NULL) {
        return false;
    }
    const char* text = "Tovrin Check: is the Application log kept?";
    const BOOL reported =
        ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 2, NULL, 1, 0, &text, NULL);
    DeregisterEventSource(source);
    if (!reported) {
        return false;
    }
    for (const LoggedEvent& e : ReadFrom(from)) {
        if (e.source == kOwnSource && e.id == 2 && e.strings.size() == 1 &&
            e.strings[0] == text) {
            return true;
        }
    }
    return false;
}

// The text an event viewer shows for `e`: the message of its id in the executable's message
// table, with its insertion strings.
std::string Rendered(HMODULE messages, const LoggedEvent& e)
{
    std::vector<DWORD_PTR> args;
    for (const std::string& s : e.strings) {
        args.push_back(reinterpret_cast<DWORD_PTR>(s.c_str()));
    }
    args.push_back(0);
    char* text = NULL;
    FormatMessageA(
        FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_ARGUMENT_ARRAY,
        messages, e.fullId, 0, reinterpret_cast<char*>(&text), 0,
        reinterpret_cast<va_list*>(args.data()));
    std::string out = text != NULL ? text : "";
    LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
    return out;
}

// What the Application log must show of each step, in order, as id and first text line.
const std::map<DWORD, const char*>& EventFirstLines()
{
    static const std::map<DWORD, const char*> lines = {
        {100, "The Tovrin Content Manager service was installed."},
        {101, "The Tovrin Content Manager service was removed."},
        {105, "The service was started."},
        {106, "The service received an unsupported request."},
        {108, "The service was stopped."},
    };
    return lines;
}

// ---- The next version of the package ---------------------------------------------------------

// The package's version as MAJOR.MINOR.BUILD, and the same as the ten digits of its own record.
std::string VersionCodeOf(const std::string& version)
{
    unsigned major = 0, minor = 0, build = 0;
    std::sscanf(version.c_str(), "%u.%u.%u", &major, &minor, &build);
    char code[16];
    std::snprintf(code, sizeof code, "%010lu",
                  static_cast<unsigned long>((major << 24) | (minor << 16) | build));
    return code;
}

std::string NewGuid()
{
    GUID g;
    if (CoCreateGuid(&g) != S_OK) {
        return "";
    }
    char text[40];
    std::snprintf(text, sizeof text, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                  g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

struct NextVersion {
    std::string version, productCode, oldVersion;
};

// Runs `sql` with the record's fields for its "?" markers; "" or what failed.
std::string Execute(MSIHANDLE db, const std::string& sql, MSIHANDLE params = 0)
{
    MSIHANDLE view = 0;
    UINT rc = MsiDatabaseOpenViewA(db, sql.c_str(), &view);
    if (rc == ERROR_SUCCESS) {
        rc = MsiViewExecute(view, params);
        MsiViewClose(view);
        MsiCloseHandle(view);
    }
    return rc == ERROR_SUCCESS ? "" : sql + ": error " + Num(rc);
}

std::string Field(MSIHANDLE record, UINT field)
{
    char text[2048];
    DWORD size = sizeof text;
    return MsiRecordGetStringA(record, field, text, &size) == ERROR_SUCCESS ? std::string(text, size)
                                                                            : "";
}

// Every row of `sql`'s result, each as its fields' texts.
std::vector<std::vector<std::string>> Select(MSIHANDLE db, const std::string& sql, UINT fields)
{
    std::vector<std::vector<std::string>> rows;
    MSIHANDLE view = 0;
    if (MsiDatabaseOpenViewA(db, sql.c_str(), &view) != ERROR_SUCCESS) {
        return rows;
    }
    if (MsiViewExecute(view, 0) == ERROR_SUCCESS) {
        MSIHANDLE record = 0;
        while (MsiViewFetch(view, &record) == ERROR_SUCCESS) {
            std::vector<std::string> row;
            for (UINT i = 1; i <= fields; i++) {
                row.push_back(Field(record, i));
            }
            rows.push_back(row);
            MsiCloseHandle(record);
        }
    }
    MsiViewClose(view);
    MsiCloseHandle(view);
    return rows;
}

MSIHANDLE Params(const std::vector<std::string>& values)
{
    MSIHANDLE record = MsiCreateRecord(static_cast<UINT>(values.size()));
    for (size_t i = 0; i < values.size(); i++) {
        MsiRecordSetStringA(record, static_cast<UINT>(i + 1), values[i].c_str());
    }
    return record;
}

// The next version, made from a copy of the shipped package with the installer's database
// calls: a new product code and version, a new package code (the summary's revision number),
// both Upgrade rows and the launch condition that holds the version record, and the package
// key's VersionCode. The installer's SQL updates no column of a primary key, so the Upgrade
// and LaunchCondition rows are deleted and inserted again. The cabinet stays as it is: the
// same files.
std::string MakeNextVersion(const std::string& from, const std::string& to, NextVersion* next)
{
    if (!CopyFileA(from.c_str(), to.c_str(), FALSE)) {
        return "cannot copy the package (error " + Num(GetLastError()) + ")";
    }
    SetFileAttributesA(to.c_str(), FILE_ATTRIBUTE_NORMAL);
    MSIHANDLE db = 0;
    UINT rc = MsiOpenDatabaseA(to.c_str(), MSIDBOPEN_TRANSACT, &db);
    if (rc != ERROR_SUCCESS) {
        return "MsiOpenDatabaseA error " + Num(rc);
    }
    std::string failed;
    const auto run = [&](const std::string& sql, const std::vector<std::string>& values) {
        if (failed.empty()) {
            MSIHANDLE params = values.empty() ? 0 : Params(values);
            failed = Execute(db, sql, params);
            if (params != 0) {
                MsiCloseHandle(params);
            }
        }
    };
    const auto versions =
        Select(db, "SELECT `Value` FROM `Property` WHERE `Property` = 'ProductVersion'", 1);
    next->oldVersion = versions.empty() ? "" : versions[0][0];
    unsigned major = 0, minor = 0, build = 0;
    if (std::sscanf(next->oldVersion.c_str(), "%u.%u.%u", &major, &minor, &build) != 3) {
        MsiCloseHandle(db);
        return "no ProductVersion of three numbers in the package";
    }
    next->version = Num(major) + "." + Num(minor) + "." + Num(build + 1);
    next->productCode = NewGuid();
    const std::string oldCode = VersionCodeOf(next->oldVersion);
    const std::string newCode = VersionCodeOf(next->version);
    run("UPDATE `Property` SET `Value` = ? WHERE `Property` = 'ProductCode'", {next->productCode});
    run("UPDATE `Property` SET `Value` = ? WHERE `Property` = 'ProductVersion'", {next->version});
    run("UPDATE `Registry` SET `Value` = ? WHERE `Name` = 'VersionCode'", {newCode});
    const auto upgrades = Select(db,
                                 "SELECT `UpgradeCode`, `VersionMin`, `VersionMax`, `Language`, "
                                 "`Attributes`, `Remove`, `ActionProperty` FROM `Upgrade`",
                                 7);
    run("DELETE FROM `Upgrade`", {});
    for (std::vector<std::string> row : upgrades) {
        for (size_t i : {1u, 2u}) {
            row[i] = row[i] == next->oldVersion ? next->version : row[i];
        }
        run("INSERT INTO `Upgrade` (`UpgradeCode`, `VersionMin`, `VersionMax`, `Language`, "
            "`Attributes`, `Remove`, `ActionProperty`) VALUES (?, ?, ?, ?, " +
                (row[4].empty() ? std::string("0") : Num(std::strtoul(row[4].c_str(), NULL, 10))) +
                ", ?, ?)",
            {row[0], row[1], row[2], row[3], row[5], row[6]});
    }
    const std::string quotedOld = "\"" + oldCode + "\"";
    for (const auto& row :
         Select(db, "SELECT `Condition`, `Description` FROM `LaunchCondition`", 2)) {
        const size_t at = row[0].find(quotedOld);
        if (at == std::string::npos) {
            continue;
        }
        std::string condition = row[0];
        condition.replace(at, quotedOld.size(), "\"" + newCode + "\"");
        run("DELETE FROM `LaunchCondition` WHERE `Condition` = ?", {row[0]});
        run("INSERT INTO `LaunchCondition` (`Condition`, `Description`) VALUES (?, ?)",
            {condition, row[1]});
    }
    MSIHANDLE summary = 0;
    if (failed.empty() && MsiGetSummaryInformationA(db, NULL, 1, &summary) == ERROR_SUCCESS) {
        const std::string packageCode = NewGuid();
        if (MsiSummaryInfoSetPropertyA(summary, 9 /* PID_REVNUMBER */, VT_LPSTR, 0, NULL,
                                       packageCode.c_str()) != ERROR_SUCCESS ||
            MsiSummaryInfoPersist(summary) != ERROR_SUCCESS) {
            failed = "the summary's revision number could not be set";
        }
        MsiCloseHandle(summary);
    }
    if (failed.empty() && (rc = MsiDatabaseCommit(db)) != ERROR_SUCCESS) {
        failed = "MsiDatabaseCommit error " + Num(rc);
    }
    MsiCloseHandle(db);
    return failed;
}

// ---- The run --------------------------------------------------------------------------------

class Life {
public:
    explicit Life(const Places& places) : p(places) {}

    std::vector<Step> Run()
    {
        const std::string setup = MakePlaces();
        if (!setup.empty()) {
            Add("the kit's folders, keys and copies", "made", "setup: " + setup);
            return steps;
        }
        observable = LogObservable();
        MarkEvents("-v, -i, -i again and -v", "100");
        Switches();
        if (ServiceExists(product::kServiceName)) {
            Running();
            MarkEvents("-u", "101");
            Remove();
        }
        Events();
        if (!ServiceExists(product::kServiceName)) {
            Package();
        }
        Events();
        return steps;
    }

private:
    // A step against documented Windows, or, on Wine, against `wine` where Wine is known to
    // answer otherwise (`why` says how).
    void Add(const std::string& name, const std::string& expected, const std::string& got,
             const std::string& wine = "", const std::string& why = "")
    {
        const bool setupFailed = got.rfind("setup: ", 0) == 0;
        const bool wineDiffers = onWine && !wine.empty();
        const std::string want = wineDiffers ? wine : expected;
        std::string word = got == want ? "yes" : setupFailed ? "setup failed" : "NO";
        if (wineDiffers && got == want) {
            word = "yes (Wine difference; documented Windows: " + expected + " (" + why + "))";
        }
        steps.push_back({name, want, got, word});
    }

    void NotObservable(const std::string& name, const std::string& why)
    {
        steps.push_back({name, "", "not observable", "not observable (" + why + ")"});
    }

    std::string MakePlaces()
    {
        WriteValue(kMarkSub, "Folder", p.life);
        for (const std::string& folder :
             {p.life, p.service, p.product, p.life + "\\perl", p.bin}) {
            if (!MakePrivateFolder(folder)) {
                return "cannot make " + folder + " (error " + Num(GetLastError()) + ")";
            }
        }
        const std::string exe = p.kit + "\\" + product::kExeName;
        const std::string dll = p.kit + "\\KVERROR.dll";
        if (!CopyFileA(exe.c_str(), p.exe.c_str(), FALSE) ||
            !CopyFileA(dll.c_str(), p.dll.c_str(), FALSE)) {
            return "cannot copy " + std::string(product::kExeName) + " and KVERROR.dll from " +
                   p.kit + " (error " + Num(GetLastError()) + ")";
        }
        if (!CopyFileA(SelfPath().c_str(), p.perl.c_str(), FALSE)) {
            return "cannot copy the kit as " + p.perl;
        }
        const std::string package = PackageBeside(p.kit);
        if (package.empty()) {
            return "no installer package (.msi) beside the kit in " + p.kit;
        }
        if (!CopyFileA(package.c_str(), p.package.c_str(), FALSE)) {
            return "cannot copy " + package;
        }
        // The first script starts a child of its own, as a script's helper would.
        for (const char* script : product::kScripts) {
            const std::string path = p.product + "\\" + script;
            if (!WriteFileText(path, script == product::kScripts[0] ? "spawn\r\n" : "\r\n")) {
                return "cannot write " + path;
            }
        }
        WriteValue(kProductSub, "InstallPath", p.product);
        WriteValue(kPerlSub, "BIN", p.bin);
        return "";
    }

    Ran Switch(const char* option)
    {
        return RunProgram("\"" + p.exe + "\" " + option, p.life + "\\switch");
    }

    std::string Version(bool installed)
    {
        // Two lines, each ended as printf's "\n" reaches a console or a file: CR LF.
        return "exit=0 out=" + Quoted(product::kVersionLine + "\r\n" +
                                      (installed ? product::kInstalledLine
                                                 : product::kNotInstalledLine) +
                                      "\r\n");
    }

    void Switches()
    {
        Ran v = Switch("-v");
        Add("-v before the installation", Version(false),
            "exit=" + Num(v.exitCode) + " out=" + Quoted(v.out));
        Ran i = Switch("-i");
        Add("-i: the registration field by field",
            "exit=0 out=\"\"; own process, automatic start, LocalSystem, quoted image path; event "
            "source: EventMessageFile REG_EXPAND_SZ the image, TypesSupported 7",
            "exit=" + Num(i.exitCode) + " out=" + Quoted(i.out) + "; " + Registration());
        Ran again = Switch("-i");
        Add("-i on an installed service does nothing", "exit=0 out=\"\"",
            "exit=" + Num(again.exitCode) + " out=" + Quoted(again.out));
        v = Switch("-v");
        Add("-v once installed", Version(true),
            "exit=" + Num(v.exitCode) + " out=" + Quoted(v.out));
    }

    std::string Registration() { return Registration(p.exe); }

    std::string Registration(const std::string& image)
    {
        Scm scm;
        SC_HANDLE s = scm.Open(product::kServiceName, SERVICE_QUERY_CONFIG);
        if (s == NULL) {
            return "no service (error " + Num(GetLastError()) + ")";
        }
        char buffer[8192];
        DWORD needed = 0;
        QUERY_SERVICE_CONFIGA* c = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer);
        const BOOL ok = QueryServiceConfigA(s, c, sizeof buffer, &needed);
        CloseServiceHandle(s);
        if (!ok) {
            return "QueryServiceConfigA error " + Num(GetLastError());
        }
        std::string out = c->dwServiceType == SERVICE_WIN32_OWN_PROCESS
                              ? "own process"
                              : "type " + Num(c->dwServiceType);
        out += c->dwStartType == SERVICE_AUTO_START ? ", automatic start"
                                                    : ", start " + Num(c->dwStartType);
        const std::string account = c->lpServiceStartName != NULL ? c->lpServiceStartName : "";
        out += SameText(account, "LocalSystem") ? ", LocalSystem" : ", account " + Quoted(account);
        out += SameText(c->lpBinaryPathName, "\"" + image + "\"") ? ", quoted image path"
               : SameText(c->lpBinaryPathName, image)            ? ", unquoted image path"
                                                                 : ", image path " +
                                                         Quoted(c->lpBinaryPathName);
        DWORD type = 0;
        const std::string file = ReadTyped(kEventSourceSub, "EventMessageFile", &type);
        out += std::string("; event source: EventMessageFile ") +
               (type == REG_EXPAND_SZ ? "REG_EXPAND_SZ" : "type " + Num(type)) +
               (SameText(file, image) ? " the image" : " " + Quoted(file));
        DWORD types = 0;
        out += ReadNumber(kEventSourceSub, "TypesSupported", &types)
                   ? ", TypesSupported " + Num(types)
                   : ", no TypesSupported";
        return out;
    }

    // The recovery actions the package sets, as the control manager keeps them.
    std::string FailureActions()
    {
        Scm scm;
        SC_HANDLE s = scm.Open(product::kServiceName, SERVICE_QUERY_CONFIG);
        if (s == NULL) {
            return "no service (error " + Num(GetLastError()) + ")";
        }
        std::vector<BYTE> buffer(8192);
        DWORD needed = 0;
        const BOOL ok = QueryServiceConfig2A(s, SERVICE_CONFIG_FAILURE_ACTIONS, buffer.data(),
                                             static_cast<DWORD>(buffer.size()), &needed);
        const DWORD error = ok ? 0 : GetLastError();
        CloseServiceHandle(s);
        if (!ok) {
            return "QueryServiceConfig2A error " + Num(error);
        }
        const SERVICE_FAILURE_ACTIONSA* fa =
            reinterpret_cast<const SERVICE_FAILURE_ACTIONSA*>(buffer.data());
        std::string out;
        for (DWORD i = 0; i < fa->cActions && fa->lpsaActions != NULL; i++) {
            const SC_ACTION& a = fa->lpsaActions[i];
            out += out.empty() ? "" : ", ";
            out += a.Type == SC_ACTION_RESTART ? "restart after " + Num(a.Delay / 1000) + " s"
                   : a.Type == SC_ACTION_NONE  ? std::string("none")
                                               : "action " + Num(a.Type);
        }
        return (out.empty() ? std::string("no actions") : out) + "; reset after " +
               Num(fa->dwResetPeriod) + " s";
    }

    // The scripts' records, by title, against what the service must have launched.
    std::string Scripts(const std::vector<Record>& records)
    {
        std::string out;
        size_t scripts = 0, children = 0, childrenInJob = 0;
        for (const char* script : product::kScripts) {
            const std::string line = "\"" + p.perl + "\" \"" + p.product + "\\" + script + "\"";
            const Record* found = nullptr;
            for (const Record& r : records) {
                if (r.role == "script" && r.title == script) {
                    found = &r;
                }
            }
            out += out.empty() ? "" : "; ";
            if (found == nullptr) {
                out += std::string(script) + " missing";
                continue;
            }
            out += std::string(script) + ": " +
                   (found->commandLine == line ? "exact command line" : Quoted(found->commandLine)) +
                   (SameText(found->cwd, p.product) ? ", in the product folder"
                                                    : ", in " + Quoted(found->cwd)) +
                   (found->inJob == "1" ? ", in the job" : ", outside the job");
        }
        for (const Record& r : records) {
            scripts += r.role == "script" ? 1 : 0;
            children += r.role == "child" ? 1 : 0;
            childrenInJob += r.role == "child" && r.inJob == "1" ? 1 : 0;
        }
        return out + "; " + Num(scripts) + " scripts, " + Num(children) + " child, " +
               Num(childrenInJob) + " in the job";
    }

    std::string ScriptsExpected()
    {
        std::string out;
        for (const char* script : product::kScripts) {
            out += (out.empty() ? "" : "; ") + std::string(script) +
                   ": exact command line, in the product folder, in the job";
        }
        return out + "; 3 scripts, 1 child, 1 in the job";
    }

    // The processes of the service's tree: the service's own and the stand-ins'.
    std::vector<DWORD> Tree(const std::vector<Record>& records, DWORD servicePid)
    {
        std::vector<DWORD> pids = {servicePid};
        for (const Record& r : records) {
            pids.push_back(r.pid);
        }
        return pids;
    }

    std::string LeftOf(const std::vector<DWORD>& pids, DWORD ms)
    {
        size_t left = 0;
        const DWORD start = GetTickCount();
        for (DWORD pid : pids) {
            const DWORD spent = GetTickCount() - start;
            left += PidEnded(pid, spent < ms ? ms - spent : 0) ? 0 : 1;
        }
        return Num(left) + " processes left";
    }

    void Running()
    {
        MarkEvents("the start, codes 128 and 129 and the stop", "105 106 108");
        DeleteKeyTree(HKEY_LOCAL_MACHINE, kStandInSub);
        const DWORD start = StartService();
        const long running = start == 0 ? WaitForState(SERVICE_RUNNING, 30000) : -1;
        const DWORD runningAt = GetTickCount();
        std::vector<Record> records = WaitRecords(4, 15000);
        const DWORD firstAt = GetTickCount() - runningAt;
        Add("the start: RUNNING", "start err=0, RUNNING",
            "start err=" + Num(start) + ", " + (running >= 0 ? "RUNNING" : StateName(StateNow())));
        if (running < 0) {
            return;
        }
        Add("the three scripts about two seconds later, each in the job, a script's child too",
            "within 5 s: " + ScriptsExpected(),
            (firstAt <= 5000 ? "within 5 s: " : "after " + Num(firstAt / 1000) + " s: ") +
                Scripts(records));

        // Code 128 saves the counter: the start type 2 plus one per pass since the start.
        const DWORD sinceStart = GetTickCount() - runningAt + static_cast<DWORD>(running);
        const DWORD control = Control(128);
        DWORD current = 0;
        bool saved = false;
        for (int i = 0; i < 40 && !(saved = ReadNumber(kStatusKeySub, "Current", &current)); i++) {
            Sleep(50);
        }
        const DWORD most = product::kInstalledStartType + sinceStart / 2000 + 2;
        Add("code 128 saves the counter as Current", "err=0, Current between 2 and " + Num(most),
            "err=" + Num(control) + ", " +
                (!saved                        ? std::string("no Current")
                 : current >= 2 && current <= most ? "Current between 2 and " + Num(most)
                                                   : "Current " + Num(current)));
        const DWORD unknown = Control(129);
        Sleep(200);
        Add("an unknown code (129) is refused by the service, which runs on",
            "err=0, RUNNING", "err=" + Num(unknown) + ", " + StateName(StateNow()));

        SERVICE_STATUS_PROCESS status;
        QueryProcess(&status);
        const std::vector<DWORD> tree = Tree(records, status.dwProcessId);
        const DWORD stop = Control(SERVICE_CONTROL_STOP);
        const long stopped = WaitForState(SERVICE_STOPPED, kStopWithinMs + 10000);
        Add("the stop: STOPPED within one pass and the job's wait, no process of the tree left",
            "err=0, STOPPED within " + Num(kStopWithinMs / 1000) + " s, 0 processes left",
            "err=" + Num(stop) + ", " +
                (stopped < 0 ? "not STOPPED"
                 : static_cast<DWORD>(stopped) <= kStopWithinMs
                     ? "STOPPED within " + Num(kStopWithinMs / 1000) + " s"
                     : "STOPPED after " + Num(stopped / 1000) + " s") +
                ", " + LeftOf(tree, 5000));

        // The service's process ended from outside: the job ends the scripts with it, and the
        // next start runs exactly three.
        MarkEvents("the start whose process is ended from outside, the next start and its stop",
                   "105 105 108");
        DeleteKeyTree(HKEY_LOCAL_MACHINE, kStandInSub);
        StartService();
        WaitForState(SERVICE_RUNNING, 30000);
        records = WaitRecords(4, 15000);
        QueryProcess(&status);
        const std::vector<DWORD> killed = Tree(records, status.dwProcessId);
        const std::string before = Num(records.size()) + " processes";
        EndPid(status.dwProcessId);
        const long down = WaitForState(SERVICE_STOPPED, 10000);
        const std::string left = LeftOf(killed, 10000);
        DeleteKeyTree(HKEY_LOCAL_MACHINE, kStandInSub);
        const DWORD again = StartService();
        WaitForState(SERVICE_RUNNING, 30000);
        records = WaitRecords(4, 15000);
        Sleep(1000);
        records = Records();
        size_t scripts = 0;
        for (const Record& r : records) {
            scripts += r.role == "script" ? 1 : 0;
        }
        Add("the service's process ended from outside: no process left, the next start runs "
            "exactly three",
            "4 processes; STOPPED, 0 processes left; start err=0, 3 scripts",
            before + "; " + (down >= 0 ? "STOPPED" : StateName(StateNow())) + ", " + left +
                "; start err=" + Num(again) + ", " + Num(scripts) + " scripts",
            "4 processes; RUNNING, 0 processes left; start err=0, 3 scripts",
            "Wine's control manager does not watch the service's process: it shows the service "
            "running until the next start, which finds the process gone");
        QueryProcess(&status);
        const std::vector<DWORD> last = Tree(records, status.dwProcessId);
        Control(SERVICE_CONTROL_STOP);
        WaitForState(SERVICE_STOPPED, kStopWithinMs + 10000);
        LeftOf(last, 5000);
    }

    void Remove()
    {
        Ran u = Switch("-u");
        bool gone = false;
        for (int i = 0; i < 100 && !(gone = !ServiceExists(product::kServiceName)); i++) {
            Sleep(50);
        }
        Ran v = Switch("-v");
        Add("-u removes the stopped service", "exit=0 out=\"\"; gone; " + Version(false),
            "exit=" + Num(u.exitCode) + " out=" + Quoted(u.out) + "; " +
                (gone ? "gone" : "still there") + "; exit=" + Num(v.exitCode) +
                " out=" + Quoted(v.out));
    }

    // The package, from the copy of the one beside the kit: installed quietly into a folder of
    // the kit's, registered as -i registers, started with its scripts, upgraded stopped and
    // running, removed stopped and running, leaving nothing; and upgraded once set to disabled.
    void Package()
    {
        MarkEvents("the package's installation, code 128, the stop, the upgrade and the stop",
                   "105 108 105 108");
        const Ran install = InstallFirst();
        const std::string image = p.installed + "\\" + product::kExeName;
        Add("the package: msiexec /i /qn, the same registration as -i",
            "exit=0; own process, automatic start, LocalSystem, quoted image path; event source: "
            "EventMessageFile REG_EXPAND_SZ the image, TypesSupported 7",
            "exit=" + Num(install.exitCode) + "; " + Registration(image),
            "exit=0; own process, automatic start, LocalSystem, unquoted image path; event "
            "source: EventMessageFile REG_EXPAND_SZ the image, TypesSupported 7",
            "Wine's installer registers the image path as it is; Windows Installer encloses it in "
            "quotes, as -i does");
        if (install.exitCode != 0) {
            return;
        }
        // Restart after a minute on the first and the second failure, nothing on the third,
        // the count reset after a day. Wine's control manager ignores recovery actions.
        const std::string actions = FailureActions();
        const char* recovery = "the package's recovery actions (QueryServiceConfig2A)";
        if (onWine && actions == "QueryServiceConfig2A error " + Num(ERROR_INVALID_LEVEL)) {
            NotObservable(recovery, "Wine's control manager keeps no recovery actions: its "
                                    "QueryServiceConfig2A answers ERROR_INVALID_LEVEL for them");
        } else {
            std::string expected;
            for (const product::RecoveryAction& a : product::kRecoveryActions) {
                expected += (expected.empty() ? "" : ", ") +
                            (a.type == SC_ACTION_RESTART ? "restart after " + Num(a.delayMs / 1000) +
                                                               " s"
                                                         : std::string("none"));
            }
            Add(recovery, expected + "; reset after " + Num(product::kRecoveryResetSeconds) + " s",
                actions);
        }
        const long running = WaitForState(SERVICE_RUNNING, 30000);
        const std::vector<Record> records = WaitRecords(4, 15000);
        Add("the package starts the service, which runs the three scripts",
            "RUNNING, 3 scripts in the job",
            std::string(running >= 0 ? "RUNNING" : StateName(StateNow())) + ", " +
                ScriptsInJob(records));
        Control(128);
        DWORD saved = 0;
        for (int i = 0; i < 40 && !ReadNumber(kStatusKeySub, "Current", &saved); i++) {
            Sleep(50);
        }
        SERVICE_STATUS_PROCESS status;
        QueryProcess(&status);
        StopAndWait(Tree(records, status.dwProcessId));
        const bool upgraded = Upgrade(saved);
        StopIfRunning();
        // Read while the event source's key, which the removal deletes, still names the message
        // file.
        Events();
        const std::string removed = RemoveProducts(p.kit, p.life + "\\msiexec");
        Add("the package's removal (msiexec /x /qn) leaves nothing", "exit=0; nothing left",
            removed + "; " + LeftOfPackage() + " left");
        RunningRemoval();
        RemovalWithoutThePackagesKey();
        if (upgraded) {
            RunningUpgrade();
            DisabledUpgrade();
            UpgradeOverAChangedExecutable();
        }
    }

    // The shipped package into the kit's install folder, quietly.
    Ran InstallFirst()
    {
        DeleteKeyTree(HKEY_LOCAL_MACHINE, kStandInSub);
        return RunProgram("msiexec /i \"" + p.package + "\" /qn /norestart INSTALLDIR=\"" +
                              p.installed + "\"",
                          p.life + "\\msiexec");
    }

    // The shipped package installed again after a removal for the step `name`, its service
    // RUNNING with its scripts (their records in `records`), or with `stopped` stopped again.
    // False when it cannot be: the step's row then says why, and nothing of the package is
    // left.
    bool InstallAgain(const char* name, bool stopped, std::vector<Record>* records = nullptr)
    {
        std::vector<Record> started;
        const std::string failed = Reinstall(&started);
        if (!failed.empty()) {
            Add(name, "", "setup: " + failed);
            return false;
        }
        if (stopped) {
            SERVICE_STATUS_PROCESS status;
            QueryProcess(&status);
            StopAndWait(Tree(started, status.dwProcessId));
        }
        if (records != nullptr) {
            *records = started;
        }
        return true;
    }

    // The shipped package installed again, its service RUNNING: "" or what went wrong, after
    // which nothing of the package is left.
    std::string Reinstall(std::vector<Record>* records)
    {
        std::string failed;
        if (ServiceExists(product::kServiceName) || Installed() != kNoVersionInstalled) {
            failed = "the last removal left " + LeftOfPackage();
        } else {
            const Ran install = InstallFirst();
            if (install.exitCode != 0) {
                failed = "the package's install again: exit=" + Num(install.exitCode);
            } else if (WaitForState(SERVICE_RUNNING, 30000) < 0) {
                failed = "the service installed again is " + StateName(StateNow()) +
                         ", not RUNNING";
            }
        }
        if (!failed.empty()) {
            RemoveAll();
            return failed;
        }
        *records = WaitRecords(4, 15000);
        return "";
    }

    std::string ScriptsInJob(const std::vector<Record>& records)
    {
        size_t scripts = 0;
        for (const Record& r : records) {
            scripts += r.role == "script" && r.inJob == "1" ? 1 : 0;
        }
        return Num(scripts) + " scripts in the job";
    }

    // Waits until the service is in no pending state, at most 30 s: an installer may have
    // asked for a stop or a start that is still under way.
    void Settle()
    {
        for (int i = 0; i < 600; i++) {
            const DWORD state = StateNow();
            if (state != SERVICE_START_PENDING && state != SERVICE_STOP_PENDING &&
                state != SERVICE_CONTINUE_PENDING && state != SERVICE_PAUSE_PENDING) {
                return;
            }
            Sleep(50);
        }
    }

    // The start type and the state of the service, as the control manager shows them.
    std::string StartAndState()
    {
        Scm scm;
        SC_HANDLE s = scm.Open(product::kServiceName, SERVICE_QUERY_CONFIG);
        if (s == NULL) {
            return "no service";
        }
        char buffer[8192];
        DWORD needed = 0;
        QUERY_SERVICE_CONFIGA* c = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer);
        const BOOL ok = QueryServiceConfigA(s, c, sizeof buffer, &needed);
        CloseServiceHandle(s);
        const std::string type = !ok                                    ? "no start type"
                                 : c->dwStartType == SERVICE_AUTO_START ? "automatic start"
                                 : c->dwStartType == SERVICE_DISABLED   ? "disabled"
                                 : c->dwStartType == SERVICE_DEMAND_START
                                     ? "manual start"
                                     : "start type " + Num(c->dwStartType);
        return type + ", " + StateName(StateNow());
    }

    static constexpr char kNoVersionInstalled[] = "no version installed";

    // Which of the kit's versions Windows Installer has installed.
    std::string Installed()
    {
        static const char* const kNames[] = {"the next", "the first"};
        std::string out;
        const std::vector<std::string> codes = ProductCodes(p.kit);
        for (size_t i = 0; i < codes.size(); i++) {
            if (!codes[i].empty() &&
                MsiQueryProductStateA(codes[i].c_str()) == INSTALLSTATE_DEFAULT) {
                out += (out.empty() ? "" : " and ") + std::string(kNames[i]);
            }
        }
        return out.empty() ? std::string(kNoVersionInstalled) : out + " installed";
    }

    // What a removal of the package left, "nothing" or the things joined by commas; the
    // service's entry goes once its last handle is closed.
    std::string LeftOfPackage()
    {
        bool gone = false;
        for (int i = 0; i < 100 && !(gone = !ServiceExists(product::kServiceName)); i++) {
            Sleep(50);
        }
        std::vector<std::string> left;
        if (!gone) {
            left.push_back("the service");
        }
        if (GetFileAttributesA(p.installed.c_str()) != INVALID_FILE_ATTRIBUTES) {
            std::vector<std::string> files;
            WIN32_FIND_DATAA found;
            HANDLE find = FindFirstFileA((p.installed + "\\*").c_str(), &found);
            for (BOOL more = find != INVALID_HANDLE_VALUE; more; more = FindNextFileA(find, &found)) {
                if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                    files.push_back(found.cFileName);
                }
            }
            if (find != INVALID_HANDLE_VALUE) {
                FindClose(find);
            }
            std::sort(files.begin(), files.end());
            std::string with;
            for (const std::string& f : files) {
                with += (with.empty() ? " with " : ", ") + f;
            }
            left.push_back("the install folder" + with);
        }
        if (KeyExists(kPackageSub)) {
            left.push_back("the package's key");
        }
        if (KeyExists(kEventSourceSub)) {
            left.push_back("the event source");
        }
        const std::string installed = Installed();
        if (installed != kNoVersionInstalled) {
            left.push_back(installed);
        }
        std::string out;
        for (const std::string& l : left) {
            out += (out.empty() ? "" : "; ") + l;
        }
        return out.empty() ? "nothing" : out;
    }

    // Stopped first, as the guide tells: an installer that does not wait for the stop (Wine's)
    // would fail to replace or remove the running executable.
    void StopAndWait(const std::vector<DWORD>& tree)
    {
        Control(SERVICE_CONTROL_STOP);
        WaitForState(SERVICE_STOPPED, kStopWithinMs + 10000);
        LeftOf(tree, 5000);
    }

    // The next version over the installed one, the service stopped: it keeps the folder and the
    // counter saved as "Current", records the new version, and starts the service again.
    bool Upgrade(DWORD saved)
    {
        NextVersion next;
        const std::string made = MakeNextVersion(p.package, p.life + "\\next.msi", &next);
        const std::string name =
            "the package's upgrade to a next version made from it keeps the folder and Current";
        if (!made.empty()) {
            Add(name, "", "setup: the next version: " + made);
            return false;
        }
        WriteValue(kMarkSub, "NextProduct", next.productCode);
        DeleteKeyTree(HKEY_LOCAL_MACHINE, kStandInSub);
        DWORD type = 0;
        const std::string folder = ReadTyped(kPackageSub, "InstallDir", &type);
        const Ran upgrade = RunProgram(
            "msiexec /i \"" + p.life + "\\next.msi\" /qn /norestart", p.life + "\\msiexec");
        DWORD current = 0;
        const bool kept = ReadNumber(kStatusKeySub, "Current", &current) && current == saved;
        const std::string after = ReadTyped(kPackageSub, "InstallDir", &type);
        const bool files = GetFileAttributesA((p.installed + "\\" + product::kExeName).c_str()) !=
                           INVALID_FILE_ATTRIBUTES;
        const std::string recorded = ReadTyped(kPackageSub, "VersionCode", &type);
        const bool newInstalled =
            MsiQueryProductStateA(next.productCode.c_str()) == INSTALLSTATE_DEFAULT;
        const long running = WaitForState(SERVICE_RUNNING, 30000);
        Add(name,
            "exit=0; the same folder with its files; Current kept; version record " +
                VersionCodeOf(next.version) + "; the new product installed; RUNNING",
            "exit=" + Num(upgrade.exitCode) + "; " +
                (SameText(after, folder) && files ? "the same folder with its files"
                                                  : "folder " + Quoted(after)) +
                "; " + (kept ? "Current kept" : "Current " + Num(current) + " for " + Num(saved)) +
                "; version record " + recorded + "; " +
                (newInstalled ? "the new product installed" : "the new product not installed") +
                "; " + (running >= 0 ? "RUNNING" : StateName(StateNow())));
        return upgrade.exitCode == 0;
    }

    // The next version over the shipped one while its service runs: Windows Installer stops the
    // service, waits for the stop, replaces the files, and starts the service again.
    void RunningUpgrade()
    {
        const char* name = "the upgrade of the running service: stopped, replaced, started again";
        if (!InstallAgain(name, false)) {
            return;
        }
        DeleteKeyTree(HKEY_LOCAL_MACHINE, kStandInSub);
        const Ran upgrade = RunProgram(
            "msiexec /i \"" + p.life + "\\next.msi\" /qn /norestart", p.life + "\\msiexec");
        Settle();
        const long running = upgrade.exitCode == 0 ? WaitForState(SERVICE_RUNNING, 30000) : -1;
        Add(name, "exit=0; the next installed; automatic start, RUNNING; 3 scripts in the job",
            "exit=" + Num(upgrade.exitCode) + "; " + Installed() + "; " + StartAndState() +
                (running >= 0 ? "; " + ScriptsInJob(WaitRecords(4, 15000)) : ""),
            "exit=1627; the first installed; no service",
            "Wine's installer does not wait for the service's stop: the upgrade fails, and its "
            "roll-back deletes the service and keeps the first version");
        RemoveAll();
    }

    // The package's removal while its service runs: Windows Installer stops it and waits for the
    // stop before it deletes the service and the files.
    void RunningRemoval()
    {
        const char* name = "the removal of the running service: stopped, removed, nothing left";
        std::vector<Record> records;
        if (!InstallAgain(name, false, &records)) {
            return;
        }
        SERVICE_STATUS_PROCESS status;
        QueryProcess(&status);
        const std::string removed = RemoveProducts(p.kit, p.life + "\\msiexec");
        const std::string left = LeftOf(Tree(records, status.dwProcessId), kStopWithinMs + 5000);
        Add(name, "exit=0; nothing left; 0 processes left",
            removed + "; " + LeftOfPackage() + " left; " + left,
            "exit=0; the install folder with KVERROR.dll, " + std::string(product::kExeName) +
                " left; 0 processes left",
            "Wine's installer does not wait for the service's stop: it deletes the service, the "
            "keys and the entry, but not the executable and the DLL still in use");
        RemoveAll();
    }

    // The package's own key deleted by hand or by a registry clean-up, then the removal by
    // product code: Windows Installer keeps the install folder in its own records.
    void RemovalWithoutThePackagesKey()
    {
        const char* name = "the removal by product code once the package's key is gone leaves "
                           "nothing";
        if (!InstallAgain(name, true)) {
            return;
        }
        DeleteKeyTree(HKEY_LOCAL_MACHINE, kPackageSub.c_str());
        const std::string removed = RemoveProducts(p.kit, p.life + "\\msiexec");
        Add(name, "exit=0; nothing left", removed + "; " + LeftOfPackage() + " left",
            "exit=0; the install folder with KVERROR.dll, " + std::string(product::kExeName) +
                ", version.txt left",
            "Wine's installer takes the install folder from the package's defaults once the "
            "package's key is gone, and removes nothing from the folder given at installation");
        RemoveAll();
    }

    // The size of the installed executable, or 0.
    DWORD InstalledExeSize()
    {
        WIN32_FILE_ATTRIBUTE_DATA data;
        return GetFileAttributesExA((p.installed + "\\" + product::kExeName).c_str(),
                                    GetFileExInfoStandard, &data)
                   ? data.nFileSizeLow
                   : 0;
    }

    // An installed executable changed after its installation (here a byte appended after its
    // image, so that it still runs): it has no version resource, its hash is no longer the
    // package's and it was modified after it was created, so an upgrade keeps it, and only a
    // repair that reinstalls every file (msiexec /fa) brings back the package's.
    void UpgradeOverAChangedExecutable()
    {
        const char* name = "the upgrade keeps an installed executable changed by hand; msiexec "
                           "/fa brings back the package's";
        if (!InstallAgain(name, true)) {
            return;
        }
        const DWORD original = InstalledExeSize();
        HANDLE exe = CreateFileA((p.installed + "\\" + product::kExeName).c_str(),
                                 FILE_APPEND_DATA, 0, NULL, OPEN_EXISTING, 0, NULL);
        DWORD written = 0;
        const BOOL appended = exe != INVALID_HANDLE_VALUE && WriteFile(exe, "\n", 1, &written, NULL);
        const DWORD error = GetLastError();
        if (exe != INVALID_HANDLE_VALUE) {
            CloseHandle(exe);
        }
        if (!appended || InstalledExeSize() != original + 1) {
            Add(name, "", "setup: the installed executable cannot be changed (error " +
                              Num(error) + ")");
            RemoveAll();
            return;
        }
        const auto which = [this, original] {
            const DWORD size = InstalledExeSize();
            return size == original + 1 ? std::string("the changed executable")
                   : size == original   ? std::string("the package's executable")
                                        : "an executable of " + Num(size) + " bytes";
        };
        DeleteKeyTree(HKEY_LOCAL_MACHINE, kStandInSub);
        const Ran upgrade = RunProgram(
            "msiexec /i \"" + p.life + "\\next.msi\" /qn /norestart", p.life + "\\msiexec");
        const std::string afterUpgrade = which();
        if (upgrade.exitCode == 0) {
            WaitForState(SERVICE_RUNNING, 30000);
            WaitRecords(4, 15000);
        }
        StopIfRunning();
        const Ran repair = RunProgram(
            "msiexec /fa \"" + p.life + "\\next.msi\" /qn /norestart", p.life + "\\msiexec");
        Add(name,
            "exit=0; the changed executable in place; repair: exit=0, the package's executable "
            "in place",
            "exit=" + Num(upgrade.exitCode) + "; " + afterUpgrade + " in place; repair: exit=" +
                Num(repair.exitCode) + ", " + which() + " in place",
            "exit=0; the package's executable in place; repair: exit=1605, the package's "
            "executable in place",
            "Wine's installer compares only a file's size and hash, so it replaces the changed "
            "executable, and its repair fails");
        RemoveAll();
    }

    // Once no installer's stop or start is under way, the service stopped where there is one
    // that is not, with the processes of its tree.
    void StopIfRunning()
    {
        Settle();
        SERVICE_STATUS_PROCESS status;
        if (QueryProcess(&status) && status.dwCurrentState != SERVICE_STOPPED) {
            StopAndWait(Tree(Records(), status.dwProcessId));
        }
    }

    // Back to a machine without the package: the service stopped, every version removed, and
    // what an installer left in the kit's install folder deleted once nothing runs from there.
    void RemoveAll()
    {
        StopIfRunning();
        RemoveProducts(p.kit, p.life + "\\msiexec");
        LeftOfPackage();  // waits for the service's entry to go
        RemoveTree(p.installed);
    }

    // An administrator sets the installed service to disabled and then upgrades it. Windows
    // Installer is expected to remove the old version's service and register the new one as
    // the package says, automatic and started, but no reference page says so: this step shows it.
    void DisabledUpgrade()
    {
        const char* name = "the upgrade of a service set to disabled (expected, unverified: "
                           "registered again, automatic start, RUNNING)";
        if (!InstallAgain(name, true)) {
            return;
        }
        if (!SetStartType(SERVICE_DISABLED)) {
            Add(name, "", "setup: ChangeServiceConfigA error " + Num(GetLastError()));
            RemoveAll();
            return;
        }
        DeleteKeyTree(HKEY_LOCAL_MACHINE, kStandInSub);
        const Ran upgrade = RunProgram(
            "msiexec /i \"" + p.life + "\\next.msi\" /qn /norestart", p.life + "\\msiexec");
        Settle();
        if (upgrade.exitCode == 0) {
            WaitForState(SERVICE_RUNNING, 30000);
        }
        Add(name, "exit=0; the next installed; automatic start, RUNNING",
            "exit=" + Num(upgrade.exitCode) + "; " + Installed() + "; " + StartAndState(),
            "exit=1627; the first installed; no service",
            "Wine's installer keeps an existing service's registration, so it cannot start the "
            "disabled service: the upgrade fails, and its roll-back deletes the service and "
            "keeps the first version");
        RemoveAll();
    }

    bool SetStartType(DWORD type)
    {
        Scm scm;
        SC_HANDLE s = scm.Open(product::kServiceName, SERVICE_CHANGE_CONFIG);
        const BOOL ok = s != NULL && ChangeServiceConfigA(s, SERVICE_NO_CHANGE, type,
                                                          SERVICE_NO_CHANGE, NULL, NULL, NULL,
                                                          NULL, NULL, NULL, NULL);
        const DWORD error = GetLastError();
        if (s != NULL) {
            CloseServiceHandle(s);
        }
        SetLastError(error);
        return ok != FALSE;
    }

    // The service's events from here on belong to `step`, and are expected to be `ids`.
    void MarkEvents(const std::string& step, const char* ids)
    {
        marks.push_back({step, ids, observable ? NextRecord() : 0});
    }

    // A row for each step marked since the last rows: the service's events from the step's mark
    // to the next one's, in order, each rendered with the message table as an event viewer
    // shows it and checked against its text's first line.
    void Events()
    {
        if (marks.empty()) {
            return;
        }
        const std::string name = "the Application log: the service's events of ";
        if (!observable) {
            for (const EventMark& m : marks) {
                NotObservable(name + m.step,
                              "this system keeps no Application log that can be read back");
            }
            marks.clear();
            return;
        }
        HMODULE messages = LoadLibraryExA(p.exe.c_str(), NULL, LOAD_LIBRARY_AS_DATAFILE);
        const std::vector<LoggedEvent> events = ReadFrom(marks.front().from);
        for (size_t i = 0; i < marks.size(); i++) {
            const DWORD to = i + 1 < marks.size() ? marks[i + 1].from : MAXDWORD;
            std::string got;
            for (const LoggedEvent& e : events) {
                if (e.record < marks[i].from || e.record >= to || e.source != product::kServiceName) {
                    continue;
                }
                const std::string text = messages != NULL ? Rendered(messages, e) : "";
                auto it = EventFirstLines().find(e.id);
                const bool same = it != EventFirstLines().end() &&
                                  text.compare(0, std::strlen(it->second), it->second) == 0;
                got += (got.empty() ? "" : " ") + Num(e.id) +
                       (same ? "" : "(text " + Quoted(text) + ")");
            }
            Add(name + marks[i].step, marks[i].expected, got.empty() ? "none" : got);
        }
        if (messages != NULL) {
            FreeLibrary(messages);
        }
        marks.clear();
    }

    struct EventMark {
        std::string step;
        std::string expected;
        DWORD from;  // the first record of the step
    };

    const Places& p;
    std::string wineVersion;
    const bool onWine = OnWine(&wineVersion);
    std::vector<Step> steps;
    bool observable = false;
    std::vector<EventMark> marks;
};

}  // namespace

std::string FolderOpenToOthers(const std::string& folder)
{
    PSID owner = NULL;
    PACL dacl = NULL;
    PSECURITY_DESCRIPTOR sd = NULL;
    const DWORD rc = GetNamedSecurityInfoA(folder.c_str(), SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                           &owner, NULL, &dacl, NULL, &sd);
    if (rc != ERROR_SUCCESS) {
        return "its access list cannot be read (error " + Num(rc) + ")";
    }
    const auto trusted = [](PSID sid) {
        return IsWellKnown(sid, WinBuiltinAdministratorsSid) ||
               IsWellKnown(sid, WinLocalSystemSid) || IsTrustedInstaller(sid) || IsCaller(sid);
    };
    std::string open;
    if (dacl == NULL) {
        open = "it has no access list: everyone may write to it";
    }
    const DWORD writes = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD |
                         FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER |
                         GENERIC_WRITE | GENERIC_ALL;
    // The owner may always change the access list, and so write, unless an entry for OWNER
    // RIGHTS that applies to the folder itself says what the owner may do instead.
    bool ownerRightsSet = false;
    for (DWORD i = 0; dacl != NULL && open.empty() && i < dacl->AceCount; i++) {
        void* ace = NULL;
        if (!GetAce(dacl, i, &ace)) {
            continue;
        }
        const ACE_HEADER* header = static_cast<const ACE_HEADER*>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE &&
            header->AceType != ACCESS_DENIED_ACE_TYPE) {
            continue;
        }
        // Both kinds keep the mask and the SID at the same place.
        const ACCESS_ALLOWED_ACE* entry = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        PSID sid = const_cast<DWORD*>(&entry->SidStart);
        if (IsSid(sid, "S-1-3-4")) {
            ownerRightsSet = ownerRightsSet || (header->AceFlags & INHERIT_ONLY_ACE) == 0;
            sid = owner != NULL ? owner : sid;
        }
        // An entry that only denies makes no one more able to write; one that is only
        // inherited by what is made inside still counts: the kit's copies are made there.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (entry->Mask & writes) == 0 ||
            IsWellKnown(sid, WinCreatorOwnerSid) || trusted(sid)) {
            continue;
        }
        open = "the access list lets " + SidText(sid) + " write to it";
    }
    if (open.empty() && owner != NULL && !ownerRightsSet && !trusted(owner)) {
        open = "it is owned by " + SidText(owner) + ", who may change its access list";
    }
    LocalFree(sd);
    return open;
}

std::string LifeRefusal()
{
    const std::string kit = FolderOf(SelfPath());
    const std::string died = ReadText(kMarkSub, "Folder");
    if (!died.empty()) {
        CleanUp(died);
    }
    CleanUp(Places(kit).life);
    std::string present;
    const auto note = [&present](const std::string& what) {
        present += (present.empty() ? "" : ", ") + what;
    };
    if (ServiceExists(product::kServiceName)) {
        note("the service \"" + std::string(product::kServiceName) + "\"");
    }
    if (KeyExists(kEventSourceSub)) {
        note("the service's event source");
    }
    if (KeyExists(kPackageSub)) {
        note("the package's key");
    }
    const std::string shipped = ProductCodeOf(PackageBeside(kit));
    if (!shipped.empty() && MsiQueryProductStateA(shipped.c_str()) == INSTALLSTATE_DEFAULT) {
        note("the package");
    }
    if (KeyExists(kProductSub.substr(0, kProductSub.rfind('\\')))) {
        note("the product's key");
    }
    char found[MAX_PATH + 1];
    if (KeyExists(kPerlSub) || SearchPathA(NULL, product::kInterpreterName, NULL, MAX_PATH, found,
                                           NULL) != 0) {
        note("a Perl interpreter");
    }
    return present.empty() ? "" : "present on this machine: " + present;
}

std::vector<Step> RunLife()
{
    const Places places(FolderOf(SelfPath()));
    std::vector<Step> steps = Life(places).Run();
    CleanUp(places.life);
    return steps;
}

bool RunsAsStandIn()
{
    const std::string self = SelfPath();
    const size_t slash = self.rfind('\\');
    return SameText(self.substr(slash + 1), product::kInterpreterName);
}

// The stand-in: writes its record (command line, working directory, title, whether it runs in
// a job), starts a child of its own when its script begins with "spawn", and stays until it is
// ended (ten minutes at most).
int StandInMain(int argc, char** argv)
{
    const bool child = argc >= 2 && std::strcmp(argv[1], "--child") == 0;
    const std::string sub = std::string(kStandInSub) + "\\" + Num(GetCurrentProcessId());
    BOOL inJob = FALSE;
    IsProcessInJob(GetCurrentProcess(), NULL, &inJob);
    char cwd[MAX_PATH + 1] = "";
    GetCurrentDirectoryA(MAX_PATH, cwd);
    STARTUPINFOA si;
    std::memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    GetStartupInfoA(&si);
    WriteText(sub.c_str(), "CommandLine", GetCommandLineA());
    WriteText(sub.c_str(), "Directory", cwd);
    WriteText(sub.c_str(), "Title", si.lpTitle != NULL ? si.lpTitle : "");
    WriteText(sub.c_str(), "InJob", inJob ? "1" : "0");
    if (!child && argc >= 2) {
        HANDLE script = CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, NULL);
        char word[5] = {};
        DWORD read = 0;
        if (script != INVALID_HANDLE_VALUE) {
            ReadFile(script, word, sizeof word, &read, NULL);
            CloseHandle(script);
        }
        if (read == sizeof word && std::memcmp(word, "spawn", sizeof word) == 0) {
            std::string line = "\"" + SelfPath() + "\" --child";
            STARTUPINFOA childSi;
            std::memset(&childSi, 0, sizeof childSi);
            childSi.cb = sizeof childSi;
            PROCESS_INFORMATION pi;
            if (CreateProcessA(NULL, &line[0], NULL, NULL, FALSE, 0, NULL, NULL, &childSi, &pi)) {
                CloseHandle(pi.hThread);
                CloseHandle(pi.hProcess);
            }
        }
    }
    WriteText(sub.c_str(), "Role", child ? "child" : "script");
    Sleep(600000);
    return 0;
}

}  // namespace contract
