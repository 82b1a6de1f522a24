// The fixture on a real Win32 (Wine or Windows): plain control-manager, process and file calls.
// Its making and its end leave the machine as it was: the probe services stopped and deleted,
// the probe's keys and the copies of the program removed, also after a case that failed and
// before the first case, in case an earlier run died.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Contract.h"
#include "Life.h"

#include <tlhelp32.h>

namespace contract {

// Drives real services, processes, registry keys and files for the cases, and takes them away
// again afterwards. MakeFixture builds a Win32Fixture, whose constructor and destructor both run
// CleanUp, so a case starts and ends with the same removal. Progress in other processes is seen by
// polling: service states through the control manager, and the probe's and its children's steps
// through the registry values they write. The nested Service wrapper holds the handles for one
// operation and keeps the last error for its caller. SettleControlManager stands apart from the
// fixture and waits until no service is in a pending state.
bool OnWine(std::string* version)
{
    typedef const char*(__cdecl * WineVersion)(void);
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    // Wine's ntdll exports wine_get_version and that of Windows does not, so finding the export is
    // the whole test. When it is missing, version is left untouched.
    WineVersion get = ntdll != NULL ? reinterpret_cast<WineVersion>(reinterpret_cast<void*>(
                                          GetProcAddress(ntdll, "wine_get_version")))
                                    : NULL;
    if (get == NULL) {
        return false;
    }
    *version = get();
    return true;
}

namespace {

// The names of the services in a pending state, comma-separated; false when the control
// manager could not be asked.
bool PendingServices(std::string* names)
{
    names->clear();
    SC_HANDLE scm = OpenSCManagerA(NULL, NULL, SC_MANAGER_ENUMERATE_SERVICE);
    if (scm == NULL) {
        return false;
    }
    std::vector<BYTE> buffer(64 * 1024);
    DWORD resume = 0;
    bool ok = true;
    // Reads the list in portions. ERROR_MORE_DATA still delivers the entries that fitted, and
    // resume makes the next call go on after them, so each portion is scanned before the loop
    // decides whether to continue.
    for (;;) {
        DWORD needed = 0, count = 0;
        const BOOL done = EnumServicesStatusA(
            scm, SERVICE_WIN32, SERVICE_STATE_ALL,
            reinterpret_cast<ENUM_SERVICE_STATUSA*>(buffer.data()),
            static_cast<DWORD>(buffer.size()), &needed, &count, &resume);
        if (!done && GetLastError() != ERROR_MORE_DATA) {
            ok = false;
            break;
        }
        const ENUM_SERVICE_STATUSA* entries =
            reinterpret_cast<const ENUM_SERVICE_STATUSA*>(buffer.data());
        for (DWORD i = 0; i < count; i++) {
            const DWORD state = entries[i].ServiceStatus.dwCurrentState;
            if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
                state == SERVICE_CONTINUE_PENDING || state == SERVICE_PAUSE_PENDING) {
                *names += (names->empty() ? "" : ", ") + std::string(entries[i].lpServiceName);
            }
        }
        if (done) {
            break;
        }
        // Not even one entry fitted, so the same call would bring nothing again; the buffer grows
        // to the size asked for.
        if (count == 0 && needed > buffer.size()) {
            buffer.resize(needed);
        }
    }
    CloseServiceHandle(scm);
    return ok;
}

}  // namespace

// Asks every 250 ms until a query succeeds and finds nothing pending. On a timeout pending holds
// the names from the last query, and it can be empty when the control manager could not be opened.
// The first query comes before the limit is checked, so a maxMs of 0 still asks once.
bool SettleControlManager(DWORD maxMs, DWORD* waitedMs, std::string* pending)
{
    const DWORD start = GetTickCount();
    for (;;) {
        *waitedMs = GetTickCount() - start;
        if (PendingServices(pending) && pending->empty()) {
            return true;
        }
        if (*waitedMs >= maxMs) {
            return false;
        }
        Sleep(250);
    }
}

