/* exitcode: runs a program and writes down its whole exit code.
 *
 *   exitcode <file> <program> [arguments...]
 *
 * Wine hands a Windows exit code to Unix through the process's exit status, which keeps only
 * its low 8 bits (1073 arrives as 49, and a multiple of 256 as 0). This runs the program with
 * the rest of its own command line exactly as it was given, sharing its standard handles,
 * waits for it and writes "EXIT <code>" (decimal, the whole 32 bits) into <file>; it then
 * exits with the same code. When the program cannot be started it writes "ERROR <code>" with
 * CreateProcessW's error instead, and exits with that. */
#include <windows.h>

#include <stdio.h>
#include <string.h>

/* The command line after its first `cSkip` arguments, quoted as they were. It is taken in its
 * wide form, so that a path in letters the ANSI code page lacks reaches the program whole. */
static WCHAR* After(WCHAR* psz, int cSkip)
{
    for (int i = 0; i < cSkip; i++) {
        while (*psz == ' ' || *psz == '\t') {
            psz++;
        }
        BOOL bQuoted = FALSE;
        while (*psz != '\0' && (bQuoted || (*psz != ' ' && *psz != '\t'))) {
            if (*psz == '"') {
                bQuoted = !bQuoted;
            }
            psz++;
        }
    }
    while (*psz == ' ' || *psz == '\t') {
        psz++;
    }
    return psz;
}

static void Write(const char* pszFile, const char* pszTag, DWORD dwCode)
{
    FILE* pFile = fopen(pszFile, "w");
    if (pFile != NULL) {
        fprintf(pFile, "%s %lu\n", pszTag, dwCode);
        fclose(pFile);
    }
}

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: exitcode <file> <program> [arguments...]\n");
        return ERROR_INVALID_PARAMETER;
    }
    WCHAR* pszCommand = After(GetCommandLineW(), 2);
    STARTUPINFOW si;
    PROCESS_INFORMATION pi;
    memset(&si, 0, sizeof(si));
    si.cb = sizeof(si);
    if (!CreateProcessW(NULL, pszCommand, NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi)) {
        DWORD dwError = GetLastError();
        Write(argv[1], "ERROR", dwError);
        return (int)dwError;
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD dwCode = 0;
    GetExitCodeProcess(pi.hProcess, &dwCode);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    Write(argv[1], "EXIT", dwCode);
    return (int)dwCode;
}
