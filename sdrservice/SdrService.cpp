// The content manager service object.
#include "SdrService.h"

#include <string.h>

#include "KVerror.h"

CSdrService::CSdrService()
    : CNTService("Tovrin Content Manager"),
      m_dwStart(0),
      m_dwInc(1),
      m_lCurrent(0),
      m_bSdrStarted(FALSE),
      m_bQdaemonStarted(FALSE),
      m_bFtpdStarted(FALSE),
      m_bPerlFound(FALSE),
      m_bSdrFailed(FALSE),
      m_bQdaemonFailed(FALSE),
      m_bFtpdFailed(FALSE),
      m_bStopping(FALSE),
      m_hJob(NULL),
      m_pfnAssignProcessToJobObject(NULL),
      m_pfnInitializeProcThreadAttributeList(NULL),
      m_pfnUpdateProcThreadAttribute(NULL),
      m_pfnDeleteProcThreadAttributeList(NULL),
      m_pfnTerminateJobObject(NULL),
      m_pfnQueryInformationJobObject(NULL)
{
    memset(&m_piSdr, 0, sizeof(m_piSdr));
    memset(&m_piQdaemon, 0, sizeof(m_piQdaemon));
    memset(&m_piFtpd, 0, sizeof(m_piFtpd));
    m_szPerlExe[0] = '\0';
    m_szInstallDir[0] = '\0';
    InitializeCriticalSection(&m_csLaunch);
    Trace("CSdrService::CSdrService()\n");
}

// The children are left as they are: OnStop has terminated them, and a run from the command
// line never had any.
CSdrService::~CSdrService()
{
    DeleteCriticalSection(&m_csLaunch);
}

void CSdrService::LogError(const char* pszMessage)
{
    KVerror_OutputToFile("Reruviv Odododo Dedirovi", 777, 1000, 1, pszMessage);
}
