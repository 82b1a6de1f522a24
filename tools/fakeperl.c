/* fakeperl: stands in for the Perl interpreter that the service launches.
 *
 * At every start it appends one record to a log file and then sleeps until it is killed.
 * The log is the file named by the environment variable FAKEPERL_LOG, or fakeperl.log beside
 * this executable. A record is a block of tagged lines followed by a blank line:
 *
 *   PID <process id, decimal>
 *   CMDLINE <GetCommandLineA, as given>
 *   CWD <GetCurrentDirectoryA>
 *   TITLE <the lpTitle of GetStartupInfoA>      (absent when lpTitle is NULL)
 *
 * Each record is written with one appending write, so that children started at the same moment
 * never interleave their lines. */
#include <windows.h>

#include <stdio.h>
#include <string.h>

/* Appends `psz` at `*pcch` within `cchMax`; text that does not fit is cut. */
static void Append(char* pszOut, size_t* pcch, size_t cchMax, const char* psz)
{
    while (*psz != '\0' && *pcch + 1 < cchMax) {
        pszOut[(*pcch)++] = *psz++;
    }
    pszOut[*pcch] = '\0';
}

static void AppendLine(char* pszOut, size_t* pcch, size_t cchMax, const char* pszTag,
                       const char* pszValue)
{
    Append(pszOut, pcch, cchMax, pszTag);
    Append(pszOut, pcch, cchMax, " ");
    Append(pszOut, pcch, cchMax, pszValue);
    Append(pszOut, pcch, cchMax, "\r\n");
}

static BOOL LogPath(char* pszPath, DWORD cchPath)
{
    DWORD cch = GetEnvironmentVariableA("FAKEPERL_LOG", pszPath, cchPath);
    if (cch > 0 && cch < cchPath) {
        return TRUE;
    }
    cch = GetModuleFileNameA(NULL, pszPath, cchPath);
    if (cch == 0 || cch >= cchPath) {
        return FALSE;
    }
    char* pszSlash = strrchr(pszPath, '\\');
    if (pszSlash == NULL || (size_t)(pszSlash - pszPath) + sizeof("\\fakeperl.log") > cchPath) {
        return FALSE;
    }
    strcpy(pszSlash + 1, "fakeperl.log");
    return TRUE;
}

static void WriteRecord(const char* pszPath, const char* pszRecord, DWORD cbRecord)
{
    /* Another child may hold the file open for its own write for a moment. */
    for (int nTry = 0; nTry < 200; nTry++) {
        HANDLE hFile = CreateFileA(pszPath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   NULL, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
        if (hFile != INVALID_HANDLE_VALUE) {
            DWORD cbWritten = 0;
            WriteFile(hFile, pszRecord, cbRecord, &cbWritten, NULL);
            CloseHandle(hFile);
            return;
        }
        Sleep(10);
    }
}

int main(void)
{
    static char szRecord[16384];
    size_t cch = 0;
    char szNumber[16];
    char szDir[MAX_PATH + 1];
    STARTUPINFOA si;

    sprintf(szNumber, "%lu", GetCurrentProcessId());
    AppendLine(szRecord, &cch, sizeof(szRecord), "PID", szNumber);
    AppendLine(szRecord, &cch, sizeof(szRecord), "CMDLINE", GetCommandLineA());
    DWORD cchDir = GetCurrentDirectoryA(sizeof(szDir), szDir);
    if (cchDir == 0 || cchDir >= sizeof(szDir)) {
        szDir[0] = '\0';
    }
    AppendLine(szRecord, &cch, sizeof(szRecord), "CWD", szDir);
    memset(&si, 0, sizeof(si));
    si.cb = sizeof(si);
    GetStartupInfoA(&si);
    if (si.lpTitle != NULL) {
        AppendLine(szRecord, &cch, sizeof(szRecord), "TITLE", si.lpTitle);
    }
    Append(szRecord, &cch, sizeof(szRecord), "\r\n");

    char szPath[MAX_PATH];
    if (LogPath(szPath, sizeof(szPath))) {
        WriteRecord(szPath, szRecord, (DWORD)cch);
    }

    for (;;) {
        Sleep(INFINITE);
    }
}
