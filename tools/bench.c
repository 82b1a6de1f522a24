/* bench: times the product service and a reference service on the same control manager.
 *
 *   bench <product service> <reference service> <cycles> <seed> <idle seconds>
 *
 * Each cycle starts and stops both services, one after the other, and times with
 * QueryPerformanceCounter:
 *   - the start request (StartServiceA) to SERVICE_RUNNING;
 *   - for the product, SERVICE_RUNNING to the moment its process has three perl.exe children;
 *   - five round trips of control 128 and five of interrogate (ControlService);
 *   - the stop request to SERVICE_STOPPED. The product's stop is sent at a random moment of its
 *     2000 ms pass, and the time that was left of the pass at the request is printed next to
 *     it: passes are taken to begin at the children's launch.
 * Then both services are started once more and left idle: the CPU time (kernel and user) that
 * each service process uses over <idle seconds> is the sum of GetThreadTimes over its threads,
 * printed next to what GetProcessTimes says.
 *
 * Every figure is printed as median and worst. The program never judges speed: it exits 0
 * when every start and stop completed, and 1 when a service failed to start or to stop. */
#include <windows.h>

#include <tlhelp32.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "svcwatch.h"

#define PASS_MS 2000.0
#define TIMEOUT_MS 30000.0
#define CONTROLS_PER_CYCLE 5
#define MAX_CYCLES 1000
#define MAX_SAMPLES (MAX_CYCLES * CONTROLS_PER_CYCLE)

/* A series of samples of one figure. */
typedef struct {
    double rgd[MAX_SAMPLES];
    int c;
} SERIES;

static void Add(SERIES* pSeries, double d)
{
    if (pSeries->c < MAX_SAMPLES) {
        pSeries->rgd[pSeries->c++] = d;
    }
}

static double Median(SERIES* pSeries)
{
    int c = pSeries->c;
    if (c == 0) {
        return 0;
    }
    qsort(pSeries->rgd, (size_t)c, sizeof(double), CompareDoubles);
    return c % 2 == 1 ? pSeries->rgd[c / 2] : (pSeries->rgd[c / 2 - 1] + pSeries->rgd[c / 2]) / 2;
}

static double Worst(SERIES* pSeries)
{
    double d = 0;
    for (int i = 0; i < pSeries->c; i++) {
        d = pSeries->rgd[i] > d ? pSeries->rgd[i] : d;
    }
    return d;
}

/* The figures of one service. */
typedef struct {
    const char* pszName;
    SC_HANDLE hService;
    SERIES start;
    SERIES children;
    SERIES stop;
    SERIES pauseLeft;
    SERIES stopOverPause;
    SERIES control128;
    SERIES interrogate;
    double dIdleCpuMs;          /* the sum over its threads */
    double dIdleProcessTimesMs; /* what GetProcessTimes says */
} FIGURES;

static FIGURES g_product;
static FIGURES g_reference;
static double g_dIdleWallMs;

/* Starts a service; the time of SERVICE_RUNNING, or a negative number. */
static double StartBenched(FIGURES* pFigures, DWORD* pdwPid, BOOL bRecord)
{
    SERVICE_STATUS_PROCESS status;
    double dRequest = NowMs();
    if (!StartServiceA(pFigures->hService, 0, NULL)) {
        printf("bench: %s: StartServiceA failed (error %lu)\n", pFigures->pszName, GetLastError());
        return -1;
    }
    double dRunning = 0;
    if (!WaitState(pFigures->hService, SERVICE_RUNNING, 0, TIMEOUT_MS, FALSE, &status, &dRunning)) {
        printf("bench: %s: no SERVICE_RUNNING within %.0f ms\n", pFigures->pszName, TIMEOUT_MS);
        return -1;
    }
    if (bRecord) {
        Add(&pFigures->start, dRunning - dRequest);
    }
    *pdwPid = status.dwProcessId;
    return dRunning;
}

/* Waits for the service's three children; the time they were all there, or negative. */
static double WaitChildren(DWORD dwPid)
{
    double dStart = NowMs();
    while (PerlProcesses(dwPid, NULL, 0) < 3) {
        if (NowMs() - dStart >= TIMEOUT_MS) {
            return -1;
        }
        Sleep(1);
    }
    return NowMs();
}

