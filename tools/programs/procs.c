/* procs: lists the processes of the Wine prefix, and ends one on request.
 *
 *   procs               one line per process: "PROC <pid> <exe name>", pid in decimal
 *   procs kill <pid>    TerminateProcess with exit code 1; prints "KILLED <pid>"
 *   procs killat <pid> <exe> <n>
 *                       ends <pid> the same way the moment at least <n> processes named <exe>
 *                       exist, watching the process table without a pause for 30 s at most;
 *                       prints "KILLED <pid> AT <count>" (error 1460, ERROR_TIMEOUT, when they
 *                       never appear)
 *
 * On failure it prints "ERROR <code>" and exits with that Win32 error code. */
#include <windows.h>

#include <tlhelp32.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "svcwatch.h"

static int Fail(void)
{
    DWORD dwError = GetLastError();
    printf("ERROR %lu\n", dwError);
    return (int)dwError;
}

static int List(void)
{
    HANDLE hSnapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (hSnapshot == INVALID_HANDLE_VALUE) {
        return Fail();
    }
    PROCESSENTRY32 pe;
    pe.dwSize = sizeof(pe);
    for (BOOL bMore = Process32First(hSnapshot, &pe); bMore;
         bMore = Process32Next(hSnapshot, &pe)) {
        printf("PROC %lu %s\n", pe.th32ProcessID, pe.szExeFile);
    }
    CloseHandle(hSnapshot);
    return 0;
}

static int Kill(DWORD dwProcessId)
{
    if (!KillProcess(dwProcessId)) {
        return Fail();
    }
    printf("KILLED %lu\n", dwProcessId);
    return 0;
}

static int KillAt(DWORD dwProcessId, const char* pszExe, int nWanted)
{
    DWORD dwStart = GetTickCount();
    int nCount = 0;
    while ((nCount = NamedProcesses(pszExe, 0, NULL, 0)) < nWanted) {
        if (GetTickCount() - dwStart > 30000) {
            SetLastError(ERROR_TIMEOUT);
            return Fail();
        }
    }
    if (!KillProcess(dwProcessId)) {
        return Fail();
    }
    printf("KILLED %lu AT %d\n", dwProcessId, nCount);
    return 0;
}

int main(int argc, char** argv)
{
    if (argc == 5 && strcmp(argv[1], "killat") == 0) {
        return KillAt((DWORD)strtoul(argv[2], NULL, 0), argv[3], atoi(argv[4]));
    }
    if (argc == 1) {
        return List();
    }
    if (argc == 3 && strcmp(argv[1], "kill") == 0) {
        return Kill((DWORD)strtoul(argv[2], NULL, 0));
    }
    fprintf(stderr, "usage: procs [kill <pid> | killat <pid> <exe> <n>]\n");
    return ERROR_INVALID_PARAMETER;
}
