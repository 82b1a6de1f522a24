// kernel32: the module path, file attributes, child processes and closing kernel handles. The
// process table keeps every child CreateProcessA started; the files and folders it may start from
// are those the test says exist.
#include <algorithm>
#include <cstring>

#include "Internal.h"

namespace sim {
namespace detail {

// The one module value GetModuleHandleA hands out and GetProcAddress accepts; both take it from
// here so that they agree. It is compared and returned, and no memory is read through it here.
HMODULE Kernel32Module()
{
    return reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x7B400000u));
}

// The key form of the files and dirs sets: "c:/app/data/" becomes "c:\app\data". The sets compare
// whole strings, so an insert or a lookup that skipped this step would miss names that differ only
// in case, slash direction or a trailing slash.
std::string NormalFile(const std::string& path)
{
    std::string p = Lower(path);
    std::replace(p.begin(), p.end(), '/', '\\');
    // The size test keeps a path that is a lone backslash from becoming empty. A drive's root
    // "c:\" does lose its slash and becomes "c:", the form FolderExists tests for.
    while (p.size() > 1 && p.back() == '\\') {
        p.pop_back();
    }
    return p;
}

}  // namespace detail

using namespace detail;

// ---- The test's side ------------------------------------------------------------------------

void World::AddFile(const std::string& path)
{
    Locked l;
    l.w.files.insert(NormalFile(path));
}

// Folders above the path need no call of their own, as FolderExists infers them from any name that
// lies inside them.
void World::AddDirectory(const std::string& path)
{
    Locked l;
    l.w.dirs.insert(NormalFile(path));
}

// Dropping the wide path makes GetModuleFileNameW convert this one instead of returning the path
// of an earlier SetModulePathW. With exists false nothing is added to the files, but a path added
// before stays there.
void World::SetModulePath(const std::string& path, bool exists)
{
    Locked l;
    l.w.modulePath = path;
    l.w.modulePathW.reset();
    if (exists) {
        l.w.files.insert(NormalFile(path));
    }
}

// Keeps the wide path whole and derives the ANSI one at once, with the code page set at the time
// of this call. The file is recorded under its ANSI spelling because the calls that look files up
// here take ANSI names.
void World::SetModulePathW(const std::u16string& path, bool ansiExists)
{
    Locked l;
    l.w.modulePathW = path;
    l.w.modulePath = BestFitAnsi(l.w.acp, path);
    if (ansiExists) {
        l.w.files.insert(NormalFile(l.w.modulePath));
    }
}

// A child ending by itself. It leaves the terminated mark alone, and that mark is how
// TerminateProcess later tells such a child from one it ended. An unknown pid, or a process that
// has already ended, changes nothing, so the first exit code stays.
void World::ExitChild(DWORD pid, UINT exitCode)
{
    Locked l;
    for (Process& p : l.w.processes) {
        if (p.pid == pid && p.alive) {
            p.alive = false;
            p.exitCode = exitCode;
        }
    }
}

// Adds a process started by a child, in every job its parent is in; no breakaway or limit is
// looked at and no handle is made. A parent that is unknown or has ended is a mistake in the test
// and goes to Fatal.
DWORD World::StartGrandchild(DWORD parentPid, const std::string& commandLine)
{
    Locked l;
    const Process* parent = l.w.FindProcess(parentPid);
    if (parent == nullptr || !parent->alive) {
        Fatal("StartGrandchild: process %u is not alive", static_cast<unsigned>(parentPid));
    }
    Process p;
    // Process and thread ids come from one counter: with nextPid 1000 the process gets 1000, its
    // thread 1004, and the next process starts at 1008. CreateProcessA steps the same way, so the
    // ids of children and grandchildren do not collide.
    p.pid = l.w.nextPid;
    p.tid = l.w.nextPid + 4;
    l.w.nextPid += 8;
    p.commandLine = commandLine;
    p.parentPid = parentPid;
    // The jobs are copied before push_back because parent points into the process vector, and
    // growth may move its elements and leave the pointer dangling.
    const std::vector<int> jobs = parent->jobs;
    l.w.processes.push_back(p);
    for (int n : jobs) {
        l.w.AddToJob(l.w.processes.back(), n);
    }
    return p.pid;
}

