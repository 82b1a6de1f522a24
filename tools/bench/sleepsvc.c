/* sleepsvc: a service that, once it reports running, does nothing but a Sleep(2000) loop: what
 * a thread that wakes every two seconds costs on the platform, beside the product's two-second
 * pass.
 *
 * A stop request lowers the run flag and reports SERVICE_STOP_PENDING in one step under the
 * status lock; the loop sees the flag at the end of its pause and reports SERVICE_STOPPED, so
 * that the stopped report always comes last. Other controls change nothing. Run from a console
 * it exits with the dispatcher's error. */
#include <windows.h>

static SERVICE_STATUS_HANDLE g_hStatus = NULL;
static SERVICE_STATUS g_status;
static CRITICAL_SECTION g_csStatus;
static LONG volatile g_bRunning = TRUE;

/* Called with g_csStatus held. */
static void Report(DWORD dwState)
{
    g_status.dwCurrentState = dwState;
    SetServiceStatus(g_hStatus, &g_status);
}

static void WINAPI Handler(DWORD dwControl)
{
    if (dwControl == SERVICE_CONTROL_STOP) {
        EnterCriticalSection(&g_csStatus);
        InterlockedExchange(&g_bRunning, FALSE);
        Report(SERVICE_STOP_PENDING);
        LeaveCriticalSection(&g_csStatus);
    }
}

static void WINAPI ServiceMain(DWORD dwArgc, LPSTR* lpszArgv)
{
    (void)dwArgc;
    (void)lpszArgv;
    g_hStatus = RegisterServiceCtrlHandlerA("sleepsvc", Handler);
    if (g_hStatus == NULL) {
        return;
    }
    g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    g_status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
    EnterCriticalSection(&g_csStatus);
    if (g_bRunning) {
        Report(SERVICE_RUNNING); /* not after a stop that came first */
    }
    LeaveCriticalSection(&g_csStatus);
    do {
        Sleep(2000);
    } while (InterlockedCompareExchange(&g_bRunning, FALSE, FALSE));
    EnterCriticalSection(&g_csStatus);
    Report(SERVICE_STOPPED);
    LeaveCriticalSection(&g_csStatus);
}

int main(void)
{
    InitializeCriticalSection(&g_csStatus);
    SERVICE_TABLE_ENTRYA table[] = {{(LPSTR) "sleepsvc", ServiceMain}, {NULL, NULL}};
    if (!StartServiceCtrlDispatcherA(table)) {
        return (int)GetLastError();
    }
    return 0;
}
