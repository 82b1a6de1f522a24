/* refdll: a DLL with KVERROR.dll's imports (KERNEL32, USER32 for wsprintfA, the C runtime) and
 * its DllMain, so that refimports.exe pays at load what the product pays for KVERROR.dll,
 * without taking the product's own library into a reference. */
#include <windows.h>

#define REFDLL_BUILD
#include "refdll.h"

BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD dwReason, LPVOID lpReserved)
{
    (void)lpReserved;
    if (dwReason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(hinstDLL);
    }
    return TRUE;
}

void RefDll_Report(const char* pszMessage)
{
    char szLine[1024];
    wsprintfA(szLine, "%.1000s\r\n", pszMessage);
    OutputDebugStringA(szLine);
}
