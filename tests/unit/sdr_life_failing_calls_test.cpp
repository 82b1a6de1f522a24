// Each platform call of the service's whole life made to fail, one run per call: "-i", the
// start and its configuration load, three passes with the three launches, control 128, the
// stop and "-u", on a machine with the product's and the Perl interpreter's keys and on one
// without them. The life is recorded once; then it is run again once per call that can fail,
// with that call failing once, and, in a second loop, with it and every later call of its
// function failing. A run is keyed by (machine, phase, function, occurrence in the phase), e.g.
// "full/configuration/RegOpenKeyExA#2/once", printed before it starts; TOVRIN_FAULT_RUN=<key>
// makes that run alone.
//
// Every run must replay the recording up to the failing call, leave no handle open but those
// whose close failed, report SERVICE_STOPPED once and last with no child alive and no launch
// after OnStop began, and show the outcome the table below gives for its function and phase:
// events, error reports, status reports, what "-i" and "-u" print and return, the saved counter,
// the children and what stays in the registry.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "World.h"
#include "docs_Paths.h"
#include "sdr_Life.h"

namespace {

using namespace lifetest;

// ---- The errors each function can really return ---------------------------------------------

constexpr DWORD kRpcServerUnavailable = 1722;  // RPC_S_SERVER_UNAVAILABLE
constexpr DWORD kLogFileFull = 1502;           // ERROR_LOG_FILE_FULL

struct ErrorRow {
    DWORD error;
    const char* when;
};

const std::map<std::string, ErrorRow>& Errors()
{
    // clang-format off
    static const std::map<std::string, ErrorRow> errors = {
        {"OpenSCManagerA",              {ERROR_ACCESS_DENIED, "the prompt is not an administrator's"}},
        {"OpenServiceA",                {ERROR_ACCESS_DENIED, "the service's security refuses the access"}},
        {"CreateServiceA",              {ERROR_DUPLICATE_SERVICE_NAME, "another service has the name as display name"}},
        {"DeleteService",               {ERROR_INVALID_HANDLE, "the handle is no longer valid"}},
        {"CloseServiceHandle",          {ERROR_INVALID_HANDLE, "the handle is no longer valid"}},
        {"StartServiceCtrlDispatcherA", {ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, "the control manager did not start the process"}},
        {"RegisterServiceCtrlHandlerA", {ERROR_NOT_ENOUGH_MEMORY, "the control manager is short of memory"}},
        {"SetServiceStatus",            {ERROR_INVALID_HANDLE, "the status handle is not valid"}},
        {"RegisterEventSourceA",        {kRpcServerUnavailable, "the event log service is not running"}},
        {"ReportEventA",                {kLogFileFull, "the Application log is full"}},
        {"DeregisterEventSource",       {ERROR_INVALID_HANDLE, "the handle is no longer valid"}},
        {"RegOpenKeyExA",               {ERROR_ACCESS_DENIED, "the key's security refuses reading"}},
        {"RegCreateKeyA",               {ERROR_ACCESS_DENIED, "the key's security refuses writing"}},
        {"RegCreateKeyExA",             {ERROR_ACCESS_DENIED, "the key's security refuses writing"}},
        {"RegQueryValueExA",            {ERROR_KEY_DELETED, "the key was deleted after it was opened"}},
        {"RegSetValueExA",              {ERROR_ACCESS_DENIED, "the key's security refuses writing"}},
        {"RegCloseKey",                 {ERROR_INVALID_HANDLE, "the handle is no longer valid"}},
        {"GetModuleFileNameA",          {ERROR_NOT_ENOUGH_MEMORY, "the system is short of memory"}},
        {"GetModuleFileNameW",          {ERROR_NOT_ENOUGH_MEMORY, "the system is short of memory"}},
        {"RegQueryValueExW",            {ERROR_KEY_DELETED, "the key was deleted after it was opened"}},
        {"WideCharToMultiByte",         {ERROR_INVALID_FLAGS, "a code page that takes no such flag"}},
        {"MultiByteToWideChar",         {ERROR_INVALID_FLAGS, "a code page that takes no such flag"}},
        {"GetFileAttributesA",          {ERROR_PATH_NOT_FOUND, "no file lies at the executable's path"}},
        {"CreateProcessA",              {ERROR_FILE_NOT_FOUND, "perl.exe is not in BIN"}},
        {"GetProcAddress",              {ERROR_PROC_NOT_FOUND, "a system without job objects (before Windows 2000)"}},
        {"CreateJobObjectA",            {ERROR_NOT_ENOUGH_MEMORY, "the system is short of memory"}},
        {"SetInformationJobObject",     {ERROR_INVALID_PARAMETER, "the system has no kill-on-close limit"}},
        {"TerminateJobObject",          {ERROR_ACCESS_DENIED, "the job's handle lacks the right to terminate"}},
        {"QueryInformationJobObject",   {ERROR_INVALID_HANDLE, "the handle is no longer valid"}},
        {"InitializeProcThreadAttributeList", {ERROR_INVALID_PARAMETER, "the system refuses a list of that many attributes"}},
        {"UpdateProcThreadAttribute",   {ERROR_NOT_SUPPORTED, "the job list is not supported before Windows 10"}},
        {"AssignProcessToJobObject",    {ERROR_ACCESS_DENIED, "the script is in a job already, on a system without nested jobs"}},
        {"ResumeThread",                {ERROR_ACCESS_DENIED, "a security product holds the child's thread"}},
        {"WaitForSingleObject",         {ERROR_INVALID_HANDLE, "the handle is no longer valid"}},
        {"TerminateProcess",            {ERROR_ACCESS_DENIED, "the child is protected from the service"}},
        {"CloseHandle",                 {ERROR_INVALID_HANDLE, "the handle is no longer valid"}},
        // It returns nothing and keeps the caller's last error: its failure is a line that
        // never reaches KVERROR.log.
        {"KVerror_OutputToFile",        {ERROR_ACCESS_DENIED, "KVERROR.log cannot be opened to append"}},
    };
    // clang-format on
    return errors;
}

DWORD ErrorOf(const std::string& fn)
{
    return Errors().at(fn).error;
}

// Calls that cannot fail: they are counted and listed, never failed.
const std::map<std::string, const char*>& CannotFail()
{
    // clang-format off
    static const std::map<std::string, const char*> calls = {
        {"Sleep",                      "returns nothing"},
        {"GetLastError",               "reads the thread's own word"},
        {"SetLastError",               "writes the thread's own word"},
        {"InterlockedExchange",        "one atomic instruction"},
        {"InterlockedCompareExchange", "one atomic instruction"},
        {"InterlockedExchangeAdd",     "one atomic instruction"},
        {"InitializeCriticalSection",  "cannot fail since Windows Vista"},
        {"DeleteCriticalSection",      "returns nothing"},
        {"EnterCriticalSection",       "waits; it cannot fail since Windows Vista"},
        {"LeaveCriticalSection",       "returns nothing"},
        {"GetModuleHandleA",           "kernel32 is loaded into every process"},
        {"DeleteProcThreadAttributeList", "returns nothing"},
        {"GetACP",                     "reads the code page the system set at its start"},
        // It formats into the caller's buffer and holds no resource: with a valid format and a
        // buffer of 1024 bytes there is nothing it could fail on. Its cut at 1024 bytes is no
        // failure, and the long command-line tests cover it.
        {"wsprintfA",                  "formats into the caller's buffer"},
    };
    // clang-format on
    return calls;
}

// ---- What a life's failures make of it ------------------------------------------------------

// An output lost on the way: the first one that matches, alone or with all that follow it.
struct Loss {
    int what = -1;  // an event id, or an index into the status reports or the error reports
    bool andAfter = false;
};

// The product's behaviour, in the operator's documents' terms, that a failure changes. A row of the
// table sets some of these; Expect() turns them into what the machine must show.
struct Effects {
    // "-i": the call it names on standard error, and the event source's two values.
    const char* installFails = nullptr;
    bool messageFileSet = true, typesSet = true;
    // The start: the dispatcher connects, the handler registers.
    bool connects = true, registers = true;
    // The configuration load.
    bool serviceKey = true, startRead = true, incRead = true;
    bool productKey = true, installPathRead = true;
    bool perlKey = true, binRead = true;
    // The job, made at the start of the loop.
    bool job = true;
    // The passes, control 128 and the stop.
    bool launchFails[3] = {false, false, false};
    bool assignFails[3] = {false, false, false};  // the script runs outside the job
    bool resumeFails[3] = {false, false, false};  // it is ended and its launch fails
    bool saved = true;
    bool terminateFails[3] = {false, false, false};
    // "-u": the call it names on standard error; a failed installed-state check names it
    // whether the service is there or not.
    const char* removeFails = nullptr;
    bool removeCheckFails = false;
    // Outputs lost: an event (by id), a status report, an error report (by index).
    Loss event, state, report;
};

enum class Entry { None, Installed, MarkedForDelete };

struct Outcome {
    std::vector<DWORD> events;
    std::vector<std::string> reports;
    std::vector<DWORD> states;
    std::string installErr, removeErr;
    int installExit = 0, removeExit = 0;
    bool started = false;  // the service process was started
    bool returns = true;   // and its main returned, with exitCode
    int exitCode = 0;
    std::optional<DWORD> current;
    std::vector<std::string> launched, alive;  // command lines of the children created, alive
    Entry entry = Entry::None;
    bool eventKey = false;
    std::set<std::string> eventValues;
};

template <typename T>
void Lose(std::vector<T>& outputs, const Loss& loss, bool byValue)
{
    if (loss.what < 0) {
        return;
    }
    size_t at = static_cast<size_t>(loss.what);
    if (byValue) {
        at = outputs.size();
        for (size_t i = 0; i < outputs.size(); i++) {
            if (outputs[i] == static_cast<T>(loss.what)) {
                at = i;
                break;
            }
        }
    }
    if (at >= outputs.size()) {
        return;
    }
    outputs.erase(outputs.begin() + static_cast<long>(at),
                  loss.andAfter ? outputs.end() : outputs.begin() + static_cast<long>(at) + 1);
}

void LoseReport(std::vector<std::string>& reports, const Loss& loss)
{
    if (loss.what >= 0 && static_cast<size_t>(loss.what) < reports.size()) {
        reports.erase(reports.begin() + loss.what,
                      loss.andAfter ? reports.end() : reports.begin() + loss.what + 1);
    }
}

// The line a switch prints on standard error when `fn` fails; once "-i" has made the entry, the
// line says how to complete the registration.
std::string ErrorLine(const char* fn)
{
    const std::string call = fn;
    if (call == "RegCreateKeyA" || call == "RegSetValueExA") {
        return IncompleteLine(fn, ErrorOf(fn)) + "\n";
    }
    return FailureLine(fn, ErrorOf(fn)) + "\n";
}

void Controlled(const Effects& e, DWORD start, DWORD inc, const std::vector<int>& launched,
                Outcome* po);

Outcome Expect(const Effects& e)
{
    Outcome o;
    // "-i": a failure before the entry is created leaves nothing; one at the event source's
    // key or its values leaves the entry without its source, or with the values written.
    const std::string installFails = e.installFails != nullptr ? e.installFails : "";
    const bool valueFails = installFails == "RegSetValueExA";
    const bool entryMade =
        e.installFails == nullptr || installFails == "RegCreateKeyA" || valueFails;
    if (e.installFails != nullptr) {
        o.installErr = ErrorLine(e.installFails);
        o.installExit = static_cast<int>(ErrorOf(e.installFails));
        o.eventKey = valueFails;
        if (valueFails && e.messageFileSet) {
            o.eventValues.insert("EventMessageFile");
        }
    } else {
        o.events.push_back(100);
        o.eventKey = true;
        if (e.messageFileSet) {
            o.eventValues.insert("EventMessageFile");
        }
        if (e.typesSet) {
            o.eventValues.insert("TypesSupported");
        }
    }

    // The service.
    o.started = entryMade;
    const bool runs = entryMade && e.connects && e.registers;
    // Without a handler nothing can report SERVICE_STOPPED: the dispatcher never returns.
    if (entryMade && e.connects && !e.registers) {
        o.events.push_back(103);
        o.returns = false;
    }
    // A dispatcher that refuses the process: main says so and returns its error.
    if (entryMade && !e.connects) {
        o.exitCode = static_cast<int>(ErrorOf("StartServiceCtrlDispatcherA"));
    }
    if (runs) {
        if (!e.serviceKey) {
            o.reports.push_back(kNoServiceKey);
        }
        if (!e.productKey) {
            o.reports.push_back(kNoProductKey);
        } else if (!e.installPathRead) {
            o.reports.push_back(kNoInstallPath);
        }
        if (!e.perlKey) {
            o.reports.push_back(kNoPerlKey);
        } else if (!e.binRead) {
            o.reports.push_back(kNoBin);
        }
        o.events.push_back(105);
        o.states = {SERVICE_START_PENDING, SERVICE_RUNNING};

        if (!e.job) {
            o.reports.push_back(kNoJob);
        }
        const bool dirKnown = e.productKey && e.installPathRead;
        const std::string dir = dirKnown ? kInstallDir : "";
        std::vector<int> launched;
        if (e.perlKey && e.binRead) {
            for (int i = 0; i < 3; i++) {
                const std::string line = CommandLine(PerlExe(kPerlBin), dir, kScripts[i]);
                if (dirKnown && !e.launchFails[i]) {
                    o.launched.push_back(line);
                }
                if (e.job && dirKnown && !e.launchFails[i] && e.assignFails[i]) {
                    o.reports.push_back(kAssignErrors[i]);
                }
                if (!dirKnown || e.launchFails[i] || (e.job && e.resumeFails[i])) {
                    o.events.push_back(104);
                    o.reports.push_back(kLaunchErrors[i]);
                } else {
                    launched.push_back(i);
                }
            }
        }

        const DWORD start = e.serviceKey && e.startRead ? kStart : 0;
        const DWORD inc = e.serviceKey && e.incRead ? kInc : 1;

        // The control manager passes controls on only once it has seen SERVICE_RUNNING: when
        // that report is lost, it refuses the 128 and the stop, and the service runs on, its
        // children with it.
        std::vector<DWORD> seen = o.states;
        Lose(seen, e.state, false);
        if (std::find(seen.begin(), seen.end(), (DWORD)SERVICE_RUNNING) == seen.end()) {
            o.states = seen;
            for (int i : launched) {
                o.alive.push_back(CommandLine(PerlExe(kPerlBin), dir, kScripts[i]));
            }
            o.returns = false;
        } else {
            Controlled(e, start, inc, launched, &o);
        }
    }

    // "-u": a service left in its dispatcher counts as running, and its entry goes only once
    // it stops. A failed call, the check's included, leaves everything as it is.
    o.entry = entryMade ? Entry::Installed : Entry::None;
    if (e.removeFails != nullptr && (entryMade || e.removeCheckFails)) {
        o.removeErr = ErrorLine(e.removeFails);
        o.removeExit = static_cast<int>(ErrorOf(e.removeFails));
        if (std::string(e.removeFails) == "DeleteService") {
            o.events.push_back(102);
        }
    } else if (entryMade) {
        o.events.push_back(101);
        o.entry = o.started && e.connects && !o.returns ? Entry::MarkedForDelete : Entry::None;
    }
    Lose(o.events, e.event, true);
    LoseReport(o.reports, e.report);
    return o;
}

// The running service's control 128 and its stop, both passed on.
void Controlled(const Effects& e, DWORD start, DWORD inc, const std::vector<int>& launched,
                Outcome* po)
{
    Outcome& o = *po;
    if (e.saved) {
        o.current = start + kPasses * inc;
    } else {
        o.reports.push_back(kNoSave);
    }
    o.states.push_back(SERVICE_RUNNING);  // the handler's report after 128
    o.states.insert(o.states.end(), {SERVICE_STOP_PENDING, SERVICE_STOP_PENDING, SERVICE_STOPPED});
    // A child that could not be terminated ends with the job, unless it runs outside it.
    for (int i : launched) {
        if (e.terminateFails[i]) {
            o.reports.push_back(kTerminateErrors[i]);
            if (!e.job || e.assignFails[i]) {
                o.alive.push_back(CommandLine(PerlExe(kPerlBin), kInstallDir, kScripts[i]));
            }
        }
    }
    o.events.push_back(108);
    Lose(o.states, e.state, false);
    o.returns =
        std::find(o.states.begin(), o.states.end(), (DWORD)SERVICE_STOPPED) != o.states.end();
}

// ---- The table -------------------------------------------------------------------------------

enum Kinds { kOnce = 1, kOnward = 2, kBoth = 3 };

// One row: what the failure of a function's call in a phase does to the life. Its effects are
// words of Apply(), separated by ", ". Where the occurrence matters (which script, which error
// report) the words take it from the run's key, and a run failing from the call on extends
// them to the later calls: "the launch fails" fails the n-th launch, or the n-th and the later
// ones. Every failed close leaves that handle open and changes nothing else: that is checked
// for every run, so its row says "nothing".
struct Row {
    const char* fn;
    const char* phase;
    int occurrence;  // in the phase, from 1; 0 for any
    int kinds;       // the runs it is for: failing once, from the call on, or both
    const char* effects;
    // Short quotes of the operator's documents' lines that tell what an administrator sees of it.
    std::vector<std::string> quotes;

