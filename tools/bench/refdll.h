/* refdll: the DLL that refimports.exe binds at load time, in the place KVERROR.dll has for the
 * product. */
#ifndef TOVRIN_TOOLS_REFDLL_H
#define TOVRIN_TOOLS_REFDLL_H

#ifdef REFDLL_BUILD
#define REFDLL_API __declspec(dllexport)
#else
#define REFDLL_API __declspec(dllimport)
#endif

/* Writes one line to the debugger's output. */
REFDLL_API void RefDll_Report(const char* pszMessage);

#endif