static void TimeControls(FIGURES* pFigures)
{
    for (int i = 0; i < CONTROLS_PER_CYCLE; i++) {
        SERVICE_STATUS ss;
        double d = NowMs();
        if (ControlService(pFigures->hService, SERVICE_CONTROL_INTERROGATE, &ss)) {
            Add(&pFigures->interrogate, NowMs() - d);
        }
        d = NowMs();
        if (ControlService(pFigures->hService, 128, &ss)) {
            Add(&pFigures->control128, NowMs() - d);
        }
    }
}

/* Stops a service and waits for its process to end; FALSE when it did not stop. */
static BOOL StopBenched(FIGURES* pFigures, DWORD dwPid, double dPassStart, BOOL bRecord)
{
    HANDLE hProcess = OpenProcess(SYNCHRONIZE, FALSE, dwPid);
    SERVICE_STATUS ss;
    SERVICE_STATUS_PROCESS status;
    double dRequest = NowMs();
    BOOL bSent = ControlService(pFigures->hService, SERVICE_CONTROL_STOP, &ss);
    double dStopped = 0;
    BOOL bStopped = bSent && WaitState(pFigures->hService, SERVICE_STOPPED, 0, TIMEOUT_MS, FALSE,
                                       &status, &dStopped);
    if (hProcess != NULL) {
        WaitForSingleObject(hProcess, (DWORD)TIMEOUT_MS);
        CloseHandle(hProcess);
    }
    if (!bStopped) {
        printf("bench: %s: no SERVICE_STOPPED within %.0f ms (error %lu)\n", pFigures->pszName,
               TIMEOUT_MS, bSent ? 0 : GetLastError());
        return FALSE;
    }
    if (bRecord) {
        Add(&pFigures->stop, dStopped - dRequest);
        if (dPassStart > 0) {
            double dSince = dRequest - dPassStart;
            while (dSince >= PASS_MS) {
                dSince -= PASS_MS;
            }
            Add(&pFigures->pauseLeft, PASS_MS - dSince);
            Add(&pFigures->stopOverPause, dStopped - dRequest - (PASS_MS - dSince));
        }
    }
    return TRUE;
}

static double FileTimeMs(const FILETIME* pft)
{
    ULARGE_INTEGER uli;
    uli.LowPart = pft->dwLowDateTime;
    uli.HighPart = pft->dwHighDateTime;
    return (double)uli.QuadPart / 10000.0;
}

/* Kernel and user time of a process, as GetProcessTimes gives it. */
static double ProcessCpuMs(HANDLE hProcess)
{
    FILETIME ftCreation, ftExit, ftKernel, ftUser;
    if (!GetProcessTimes(hProcess, &ftCreation, &ftExit, &ftKernel, &ftUser)) {
        return -1;
    }
    return FileTimeMs(&ftKernel) + FileTimeMs(&ftUser);
}

/* Kernel and user time of a process as the sum over its threads. Wine's GetProcessTimes on
 * another process does not count that process's threads, GetThreadTimes does. */
static double ThreadsCpuMs(DWORD dwPid)
{
    HANDLE hSnapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (hSnapshot == INVALID_HANDLE_VALUE) {
        return -1;
    }
    double dMs = 0;
    THREADENTRY32 te;
    te.dwSize = sizeof(te);
    for (BOOL bMore = Thread32First(hSnapshot, &te); bMore; bMore = Thread32Next(hSnapshot, &te)) {
        if (te.th32OwnerProcessID != dwPid) {
            continue;
        }
        HANDLE hThread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, te.th32ThreadID);
        FILETIME ftCreation, ftExit, ftKernel, ftUser;
        if (hThread != NULL) {
            if (GetThreadTimes(hThread, &ftCreation, &ftExit, &ftKernel, &ftUser)) {
                dMs += FileTimeMs(&ftKernel) + FileTimeMs(&ftUser);
            }
            CloseHandle(hThread);
        }
    }
    CloseHandle(hSnapshot);
    return dMs;
}

/* CPU time of one service process over the idle period, both ways. */
typedef struct {
    HANDLE hProcess;
    DWORD dwPid;
    double dProcessMs;
    double dThreadsMs;
} IDLESAMPLE;

