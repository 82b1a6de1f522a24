// The service spine: process entry support, the service thread's start-up and run sequence,
// the control handler and the status reports.
//
// Two threads share the object: the main thread runs the dispatcher and every call of the
// control handler; the service thread runs ServiceMain, Initialize, OnInit and Run. The status
// record, the status handle and the stop marks are guarded by m_csStatus; the run flag is read
// and written with interlocked operations. Locks are taken in the order m_csStatus, then the
// concrete service's own (OnStop runs under m_csStatus), then m_csEvent.
// stdio.h comes first: once the C++ runtime's headers are in (through windows.h), fprintf would
// be mingw's own formatting code linked into the executable instead of msvcrt's.
#include <stdio.h>
#include <string.h>

#include "NTService.h"

#include "Lock.h"
#include "messages.h"

CNTService* g_pService = NULL;

CNTService::CNTService(const char* szServiceName)
{
    g_pService = this;

    strncpy(m_szName, szServiceName, sizeof(m_szName) - 1);
    m_szName[sizeof(m_szName) - 1] = '\0';

    m_nMajorVersion = 1;
    m_nMinorVersion = 0;
    m_hServiceStatus = NULL;
    m_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    m_status.dwCurrentState = SERVICE_STOPPED;
    m_status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
    m_status.dwWin32ExitCode = 0;
    m_status.dwServiceSpecificExitCode = 0;
    m_status.dwCheckPoint = 0;
    m_status.dwWaitHint = 0;
    m_bRunning = FALSE;
    m_hEventSource = NULL;

    InitializeCriticalSection(&m_csStatus);
    InitializeCriticalSection(&m_csEvent);
    m_bStopHandled = FALSE;
    m_bStoppedReported = FALSE;
}

CNTService::~CNTService()
{
    Trace("CNTService::~CNTService()");

    HANDLE hEventSource = NULL;
    {
        CLock lock(&m_csEvent);
        hEventSource = m_hEventSource;
        m_hEventSource = NULL;
    }
    if (hEventSource != NULL) {
        DeregisterEventSource(hEventSource);
    }

    DeleteCriticalSection(&m_csEvent);
    DeleteCriticalSection(&m_csStatus);
}

BOOL CNTService::StartDispatcher()
{
    SERVICE_TABLE_ENTRYA st[] = {
        {m_szName, ServiceMain},
        {NULL, NULL},
    };
    if (StartServiceCtrlDispatcherA(st)) {
        return TRUE;
    }
    // Run from a console without a switch, or with one it does not know ("/i"), the process
    // was not started by the control manager: say so, and fail with the call's error, so that
    // no one takes the run for an installation.
    DWORD dwError = GetLastError();
    fprintf(stderr, "%s: StartServiceCtrlDispatcherA failed (error %lu)%s\n", m_szName,
            (unsigned long)dwError,
            dwError == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
                ? ": not started by the service control manager; use -i, -u or -v"
                : "");
    m_status.dwWin32ExitCode = dwError;
    return FALSE;
}

void WINAPI CNTService::ServiceMain(DWORD /*dwArgc*/, LPSTR* /*lpszArgv*/)
{
    CNTService* pService = g_pService;
    pService->Trace("Entering CNTService::ServiceMain()");

    // The handler may be called as soon as it is registered; it finds the handle stored.
    SERVICE_STATUS_HANDLE hServiceStatus = NULL;
    {
        CLock lock(&pService->m_csStatus);
        pService->m_status.dwCurrentState = SERVICE_START_PENDING;
        pService->m_hServiceStatus = RegisterServiceCtrlHandlerA(pService->m_szName, Handler);
        hServiceStatus = pService->m_hServiceStatus;
    }

    if (hServiceStatus == NULL) {
        pService->WriteEventLog(EVENTLOG_ERROR_TYPE, EVMSG_CTRLHANDLERNOTINSTALLED);
        return;
    }

    // Initialize raises the run flag and clears the exit code, check point and wait hint
    // together with the SERVICE_RUNNING report, so that no report in between sees them half set.
    if (pService->Initialize()) {
        pService->Run();
    }

    // The last use of the object: once SERVICE_STOPPED is reported, main may destroy it.
    pService->SetStatus(SERVICE_STOPPED);
}

BOOL CNTService::Initialize()
{
    Trace("Entering CNTService::Initialize()");

    // A stop handled since the registration keeps its stop-pending report the latest one.
    {
        CLock lock(&m_csStatus);
        if (!m_bStopHandled) {
            SetStatus(SERVICE_START_PENDING);
        }
    }

    BOOL bResult = OnInit();
    DWORD dwLastError = GetLastError();

    CLock lock(&m_csStatus);
    m_status.dwWin32ExitCode = dwLastError;
    m_status.dwCheckPoint = 0;
    m_status.dwWaitHint = 0;

    if (!bResult) {
        lock.Unlock();
        WriteEventLog(EVENTLOG_ERROR_TYPE, EVMSG_FAILEDINIT);
        return FALSE;
    }

    // A stop request handled while the service was starting ends the start here: no
    // SERVICE_RUNNING after SERVICE_STOP_PENDING, and the run flag stays down.
    if (m_bStopHandled) {
        m_status.dwWin32ExitCode = 0;
        return FALSE;
    }

    // Raised before the report, so that every stop request accepted after it ends Run.
    InterlockedExchange(reinterpret_cast<LONG volatile*>(&m_bRunning), TRUE);
    WriteEventLog(EVENTLOG_INFORMATION_TYPE, EVMSG_STARTED);
    SetStatus(SERVICE_RUNNING);  // carries the last error that OnInit left
    m_status.dwWin32ExitCode = 0;
    m_status.dwCheckPoint = 0;
    m_status.dwWaitHint = 0;
    lock.Unlock();

    Trace("Leaving CNTService::Initialize()");
    return TRUE;
}

