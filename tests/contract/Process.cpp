// Processes and kernel handles: CreateProcessA's program, working directory and title,
// TerminateProcess, CloseHandle, the module path and file attributes.
#include <cstring>
#include <string>
#include <vector>

#include "Cases.h"

namespace contract {
namespace {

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

}  // namespace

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
         TerminateEnded, "ret=0 err=5", "ret=1 err=0",
         "TerminateProcess's page: once the process has terminated, the call fails with "
         "ERROR_ACCESS_DENIED"},
        {"CloseHandle twice", Mark::None, CloseTwice, "first: ret=1; second: ret=0 err=6", nullptr,
         ""},
        {"GetModuleFileNameA with a buffer too small", Mark::WineDifference, ModuleName,
         "length+1: ret=size-1 err=0 copied=size-1 then=NUL; length: ret=size err=122 "
         "copied=size-1 then=NUL; length-5: ret=size err=122 copied=size-1 then=NUL; 1: ret=size "
         "err=122 copied=size-1 then=NUL",
         "length+1: ret=size-1 err=0 copied=size-1 then=NUL; length: ret=size err=122 copied=size "
         "then=untouched; length-5: ret=size err=122 copied=size then=untouched; 1: ret=size "
         "err=122 copied=size then=untouched",
         "GetModuleFileNameA's page: cut to nSize characters including the terminator, nSize "
         "returned, ERROR_INSUFFICIENT_BUFFER (Windows XP: not terminated, no error)"},
        {"GetFileAttributesA", Mark::None, FileAttributes,
         "the program: file; its folder: directory; a missing file: invalid err=2; in a missing "
         "folder: invalid err=3; with ?: invalid err=123; empty: invalid err=3",
         nullptr, ""},
    };
}

}  // namespace contract
