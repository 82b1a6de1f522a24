/* svcwatch: what the Windows tools share to watch a service under the control manager and
 * the processes it starts: a millisecond clock, the service's status, the perl.exe processes
 * of the machine, the end of a process from outside, and a seeded random sequence. Header
 * only: each program gets its own static copy. A program that uses the clock calls
 * QueryPerformanceFrequency(&g_liFrequency) first thing in main. */
#ifndef TOVRIN_TOOLS_SVCWATCH_H
#define TOVRIN_TOOLS_SVCWATCH_H

#include <windows.h>

#include <tlhelp32.h>

#include <stdio.h>

/* The performance counter's ticks per second, set once by main. */
static LARGE_INTEGER g_liFrequency;

/* The state of the seeded sequence of Random; never 0. */
static DWORD g_dwRandom = 1;

/* The performance counter in milliseconds. */
static inline double NowMs(void)
{
    LARGE_INTEGER li;
    QueryPerformanceCounter(&li);
    return (double)li.QuadPart * 1000.0 / (double)g_liFrequency.QuadPart;
}

/* xorshift32: the same seed gives the same run. */
static inline DWORD Random(void)
{
    g_dwRandom ^= g_dwRandom << 13;
    g_dwRandom ^= g_dwRandom >> 17;
    g_dwRandom ^= g_dwRandom << 5;
    return g_dwRandom;
}

/* The qsort order of doubles, smallest first. */
static inline int CompareDoubles(const void* pv1, const void* pv2)
{
    double d1 = *(const double*)pv1;
    double d2 = *(const double*)pv2;
    return d1 < d2 ? -1 : d1 > d2 ? 1 : 0;
}

/* The name of a SERVICE_* state without its prefix, "?" for an unknown one. */
static inline const char* StateName(DWORD dwState)
{
    static const char* const s_rgszNames[] = {
        "?",       "STOPPED",          "START_PENDING", "STOP_PENDING",
        "RUNNING", "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};
    return dwState < sizeof(s_rgszNames) / sizeof(s_rgszNames[0]) ? s_rgszNames[dwState] : "?";
}

/* The service's status with its process id; FALSE when the query failed. */
static inline BOOL Query(SC_HANDLE hService, SERVICE_STATUS_PROCESS* pStatus)
{
    DWORD cbNeeded = 0;
    return QueryServiceStatusEx(hService, SC_STATUS_PROCESS_INFO, (LPBYTE)pStatus, sizeof(*pStatus),
                                &cbNeeded);
}

/* Counts the processes of image `pszExe` (only `dwParent`'s children unless 0), pids into
 * `rgdwPids`; -1 when the process table cannot be read. */
static inline int NamedProcesses(const char* pszExe, DWORD dwParent, DWORD* rgdwPids, int cMax)
{
    HANDLE hSnapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (hSnapshot == INVALID_HANDLE_VALUE) {
        return -1;
    }
    int c = 0;
    PROCESSENTRY32 pe;
    pe.dwSize = sizeof(pe);
    for (BOOL bMore = Process32First(hSnapshot, &pe); bMore;
         bMore = Process32Next(hSnapshot, &pe)) {
        if (lstrcmpiA(pe.szExeFile, pszExe) == 0 &&
            (dwParent == 0 || pe.th32ParentProcessID == dwParent)) {
            if (c < cMax && rgdwPids != NULL) {
                rgdwPids[c] = pe.th32ProcessID;
            }
            c++;
        }
    }
    CloseHandle(hSnapshot);
    return c;
}

/* Counts perl.exe processes (only `dwParent`'s children unless 0), pids into `rgdwPids`. */
static inline int PerlProcesses(DWORD dwParent, DWORD* rgdwPids, int cMax)
{
    return NamedProcesses("perl.exe", dwParent, rgdwPids, cMax);
}

/* Ends a process from outside with exit code 1 and waits up to 5 s for its end; FALSE, with the
 * last error, when it cannot be opened or terminated. */
static inline BOOL KillProcess(DWORD dwPid)
{
    HANDLE hProcess = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, dwPid);
    if (hProcess == NULL) {
        return FALSE;
    }
    if (!TerminateProcess(hProcess, 1)) {
        DWORD dwError = GetLastError();
        CloseHandle(hProcess);
        SetLastError(dwError);
        return FALSE;
    }
    WaitForSingleObject(hProcess, 5000);
    CloseHandle(hProcess);
    return TRUE;
}

#endif