void CNTService::SetStatus(DWORD dwState)
{
    CLock lock(&m_csStatus);
    Trace("CNTService::SetStatus(%lu, %lu)", (DWORD)(ULONG_PTR)m_hServiceStatus, dwState);

    // Nothing is reported after SERVICE_STOPPED.
    if (m_bStoppedReported) {
        return;
    }

    m_status.dwCurrentState = dwState;
    if (dwState != SERVICE_STOPPED) {
        SetServiceStatus(m_hServiceStatus, &m_status);
        return;
    }

    // The final report is made from copies, with the lock released: as soon as the control
    // manager sees SERVICE_STOPPED, the dispatcher returns and main destroys the object.
    m_bStoppedReported = TRUE;
    SERVICE_STATUS_HANDLE hServiceStatus = m_hServiceStatus;
    SERVICE_STATUS status = m_status;
    lock.Unlock();
    SetServiceStatus(hServiceStatus, &status);
}

void WINAPI CNTService::Handler(DWORD dwOpcode)
{
    CNTService* pService = g_pService;
    pService->Trace("CNTService::Handler(%lu)", dwOpcode);

    switch (dwOpcode) {
        case SERVICE_CONTROL_STOP: {
            // The whole stop, its closing report included, is one step under the status lock,
            // so that the service thread can report SERVICE_STOPPED only once OnStop has
            // finished and event 108 is written, also when the stop comes while the service is
            // still starting. Once the lock is left the object is not touched again: where the
            // handler runs on a thread other than the dispatcher's (as on Wine), main may end
            // the object as soon as SERVICE_STOPPED is reported.
            CLock lock(&pService->m_csStatus);
            pService->m_bStopHandled = TRUE;
            pService->SetStatus(SERVICE_STOP_PENDING);
            pService->OnStop();
            InterlockedExchange(reinterpret_cast<LONG volatile*>(&pService->m_bRunning), FALSE);
            pService->WriteEventLog(EVENTLOG_INFORMATION_TYPE, EVMSG_STOPPED);
            pService->SendCurrentStatus();
            return;
        }

        case SERVICE_CONTROL_PAUSE:
            pService->OnPause();
            break;

        case SERVICE_CONTROL_CONTINUE:
            pService->OnContinue();
            break;

        case SERVICE_CONTROL_INTERROGATE:
            pService->OnInterrogate();
            break;

        case SERVICE_CONTROL_SHUTDOWN:
            pService->OnShutdown();
            break;

        default:
            if (dwOpcode >= 128) {
                if (!pService->OnUserControl(dwOpcode)) {
                    pService->WriteEventLog(EVENTLOG_ERROR_TYPE, EVMSG_BADREQUEST);
                }
            } else {
                pService->WriteEventLog(EVENTLOG_ERROR_TYPE, EVMSG_BADREQUEST);
            }
            break;
    }

    CLock lock(&pService->m_csStatus);
    pService->SendCurrentStatus();
}

// Called with m_csStatus held: the handler's answer to a control, the record as it stands.
void CNTService::SendCurrentStatus()
{
    Trace("Updating status (%lu, %lu)", (DWORD)(ULONG_PTR)m_hServiceStatus,
          m_status.dwCurrentState);
    if (!m_bStoppedReported) {
        SetServiceStatus(m_hServiceStatus, &m_status);
    }
}

BOOL CNTService::IsRunning()
{
    return InterlockedCompareExchange(reinterpret_cast<LONG volatile*>(&m_bRunning), FALSE, FALSE);
}

void CNTService::Run()
{
    Trace("Entering CNTService::Run()");
    while (IsRunning()) {
        Trace("Sleeping...");
        Sleep(5000);
    }
    Trace("Leaving CNTService::Run()");
}

BOOL CNTService::OnInit()
{
    Trace("CNTService::OnInit()");
    return TRUE;
}

void CNTService::OnStop()
{
    Trace("CNTService::OnStop()");
}

void CNTService::OnInterrogate()
{
    Trace("CNTService::OnInterrogate()");
}

void CNTService::OnPause()
{
    Trace("CNTService::OnPause()");
}

void CNTService::OnContinue()
{
    Trace("CNTService::OnContinue()");
}

void CNTService::OnShutdown()
{
    Trace("CNTService::OnShutdown()");
}

BOOL CNTService::OnUserControl(DWORD dwOpcode)
{
    Trace("CNTService::OnUserControl(%8.8lXH)", dwOpcode);
    return FALSE;
}

// The trace points mark the service's debug output; in this build they produce nothing.
void CNTService::Trace(const char* /*pszFormat*/, ...) {}
