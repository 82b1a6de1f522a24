// Child processes, kernel handles and the module path, as the product meets them.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "World.h"

namespace {

// The one program and the one folder that SetUp adds to each test's world; the launches that are
// meant to succeed name this program.
const char kPerl[] = "C:\\Perl\\bin\\perl.exe";
const char kDir[] = "C:\\Tovrin\\Quenvar";

// Each test gets a new world, so the process counts and handle numbers in the tests start afresh.
// A test that runs several cases shares one world among them and has to allow for what earlier
// cases left.
class Processes : public testing::Test {
protected:
    void SetUp() override
    {
        world.AddFile(kPerl);
        world.AddDirectory(kDir);
    }

    // Launches `line` in `dir` the way the supervisor does.
    BOOL Launch(const std::string& line, const char* dir, PROCESS_INFORMATION* pi,
                const char* title = "sdr.pl")
    {
        // CreateProcessA wants a writable buffer, which the const std::string cannot give, and the
        // terminator must be added because the range copied does not include it.
        std::vector<char> commandLine(line.begin(), line.end());
        commandLine.push_back('\0');
        // Holds 31 characters and the terminator, with no check in strcpy. It is gone once Launch
        // returns, so a record that kept only the pointer could not show the title afterwards.
        char szTitle[32];
        std::strcpy(szTitle, title);
        STARTUPINFOA si;
        std::memset(&si, 0, sizeof si);
        si.cb = sizeof si;
        si.lpTitle = szTitle;
        // The NULL application name makes the command line decide which program runs, which is
        // what the cases of the first test vary.
        return CreateProcessA(NULL, commandLine.data(), NULL, NULL, TRUE, 0, NULL, dir, &si, pi);
    }

