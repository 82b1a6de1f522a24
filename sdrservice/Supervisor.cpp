// The script supervisor: launches the three scripts and terminates them at stop.
//
// Run and the launchers run on the service thread, OnStop on the dispatcher thread, where the
// control handler calls it under the base's status lock. The launch step and OnStop hold
// m_csLaunch, and OnStop raises m_bStopping before it takes the lock, so a launch either
// completes (its handle stored) before OnStop looks at the records, or sees the mark and starts
// nothing: not the scripts never tried, and not those whose failed flag OnStop clears. The
// counter is advanced with an interlocked add because the counter's save reads it on the
// dispatcher thread.
//
// The scripts run in a job that ends its processes when its last handle closes: whatever a
// script starts ends with it, at the stop and when the service process itself ends, however it
// ends. Where the system can (Windows 10 and Server 2016 on), each script is created inside the
// job, so that no moment exists in which it runs, or waits to run, outside it. Elsewhere, and
// when a creation inside the job fails, it is created suspended and let run only once it is in
// the job, so that none of its own children can start outside it; a service process ended in
// the few milliseconds between the creation and the assignment leaves that one suspended
// interpreter behind. The job calls are looked up at run time: on a system without them the
// scripts run uncontained, as when the job cannot be made.
//
// Windows ends processes asynchronously: at the stop OnStop ends the whole job and leaves it
// open, and the service thread waits, at most 3 s, until it holds no process before it closes
// it, so that SERVICE_STOPPED comes once the scripts have ended. Without the calls for that, OnStop
// closes the job at once.
#include "SdrService.h"

#include <string.h>

#include "Handle.h"
#include "Lock.h"
#include "messages.h"

namespace {

const int cchLine = 1024;  // wsprintfA's limit, terminator included

typedef HANDLE(WINAPI* PFNCREATEJOBOBJECTA)(LPSECURITY_ATTRIBUTES lpJobAttributes, LPCSTR lpName);
typedef BOOL(WINAPI* PFNSETINFORMATIONJOBOBJECT)(HANDLE hJob, JOBOBJECTINFOCLASS infoClass,
                                                 LPVOID lpInfo, DWORD cbInfo);
typedef void(WINAPI* PFNANY)(void);

// The address of a kernel32 function, NULL where this system has none.
PFNANY KernelProc(const char* pszName)
{
    HMODULE hKernel = GetModuleHandleA("kernel32.dll");
    return hKernel != NULL ? reinterpret_cast<PFNANY>(GetProcAddress(hKernel, pszName)) : NULL;
}

}  // namespace

const CSdrService::SScript CSdrService::s_scriptSdr = {
    "sdr.pl",
    "CreateProcess SDR succeeded \n",
    "CreateProcess SDR error ",
    "CreateProcess SDR error value (%lu)...\n",
    "AssignProcessToJobObject SDR error ",
    "AssignProcessToJobObject SDR error value (%lu)...\n",
    "CSdrService::OnStop() TerminateProcess SDR succeeded",
    "CSdrService::OnStop() TerminateProcess SDR Failed",
    "CSdrService::OnStop() TerminateProcess SDR Failed =(%lu)",
    &CSdrService::m_bSdrStarted,
    &CSdrService::m_bSdrFailed,
    &CSdrService::m_piSdr};

const CSdrService::SScript CSdrService::s_scriptQdaemon = {
    "qdaemon.pl",
    "CreateProcess QDAEMON succeeded \n",
    "CreateProcess QDAEMON error ",
    "CreateProcess QDAEMON error value (%lu)...\n",
    "AssignProcessToJobObject QDAEMON error ",
    "AssignProcessToJobObject QDAEMON error value (%lu)...\n",
    "CSdrService::OnStop() TerminateProcess qdaemon succeeded",
    "CSdrService::OnStop() TerminateProcess qdaemon Failed",
    "CSdrService::OnStop() TerminateProcess qdaemon Failed =(%lu)",
    &CSdrService::m_bQdaemonStarted,
    &CSdrService::m_bQdaemonFailed,
    &CSdrService::m_piQdaemon};

const CSdrService::SScript CSdrService::s_scriptFtpd = {
    "ftpd.pl",
    "CreateProcess FTPD succeeded \n",
    "CreateProcess FTPD error ",
    "CreateProcess FTPD error value (%lu)...\n",
    "AssignProcessToJobObject FTPD error ",
    "AssignProcessToJobObject FTPD error value (%lu)...\n",
    "CSdrService::OnStop() TerminateProcess FTP daemon succeeded",
    "CSdrService::OnStop() TerminateProcess  FTP daemon Failed",
    "CSdrService::OnStop() TerminateProcess FTP daemon Failed =(%lu)",
    &CSdrService::m_bFtpdStarted,
    &CSdrService::m_bFtpdFailed,
    &CSdrService::m_piFtpd};