    Row(const char* f, const char* p, int o, int k, const char* e, std::vector<std::string> r)
        : fn(f), phase(p), occurrence(o), kinds(k), effects(e), quotes(std::move(r))
    {
    }
};

// clang-format off
// The operator's documents' words, quoted short.
const std::string kManagerLine = "`" + FailureLine("OpenSCManagerA", ERROR_ACCESS_DENIED) + "`";
const std::string kAttributesLine = "`" + FailureLine("GetFileAttributesA", ERROR_PATH_NOT_FOUND) + "`";
const std::string kExitLine = "the Win32 error code of the call that failed, and one line on standard error";
const std::string kEventKeyLine = "A `-i` that fails at `RegCreateKeyA` or `RegSetValueExA` has already registered the service";
const std::string kValuesLine = "A `-i` that fails at `RegCreateKeyA` or `RegSetValueExA` has already registered the service";
const std::string kSaveLine = "Control 128 whose `Status` key cannot be created, or whose `Current` cannot be written";
const std::string kSaveReportLine = Quoted(kNoSave);
const std::string kUnicodeLine = "is read again through the Unicode call";
const std::string kDispatcherLine = "`" + DispatcherLine(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) + "`";
const std::string kStillRunningLine = "A service removed with `-u` while it runs stays until it stops";
const std::string kHandlerLine = "the service could not register with the control manager";
const std::string kNoHandlerStaysLine = "the service reports nothing and";
const std::string kNeverRunningLine = "When the control manager never learns that the service runs";
const std::string kNoServiceKeyLine = Quoted(kNoServiceKey);
const std::string kNoProductKeyLine = Quoted(kNoProductKey);
const std::string kNoPerlKeyLine = Quoted(kNoPerlKey);
const std::string kNoInstallPathLine = Quoted(kNoInstallPath);
const std::string kNoBinLine = Quoted(kNoBin);
const std::string kCounterLine = "without it the counter starts at 0";
const std::string kInstallPathLine = "without a usable `InstallPath` no script is started";
const std::string kBinLine = "without a usable `BIN` nothing is launched";
const std::string kStartIncLine = "A `Start` or `Inc` that is missing or cannot be read keeps its default";
const std::string kLaunchLine = "a script could not be launched (once per script and start)";
const std::string kLaunchReportLine = "a launch that failed (" + Quoted(kLaunchErrors[0]) + " and its QDAEMON and FTPD forms)";
const std::string kTerminateLine = "a script that was still running and could not be terminated at stop";
const std::string kNoJobLine = Quoted(kNoJob) + " once per start where it cannot be made";
const std::string kAssignLine = Quoted(kAssignErrors[0]) + " and its QDAEMON and FTPD forms for a script the job refused";
const std::string kNotRemovedLine = "`-u`: deleting the service failed";
const std::string kCheckLine = "A `-u` that cannot tell whether the service is installed";
// clang-format on

const std::vector<Row>& Table()
{
    // clang-format off
    static const std::vector<Row> rows = {
        // ---- "-i" ----
        // Its installed-state check: a failure reads as "not installed", which it is here.
        Row("OpenSCManagerA",              "install",       1, kOnce,   "nothing",                                                  {}),
        Row("OpenSCManagerA",              "install",       1, kOnward, "-i fails, -u check fails",                                 {kManagerLine, kCheckLine}),
        Row("OpenSCManagerA",              "install",       2, kOnce,   "-i fails",                                                 {kManagerLine}),
        Row("OpenSCManagerA",              "install",       2, kOnward, "-i fails, -u check fails",                                 {kManagerLine, kCheckLine}),
        Row("OpenServiceA",                "install",       1, kOnce,   "nothing",                                                  {}),
        Row("OpenServiceA",                "install",       1, kOnward, "-u check fails",                                           {kCheckLine}),
        Row("CloseServiceHandle",          "install",       0, kBoth,   "nothing",                                                  {}),
        Row("GetModuleFileNameA",          "install",       1, kBoth,   "-i fails",                                                 {kExitLine}),
        Row("GetModuleFileNameW",          "install",       1, kBoth,   "-i fails",                                                 {kExitLine}),
        Row("WideCharToMultiByte",         "install",       1, kBoth,   "-i fails",                                                 {kExitLine}),
        Row("MultiByteToWideChar",         "install",       1, kBoth,   "-i fails",                                                 {kExitLine}),
        Row("GetFileAttributesA",          "install",       1, kBoth,   "-i fails",                                                 {kAttributesLine}),
        Row("CreateServiceA",              "install",       1, kBoth,   "-i fails",                                                 {kExitLine}),
        Row("RegCreateKeyA",               "install",       1, kBoth,   "-i fails",                                                 {kExitLine, kEventKeyLine}),
        Row("RegSetValueExA",              "install",       1, kOnce,   "-i fails, no EventMessageFile, no TypesSupported",                   {kExitLine, kValuesLine}),
        Row("RegSetValueExA",              "install",       1, kOnward, "-i fails, no EventMessageFile, no TypesSupported, no counter saved", {kExitLine, kValuesLine, kSaveLine, kSaveReportLine}),
        Row("RegSetValueExA",              "install",       2, kOnce,   "-i fails, no TypesSupported",                                        {kExitLine, kValuesLine}),
        Row("RegSetValueExA",              "install",       2, kOnward, "-i fails, no TypesSupported, no counter saved",                      {kExitLine, kValuesLine, kSaveLine, kSaveReportLine}),
        Row("RegCloseKey",                 "install",       1, kBoth,   "nothing",                                                  {}),
        Row("RegisterEventSourceA",        "install",       1, kOnce,   "lose event 100",                                           {}),
        Row("RegisterEventSourceA",        "install",       1, kOnward, "lose events from 100",                                     {}),
        Row("ReportEventA",                "install",       1, kOnce,   "lose event 100",                                           {}),
        Row("ReportEventA",                "install",       1, kOnward, "lose events from 100",                                     {}),
        Row("DeregisterEventSource",       "install",       1, kBoth,   "nothing",                                                  {}),

        // ---- The start ----
        Row("StartServiceCtrlDispatcherA", "start",         1, kBoth,   "no dispatcher",                                            {kDispatcherLine}),
        Row("RegisterServiceCtrlHandlerA", "start",         1, kBoth,   "no handler",                                               {kHandlerLine, kNoHandlerStaysLine, kStillRunningLine}),
        // A failed status report changes nothing the service does; once SERVICE_STOPPED fails
        // too, main stays in the dispatcher, and the service counts as running. The service's
        // reports, in order: 0 START_PENDING, 1 RUNNING, 2 RUNNING after control 128, 3 and 4
        // STOP_PENDING (the stop's and the handler's closing one), 5 STOPPED.
        Row("SetServiceStatus",            "start",         1, kOnce,   "lose status report 0",                                     {}),
        Row("SetServiceStatus",            "start",         1, kOnward, "lose status reports from 0",                               {kNeverRunningLine, kStillRunningLine}),

        // ---- The configuration load ----
        Row("RegOpenKeyExA",               "configuration", 1, kOnce,   "no service key",                                           {kCounterLine, kNoServiceKeyLine}),
        Row("RegOpenKeyExA",               "configuration", 1, kOnward, "no service key, no product key, no Perl key",              {kCounterLine, kNoServiceKeyLine, kNoProductKeyLine, kNoPerlKeyLine}),
        Row("RegOpenKeyExA",               "configuration", 2, kOnce,   "no product key",                                           {kInstallPathLine, kNoProductKeyLine}),
        Row("RegOpenKeyExA",               "configuration", 2, kOnward, "no product key, no Perl key",                              {kInstallPathLine, kNoProductKeyLine, kNoPerlKeyLine}),
        Row("RegOpenKeyExA",               "configuration", 3, kBoth,   "no Perl key",                                              {kBinLine, kNoPerlKeyLine}),
        Row("RegQueryValueExA",            "configuration", 1, kOnce,   "no Start",                                                 {kStartIncLine}),
        Row("RegQueryValueExA",            "configuration", 1, kOnward, "no Start, no Inc, no InstallPath, no BIN",                 {kStartIncLine, kNoInstallPathLine, kNoBinLine}),
        Row("RegQueryValueExA",            "configuration", 2, kOnce,   "no Inc",                                                   {kStartIncLine}),
        Row("RegQueryValueExA",            "configuration", 2, kOnward, "no Inc, no InstallPath, no BIN",                           {kStartIncLine, kNoInstallPathLine, kNoBinLine}),
        Row("RegQueryValueExA",            "configuration", 3, kOnce,   "no InstallPath",                                           {kInstallPathLine, kNoInstallPathLine}),
        Row("RegQueryValueExA",            "configuration", 3, kOnward, "no InstallPath, no BIN",                                   {kNoInstallPathLine, kNoBinLine}),
        Row("RegQueryValueExA",            "configuration", 4, kBoth,   "no BIN",                                                   {kBinLine, kNoBinLine}),
        // The Unicode read of each text and the conversions that compare it with the ANSI one.
        Row("RegQueryValueExW",            "configuration", 1, kOnce,   "no InstallPath",                                           {kUnicodeLine, kNoInstallPathLine}),
        Row("RegQueryValueExW",            "configuration", 1, kOnward, "no InstallPath, no BIN",                                   {kUnicodeLine, kNoInstallPathLine, kNoBinLine}),
        Row("RegQueryValueExW",            "configuration", 2, kBoth,   "no BIN",                                                   {kUnicodeLine, kNoBinLine}),
        Row("WideCharToMultiByte",         "configuration", 1, kOnce,   "no InstallPath",                                           {kUnicodeLine, kNoInstallPathLine}),
        Row("WideCharToMultiByte",         "configuration", 1, kOnward, "no InstallPath, no BIN",                                   {kUnicodeLine, kNoInstallPathLine, kNoBinLine}),
        Row("WideCharToMultiByte",         "configuration", 2, kBoth,   "no BIN",                                                   {kUnicodeLine, kNoBinLine}),
        Row("MultiByteToWideChar",         "configuration", 1, kOnce,   "no InstallPath",                                           {kUnicodeLine, kNoInstallPathLine}),
        Row("MultiByteToWideChar",         "configuration", 1, kOnward, "no InstallPath, no BIN",                                   {kUnicodeLine, kNoInstallPathLine, kNoBinLine}),
        Row("MultiByteToWideChar",         "configuration", 2, kBoth,   "no BIN",                                                   {kUnicodeLine, kNoBinLine}),
        Row("RegCloseKey",                 "configuration", 0, kBoth,   "nothing",                                                  {}),
        // The line never reaches KVERROR.log; the product does not look. The configuration
        // load is the first to report, so its n-th report is the life's n-th.
        Row("KVerror_OutputToFile",        "configuration", 0, kBoth,   "the report is lost",                                       {}),

        // ---- Running: event 105, SERVICE_RUNNING, and the job at the loop's start ----
        // The job's own three calls; then those that end it at the stop and those that create
        // the scripts inside it, without which the stop closes the job at once and each script
        // is created suspended and assigned, as on older systems.
        Row("GetProcAddress",              "running",       1, kBoth,   "no job",                                                   {kNoJobLine}),
        Row("GetProcAddress",              "running",       2, kBoth,   "no job",                                                   {kNoJobLine}),
        Row("GetProcAddress",              "running",       3, kBoth,   "no job",                                                   {kNoJobLine}),
        Row("GetProcAddress",              "running",       0, kBoth,   "nothing",                                                  {}),
        Row("CreateJobObjectA",            "running",       1, kBoth,   "no job",                                                   {kNoJobLine}),
        Row("SetInformationJobObject",     "running",       1, kBoth,   "no job",                                                   {kNoJobLine}),
        // A failed registration is tried again at the next event.
        Row("RegisterEventSourceA",        "running",       1, kOnce,   "lose event 105",                                           {}),
        Row("RegisterEventSourceA",        "running",       1, kOnward, "lose events from 105",                                     {}),
        Row("ReportEventA",                "running",       1, kOnce,   "lose event 105",                                           {}),
        Row("ReportEventA",                "running",       1, kOnward, "lose events from 105",                                     {}),
        Row("SetServiceStatus",            "running",       1, kOnce,   "lose status report 1",                                     {kNeverRunningLine, kStillRunningLine}),
        Row("SetServiceStatus",            "running",       1, kOnward, "lose status reports from 1",                               {kNeverRunningLine, kStillRunningLine}),

        // ---- The first pass: the three launches ----
        // A list that cannot be made, or a creation inside the job that fails, falls back to the
        // suspended creation; a launch fails when that fails too.
        Row("InitializeProcThreadAttributeList", "pass1",   0, kBoth,   "nothing",                                                  {}),
        Row("UpdateProcThreadAttribute",   "pass1",         0, kBoth,   "nothing",                                                  {}),
        Row("CreateProcessA",              "pass1",         0, kOnce,   "the launch fails unless tried again",                      {kLaunchLine, kLaunchReportLine}),
        Row("CreateProcessA",              "pass1",         0, kOnward, "the launch fails",                                         {kLaunchLine, kLaunchReportLine}),
        Row("AssignProcessToJobObject",    "pass1",         0, kBoth,   "the assign fails",                                         {kAssignLine}),
        Row("ResumeThread",                "pass1",         0, kBoth,   "the resume fails",                                         {kLaunchLine, kLaunchReportLine}),
        Row("CloseHandle",                 "pass1",         0, kBoth,   "nothing",                                                  {}),

        // ---- Control 128 ----
        Row("RegCreateKeyExA",             "control128",    1, kBoth,   "no counter saved",                                         {kSaveLine, kSaveReportLine}),
        Row("RegSetValueExA",              "control128",    1, kBoth,   "no counter saved",                                         {kSaveLine, kSaveReportLine}),
        Row("RegCloseKey",                 "control128",    1, kBoth,   "nothing",                                                  {}),
        Row("SetServiceStatus",            "control128",    1, kOnce,   "lose status report 2",                                     {}),
        Row("SetServiceStatus",            "control128",    1, kOnward, "lose status reports from 2",                               {kStillRunningLine}),

        // ---- The stop ----
        Row("SetServiceStatus",            "stop",          1, kOnce,   "lose status report 3",                                     {}),
        Row("SetServiceStatus",            "stop",          1, kOnward, "lose status reports from 3",                               {kStillRunningLine}),
        Row("SetServiceStatus",            "stop",          2, kOnce,   "lose status report 4",                                     {}),
        Row("SetServiceStatus",            "stop",          2, kOnward, "lose status reports from 4",                               {kStillRunningLine}),
        Row("SetServiceStatus",            "stop",          3, kBoth,   "lose status report 5",                                     {kStillRunningLine}),
        Row("TerminateProcess",            "stop",          0, kBoth,   "the termination fails",                                    {kTerminateLine}),
        // The handler then closes the job, whose close ends what is left; a failed query ends
        // the wait.
        Row("TerminateJobObject",          "stop",          1, kBoth,   "nothing",                                                  {}),
        Row("QueryInformationJobObject",   "stop",          0, kBoth,   "nothing",                                                  {}),
        Row("CloseHandle",                 "stop",          0, kBoth,   "nothing",                                                  {}),
        Row("ReportEventA",                "stop",          1, kOnce,   "lose event 108",                                           {}),
        Row("ReportEventA",                "stop",          1, kOnward, "lose events from 108",                                     {}),
        Row("DeregisterEventSource",       "stop",          1, kBoth,   "nothing",                                                  {}),

        // ---- "-u" ----
        Row("OpenSCManagerA",              "remove",        1, kBoth,   "-u check fails",                                           {kManagerLine, kCheckLine}),
        Row("OpenSCManagerA",              "remove",        2, kBoth,   "-u fails",                                                 {kManagerLine}),
        Row("OpenServiceA",                "remove",        1, kBoth,   "-u check fails",                                           {kExitLine, kCheckLine}),
        Row("OpenServiceA",                "remove",        2, kBoth,   "-u fails",                                                 {kExitLine}),
        Row("CloseServiceHandle",          "remove",        0, kBoth,   "nothing",                                                  {}),
        Row("DeleteService",               "remove",        1, kBoth,   "-u fails",                                                 {kExitLine, kNotRemovedLine}),
        Row("RegisterEventSourceA",        "remove",        1, kBoth,   "lose event 101",                                           {}),
        Row("ReportEventA",                "remove",        1, kBoth,   "lose event 101",                                           {}),
        Row("DeregisterEventSource",       "remove",        1, kBoth,   "nothing",                                                  {}),
    };
    // clang-format on
    return rows;
}

// The key of one run.
struct Key {
    MachineKind machine = MachineKind::Full;
    std::string phase;
    std::string fn;
    int occurrence = 0;  // in the phase, from 1
    bool onward = false;
    size_t index = 0;  // the call's index in the recording
    int nth = 0;       // the call's occurrence among all calls of its function in the life

