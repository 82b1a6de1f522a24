// CSdrService: the content manager service. It loads its configuration from the registry,
// supervises the product's three Perl scripts and saves its counter on request.
#ifndef TOVRIN_SDRSERVICE_SDRSERVICE_H
#define TOVRIN_SDRSERVICE_SDRSERVICE_H

#include "NTService.h"

class CSdrService : public CNTService {
public:
    CSdrService();
    virtual ~CSdrService();

    virtual void Run();
    virtual BOOL OnInit();
    virtual void OnStop();
    virtual BOOL OnUserControl(DWORD dwOpcode);

    void LaunchSdr();
    void LaunchQdaemon();
    void LaunchFtpd();
    void WriteStatus();

    DWORD m_dwStart;
    DWORD m_dwInc;
    LONG m_lCurrent;
    BOOL m_bSdrStarted;
    BOOL m_bQdaemonStarted;
    BOOL m_bFtpdStarted;
    BOOL m_bPerlFound;
    BOOL m_bSdrFailed;
    BOOL m_bQdaemonFailed;
    BOOL m_bFtpdFailed;
    PROCESS_INFORMATION m_piSdr;
    PROCESS_INFORMATION m_piQdaemon;
    PROCESS_INFORMATION m_piFtpd;
    char m_szPerlExe[1024];

private:
    // What tells the three launchers apart.
    struct SScript {
        const char* pszFile;          // the script's file name, also the child's console title
        const char* pszSucceeded;     // success trace
        const char* pszErrorReport;   // error-report text of a failed launch
        const char* pszFailedTrace;   // failure trace, with the last error
        const char* pszAssignReport;  // error-report text of a child left out of the job
        const char* pszAssignTrace;   // its trace, with the last error
        BOOL* pbStarted;
        BOOL* pbFailed;
        PROCESS_INFORMATION* ppi;
    };

    typedef BOOL(WINAPI* PFNASSIGNPROCESSTOJOBOBJECT)(HANDLE hJob, HANDLE hProcess);
    typedef BOOL(WINAPI* PFNTERMINATEJOBOBJECT)(HANDLE hJob, UINT uExitCode);
    typedef BOOL(WINAPI* PFNQUERYINFORMATIONJOBOBJECT)(HANDLE hJob, JOBOBJECTINFOCLASS infoClass,
                                                       LPVOID lpInfo, DWORD cbInfo,
                                                       LPDWORD lpcbReturned);
    typedef BOOL(WINAPI* PFNINITIALIZEPROCTHREADATTRIBUTELIST)(LPPROC_THREAD_ATTRIBUTE_LIST lpList,
                                                               DWORD dwCount, DWORD dwFlags,
                                                               PSIZE_T lpcbSize);
    typedef BOOL(WINAPI* PFNUPDATEPROCTHREADATTRIBUTE)(LPPROC_THREAD_ATTRIBUTE_LIST lpList,
                                                       DWORD dwFlags, DWORD_PTR Attribute,
                                                       PVOID lpValue, SIZE_T cbSize,
                                                       PVOID lpPreviousValue, PSIZE_T lpcbReturn);
    typedef VOID(WINAPI* PFNDELETEPROCTHREADATTRIBUTELIST)(LPPROC_THREAD_ATTRIBUTE_LIST lpList);

    // The error-report library's call, with the source and the numbers every report carries.
    static void Report(const char* pszMessage);

    BOOL CanLaunch(BOOL bStarted, HANDLE hProcess, BOOL bFailed);
    BOOL IsStopping();
    void MakeJob();
    void Launch(const SScript& script);
    BOOL CreateInJob(char* pszCmdLine, const char* pszDir, STARTUPINFOA* psi,
                     PROCESS_INFORMATION* ppi);
    BOOL Contain(const SScript& script, const PROCESS_INFORMATION& pi);
    void WaitForJobEnd();
    void Terminate(PROCESS_INFORMATION* ppi, const char* pszSucceeded, const char* pszErrorReport,
                   const char* pszFailedTrace);
    BOOL ReadText(HKEY hKey, const char* pszValue, char* pszText);

    // The launch step on the service thread and OnStop on the dispatcher thread share the
    // started and failed flags and the process records: m_csLaunch serialises them. OnStop
    // raises m_bStopping first (interlocked, before it waits for the lock) and the launch
    // step tests it under the lock before each launch, so no child is started once OnStop has
    // begun, and every child started before is stored where OnStop terminates it. Never held
    // while the base's status lock is taken.
    CRITICAL_SECTION m_csLaunch;
    BOOL m_bStopping;

    // The job that holds the scripts and every process they start: it ends them all when its
    // handle closes, at the stop or with the service process. NULL when none could be made;
    // the scripts then run uncontained. Guarded by m_csLaunch.
    HANDLE m_hJob;
    PFNASSIGNPROCESSTOJOBOBJECT m_pfnAssignProcessToJobObject;
    // Where the system has them (Windows 10 and Server 2016 on): each script is created inside
    // the job. NULL otherwise: it is created suspended, put into the job, then let run.
    PFNINITIALIZEPROCTHREADATTRIBUTELIST m_pfnInitializeProcThreadAttributeList;
    PFNUPDATEPROCTHREADATTRIBUTE m_pfnUpdateProcThreadAttribute;
    PFNDELETEPROCTHREADATTRIBUTELIST m_pfnDeleteProcThreadAttributeList;
    // Where the system has them: OnStop ends the whole job and leaves it open, and the service
    // thread waits for its processes' end before it closes it and reports SERVICE_STOPPED. NULL
    // otherwise: OnStop closes the job.
    PFNTERMINATEJOBOBJECT m_pfnTerminateJobObject;
    PFNQUERYINFORMATIONJOBOBJECT m_pfnQueryInformationJobObject;
};

#endif  // TOVRIN_SDRSERVICE_SDRSERVICE_H
