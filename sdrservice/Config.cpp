// The configuration load from the registry: the counter settings, the product's install
// directory and the Perl interpreter's path. A problem is reported and never fails the start.
#include "SdrService.h"

#include <string.h>

#include "Handle.h"

namespace {

const DWORD cbText = 1024;  // every text destination holds 1024 bytes with its terminator

BOOL IsDriveLetter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A folder text names a place on its own only as a drive letter, a colon and a backslash
// ("C:\..."), or as a share: two backslashes, a server, a backslash and a share name, neither
// empty. Anything else is refused: "C:Perl", "Perl\bin" and "..\Perl" are taken relative to the
// service's current drive and folder, the system folder, and would run some other program as
// LocalSystem; "C:/Perl" goes with them rather than rest on each reader's view of a forward
// slash; and a server "?" or "." ("\\?\C:\...", "\\.\...") opens a device namespace.
BOOL IsAbsoluteFolder(const char* psz)
{
    if (IsDriveLetter(psz[0]) && psz[1] == ':' && psz[2] == '\\') {
        return TRUE;
    }
    if (psz[0] != '\\' || psz[1] != '\\') {
        return FALSE;
    }
    const char* pszServer = psz + 2;
    const char* pszEnd = strchr(pszServer, '\\');
    if (pszEnd == NULL || pszEnd == pszServer) {
        return FALSE;
    }
    if (pszEnd - pszServer == 1 && (pszServer[0] == '?' || pszServer[0] == '.')) {
        return FALSE;
    }
    return pszEnd[1] != '\0' && pszEnd[1] != '\\';
}

}  // namespace

// Reads a folder text into the 1024 bytes at pszText and makes sure it is terminated there.
// The registry may hold a REG_SZ without its NUL: it gets one after its last byte. A text that
// leaves no room for the terminator counts as unreadable, like one that does not fit at all.
// So does a text that cannot be a folder of a command line: an empty or relative one would be
// taken from the service's current drive and folder, and a double quote (which no Windows path
// holds) would end the quoted path early and pass the rest as options.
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
    if (!IsAbsoluteFolder(pszText) || strchr(pszText, '"') != NULL) {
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

    // The service key: the counter's first value (the start type) and its step. With a name
    // of at most 63 characters the path is under 100 characters. Each key's owner lives in a
    // block of its own, so that each key is closed before the next is opened.
    wsprintfA(szKey, "SYSTEM\\CurrentControlSet\\Services\\%s", m_szName);
    Trace("CSdrService::OnInit(): szKey %s", szKey);
    {
        CRegKey key;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, szKey, 0, KEY_QUERY_VALUE, key.Put()) ==
            ERROR_SUCCESS) {
            Trace("CSdrService::OnInit(): SUCCESS FOR RegOpenKeyEx for %s", szKey);
            cbData = sizeof(m_dwStart);
            RegQueryValueExA(key.Get(), "Start", NULL, &dwType, (LPBYTE)&m_dwStart, &cbData);
            cbData = sizeof(m_dwInc);
            RegQueryValueExA(key.Get(), "Inc", NULL, &dwType, (LPBYTE)&m_dwInc, &cbData);
        } else {
            Trace("CSdrService::OnInit(): FAILED FOR RegOpenKeyEx  %s", szKey);
            Report("Quenvar Content Manager Service not installed");
        }
    }

    // The product key: the install directory, the scripts' folder and working directory.
    strcpy(szKey, "SOFTWARE\\Tovrin Systems\\Quenvar Content Manager\\UserInfo");
    Trace("CSdrService::OnInit(): szKey  of our scripts -> %s", szKey);
    {
        CRegKey key;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, szKey, 0, KEY_QUERY_VALUE, key.Put()) ==
            ERROR_SUCCESS) {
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
    }

    // The Perl key: the interpreter's folder.
    strcpy(szKey, "SOFTWARE\\ActiveWare\\Perl5");
    Trace("CSdrService::OnInit(): szKey  of perl5 -> %s", szKey);
    {
        CRegKey key;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, szKey, 0, KEY_QUERY_VALUE, key.Put()) ==
            ERROR_SUCCESS) {
            // The interpreter's path is the BIN text, a backslash and "perl.exe": a text of
            // more than 1014 characters would not fit m_szPerlExe with its terminator, and
            // wsprintfA is not to be trusted to stop at its limit, so such a text is a failed
            // read of BIN.
            char szBin[1024];
            if (ReadText(key.Get(), "BIN", szBin) &&
                strlen(szBin) + sizeof("\\perl.exe") <= sizeof(m_szPerlExe)) {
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
    }

    // The dispatcher thread may already read the counter for a status request.
    InterlockedExchange(&m_lCurrent, (LONG)m_dwStart);
    return TRUE;
}
