// The error-report library of the product family: one operation, bound at load time.
#ifndef TOVRIN_KVERROR_H
#define TOVRIN_KVERROR_H

#include <windows.h>

#if defined(_WIN32) && defined(KVERROR_BUILD)
#define KVERROR_API __declspec(dllexport)
#elif defined(_WIN32)
#define KVERROR_API __declspec(dllimport)
#else
#define KVERROR_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Appends one report; never fails its caller and leaves the caller's last error as it was.
KVERROR_API void WINAPI KVerror_OutputToFile(const char* pszSource, int nCode, int nLevel,
                                             int nCount, const char* pszMessage);

#ifdef __cplusplus
}
#endif

#endif  // TOVRIN_KVERROR_H