namespace {

// CleanUp and ProbeServicesGone go through these names only, so a case that creates a service
// under another name must add it here to have it removed.
const char* const kProbeServices[] = {kProbeService, "Tovrin Contract Probe Two"};

// Thread entry for a std::function passed by address. The thread does not own it, so the caller
// has to keep it alive until the thread has finished.
DWORD WINAPI RunFunction(LPVOID p)
{
    (*static_cast<const std::function<void()>*>(p))();
    return 0;
}

class Win32Fixture final : public Fixture {
public:
    Win32Fixture() { CleanUp(); }
    ~Win32Fixture() override
    {
        // The helper goes first, because it is a running process that may hold a service or key
        // open while CleanUp tries to remove them.
        EndHelper();
        CleanUp();
    }

    std::string ExePath() override
    {
        char path[MAX_PATH + 1];
        const DWORD length = GetModuleFileNameA(NULL, path, MAX_PATH);
        // GetModuleFileNameA returns the full buffer size when it had to cut the path, so a length
        // of MAX_PATH gives an empty string instead of a shortened path.
        return std::string(path, length < MAX_PATH ? length : 0);
    }

    bool MakeFolder(const std::string& path) override
    {
        // A folder that is already there counts as made and is recorded as well, so CleanUp tries
        // to remove it too.
        if (!CreateDirectoryA(path.c_str(), NULL) && GetLastError() != ERROR_ALREADY_EXISTS) {
            return false;
        }
        m_folders.push_back(path);
        return true;
    }

    bool CopyExe(const std::string& to) override
    {
        // Recorded before the copy, so that CleanUp also deals with whatever a failed copy leaves.
        m_files.push_back(to);
        return CopyFileA(ExePath().c_str(), to.c_str(), FALSE) != FALSE;
    }

    DWORD StartNamed(const std::string& name) override
    {
        Service s(name, SERVICE_START);
        if (s.h == NULL) {
            return GetLastError();
        }
        // The error is read for the return value before the destructor of s closes its handles, so
        // the closing cannot replace it.
        return ::StartServiceA(s.h, 0, NULL) ? 0 : GetLastError();
    }

    DWORD Control(const std::string& name, DWORD code) override
    {
        Service s(name, SERVICE_ALL_ACCESS);
        if (s.h == NULL) {
            return GetLastError();
        }
        SERVICE_STATUS status;
        return ControlService(s.h, code, &status) ? 0 : GetLastError();
    }

    void ControlTwiceAtOnce(const std::string& name, DWORD code) override
    {
        // Both threads run this one function, and the answers of the two Control calls are
        // dropped.
        const std::function<void()> send = [&] { Control(name, code); };
        HANDLE threads[2];
        for (HANDLE& t : threads) {
            t = CreateThread(NULL, 0, RunFunction, const_cast<std::function<void()>*>(&send), 0,
                             NULL);
        }
        WaitForMultipleObjects(2, threads, TRUE, 30000);
        CloseHandle(threads[0]);
        CloseHandle(threads[1]);
    }

    DWORD State(const std::string& name) override
    {
        SERVICE_STATUS_PROCESS status;
        // 0 is free to mean a failed query, as the real states start at SERVICE_STOPPED, which is
        // 1.
        return Query(name, &status) ? status.dwCurrentState : 0;
    }

    bool WaitState(const std::string& name, DWORD state, DWORD ms) override
    {
        // Checks before it sleeps, so an ms of 0 still looks once. The count adds up the sleeps
        // and not the time the queries take: with ms 50 it looks at 0, 20, 40 and 60, then gives
        // up.
        for (DWORD waited = 0;; waited += 20) {
            if (State(name) == state) {
                return true;
            }
            if (waited >= ms) {
                return false;
            }
            Sleep(20);
        }
    }

    bool WaitProbeValue(const char* value, DWORD ms) override
    {
        for (DWORD waited = 0;; waited += 20) {
            // ReadText gives an empty string for a missing value, so a value counts as written
            // only once its text is not empty.
            if (!ReadText(kProbeServiceKey, value).empty()) {
                return true;
            }
            if (waited >= ms) {
                return false;
            }
            Sleep(20);
        }
    }

