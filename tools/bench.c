/* bench: times the product service and two reference services on the same control manager.
 *
 *   bench <product> <reference> <reference with imports> <perl log> <cycles> <seed>
 *
 * The references answer the control manager at once: <reference> (refsvc) imports only ADVAPI32
 * and KERNEL32; <reference with imports> (refimports) is the same service with the product's
 * imports besides, USER32 and a DLL bound at load time, so that the product's start-up reads
 * both against the bare platform and against a service that loads what its design loads.
 *
 * Each cycle starts and stops the three services, one after the other, and times with
 * QueryPerformanceCounter:
 *   - the start request (StartServiceA) to SERVICE_RUNNING;
 *   - for the product, SERVICE_RUNNING to the moment its process has three perl.exe children,
 *     and to the moment each of them has written its record to <perl log>;
 *   - once the service has settled, five round trips of control 128 and five of interrogate
 *     (ControlService). Settled is: the product's three stand-ins have written their records
 *     and one more pass (2000 ms) has gone by; a reference has been running for 2000 ms;
 *   - the stop request to SERVICE_STOPPED. The product's stop is sent at a random moment of one
 *     of its 2000 ms pauses, whose start is found first: the service adds to its counter at the
 *     end of each pass, just before the next pause, and control 128 saves the counter to the
 *     registry, so the bench sends control 128 and reads the value back in a tight loop around
 *     the expected moment; the pause began between the last probe that saw the old value and
 *     the first that saw the new one. With it, the pause left at the stop request is known, and
 *     the stop time minus that is how long the service takes to report SERVICE_STOPPED once its
 *     pause has run out.
 *
 * Every figure is printed as median and worst, the references' next to the product's with the
 * product's ratio to each. The program never judges speed: it exits 0 when every start and
 * stop completed, and 1 when a service failed to start or to stop. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "svcwatch.h"

#define PASS_MS 2000.0
#define TIMEOUT_MS 30000.0
#define CONTROLS_PER_CYCLE 5
#define MAX_CYCLES 1000
#define MAX_SAMPLES (MAX_CYCLES * CONTROLS_PER_CYCLE)
#define CHILDREN 3
/* The counter probes begin this long before the pass is expected to end. */
#define PROBE_LEAD_MS 40.0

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

static double Last(const SERIES* pSeries)
{
    return pSeries->c > 0 ? pSeries->rgd[pSeries->c - 1] : 0;
}

/* Sorts the series: call after the last sample only. */
static double Median(SERIES* pSeries)
{
    int c = pSeries->c;
    if (c == 0) {
        return 0;
    }
    qsort(pSeries->rgd, (size_t)c, sizeof(double), CompareDoubles);
    return c % 2 == 1 ? pSeries->rgd[c / 2] : (pSeries->rgd[c / 2 - 1] + pSeries->rgd[c / 2]) / 2;
}

/* The largest sample. */
static double Worst(const SERIES* pSeries)
{
    double d = pSeries->c > 0 ? pSeries->rgd[0] : 0;
    for (int i = 1; i < pSeries->c; i++) {
        d = pSeries->rgd[i] > d ? pSeries->rgd[i] : d;
    }
    return d;
}

/* The figures of one service. */
typedef struct {
    const char* pszName;
    const char* pszLabel;
    SC_HANDLE hService;
    SERIES start;
    SERIES stop;
    SERIES control128;
    SERIES interrogate;
} FIGURES;

/* What only the product has. */
typedef struct {
    SERIES children;      /* SERVICE_RUNNING to three perl.exe children */
    SERIES records;       /* SERVICE_RUNNING to their three records in the log */
    SERIES pauseLeft;     /* of the pause under way, at the stop request */
    SERIES stopOverPause; /* stop time minus the pause left */
    SERIES bracket;       /* the width of the interval that holds the pause's start */
} PRODUCT_FIGURES;

static FIGURES g_product;
static FIGURES g_reference;
static FIGURES g_imports;
static PRODUCT_FIGURES g_launch;
static const char* g_pszPerlLog;
static HKEY g_hStatusKey; /* the product's Status key, once control 128 has made it */
static int g_cNoPassStart;

/* Starts a service; the time of SERVICE_RUNNING, or a negative number. */
static double StartBenched(FIGURES* pFigures, DWORD* pdwPid)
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
    Add(&pFigures->start, dRunning - dRequest);
    *pdwPid = status.dwProcessId;
    return dRunning;
}

