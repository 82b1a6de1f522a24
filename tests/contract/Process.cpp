// Processes and kernel handles: CreateProcessA's program, working directory and title,
// TerminateProcess, CloseHandle, the module path and file attributes.
#include <cstring>
#include <string>
#include <vector>

#include "Cases.h"

namespace contract {
namespace {

// Runs CreateProcessA, TerminateProcess, CloseHandle, GetModuleFileNameA and GetFileAttributesA
// through small scenarios, each ending in one line of text that holds the return values and error
// codes. A scenario starts the suite's own program as a child where it needs one, acts on the
// handles or the pid, and lets go of what it started. When its preparation fails it returns a text
// beginning with "setup: ", which the runner counts apart from a disagreement. ProcessCases pairs
// the scenarios with the texts they must give, and the comparison is of whole strings, so a change
// of wording here needs the same change there.
std::string MissingProgram(Fixture& fx)
{
    const Launch file = Start("\"" + fx.Folder() + "\\missing.exe\" x", NULL);
    // The expected error is 2 here too, although the folder itself is missing; GetFileAttributesA
    // answers 3 for such a path in FileAttributes below.
    const Launch folder = Start("\"" + fx.Folder() + "\\missing folder\\missing.exe\" x", NULL);
    Close(file);
    Close(folder);
    return "missing file: " + Done(file) + "; in a missing folder: " + Done(folder);
}

// Gives CreateProcessA three working directories it cannot use, with a program that exists, so a
// failure can only come from the directory. The expected 267 is ERROR_DIRECTORY in all three
// cases.
std::string Directories(Fixture& fx)
{
    const Launch missing = Start(Child(fx, "exit"), (fx.Folder() + "\\missing folder").c_str());
    const Launch empty = Start(Child(fx, "exit"), "");
    // The program's own path serves as a path that exists but is no folder.
    const Launch file = Start(Child(fx, "exit"), fx.ExePath().c_str());
    std::string out =
        "missing: " + Done(missing) + "; empty string: " + Done(empty) + "; a file: " + Done(file);
    // No child is expected here, but one that did start is waited for, so that it does not run on
    // into the next case.
    for (const Launch* l : {&missing, &empty, &file}) {
        if (l->ok) {
            fx.WaitChildEnd(l->pi);
        }
        Close(*l);
    }
    return out;
}

// Both the folder and the file name get a space, so the program is found only if the quotes are
// honoured for the whole path.
std::string QuotedWithSpaces(Fixture& fx)
{
    const std::string folder = fx.Folder() + "\\probe dir";
    const std::string copy = folder + "\\probe child.exe";
    if (!fx.MakeFolder(folder) || !fx.CopyExe(copy)) {
        return "setup: no copy";
    }
    const Launch quoted = Start("\"" + copy + "\" probe-child exit", NULL);
    // Stays false when the start failed, so the text then shows ended=0 beside the error.
    const bool ended = quoted.ok && fx.WaitChildEnd(quoted.pi);
    Close(quoted);
    return "quoted: " + Done(quoted) + " ended=" + Num(ended);
}

// Sends a title through the start-up information and reads it back from what the child reports.
// The child writes the title in quotes, which is why the expected text has them around it.
std::string Title(Fixture& fx)
{
    const Launch l = Start(Child(fx, "exit"), NULL, "contract title");
    // Read before the handles are closed, since the fixture is given the child's process
    // information to find the title.
    const std::string title = l.ok ? fx.ChildTitle(l.pi) : "none";
    if (l.ok) {
        fx.WaitChildEnd(l.pi);
    }
    Close(l);
    return Done(l) + " title=" + title;
}

// Terminates a child twice through the same open handle, with no wait in between, so the second
// call may come while the end is still under way.
std::string TerminateLive(Fixture& fx)
{
    const Launch l = Start(Child(fx, "stay"), NULL);
    if (!l.ok) {
        return "setup: " + Done(l);
    }
    // A call that succeeds need not reset the last error, so it is set to 0 first; err=0 in the
    // text then means that this call left no error.
    SetLastError(0);
    const BOOL first = TerminateProcess(l.pi.hProcess, 7);
    const std::string firstText = "ret=" + Num(first) + " err=" + Err();
    SetLastError(0);
    const BOOL second = TerminateProcess(l.pi.hProcess, 8);
    const std::string secondText = "ret=" + Num(second) + " err=" + Err();
    Close(l);
    return "live: " + firstText + "; again: " + secondText;
}

// Terminates a child that has already ended by itself. The exit code is read afterwards to show
// that the 7 given here did not replace the child's own 0.
std::string TerminateEnded(Fixture& fx)
{
    const Launch l = Start(Child(fx, "exit"), NULL);
    // The wait must have returned before the call below, or the case would measure the same thing
    // as TerminateLive.
    if (!l.ok || !fx.WaitChildEnd(l.pi)) {
        return "setup: " + Done(l);
    }
    SetLastError(0);
    const BOOL ok = TerminateProcess(l.pi.hProcess, 7);
    const std::string out = "ret=" + Num(ok) + " err=" + Err();
    const DWORD code = fx.ExitCode(l.pi);
    Close(l);
    return out + "; exit code: " + Num(code);
}

// The "no false could not end" rule: a process whose wait has returned answers a wait of 0 with
// WAIT_OBJECT_0, also long after.
std::string WaitZeroAfterItsEnd(Fixture& fx)
{
    const Launch l = Start(Child(fx, "exit"), NULL);
    if (!l.ok || !fx.WaitChildEnd(l.pi)) {
        Close(l);
        return "setup: " + Done(l);
    }
    // A timeout of 0 only asks for the state and returns at once: 0 is WAIT_OBJECT_0, while a
    // process still running would give 258, WAIT_TIMEOUT.
    const DWORD first = WaitForSingleObject(l.pi.hProcess, 0);
    fx.Pass(500);
    const DWORD later = WaitForSingleObject(l.pi.hProcess, 0);
    Close(l);
    return "wait 0: " + Num(first) + "; 500 ms later: " + Num(later);
}

// Closes the process handle once and the thread handle twice. Close is not called at the end,
// because both handles are gone by then and it would be given stale values.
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
    // Follows the first close directly, with no handle opened in between on this thread that could
    // take over the same value. The expected error 6 is ERROR_INVALID_HANDLE.
    const BOOL second = CloseHandle(l.pi.hThread);
    return "first: ret=" + Num(first) + "; second: ret=" + Num(second) + " err=" + Err();
}

// Asks for the module path with one buffer size that fits and three that do not. Lengths are
// reported relative to the size, so the expected text holds wherever the program lies.
std::string ModuleName(Fixture&)
{
    char full[MAX_PATH + 1];
    const DWORD length = GetModuleFileNameA(NULL, full, sizeof full);
    std::string out;
    // length + 1 is the smallest size that holds the path and its terminator; length is short by
    // the terminator alone.
    const std::vector<DWORD> sizes = {length + 1, length, length - 5, 1};
    for (DWORD size : sizes) {
        // The fill character shows which bytes the call wrote. The buffer is larger than the
        // largest size passed, so looking at buffer[size] below stays inside it.
        std::vector<char> buffer(MAX_PATH + 2, '#');
        SetLastError(0);
        const DWORD ret = GetModuleFileNameA(NULL, buffer.data(), size);
        // Taken at once, before later calls can change the last error.
        const std::string err = Err();
        DWORD same = 0;
        // Counts the leading characters that match the full path, stopping at a terminator or at
        // the size. With size 1, a result cut and terminated gives 0, shown as "size-1"; one cut
        // without a terminator gives 1, shown as "size".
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
                                      : "other") +
               " past=" + (buffer[size] == '#' ? "untouched" : "written");
    }
    return out;
}

