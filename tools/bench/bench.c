/* bench: times the product service and two reference services on the same control manager.
 *
 *   bench <product> <reference> <reference with imports> <perl log> <cycles> <seed>
 *
 * The references answer the control manager at once: <reference> (refsvc) imports only ADVAPI32
 * and KERNEL32; <reference with imports> (refimports) is the same service with the product's
 * imports besides, USER32 and a DLL bound at load time, so that the product's start-up reads
 * both against the bare platform and against a service that loads what its design loads.
 *
 * Each cycle starts the three services one after the other, in an order that turns by one
 * service each cycle, lets them run side by side, and stops them, the product first; it times:
 *   - the start request (StartServiceA) to SERVICE_RUNNING;
 *   - for the product, SERVICE_RUNNING to the moment its process has three perl.exe children,
 *     and to the moment each of them has written its record to <perl log>;
 *   - once the services have settled, five round trips of interrogate and five of control 128
 *     (ControlService) to each, sample by sample: one to each service in turn, the first
 *     turning from sample to sample, so that no service always comes first. Settled is: the
 *     product's three stand-ins have written their records and one more pass (2000 ms) has
 *     gone by; a reference has been running for 2000 ms;
 *   - the stop request to SERVICE_STOPPED.
 *
 * The product's stop is sent at a chosen moment of one of its pauses, whose start is found
 * first on the service thread itself. Wine runs each Windows thread on a Linux thread, whose
 * run time the kernel keeps in /proc/<pid>/task/<tid>/schedstat, and this program reads those
 * files through Wine's Z: drive: it finds the service's Linux process by its command line (Wine
 * makes the first argument the executable's Windows path) and its WINEPREFIX, opens the
 * schedstat of each of its threads, and reads them in a tight loop around the expected end of a
 * pass. Nothing is sent to the service then, so the one thread that runs is the service thread.
 * The kernel adds a wake-up's run time when the thread is switched out, that is when it goes
 * back to sleep: the read that first sees its run time grow for the last time brackets the
 * start of the pause. A second thread of this program then reads the service thread's schedstat
 * from before the stop request until SERVICE_STOPPED and sees it scheduled in again: its first
 * wake-up ends the pause under way, and the wake-ups are counted. Every moment is stamped with
 * QueryPerformanceCounter in this one process: on Wine it reads CLOCK_MONOTONIC_RAW in 100 ns
 * units (not CLOCK_MONOTONIC, which is slewed and lies at another offset).
 *
 * When the thread cannot be identified (no such process, no Z: drive, no thread or more than
 * one that ran) the cycle says so and falls back on probing: the service adds to its counter at
 * the end of each pass, just before the next pause, and control 128 saves the counter to the
 * registry, so control 128 and a read of the value back, in a tight loop, bracket the pause's
 * start; the pause is then taken to last 2000 ms.
 *
 * Three stops in four are sent at a random moment from 20 ms after the pause's start to 20 ms
 * before 2000 ms have passed; every fourth cycle, from the second on, sends its stop in the
 * last 10 ms of the pause. A stop whose handler has not lowered the run flag when the pause
 * runs out (ending the scripts takes milliseconds) lets the loop sleep one more pass. Both sets
 * give the pause left at the request (to the thread's wake-up), the stop time minus that (how
 * long after its pause ran out the service was seen SERVICE_STOPPED), the stop request's round
 * trip (the handler's work), the length of the pause and the wake-ups until SERVICE_STOPPED.
 *
 * Status queries cost a millisecond or more on Wine, as much as a Sleep(1): the waits for a
 * state query without sleeping while the state is due (all along for a start or a reference's
 * stop, around the end of each pass for the product's stop), and every 10 ms otherwise. Each
 * moment is printed with the interval that holds it: between the last look that did not see
 * it and the first that did (two reads of the schedstat, two probes, two status queries).
 *
 * Every figure is printed as count, minimum, median, 90th percentile and worst, the references'
 * next to the product's with the product's ratio to each. The program never judges speed: it
 * exits 0 when every start and stop completed, and 1 when a service failed to start or to
 * stop. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "perllog.h"
#include "svcwatch.h"

#define PASS_MS 2000.0
#define TIMEOUT_MS 30000.0
#define CONTROLS_PER_CYCLE 5
#define MAX_CYCLES 1000
#define MAX_SAMPLES (MAX_CYCLES * CONTROLS_PER_CYCLE)
#define CHILDREN 3
#define SERVICES 3
/* The counter probes, and the reads of the threads' run time, begin this long before the pass
 * is expected to end. */
#define PROBE_LEAD_MS 40.0
/* The threads are read until this long after the expected end, when none has run by then. */
#define WATCH_AFTER_MS 100.0
/* A thread that has run and then not for this long has gone back to sleep. */
#define QUIET_MS 20.0
#define MAX_THREADS 64
/* Every LATE_EVERY-th cycle, from the second, stops in the last LATE_MS of a pause; the others
 * at least EDGE_MS from either end of it. */
#define LATE_EVERY 4
#define LATE_MS 10.0
#define EDGE_MS 20.0
/* A late stop is aimed at one of LATE_STEPS moments from LATE_MIN_MS to LATE_MS - SLACK_MS
 * before PASS_MS have passed since the pause's start. A timed wait of Wine's Sleep ends up to
 * 0.1% late, SLACK_MS (Linux lets a select() timeout of a task that is not niced slip by that
 * much), so the pause runs out from 0 to SLACK_MS after that. */
#define LATE_MIN_MS 0.5
#define LATE_STEPS 751
#define SLACK_MS (PASS_MS / 1000)
/* A moment to be met closely is waited for with Sleep until this long before it, then in a
 * loop on the clock: Sleep(1) lasts 1.1 to 3.3 ms on Wine. */
#define SPIN_LEAD_MS 20.0
/* The product's stop is queried without sleeping from this long before the end of a pause to
 * this long after it, and every SLOW_POLL_MS otherwise. */
