// Event reporting through the service's own event source; the texts come from the
// executable's message table.
#include "NTService.h"

#include "Lock.h"

void CNTService::WriteEventLog(WORD wType, DWORD dwID, const char* pszS1, const char* pszS2,
                               const char* pszS3)
{
    const char* ps[3] = {pszS1, pszS2, pszS3};
    WORD wNumStrings = 0;
    for (int i = 0; i < 3; i++) {
        if (ps[i] != NULL) {
            wNumStrings++;
        }
    }

    // Whichever thread reports first obtains the one source handle of the process; a failed
    // registration is tried again at the next report.
    HANDLE hEventSource = NULL;
    {
        CLock lock(&m_csEvent);
        if (m_hEventSource == NULL) {
            m_hEventSource = RegisterEventSourceA(NULL, m_szName);
        }
        hEventSource = m_hEventSource;
    }

    if (hEventSource == NULL) {
        return;
    }
    ReportEventA(hEventSource, wType, 0, dwID, NULL, wNumStrings, 0, ps, NULL);
}