// Finds ended processes too, since they stay in the table; that is how a handle to an ended child
// still leads to its record. The pointer holds only until the next process is added. An unknown
// pid gives null.
Process* World::Impl::FindProcess(DWORD pid)
{
    for (Process& p : processes) {
        if (p.pid == pid) {
            return &p;
        }
    }
    return nullptr;
}

// The handle side of a process's end: the open job handles that this run owns are closed, and
// CloseJob then applies kill on close. Handles of other kinds are left as they are. The handle is
// marked closed first, as in CloseHandle, so a later pass does not close the same job handle
// again.
void World::Impl::CloseProcessHandles(ProcessRun* run)
{
    for (auto& entry : handles) {
        HandleRec& h = entry.second;
        if (h.open && h.owner == run && h.kind == "job") {
            h.open = false;
            CloseJob(h.job);
        }
    }
}

// Starts or completes a forced end. The exit code is stored at once, even while the process is
// still alive during the delay. With a delay of 50 at time 1000, endsAt is 1050 and the process
// stays alive until Reap runs at 1050 or later; with no delay it ends here.
void World::Impl::EndTerminated(Process& p, UINT exitCode)
{
    p.exitCode = exitCode;
    if (terminationDelay == 0) {
        p.alive = false;
        p.ending = false;
    } else if (!p.ending) {
        // Set only on the first request: a repeated one, as from a second TerminateJobObject,
        // replaces the exit code above but does not push the deadline back.
        p.ending = true;
        p.endsAt = now + terminationDelay;
    }
}

// The passing of time alone ends nothing; a process past its deadline stays alive in the table
// until this runs, so the table must be reaped before liveness is read. The deadline itself counts
// as passed: endsAt 1050 is reaped at 1050. The exit code is already in place from EndTerminated.
void World::Impl::Reap()
{
    for (Process& p : processes) {
        if (p.alive && p.ending && p.endsAt <= now) {
            p.alive = false;
            p.ending = false;
        }
    }
}

// Counts for terminations requested from now on; a process already ending keeps the deadline it
// was given. Zero makes a termination take effect within the call.
void World::SetTerminationDelay(DWORD ms)
{
    Locked l;
    l.w.terminationDelay = ms;
}

// The setting is read in two places: GetProcAddress hides the three attribute-list functions under
// NoAttributeLists, and UpdateProcThreadAttribute takes a job list only under Supported.
void World::SetJobList(JobList support)
{
    Locked l;
    l.w.jobList = support;
}

// A copy of the whole table in order of creation, ended processes included, so later calls do not
// change what the test holds.
std::vector<Process> World::Processes() const
{
    Locked l;
    l.w.Reap();
    return l.w.processes;
}

// A process that was terminated but is still within its delay counts as live.
std::vector<Process> World::LiveProcesses() const
{
    Locked l;
    l.w.Reap();
    std::vector<Process> live;
    for (const Process& p : l.w.processes) {
        if (p.alive) {
            live.push_back(p);
        }
    }
    return live;
}

}  // namespace sim

using namespace sim::detail;