#define DUE_BEFORE_MS 5.0
#define DUE_AFTER_MS 60.0
#define SLOW_POLL_MS 10
/* Wake-ups of the service thread closer than this are one. */
#define WAKE_GAP_MS 100.0
#define MAX_WAKES 16
/* The intervals between reads of the threads' run time, in bins of 0.1 us up to 10 ms. */
#define INTERVAL_BINS 100000
#define INTERVAL_BIN_MS 0.0001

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

/* A series summed up: its count, smallest, median, 90th percentile (nearest rank) and largest
 * sample. */
typedef struct {
    int c;
    double dMin;
    double dMedian;
    double d90;
    double dWorst;
} SPREAD;

/* Sorts the series: call after the last sample only. */
static SPREAD Spread(SERIES* pSeries)
{
    SPREAD spread = {0, 0, 0, 0, 0};
    int c = pSeries->c;
    if (c == 0) {
        return spread;
    }
    qsort(pSeries->rgd, (size_t)c, sizeof(double), CompareDoubles);
    spread.c = c;
    spread.dMin = pSeries->rgd[0];
    spread.dMedian =
        c % 2 == 1 ? pSeries->rgd[c / 2] : (pSeries->rgd[c / 2 - 1] + pSeries->rgd[c / 2]) / 2;
    spread.d90 = pSeries->rgd[(9 * c + 9) / 10 - 1];
    spread.dWorst = pSeries->rgd[c - 1];
    return spread;
}

/* Every interval between two reads of the threads' run time. */
typedef struct {
    DWORD rgc[INTERVAL_BINS];
    DWORD c;
    double dMin;
    double dWorst;
} INTERVALS;

static void AddInterval(INTERVALS* pIntervals, double dMs)
{
    int i = (int)(dMs / INTERVAL_BIN_MS);
    pIntervals->rgc[i < INTERVAL_BINS ? i : INTERVAL_BINS - 1]++;
    pIntervals->dMin = pIntervals->c == 0 || dMs < pIntervals->dMin ? dMs : pIntervals->dMin;
    pIntervals->dWorst = dMs > pIntervals->dWorst ? dMs : pIntervals->dWorst;
    pIntervals->c++;
}

/* The middle of the bin that holds the sample of nearest rank `dRank` (0 to 1). */
static double IntervalAt(const INTERVALS* pIntervals, double dRank)
{
    DWORD dwRank = (DWORD)(dRank * pIntervals->c + 0.999999);
    dwRank = dwRank < 1 ? 1 : dwRank;
    DWORD dwSeen = 0;
    for (int i = 0; i < INTERVAL_BINS; i++) {
        dwSeen += pIntervals->rgc[i];
        if (dwSeen >= dwRank) {
            return (i + 0.5) * INTERVAL_BIN_MS;
        }
    }
    return pIntervals->dWorst;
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
    SERIES startSeen; /* the interval that held SERVICE_RUNNING */
    SERIES stopSeen;  /* the interval that held SERVICE_STOPPED */
    DWORD dwPid;
    double dRunning;
} FIGURES;

/* The product's stops of one kind: at a random moment of a pause, or in its last LATE_MS. */
typedef struct {
    SERIES stop;          /* stop request to SERVICE_STOPPED */
    SERIES pauseLeft;     /* of the pause under way, at the stop request */
    SERIES stopOverPause; /* stop time minus the pause left */
    SERIES request;       /* the stop request's round trip: the handler's work */
    SERIES wakes;         /* the service thread's wake-ups from the request to SERVICE_STOPPED */
    SERIES pauseEnd;      /* its first wake-up after the request, from the pause's start */
    SERIES afterWake;     /* SERVICE_STOPPED seen after its last wake-up */
} STOPS;

/* What only the product has. */
typedef struct {
    SERIES children;     /* SERVICE_RUNNING to three perl.exe children */
    SERIES records;      /* SERVICE_RUNNING to their three records in the log */
    SERIES threadStart;  /* the interval that held the pause's start, from the thread, us */
    SERIES pauseEndSeen; /* the interval that held the pause's end, from the thread, us */
    SERIES probeStart;   /* the interval that held the pause's start, from the probes */
    STOPS random;
    STOPS late;
    int cMissed; /* stops sent once the pause they were aimed at had ended */
    int cFromThread;
    int cFromProbes;
    int cNoPauseStart;
} PRODUCT_FIGURES;

/* One thread of the service's Linux process. */
typedef struct {
    DWORD dwTid;
    HANDLE hFile;      /* its schedstat, kept open and read again from its start */
    ULONGLONG ullRun;  /* run time, ns */
    ULONGLONG ullRuns; /* times scheduled in */
    double dRead;      /* when it was last read */
    double dBefore;    /* the read before the last one that saw its run time grow */
    double dGrew;      /* the last read that saw its run time grow */
    int cGrew;
} TASK;

/* The product's Linux process and its threads, for one cycle. */
typedef struct {
    DWORD dwUnixPid;
    TASK rgTask[MAX_THREADS];
    int cTasks;
    TASK* pService; /* the service thread, once it is identified */
} WATCH;

static FIGURES g_product;
static FIGURES g_reference;
static FIGURES g_imports;
static FIGURES* g_rgpFigures[SERVICES] = {&g_product, &g_reference, &g_imports};
static PRODUCT_FIGURES g_launch;
static INTERVALS g_intervals;
static WATCH g_watch;
static const char* g_pszPerlLog;
static char g_szPrefix[MAX_PATH]; /* WINEPREFIX, as Wine handed it over */
static char g_szImage[MAX_PATH];  /* the product's executable, as its command line begins */
static HKEY g_hStatusKey;         /* the product's Status key, once control 128 has made it */

/* Waits with Sleep, which may overshoot by a few milliseconds. */
static void SleepUntil(double dWhen)
{
    while (NowMs() < dWhen) {
        Sleep(1);
    }
}