    std::string Text() const
    {
        return std::string(MachineName(machine)) + "/" + phase + "/" + fn + "#" +
               std::to_string(occurrence) + "/" + (onward ? "onward" : "once");
    }
};

const Row* RowOf(const Key& key)
{
    for (const Row& row : Table()) {
        if (key.fn == row.fn && key.phase == row.phase &&
            (row.occurrence == 0 || row.occurrence == key.occurrence) &&
            (row.kinds & (key.onward ? kOnward : kOnce)) != 0) {
            return &row;
        }
    }
    return nullptr;
}

// The life of `machine` without a failure.
Effects Baseline(MachineKind machine)
{
    Effects e;
    if (machine == MachineKind::WithoutProductAndPerl) {
        e.productKey = e.perlKey = false;
    }
    return e;
}

// The effects of `key`'s failure on its life, from the words of its row; false when a word
// is not one of them.
bool Apply(const Key& key, const Row& row, Effects* e)
{
    const int n = key.occurrence - 1;
    const int end = key.onward ? 3 : n + 1;  // the scripts a launch or termination word covers
    // clang-format off
    std::map<std::string, std::function<void()>> words = {
        {"nothing",               [] {}},
        {"-i fails",              [&] { e->installFails = row.fn; }},
        {"-u fails",              [&] { e->removeFails = row.fn; }},
        {"-u check fails",        [&] { e->removeFails = row.fn; e->removeCheckFails = true; }},
        {"no EventMessageFile",   [&] { e->messageFileSet = false; }},
        {"no TypesSupported",     [&] { e->typesSet = false; }},
        {"no counter saved",      [&] { e->saved = false; }},
        {"no dispatcher",         [&] { e->connects = false; }},
        {"no handler",            [&] { e->registers = false; }},
        {"no service key",        [&] { e->serviceKey = false; }},
        {"no Start",              [&] { e->startRead = false; }},
        {"no Inc",                [&] { e->incRead = false; }},
        {"no product key",        [&] { e->productKey = false; }},
        {"no InstallPath",        [&] { e->installPathRead = false; }},
        {"no Perl key",           [&] { e->perlKey = false; }},
        {"no BIN",                [&] { e->binRead = false; }},
        {"the launch fails",      [&] { std::fill(e->launchFails + n, e->launchFails + end, true); }},
        // A creation inside the job that fails is tried again suspended; where the system
        // refuses the job list (before Windows 10) the suspended creation is the only one.
        {"the launch fails unless tried again", [&] {
            if (key.machine == MachineKind::FullBeforeWindows10) {
                std::fill(e->launchFails + n, e->launchFails + end, true);
            }
        }},
        {"the termination fails", [&] { std::fill(e->terminateFails + n, e->terminateFails + end, true); }},
        {"no job",                [&] { e->job = false; }},
        {"the assign fails",      [&] { std::fill(e->assignFails + n, e->assignFails + end, true); }},
        {"the resume fails",      [&] { std::fill(e->resumeFails + n, e->resumeFails + end, true); }},
        {"the report is lost",    [&] { e->report = {n, key.onward}; }},
    };
    // clang-format on
    std::stringstream list(row.effects);
    std::string word;
    while (std::getline(list, word, ',')) {
        word.erase(0, word.find_first_not_of(' '));
        int number = 0;
        char tail = 0;
        if (words.count(word)) {
            words[word]();
        } else if (std::sscanf(word.c_str(), "lose event %d%c", &number, &tail) == 1) {
            e->event = {number, false};
        } else if (std::sscanf(word.c_str(), "lose events from %d%c", &number, &tail) == 1) {
            e->event = {number, true};
        } else if (std::sscanf(word.c_str(), "lose status report %d%c", &number, &tail) == 1) {
            e->state = {number, false};
        } else if (std::sscanf(word.c_str(), "lose status reports from %d%c", &number, &tail) ==
                   1) {
            e->state = {number, true};
        } else {
            return false;
        }
    }
    return true;
}

// ---- The runs -------------------------------------------------------------------------------

struct Recording {
    std::vector<sim::Call> calls;
    Life life;
};

// The runs of a recording, and what it skips: the count of every call that cannot fail.
std::vector<Key> KeysOf(MachineKind machine, const Recording& r, bool onward,
                        std::map<std::string, int>* skipped)
{
    std::vector<Key> keys;
    std::map<std::string, int> inLife;
    std::map<std::pair<std::string, std::string>, int> inPhase;
    for (size_t i = 0; i < r.calls.size(); i++) {
        const sim::Call& call = r.calls[i];
        const std::string phase = PhaseOf(r.life, i);
        const int nth = ++inLife[call.fn];
        const int occurrence = ++inPhase[{phase, call.fn}];
        if (CannotFail().count(call.fn)) {
            (*skipped)[call.fn]++;
            continue;
        }
        Key key;
        key.machine = machine;
        key.phase = phase;
        key.fn = call.fn;
        key.occurrence = occurrence;
        key.onward = onward;
        key.index = i;
        key.nth = nth;
        keys.push_back(key);
    }
    return keys;
}

// The calls before `end` as text, with their threads. The dispatcher's result is left out: it
// is recorded when the dispatcher returns, which it does not for a service that never reported
// SERVICE_STOPPED.
std::vector<std::string> Texts(const std::vector<sim::Call>& calls, size_t end)
{
    std::vector<std::string> texts;
    for (size_t i = 0; i < end && i < calls.size(); i++) {
        sim::Call call = calls[i];
        if (call.fn == "StartServiceCtrlDispatcherA") {
            call.result.clear();
        }
        texts.push_back(std::to_string(call.thread) + " " + call.Text());
    }
    return texts;
}

std::vector<std::string> Alive(const sim::World& world)
{
    std::vector<std::string> alive;
    for (const sim::Process& p : world.LiveProcesses()) {
        alive.push_back(p.commandLine);
    }
    return alive;
}

// What an administrator sees of a failure: a line on standard error, an exit code, a report
// in KVERROR.log, an event the life lacked, the counter, the children, the entry and the event
// source's key. Lost events and status reports are no sign of their own.
bool SeenByAdministrator(const Outcome& o, const Outcome& base)
{
    bool gained = false;
    for (const std::string& r : o.reports) {
        gained = gained || std::count(o.reports.begin(), o.reports.end(), r) >
                               std::count(base.reports.begin(), base.reports.end(), r);
    }
    for (DWORD id : o.events) {
        gained = gained || std::count(o.events.begin(), o.events.end(), id) >
                               std::count(base.events.begin(), base.events.end(), id);
    }
    return gained || o.installErr != base.installErr || o.installExit != base.installExit ||
           o.removeErr != base.removeErr || o.removeExit != base.removeExit ||
           o.current != base.current || o.launched != base.launched || o.alive != base.alive ||
           o.entry != base.entry || o.eventKey != base.eventKey ||
           o.eventValues != base.eventValues;
}

// What holds for every run, and the outcome that `e` gives.
void CheckLife(const sim::World& world, const Life& life, const Effects& e)
{
    // What holds for every run.
    const Excused excused = ExcusedBy(world.Calls());
    CheckServiceRun(world, life.serviceFirst, life.serviceEnd, life.returned, excused,
                    life.stopError != 0);
    CheckHandles(world, excused, life.started && !life.returned);

    // The outcome the table gives.
    const Outcome o = Expect(e);
    EXPECT_EQ(o.installErr, life.install.err);
    EXPECT_EQ(o.installExit, life.install.exitCode);
    EXPECT_EQ("", life.install.out);
    EXPECT_EQ(o.removeErr, life.remove.err);
    EXPECT_EQ(o.removeExit, life.remove.exitCode);
    EXPECT_EQ("", life.remove.out);
    EXPECT_EQ(o.started, life.started);
    if (life.started) {
        EXPECT_EQ(o.returns, life.returned) << "the service process's main returned";
        EXPECT_EQ(o.returns ? o.exitCode : -1, life.exitCode);
    }
    EXPECT_EQ(o.events, EventIds(world));
    EXPECT_EQ(o.reports, world.ErrorMessages());
    EXPECT_EQ(o.states, world.ReportedStates());
    EXPECT_EQ(o.current, life.current) << "the saved counter";
    EXPECT_EQ(o.launched, CommandLines(world));
    EXPECT_EQ(o.alive, Alive(world));
    const auto entry = world.GetService(kServiceName);
    EXPECT_EQ(o.entry, !entry                   ? Entry::None
                       : entry->markedForDelete ? Entry::MarkedForDelete
                                                : Entry::Installed);
    EXPECT_EQ(o.eventKey, world.KeyExists(kEventSourceKey));
    const std::vector<std::string> names = world.ValueNames(kEventSourceKey);
    EXPECT_EQ(o.eventValues, std::set<std::string>(names.begin(), names.end()));
}

// Records the life, which must be the one the table gives without a failure.
Recording Record(MachineKind machine)
{
    Recording r;
    sim::World world;
    SeedMachine(world, machine);
    r.life = DriveLife(world);
    r.calls = world.Calls();
    CheckLife(world, r.life, Baseline(machine));
    return r;
}

void RunOne(const Key& key, const Effects& effects, const Recording& recording)
{
    sim::World world;
    SeedMachine(world, key.machine);
    world.Fail({key.fn, key.nth, Errors().at(key.fn).error, key.onward});
    const Life life = DriveLife(world);
    const std::vector<sim::Call> calls = world.Calls();

    // The replay is the recording up to the failing call, which is the first one failed.
    ASSERT_GT(calls.size(), key.index);
    ASSERT_EQ(Texts(recording.calls, key.index), Texts(calls, key.index));
    EXPECT_EQ(recording.calls[key.index].fn, calls[key.index].fn);
    EXPECT_EQ(recording.calls[key.index].thread, calls[key.index].thread);
    EXPECT_TRUE(calls[key.index].injected) << calls[key.index].Text();

    CheckLife(world, life, effects);
}

struct LoopCase {
    MachineKind machine;
    bool onward;
};

class EachFailingCall : public testing::TestWithParam<LoopCase> {};

TEST_P(EachFailingCall, GivesTheTablesOutcomeAndLeavesNothingBehind)
{
    const LoopCase& c = GetParam();
    const std::string only = OnlyRun("TOVRIN_FAULT_RUN");
    const Stopwatch watch;
    Recording recording;
    {
        const std::string text = std::string(MachineName(c.machine)) + "/recording";
        Announce(text);
        SCOPED_TRACE(text);
        recording = Record(c.machine);
    }
    ASSERT_FALSE(HasFailure()) << "the recorded life is not the one the table gives";

    std::map<std::string, int> skipped;
    const std::vector<Key> keys = KeysOf(c.machine, recording, c.onward, &skipped);
    int runs = 0;
    for (const Key& key : keys) {
        const std::string text = key.Text();
        if (!only.empty() && text != only) {
            continue;
        }
        if (Errors().count(key.fn) == 0) {
            ADD_FAILURE() << text << ": " << key.fn << " has no error in the table of errors";
            continue;
        }
        const Row* row = RowOf(key);
        if (row == nullptr) {
            ADD_FAILURE() << text << ": the table has no row for " << key.fn << " in " << key.phase
                          << " (every failable call needs one)";
            continue;
        }
        Effects effects = Baseline(c.machine);
        if (!Apply(key, *row, &effects)) {
            ADD_FAILURE() << text << ": a word of \"" << row->effects << "\" is not one of Apply's";
            continue;
        }
        if (row->quotes.empty() &&
            SeenByAdministrator(Expect(effects), Expect(Baseline(c.machine)))) {
            ADD_FAILURE() << text
                          << ": an outcome an administrator sees needs its line in the documents";
        }
        Announce(text);
        SCOPED_TRACE(text);
        runs++;
        RunOne(key, effects, recording);
        if (HasFailure() && only.empty()) {
            std::printf("rerun it alone with TOVRIN_FAULT_RUN=%s\n", text.c_str());
            break;
        }
    }

    std::printf("%s life, each call failing %s: %d runs in %.2f s\n", MachineName(c.machine),
                c.onward ? "from it on" : "once", runs, watch.Seconds());
    std::string list;
    for (const auto& s : skipped) {
        list += (list.empty() ? "" : ", ") + s.first + " x" + std::to_string(s.second);
    }
    std::printf("skipped, as calls that cannot fail: %s\n", list.c_str());
    RecordProperty("runs", runs);
}

// clang-format off
const LoopCase kLives[] = {
    {MachineKind::Full,                  false},
    {MachineKind::Full,                  true},
    {MachineKind::FullBeforeWindows10,   false},
    {MachineKind::FullBeforeWindows10,   true},
    {MachineKind::WithoutProductAndPerl, false},
    {MachineKind::WithoutProductAndPerl, true},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Lives, EachFailingCall, testing::ValuesIn(kLives),
                         [](const testing::TestParamInfo<LoopCase>& info) {
                             return std::string(info.param.machine == MachineKind::Full ? "Full"
                                                : info.param.machine ==
                                                          MachineKind::FullBeforeWindows10
                                                    ? "FullBeforeWindows10"
                                                    : "WithoutProductAndPerl") +
                                    (info.param.onward ? "FromTheCallOn" : "Once");
                         });

// The table's words for what an administrator sees are those of the operator's documents.
TEST(FailingCallTable, QuotesTheOperatorsDocuments)
{
    std::stringstream text;
    std::string names;
    for (const char* document : docs::kOperators) {
        std::ifstream file(docs::InSource(document));
        ASSERT_TRUE(file) << document << " not found";
        text << file.rdbuf() << "\n";
        names += std::string(names.empty() ? "" : ", ") + document;
    }
    // Lines are wrapped anywhere: compare with every run of blanks as one blank.
    auto flat = [](const std::string& s) {
        std::string out;
        for (char ch : s) {
            const bool blank = ch == ' ' || ch == '\n' || ch == '\t';
            if (!blank || (!out.empty() && out.back() != ' ')) {
                out += blank ? ' ' : ch;
            }
        }
        return out;
    };
    const std::string documents = flat(text.str());
    for (const Row& row : Table()) {
        for (const std::string& quote : row.quotes) {
            EXPECT_NE(std::string::npos, documents.find(flat(quote)))
                << row.fn << " in " << row.phase << ": none of " << names << " has a line with \""
                << quote << "\"";
        }
    }
    for (const auto& fn : Errors()) {
        EXPECT_EQ(0u, CannotFail().count(fn.first)) << fn.first << " both fails and cannot";
    }
}

}  // namespace
