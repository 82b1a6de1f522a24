/* soak: drives a service through its life under the control manager and shows what each start
 * and stop left behind. Times come from QueryPerformanceCounter, in milliseconds.
 *
 *   soak start <name> [<children>]   starts the service and prints each state it passes
 *                                    through, until SERVICE_RUNNING; with <children>, then
 *                                    waits until the service process has that many perl.exe
 *                                    children and prints their pids
 *   soak stop <name>                 sends the stop request, prints each state until
 *                                    SERVICE_STOPPED, waits for the service process to end,
 *                                    and counts the perl.exe processes still alive
 *   soak run <name> <cycles> <seed> [<perl log>]
 *                                    start/stop cycles with the stop at a random moment
 *
 * Lines of start and stop: "+<ms> <STATE> pid <n>" for each state seen, then a closing line:
 * "CHILDREN <n> +<ms> pids <p>..." for start, "ENDED +<ms>" and "PERL ALIVE <n>" for stop.
 *
 * run: any perl.exe already running is killed first. Each cycle starts the service, waits for
 * SERVICE_RUNNING, and sends the stop at a moment of one of four kinds, in a shuffled rotation
 * so that each gets a quarter of the cycles:
 *   right-after   as soon as SERVICE_RUNNING is seen
 *   first-pause   100 to 1800 ms after it, while the first 2000 ms pause runs
 *   launch-pass   1900 to 2150 ms after it, around the pass that launches the scripts
 *   long-after    3000 to 8000 ms after it
 * Then it waits for SERVICE_STOPPED (10 s at most), for the service process to end, and for
 * every process the cycle made to be gone (2 s at most): the perl.exe children and whatever
 * they started (consoles, their own children), counted as every process that was not there
 * when the run began; and prints one line:
 *   cycle <i>/<n> <kind> stop at +<ms> ms -> <STATE> in <ms> ms (pause left <ms> ms)
 *     exit <code> launched <n> perl alive <n> left <n> [(<exe> <exe>...)]
 * "launched" counts the scripts' records added to <perl log> during the cycle ("-" without a
 * log), not those of the children the scripts started. "pause left" is what remained of the pass under way at the request:
 * passes are taken to begin at SERVICE_RUNNING and, once the three scripts are there, at the
 * moment the third one appeared.
 * A service that does not reach SERVICE_STOPPED is stuck: its process is killed. A process the
 * cycle left alive (perl.exe or any other) is an orphan: it is killed too. The summary closes
 * the run, and the exit code is 0 only when no cycle was stuck, left an orphan, ended with a
 * nonzero exit code, or missed its launch (a long-after stop with fewer than three scripts
 * launched). */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "perllog.h"
#include "svcwatch.h"

#define PASS_MS 2000.0
#define STOP_TIMEOUT_MS 10000.0
#define START_TIMEOUT_MS 30000.0
#define ORPHAN_GRACE_MS 2000.0
#define MAX_CYCLES 100000
#define MAX_PIDS 64

/* Polls for `dwState` up to `dTimeoutMs`, printing changes since `dOrigin` when `bPrint`. */
static BOOL WaitState(SC_HANDLE hService, DWORD dwState, double dOrigin, double dTimeoutMs,
                      BOOL bPrint, SERVICE_STATUS_PROCESS* pStatus, double* pdReached)
{
    DWORD dwLast = 0;
    DWORD dwLastPid = 0;
    double dStart = NowMs();
    for (;;) {
        if (!Query(hService, pStatus)) {
            return FALSE;
        }
        double dNow = NowMs();
        if (bPrint && (pStatus->dwCurrentState != dwLast || pStatus->dwProcessId != dwLastPid)) {
            printf("+%.0f %s pid %lu\n", dNow - dOrigin, StateName(pStatus->dwCurrentState),
                   pStatus->dwProcessId);
            fflush(stdout);
        }
        dwLast = pStatus->dwCurrentState;
        dwLastPid = pStatus->dwProcessId;
        if (pStatus->dwCurrentState == dwState) {
            *pdReached = dNow;
            return TRUE;
        }
        if (dNow - dStart >= dTimeoutMs) {
            return FALSE;
        }
        Sleep(1);
    }
}

/* Waits up to `dGraceMs` for every perl.exe to be gone; returns how many are left. */
static int PerlLeftAfter(double dGraceMs)
{
    double dStart = NowMs();
    int c;
    while ((c = PerlProcesses(0, NULL, 0)) > 0 && NowMs() - dStart < dGraceMs) {
        Sleep(10);
    }
    return c;
}