/* Waits for the service's three children; the time they were all there, or negative. */
static double WaitChildren(DWORD dwPid, DWORD* rgdwChildren)
{
    double dStart = NowMs();
    while (PerlProcesses(dwPid, rgdwChildren, CHILDREN) < CHILDREN) {
        if (NowMs() - dStart >= TIMEOUT_MS) {
            return -1;
        }
        Sleep(1);
    }
    return NowMs();
}

/* The size of the stand-in interpreter's log; 0 when it does not exist yet. */
static DWORD LogSize(void)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    return GetFileAttributesExA(g_pszPerlLog, GetFileExInfoStandard, &data) ? data.nFileSizeLow : 0;
}

/* TRUE when the log, from `dwOffset` on, has a "PID <n>" record line for each of the children. */
static BOOL RecordsWritten(DWORD dwOffset, const DWORD* rgdwChildren)
{
    static char s_rgch[65536];
    HANDLE hFile = CreateFileA(g_pszPerlLog, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (hFile == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    DWORD cb = 0;
    BOOL bRead = SetFilePointer(hFile, (LONG)dwOffset, NULL, FILE_BEGIN) == dwOffset &&
                 ReadFile(hFile, s_rgch, sizeof(s_rgch) - 1, &cb, NULL);
    CloseHandle(hFile);
    if (!bRead) {
        return FALSE;
    }
    s_rgch[cb] = '\0';
    int cFound = 0;
    for (int i = 0; i < CHILDREN; i++) {
        char szLine[32];
        sprintf(szLine, "PID %lu\r\n", rgdwChildren[i]);
        /* A record's first line, at the start of the text or after a line end. */
        for (const char* p = strstr(s_rgch, szLine); p != NULL; p = strstr(p + 1, szLine)) {
            if (p == s_rgch || p[-1] == '\n') {
                cFound++;
                break;
            }
        }
    }
    return cFound == CHILDREN;
}

/* Waits for the children's records; the time they were all written, or negative. */
static double WaitRecords(DWORD dwOffset, const DWORD* rgdwChildren)
{
    double dStart = NowMs();
    while (!RecordsWritten(dwOffset, rgdwChildren)) {
        if (NowMs() - dStart >= TIMEOUT_MS) {
            return -1;
        }
        Sleep(1);
    }
    return NowMs();
}

static void SleepUntil(double dWhen)
{
    while (NowMs() < dWhen) {
        Sleep(1);
    }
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

/* One probe of the product's counter: control 128, then the saved value read back. The
 * handler saves the counter before ControlService returns, so the value read is the counter at
 * some moment between `*pdSent` and `*pdReturned`. FALSE when either call failed. */
static BOOL ProbeCounter(DWORD* pdwValue, double* pdSent, double* pdReturned)
{
    SERVICE_STATUS ss;
    *pdSent = NowMs();
    if (!ControlService(g_product.hService, 128, &ss)) {
        return FALSE;
    }
    *pdReturned = NowMs();
    if (g_hStatusKey == NULL) {
        char szKey[512];
        sprintf(szKey, "SYSTEM\\CurrentControlSet\\Services\\%s\\Status", g_product.pszName);
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, szKey, 0, KEY_QUERY_VALUE, &g_hStatusKey) !=
            ERROR_SUCCESS) {
            g_hStatusKey = NULL;
            return FALSE;
        }
    }
    DWORD dwType = 0;
    DWORD cb = sizeof(*pdwValue);
    return RegQueryValueExA(g_hStatusKey, "Current", NULL, &dwType, (LPBYTE)pdwValue, &cb) ==
               ERROR_SUCCESS &&
           dwType == REG_DWORD;
}

/* Finds the start of a pause of the product: the moment its counter moves, expected at
 * `dExpected` + k * PASS_MS for the first k that is still ahead. Probes from PROBE_LEAD_MS
 * before that for at most two passes. The start is taken as the middle of the interval between
 * the last probe with the old value and the first with the new one; the interval's width goes
 * to the figures. Negative when the counter did not move. */
static double FindPauseStart(double dExpected)
{
    while (dExpected - PROBE_LEAD_MS < NowMs() + 1) {
        dExpected += PASS_MS;
    }
    SleepUntil(dExpected - PROBE_LEAD_MS);
    DWORD dwOld = 0;
    double dOldSent = 0;
    double dReturned = 0;
    if (!ProbeCounter(&dwOld, &dOldSent, &dReturned)) {
        return -1;
    }
    double dGiveUp = NowMs() + 2 * PASS_MS;
    while (NowMs() < dGiveUp) {
        DWORD dwNew = 0;
        double dSent = 0;
        if (!ProbeCounter(&dwNew, &dSent, &dReturned)) {
            return -1;
        }
        if (dwNew != dwOld) {
            /* The old value was read after dOldSent, the new one before dReturned. */
            Add(&g_launch.bracket, dReturned - dOldSent);
            return (dOldSent + dReturned) / 2;
        }
        dOldSent = dSent;
    }
    return -1;
}

/* Stops a service and waits for its process to end; FALSE when it did not stop. With a pause
 * start (`dPauseStart` > 0), the pause left at the request goes to the product's figures. */
static BOOL StopBenched(FIGURES* pFigures, DWORD dwPid, double dPauseStart)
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
    Add(&pFigures->stop, dStopped - dRequest);
    if (dPauseStart > 0) {
        double dSince = dRequest - dPauseStart;
        while (dSince >= PASS_MS) {
            dSince -= PASS_MS;
        }
        Add(&g_launch.pauseLeft, PASS_MS - dSince);
        Add(&g_launch.stopOverPause, dStopped - dRequest - (PASS_MS - dSince));
    }
    return TRUE;
}

