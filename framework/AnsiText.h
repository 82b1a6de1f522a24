// Whether a text read in the ANSI code page is the exact form of the text the system keeps in
// Unicode. The ANSI calls convert with best fit: a letter the code page lacks becomes a
// look-alike (a Polish l with a stroke reads l) or '?', and the text then names another place.
#ifndef TOVRIN_FRAMEWORK_ANSITEXT_H
#define TOVRIN_FRAMEWORK_ANSITEXT_H

#include <windows.h>

// ERROR_SUCCESS when pszAnsi is exactly the ANSI form of the cchText UTF-16 units at pwszText
// and converts back to them; ERROR_NO_UNICODE_TRANSLATION when the text has no exact ANSI form
// or pszAnsi is not it; the error of a conversion call that failed otherwise, with *ppszCall
// naming the call. Texts of up to 1023 ANSI bytes and 1024 units are compared.
DWORD CheckAnsiForm(const WCHAR* pwszText, int cchText, const char* pszAnsi, const char** ppszCall);

#endif  // TOVRIN_FRAMEWORK_ANSITEXT_H