void CSdrService::Run()
{
    if (!IsRunning()) {
        return;
    }

    {
        CLock lock(&m_csLaunch);
        if (!IsStopping()) {
            MakeJob();
        }
    }

    do {
        Sleep(2000);

        {
            CLock lock(&m_csLaunch);
            if (CanLaunch(s_scriptSdr)) {
                LaunchSdr();
            }
            if (CanLaunch(s_scriptQdaemon)) {
                LaunchQdaemon();
            }
            if (CanLaunch(s_scriptFtpd)) {
                LaunchFtpd();
            }
        }

        // Two's-complement addition: the counter wraps around at 32 bits.
        InterlockedExchangeAdd(&m_lCurrent, (LONG)m_dwInc);
    } while (IsRunning());

    WaitForJobEnd();
}

// Called with m_csLaunch held: a script is launched only in the state Not tried, and never once
// the stop has begun.
BOOL CSdrService::CanLaunch(const SScript& script)
{
    return !IsStopping() && !(this->*script.pbStarted) && (this->*script.ppi).hProcess == NULL &&
           !(this->*script.pbFailed) && m_bPerlFound;
}

BOOL CSdrService::IsStopping()
{
    return InterlockedCompareExchange(reinterpret_cast<LONG volatile*>(&m_bStopping), FALSE, FALSE);
}

// Called with m_csLaunch held. One unnamed job per start, its handle not inheritable, so that
// no child can keep it open; no breakaway is allowed. The basic limit class refuses the kill on
// close: it takes the extended one.
void CSdrService::MakeJob()
{
    PFNCREATEJOBOBJECTA pfnCreate =
        reinterpret_cast<PFNCREATEJOBOBJECTA>(KernelProc("CreateJobObjectA"));
    PFNSETINFORMATIONJOBOBJECT pfnSetInformation =
        reinterpret_cast<PFNSETINFORMATIONJOBOBJECT>(KernelProc("SetInformationJobObject"));
    PFNASSIGNPROCESSTOJOBOBJECT pfnAssign =
        reinterpret_cast<PFNASSIGNPROCESSTOJOBOBJECT>(KernelProc("AssignProcessToJobObject"));

    CKernelHandle job;
    if (pfnCreate != NULL && pfnSetInformation != NULL && pfnAssign != NULL) {
        *job.Put() = pfnCreate(NULL, NULL);
    }
    if (job.IsValid()) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
        memset(&limits, 0, sizeof(limits));
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!pfnSetInformation(job.Get(), JobObjectExtendedLimitInformation, &limits,
                               sizeof(limits))) {
            // A job that would not end its processes contains nothing.
            DWORD dwError = GetLastError();
            job.Reset();
            SetLastError(dwError);
        }
    }
    if (!job.IsValid()) {
        LogError("CreateJobObject error ");
        Trace("CreateJobObject error value (%lu)...\n", GetLastError());
        return;
    }
    // Held from here until the stop, across calls and threads.
    m_hJob = job.Release();
    m_pfnAssignProcessToJobObject = pfnAssign;

    // The end of the job at the stop, and its wait: both calls or neither.
    PFNTERMINATEJOBOBJECT pfnTerminate =
        reinterpret_cast<PFNTERMINATEJOBOBJECT>(KernelProc("TerminateJobObject"));
    PFNQUERYINFORMATIONJOBOBJECT pfnQuery =
        reinterpret_cast<PFNQUERYINFORMATIONJOBOBJECT>(KernelProc("QueryInformationJobObject"));
    if (pfnTerminate != NULL && pfnQuery != NULL) {
        m_pfnTerminateJobObject = pfnTerminate;
        m_pfnQueryInformationJobObject = pfnQuery;
    }

    // The creation inside the job: all three calls or none.
    PFNINITIALIZEPROCTHREADATTRIBUTELIST pfnInitialize =
        reinterpret_cast<PFNINITIALIZEPROCTHREADATTRIBUTELIST>(
            KernelProc("InitializeProcThreadAttributeList"));
    PFNUPDATEPROCTHREADATTRIBUTE pfnUpdate =
        reinterpret_cast<PFNUPDATEPROCTHREADATTRIBUTE>(KernelProc("UpdateProcThreadAttribute"));
    PFNDELETEPROCTHREADATTRIBUTELIST pfnDelete = reinterpret_cast<PFNDELETEPROCTHREADATTRIBUTELIST>(
        KernelProc("DeleteProcThreadAttributeList"));
    if (pfnInitialize != NULL && pfnUpdate != NULL && pfnDelete != NULL) {
        m_pfnInitializeProcThreadAttributeList = pfnInitialize;
        m_pfnUpdateProcThreadAttribute = pfnUpdate;
        m_pfnDeleteProcThreadAttributeList = pfnDelete;
    }
}