static void Sample(IDLESAMPLE* pSample, double dSign)
{
    pSample->dProcessMs += dSign * ProcessCpuMs(pSample->hProcess);
    pSample->dThreadsMs += dSign * ThreadsCpuMs(pSample->dwPid);
}

static BOOL Cycle(int iCycle, int cCycles)
{
    DWORD dwPid = 0;
    double dRunning = StartBenched(&g_product, &dwPid, TRUE);
    if (dRunning < 0) {
        return FALSE;
    }
    double dChildren = WaitChildren(dwPid);
    if (dChildren < 0) {
        printf("bench: %s: no three children within %.0f ms\n", g_product.pszName, TIMEOUT_MS);
        return FALSE;
    }
    Add(&g_product.children, dChildren - dRunning);
    TimeControls(&g_product);
    /* The stop lands at a random point of a pass. */
    double dTarget = dChildren + 20 + (double)(Random() % 1960);
    while (dTarget < NowMs()) {
        dTarget += PASS_MS;
    }
    while (NowMs() < dTarget) {
        Sleep(1);
    }
    if (!StopBenched(&g_product, dwPid, dChildren, TRUE)) {
        return FALSE;
    }

    DWORD dwRefPid = 0;
    if (StartBenched(&g_reference, &dwRefPid, TRUE) < 0) {
        return FALSE;
    }
    TimeControls(&g_reference);
    if (!StopBenched(&g_reference, dwRefPid, 0, TRUE)) {
        return FALSE;
    }
    printf(
        "cycle %d/%d: product start %.1f, children %.1f, stop %.1f (pause left %.1f) ms; "
        "reference start %.1f, stop %.1f ms\n",
        iCycle, cCycles, g_product.start.rgd[g_product.start.c - 1],
        g_product.children.rgd[g_product.children.c - 1], g_product.stop.rgd[g_product.stop.c - 1],
        g_product.pauseLeft.rgd[g_product.pauseLeft.c - 1],
        g_reference.start.rgd[g_reference.start.c - 1],
        g_reference.stop.rgd[g_reference.stop.c - 1]);
    fflush(stdout);
    return TRUE;
}

/* Both services idle side by side for `nSeconds`. */
static BOOL Idle(int nSeconds)
{
    DWORD dwPid = 0;
    DWORD dwRefPid = 0;
    if (StartBenched(&g_product, &dwPid, FALSE) < 0 || WaitChildren(dwPid) < 0 ||
        StartBenched(&g_reference, &dwRefPid, FALSE) < 0) {
        return FALSE;
    }
    Sleep(500);
    IDLESAMPLE product = {OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, dwPid), dwPid, 0, 0};
    IDLESAMPLE reference = {OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, dwRefPid), dwRefPid, 0,
                            0};
    BOOL bMeasured = product.hProcess != NULL && reference.hProcess != NULL;
    if (bMeasured) {
        double dWall = NowMs();
        Sample(&product, -1);
        Sample(&reference, -1);
        Sleep((DWORD)nSeconds * 1000);
        Sample(&product, 1);
        Sample(&reference, 1);
        g_dIdleWallMs = NowMs() - dWall;
        g_product.dIdleCpuMs = product.dThreadsMs;
        g_reference.dIdleCpuMs = reference.dThreadsMs;
        g_product.dIdleProcessTimesMs = product.dProcessMs;
        g_reference.dIdleProcessTimesMs = reference.dProcessMs;
    } else {
        printf("bench: OpenProcess on the service processes failed (error %lu)\n", GetLastError());
    }
    if (product.hProcess != NULL) {
        CloseHandle(product.hProcess);
    }
    if (reference.hProcess != NULL) {
        CloseHandle(reference.hProcess);
    }
    BOOL bStopped = StopBenched(&g_product, dwPid, 0, FALSE);
    bStopped = StopBenched(&g_reference, dwRefPid, 0, FALSE) && bStopped;
    return bMeasured && bStopped;
}

