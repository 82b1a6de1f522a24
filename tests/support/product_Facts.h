// What the product itself names, as the tests expect to find it: the service's name, its registry
// keys and values, the scripts it launches, what its switches print, the texts of its error
// reports, and the texts of its events, read from the message source the executable's message
// table is compiled from. Plain C++: the unit tests and the end-to-end tests both include it.
#ifndef TOVRIN_TESTS_PRODUCT_FACTS_H
#define TOVRIN_TESTS_PRODUCT_FACTS_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace product {

// ---- Names ----------------------------------------------------------------------------------

// The names and keys of product_names.env beside this file, which the build passes as TOVRIN_*.
inline constexpr char kServiceName[] = TOVRIN_SERVICE_NAME;
inline constexpr char kDisplayName[] = TOVRIN_DISPLAY_NAME;
inline constexpr char kExeName[] = TOVRIN_EXE_NAME;
inline constexpr char kInterpreterName[] = "perl.exe";  // looked for in the Perl key's BIN folder
// The scripts, in the order they are launched and terminated.
inline constexpr const char* kScripts[3] = {"sdr.pl", "qdaemon.pl", "ftpd.pl"};
// The start type "-i" registers (automatic), which is also the counter's first value.
inline constexpr uint32_t kInstalledStartType = 2;

// ---- Registry -------------------------------------------------------------------------------

// The keys the product opens, as paths from HKEY_LOCAL_MACHINE ("HKLM\...").
inline const std::string kServiceKey =
    std::string("HKLM\\SYSTEM\\CurrentControlSet\\Services\\") + kServiceName;
