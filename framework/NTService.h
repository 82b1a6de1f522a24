// CNTService: the base class for a process that hosts one Windows service.
#ifndef TOVRIN_FRAMEWORK_NTSERVICE_H
#define TOVRIN_FRAMEWORK_NTSERVICE_H

#include <windows.h>

class CNTService {
public:
    explicit CNTService(const char* szServiceName);
    virtual ~CNTService();

    // Command line and installation.
    BOOL ProcessCommandLine(int argc, char** argv);
    BOOL CheckInstalled();
    BOOL InstallService();
    BOOL RemoveService();

    // Service entry and control dispatch.
    BOOL StartDispatcher();
    BOOL Initialize();
    void SetStatus(DWORD dwState);

    // Event log and trace.
    void WriteEventLog(WORD wType, DWORD dwID, const char* pszS1 = NULL, const char* pszS2 = NULL,
                       const char* pszS3 = NULL);
    void Trace(const char* pszFormat, ...);

    // The hooks, in their fixed order.
    virtual void Run();
    virtual BOOL OnInit();
    virtual void OnStop();
    virtual void OnInterrogate();
    virtual void OnPause();
    virtual void OnContinue();
    virtual void OnShutdown();
    virtual BOOL OnUserControl(DWORD dwOpcode);

    // Static entry points called by the control manager.
    static void WINAPI ServiceMain(DWORD dwArgc, LPSTR* lpszArgv);
    static void WINAPI Handler(DWORD dwOpcode);

    char m_szName[64];
    char m_szInstallDir[1024];
    int m_nMajorVersion;
    int m_nMinorVersion;
    SERVICE_STATUS_HANDLE m_hServiceStatus;
    SERVICE_STATUS m_status;
    // Whether Run goes on: raised with the SERVICE_RUNNING report, lowered by the stop, read
    // without a lock by the work loop. FALSE until then, so it cannot tell a stop during the
    // start from a start not yet finished.
    BOOL m_bRunning;
    HANDLE m_hEventSource;

protected:
    // Reads of the run flag from the work loop; the handler lowers it on another thread.
    BOOL IsRunning();

private:
    void SendCurrentStatus();

    // The service thread and the control handler share the status record, the run flag and
    // the event source: these serialise them.
    CRITICAL_SECTION m_csStatus;  // m_status, m_hServiceStatus, the stop marks
    CRITICAL_SECTION m_csEvent;   // m_hEventSource
    // The other two marks of the service's life, each for a question m_bRunning cannot answer;
    // both are guarded by m_csStatus. A stop has been handled: Initialize then keeps the
    // stop-pending report the latest and never reports SERVICE_RUNNING.
    BOOL m_bStopHandled;
    // SERVICE_STOPPED has been reported, with or without a stop (a failed start has none): no
    // report may follow it, not even the handler's answer to a later control.
    BOOL m_bStoppedReported;
};

extern CNTService* g_pService;

#endif  // TOVRIN_FRAMEWORK_NTSERVICE_H
