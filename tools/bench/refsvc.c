/* refsvc: the smallest well-behaved service, the platform's floor for comparisons.
 *
 * It registers its handler, reports SERVICE_RUNNING accepting stop, and on a stop request
 * reports SERVICE_STOPPED at once. Run from a console it exits with the dispatcher's error.
 *
 * Built with REFSVC_WITH_IMPORTS it is refimports: the same service with the product's imports
 * besides, USER32 (for wsprintfA) and one DLL of its own bound at load time (refdll.dll, where
 * the product has KVERROR.dll). Like the product's, those calls sit on failure paths, so what
 * it adds to refsvc is the loading of the two libraries, which the product's design pays as
 * well. One source keeps the two services the same but for that. */
#include <windows.h>

#ifdef REFSVC_WITH_IMPORTS
#include "refdll.h"
#define SERVICE_NAME "refimports"
#else
#define SERVICE_NAME "refsvc"
#endif

static SERVICE_STATUS_HANDLE g_hStatus = NULL;
static SERVICE_STATUS g_status;
static HANDLE g_hStopped = NULL;

/* A failure, with its error code, to refdll's report; refsvc has nowhere to report it. */
static void Fail(const char* pszWhat)
{
#ifdef REFSVC_WITH_IMPORTS
    char szMessage[128];
    wsprintfA(szMessage, SERVICE_NAME ": %s failed (error %lu)", pszWhat, GetLastError());
    RefDll_Report(szMessage);
#else
    (void)pszWhat;
#endif
}

static void Report(DWORD dwState)
{
    g_status.dwCurrentState = dwState;
    if (!SetServiceStatus(g_hStatus, &g_status)) {
        Fail("SetServiceStatus");
    }
}

static void WINAPI Handler(DWORD dwControl)
{
    if (dwControl == SERVICE_CONTROL_STOP) {
        Report(SERVICE_STOPPED);
        SetEvent(g_hStopped);
        return;
    }
    Report(g_status.dwCurrentState);
}

static void WINAPI ServiceMain(DWORD dwArgc, LPSTR* lpszArgv)
{
    (void)dwArgc;
    (void)lpszArgv;
    g_hStatus = RegisterServiceCtrlHandlerA(SERVICE_NAME, Handler);
    if (g_hStatus == NULL) {
        Fail("RegisterServiceCtrlHandlerA");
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
    SERVICE_TABLE_ENTRYA table[] = {{(LPSTR)SERVICE_NAME, ServiceMain}, {NULL, NULL}};
    if (!StartServiceCtrlDispatcherA(table)) {
        DWORD dwError = GetLastError();
        Fail("StartServiceCtrlDispatcherA");
        return (int)dwError;
    }
    return 0;
}