/* Waits to within a few microseconds: Sleep until SPIN_LEAD_MS before, then the clock. */
static void SpinUntil(double dWhen)
{
    SleepUntil(dWhen - SPIN_LEAD_MS);
    while (NowMs() < dWhen) {
    }
}

/* The first unsigned decimal number from `*ppsz` on, with `*ppsz` moved past it. */
static ULONGLONG ParseNumber(const char** ppsz)
{
    const char* p = *ppsz;
    while (*p == ' ') {
        p++;
    }
    ULONGLONG ull = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        ull = ull * 10 + (ULONGLONG)(*p - '0');
    }
    *ppsz = p;
    return ull;
}

/* A thread's run time and times scheduled in, read again from its open schedstat. */
static BOOL ReadTask(TASK* pTask, ULONGLONG* pullRun, ULONGLONG* pullRuns)
{
    char sz[128];
    DWORD cb = 0;
    if (SetFilePointer(pTask->hFile, 0, NULL, FILE_BEGIN) != 0 ||
        !ReadFile(pTask->hFile, sz, sizeof(sz) - 1, &cb, NULL) || cb == 0) {
        return FALSE;
    }
    sz[cb] = '\0';
    const char* p = sz;
    *pullRun = ParseNumber(&p);
    ParseNumber(&p); /* time spent waiting to run */
    *pullRuns = ParseNumber(&p);
    return TRUE;
}

