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
 * never interleave their lines.
 *
 * A script whose file begins with the word "spawn" makes it start one process of its own, as a
 * script's system() or helper would: this executable again, with the command line
 * "<this executable>" --child, which records itself the same way and sleeps too.
 *
 *   fakeperl --records <log>
 * reads a log instead (through perllog.h, the log's one reader) and prints one tab-separated
 * line per complete record: the pid, "script" or "child" (one a script started), "-" or "+"
 * for no title or a title, the title, the working directory and the command line. The demo and
 * the bench's script read the log this way. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "perllog.h"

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

/* The script: the command line's second quoted argument, as the service passes it. */
static BOOL ScriptPath(char* pszPath, size_t cchPath)
{
    const char* psz = strchr(GetCommandLineA(), '"');
    if (psz == NULL || (psz = strchr(psz + 1, '"')) == NULL) {
        return FALSE;
    }
    const char* pszStart = strchr(psz + 1, '"');
    const char* pszEnd = pszStart != NULL ? strchr(pszStart + 1, '"') : NULL;
    if (pszEnd == NULL || (size_t)(pszEnd - pszStart) > cchPath) {
        return FALSE;
    }
    memcpy(pszPath, pszStart + 1, (size_t)(pszEnd - pszStart - 1));
    pszPath[pszEnd - pszStart - 1] = '\0';
    return TRUE;
}

/* Starts this executable again as a child of its own when the script asks for it. */
static void SpawnWhenAsked(void)
{
    char szScript[MAX_PATH + 1];
    char szWord[6] = "";
    if (!ScriptPath(szScript, sizeof(szScript))) {
        return;
    }
    HANDLE hFile = CreateFileA(szScript, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (hFile == INVALID_HANDLE_VALUE) {
        return;
    }
    DWORD cbRead = 0;
    ReadFile(hFile, szWord, 5, &cbRead, NULL);
    CloseHandle(hFile);
    if (cbRead != 5 || memcmp(szWord, "spawn", 5) != 0) {
        return;
    }
    char szSelf[MAX_PATH + 1];
    DWORD cch = GetModuleFileNameA(NULL, szSelf, MAX_PATH);
    if (cch == 0 || cch >= MAX_PATH) {
        return;
    }
    char szLine[MAX_PATH + 16];
    sprintf(szLine, "\"%s\" --child", szSelf);
    STARTUPINFOA si;
    PROCESS_INFORMATION pi;
    memset(&si, 0, sizeof(si));
    si.cb = sizeof(si);
    if (CreateProcessA(NULL, szLine, NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) {
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
}

static int PrintRecords(const char* pszLog)
{
    HANDLE hFile = CreateFileA(pszLog, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (hFile == INVALID_HANDLE_VALUE) {
        return 0; /* no log: no record */
    }
    DWORD cbSize = GetFileSize(hFile, NULL);
    char* pszText = (char*)malloc(cbSize + 1);
    DWORD cb = 0;
    if (pszText == NULL || !ReadFile(hFile, pszText, cbSize, &cb, NULL)) {
        CloseHandle(hFile);
        free(pszText);
        return 1;
    }
    CloseHandle(hFile);
    const char* psz = pszText;
    PERLLOG_RECORD r;
    while (PerlLogNext(&psz, pszText + cb, &r)) {
        printf("%lu\t%s\t%s\t%.*s\t%.*s\t%.*s\n", r.ulPid,
               PerlLogIsScriptsChild(&r) ? "child" : "script", r.pszTitle != NULL ? "+" : "-",
               (int)r.cchTitle, r.pszTitle != NULL ? r.pszTitle : "", (int)r.cchCwd,
               r.pszCwd != NULL ? r.pszCwd : "", (int)r.cchCmdLine,
               r.pszCmdLine != NULL ? r.pszCmdLine : "");
    }
    free(pszText);
    return 0;
}

int main(int argc, char** argv)
{
    if (argc == 3 && strcmp(argv[1], "--records") == 0) {
        return PrintRecords(argv[2]);
    }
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
    SpawnWhenAsked();

    for (;;) {
        Sleep(INFINITE);
    }
}