namespace {

// The program a command line names: its first token, up to the closing quote when quoted.
std::string FirstToken(const std::string& commandLine)
{
    size_t i = 0;
    while (i < commandLine.size() && (commandLine[i] == ' ' || commandLine[i] == '\t')) {
        i++;
    }
    // Quotes let the name hold blanks: "c:\my app\a.exe" in quotes gives the whole path, and
    // without them only c:\my. A quote that is never closed takes the rest of the line.
    if (i < commandLine.size() && commandLine[i] == '"') {
        const size_t end = commandLine.find('"', i + 1);
        return commandLine.substr(i + 1,
                                  end == std::string::npos ? std::string::npos : end - i - 1);
    }
    // Ends at the first blank, and no longer name is tried after it. An empty or all-blank line
    // gives an empty name, which CreateProcessA turns into ERROR_FILE_NOT_FOUND.
    size_t end = i;
    while (end < commandLine.size() && commandLine[end] != ' ' && commandLine[end] != '\t') {
        end++;
    }
    return commandLine.substr(i, end - i);
}

// A folder exists when the test made it, when a file or folder in it exists, or when it is a
// drive's root.
bool FolderExists(const sim::World::Impl& w, const std::string& folder)
{
    // The folder must come in NormalFile's form, where a root has lost its slash. Every drive
    // letter passes, whether or not the test put anything on that drive.
    if (folder.size() == 2 && folder[1] == ':') {
        return true;
    }
    // The separator keeps "c:\app" from being found through a name such as "c:\apple\x.txt".
    const std::string inside = folder + "\\";
    for (const std::set<std::string>* names : {&w.dirs, &w.files}) {
        if (names->count(folder) != 0) {
            return true;
        }
        // The set is sorted, so names that begin with this prefix lie together, and lower_bound
        // lands on the first of them if there is one. Testing that single entry is enough.
        auto it = names->lower_bound(inside);
        if (it != names->end() && it->compare(0, inside.size(), inside) == 0) {
            return true;
        }
    }
    return false;
}

// Works from the copy CreateProcessA took of the structure, an empty optional standing for a NULL
// pointer.
std::string RenderAttributes(const std::optional<SECURITY_ATTRIBUTES>& sa)
{
    if (!sa) {
        return "NULL";
    }
    return "{" + Num(sa->nLength) + ", " + Ptr(sa->lpSecurityDescriptor) + ", " +
           Num(static_cast<DWORD>(sa->bInheritHandle)) + "}";
}

}  // namespace

namespace {

// The executable's path in either form: cut to the buffer and terminated when it does not fit
// (Wine: the buffer filled, with no terminator), and the size of the buffer returned.
std::string Shown(const std::string& text)
{
    return text;
}

// The two overloads let ModuleFileName render either kind of text with the same line; wide text is
// turned into UTF-8 for that.
std::string Shown(const std::u16string& text)
{
    return sim::Utf8Of(text);
}

// The common body of GetModuleFileNameA and GetModuleFileNameW. Sizes count characters of Text,
// not bytes. Since pathOf is a plain function pointer, the callers' lambdas may capture nothing,
// and the callers name Text themselves because it cannot be deduced from a lambda.
template <typename Text>
DWORD ModuleFileName(const char* fn, HMODULE hModule, typename Text::value_type* lpFilename,
                     DWORD nSize, Text (*pathOf)(const sim::World::Impl&))
{
    ApiCall call(fn);
    call.Begin({call.w.RenderHandle(hModule), "&", Num(nSize)});
    const Text path = pathOf(call.w);
    DWORD error = 0;
    Text copied;
    DWORD result = 0;
    bool write = false;
    // A planned failure supplies its own error; the empty branch keeps the checks below from
    // replacing it. The other calls here follow the same pattern.
    if (call.Planned(&error)) {
    } else if (hModule != nullptr) {
        // Only the program itself, a null module, has a path here; even the value from
        // Kernel32Module is refused.
        error = ERROR_MOD_NOT_FOUND;
    } else if (nSize == 0) {
        error = ERROR_INSUFFICIENT_BUFFER;
    } else if (path.size() < nSize) {
        // The strict comparison leaves room for the terminator: a path of 10 characters fits a
        // buffer of 11 but is cut for one of 10.
        copied = path;
        result = static_cast<DWORD>(copied.size());
        write = true;
    } else {
        // For a path of 10 characters and nSize 10, Wine's form copies all 10 and Windows' form 9
        // plus a terminator; both return 10. nSize is not 0 on this branch, so the subtraction
        // cannot wrap.
        copied = path.substr(0, call.w.wine ? nSize : nSize - 1);
        result = nSize;
        error = ERROR_INSUFFICIENT_BUFFER;
        write = true;
    }
    if (write) {
        call.Arg(1, Quote(Shown(copied)));
    }
    call.Result(Num(result));
    call.Leave();
    if (write) {
        std::memcpy(lpFilename, copied.data(), copied.size() * sizeof(copied[0]));
        // False only when Wine's form has filled the buffer; a terminator would then land one
        // character past its end.
        if (copied.size() < nSize) {
            lpFilename[copied.size()] = 0;
        }
    }
    // A cut path sets the last error although a nonzero size is returned, so a caller tells the
    // cut by the size being equal to nSize. Success leaves the last error untouched.
    if (error != 0) {
        t_lastError = error;
    }
    call.After();
    return result;
}

}  // namespace

DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize)
{
    return ModuleFileName<std::string>("GetModuleFileNameA", hModule, lpFilename, nSize,
                                       [](const sim::World::Impl& w) { return w.modulePath; });
}

DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize)
{
    return ModuleFileName<std::u16string>(
        "GetModuleFileNameW", hModule, lpFilename, nSize, [](const sim::World::Impl& w) {
            // A path set in wide form comes back exactly, even with letters the code page lacks,
            // which the ANSI call can only approximate.
            return w.modulePathW ? *w.modulePathW : FromAnsi(w.acp, w.modulePath);
        });
}

// A file or folder the machine has. A name with a wildcard in it is no name at all, as for a
// path whose letters the ANSI code page could not spell and which came back with '?' in them.
// A missing name is ERROR_FILE_NOT_FOUND in a folder that exists, ERROR_PATH_NOT_FOUND in one
// that does not.
DWORD WINAPI GetFileAttributesA(LPCSTR lpFileName)
{
    const std::optional<std::string> name = ReadString(lpFileName);
    ApiCall call("GetFileAttributesA");
    sim::World::Impl& w = call.w;
    call.Begin({Quote(name)});
    DWORD error = 0;
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    if (call.Planned(&error)) {
    } else if (!name || name->empty()) {
        error = ERROR_PATH_NOT_FOUND;
    } else if (name->find_first_of("?*") != std::string::npos) {
        error = ERROR_INVALID_NAME;
    } else if (w.files.count(NormalFile(*name)) != 0) {
        // Files are tested before folders because FolderExists also accepts a path that is itself
        // in the files set; the other order would report files as directories.
        attributes = FILE_ATTRIBUTE_ARCHIVE;
    } else if (FolderExists(w, NormalFile(*name))) {
        attributes = FILE_ATTRIBUTE_DIRECTORY;
    } else {
        const std::string path = NormalFile(*name);
        const size_t slash = path.rfind('\\');
        // For a missing "c:\app\x.txt" the folder tested is "c:\app". A name with no backslash has
        // no folder to test and counts as missing from one that exists.
        error = slash == std::string::npos || FolderExists(w, path.substr(0, slash))
                    ? ERROR_FILE_NOT_FOUND
                    : ERROR_PATH_NOT_FOUND;
    }
    if (error != 0) {
        call.Result(Num(INVALID_FILE_ATTRIBUTES));
        return call.Fail(error, INVALID_FILE_ATTRIBUTES);
    }
    call.Result(Num(attributes));
    call.Leave();
    call.After();
    return attributes;
}