    void Pass(DWORD ms) override { Sleep(ms); }

    void EndService(const std::string& name) override
    {
        SERVICE_STATUS_PROCESS status;
        if (!Query(name, &status) || status.dwCurrentState == SERVICE_STOPPED) {
            // Query zeroes the status first, so after a failed query the process id is 0 and this
            // wait returns at once.
            WaitProcessEnd(status.dwProcessId);
            return;
        }
        // Taken while the service is still running, because the status of a stopped service may no
        // longer carry the process id.
        const DWORD pid = status.dwProcessId;
        // First the orderly stop. If the control is refused, or the service has not stopped within
        // 10 s, its process is ended and the control manager gets another 10 s to notice.
        if (Control(name, SERVICE_CONTROL_STOP) != 0 || !WaitState(name, SERVICE_STOPPED, 10000)) {
            HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
            if (process != NULL) {
                TerminateProcess(process, 1);
                WaitForSingleObject(process, 10000);
                CloseHandle(process);
            }
            WaitState(name, SERVICE_STOPPED, 10000);
        }
        // A service can report itself stopped before its process has exited, and until then the
        // program file stays in use.
        WaitProcessEnd(pid);
    }

    std::string ChildTitle(const PROCESS_INFORMATION&) override
    {
        // 500 tries, 20 ms apart, give the child about 10 s to write its title.
        for (int i = 0; i < 500; i++) {
            const std::string title = ReadText(kProbeChildKey, "title");
            if (!title.empty()) {
                return title;
            }
            Sleep(20);
        }
        return "none";
    }

    bool WaitChildEnd(const PROCESS_INFORMATION& pi, DWORD ms) override
    {
        return WaitForSingleObject(pi.hProcess, ms) == WAIT_OBJECT_0;
    }

    bool ChildHasRun(const PROCESS_INFORMATION&, DWORD ms) override
    {
        return WaitChildValue("title", ms);
    }

    DWORD GrandchildOf(const PROCESS_INFORMATION&) override
    {
        WaitChildValue("grandchild", 10000);
        // A value that never came reads as an empty string, which strtoul turns into 0, the answer
        // for no grandchild.
        return std::strtoul(ReadText(kProbeChildKey, "grandchild").c_str(), NULL, 10);
    }

    bool WaitPidEnd(DWORD pid, DWORD ms) override
    {
        HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
        if (process == NULL) {
            // Any other failure to open, such as denied access, does not prove the end of the
            // process and gives false.
            return GetLastError() == ERROR_INVALID_PARAMETER;  // no such process any more
        }
        const bool ended = WaitForSingleObject(process, ms) == WAIT_OBJECT_0;
        CloseHandle(process);
        return ended;
    }

    DWORD ExitCode(const PROCESS_INFORMATION& pi) override
    {
        DWORD code = 0;
        // 0xFFFFFFFF stands for a failed query. A child that is still running reports
        // STILL_ACTIVE, so the caller waits for its end first.
        return GetExitCodeProcess(pi.hProcess, &code) ? code : 0xFFFFFFFF;
    }

    bool StartHelper(const char* mode) override
    {
        std::string line = "\"" + ExePath() + "\" probe-child " + mode;
        STARTUPINFOA si;
        std::memset(&si, 0, sizeof si);
        si.cb = sizeof si;
        if (!CreateProcessA(NULL, &line[0], NULL, NULL, FALSE, 0, NULL, NULL, &si, &m_helper)) {
            // EndHelper takes a null hProcess to mean that there is no helper, so a failed start
            // must leave the record zeroed.
            std::memset(&m_helper, 0, sizeof m_helper);
            return false;
        }
        // The wait ends on any text under "held", and only "1" counts as success, so a helper can
        // report its failure without using up the 10 s.
        return WaitChildValue("held", 10000) && ReadText(kProbeChildKey, "held") == "1";
    }