    sim::World world;
};

TEST_F(Processes, ProgramIsTheFirstTokenOfTheCommandLineAndMustExist)
{
    struct Case {
        std::string line;
        const char* dir;
        DWORD error;  // 0: launched
    };
    // Quotation marks make one token of all they enclose, so "perl.exe x" inside them names a file
    // that does not exist. Letter case and a backslash at the end of the folder do not matter. A
    // NULL folder is accepted, while an empty one is refused with ERROR_DIRECTORY.
    const std::vector<Case> cases = {
        {"\"C:\\Perl\\bin\\perl.exe\" \"C:\\Tovrin\\Quenvar\\sdr.pl\"", kDir, 0},
        {"C:\\Perl\\bin\\perl.exe C:\\Tovrin\\Quenvar\\sdr.pl", kDir, 0},
        {"\"c:\\perl\\BIN\\PERL.EXE\" x", "c:\\tovrin\\QUENVAR\\", 0},
        {"\"C:\\Perl\\bin\\perl.exe\" x", NULL, 0},
        {"\"C:\\Perl\\bin\\perl.exe x\"", kDir, ERROR_FILE_NOT_FOUND},
        {"\"C:\\Perl\\perl.exe\" x", kDir, ERROR_FILE_NOT_FOUND},
        {"\"\\perl.exe\" x", kDir, ERROR_FILE_NOT_FOUND},
        {"\"C:\\Perl\\bin\\perl.exe\" x", "C:\\Tovrin", ERROR_DIRECTORY},
        {"\"C:\\Perl\\bin\\perl.exe\" x", "", ERROR_DIRECTORY},
    };
    for (const Case& c : cases) {
        PROCESS_INFORMATION pi;
        std::memset(&pi, 0, sizeof pi);
        // Cleared before each launch, so that the 0 expected of a successful case cannot be an
        // error left by the case before.
        SetLastError(0);
        const BOOL ok = Launch(c.line, c.dir, &pi);
        // BOOL is an int, so it is turned into a bool before the comparison.
        EXPECT_EQ(c.error == 0, ok != FALSE) << c.line;
        EXPECT_EQ(c.error, GetLastError()) << c.line;
        if (ok) {
            EXPECT_NE(pi.hProcess, nullptr);
            EXPECT_NE(pi.hThread, nullptr);
            EXPECT_NE(pi.hProcess, pi.hThread);
            CloseHandle(pi.hThread);
            CloseHandle(pi.hProcess);
        }
    }
    // Four of the nine cases launch. Their ended handles do not remove them from the table, and
    // the five failures add nothing to it.
    EXPECT_EQ(4u, world.Processes().size());
}

TEST_F(Processes, ChildRecordKeepsWhatItWasStartedWith)
{
    PROCESS_INFORMATION pi;
    const std::string line = "\"C:\\Perl\\bin\\perl.exe\" \"C:\\Tovrin\\Quenvar\\qdaemon.pl\"";
    ASSERT_TRUE(Launch(line, kDir, &pi, "qdaemon.pl"));
    const std::vector<sim::Process> children = world.Processes();
    ASSERT_EQ(1u, children.size());
    // A reference into the copy returned by Processes(), so the later close of the handles cannot
    // change what `p` shows.
    const sim::Process& p = children[0];
    EXPECT_EQ(pi.dwProcessId, p.pid);
    EXPECT_EQ(pi.dwThreadId, p.tid);
    EXPECT_TRUE(p.applicationNameNull);
    EXPECT_EQ(line, p.commandLine);
    EXPECT_EQ(kPerl, p.imagePath);
    EXPECT_EQ(kDir, p.currentDirectory);
    EXPECT_FALSE(p.currentDirectoryNull);
    EXPECT_EQ("qdaemon.pl", p.title) << "the title is copied, not pointed to";
    EXPECT_EQ(static_cast<DWORD>(sizeof(STARTUPINFOA)), p.startup.cb);
    EXPECT_EQ(0u, p.startup.dwFlags);
    EXPECT_TRUE(p.inheritHandles);
    EXPECT_EQ(0u, p.creationFlags);
    // These are the NULLs that Launch passes for the environment and for the two security
    // attributes.
    EXPECT_TRUE(p.environmentNull && p.processAttributesNull && p.threadAttributesNull);
    EXPECT_TRUE(p.alive);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    EXPECT_TRUE(world.LiveProcesses().size() == 1u) << "closing the handles leaves the child";
}

// A child that ended by itself cannot be terminated (documented Windows; Wine says yes); one
// already terminated is still ending, and a second call succeeds (as on Wine).
TEST_F(Processes, TerminateSucceedsOnlyOnAChildNotEndedByItselfThroughAnOpenProcessHandle)
{
    // What is done to the child, or to the handle used, before the TerminateProcess call under
    // test.
    enum class Before { Nothing, ExitedByItself, Terminated, HandleClosed, ThreadHandle };
    struct Case {
        const char* name;
        Before before;
        BOOL result;
        DWORD error;
        // Whether the world answers as Wine does in this case; only the child that ended by itself
        // has a row for each.
        bool wine;
    };
    const std::vector<Case> cases = {
        {"live child", Before::Nothing, TRUE, 0, false},
        {"child that ended by itself", Before::ExitedByItself, FALSE, ERROR_ACCESS_DENIED, false},
        {"child that ended by itself, Wine", Before::ExitedByItself, TRUE, 0, true},
        {"child already terminated", Before::Terminated, TRUE, 0, false},
        {"closed process handle", Before::HandleClosed, FALSE, ERROR_INVALID_HANDLE, false},
        {"thread handle", Before::ThreadHandle, FALSE, ERROR_INVALID_HANDLE, false},
    };
    for (const Case& c : cases) {
        // Set for every case and not just for the Wine one, because the world is shared and the
        // cases after it expect Windows' answers again.
        world.BehaveAsWine(c.wine);
        PROCESS_INFORMATION pi;
        ASSERT_TRUE(Launch("\"C:\\Perl\\bin\\perl.exe\" x", kDir, &pi));
        HANDLE target = pi.hProcess;
        switch (c.before) {
            case Before::Nothing:
                break;
            case Before::ExitedByItself:
                // 3 is a code that no TerminateProcess call here passes, so finding it later
                // proves the child's own code was kept.
                world.ExitChild(pi.dwProcessId, 3);
                break;
            case Before::Terminated:
                ASSERT_TRUE(TerminateProcess(pi.hProcess, 9));
                break;
            case Before::HandleClosed:
                CloseHandle(pi.hProcess);
                break;
            case Before::ThreadHandle:
                target = pi.hThread;
                break;
        }
        // Cleared after the preparation and not before it, so that only the call under test can
        // set the error that is compared.
        SetLastError(0);
        EXPECT_EQ(c.result, TerminateProcess(target, 0)) << c.name;
        EXPECT_EQ(c.error, GetLastError()) << c.name;
        // In these two cases the call never reaches the child, so it must still be alive
        // afterwards.
        const bool refusedHandle =
            c.before == Before::HandleClosed || c.before == Before::ThreadHandle;
        // Children of earlier cases stay in the table after they end, so the newest entry is the
        // one launched in this round.
        const sim::Process p = world.Processes().back();
        EXPECT_EQ(refusedHandle, p.alive) << c.name;
        // A child that ended by itself is not marked as terminated even in the Wine case, where
        // the call returns TRUE; its exit code stays 3 there too.
        EXPECT_EQ(c.before == Before::Nothing || c.before == Before::Terminated, p.terminated)
            << c.name;
        if (c.before == Before::ExitedByItself) {
            EXPECT_EQ(3u, p.exitCode) << c.name << ": the exit code is the child's own";
        }
        // The child that the refused call left running is ended, or the check for live processes
        // after the loop would fail.
        if (refusedHandle) {
            world.ExitChild(pi.dwProcessId);
        }
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    EXPECT_TRUE(world.LiveProcesses().empty());
}

TEST_F(Processes, HandlesAreTrackedUntilClosedAndNeverReused)
{
    std::set<HANDLE> seen;
    std::vector<PROCESS_INFORMATION> launched(3);
    for (PROCESS_INFORMATION& pi : launched) {
        ASSERT_TRUE(Launch("\"C:\\Perl\\bin\\perl.exe\" x", kDir, &pi));
        // The set refuses a value it already holds, so a repeated handle makes insert().second
        // false and fails the test.
        EXPECT_TRUE(seen.insert(pi.hProcess).second);
        EXPECT_TRUE(seen.insert(pi.hThread).second);
    }
    EXPECT_EQ(6u, world.OpenHandles().size());
    for (PROCESS_INFORMATION& pi : launched) {
        EXPECT_TRUE(CloseHandle(pi.hThread));
    }
    // Taken while only the three process handles are open. It is a copy, so h1, the first child's
    // process handle, can still be looked up in it after later launches.
    const std::vector<sim::OpenHandle> open = world.OpenHandles();
    ASSERT_EQ(3u, open.size());
    for (const sim::OpenHandle& h : open) {
        EXPECT_EQ("process", h.kind);
        EXPECT_NE(std::string::npos, h.what.find("perl.exe")) << h.what;
    }
    // Clears the last error so that the ERROR_INVALID_HANDLE below must come from this second
    // close.
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(launched[0].hThread)) << "a closed handle cannot be closed again";
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    PROCESS_INFORMATION later;
    // The three closed thread handles are the values a reusing table would give out now.
    ASSERT_TRUE(Launch("\"C:\\Perl\\bin\\perl.exe\" x", kDir, &later));
    EXPECT_TRUE(seen.insert(later.hProcess).second) << "a closed handle's value is not given again";
    EXPECT_TRUE(seen.insert(later.hThread).second);
    EXPECT_EQ("h1", open[0].handle);
    CloseHandle(later.hThread);
    CloseHandle(later.hProcess);
    for (PROCESS_INFORMATION& pi : launched) {
        CloseHandle(pi.hProcess);
    }
    EXPECT_TRUE(world.OpenHandles().empty());
}

// The path has 48 characters. A size of 49 holds it with the terminator and returns 48. A size of
// 48 gives 47 characters and a terminator, returns 48 as well, and only the last error tells the
// two apart. A size of 10 keeps the 9 characters C:\Progra.
TEST_F(Processes, ModulePathIsCutToTheBufferWithATerminator)
{
    const std::string path = "C:\\Program Files\\Tovrin\\TovrinContentManager.exe";
    world.SetModulePath(path);
    const DWORD length = static_cast<DWORD>(path.size());
    struct Case {
        DWORD size;
        DWORD result;
        DWORD error;
        std::string text;
    };
    const std::vector<Case> cases = {
        {MAX_PATH, length, 0, path},
        {length + 1, length, 0, path},
        {length, length, ERROR_INSUFFICIENT_BUFFER, path.substr(0, length - 1)},
        {10, 10, ERROR_INSUFFICIENT_BUFFER, path.substr(0, 9)},
        {1, 1, ERROR_INSUFFICIENT_BUFFER, ""},
    };
    for (const Case& c : cases) {
        // One byte longer than the largest size passed and filled with x, so that buffer[c.size]
        // exists in each case and shows whether anything was written past the size given.
        std::vector<char> buffer(MAX_PATH + 1, 'x');
        SetLastError(0);
        EXPECT_EQ(c.result, GetModuleFileNameA(NULL, buffer.data(), c.size)) << c.size;
        EXPECT_EQ(c.error, GetLastError()) << c.size;
        EXPECT_EQ(c.text, std::string(buffer.data())) << c.size;
        EXPECT_EQ('x', buffer[c.size]) << c.size << ": nothing past the buffer";
    }
    // Wine fills a buffer too small to the end, with no terminator.
    world.BehaveAsWine();
    // The three sizes that are too small, tried again: with 10, all ten bytes now hold characters
    // of the path.
    for (DWORD size : {length, DWORD(10), DWORD(1)}) {
        std::vector<char> buffer(MAX_PATH + 1, 'x');
        SetLastError(0);
        EXPECT_EQ(size, GetModuleFileNameA(NULL, buffer.data(), size)) << size;
        EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError()) << size;
        // The length is given explicitly because there is no terminator to stop at; reading it as
        // a plain C string would run on into the x bytes.
        EXPECT_EQ(path.substr(0, size), std::string(buffer.data(), size)) << size;
        EXPECT_EQ('x', buffer[size]) << size;
    }
}