inline const std::string kStatusKey = kServiceKey + "\\Status";  // control 128 writes "Current"
inline const std::string kEventSourceKey =
    std::string("HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\") +
    kServiceName;
inline const std::string kProductKey = TOVRIN_PRODUCT_KEY;
inline const std::string kPerlKey = TOVRIN_PERL_KEY;

// The installer package's own key: where it remembers its folder and its version.
inline const std::string kPackageKey = TOVRIN_PACKAGE_KEY;

// ---- What the installer package sets beyond "-i" ---------------------------------------------

// The service's recovery, as QueryServiceConfig2A(SERVICE_CONFIG_FAILURE_ACTIONS) reads it back:
// restart after 60 s at the first and the second failure, nothing at the third (and, since the
// control manager repeats the last action, at every later one), the count reset after a day.
struct RecoveryAction {
    uint32_t type;  // SC_ACTION_NONE 0, SC_ACTION_RESTART 1
    uint32_t delayMs;
};
inline constexpr RecoveryAction kRecoveryActions[3] = {{1, 60000}, {1, 60000}, {0, 0}};
inline constexpr uint32_t kRecoveryResetSeconds = 86400;
// The command the package runs for it (a deferred custom action as LocalSystem, between the
// service's registration and its start, at installation and upgrade, never at removal), with
// the system folder's sc.exe; the same command, with "sc", for a service installed with "-i".
inline const std::string kRecoveryArguments =
    std::string("failure \"") + kServiceName +
    "\" reset= 86400 actions= restart/60000/restart/60000//0";
inline const std::string kRecoveryCustomAction = "SetRecovery";
// The properties the package reads: the install folder (also taken from the command line, so a
// secure property), its own record of it and of its version, and a service "-i" registered.
inline constexpr const char* kPackageProperties[] = {"INSTALLDIR", "PACKAGEDIR", "PACKAGEVERSION",
                                                     "SERVICEIMAGE"};
// What Programs and Features shows as the entry's folder: the install folder, set after costing.
inline constexpr char kInstallLocationProperty[] = "ARPINSTALLLOCATION";

// A key's path below HKEY_LOCAL_MACHINE, as the product passes it with HKEY_LOCAL_MACHINE.
inline std::string Subkey(const std::string& key)
{
    return key.substr(key.find('\\') + 1);
}

// ---- What the switches print ----------------------------------------------------------------

// The lines of "-v", without their line end (printf's "\n", which Wine's console shows as CR LF).
inline const std::string kVersionLine = std::string(kServiceName) + " Version 1.0";
inline constexpr char kInstalledLine[] = "The service is currently installed";
inline constexpr char kNotInstalledLine[] = "The service is not installed";

// The line on standard error of a switch whose call failed, without its line end.
inline std::string FailureLine(const std::string& fn, unsigned long error)
{
    return std::string(kServiceName) + ": " + fn + " failed (error " + std::to_string(error) + ")";
}

// The line of "-i" whose event source could not be completed: the entry stays.
inline std::string IncompleteLine(const std::string& fn, unsigned long error)
{
    return FailureLine(fn, error) +
           ": the service is registered without its event source; run -u and then -i";
}

// The line of "-i" run from a path whose ANSI form is not exact.
inline std::string UnwritablePathLine(const std::string& path)
{
    return std::string(kServiceName) + ": the path " + path +
           " cannot be written in the ANSI code page (error 1113)";
}

// The line of a run that the dispatcher refused (1063: not started by the control manager).
inline std::string DispatcherLine(unsigned long error)
{
    return FailureLine("StartServiceCtrlDispatcherA", error) +
           (error == 1063 ? ": not started by the service control manager; use -i, -u or -v" : "");
}

// ---- Error reports (KVERROR.log) ------------------------------------------------------------

// Every report comes from this source, with these three numbers.
inline constexpr char kReportSource[] = "Reruviv Odododo Dedirovi";
inline constexpr int kReportCode = 777, kReportLevel = 1000, kReportCount = 1;

inline constexpr char kNoServiceKey[] = "Quenvar Content Manager Service not installed";
inline constexpr char kNoProductKey[] = "Quenvar Content Manager not installed";
inline constexpr char kNoInstallPath[] =
    "Failed to get value for InstallPath for Quenvar Content Manager";
inline constexpr char kNoPerlKey[] = "ActiveWare Perl5 not installed";
inline constexpr char kNoBin[] = "Failed to get value for ActiveWare Perl5 Bin";
inline constexpr char kNoJob[] = "CreateJobObject error ";
// The stop's wait for the job's processes ran out (3 s); the job's close then ends them.
inline constexpr char kJobStillRunning[] = "Job processes still running at stop";
inline constexpr unsigned kJobWaitMs = 3000;
inline constexpr char kNoSave[] = "Failed to save Current for Quenvar Content Manager";
// By script, in the order of kScripts: a failed launch, a script the job refused, a failed
// termination.
inline constexpr const char* kLaunchErrors[3] = {
    "CreateProcess SDR error ", "CreateProcess QDAEMON error ", "CreateProcess FTPD error "};
inline constexpr const char* kAssignErrors[3] = {"AssignProcessToJobObject SDR error ",
                                                 "AssignProcessToJobObject QDAEMON error ",
                                                 "AssignProcessToJobObject FTPD error "};
inline constexpr const char* kTerminateErrors[3] = {
    "CSdrService::OnStop() TerminateProcess SDR Failed",
    "CSdrService::OnStop() TerminateProcess qdaemon Failed",
    "CSdrService::OnStop() TerminateProcess  FTP daemon Failed",
};

// ---- Events ---------------------------------------------------------------------------------

// The type each of the service's events is reported with; 0xFFFF for an id it never reports.
inline uint16_t EventType(uint32_t id)
{
    switch (id) {
        case 100:
        case 101:
        case 105:
        case 108:
            return 0x0004;  // EVENTLOG_INFORMATION_TYPE
        case 102:
        case 103:
        case 104:
        case 106:
            return 0x0001;  // EVENTLOG_ERROR_TYPE
        default:
            return 0xFFFF;
    }
}

// Each message of the message source by id, its lines ended by CR LF as the message compiler
// keeps them and as Event Viewer shows them (a source that lost its CRs shows as a mismatch).
inline const std::map<uint32_t, std::string>& EventTexts()
{
    static const std::map<uint32_t, std::string> texts = [] {
        std::ifstream file(TOVRIN_MESSAGE_SOURCE, std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "cannot read the message source %s\n", TOVRIN_MESSAGE_SOURCE);
            std::abort();
        }
        std::map<uint32_t, std::string> read;
        uint32_t id = 0;
        bool inText = false;
        std::string text, line;
        while (std::getline(file, line)) {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (inText && line == ".") {
                read[id] = text;
                inText = false;
            } else if (inText) {
                text += line + "\r\n";
            } else if (line.rfind("MessageId=", 0) == 0) {
                id = static_cast<uint32_t>(std::strtoul(line.c_str() + 10, nullptr, 0));
            } else if (line.rfind("Language=", 0) == 0) {
                inText = true;
                text.clear();
            }
        }
        return read;
    }();
    return texts;
}

// The text of event `id` as Event Viewer shows it, the insertion strings put in place of %1,
// %2 and %3; "" for an id the source does not hold.
inline std::string EventText(uint32_t id, const std::vector<std::string>& strings = {})
{
    const auto found = EventTexts().find(id);
    if (found == EventTexts().end()) {
        return "";
    }
    std::string text = found->second;
    for (size_t i = 0; i < strings.size(); i++) {
        const std::string mark = "%" + std::to_string(i + 1);
        for (size_t at = text.find(mark); at != std::string::npos;
             at = text.find(mark, at + strings[i].size())) {
            text.replace(at, mark.size(), strings[i]);
        }
    }
    return text;
}

}  // namespace product

#endif  // TOVRIN_TESTS_PRODUCT_FACTS_H
