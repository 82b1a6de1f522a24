// The configuration load from the registry: the counter settings, the product's install
// directory and the Perl interpreter's path. A problem is reported and never fails the start.
#include "SdrService.h"

#include <string.h>

#include "AnsiText.h"
#include "Handle.h"

namespace {

const DWORD cbText = 1024;      // every text destination holds 1024 bytes with its terminator
const DWORD cbWideText = 2048;  // the same text's Unicode form: 1024 UTF-16 units

BOOL IsTextType(DWORD dwType)
{
    return dwType == REG_SZ || dwType == REG_EXPAND_SZ || dwType == REG_MULTI_SZ;
}

// The ANSI read converts a stored text with best fit, so a letter the code page lacks comes
// back as a look-alike or '?': a BIN "C:\Perl5\bin" whose l is the Polish l with a stroke
// would run C:\Perl5\bin\perl.exe. The text is read again in Unicode, and the ANSI one is used
// only when it is that text's exact form.
BOOL IsExactText(HKEY hKey, const char* pszValue, const char* pszText)
{
    // The value names are ASCII: each letter is its own UTF-16 unit.
    WCHAR wszValue[32];
    int i = 0;
    for (; pszValue[i] != '\0' && i < 31; i++) {
        wszValue[i] = (WCHAR)(unsigned char)pszValue[i];
    }
    wszValue[i] = 0;

    WCHAR wszText[cbWideText / sizeof(WCHAR)];
    DWORD dwType = 0;
    DWORD cbData = cbWideText;
    if (RegQueryValueExW(hKey, wszValue, NULL, &dwType, (LPBYTE)wszText, &cbData) !=
            ERROR_SUCCESS ||
        cbData > cbWideText || !IsTextType(dwType)) {
        return FALSE;
    }
    // A Unicode text has whole units: an odd size is no text the ANSI read could have
    // converted. The text ends at its first NUL, or at its last unit when it has none: the
    // Unicode read adds no terminator.
    if (cbData % sizeof(WCHAR) != 0) {
        return FALSE;
    }
    const int cchData = (int)(cbData / sizeof(WCHAR));
    int cchText = 0;
    while (cchText < cchData && wszText[cchText] != 0) {
        cchText++;
    }
    const char* pszCall = NULL;
    return CheckAnsiForm(wszText, cchText, pszText, &pszCall) == ERROR_SUCCESS;
}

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
// A text stored as a text type is also read in Unicode and must be that text's exact ANSI form.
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
    if (!IsAbsoluteFolder(pszText) || strchr(pszText, '"') != NULL ||
        (IsTextType(dwType) && !IsExactText(hKey, pszValue, pszText))) {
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
            // A read that did not answer ERROR_SUCCESS leaves its buffer undefined (a value
            // longer than four bytes gives ERROR_MORE_DATA): the field keeps its default. A
            // shorter value read whole overwrites only its own bytes of it.
            DWORD dwValue = m_dwStart;
            cbData = sizeof(dwValue);
            if (RegQueryValueExA(key.Get(), "Start", NULL, &dwType, (LPBYTE)&dwValue, &cbData) ==
                ERROR_SUCCESS) {
                m_dwStart = dwValue;
            }
            dwValue = m_dwInc;
            cbData = sizeof(dwValue);
            if (RegQueryValueExA(key.Get(), "Inc", NULL, &dwType, (LPBYTE)&dwValue, &cbData) ==
                ERROR_SUCCESS) {
                m_dwInc = dwValue;
            }
        } else {
            Trace("CSdrService::OnInit(): FAILED FOR RegOpenKeyEx  %s", szKey);
            LogError("Quenvar Content Manager Service not installed");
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
                LogError("Failed to get value for InstallPath for Quenvar Content Manager");
                Trace("Failed to get value for InstallPath for Quenvar Content Manager");
            }
        } else {
            Trace("Quenvar Content Manager not installed");
            LogError("Quenvar Content Manager not installed");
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
                LogError("Failed to get value for ActiveWare Perl5 Bin");
                m_bPerlFound = FALSE;
            }
        } else {
            Trace("ActiveWare Perl5 not installed");
            LogError("ActiveWare Perl5 not installed");
        }
    }

    // The dispatcher thread may already read the counter for a status request.
    InterlockedExchange(&m_lCurrent, (LONG)m_dwStart);
    return TRUE;
}
