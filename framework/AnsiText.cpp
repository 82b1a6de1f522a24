// The exact ANSI form of a Unicode text: converted without best fit and back again.
#include "AnsiText.h"

#include <string.h>

namespace {

const int cbAnsi = 1024;
const int cchWide = 1024;

// A conversion that failed: a text that does not fit or has no form is no exact form.
DWORD ConversionError(const char* pszCall, const char** ppszCall)
{
    DWORD dwError = GetLastError();
    if (dwError == ERROR_NO_UNICODE_TRANSLATION || dwError == ERROR_INSUFFICIENT_BUFFER) {
        return ERROR_NO_UNICODE_TRANSLATION;
    }
    *ppszCall = pszCall;
    return dwError;
}

}  // namespace

DWORD CheckAnsiForm(const WCHAR* pwszText, int cchText, const char* pszAnsi, const char** ppszCall)
{
    const int cbGiven = (int)strlen(pszAnsi);
    if (cchText == 0) {
        // The conversions refuse an empty text; its ANSI form is the empty text.
        return cbGiven == 0 ? ERROR_SUCCESS : ERROR_NO_UNICODE_TRANSLATION;
    }

    // WC_NO_BEST_FIT_CHARS and lpUsedDefaultChar catch a letter the code page lacks. UTF-8
    // has a form for every letter and takes neither (the call would fail on every text):
    // there WC_ERR_INVALID_CHARS refuses an unpaired surrogate instead of writing U+FFFD.
    // No ANSI code page is one of the others that take no flags.
    const UINT uCodePage = GetACP();
    DWORD dwFlags = WC_NO_BEST_FIT_CHARS;
    BOOL bUsedDefault = FALSE;
    LPBOOL pbUsedDefault = &bUsedDefault;
    if (uCodePage == CP_UTF8) {
        dwFlags = WC_ERR_INVALID_CHARS;
        pbUsedDefault = NULL;
    }

    char szAnsi[cbAnsi];
    int cb = WideCharToMultiByte(uCodePage, dwFlags, pwszText, cchText, szAnsi, cbAnsi, NULL,
                                 pbUsedDefault);
    if (cb == 0) {
        return ConversionError("WideCharToMultiByte", ppszCall);
    }
    if (bUsedDefault || cb != cbGiven || memcmp(szAnsi, pszAnsi, (size_t)cb) != 0) {
        return ERROR_NO_UNICODE_TRANSLATION;
    }

    // Converted back, the ANSI text must give the same letters, so that the two forms name
    // the same place.
    WCHAR wszBack[cchWide];
    int cch = MultiByteToWideChar(uCodePage, MB_ERR_INVALID_CHARS, szAnsi, cb, wszBack, cchWide);
    if (cch == 0) {
        return ConversionError("MultiByteToWideChar", ppszCall);
    }
    if (cch != cchText || memcmp(wszBack, pwszText, (size_t)cch * sizeof(WCHAR)) != 0) {
        return ERROR_NO_UNICODE_TRANSLATION;
    }
    return ERROR_SUCCESS;
}