// Starts no program: a successful call adds a record to the process table and makes two handles
// for it. The caller's data is read first, then the call is rendered, checked and applied, and
// results go back to the caller last. The first error found is the one reported, and a failed call
// leaves the process table as it was.
BOOL WINAPI CreateProcessA(LPCSTR lpApplicationName, LPSTR lpCommandLine,
                           LPSECURITY_ATTRIBUTES lpProcessAttributes,
                           LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles,
                           DWORD dwCreationFlags, LPVOID lpEnvironment, LPCSTR lpCurrentDirectory,
                           LPSTARTUPINFOA lpStartupInfo, LPPROCESS_INFORMATION lpProcessInformation)
{
    // The product's inputs, read with plain accesses.
    const std::optional<std::string> application = ReadString(lpApplicationName);
    const std::optional<std::string> commandLine = ReadString(lpCommandLine);
    const std::optional<std::string> directory = ReadString(lpCurrentDirectory);
    // The optionals keep a NULL pointer apart from a structure full of zeros, a difference the
    // process record stores.
    std::optional<SECURITY_ATTRIBUTES> processAttributes, threadAttributes;
    if (lpProcessAttributes != nullptr) {
        processAttributes = *lpProcessAttributes;
    }
    if (lpThreadAttributes != nullptr) {
        threadAttributes = *lpThreadAttributes;
    }
    STARTUPINFOA startup{};
    std::optional<std::string> reserved, desktop, title;
    if (lpStartupInfo != nullptr) {
        startup = *lpStartupInfo;
        reserved = ReadString(startup.lpReserved);
        desktop = ReadString(startup.lpDesktop);
        title = ReadString(startup.lpTitle);
    }
    // With EXTENDED_STARTUPINFO_PRESENT the startup information is a STARTUPINFOEXA whose
    // attribute list may name the jobs the child is created in.
    const bool extended = (dwCreationFlags & EXTENDED_STARTUPINFO_PRESENT) != 0;
    std::optional<AttributeList> attributes;
    std::vector<HANDLE> listedJobs;
    // The size field must confirm the larger structure before the cast below, since
    // lpAttributeList lies beyond the end of a plain STARTUPINFOA.
    if (extended && lpStartupInfo != nullptr && startup.cb == sizeof(STARTUPINFOEXA)) {
        const LPPROC_THREAD_ATTRIBUTE_LIST list =
            reinterpret_cast<const STARTUPINFOEXA*>(lpStartupInfo)->lpAttributeList;
        if (list != nullptr) {
            attributes = ReadAttributeList(list);
            if (attributes->valid && attributes->used != 0) {
                // The list holds the pointer given to UpdateProcThreadAttribute, not a copy of the
                // handles, so the caller's array must still exist at this call. The stored size is
                // in bytes: 16 bytes of 8-byte handles make 2 jobs.
                const HANDLE* jobs = static_cast<const HANDLE*>(attributes->value);
                listedJobs.assign(jobs, jobs + attributes->size / sizeof(HANDLE));
            }
        }
    }

    ApiCall call("CreateProcessA");
    sim::World::Impl& w = call.w;
    std::string startupText = "NULL";
    if (lpStartupInfo != nullptr) {
        const STARTUPINFOA& s = startup;
        startupText = "{" + Num(s.cb) + ", " + Quote(reserved) + ", " + Quote(desktop) + ", " +
                      Quote(title) + ", " + Num(s.dwX) + ", " + Num(s.dwY) + ", " + Num(s.dwXSize) +
                      ", " + Num(s.dwYSize) + ", " + Num(s.dwXCountChars) + ", " +
                      Num(s.dwYCountChars) + ", " + Num(s.dwFillAttribute) + ", " + Num(s.dwFlags) +
                      ", " + Num(s.wShowWindow) + ", " + Num(s.cbReserved2) + ", " +
                      Ptr(s.lpReserved2) + ", " + w.RenderHandle(s.hStdInput) + ", " +
                      w.RenderHandle(s.hStdOutput) + ", " + w.RenderHandle(s.hStdError);
        if (attributes) {
            std::string jobs;
            for (HANDLE h : listedJobs) {
                jobs += (jobs.empty() ? "" : ", ") + w.RenderHandle(h);
            }
            startupText += std::string(", list ") + (attributes->valid ? "{jobs {" + jobs + "}}" : "invalid");
        }
        startupText += "}";
    }
    call.Begin({Quote(application), Quote(commandLine), RenderAttributes(processAttributes),
                RenderAttributes(threadAttributes), Num(static_cast<DWORD>(bInheritHandles)),
                Num(dwCreationFlags), Ptr(lpEnvironment), Quote(directory), startupText,
                Ptr(lpProcessInformation)});

    DWORD error = 0;
    // The application name wins when both are given; the command line is then only recorded.
    std::string image = application ? *application : commandLine ? FirstToken(*commandLine) : "";
    if (call.Planned(&error)) {
    } else if (lpStartupInfo == nullptr || lpProcessInformation == nullptr ||
               (!application && !commandLine)) {
        error = ERROR_INVALID_PARAMETER;
    } else if (image.empty() || w.files.count(NormalFile(image)) == 0) {
        // The image must match a known file in full: no extension is added and no search path is
        // tried.
        error = ERROR_FILE_NOT_FOUND;
    } else if (directory && w.dirs.count(NormalFile(*directory)) == 0) {
        // Only folders from AddDirectory count here; one known merely through a file inside it,
        // which FolderExists would accept, is refused.
        error = ERROR_DIRECTORY;
    } else if (extended && (startup.cb != sizeof(STARTUPINFOEXA) || !attributes ||
                            !attributes->valid)) {
        error = ERROR_INVALID_PARAMETER;
    }
    std::vector<int> jobNumbers;
    for (HANDLE h : listedJobs) {
        const HandleRec* job = w.FindHandle(h, "job");
        if (job == nullptr) {
            // An earlier error, a planned one included, is kept over a bad handle in the job list.
            if (error == 0) {
                error = ERROR_INVALID_HANDLE;
            }
        } else {
            jobNumbers.push_back(job->job);
        }
    }
    // The caller's own jobs: a child is created in every job its parent is in, unless it breaks
    // away, which each of those jobs must allow.
    const std::vector<int> parentJobs = t_run != nullptr ? t_run->jobs : std::vector<int>{};
    const bool breakaway = (dwCreationFlags & CREATE_BREAKAWAY_FROM_JOB) != 0;
    if (error == 0 && breakaway) {
        // Without a simulated process behind the calling thread the list is empty, and a breakaway
        // has nothing to ask.
        for (int n : parentJobs) {
            // Job numbers start at 1 and index the vector at n - 1. Either flag is enough for a
            // job, but a single job with neither refuses the whole call.
            if (!(w.jobs.at(static_cast<size_t>(n - 1)).limitFlags &
                  (JOB_OBJECT_LIMIT_BREAKAWAY_OK | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK))) {
                error = ERROR_ACCESS_DENIED;
            }
        }
    }
    PROCESS_INFORMATION info{};
    if (error == 0) {
        sim::Process p;
        p.pid = w.nextPid;
        p.tid = w.nextPid + 4;
        w.nextPid += 8;
        p.applicationName = application.value_or("");
        p.applicationNameNull = !application;
        p.commandLine = commandLine.value_or("");
        p.imagePath = image;
        p.currentDirectory = directory.value_or("");
        p.currentDirectoryNull = !directory;
        p.title = title.value_or("");
        p.titleNull = !title;
        p.startup = startup;
        p.inheritHandles = bInheritHandles != FALSE;
        p.creationFlags = dwCreationFlags;
        p.environmentNull = lpEnvironment == nullptr;
        p.processAttributesNull = !processAttributes;
        p.threadAttributesNull = !threadAttributes;
        p.suspended = (dwCreationFlags & CREATE_SUSPENDED) != 0;
        // Marks only jobs named in the attribute list, not those that come from the parent.
        p.createdInJob = !jobNumbers.empty();
        w.processes.push_back(p);
        // The jobs must go to the stored record: p is a separate copy and from here on serves only
        // for its ids. The reference holds because nothing more is added to the table in this
        // call.
        sim::Process& created = w.processes.back();
        if (!breakaway) {
            for (int n : parentJobs) {
                w.AddToJob(created, n);
            }
        }
        // Listed jobs apply even to a child that breaks away from its parent's. AddToJob skips a
        // job the child is already in, so naming one of the parent's jobs does not count the child
        // twice in its total.
        for (int n : jobNumbers) {
            w.AddToJob(created, n);
        }
        info.hProcess = w.NewHandle("process", image + " (pid " + Num(p.pid) + ")");
        w.FindHandle(info.hProcess, nullptr)->pid = p.pid;
        info.hThread = w.NewHandle("thread", image + " (tid " + Num(p.tid) + ")");
        // The thread handle carries the process id, not the thread id, because ResumeThread finds
        // the child's record through it.
        w.FindHandle(info.hThread, nullptr)->pid = p.pid;
        info.dwProcessId = p.pid;
        info.dwThreadId = p.tid;
        // Argument 9, counted from 0, was rendered as a bare pointer before the child existed; it
        // now shows what the caller receives.
        call.Arg(9, "{" + w.RenderHandle(info.hProcess) + ", " + w.RenderHandle(info.hThread) +
                        ", " + Num(info.dwProcessId) + ", " + Num(info.dwThreadId) + "}");
    }
    call.Result(error == 0 ? "1" : "0");
    call.Leave();
    // On failure the caller's structure is not written, and on success the last error is not
    // touched.
    if (error == 0) {
        *lpProcessInformation = info;
    } else {
        t_lastError = error;
    }
    call.After();
    return error == 0 ? TRUE : FALSE;
}