// The launchers are called by Run's launch step only, with m_csLaunch held and once CanLaunch
// has allowed the launch.
void CSdrService::LaunchSdr()
{
    Launch(s_scriptSdr);
}

void CSdrService::LaunchQdaemon()
{
    Launch(s_scriptQdaemon);
}

void CSdrService::LaunchFtpd()
{
    Launch(s_scriptFtpd);
}

// One launch: the script under the interpreter, in the install directory, which is also the
// child's working directory.
void CSdrService::Launch(const SScript& script)
{
    // "<perl>" "<dir>\<script>": four quotes, a blank and a backslash besides the texts. A line
    // that wsprintfA would cut loses its closing quote and the end of the script path, and the
    // interpreter would be handed some other file, so such a line is never launched.
    size_t cchNeeded = strlen(m_szPerlExe) + strlen(m_szInstallDir) + strlen(script.pszFile) + 6;
    char szCmdLine[cchLine];
    BOOL bStarted = FALSE;
    PROCESS_INFORMATION pi;
    memset(&pi, 0, sizeof(pi));
    if (m_szInstallDir[0] == '\0') {
        // No install directory was read: the scripts would be taken from the root of the
        // current drive and run there, so nothing is started.
        SetLastError(ERROR_DIRECTORY);
    } else if (cchNeeded + 1 > (size_t)cchLine) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
    } else {
        wsprintfA(szCmdLine, "\"%s\" \"%s\\%s\"", m_szPerlExe, m_szInstallDir, script.pszFile);

        char szTitle[32];
        strcpy(szTitle, script.pszFile);
        STARTUPINFOA si;
        memset(&si, 0, sizeof(si));
        si.cb = sizeof(si);
        si.lpTitle = szTitle;

        bStarted = CreateInJob(szCmdLine, m_szInstallDir, &si, &pi);
        if (!bStarted) {
            // Suspended while there is a job to put it in, so that it starts nothing outside it.
            // A job that refused the child inside it gives the outcome of a refused assignment
            // here: reported, and the script runs uncontained.
            DWORD dwFlags = m_hJob != NULL ? CREATE_SUSPENDED : 0;
            bStarted = CreateProcessA(NULL, szCmdLine, NULL, NULL, TRUE, dwFlags, NULL,
                                      m_szInstallDir, &si, &pi);
            if (bStarted && m_hJob != NULL) {
                bStarted = Contain(script, pi);
            }
        }
    }

    this->*script.pbStarted = bStarted;
    if (bStarted) {
        // The record keeps the process handle for OnStop; the thread handle is not used again.
        this->*script.ppi = pi;
        CKernelHandle thread(pi.hThread);
        Trace(script.pszSucceeded);
    } else {
        this->*script.pbFailed = TRUE;
        WriteEventLog(EVENTLOG_ERROR_TYPE, EVMSG_FAILEDINIT);
        LogError(script.pszErrorReport);
        Trace(script.pszFailedTrace, GetLastError());
    }
}

// Called with m_csLaunch held. Creates the child inside the job with the same command line,
// directory, title and inheritance, not suspended: it is in the job when CreateProcessA returns.
// FALSE, with nothing created, where the system cannot (the calls missing, the attribute
// refused: before Windows 10 and Server 2016) or the creation failed.
BOOL CSdrService::CreateInJob(char* pszCmdLine, const char* pszDir, STARTUPINFOA* psi,
                              PROCESS_INFORMATION* ppi)
{
    if (m_hJob == NULL || m_pfnInitializeProcThreadAttributeList == NULL) {
        return FALSE;
    }

    // Room for a list of one attribute, which needs a few dozen bytes; the first call answers
    // the size it needs.
    ULONG_PTR aList[32];
    LPPROC_THREAD_ATTRIBUTE_LIST pList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(aList);
    SIZE_T cbList = 0;
    m_pfnInitializeProcThreadAttributeList(NULL, 1, 0, &cbList);
    if (cbList == 0 || cbList > sizeof(aList) ||
        !m_pfnInitializeProcThreadAttributeList(pList, 1, 0, &cbList)) {
        return FALSE;
    }

    // The list points to the job's handle until the creation has read it.
    HANDLE ahJobs[1] = {m_hJob};
    BOOL bCreated = FALSE;
    if (m_pfnUpdateProcThreadAttribute(pList, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, ahJobs,
                                       sizeof(ahJobs), NULL, NULL)) {
        STARTUPINFOEXA six;
        memset(&six, 0, sizeof(six));
        six.StartupInfo = *psi;
        six.StartupInfo.cb = sizeof(six);
        six.lpAttributeList = pList;
        bCreated = CreateProcessA(NULL, pszCmdLine, NULL, NULL, TRUE, EXTENDED_STARTUPINFO_PRESENT,
                                  NULL, pszDir, &six.StartupInfo, ppi);
    }
    m_pfnDeleteProcThreadAttributeList(pList);
    return bCreated;
}

