/* evtmsg: renders an event's text from an executable's message table, as Event Viewer does.
 *
 *   evtmsg <exe> <id> [insertion strings...]
 *
 * Loads the executable as a data file and writes FormatMessageA's output to standard output
 * byte for byte (CR LF included). Without insertion strings the inserts are left as they are.
 * On failure it prints "ERROR <code>" to standard error and exits with that code. */
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: evtmsg <exe> <id> [insertion strings...]\n");
        return ERROR_INVALID_PARAMETER;
    }
    _setmode(_fileno(stdout), _O_BINARY);

    HMODULE hModule = LoadLibraryExA(argv[1], NULL, LOAD_LIBRARY_AS_DATAFILE);
    if (hModule == NULL) {
        DWORD dwError = GetLastError();
        fprintf(stderr, "ERROR %lu\n", dwError);
        return (int)dwError;
    }

    DWORD dwId = (DWORD)strtoul(argv[2], NULL, 0);
    DWORD dwFlags = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER;
    DWORD_PTR* pArgs = NULL;
    if (argc > 3) {
        dwFlags |= FORMAT_MESSAGE_ARGUMENT_ARRAY;
        pArgs = (DWORD_PTR*)(argv + 3);
    } else {
        dwFlags |= FORMAT_MESSAGE_IGNORE_INSERTS;
    }

    char* pszText = NULL;
    DWORD cch = FormatMessageA(dwFlags, hModule, dwId, 0, (LPSTR)&pszText, 0, (va_list*)pArgs);
    if (cch == 0) {
        DWORD dwError = GetLastError();
        fprintf(stderr, "ERROR %lu\n", dwError);
        FreeLibrary(hModule);
        return (int)dwError;
    }
    fwrite(pszText, 1, cch, stdout);
    fflush(stdout);
    LocalFree(pszText);
    FreeLibrary(hModule);
    return 0;
}