// Forces one child to end through EndTerminated, which may leave it alive until the delay has run
// out.
BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode)
{
    ApiCall call("TerminateProcess");
    sim::World::Impl& w = call.w;
    call.Begin({w.RenderHandle(hProcess), Num(uExitCode)});
    DWORD error = 0;
    HandleRec* h = w.FindHandle(hProcess, "process");
    if (call.Planned(&error)) {
    } else if (h == nullptr) {
        error = ERROR_INVALID_HANDLE;
    } else {
        for (sim::Process& p : w.processes) {
            if (p.pid != h->pid) {
                continue;
            }
            if (!p.alive) {
                // A child that ended by itself: Windows refuses, Wine does not. One already
                // terminated is still being terminated: a second call succeeds (as on Wine).
                if (!p.terminated && !w.wine) {
                    error = ERROR_ACCESS_DENIED;
                }
            } else if (!p.ending) {
                // Only the first call acts: while the child is still ending, another succeeds but
                // changes neither its exit code nor its deadline.
                p.terminated = true;
                w.EndTerminated(p, uExitCode);
            }
        }
    }
    return call.ReturnBool(error);
}

// A suspended child's thread runs on once its suspend count falls to 0; the result is the count
// before the call.
DWORD WINAPI ResumeThread(HANDLE hThread)
{
    ApiCall call("ResumeThread");
    sim::World::Impl& w = call.w;
    call.Begin({w.RenderHandle(hThread)});
    DWORD error = 0;
    HandleRec* h = w.FindHandle(hThread, "thread");
    sim::Process* p = h != nullptr ? w.FindProcess(h->pid) : nullptr;
    DWORD previous = 0;
    if (call.Planned(&error)) {
    } else if (p == nullptr) {
        error = ERROR_INVALID_HANDLE;
    } else if (p->suspended) {
        // The suspend count is a flag here, so it is only ever 1 or 0: the first call on a
        // suspended child returns 1 and the next returns 0.
        p->suspended = false;
        previous = 1;
    }
    if (error != 0) {
        // Failure is the largest DWORD, which no count returned here can equal.
        call.Result(Num(static_cast<DWORD>(-1)));
        return call.Fail(error, static_cast<DWORD>(-1));
    }
    call.Result(Num(previous));
    call.Leave();
    call.After();
    return previous;
}

