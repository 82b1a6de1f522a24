/* refsvc: the smallest well-behaved service, the platform's floor for comparisons.
 *
 * It registers its handler, reports SERVICE_RUNNING accepting stop, and on a stop request
 * reports SERVICE_STOPPED at once. Run from a console it exits with the dispatcher's error. */
#include <windows.h>

static SERVICE_STATUS_HANDLE g_hStatus = NULL;
static SERVICE_STATUS g_status;
static HANDLE g_hStopped = NULL;

static void Report(DWORD dwState)
{
    g_status.dwCurrentState = dwState;
    SetServiceStatus(g_hStatus, &g_status);
}

static void WINAPI Handler(DWORD dwControl)
{
    if (dwControl == SERVICE_CONTROL_STOP) {
        Report(SERVICE_STOPPED);
        SetEvent(g_hStopped);
        return;
    }
    SetServiceStatus(g_hStatus, &g_status);
}

static void WINAPI ServiceMain(DWORD dwArgc, LPSTR* lpszArgv)
{
    (void)dwArgc;
    (void)lpszArgv;
    g_hStatus = RegisterServiceCtrlHandlerA("refsvc", Handler);
    if (g_hStatus == NULL) {
        return;
    }
    g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    g_status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
    g_status.dwWin32ExitCode = 0;
    g_status.dwServiceSpecificExitCode = 0;
    g_status.dwCheckPoint = 0;
    g_status.dwWaitHint = 0;
    Report(SERVICE_RUNNING);
    WaitForSingleObject(g_hStopped, INFINITE);
}

int main(void)
{
    g_hStopped = CreateEventA(NULL, TRUE, FALSE, NULL);
    SERVICE_TABLE_ENTRYA table[] = {{(LPSTR) "refsvc", ServiceMain}, {NULL, NULL}};
    if (!StartServiceCtrlDispatcherA(table)) {
        return (int)GetLastError();
    }
    return 0;
}