// Puts an attribute value into words. It must be called right after GetFileAttributesA, because
// for a failure it reads the last error.
std::string Attributes(DWORD a)
{
    // Tested before the directory bit: the invalid value has all bits set and would otherwise read
    // as a directory.
    if (a == INVALID_FILE_ATTRIBUTES) {
        return "invalid err=" + Err();
    }
    return std::string((a & FILE_ATTRIBUTE_DIRECTORY) ? "directory" : "file") + " (" + Num(a) + ")";
}

std::string FileAttributes(Fixture& fx)
{
    std::string out;
    // The number goes into the text as well, so the case expects the program to have the archive
    // attribute alone (32) and its folder the directory attribute alone (16).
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

// Starts the program from a command line in three spellings and looks at the handles that come
// back.
std::string ProgramFromTheCommandLine(Fixture& fx)
{
    const std::string exe = fx.ExePath();
    // One start below leaves the path unquoted. With a space in it, CreateProcessA would try the
    // part before the space as a program first, and the case would test something else.
    if (exe.find(' ') != std::string::npos) {
        return "setup: the program's path has a space";
    }
    std::string lower = exe;
    for (char& c : lower) {
        // Changes A to Z only and leaves every other byte alone, so characters of a code page in
        // the path are not damaged.
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string folder = fx.Folder() + "\\";
    const Launch plain = Start(exe + " probe-child exit", NULL);
    const Launch other = Start("\"" + lower + "\" probe-child exit", folder.c_str());
    // With the closing quote at the very end, the arguments become part of the file name. No such
    // file exists, hence the expected error 2.
    const Launch whole = Start("\"" + exe + " probe-child exit\"", NULL);
    std::string handles = "distinct";
    // The third start is left out because it is expected to fail and so to have no handles.
    // Handles are compared within one child, not between the two.
    for (const Launch* l : {&plain, &other}) {
        if (l->ok &&
            (l->pi.hProcess == NULL || l->pi.hThread == NULL || l->pi.hProcess == l->pi.hThread)) {
            handles = "not set apart";
        }
    }
    for (const Launch* l : {&plain, &other, &whole}) {
        if (l->ok) {
            fx.WaitChildEnd(l->pi);
        }
        Close(*l);
    }
    return "unquoted: " + Done(plain) +
           "; in lower case, from a folder with a backslash: " + Done(other) +
           "; the arguments inside the quotes: " + Done(whole) +
           "; process and thread handles: " + handles;
}

// Shows that closing both handles does not end the process they stood for.
std::string HandlesClosed(Fixture& fx)
{
    const Launch l = Start(Child(fx, "stay"), NULL);
    if (!l.ok) {
        return "setup: " + Done(l);
    }
    const BOOL thread = CloseHandle(l.pi.hThread);
    const BOOL process = CloseHandle(l.pi.hProcess);
    // With the handles closed only the pid is left to watch the child by. The "stay" mode sleeps
    // for a minute on Win32, so it does not end by itself within these 300 ms.
    const bool runs = !fx.WaitPidEnd(l.pi.dwProcessId, 300);
    return "close: ret=" + Num(thread) + " ret=" + Num(process) +
           "; the child runs on: " + Num(runs);
}

// Tries to terminate one child through its thread handle and another through a process handle
// already closed. Both calls must fail with 6, and both children must still run.
std::string TerminateThroughOtherHandles(Fixture& fx)
{
    const Launch first = Start(Child(fx, "stay"), NULL);
    const Launch second = Start(Child(fx, "stay"), NULL);
    // Both children are needed. The text gives both outcomes, so it shows which start failed.
    if (!first.ok || !second.ok) {
        Close(first);
        Close(second);
        return "setup: " + Done(first) + ", " + Done(second);
    }
    SetLastError(0);
    const BOOL byThread = TerminateProcess(first.pi.hThread, 7);
    const std::string byThreadText = "ret=" + Num(byThread) + " err=" + Err();
    const bool firstRuns = !fx.WaitPidEnd(first.pi.dwProcessId, 300);
    // The child has outlived the wrong handle, so it is now ended through the right one; otherwise
    // the wait below would have nothing to end it.
    TerminateProcess(first.pi.hProcess, 7);
    fx.WaitChildEnd(first.pi);
    Close(first);
    // The second child's handles are closed by hand to make the stale value used below, so no
    // Close(second) follows at the end.
    CloseHandle(second.pi.hThread);
    CloseHandle(second.pi.hProcess);
    SetLastError(0);
    const BOOL closed = TerminateProcess(second.pi.hProcess, 7);
    const std::string closedText = "ret=" + Num(closed) + " err=" + Err();
    const bool secondRuns = !fx.WaitPidEnd(second.pi.dwProcessId, 300);
    return "a thread handle: " + byThreadText + ", the child runs on: " + Num(firstRuns) +
           "; a closed handle: " + closedText + ", the child runs on: " + Num(secondRuns);
}

}  // namespace

// The case table. Each entry gives the name, the mark, the function, the expected text, the text
// expected on Wine (nullptr where it is the same) and a note for the verdict. The name is also the
// key in the results file, so it must be unique and hold no tab, and each text must stay on one
// line.
std::vector<Case> ProcessCases()
{
    return {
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
         TerminateEnded, "ret=0 err=5; exit code: 0", "ret=1 err=0; exit code: 0",
         "TerminateProcess's page: once the process has terminated, the call fails with "
         "ERROR_ACCESS_DENIED"},
        {"WaitForSingleObject(h, 0) on a child that ended by itself", Mark::None,
         WaitZeroAfterItsEnd, "wait 0: 0; 500 ms later: 0", nullptr, ""},
        {"CloseHandle twice", Mark::None, CloseTwice, "first: ret=1; second: ret=0 err=6", nullptr,
         ""},
        {"CreateProcessA's program as the command line's first word", Mark::None,
         ProgramFromTheCommandLine,
         "unquoted: ret=1 err=0; in lower case, from a folder with a backslash: ret=1 err=0; the "
         "arguments inside the quotes: ret=0 err=2; process and thread handles: distinct",
         nullptr, ""},
        {"a child whose handles are closed", Mark::None, HandlesClosed,
         "close: ret=1 ret=1; the child runs on: 1", nullptr, ""},
        {"TerminateProcess through a thread handle and through a closed handle", Mark::None,
         TerminateThroughOtherHandles,
         "a thread handle: ret=0 err=6, the child runs on: 1; a closed handle: ret=0 err=6, the "
         "child runs on: 1",
         nullptr, ""},
        {"GetModuleFileNameA with a buffer too small", Mark::WineDifference, ModuleName,
         "length+1: ret=size-1 err=0 copied=size-1 then=NUL past=untouched; length: ret=size "
         "err=122 copied=size-1 then=NUL past=untouched; length-5: ret=size err=122 copied=size-1 "
         "then=NUL past=untouched; 1: ret=size err=122 copied=size-1 then=NUL past=untouched",
         "length+1: ret=size-1 err=0 copied=size-1 then=NUL past=untouched; length: ret=size "
         "err=122 copied=size then=untouched past=untouched; length-5: ret=size err=122 "
         "copied=size then=untouched past=untouched; 1: ret=size err=122 copied=size "
         "then=untouched past=untouched",
         "GetModuleFileNameA's page: cut to nSize characters including the terminator, nSize "
         "returned, ERROR_INSUFFICIENT_BUFFER (Windows XP: not terminated, no error)"},
        {"GetFileAttributesA", Mark::None, FileAttributes,
         "the program: file (32); its folder: directory (16); a missing file: invalid err=2; in a "
         "missing folder: invalid err=3; with ?: invalid err=123; empty: invalid err=3",
         nullptr, ""},
    };
}

}  // namespace contract
