// KVERROR.dll: appends each report as one line to KVERROR.log beside the library.
#define KVERROR_BUILD
#include "KVerror.h"

namespace {

HMODULE g_hModule = NULL;

// Appends `psz` to `pszOut` at `*pcch`, within `cchMax` characters and the terminator.
void Append(char* pszOut, int* pcch, int cchMax, const char* psz)
{
    while (psz != NULL && *psz != '\0' && *pcch < cchMax) {
        pszOut[(*pcch)++] = *psz++;
    }
    pszOut[*pcch] = '\0';
}

BOOL LogPath(char* pszPath, DWORD cchPath)
{
    DWORD cch = GetModuleFileNameA(g_hModule, pszPath, cchPath);
    if (cch == 0 || cch >= cchPath) {
        return FALSE;
    }
    char* pszSlash = NULL;
    for (char* p = pszPath; *p != '\0'; ++p) {
        if (*p == '\\' || *p == '/') {
            pszSlash = p;
        }
    }
    if (pszSlash == NULL || (DWORD)(pszSlash - pszPath) + 1 + sizeof("KVERROR.log") > cchPath) {
        return FALSE;
    }
    lstrcpyA(pszSlash + 1, "KVERROR.log");
    return TRUE;
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD dwReason, LPVOID /*lpReserved*/)
{
    if (dwReason == DLL_PROCESS_ATTACH) {
        g_hModule = hinstDLL;
        DisableThreadLibraryCalls(hinstDLL);
    }
    return TRUE;
}

// One line a report: the local time to the millisecond, the reporting process's id, the source,
// the three numbers and the message, separated by tabs. The time tells an operator when the
// failure happened; the id which run of the service it came from.
extern "C" void WINAPI KVerror_OutputToFile(const char* pszSource, int nCode, int nLevel,
                                            int nCount, const char* pszMessage)
{
    DWORD dwLastError = GetLastError();

    char szPath[MAX_PATH];
    if (LogPath(szPath, MAX_PATH)) {
        char szLine[4096];
        char szNumbers[48];
        char szStamp[64];
        int cch = 0;
        const int cchMax = (int)sizeof(szLine) - 3;  // room for CR LF and the terminator
        SYSTEMTIME st;
        GetLocalTime(&st);
        wsprintfA(szStamp, "%04u-%02u-%02u %02u:%02u:%02u.%03u\t%lu\t", st.wYear, st.wMonth,
                  st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds,
                  (unsigned long)GetCurrentProcessId());
        wsprintfA(szNumbers, "\t%d\t%d\t%d\t", nCode, nLevel, nCount);
        Append(szLine, &cch, cchMax, szStamp);
        Append(szLine, &cch, cchMax, pszSource);
        Append(szLine, &cch, cchMax, szNumbers);
        Append(szLine, &cch, cchMax, pszMessage);
        szLine[cch++] = '\r';
        szLine[cch++] = '\n';
        szLine[cch] = '\0';

        HANDLE hFile = CreateFileA(szPath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   NULL, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
        if (hFile != INVALID_HANDLE_VALUE) {
            DWORD cbWritten = 0;
            WriteFile(hFile, szLine, (DWORD)cch, &cbWritten, NULL);
            CloseHandle(hFile);
        }
    }

    SetLastError(dwLastError);
}
