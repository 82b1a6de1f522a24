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
    // What tells the three scripts apart: their texts and their fields, one static row each.
    struct SScript {
        const char* pszFile;             // the script's file name, also the child's console title
        const char* pszSucceeded;        // success trace
        const char* pszErrorReport;      // error-report text of a failed launch
        const char* pszFailedTrace;      // failure trace, with the last error
        const char* pszAssignReport;     // error-report text of a child left out of the job
        const char* pszAssignTrace;      // its trace, with the last error
        const char* pszTerminated;       // OnStop's trace of a child it terminated
        const char* pszTerminateReport;  // error-report text of a child it could not terminate
        const char* pszTerminateTrace;   // its trace, with the last error
        BOOL CSdrService::*pbStarted;
        BOOL CSdrService::*pbFailed;
        PROCESS_INFORMATION CSdrService::*ppi;
    };
    static const SScript s_scriptSdr;
    static const SScript s_scriptQdaemon;
    static const SScript s_scriptFtpd;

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

    // A line in the error-report library's file, with the source and the numbers every line
    // carries.
    static void LogError(const char* pszMessage);

    BOOL CanLaunch(const SScript& script);
    BOOL IsStopping();
    void MakeJob();
    void Launch(const SScript& script);
    BOOL CreateInJob(char* pszCmdLine, const char* pszDir, STARTUPINFOA* psi,
                     PROCESS_INFORMATION* ppi);
    BOOL Contain(const SScript& script, const PROCESS_INFORMATION& pi);
    void WaitForJobEnd();
    void Terminate(const SScript& script);
    BOOL ReadText(HKEY hKey, const char* pszValue, char* pszText);

    // Serialises the launch step (service thread) and OnStop (dispatcher thread) over the
    // started and failed flags, the process records and the job; Supervisor.cpp tells the
    // protocol. OnStop takes it under the base's status lock, so it is never held while that
    // lock is being taken.
    CRITICAL_SECTION m_csLaunch;
    // Raised by OnStop before it waits for m_csLaunch; the launch step tests it under that lock.
    // The base's stop mark cannot serve: it is guarded by the status lock, which the launch step
    // may not take while it holds m_csLaunch (OnStop takes the two in the other order).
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