    void EndHelper() override
    {
        if (m_helper.hProcess == NULL) {
            return;
        }
        TerminateProcess(m_helper.hProcess, 1);
        WaitForSingleObject(m_helper.hProcess, 10000);
        CloseHandle(m_helper.hThread);
        CloseHandle(m_helper.hProcess);
        // Makes a second call do nothing, which the destructor relies on when a case has already
        // ended its helper.
        std::memset(&m_helper, 0, sizeof m_helper);
    }

    void OnOtherThread(const std::function<void()>& fn) override
    {
        HANDLE t =
            CreateThread(NULL, 0, RunFunction, const_cast<std::function<void()>*>(&fn), 0, NULL);
        // Waits without a limit, since fn belongs to the caller and must outlive the thread that
        // runs it.
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
    }

    std::string RenderMessage(const std::string& text,
                              const std::vector<std::string>& strings) override
    {
        // With FORMAT_MESSAGE_ARGUMENT_ARRAY the last parameter is read as an array of
        // pointer-sized values, not as a real va_list: %1 takes args[0], %2 takes args[1]. The
        // pointers lead into strings, which stays unchanged during the call.
        std::vector<DWORD_PTR> args;
        for (const std::string& s : strings) {
            args.push_back(reinterpret_cast<DWORD_PTR>(s.c_str()));
        }
        args.push_back(0);
        char out[1024];
        const DWORD n =
            FormatMessageA(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, text.c_str(),
                           0, 0, out, sizeof out, reinterpret_cast<va_list*>(args.data()));
        // A failed call returns 0 and so gives an empty text.
        return std::string(out, n);
    }

private:
    static bool WaitChildValue(const char* value, DWORD ms)
    {
        for (DWORD waited = 0;; waited += 20) {
            if (!ReadText(kProbeChildKey, value).empty()) {
                return true;
            }
            if (waited >= ms) {
                return false;
            }
            Sleep(20);
        }
    }

    // An open service together with its control-manager handle, both closed at the end of the
    // scope. A caller checks h alone: when h is NULL, scm has been closed and cleared too, and the
    // last error is that of the open that failed.
    struct Service {
        Service(const std::string& name, DWORD access)
        {
            scm = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
            h = scm != NULL ? OpenServiceA(scm, name.c_str(), access) : NULL;
            const DWORD error = GetLastError();
            if (h == NULL && scm != NULL) {
                CloseServiceHandle(scm);
                scm = NULL;
            }
            SetLastError(error);
        }
        ~Service()
        {
            if (h != NULL) {
                CloseServiceHandle(h);
            }
            if (scm != NULL) {
                CloseServiceHandle(scm);
            }
        }
        SC_HANDLE scm = NULL;
        SC_HANDLE h = NULL;
    };

    bool Query(const std::string& name, SERVICE_STATUS_PROCESS* status)
    {
        // Zeroed first, so that a failed query leaves state and process id at 0, as EndService
        // expects.
        std::memset(status, 0, sizeof *status);
        Service s(name, SERVICE_QUERY_STATUS);
        DWORD needed = 0;
        return s.h != NULL &&
               QueryServiceStatusEx(s.h, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(status),
                                    sizeof *status, &needed);
    }

    static void WaitProcessEnd(DWORD pid)
    {
        if (pid == 0) {
            return;
        }
        HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
        // A process that has already gone cannot be opened, and then there is nothing to wait for.
        if (process != NULL) {
            WaitForSingleObject(process, 10000);
            CloseHandle(process);
        }
    }