/* One reference: start, settle for a pass, controls, stop. */
static BOOL CycleReference(FIGURES* pFigures)
{
    DWORD dwPid = 0;
    double dRunning = StartBenched(pFigures, &dwPid);
    if (dRunning < 0) {
        return FALSE;
    }
    SleepUntil(dRunning + PASS_MS);
    TimeControls(pFigures);
    return StopBenched(pFigures, dwPid, 0);
}

static BOOL CycleProduct(void)
{
    DWORD dwOffset = LogSize();
    DWORD dwPid = 0;
    double dRunning = StartBenched(&g_product, &dwPid);
    if (dRunning < 0) {
        return FALSE;
    }
    DWORD rgdwChildren[CHILDREN];
    double dChildren = WaitChildren(dwPid, rgdwChildren);
    if (dChildren < 0) {
        printf("bench: %s: no three children within %.0f ms\n", g_product.pszName, TIMEOUT_MS);
        return FALSE;
    }
    Add(&g_launch.children, dChildren - dRunning);
    double dRecords = WaitRecords(dwOffset, rgdwChildren);
    if (dRecords < 0) {
        printf("bench: %s: the children's records are not in %s within %.0f ms\n",
               g_product.pszName, g_pszPerlLog, TIMEOUT_MS);
        return FALSE;
    }
    Add(&g_launch.records, dRecords - dRunning);

    SleepUntil(dRecords + PASS_MS);
    TimeControls(&g_product);

    /* The launch pass ends about when the third child appears: the first guess of where a
     * pause begins. The stop then lands at a random point of the pause that was found. */
    double dPauseStart = FindPauseStart(dChildren);
    double dTarget = (dPauseStart > 0 ? dPauseStart : NowMs()) + 20 + (double)(Random() % 1960);
    if (dPauseStart < 0) {
        g_cNoPassStart++;
    }
    SleepUntil(dTarget);
    return StopBenched(&g_product, dwPid, dPauseStart);
}

static BOOL Cycle(int iCycle, int cCycles)
{
    if (!CycleProduct() || !CycleReference(&g_reference) || !CycleReference(&g_imports)) {
        return FALSE;
    }
    printf(
        "cycle %d/%d: product start %.1f, children %.1f, stop %.1f (pause left %.1f); "
        "%s start %.1f, stop %.1f; %s start %.1f, stop %.1f ms\n",
        iCycle, cCycles, Last(&g_product.start), Last(&g_launch.children), Last(&g_product.stop),
        Last(&g_launch.pauseLeft), g_reference.pszName, Last(&g_reference.start),
        Last(&g_reference.stop), g_imports.pszName, Last(&g_imports.start), Last(&g_imports.stop));
    fflush(stdout);
    return TRUE;
}

/* A table's heading: the figure, then its columns. */
static void Heading(const char* pszFigure, BOOL bRatios)
{
    printf("\n%-44s %9s %9s", pszFigure, "median", "worst");
    if (bRatios) {
        printf("   %s", "product / this: median  worst");
    }
    printf("\n");
}

static void Line(const char* pszLabel, SERIES* pSeries)
{
    printf("  %-42s %9.1f %9.1f\n", pszLabel, Median(pSeries), Worst(pSeries));
}

