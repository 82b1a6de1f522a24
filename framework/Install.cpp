// Installation and the command line: "-v", "-i" and "-u".
//
// Each operation opens its control-manager and registry handles into owners declared in the
// order of opening, so the service handle is closed before the control-manager handle that
// produced it on every path, early returns included.
// stdio.h comes first: once the C++ runtime's headers are in (through windows.h), printf would
// be mingw's own formatting code linked into the executable instead of msvcrt's.
#include <stdio.h>
#include <string.h>

#include "NTService.h"

#include "AnsiText.h"
#include "Handle.h"
#include "messages.h"

// The event-source key of the service; the service name follows the last backslash.
static const char c_szEventSourceKey[] =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

// Compares two whole strings, folding only the ASCII letters A to Z: a locale-aware compare
// would treat hyphens and some non-ASCII letters as equal to others.
static BOOL IsSwitch(const char* pszArg, const char* pszSwitch)
{
    for (;; pszArg++, pszSwitch++) {
        char c = *pszArg;
        if (c >= 'A' && c <= 'Z') {
            c = (char)(c - 'A' + 'a');
        }
        if (c != *pszSwitch) {
            return FALSE;
        }
        if (c == '\0') {
            return TRUE;
        }
    }
}

// A requested change did not happen: say which call failed on standard error and make its
// error the process exit code, which main returns. Console runs never report a status, so
// the status record's exit code is free to carry it.
static void PrintFailure(CNTService* pService, const char* pszCall, DWORD dwError)
{
    fprintf(stderr, "%s: %s failed (error %lu)\n", pService->m_szName, pszCall,
            (unsigned long)dwError);
    pService->m_status.dwWin32ExitCode = dwError;
}

// The service entry is made but its event source is not complete: a repeated -i finds the
// service installed and has nothing to do, so the line says how to complete it.
static void PrintIncomplete(CNTService* pService, const char* pszCall, DWORD dwError)
{
    fprintf(stderr,
            "%s: %s failed (error %lu): the service is registered without its event source; "
            "run -u and then -i\n",
            pService->m_szName, pszCall, (unsigned long)dwError);
    pService->m_status.dwWin32ExitCode = dwError;
}

// TRUE when the text holds a '%', at least one character and another '%': the control manager
// and the event log expand such a reference in the image path and the message file, whatever
// the installing account's environment holds, into a path that is not this executable.
static BOOL HoldsEnvironmentReference(const char* psz)
{
    const char* pszFirst = strchr(psz, '%');
    const char* pszLast = strrchr(psz, '%');
    return pszFirst != NULL && pszLast - pszFirst >= 2;
}

// Looks the service up. TRUE when it is installed; FALSE otherwise, with the call that failed
// and its error, which is OpenServiceA's ERROR_SERVICE_DOES_NOT_EXIST when it is not installed.
// The error is taken before the handles close, as closing may change the last error.
static BOOL LookUpService(const char* pszName, const char** ppszCall, DWORD* pdwError)
{
    // Looking a service up needs only the right to connect, which every user has.
    CServiceHandle hSCM(OpenSCManagerA(NULL, NULL, SC_MANAGER_CONNECT));
    if (!hSCM.IsValid()) {
        *ppszCall = "OpenSCManagerA";
        *pdwError = GetLastError();
        return FALSE;
    }
    CServiceHandle hService(OpenServiceA(hSCM.Get(), pszName, SERVICE_QUERY_CONFIG));
    if (!hService.IsValid()) {
        *ppszCall = "OpenServiceA";
        *pdwError = GetLastError();
        return FALSE;
    }
    return TRUE;
}

BOOL CNTService::ProcessCommandLine(int argc, char** argv)
{
    if (argc < 2) {
        return FALSE;
    }
    const char* pszArg = argv[1];

    if (IsSwitch(pszArg, "-v")) {
        printf("%s Version %d.%d\n", m_szName, m_nMajorVersion, m_nMinorVersion);
        printf("The service is %s installed\n", CheckInstalled() ? "currently" : "not");
        return TRUE;
    }
    if (IsSwitch(pszArg, "-i")) {
        if (!CheckInstalled()) {
            InstallService();
        }
        return TRUE;
    }
    if (IsSwitch(pszArg, "-u")) {
        const char* pszCall = NULL;
        DWORD dwError = ERROR_SUCCESS;
        if (LookUpService(m_szName, &pszCall, &dwError)) {
            RemoveService();
        } else if (dwError != ERROR_SERVICE_DOES_NOT_EXIST) {
            // The service may well be installed: a check that could not tell is a failed
            // removal, not "nothing to do".
            PrintFailure(this, pszCall, dwError);
        }
        return TRUE;
    }
    return FALSE;
}

BOOL CNTService::CheckInstalled()
{
    const char* pszCall = NULL;
    DWORD dwError = ERROR_SUCCESS;
    return LookUpService(m_szName, &pszCall, &dwError);
}

