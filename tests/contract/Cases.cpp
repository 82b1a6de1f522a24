// The table of cases, area by area, and what the case files share. Each case is a short
// scenario on the product's own calls, with the canonical text of what it saw. The
// expectations are documented Windows, or Wine's answer where nothing is documented.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Cases.h"

namespace contract {

// Joins the areas' tables into one list and gives their scenarios shared tools: text forms for
// results, calls that create, open and await the probe service, and calls that start child
// processes. CreateProbe and OpenProbe put the last error back after their own closing calls, so a
// scenario can pass the handle straight to Outcome or read Err. Launch carries a child from Start
// through Done to Close, which releases its handles.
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

// Cuts at the last backslash and drops it: C:\Contract\contract.exe gives C:\Contract. A path
// without a backslash comes back whole.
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
    // Read as unsigned, so that a byte such as 0xE9 compares as 233 and prints as \xE9 instead of
    // turning negative. A double quote inside the text takes the hex form too, \x22, so a bare
    // quote only opens or closes the result.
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

std::string Err()
{
    return Num(GetLastError());
}

// Takes the length from size and not from a terminator, so zero bytes inside the data show up as
// \x00.
std::string Bytes(const BYTE* data, DWORD size)
{
    return Quoted(std::string(reinterpret_cast<const char*>(data), size));
}

std::string ProbePath(Fixture& fx, const char* scenario)
{
    return "\"" + fx.ExePath() + "\" probe-service " + scenario;
}

SC_HANDLE CreateProbe(Fixture& fx, const char* scenario, const char* name, const char* display)
{
    SC_HANDLE scm = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    const std::string path = ProbePath(fx, scenario);
    SC_HANDLE service = CreateServiceA(
        scm, name, display, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
        SERVICE_ERROR_NORMAL, path.c_str(), NULL, NULL, NULL, NULL, NULL);
    // CloseServiceHandle may change the last error, so the one from CreateServiceA is saved across
    // it.
    const DWORD error = GetLastError();
    CloseServiceHandle(scm);
    SetLastError(error);
    return service;
}

// Uses the handle up: after "ok" it is closed. For NULL the last error must still be that of the
// call that gave it.
std::string Outcome(SC_HANDLE h)
{
    if (h != NULL) {
        CloseServiceHandle(h);
        return "ok";
    }
    return "err=" + Err();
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

// Tries 100 times, 50 ms apart, so about 5 s in all. Each handle is closed before the pause, since
// an open handle keeps a service marked for deletion in the database.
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

Launch Start(const std::string& commandLine, const char* directory, const char* title)
{
    // CreateProcessA takes a writable command line, so it gets a terminated copy of its own.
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
    // Cleared so that a failure that sets no error reads as 0 and not as a leftover of an earlier
    // call.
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

const std::vector<Case>& Cases()
{
    // Built on the first call and kept, so later calls return the same vector. The list of areas
    // sets the order of the cases.
    static const std::vector<Case> cases = [] {
        std::vector<Case> all;
        for (std::vector<Case> (*area)() :
             {RegistryCases, ServicesDatabaseCases, DispatcherCases, EventLogCases, ProcessCases,
              JobObjectCases, LastErrorCases, CodePageCases, User32Cases}) {
            const std::vector<Case> some = area();
            all.insert(all.end(), some.begin(), some.end());
        }
        return all;
    }();
    return cases;
}

}  // namespace contract