// A process handle is signalled once the process has ended. Waits are not simulated: a live
// process times out the wait at once, whatever its length.
DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    ApiCall call("WaitForSingleObject");
    sim::World::Impl& w = call.w;
    call.Begin({w.RenderHandle(hHandle), Num(dwMilliseconds)});
    DWORD error = 0;
    // Only process handles can be waited on; a thread or job handle gives ERROR_INVALID_HANDLE.
    HandleRec* h = w.FindHandle(hHandle, "process");
    const sim::Process* p = h != nullptr ? w.FindProcess(h->pid) : nullptr;
    if (call.Planned(&error)) {
    } else if (p == nullptr) {
        error = ERROR_INVALID_HANDLE;
    }
    if (error != 0) {
        call.Result(Num(WAIT_FAILED));
        return call.Fail(error, WAIT_FAILED);
    }
    // A child within its termination delay is still alive and so times out. A timeout is a result,
    // not a failure, and leaves the last error alone.
    const DWORD result = p->alive ? static_cast<DWORD>(WAIT_TIMEOUT) : WAIT_OBJECT_0;
    call.Result(Num(result));
    call.Leave();
    call.After();
    return result;
}

// Only kernel32 is looked up by name.
HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName)
{
    const std::optional<std::string> name = ReadString(lpModuleName);
    ApiCall call("GetModuleHandleA");
    call.Begin({Quote(name)});
    // Set ahead so that the failure path reports it; a success replaces it below.
    call.Result("NULL");
    DWORD error = 0;
    if (call.Planned(&error)) {
    } else if (!name || (!EqualNoCase(*name, "kernel32.dll") && !EqualNoCase(*name, "kernel32"))) {
        // A NULL name ends here as well.
        error = ERROR_MOD_NOT_FOUND;
    }
    if (error != 0) {
        return call.Fail(error, static_cast<HMODULE>(nullptr));
    }
    call.Result(call.w.RenderHandle(Kernel32Module()));
    call.Leave();
    call.After();
    return Kernel32Module();
}