    // Ends every process of this program but this one: the probe services' and the probe
    // children of a case that did not end them.
    static void EndProbeProcesses()
    {
        char self[MAX_PATH + 1];
        const DWORD length = GetModuleFileNameA(NULL, self, MAX_PATH);
        // Points at the last backslash of the path, so name + 1 is the bare file name, the form in
        // which the snapshot lists processes.
        const char* name = length > 0 && length < MAX_PATH ? std::strrchr(self, '\\') : NULL;
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        if (name == NULL || snapshot == INVALID_HANDLE_VALUE) {
            return;
        }
        PROCESSENTRY32 pe;
        pe.dwSize = sizeof pe;
        for (BOOL more = Process32First(snapshot, &pe); more; more = Process32Next(snapshot, &pe)) {
            // Skips this process itself, which carries the same file name, and everything that
            // matches neither that name nor the copy's name. The comparison ignores case.
            if (pe.th32ProcessID == GetCurrentProcessId() ||
                (lstrcmpiA(pe.szExeFile, name + 1) != 0 &&
                 lstrcmpiA(pe.szExeFile, "probe child.exe") != 0)) {
                continue;
            }
            HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pe.th32ProcessID);
            if (process != NULL) {
                TerminateProcess(process, 1);
                WaitForSingleObject(process, 5000);
                CloseHandle(process);
            }
        }
        CloseHandle(snapshot);
    }

    // A service counts as gone once it can no longer be opened. Each Service closes its handle at
    // the end of the pass, so the polling does not itself keep a deleted entry alive.
    static bool ProbeServicesGone(DWORD ms)
    {
        for (DWORD waited = 0;; waited += 20) {
            bool gone = true;
            for (const char* name : kProbeServices) {
                Service s(name, SERVICE_QUERY_STATUS);
                gone = gone && s.h == NULL;
            }
            if (gone) {
                return true;
            }
            if (waited >= ms) {
                return false;
            }
            Sleep(20);
        }
    }

    // Whatever an earlier case or run left, even one whose probe hangs: so that no case's
    // failure carries over into the next.
    void CleanUp()
    {
        for (const char* name : kProbeServices) {
            Service s(name, SERVICE_ALL_ACCESS);
            if (s.h == NULL) {
                continue;
            }
            EndService(name);
            // This only marks the service for deletion. The entry disappears once the service has
            // stopped and the last handle to it is closed, among them s at the end of this pass.
            DeleteService(s.h);
        }
        // A service still listed after 10 s may be held by a probe process that hangs, so those
        // processes are ended and the wait is repeated.
        if (!ProbeServicesGone(10000)) {
            EndProbeProcesses();
            ProbeServicesGone(10000);
        }
        // The children a case left running (one whose handles it closed, for one).
        EndProbeProcesses();
        // Comes after the probe processes have ended, as one still running could write its values
        // again.
        DeleteKeyTree(HKEY_LOCAL_MACHINE, kProbeKey);
        // The copies of this run, and those a run that died left in the known places.
        const std::string dir = Folder() + "\\probe dir";
        m_files.push_back(dir + "\\probe child.exe");
        m_folders.push_back(dir);
        for (const std::string& file : m_files) {
            // Up to 100 tries, 50 ms apart, so about 5 s for each file. A file that does not exist
            // ends the loop at once.
            for (int i = 0;
                 i < 100 && GetFileAttributesA(file.c_str()) != INVALID_FILE_ATTRIBUTES &&
                 !DeleteFileA(file.c_str());
                 i++) {
                Sleep(50);  // a child that ran from it may still be ending
            }
        }
        // Backwards, so that a folder made inside an earlier one goes before its parent.
        // RemoveDirectoryA removes only empty folders, which is why the files are deleted first.
        for (auto it = m_folders.rbegin(); it != m_folders.rend(); ++it) {
            RemoveDirectoryA(it->c_str());
        }
        // The constructor runs CleanUp as well, so the lists are emptied for the case to record
        // its own paths.
        m_files.clear();
        m_folders.clear();
    }

    std::vector<std::string> m_files;
    std::vector<std::string> m_folders;
    // A null hProcess means that no helper is running.
    PROCESS_INFORMATION m_helper = {};
};

}  // namespace

// The setting is ignored: the real platform answers as it is, Wine or Windows.
std::unique_ptr<Fixture> MakeFixture(bool)
{
    return std::make_unique<Win32Fixture>();
}

}  // namespace contract