// Uses a world of its own without the fixture, and sets no module path, so that what it sees is
// the default.
TEST(ModulePath, DefaultsToTheInstalledExecutable)
{
    sim::World world;
    char path[MAX_PATH];
    GetModuleFileNameA(NULL, path, MAX_PATH);
    EXPECT_STREQ("C:\\Program Files\\Tovrin\\TovrinContentManager.exe", path);
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(path)) << "the executable exists";
}

TEST_F(Processes, FileAttributesTellFilesFoldersAndNamesThatAreNone)
{
    // The false leaves the path without a file behind it, so the world knows the name but
    // GetFileAttributesA still finds nothing there.
    world.SetModulePath("C:\\Caf\xE9\\x.exe", false);  // spelt, but no such folder
    struct Case {
        const char* path;
        DWORD result;
        DWORD error;  // the last error when the result is INVALID_FILE_ATTRIBUTES
    };
    // A missing file in a folder that exists gives ERROR_FILE_NOT_FOUND; a missing folder gives
    // ERROR_PATH_NOT_FOUND, as does an empty name. Question marks cannot stand in a file name, so
    // that path is refused as ERROR_INVALID_NAME before any lookup matters. C:\Perl was never
    // added by itself and exists only through kPerl.
    const Case cases[] = {
        {kPerl, FILE_ATTRIBUTE_ARCHIVE, 0},
        {kDir, FILE_ATTRIBUTE_DIRECTORY, 0},
        {"C:\\Caf\xE9\\x.exe", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
        {"C:\\Perl\\bin\\missing.exe", INVALID_FILE_ATTRIBUTES, ERROR_FILE_NOT_FOUND},
        {"C:\\Perl", FILE_ATTRIBUTE_DIRECTORY, 0},  // the folder of a file that exists
        {"C:\\??????\\x.exe", INVALID_FILE_ATTRIBUTES, ERROR_INVALID_NAME},
        {"", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        // A successful call is expected to leave the last error at 0, so what the previous case
        // set has to be cleared first.
        SetLastError(0);
        EXPECT_EQ(c.result, GetFileAttributesA(c.path)) << c.path;
        EXPECT_EQ(c.error, GetLastError()) << c.path;
    }
}

}  // namespace