// kernel32's job and attribute-list calls, the ones the product looks up at run time.
FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName)
{
    // Names are matched exactly, case included. A NULL name equals none of them and ends in
    // ERROR_PROC_NOT_FOUND.
    const std::optional<std::string> name = ReadString(lpProcName);
    ApiCall call("GetProcAddress");
    call.Begin({call.w.RenderHandle(hModule), Quote(name)});
    call.Result("NULL");
    DWORD error = 0;
    FARPROC proc = nullptr;
    if (call.Planned(&error)) {
    } else if (hModule != Kernel32Module()) {
        error = ERROR_MOD_NOT_FOUND;
    } else if (name == "CreateJobObjectA") {
        // The step through void (*)() is the usual way to convert between unlike function types
        // without a compiler warning. The caller must cast the result back to the function's real
        // type before calling it.
        proc = reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&CreateJobObjectA));
    } else if (name == "SetInformationJobObject") {
        proc = reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&SetInformationJobObject));
    } else if (name == "AssignProcessToJobObject") {
        proc = reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&AssignProcessToJobObject));
    } else if (name == "TerminateJobObject") {
        proc = reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&TerminateJobObject));
    } else if (name == "QueryInformationJobObject") {
        proc = reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&QueryInformationJobObject));
    } else if (name == "IsProcessInJob") {
        proc = reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&IsProcessInJob));
    } else if (call.w.jobList == sim::World::JobList::NoAttributeLists &&
               (name == "InitializeProcThreadAttributeList" ||
                name == "UpdateProcThreadAttribute" || name == "DeleteProcThreadAttributeList")) {
        // This test must stay ahead of the three branches below, which would otherwise hand the
        // functions out under NoAttributeLists too.
        error = ERROR_PROC_NOT_FOUND;
    } else if (name == "InitializeProcThreadAttributeList") {
        proc = reinterpret_cast<FARPROC>(
            reinterpret_cast<void (*)()>(&InitializeProcThreadAttributeList));
    } else if (name == "UpdateProcThreadAttribute") {
        proc = reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&UpdateProcThreadAttribute));
    } else if (name == "DeleteProcThreadAttributeList") {
        proc = reinterpret_cast<FARPROC>(
            reinterpret_cast<void (*)()>(&DeleteProcThreadAttributeList));
    } else {
        error = ERROR_PROC_NOT_FOUND;
    }
    if (error != 0) {
        return call.Fail(error, static_cast<FARPROC>(nullptr));
    }
    // Rendered without the address, which may differ from one run to the next.
    call.Result("&");
    call.Leave();
    call.After();
    return proc;
}

// Closing a process or thread handle only marks it closed: the child runs on and keeps its place
// in the table. A job handle also goes through CloseJob, which may end the processes in the job.
// Handles of other kinds are refused.
BOOL WINAPI CloseHandle(HANDLE hObject)
{
    ApiCall call("CloseHandle");
    sim::World::Impl& w = call.w;
    call.Begin({w.RenderHandle(hObject)});
    DWORD error = 0;
    HandleRec* h = w.FindHandle(hObject, nullptr);
    if (call.Planned(&error)) {
    } else if (h == nullptr || (h->kind != "process" && h->kind != "thread" && h->kind != "job")) {
        error = ERROR_INVALID_HANDLE;
    } else {
        h->open = false;
        if (h->kind == "job") {
            w.CloseJob(h->job);
        }
    }
    return call.ReturnBool(error);
}