/* Up to `cb` - 1 bytes of a file, NUL-terminated; the number read, or -1. */
static int ReadWhole(const char* pszPath, char* pch, DWORD cb)
{
    HANDLE hFile = CreateFileA(pszPath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (hFile == INVALID_HANDLE_VALUE) {
        return -1;
    }
    DWORD cbAll = 0;
    DWORD cbRead = 0;
    while (cbAll < cb - 1 && ReadFile(hFile, pch + cbAll, cb - 1 - cbAll, &cbRead, NULL) &&
           cbRead > 0) {
        cbAll += cbRead;
    }
    CloseHandle(hFile);
    pch[cbAll] = '\0';
    return (int)cbAll;
}

/* TRUE when the NUL-separated list `pch` of `cb` bytes holds the string `psz`. */
static BOOL HasEntry(const char* pch, int cb, const char* psz)
{
    for (int i = 0; i < cb; i += (int)strlen(pch + i) + 1) {
        if (strcmp(pch + i, psz) == 0) {
            return TRUE;
        }
    }
    return FALSE;
}

/* TRUE for a name of decimal digits only: a pid or a tid under /proc. */
static BOOL IsNumber(const char* psz)
{
    if (*psz == '\0') {
        return FALSE;
    }
    for (; *psz != '\0'; psz++) {
        if (*psz < '0' || *psz > '9') {
            return FALSE;
        }
    }
    return TRUE;
}

/* The Linux pid of this prefix's process whose command line begins with the product's
 * executable; 0 with the reason in `pszWhy` when there is not exactly one. */
static DWORD FindUnixPid(const char** ppszWhy)
{
    static char s_rgch[65536];
    char szWant[MAX_PATH + 16];
    sprintf(szWant, "WINEPREFIX=%s", g_szPrefix);
    WIN32_FIND_DATAA data;
    HANDLE hFind = FindFirstFileA("Z:\\proc\\*", &data);
    if (hFind == INVALID_HANDLE_VALUE) {
        *ppszWhy = "no Z:\\proc";
        return 0;
    }
    DWORD dwFound = 0;
    int cFound = 0;
    do {
        char szPath[MAX_PATH];
        if (!IsNumber(data.cFileName)) {
            continue;
        }
        sprintf(szPath, "Z:\\proc\\%s\\cmdline", data.cFileName);
        if (ReadWhole(szPath, s_rgch, sizeof(s_rgch)) <= 0 || lstrcmpiA(s_rgch, g_szImage) != 0) {
            continue;
        }
        sprintf(szPath, "Z:\\proc\\%s\\environ", data.cFileName);
        int cb = ReadWhole(szPath, s_rgch, sizeof(s_rgch));
        if (cb > 0 && HasEntry(s_rgch, cb, szWant)) {
            dwFound = (DWORD)strtoul(data.cFileName, NULL, 10);
            cFound++;
        }
    } while (FindNextFileA(hFind, &data));
    FindClose(hFind);
    if (cFound != 1) {
        *ppszWhy = cFound == 0 ? "no Linux process of the product in this prefix"
                               : "more than one Linux process of the product in this prefix";
        return 0;
    }
    return dwFound;
}

static void CloseWatch(WATCH* pWatch)
{
    for (int i = 0; i < pWatch->cTasks; i++) {
        CloseHandle(pWatch->rgTask[i].hFile);
    }
    pWatch->cTasks = 0;
    pWatch->dwUnixPid = 0;
    pWatch->pService = NULL;
}

/* Finds the product's Linux process and opens the schedstat of each of its threads; FALSE with
 * the reason in `*ppszWhy` when it cannot. */
static BOOL OpenWatch(WATCH* pWatch, const char** ppszWhy)
{
    CloseWatch(pWatch);
    if (g_szPrefix[0] == '\0' || g_szImage[0] == '\0') {
        *ppszWhy = g_szPrefix[0] == '\0' ? "no WINEPREFIX" : "no executable path";
        return FALSE;
    }
    DWORD dwPid = FindUnixPid(ppszWhy);
    if (dwPid == 0) {
        return FALSE;
    }
    char szPath[MAX_PATH];
    sprintf(szPath, "Z:\\proc\\%lu\\task\\*", dwPid);
    WIN32_FIND_DATAA data;
    HANDLE hFind = FindFirstFileA(szPath, &data);
    if (hFind == INVALID_HANDLE_VALUE) {
        *ppszWhy = "its threads cannot be listed";
        return FALSE;
    }
    pWatch->dwUnixPid = dwPid;
    do {
        if (!IsNumber(data.cFileName) || pWatch->cTasks == MAX_THREADS) {
            continue;
        }
        TASK* pTask = &pWatch->rgTask[pWatch->cTasks];
        memset(pTask, 0, sizeof(*pTask));
        sprintf(szPath, "Z:\\proc\\%lu\\task\\%s\\schedstat", dwPid, data.cFileName);
        pTask->hFile = CreateFileA(szPath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
        if (pTask->hFile == INVALID_HANDLE_VALUE) {
            continue;
        }
        pTask->dwTid = (DWORD)strtoul(data.cFileName, NULL, 10);
        pWatch->cTasks++;
        if (!ReadTask(pTask, &pTask->ullRun, &pTask->ullRuns)) {
            CloseHandle(pTask->hFile);
            pWatch->cTasks--;
        }
    } while (FindNextFileA(hFind, &data));
    FindClose(hFind);
    if (pWatch->cTasks == 0) {
        *ppszWhy = "none of its threads' schedstat can be read";
        return FALSE;
    }
    return TRUE;
}

/* Reads every thread of the watch once; the time of the last read, or 0 when one failed. */
static double ReadTasks(WATCH* pWatch)
{
    for (int i = 0; i < pWatch->cTasks; i++) {
        TASK* pTask = &pWatch->rgTask[i];
        ULONGLONG ullRun = 0;
        ULONGLONG ullRuns = 0;
        if (!ReadTask(pTask, &ullRun, &ullRuns)) {
            return 0;
        }
        double dNow = NowMs();
        if (ullRun != pTask->ullRun) {
            pTask->dBefore = pTask->dRead;
            pTask->dGrew = dNow;
            pTask->cGrew++;
        }
        pTask->ullRun = ullRun;
        pTask->ullRuns = ullRuns;
        pTask->dRead = dNow;
    }
    return NowMs();
}

/* Finds the start of a pause of the product from its threads' run time, at the end of the pass
 * expected at `dExpected` + k * PASS_MS for the first k that is still ahead. The threads are
 * read from PROBE_LEAD_MS before it until one has run and then not for QUIET_MS. The one that
 * ran is the service thread; the pause began when its run time last grew, between that read
 * and the one before, whose interval goes to the figures. Negative, with the reason in
 * `*ppszWhy`, when no thread or more than one ran. */
static double WatchPauseStart(WATCH* pWatch, double dExpected, const char** ppszWhy)
{
    while (dExpected - PROBE_LEAD_MS < NowMs() + 1) {
        dExpected += PASS_MS;
    }
    SleepUntil(dExpected - PROBE_LEAD_MS);
    double dPrevious = ReadTasks(pWatch);
    for (int i = 0; i < pWatch->cTasks; i++) {
        pWatch->rgTask[i].cGrew = 0;
    }
    double dLastChange = 0;
    double dGiveUp = dExpected + WATCH_AFTER_MS;
    for (;;) {
        ULONGLONG rgullRun[MAX_THREADS];
        ULONGLONG rgullRuns[MAX_THREADS];
        for (int i = 0; i < pWatch->cTasks; i++) {
            rgullRun[i] = pWatch->rgTask[i].ullRun;
            rgullRuns[i] = pWatch->rgTask[i].ullRuns;
        }
        double dNow = ReadTasks(pWatch);
        if (dNow == 0 || dPrevious == 0) {
            *ppszWhy = "a thread's schedstat could not be read";
            return -1;
        }
        AddInterval(&g_intervals, dNow - dPrevious);
        dPrevious = dNow;
        for (int i = 0; i < pWatch->cTasks; i++) {
            if (pWatch->rgTask[i].ullRun != rgullRun[i] ||
                pWatch->rgTask[i].ullRuns != rgullRuns[i]) {
                dLastChange = dNow;
            }
        }
        if (dLastChange > 0 ? dNow - dLastChange >= QUIET_MS : dNow >= dGiveUp) {
            break;
        }
        if (dNow >= dGiveUp + PASS_MS) {
            *ppszWhy = "its threads did not settle";
            return -1;
        }
    }
    TASK* pRan = NULL;
    int cRan = 0;
    for (int i = 0; i < pWatch->cTasks; i++) {
        if (pWatch->rgTask[i].cGrew > 0) {
            pRan = &pWatch->rgTask[i];
            cRan++;
        }
    }
    if (cRan != 1) {
        *ppszWhy = cRan == 0 ? "no thread of the product ran at the end of the pass"
                             : "more than one thread of the product ran at the end of the pass";
        return -1;
    }
    pWatch->pService = pRan;
    Add(&g_launch.threadStart, (pRan->dGrew - pRan->dBefore) * 1000);
    return (pRan->dBefore + pRan->dGrew) / 2;
}

/* How long from `dNow` until a pause's end is next due, from DUE_BEFORE_MS before `dDue` +
 * k * PASS_MS to DUE_AFTER_MS after it: 0 while it is due. */
static double UntilDue(double dNow, double dDue)
{
    double dIn = dNow - dDue + DUE_BEFORE_MS;
    while (dIn >= PASS_MS) {
        dIn -= PASS_MS;
    }
    if (dIn < 0) {
        return -dIn;
    }
    return dIn <= DUE_BEFORE_MS + DUE_AFTER_MS ? 0 : PASS_MS - dIn;
}

/* What a second thread of this program sees of the service thread around the stop request,
 * while the main thread queries the status: its wake-ups, told apart by WAKE_GAP_MS, each
 * stamped with the read that first saw the thread scheduled in again and the interval from
 * the read before. */
typedef struct {
    TASK* pTask;
    double dDue;         /* the end of the pause under way */
    LONG volatile bDone; /* raised once SERVICE_STOPPED is seen */
    int cWakes;
    double rgdWake[MAX_WAKES];
    double rgdWithin[MAX_WAKES];
} WAKES;

/* The second thread: reads the service thread's schedstat in a loop while a pause's end is due,
 * and every millisecond or so otherwise, until the main thread is done or the service thread
 * has ended (a thread that ended has run: one more wake-up when none was seen last). */
static DWORD WINAPI WatchWakes(LPVOID pv)
{
    WAKES* pWakes = (WAKES*)pv;
    TASK* pTask = pWakes->pTask;
    double dRead = NowMs();
    double dLastChange = 0;
    while (!InterlockedCompareExchange(&pWakes->bDone, FALSE, FALSE)) {
        ULONGLONG ullRun = 0;
        ULONGLONG ullRuns = 0;
        BOOL bRead = ReadTask(pTask, &ullRun, &ullRuns);
        double dNow = NowMs();
        if (!bRead || ullRun != pTask->ullRun || ullRuns != pTask->ullRuns) {
            if ((dLastChange == 0 || dNow - dLastChange >= WAKE_GAP_MS) &&
                pWakes->cWakes < MAX_WAKES) {
                pWakes->rgdWake[pWakes->cWakes] = dNow;
                pWakes->rgdWithin[pWakes->cWakes] = dNow - dRead;
                pWakes->cWakes++;
            }
            dLastChange = dNow;
        }
        if (!bRead) {
            break;
        }
        pTask->ullRun = ullRun;
        pTask->ullRuns = ullRuns;
        dRead = dNow;
        if (UntilDue(dNow, pWakes->dDue) > 0) {
            Sleep(1);
        }
    }
    return 0;
}

/* Polls for `dwState` up to TIMEOUT_MS from `dLooked`, the moment the request returned. With
 * `dDue` > 0 the state is due around the end of a pause, `dDue` + k * PASS_MS, and the status
 * is queried without sleeping only there, every SLOW_POLL_MS or so otherwise (a sleep ends where
 * the state becomes due); without, all along.
 * The time the state was seen, the interval since the look before (the query before, or the
 * request's return) and the process id go to the caller. FALSE when the state was not
 * reached. */
static BOOL WaitSeen(SC_HANDLE hService, DWORD dwState, double dLooked, double dDue,
                     SERVICE_STATUS_PROCESS* pStatus, double* pdSeen, double* pdWithin)
{
    double dBefore = dLooked;
    for (;;) {
        double dSent = NowMs();
        if (!Query(hService, pStatus)) {
            return FALSE;
        }
        double dNow = NowMs();
        if (pStatus->dwCurrentState == dwState) {
            *pdSeen = dNow;
            *pdWithin = dNow - dBefore;
            return TRUE;
        }
        dBefore = dSent;
        if (dNow - dLooked >= TIMEOUT_MS) {
            return FALSE;
        }
        double dUntil = dDue > 0 ? UntilDue(dNow, dDue) : 0;
        if (dUntil >= 1) {
            Sleep(dUntil < SLOW_POLL_MS ? (DWORD)dUntil : SLOW_POLL_MS);
        }
    }
}

/* Starts a service; FALSE when it did not reach SERVICE_RUNNING. */
static BOOL StartBenched(FIGURES* pFigures)
{
    SERVICE_STATUS_PROCESS status;
    status.dwCurrentState = 0;
    double dRequest = NowMs();
    if (!StartServiceA(pFigures->hService, 0, NULL)) {
        printf("bench: %s: StartServiceA failed (error %lu)\n", pFigures->pszName, GetLastError());
        return FALSE;
    }
    double dWithin = 0;
    if (!WaitSeen(pFigures->hService, SERVICE_RUNNING, NowMs(), 0, &status, &pFigures->dRunning,
                  &dWithin)) {
        printf("bench: %s: no SERVICE_RUNNING within %.0f ms (last seen %s)\n", pFigures->pszName,
               TIMEOUT_MS, StateName(status.dwCurrentState));
        return FALSE;
    }
    Add(&pFigures->start, pFigures->dRunning - dRequest);
    Add(&pFigures->startSeen, dWithin);
    pFigures->dwPid = status.dwProcessId;
    return TRUE;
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
    int cFound = 0;
    const char* psz = s_rgch;
    PERLLOG_RECORD record;
    while (PerlLogNext(&psz, s_rgch + cb, &record)) {
        for (int i = 0; i < CHILDREN; i++) {
            cFound += record.ulPid == rgdwChildren[i] ? 1 : 0;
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

/* One round trip of `dwControl` to the service, into `pSeries` when it succeeded. */
static void TimeControl(FIGURES* pFigures, DWORD dwControl, SERIES* pSeries)
{
    SERVICE_STATUS ss;
    double d = NowMs();
    if (ControlService(pFigures->hService, dwControl, &ss)) {
        Add(pSeries, NowMs() - d);
    }
}

/* CONTROLS_PER_CYCLE samples of each control to each service, one service after the other in
 * each sample, the first one turning from sample to sample and from cycle to cycle. */
static void TimeControls(int iCycle)
{
    for (int i = 0; i < CONTROLS_PER_CYCLE; i++) {
        for (int j = 0; j < SERVICES; j++) {
            FIGURES* pFigures = g_rgpFigures[(iCycle + i + j) % SERVICES];
            TimeControl(pFigures, SERVICE_CONTROL_INTERROGATE, &pFigures->interrogate);
        }
        for (int j = 0; j < SERVICES; j++) {
            FIGURES* pFigures = g_rgpFigures[(iCycle + i + j) % SERVICES];
            TimeControl(pFigures, 128, &pFigures->control128);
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

/* Finds the start of a pause of the product by probing: the moment its counter moves, expected
 * at `dExpected` + k * PASS_MS for the first k that is still ahead. Probes from PROBE_LEAD_MS
 * before that for at most two passes. The start is taken as the middle of the interval between
 * the last probe with the old value and the first with the new one; the interval's width goes
 * to the figures. Negative when the counter did not move. */
static double ProbePauseStart(double dExpected)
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
            Add(&g_launch.probeStart, dReturned - dOldSent);
            return (dOldSent + dReturned) / 2;
        }
        dOldSent = dSent;
    }
    return -1;
}

/* Stops a service and waits for its process to end; FALSE when it did not stop. A reference's
 * stop is sent at once. The product's (`pStops`) is sent at `dTarget`, in the pause that began
 * at `dPauseStart` (0 when it was not found), and goes to its figures of that kind: the pause
 * left at the request and, when the service thread is identified, what it did until
 * SERVICE_STOPPED, its first wake-up after the request ending the pause. A stop that went out
 * after the thread had woken (the bench's own thread was held up) missed its pause: it is only
 * counted. */
static BOOL StopBenched(FIGURES* pFigures, double dPauseStart, double dTarget, STOPS* pStops)
{
    HANDLE hProcess = OpenProcess(SYNCHRONIZE, FALSE, pFigures->dwPid);
    SERVICE_STATUS ss;
    SERVICE_STATUS_PROCESS status;
    status.dwCurrentState = 0;
    double dDue = dPauseStart > 0 ? dPauseStart + PASS_MS : 0;
    WAKES wakes;
    memset(&wakes, 0, sizeof(wakes));
    wakes.pTask = g_watch.pService;
    wakes.dDue = dDue;
    HANDLE hWatcher = NULL;
    if (pStops != NULL && wakes.pTask != NULL) {
        hWatcher = CreateThread(NULL, 0, WatchWakes, &wakes, 0, NULL);
    }
    if (pStops != NULL) {
        SpinUntil(dTarget);
    }
    double dRequest = NowMs();
    BOOL bSent = ControlService(pFigures->hService, SERVICE_CONTROL_STOP, &ss);
    DWORD dwError = bSent ? 0 : GetLastError();
    double dReturned = NowMs();
    double dStopped = 0;
    double dWithin = 0;
    BOOL bStopped = bSent && WaitSeen(pFigures->hService, SERVICE_STOPPED, dReturned, dDue, &status,
                                      &dStopped, &dWithin);
    if (hWatcher != NULL) {
        InterlockedExchange(&wakes.bDone, TRUE);
        WaitForSingleObject(hWatcher, INFINITE);
        CloseHandle(hWatcher);
    }
    if (hProcess != NULL) {
        WaitForSingleObject(hProcess, (DWORD)TIMEOUT_MS);
        CloseHandle(hProcess);
    }
    if (!bStopped) {
        printf("bench: %s: no SERVICE_STOPPED within %.0f ms (error %lu, last seen %s)\n",
               pFigures->pszName, TIMEOUT_MS, dwError,
               bSent ? StateName(status.dwCurrentState) : "-");
        return FALSE;
    }
    Add(&pFigures->stopSeen, dWithin);
    if (pStops == NULL) {
        Add(&pFigures->stop, dStopped - dRequest);
        return TRUE;
    }
    if (hWatcher != NULL && wakes.cWakes > 0 && wakes.rgdWake[0] < dRequest) {
        g_launch.cMissed++;
        return TRUE;
    }
    Add(&pStops->stop, dStopped - dRequest);
    Add(&pStops->request, dReturned - dRequest);
    if (hWatcher != NULL && wakes.cWakes > 0) {
        /* The first wake-up ends the pause under way. */
        double dEnd = wakes.rgdWake[0];
        Add(&pStops->pauseLeft, dEnd - dRequest);
        Add(&pStops->stopOverPause, dStopped - dEnd);
        Add(&pStops->wakes, wakes.cWakes);
        Add(&pStops->pauseEnd, dEnd - dPauseStart);
        Add(&pStops->afterWake, dStopped - wakes.rgdWake[wakes.cWakes - 1]);
        Add(&g_launch.pauseEndSeen, wakes.rgdWithin[0] * 1000);
    } else if (dPauseStart > 0) {
        /* Without the thread, the pause is taken to last PASS_MS. */
        double dSince = dRequest - dPauseStart;
        while (dSince >= PASS_MS) {
            dSince -= PASS_MS;
        }
        Add(&pStops->pauseLeft, PASS_MS - dSince);
        Add(&pStops->stopOverPause, dStopped - dRequest - (PASS_MS - dSince));
    }
    return TRUE;
}

/* The pause's start, from the service thread when the watch is open (`bWatch`), or else by
 * probing; negative when neither found it. `*ppszHow` says which was used. */
static double FindPauseStart(double dExpected, BOOL bWatch, const char* pszWhy,
                             const char** ppszHow)
{
    static char s_szHow[160];
    if (bWatch) {
        double dStart = WatchPauseStart(&g_watch, dExpected, &pszWhy);
        if (dStart > 0) {
            g_launch.cFromThread++;
            sprintf(s_szHow, "thread %lu", g_watch.pService->dwTid);
            *ppszHow = s_szHow;
            return dStart;
        }
    }
    printf("bench: the service thread cannot be identified (%s): probing with control 128\n",
           pszWhy);
    double dStart = ProbePauseStart(dExpected);
    if (dStart > 0) {
        g_launch.cFromProbes++;
        *ppszHow = "by probing";
    } else {
        g_launch.cNoPauseStart++;
        *ppszHow = "no pause start";
    }
    return dStart;
}

static BOOL Cycle(int iCycle, int cCycles)
{
    BOOL bLate = iCycle % LATE_EVERY == 1;
    DWORD dwOffset = LogSize();
    for (int i = 0; i < SERVICES; i++) {
        if (!StartBenched(g_rgpFigures[(iCycle + i) % SERVICES])) {
            return FALSE;
        }
    }
    DWORD rgdwChildren[CHILDREN];
    double dChildren = WaitChildren(g_product.dwPid, rgdwChildren);
    if (dChildren < 0) {
        printf("bench: %s: no three children within %.0f ms\n", g_product.pszName, TIMEOUT_MS);
        return FALSE;
    }
    Add(&g_launch.children, dChildren - g_product.dRunning);
    double dRecords = WaitRecords(dwOffset, rgdwChildren);
    if (dRecords < 0) {
        printf("bench: %s: the children's records are not in %s within %.0f ms\n",
               g_product.pszName, g_pszPerlLog, TIMEOUT_MS);
        return FALSE;
    }
    Add(&g_launch.records, dRecords - g_product.dRunning);

    double dSettled = dRecords + PASS_MS;
    for (int i = 1; i < SERVICES; i++) {
        double d = g_rgpFigures[i]->dRunning + PASS_MS;
        dSettled = d > dSettled ? d : dSettled;
    }
    /* The product's Linux process is looked for while the services settle: a look through
     * every process of the machine takes a fraction of a second. */
    const char* pszWhy = "";
    BOOL bWatch = OpenWatch(&g_watch, &pszWhy);
    SleepUntil(dSettled);
    TimeControls(iCycle);

    /* The launch pass ends about when the third child appears: the first guess of where a
     * pause begins. The stop then lands at a chosen point of the pause that was found. */
    const char* pszHow = "";
    double dPauseStart = FindPauseStart(dChildren, bWatch, pszWhy, &pszHow);
    double dBase = dPauseStart > 0 ? dPauseStart : NowMs();
    double dTarget = bLate ? dBase + PASS_MS - LATE_MIN_MS -
                                 (double)(Random() % LATE_STEPS) *
                                     (LATE_MS - SLACK_MS - LATE_MIN_MS) / (LATE_STEPS - 1)
                           : dBase + EDGE_MS + (double)(Random() % (DWORD)(PASS_MS - 2 * EDGE_MS));
    STOPS* pStops = bLate ? &g_launch.late : &g_launch.random;
    int cStops = pStops->stop.c;
    int cWakes = pStops->wakes.c;
    int cLeft = pStops->pauseLeft.c;
    BOOL bOk = StopBenched(&g_product, dPauseStart, dTarget, pStops);
    CloseWatch(&g_watch);
    /* Then the references, the first of them turning from cycle to cycle. */
    for (int i = 0; bOk && i < SERVICES - 1; i++) {
        bOk = StopBenched(g_rgpFigures[1 + (iCycle + i) % (SERVICES - 1)], 0, 0, NULL);
    }
    if (!bOk) {
        return FALSE;
    }
    char szStop[160];
    if (pStops->stop.c == cStops) {
        sprintf(szStop, "missed its pause (%s)", pszHow);
    } else {
        char szLeft[32] = "";
        char szWakes[32] = "";
        if (pStops->pauseLeft.c > cLeft) {
            sprintf(szLeft, "pause left %.1f, ", Last(&pStops->pauseLeft));
        }
        if (pStops->wakes.c > cWakes) {
            sprintf(szWakes, "%.0f wake-up%s, ", Last(&pStops->wakes),
                    Last(&pStops->wakes) == 1 ? "" : "s");
        }
        sprintf(szStop, "%.1f (%s%s%s)", Last(&pStops->stop), szLeft, szWakes, pszHow);
    }
    printf(
        "cycle %d/%d: product start %.1f, children %.1f, %s stop %s; "
        "%s start %.1f, stop %.1f; %s start %.1f, stop %.1f ms\n",
        iCycle + 1, cCycles, Last(&g_product.start), Last(&g_launch.children),
        bLate ? "late" : "random", szStop, g_reference.pszName, Last(&g_reference.start),
        Last(&g_reference.stop), g_imports.pszName, Last(&g_imports.start), Last(&g_imports.stop));
    fflush(stdout);
    return TRUE;
}

/* A table's heading: the figure, then its columns. */
static void Heading(const char* pszFigure, BOOL bRatios)
{
    printf("\n%-44s %4s %8s %8s %8s %8s", pszFigure, "n", "min", "median", "90%", "worst");
    if (bRatios) {
        printf("   %s", "product / this: median  worst");
    }
    printf("\n");
}

static void Line(const char* pszLabel, SERIES* pSeries)
{
    SPREAD spread = Spread(pSeries);
    printf("  %-42s %4d %8.1f %8.1f %8.1f %8.1f\n", pszLabel, spread.c, spread.dMin, spread.dMedian,
           spread.d90, spread.dWorst);
}

/* The product's line, then one per reference with the product's ratios to it. */
static void Compared(const char* pszFigure, SERIES* pProduct, SERIES* pReference, SERIES* pImports)
{
    Heading(pszFigure, TRUE);
    SPREAD product = Spread(pProduct);
    Line(g_product.pszLabel, pProduct);
    SERIES* rgpSeries[] = {pReference, pImports};
    const char* rgpszLabels[] = {g_reference.pszLabel, g_imports.pszLabel};
    for (int i = 0; i < 2; i++) {
        SPREAD spread = Spread(rgpSeries[i]);
        printf("  %-42s %4d %8.1f %8.1f %8.1f %8.1f", rgpszLabels[i], spread.c, spread.dMin,
               spread.dMedian, spread.d90, spread.dWorst);
        if (spread.dMedian > 0 && spread.dWorst > 0) {
            printf("   %21.2fx %5.2fx", product.dMedian / spread.dMedian,
                   product.dWorst / spread.dWorst);
        }
        printf("\n");
    }
}

static void StopLines(STOPS* pStops)
{
    Line("stop request to SERVICE_STOPPED", &pStops->stop);
    Line("the stop request's round trip", &pStops->request);
    Line("pause left at the stop request", &pStops->pauseLeft);
    Line("stop time minus the pause left", &pStops->stopOverPause);
    if (pStops->wakes.c > 0) {
        Line("the pause, its start to the wake-up", &pStops->pauseEnd);
        Line("wake-ups of the service thread", &pStops->wakes);
        Line("SERVICE_STOPPED after the last wake-up", &pStops->afterWake);
    }
}

static void Report(void)
{
    printf(
        "\n%d cycles; times in ms; each figure: n samples, their minimum, median, 90th\n"
        "percentile and worst\n",
        g_reference.start.c);
    Compared("start request to SERVICE_RUNNING", &g_product.start, &g_reference.start,
             &g_imports.start);

    Heading("product: from SERVICE_RUNNING to", FALSE);
    Line("three perl.exe children", &g_launch.children);
    Line("their records in the interpreter's log", &g_launch.records);

    Compared("stop request to SERVICE_STOPPED", &g_launch.random.stop, &g_reference.stop,
             &g_imports.stop);
    printf("  (the product's stops at a random moment of a pause, %.0f ms or more from its ends)\n",
           EDGE_MS);

    Heading("product: a stop at a random moment of a pause", FALSE);
    StopLines(&g_launch.random);
    if (g_launch.late.stop.c > 0) {
        Heading("product: a stop in the last 10 ms of a pause", FALSE);
        StopLines(&g_launch.late);
    }
    printf(
        "  The pause left runs from the request to the service thread's wake-up that ends the\n"
        "  pause; the stop time minus it is how long after its pause ran out the service was\n"
        "  seen SERVICE_STOPPED. A stop that is still ending the scripts when the pause runs\n"
        "  out finds the run flag raised: the loop sleeps one more pass, two wake-ups.\n");
    if (g_launch.cMissed > 0) {
        printf("  %d stops went out after the pause they were aimed at had ended: not counted.\n",
               g_launch.cMissed);
    }

    printf("\npause start found from the service thread's run time in %d cycles, by probing in %d "
           "cycles",
           g_launch.cFromThread, g_launch.cFromProbes);
    if (g_launch.cNoPauseStart > 0) {
        printf(", not at all in %d cycles (no pause left for them)", g_launch.cNoPauseStart);
    }
    printf("\n");
    if (g_launch.cFromProbes + g_launch.cNoPauseStart > 0) {
        printf(
            "  (without the thread, the pause left is counted from the pause's start, the pause\n"
            "  taken to last 2000 ms)\n");
    }
    Heading("how finely the moments are seen", FALSE);
    if (g_launch.threadStart.c > 0) {
        Line("pause start, between two reads (us)", &g_launch.threadStart);
    }
    if (g_launch.pauseEndSeen.c > 0) {
        Line("pause end, between two reads (us)", &g_launch.pauseEndSeen);
    }
    if (g_launch.probeStart.c > 0) {
        Line("pause start, between two probes", &g_launch.probeStart);
    }
    for (int i = 0; i < SERVICES; i++) {
        char szLabel[64];
        sprintf(szLabel, "SERVICE_RUNNING, %s", i == 0 ? "product" : g_rgpFigures[i]->pszName);
        Line(szLabel, &g_rgpFigures[i]->startSeen);
    }
    for (int i = 0; i < SERVICES; i++) {
        char szLabel[64];
        sprintf(szLabel, "SERVICE_STOPPED, %s", i == 0 ? "product" : g_rgpFigures[i]->pszName);
        Line(szLabel, &g_rgpFigures[i]->stopSeen);
    }
    printf(
        "  Each is the interval between the last look that did not see the moment and the first\n"
        "  that did: two reads of the threads' schedstat, two probes, or two status queries (or\n"
        "  the request's return and the first query).\n");
    if (g_intervals.c > 0) {
        printf(
            "  The threads' schedstat, read in %lu rounds around the ends of passes: one round\n"
            "  every %.1f us (median), %.1f us (90%%), %.1f us at worst, %.1f us at best.\n",
            g_intervals.c, IntervalAt(&g_intervals, 0.5) * 1000,
            IntervalAt(&g_intervals, 0.9) * 1000, g_intervals.dWorst * 1000,
            g_intervals.dMin * 1000);
    }

    printf(
        "\nround trips once settled (three records and one pass, or 2000 ms for a reference),\n"
        "one to each service in turn\n");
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

/* The product's executable as Wine begins its command line: the configured path without its
 * quotes and arguments. Empty when the configuration cannot be read. */
static void ReadImage(SC_HANDLE hService)
{
    static BYTE s_rgb[8192];
    QUERY_SERVICE_CONFIGA* pConfig = (QUERY_SERVICE_CONFIGA*)s_rgb;
    DWORD cbNeeded = 0;
    g_szImage[0] = '\0';
    if (!QueryServiceConfigA(hService, pConfig, sizeof(s_rgb), &cbNeeded) ||
        pConfig->lpBinaryPathName == NULL) {
        return;
    }
    const char* p = pConfig->lpBinaryPathName;
    char chEnd = *p == '"' ? '"' : ' ';
    p += *p == '"' ? 1 : 0;
    int i = 0;
    for (; p[i] != '\0' && p[i] != chEnd && i < MAX_PATH - 1; i++) {
        g_szImage[i] = p[i];
    }
    g_szImage[i] = '\0';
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
    DWORD cch = GetEnvironmentVariableA("WINEPREFIX", g_szPrefix, sizeof(g_szPrefix));
    if (cch == 0 || cch >= sizeof(g_szPrefix)) {
        g_szPrefix[0] = '\0';
    }

    SC_HANDLE hManager = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    if (hManager == NULL) {
        printf("bench: OpenSCManagerA failed (error %lu)\n", GetLastError());
        return 1;
    }
    BOOL bOk = Open(hManager, &g_product, argv[1], "product");
    bOk = Open(hManager, &g_reference, argv[2], "refsvc (no USER32, no DLL)") && bOk;
    bOk = Open(hManager, &g_imports, argv[3], "refimports (USER32 and a DLL)") && bOk;
    if (bOk) {
        ReadImage(g_product.hService);
    }
    for (int i = 0; bOk && i < cCycles; i++) {
        bOk = Cycle(i, cCycles);
    }
    if (g_reference.stop.c > 0 && g_imports.stop.c > 0) {
        Report();
    }
    CloseWatch(&g_watch);
    if (g_hStatusKey != NULL) {
        RegCloseKey(g_hStatusKey);
    }
    for (int i = 0; i < SERVICES; i++) {
        if (g_rgpFigures[i]->hService != NULL) {
            CloseServiceHandle(g_rgpFigures[i]->hService);
        }
    }
    CloseServiceHandle(hManager);
    return bOk ? 0 : 1;
}