/* The processes of the machine when the run began; the soak's own among them. */
static DWORD g_rgdwBaseline[MAX_PIDS * 4];
static int g_cBaseline;

static BOOL InBaseline(DWORD dwPid)
{
    for (int i = 0; i < g_cBaseline; i++) {
        if (g_rgdwBaseline[i] == dwPid) {
            return TRUE;
        }
    }
    return FALSE;
}

static void TakeBaseline(void)
{
    g_cBaseline = 0;
    HANDLE hSnapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (hSnapshot == INVALID_HANDLE_VALUE) {
        return;
    }
    PROCESSENTRY32 pe;
    pe.dwSize = sizeof(pe);
    for (BOOL bMore = Process32First(hSnapshot, &pe); bMore;
         bMore = Process32Next(hSnapshot, &pe)) {
        if (g_cBaseline < (int)(sizeof(g_rgdwBaseline) / sizeof(g_rgdwBaseline[0]))) {
            g_rgdwBaseline[g_cBaseline++] = pe.th32ProcessID;
        }
    }
    CloseHandle(hSnapshot);
}

/* The processes that were not there when the run began: their pids and, in `pszNames` (of
 * `cchNames`), their file names separated by blanks. */
static int NewProcesses(DWORD* rgdwPids, int cMax, char* pszNames, size_t cchNames)
{
    HANDLE hSnapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (pszNames != NULL && cchNames > 0) {
        pszNames[0] = '\0';
    }
    if (hSnapshot == INVALID_HANDLE_VALUE) {
        return -1;
    }
    int c = 0;
    PROCESSENTRY32 pe;
    pe.dwSize = sizeof(pe);
    for (BOOL bMore = Process32First(hSnapshot, &pe); bMore;
         bMore = Process32Next(hSnapshot, &pe)) {
        if (InBaseline(pe.th32ProcessID)) {
            continue;
        }
        if (c < cMax && rgdwPids != NULL) {
            rgdwPids[c] = pe.th32ProcessID;
        }
        c++;
        if (pszNames != NULL && strlen(pszNames) + strlen(pe.szExeFile) + 2 < cchNames) {
            if (pszNames[0] != '\0') {
                strcat(pszNames, " ");
            }
            strcat(pszNames, pe.szExeFile);
        }
    }
    CloseHandle(hSnapshot);
    return c;
}

/* Waits up to `dGraceMs` for every process the cycle made to be gone; returns how many are
 * left, with their names. */
static int LeftAfter(double dGraceMs, char* pszNames, size_t cchNames)
{
    double dStart = NowMs();
    int c;
    while ((c = NewProcesses(NULL, 0, pszNames, cchNames)) > 0 && NowMs() - dStart < dGraceMs) {
        Sleep(10);
    }
    return c;
}

static void KillNewProcesses(void)
{
    DWORD rgdwPids[MAX_PIDS];
    int c = NewProcesses(rgdwPids, MAX_PIDS, NULL, 0);
    for (int i = 0; i < c && i < MAX_PIDS; i++) {
        KillProcess(rgdwPids[i]);
    }
}

static void KillAllPerl(void)
{
    DWORD rgdwPids[MAX_PIDS];
    int c = PerlProcesses(0, rgdwPids, MAX_PIDS);
    for (int i = 0; i < c && i < MAX_PIDS; i++) {
        KillProcess(rgdwPids[i]);
    }
}

/* The scripts' records in the stand-in interpreter's log, not those of the children the scripts
 * started of their own. */