// Called with m_csLaunch held, for a child created suspended: puts it into the job and lets
// it run. A child the job refuses (a system without nested jobs refuses one that is in a job
// already) is reported and runs uncontained. One that cannot be let run is ended, its handles
// closed, and FALSE returned with the error of the resume: no suspended child is left behind.
BOOL CSdrService::Contain(const SScript& script, const PROCESS_INFORMATION& pi)
{
    if (!m_pfnAssignProcessToJobObject(m_hJob, pi.hProcess)) {
        LogError(script.pszAssignReport);
        Trace(script.pszAssignTrace, GetLastError());
    }
    if (ResumeThread(pi.hThread) != (DWORD)-1) {
        return TRUE;
    }
    DWORD dwError = GetLastError();
    {
        CKernelHandle process(pi.hProcess);
        CKernelHandle thread(pi.hThread);
        TerminateProcess(process.Get(), 0);
    }
    SetLastError(dwError);
    return FALSE;
}

void CSdrService::OnStop()
{
    Trace("CSdrService::OnStop()");

    InterlockedExchange(reinterpret_cast<LONG volatile*>(&m_bStopping), TRUE);
    CLock lock(&m_csLaunch);
    Terminate(s_scriptSdr);
    Terminate(s_scriptQdaemon);
    Terminate(s_scriptFtpd);
    m_bSdrFailed = FALSE;
    m_bQdaemonFailed = FALSE;
    m_bFtpdFailed = FALSE;

    // Whatever else is in the job ends too. The handler does no waiting: the service thread
    // waits for the job's end and closes it. Where that cannot be, the job's close ends it all.
    if (m_hJob != NULL &&
        (m_pfnTerminateJobObject == NULL || !m_pfnTerminateJobObject(m_hJob, 0))) {
        CloseHandle(m_hJob);
        m_hJob = NULL;
    }
}

// On the service thread, after the loop: OnStop has run. Waits at most 3 s until the job that
// OnStop ended holds no process, then closes it; a wait that runs out is reported, and the
// close ends what is left. A query that fails ends the wait: the close ends them all the same.
void CSdrService::WaitForJobEnd()
{
    CKernelHandle job;
    {
        CLock lock(&m_csLaunch);
        *job.Put() = m_hJob;
        m_hJob = NULL;
    }
    if (!job.IsValid()) {
        return;
    }

    BOOL bRanOut = FALSE;
    for (DWORD dwWaited = 0;; dwWaited += 50) {
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info;
        memset(&info, 0, sizeof(info));
        if (!m_pfnQueryInformationJobObject(job.Get(), JobObjectBasicAccountingInformation, &info,
                                            sizeof(info), NULL) ||
            info.ActiveProcesses == 0) {
            break;
        }
        if (dwWaited >= 3000) {
            bRanOut = TRUE;
            break;
        }
        Sleep(50);
    }
    if (bRanOut) {
        LogError("Job processes still running at stop");
        Trace("Job processes still running at stop\n");
    }
}

// Called with m_csLaunch held. The handle is closed after the attempt whatever it gave: the
// service keeps no handle of a child it is done with. Windows refuses to terminate a process
// that has already ended (ERROR_ACCESS_DENIED): a child that ended by itself, before the call
// or during it, is no failure. Only a look after the refusal can tell; one before it could be
// overtaken by the child's end.
void CSdrService::Terminate(const SScript& script)
{
    PROCESS_INFORMATION& pi = this->*script.ppi;
    if (pi.hProcess != NULL) {
        CKernelHandle process(pi.hProcess);
        if (TerminateProcess(process.Get(), 0)) {
            Trace(script.pszTerminated);
        } else {
            DWORD dwError = GetLastError();
            if (WaitForSingleObject(process.Get(), 0) != WAIT_OBJECT_0) {
                SetLastError(dwError);
                LogError(script.pszTerminateReport);
                Trace(script.pszTerminateTrace, GetLastError());
            }
        }
    }
    pi.hProcess = NULL;
}