BOOL CNTService::InstallService()
{
    CServiceHandle hSCM(OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS));
    if (!hSCM.IsValid()) {
        PrintFailure(this, "OpenSCManagerA", GetLastError());
        return FALSE;
    }

    // Only a complete, terminated path may be registered: a length of 0 is a failure, and a
    // length that fills the buffer means the path was cut.
    char szFilePath[MAX_PATH];
    DWORD dwLength = GetModuleFileNameA(NULL, szFilePath, MAX_PATH);
    if (dwLength == 0) {
        PrintFailure(this, "GetModuleFileNameA", GetLastError());
        return FALSE;
    }
    if (dwLength >= MAX_PATH) {
        PrintFailure(this, "GetModuleFileNameA", ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // The ANSI form of a path with letters the code page lacks has look-alikes or '?' in their
    // place: it may name another file that exists (C:\Tovrin\ for a folder spelt with a
    // dotless i), so only a path that is the exact form of the Unicode one is registered.
    WCHAR wszFilePath[MAX_PATH];
    DWORD cchWide = GetModuleFileNameW(NULL, wszFilePath, MAX_PATH);
    if (cchWide == 0) {
        PrintFailure(this, "GetModuleFileNameW", GetLastError());
        return FALSE;
    }
    if (cchWide >= MAX_PATH) {
        PrintFailure(this, "GetModuleFileNameW", ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    const char* pszCall = NULL;
    DWORD dwCheck = CheckAnsiForm(wszFilePath, (int)cchWide, szFilePath, &pszCall);
    if (dwCheck == ERROR_NO_UNICODE_TRANSLATION) {
        fprintf(stderr, "%s: the path %s cannot be written in the ANSI code page (error %lu)\n",
                m_szName, szFilePath, (unsigned long)ERROR_NO_UNICODE_TRANSLATION);
        m_status.dwWin32ExitCode = ERROR_NO_UNICODE_TRANSLATION;
        return FALSE;
    }
    if (dwCheck != ERROR_SUCCESS) {
        PrintFailure(this, pszCall, dwCheck);
        return FALSE;
    }
    if (HoldsEnvironmentReference(szFilePath)) {
        fprintf(stderr, "%s: the path %s holds an environment reference (error %lu)\n", m_szName,
                szFilePath, (unsigned long)ERROR_INVALID_NAME);
        m_status.dwWin32ExitCode = ERROR_INVALID_NAME;
        return FALSE;
    }
    if (GetFileAttributesA(szFilePath) == INVALID_FILE_ATTRIBUTES) {
        PrintFailure(this, "GetFileAttributesA", GetLastError());
        return FALSE;
    }

    // The control manager runs the path as a command line, so it is quoted.
    char szQuotedPath[MAX_PATH + 2];
    szQuotedPath[0] = '"';
    memcpy(szQuotedPath + 1, szFilePath, dwLength);
    szQuotedPath[dwLength + 1] = '"';
    szQuotedPath[dwLength + 2] = '\0';

    CServiceHandle hService(CreateServiceA(
        hSCM.Get(), m_szName, m_szName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
        SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, szQuotedPath, NULL, NULL, NULL, NULL, NULL));
    if (!hService.IsValid()) {
        // Another installation made the entry since the look-up: installed, nothing to do.
        DWORD dwError = GetLastError();
        if (dwError != ERROR_SERVICE_EXISTS) {
            PrintFailure(this, "CreateServiceA", dwError);
        }
        return FALSE;
    }

    // The name has at most 63 characters, so the key path always fits.
    char szKey[256];
    strcpy(szKey, c_szEventSourceKey);
    strcat(szKey, m_szName);

    // Creates the key, or opens it when a removal left it behind, and writes its two values.
    // On failure the new service entry stays: only a removal and a new installation complete
    // the registration. The key is closed at the end of its block, before the event is
    // reported.
    {
        CRegKey key;
        LONG lResult = RegCreateKeyA(HKEY_LOCAL_MACHINE, szKey, key.Put());
        if (lResult != ERROR_SUCCESS) {
            PrintIncomplete(this, "RegCreateKeyA", (DWORD)lResult);
            return FALSE;
        }

        // The event log takes the texts from this executable's own message table.
        lResult = RegSetValueExA(key.Get(), "EventMessageFile", 0, REG_EXPAND_SZ,
                                 (const BYTE*)szFilePath, dwLength + 1);
        if (lResult != ERROR_SUCCESS) {
            PrintIncomplete(this, "RegSetValueExA", (DWORD)lResult);
            return FALSE;
        }
        DWORD dwTypes = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
        lResult = RegSetValueExA(key.Get(), "TypesSupported", 0, REG_DWORD, (const BYTE*)&dwTypes,
                                 sizeof(DWORD));
        if (lResult != ERROR_SUCCESS) {
            PrintIncomplete(this, "RegSetValueExA", (DWORD)lResult);
            return FALSE;
        }
    }

    WriteEventLog(EVENTLOG_INFORMATION_TYPE, EVMSG_INSTALLED, m_szName);
    return TRUE;
}

BOOL CNTService::RemoveService()
{
    CServiceHandle hSCM(OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS));
    if (!hSCM.IsValid()) {
        PrintFailure(this, "OpenSCManagerA", GetLastError());
        return FALSE;
    }
    // Another removal may have come first, since the look-up or long before: a service that is
    // gone, or already marked for deletion and going at its stop, leaves nothing to do.
    CServiceHandle hService(OpenServiceA(hSCM.Get(), m_szName, DELETE));
    if (!hService.IsValid()) {
        DWORD dwError = GetLastError();
        if (dwError != ERROR_SERVICE_DOES_NOT_EXIST) {
            PrintFailure(this, "OpenServiceA", dwError);
        }
        return FALSE;
    }

    // A running service is not stopped first: it is deleted once it stops. The event-source
    // key stays for a later installation.
    if (!DeleteService(hService.Get())) {
        DWORD dwError = GetLastError();
        if (dwError != ERROR_SERVICE_MARKED_FOR_DELETE) {
            PrintFailure(this, "DeleteService", dwError);
            WriteEventLog(EVENTLOG_ERROR_TYPE, EVMSG_NOTREMOVED, m_szName);
        }
        return FALSE;
    }
    WriteEventLog(EVENTLOG_INFORMATION_TYPE, EVMSG_REMOVED, m_szName);
    return TRUE;
}
