// The configuration load from the registry: the counter settings, the product's install
// directory and the Perl interpreter's path. A problem is reported and never fails the start.
#include "SdrService.h"

#include <string.h>

#include "Handle.h"
#include "KVerror.h"

namespace {

const DWORD cbText = 1024;  // every text destination holds 1024 bytes with its terminator

void Report(const char* pszMessage)
{
    KVerror_OutputToFile("Reruviv Odododo Dedirovi", 777, 1000, 1, pszMessage);
}

}  // namespace

// Reads a text value into the 1024 bytes at pszText and makes sure it is terminated there.
// The registry may hold a REG_SZ without its NUL: it gets one after its last byte. A text that
// leaves no room for the terminator counts as unreadable, like one that does not fit at all.
// So does a text that cannot be a folder of a command line: an empty one would make the
// interpreter's path relative to the root of the current drive, and a double quote (which no
// Windows path holds) would end the quoted path early and pass the rest as options.
// On failure pszText is the empty string, since a failed query leaves the buffer undefined.
BOOL CSdrService::ReadText(HKEY hKey, const char* pszValue, char* pszText)
{
    DWORD dwType = 0;
    DWORD cbData = cbText;
    if (RegQueryValueExA(hKey, pszValue, NULL, &dwType, (LPBYTE)pszText, &cbData) !=
            ERROR_SUCCESS ||
        cbData > cbText) {
        pszText[0] = '\0';
        return FALSE;
    }
    if (memchr(pszText, '\0', cbData) == NULL) {
        if (cbData == cbText) {
            pszText[0] = '\0';
            return FALSE;
        }
        pszText[cbData] = '\0';
    }
    if (pszText[0] == '\0' || strchr(pszText, '"') != NULL) {
        pszText[0] = '\0';
        return FALSE;
    }
    return TRUE;
}

BOOL CSdrService::OnInit()
{
    char szKey[1024];
    DWORD dwType = 0;
    DWORD cbData = 0;
    HKEY hKey = NULL;

    // The service key: the counter's first value (the start type) and its step.
    wsprintfA(szKey, "SYSTEM\\CurrentControlSet\\Services\\%s", m_szName);
    Trace("CSdrService::OnInit(): szKey %s", szKey);
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, szKey, 0, KEY_QUERY_VALUE, &hKey) == ERROR_SUCCESS) {
        CRegKey key(hKey);
        Trace("CSdrService::OnInit(): SUCCESS FOR RegOpenKeyEx for %s", szKey);
        cbData = sizeof(m_dwStart);
        RegQueryValueExA(key.Get(), "Start", NULL, &dwType, (LPBYTE)&m_dwStart, &cbData);
        cbData = sizeof(m_dwInc);
        RegQueryValueExA(key.Get(), "Inc", NULL, &dwType, (LPBYTE)&m_dwInc, &cbData);
    } else {
        Trace("CSdrService::OnInit(): FAILED FOR RegOpenKeyEx  %s", szKey);
        Report("Quenvar Content Manager Service not installed");
    }

    // The product key: the install directory, the scripts' folder and working directory.
    strcpy(szKey, "SOFTWARE\\Tovrin Systems\\Quenvar Content Manager\\UserInfo");
    Trace("CSdrService::OnInit(): szKey  of our scripts -> %s", szKey);
    hKey = NULL;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, szKey, 0, KEY_QUERY_VALUE, &hKey) == ERROR_SUCCESS) {
        CRegKey key(hKey);
        if (ReadText(key.Get(), "InstallPath", m_szInstallDir)) {
            Trace("SDR directory : %s", m_szInstallDir);
        } else {
            Report("Failed to get value for InstallPath for Quenvar Content Manager");
            Trace("Failed to get value for InstallPath for Quenvar Content Manager");
        }
    } else {
        Trace("Quenvar Content Manager not installed");
        Report("Quenvar Content Manager not installed");
    }

    // The Perl key: the interpreter's folder.
    strcpy(szKey, "SOFTWARE\\ActiveWare\\Perl5");
    Trace("CSdrService::OnInit(): szKey  of perl5 -> %s", szKey);
    hKey = NULL;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, szKey, 0, KEY_QUERY_VALUE, &hKey) == ERROR_SUCCESS) {
        CRegKey key(hKey);
        char szBin[1024];
        if (ReadText(key.Get(), "BIN", szBin)) {
            // A BIN text of 1015 characters or more is cut here; the launch refuses the
            // resulting command line as too long.
            wsprintfA(m_szPerlExe, "%s\\%s", szBin, "perl.exe");
            Trace("Perl Bin Path: %s", m_szPerlExe);
            m_bPerlFound = TRUE;
        } else {
            Trace("Failed to get value for ActiveWare Perl5 Bin");
            Report("Failed to get value for ActiveWare Perl5 Bin");
            m_bPerlFound = FALSE;
        }
    } else {
        Trace("ActiveWare Perl5 not installed");
        Report("ActiveWare Perl5 not installed");
    }

    // The dispatcher thread may already read the counter for a status request.
    InterlockedExchange(&m_lCurrent, (LONG)m_dwStart);
    return TRUE;
}