static int PerlLogRecords(const char* pszLog)
{
    static char s_rgch[1 << 20];
    HANDLE hFile = CreateFileA(pszLog, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (hFile == INVALID_HANDLE_VALUE) {
        return 0;
    }
    DWORD cb = 0;
    BOOL bRead = ReadFile(hFile, s_rgch, sizeof(s_rgch), &cb, NULL);
    CloseHandle(hFile);
    int c = 0;
    const char* psz = s_rgch;
    PERLLOG_RECORD record;
    while (bRead && PerlLogNext(&psz, s_rgch + cb, &record)) {
        c += PerlLogIsScriptsChild(&record) ? 0 : 1;
    }
    return c;
}

static int Fail(const char* pszWhat)
{
    DWORD dwError = GetLastError();
    printf("ERROR %lu %s\n", dwError, pszWhat);
    return dwError != 0 ? (int)dwError : 1;
}

static int Start(SC_HANDLE hService, int cChildren)
{
    SERVICE_STATUS_PROCESS status;
    double dOrigin = NowMs();
    if (!StartServiceA(hService, 0, NULL)) {
        return Fail("StartServiceA");
    }
    double dRunning = 0;
    if (!WaitState(hService, SERVICE_RUNNING, dOrigin, START_TIMEOUT_MS, TRUE, &status,
                   &dRunning)) {
        printf("ERROR 0 no SERVICE_RUNNING within %.0f ms\n", START_TIMEOUT_MS);
        return 1;
    }
    if (cChildren <= 0) {
        return 0;
    }
    DWORD rgdwPids[MAX_PIDS];
    int c = 0;
    while ((c = PerlProcesses(status.dwProcessId, rgdwPids, MAX_PIDS)) < cChildren) {
        if (NowMs() - dRunning >= START_TIMEOUT_MS) {
            printf("ERROR 0 %d of %d children within %.0f ms\n", c, cChildren, START_TIMEOUT_MS);
            return 1;
        }
        Sleep(5);
    }
    printf("CHILDREN %d +%.0f pids", c, NowMs() - dOrigin);
    for (int i = 0; i < c && i < MAX_PIDS; i++) {
        printf(" %lu", rgdwPids[i]);
    }
    printf("\n");
    return 0;
}

static int Stop(SC_HANDLE hService)
{
    SERVICE_STATUS_PROCESS status;
    if (!Query(hService, &status)) {
        return Fail("QueryServiceStatusEx");
    }
    HANDLE hProcess = OpenProcess(SYNCHRONIZE, FALSE, status.dwProcessId);
    double dOrigin = NowMs();
    SERVICE_STATUS ss;
    if (!ControlService(hService, SERVICE_CONTROL_STOP, &ss)) {
        int nResult = Fail("ControlService");
        if (hProcess != NULL) {
            CloseHandle(hProcess);
        }
        return nResult;
    }
    printf("+%.0f %s (the stop request returned)\n", NowMs() - dOrigin,
           StateName(ss.dwCurrentState));
    double dStopped = 0;
    BOOL bStopped =
        WaitState(hService, SERVICE_STOPPED, dOrigin, STOP_TIMEOUT_MS, TRUE, &status, &dStopped);
    if (hProcess != NULL) {
        if (WaitForSingleObject(hProcess, 10000) == WAIT_OBJECT_0) {
            printf("ENDED +%.0f\n", NowMs() - dOrigin);
        }
        CloseHandle(hProcess);
    }
    printf("EXIT %lu\n", status.dwWin32ExitCode);
    printf("PERL ALIVE %d\n", PerlLeftAfter(ORPHAN_GRACE_MS));
    if (!bStopped) {
        printf("ERROR 0 no SERVICE_STOPPED within %.0f ms\n", STOP_TIMEOUT_MS);
        return 1;
    }
    return 0;
}

/* ---- run ---------------------------------------------------------------------------------- */

enum { kRightAfter, kFirstPause, kLaunchPass, kLongAfter, kKinds };

static const char* const g_rgszKinds[kKinds] = {"right-after", "first-pause", "launch-pass",
                                                "long-after"};
static const int g_rgnDelayMin[kKinds] = {0, 100, 1900, 3000};
static const int g_rgnDelayMax[kKinds] = {0, 1800, 2150, 8000};

typedef struct {
    int nKind;
    double dStopMs;
    double dPauseLeftMs;
    BOOL bStuck;
    int cOrphans;
    BOOL bMissedLaunch;
    DWORD dwExit;
} CYCLE;

/* Median and worst of `c` values (sorted in place). */
static void MedianWorst(double* rgd, int c, double* pdMedian, double* pdWorst)
{
    if (c == 0) {
        *pdMedian = *pdWorst = 0;
        return;
    }
    qsort(rgd, (size_t)c, sizeof(double), CompareDoubles);
    *pdMedian = c % 2 == 1 ? rgd[c / 2] : (rgd[c / 2 - 1] + rgd[c / 2]) / 2;
    *pdWorst = rgd[c - 1];
}

/* One cycle; prints its line and fills *pCycle. */
static void RunCycle(SC_HANDLE hService, int iCycle, int cCycles, int nKind, const char* pszLog,
                     CYCLE* pCycle)
{
    memset(pCycle, 0, sizeof(*pCycle));
    pCycle->nKind = nKind;
    int cLogBefore = pszLog != NULL ? PerlLogRecords(pszLog) : 0;
    SERVICE_STATUS_PROCESS status;
    double dRunning = 0;
    double dStart = NowMs();
    if (!StartServiceA(hService, 0, NULL) ||
        !WaitState(hService, SERVICE_RUNNING, dStart, START_TIMEOUT_MS, FALSE, &status,
                   &dRunning)) {
        DWORD dwError = GetLastError();
        Query(hService, &status);
        printf("cycle %d/%d %s: no SERVICE_RUNNING (error %lu, state %s)\n", iCycle, cCycles,
               g_rgszKinds[nKind], dwError, StateName(status.dwCurrentState));
        pCycle->bStuck = TRUE;
        if (status.dwProcessId != 0) {
            KillProcess(status.dwProcessId);
        }
        WaitState(hService, SERVICE_STOPPED, dStart, STOP_TIMEOUT_MS, FALSE, &status, &dRunning);
        KillAllPerl();
        return;
    }
    DWORD dwPid = status.dwProcessId;
    HANDLE hProcess = OpenProcess(SYNCHRONIZE, FALSE, dwPid);

    /* Wait for the moment of the stop, noting when the third script appears: the launch step
     * ends there, and the next pause begins. */
    int nSpan = g_rgnDelayMax[nKind] - g_rgnDelayMin[nKind];
    double dDelay = g_rgnDelayMin[nKind] + (nSpan > 0 ? (double)(Random() % (DWORD)nSpan) : 0.0);
    double dLaunch = 0;
    while (NowMs() - dRunning < dDelay) {
        if (dLaunch == 0 && PerlProcesses(dwPid, NULL, 0) >= 3) {
            dLaunch = NowMs();
        }
        Sleep(nKind == kLaunchPass ? 1 : 5);
    }

    double dRequest = NowMs();
    SERVICE_STATUS ss;
    BOOL bSent = ControlService(hService, SERVICE_CONTROL_STOP, &ss);
    DWORD dwSendError = bSent ? 0 : GetLastError();
    double dStopped = 0;
    BOOL bStopped =
        WaitState(hService, SERVICE_STOPPED, dRequest, STOP_TIMEOUT_MS, FALSE, &status, &dStopped);
    pCycle->dStopMs = (bStopped ? dStopped : NowMs()) - dRequest;
    double dBoundary = dLaunch != 0 ? dLaunch : dRunning;
    double dSince = dRequest - dBoundary;
    while (dSince >= PASS_MS) {
        dSince -= PASS_MS;
    }
    pCycle->dPauseLeftMs = PASS_MS - dSince;
    pCycle->dwExit = status.dwWin32ExitCode;

    if (!bStopped) {
        pCycle->bStuck = TRUE;
        KillProcess(dwPid);
        WaitState(hService, SERVICE_STOPPED, dRequest, STOP_TIMEOUT_MS, FALSE, &status, &dStopped);
    }
    if (hProcess != NULL) {
        if (WaitForSingleObject(hProcess, 10000) != WAIT_OBJECT_0) {
            pCycle->bStuck = TRUE;
            KillProcess(dwPid);
        }
        CloseHandle(hProcess);
    }
    char szLeft[512];
    pCycle->cOrphans = LeftAfter(ORPHAN_GRACE_MS, szLeft, sizeof(szLeft));
    int cPerl = PerlProcesses(0, NULL, 0);
    if (pCycle->cOrphans > 0) {
        KillNewProcesses();
    }

    char szLaunched[16] = "-";
    if (pszLog != NULL) {
        int cLaunched = PerlLogRecords(pszLog) - cLogBefore;
        sprintf(szLaunched, "%d", cLaunched);
        pCycle->bMissedLaunch = nKind == kLongAfter && cLaunched < 3;
    }
    printf(
        "cycle %d/%d %s stop at +%.0f ms -> %s in %.0f ms (pause left %.0f ms) exit %lu "
        "launched %s perl alive %d left %d",
        iCycle, cCycles, g_rgszKinds[nKind], dRequest - dRunning,
        bStopped ? "STOPPED" : StateName(status.dwCurrentState), pCycle->dStopMs,
        pCycle->dPauseLeftMs, pCycle->dwExit, szLaunched, cPerl, pCycle->cOrphans);
    if (pCycle->cOrphans > 0) {
        printf(" (%s)", szLeft);
    }
    if (!bSent) {
        printf(" (the stop request failed: error %lu)", dwSendError);
    }
    if (pCycle->bStuck) {
        printf(" STUCK");
    }
    if (pCycle->bMissedLaunch) {
        printf(" MISSED LAUNCH");
    }
    printf("\n");
    fflush(stdout);
}

static int Run(SC_HANDLE hService, int cCycles, DWORD dwSeed, const char* pszLog)
{
    static CYCLE s_rgCycles[MAX_CYCLES];
    static double s_rgd[MAX_CYCLES];
    g_dwRandom = dwSeed != 0 ? dwSeed : 1;
    printf("soak: %d cycles, seed %lu\n", cCycles, dwSeed);
    KillAllPerl();
    TakeBaseline();

    int rgnOrder[kKinds] = {kRightAfter, kFirstPause, kLaunchPass, kLongAfter};
    for (int i = 0; i < cCycles; i++) {
        if (i % kKinds == 0) {
            for (int j = kKinds - 1; j > 0; j--) {
                int k = (int)(Random() % (DWORD)(j + 1));
                int n = rgnOrder[j];
                rgnOrder[j] = rgnOrder[k];
                rgnOrder[k] = n;
            }
        }
        RunCycle(hService, i + 1, cCycles, rgnOrder[i % kKinds], pszLog, &s_rgCycles[i]);
    }

    int cStuck = 0;
    int cOrphans = 0;
    int cExit = 0;
    int cMissed = 0;
    for (int i = 0; i < cCycles; i++) {
        cStuck += s_rgCycles[i].bStuck ? 1 : 0;
        cOrphans += s_rgCycles[i].cOrphans;
        cExit += s_rgCycles[i].dwExit != 0 ? 1 : 0;
        cMissed += s_rgCycles[i].bMissedLaunch ? 1 : 0;
    }
    printf("\nstop request to SERVICE_STOPPED, by moment of the stop (ms):\n");
    printf("  %-12s %6s %8s %8s %22s\n", "moment", "cycles", "median", "worst",
           "stop minus pause left");
    for (int nKind = 0; nKind < kKinds; nKind++) {
        int c = 0;
        for (int i = 0; i < cCycles; i++) {
            if (s_rgCycles[i].nKind == nKind && !s_rgCycles[i].bStuck) {
                s_rgd[c++] = s_rgCycles[i].dStopMs;
            }
        }
        double dMedian, dWorst, dExtraMedian, dExtraWorst;
        MedianWorst(s_rgd, c, &dMedian, &dWorst);
        c = 0;
        for (int i = 0; i < cCycles; i++) {
            if (s_rgCycles[i].nKind == nKind && !s_rgCycles[i].bStuck) {
                s_rgd[c++] = s_rgCycles[i].dStopMs - s_rgCycles[i].dPauseLeftMs;
            }
        }
        MedianWorst(s_rgd, c, &dExtraMedian, &dExtraWorst);
        printf("  %-12s %6d %8.0f %8.0f %9.0f median %5.0f worst\n", g_rgszKinds[nKind], c, dMedian,
               dWorst, dExtraMedian, dExtraWorst);
    }
    printf("\ncycles %d, stuck %d, processes left %d, nonzero exit codes %d, missed launches %d\n",
           cCycles, cStuck, cOrphans, cExit, cMissed);
    return cStuck == 0 && cOrphans == 0 && cExit == 0 && cMissed == 0 ? 0 : 1;
}

static int Usage(void)
{
    fprintf(stderr,
            "usage: soak start <name> [<children>] | stop <name> | "
            "run <name> <cycles> <seed> [<perl log>]\n");
    return ERROR_INVALID_PARAMETER;
}

int main(int argc, char** argv)
{
    QueryPerformanceFrequency(&g_liFrequency);
    if (argc < 3) {
        return Usage();
    }
    const char* pszCommand = argv[1];
    BOOL bStart = strcmp(pszCommand, "start") == 0 && argc <= 4;
    BOOL bStop = strcmp(pszCommand, "stop") == 0 && argc == 3;
    BOOL bRun = strcmp(pszCommand, "run") == 0 && (argc == 5 || argc == 6);
    if (!bStart && !bStop && !bRun) {
        return Usage();
    }
    int cCycles = bRun ? atoi(argv[3]) : 0;
    if (bRun && (cCycles <= 0 || cCycles > MAX_CYCLES)) {
        return Usage();
    }

    SC_HANDLE hManager = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    if (hManager == NULL) {
        return Fail("OpenSCManagerA");
    }
    SC_HANDLE hService = OpenServiceA(hManager, argv[2], SERVICE_ALL_ACCESS);
    if (hService == NULL) {
        int nResult = Fail("OpenServiceA");
        CloseServiceHandle(hManager);
        return nResult;
    }
    int nResult;
    if (bStart) {
        nResult = Start(hService, argc == 4 ? atoi(argv[3]) : 0);
    } else if (bStop) {
        nResult = Stop(hService);
    } else {
        nResult =
            Run(hService, cCycles, (DWORD)strtoul(argv[4], NULL, 0), argc == 6 ? argv[5] : NULL);
    }
    CloseServiceHandle(hService);
    CloseServiceHandle(hManager);
    return nResult;
}
