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
};

#endif  // TOVRIN_SDRSERVICE_SDRSERVICE_H