/* The product's line, then one per reference with the product's ratios to it. */
static void Compared(const char* pszFigure, SERIES* pProduct, SERIES* pReference, SERIES* pImports)
{
    Heading(pszFigure, TRUE);
    Line(g_product.pszLabel, pProduct);
    double dMedian = Median(pProduct);
    double dWorst = Worst(pProduct);
    SERIES* rgpSeries[] = {pReference, pImports};
    const char* rgpszLabels[] = {g_reference.pszLabel, g_imports.pszLabel};
    for (int i = 0; i < 2; i++) {
        double dRefMedian = Median(rgpSeries[i]);
        double dRefWorst = Worst(rgpSeries[i]);
        printf("  %-42s %9.1f %9.1f", rgpszLabels[i], dRefMedian, dRefWorst);
        if (dRefMedian > 0 && dRefWorst > 0) {
            printf("   %21.2fx %5.2fx", dMedian / dRefMedian, dWorst / dRefWorst);
        }
        printf("\n");
    }
}

static void Report(void)
{
    printf("\n%d cycles; times in ms\n", g_product.start.c);
    Compared("start request to SERVICE_RUNNING", &g_product.start, &g_reference.start,
             &g_imports.start);

    Heading("product: from SERVICE_RUNNING to", FALSE);
    Line("three perl.exe children", &g_launch.children);
    Line("their records in the interpreter's log", &g_launch.records);

    Compared("stop request to SERVICE_STOPPED", &g_product.stop, &g_reference.stop,
             &g_imports.stop);
    Heading("product: the stop within its pause", FALSE);
    Line("pause left at the stop request", &g_launch.pauseLeft);
    Line("stop time minus the pause left", &g_launch.stopOverPause);
    Line("  (pause start found to within)", &g_launch.bracket);
    printf(
        "  The pause's start is found by probing the counter with control 128: the stop time\n"
        "  minus the pause left is how long after its pause ran out the service was seen\n"
        "  SERVICE_STOPPED, up to half the width above either way.\n");
    if (g_cNoPassStart > 0) {
        printf("  In %d cycles the counter did not move while probed: no pause left for them.\n",
               g_cNoPassStart);
    }

    printf("\nround trips once settled (three records and one pass, or 2000 ms for a reference)\n");
    Compared("control 128 round trip", &g_product.control128, &g_reference.control128,
             &g_imports.control128);
    Compared("interrogate round trip", &g_product.interrogate, &g_reference.interrogate,
             &g_imports.interrogate);
}

static BOOL Open(SC_HANDLE hManager, FIGURES* pFigures, const char* pszName, const char* pszLabel)
{
    pFigures->pszName = pszName;
    pFigures->pszLabel = pszLabel;
    pFigures->hService = OpenServiceA(hManager, pszName, SERVICE_ALL_ACCESS);
    if (pFigures->hService == NULL) {
        printf("bench: OpenServiceA(%s) failed (error %lu)\n", pszName, GetLastError());
        return FALSE;
    }
    return TRUE;
}

int main(int argc, char** argv)
{
    QueryPerformanceFrequency(&g_liFrequency);
    if (argc != 7) {
        fprintf(stderr,
                "usage: bench <product> <reference> <reference with imports> <perl log> "
                "<cycles> <seed>\n");
        return ERROR_INVALID_PARAMETER;
    }
    g_pszPerlLog = argv[4];
    int cCycles = atoi(argv[5]);
    g_dwRandom = (DWORD)strtoul(argv[6], NULL, 0);
    g_dwRandom = g_dwRandom != 0 ? g_dwRandom : 1;
    if (cCycles <= 0 || cCycles > MAX_CYCLES) {
        fprintf(stderr, "bench: cycles must be 1 to %d\n", MAX_CYCLES);
        return ERROR_INVALID_PARAMETER;
    }

    SC_HANDLE hManager = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    if (hManager == NULL) {
        printf("bench: OpenSCManagerA failed (error %lu)\n", GetLastError());
        return 1;
    }
    BOOL bOk = Open(hManager, &g_product, argv[1], "product");
    bOk = Open(hManager, &g_reference, argv[2], "refsvc (no USER32, no DLL)") && bOk;
    bOk = Open(hManager, &g_imports, argv[3], "refimports (USER32 and a DLL)") && bOk;
    for (int i = 0; bOk && i < cCycles; i++) {
        bOk = Cycle(i + 1, cCycles);
    }
    if (g_product.start.c > 0 && g_imports.stop.c > 0) {
        Report();
    }
    if (g_hStatusKey != NULL) {
        RegCloseKey(g_hStatusKey);
    }
    FIGURES* rgpFigures[] = {&g_product, &g_reference, &g_imports};
    for (int i = 0; i < 3; i++) {
        if (rgpFigures[i]->hService != NULL) {
            CloseServiceHandle(rgpFigures[i]->hService);
        }
    }
    CloseServiceHandle(hManager);
    return bOk ? 0 : 1;
}
