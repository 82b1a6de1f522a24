// Saves the counter on user control 128, as "Current" under the service key's "Status" subkey.
// A save that fails is reported, once per request; the request still counts as handled.
#include "SdrService.h"

#include "Handle.h"

BOOL CSdrService::OnUserControl(DWORD dwOpcode)
{
    if (dwOpcode != 128) {
        return FALSE;
    }
    WriteStatus();
    return TRUE;
}

void CSdrService::WriteStatus()
{
    Trace("Saving current status");

    char szKey[1024];
    wsprintfA(szKey, "SYSTEM\\CurrentControlSet\\Services\\%s\\Status", m_szName);
    Trace("Creating key: %s", szKey);

    char szClass[1] = "";
    CRegKey key;
    DWORD dwDisposition = 0;
    LONG lResult = RegCreateKeyExA(HKEY_LOCAL_MACHINE, szKey, 0, szClass, REG_OPTION_NON_VOLATILE,
                                   KEY_WRITE, NULL, key.Put(), &dwDisposition);
    if (lResult != ERROR_SUCCESS) {
        Trace("Failed to create Status key (%lu)", (DWORD)lResult);
        LogError("Failed to save Current for Quenvar Content Manager");
        return;
    }

    // The service thread advances the counter meanwhile: the registry copies a snapshot taken
    // in one interlocked read, never the live word.
    LONG lCurrent = InterlockedCompareExchange(&m_lCurrent, 0, 0);
    Trace("Saving 'Current' as %ld", lCurrent);
    if (RegSetValueExA(key.Get(), "Current", 0, REG_DWORD, (const BYTE*)&lCurrent,
                       sizeof(lCurrent)) != ERROR_SUCCESS) {
        LogError("Failed to save Current for Quenvar Content Manager");
    }
}