static void Row(const char* pszFigure, SERIES* pProduct, SERIES* pReference)
{
    char szReference[64] = "";
    char szRatio[32] = "";
    double dProduct = Median(pProduct);
    if (pReference != NULL && pReference->c > 0) {
        double dReference = Median(pReference);
        sprintf(szReference, "%9.1f %9.1f", dReference, Worst(pReference));
        if (dReference > 0) {
            sprintf(szRatio, "%7.1fx", dProduct / dReference);
        }
    }
    printf("  %-38s %9.1f %9.1f   %-19s %s\n", pszFigure, dProduct, Worst(pProduct), szReference,
           szRatio);
}

static void Report(int nSeconds)
{
    printf("\n%d cycles; times in ms, median and worst\n", g_product.start.c);
    printf("  %-38s %9s %9s   %9s %9s %8s\n", "", "product", "", "reference", "", "ratio");
    printf("  %-38s %9s %9s   %9s %9s\n", "", "median", "worst", "median", "worst");
    Row("start request to SERVICE_RUNNING", &g_product.start, &g_reference.start);
    Row("SERVICE_RUNNING to three children", &g_product.children, NULL);
    Row("stop request to SERVICE_STOPPED", &g_product.stop, &g_reference.stop);
    Row("  pause left at the stop request", &g_product.pauseLeft, NULL);
    Row("  stop time minus the pause left", &g_product.stopOverPause, NULL);
    Row("control 128 round trip", &g_product.control128, &g_reference.control128);
    Row("interrogate round trip", &g_product.interrogate, &g_reference.interrogate);
    if (nSeconds > 0) {
        printf(
            "  CPU time while idle over %.1f s (kernel and user, the sum over its threads):\n"
            "    product %.1f ms, reference %.1f ms\n"
            "    (GetProcessTimes on the same processes: product %.1f ms, reference %.1f ms;\n"
            "    Wine does not count another process's threads there)\n",
            g_dIdleWallMs / 1000.0, g_product.dIdleCpuMs, g_reference.dIdleCpuMs,
            g_product.dIdleProcessTimesMs, g_reference.dIdleProcessTimesMs);
    }
}

int main(int argc, char** argv)
{
    QueryPerformanceFrequency(&g_liFrequency);
    if (argc != 6) {
        fprintf(stderr,
                "usage: bench <product service> <reference service> <cycles> <seed> "
                "<idle seconds>\n");
        return ERROR_INVALID_PARAMETER;
    }
    int cCycles = atoi(argv[3]);
    g_dwRandom = (DWORD)strtoul(argv[4], NULL, 0);
    g_dwRandom = g_dwRandom != 0 ? g_dwRandom : 1;
    int nSeconds = atoi(argv[5]);
    if (cCycles <= 0 || cCycles > MAX_CYCLES || nSeconds < 0) {
        fprintf(stderr, "bench: cycles must be 1 to %d, idle seconds 0 or more\n", MAX_CYCLES);
        return ERROR_INVALID_PARAMETER;
    }

    SC_HANDLE hManager = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    if (hManager == NULL) {
        printf("bench: OpenSCManagerA failed (error %lu)\n", GetLastError());
        return 1;
    }
    g_product.pszName = argv[1];
    g_reference.pszName = argv[2];
    g_product.hService = OpenServiceA(hManager, argv[1], SERVICE_ALL_ACCESS);
    g_reference.hService = OpenServiceA(hManager, argv[2], SERVICE_ALL_ACCESS);
    BOOL bOk = g_product.hService != NULL && g_reference.hService != NULL;
    if (!bOk) {
        printf("bench: OpenServiceA failed (error %lu)\n", GetLastError());
    }
    for (int i = 0; bOk && i < cCycles; i++) {
        bOk = Cycle(i + 1, cCycles);
    }
    if (bOk && nSeconds > 0) {
        printf("both services idle for %d s...\n", nSeconds);
        fflush(stdout);
        bOk = Idle(nSeconds);
    }
    if (g_product.start.c > 0) {
        Report(nSeconds);
    }
    if (g_reference.hService != NULL) {
        CloseServiceHandle(g_reference.hService);
    }
    if (g_product.hService != NULL) {
        CloseServiceHandle(g_product.hService);
    }
    CloseServiceHandle(hManager);
    return bOk ? 0 : 1;
}
