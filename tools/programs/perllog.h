/* perllog.h: the one reader of the stand-in interpreter's log (see fakeperl.c, which writes
 * it). Plain C over a text in memory, so that the Windows tools (soak, bench, and fakeperl's
 * own --records, which the scripts call) and the native end-to-end harness all read it here.
 *
 * A record is a block of tagged lines closed by an empty line, each line ended by CR LF (or LF):
 *   PID <decimal>
 *   CMDLINE <the command line as given>
 *   CWD <the working directory>
 *   TITLE <the start-up information's lpTitle>      (absent when it had none)
 * A record not yet closed by its empty line is still being written and is not read. */
#ifndef TOVRIN_TOOLS_PERLLOG_H
#define TOVRIN_TOOLS_PERLLOG_H

#include <stddef.h>
#include <string.h>

typedef struct {
    unsigned long ulPid;
    const char* pszCmdLine; /* pointers into the text, with their lengths */
    size_t cchCmdLine;
    const char* pszCwd;
    size_t cchCwd;
    const char* pszTitle; /* NULL when the record has no TITLE line */
    size_t cchTitle;
} PERLLOG_RECORD;

/* The line that begins at psz, without its line end; *ppszNext is where the next one begins,
 * and 0 is returned when no line end comes before pszEnd. */
static inline int PerlLogLine(const char* psz, const char* pszEnd, size_t* pcch, const char** ppszNext)
{
    const char* pszEol = psz;
    while (pszEol < pszEnd && *pszEol != '\n') {
        pszEol++;
    }
    if (pszEol >= pszEnd) {
        return 0;
    }
    *ppszNext = pszEol + 1;
    *pcch = (size_t)(pszEol - psz);
    if (*pcch > 0 && psz[*pcch - 1] == '\r') {
        (*pcch)--;
    }
    return 1;
}

static inline int PerlLogTag(const char* psz, size_t cch, const char* pszTag, const char** ppszValue,
                      size_t* pcchValue)
{
    size_t cchTag = strlen(pszTag);
    if (cch < cchTag + 1 || memcmp(psz, pszTag, cchTag) != 0 || psz[cchTag] != ' ') {
        return 0;
    }
    *ppszValue = psz + cchTag + 1;
    *pcchValue = cch - cchTag - 1;
    return 1;
}

/* Reads the record that begins at *ppsz and moves *ppsz past it; 0 when no complete record
 * begins there. */
static inline int PerlLogNext(const char** ppsz, const char* pszEnd, PERLLOG_RECORD* pRecord)
{
    const char* psz = *ppsz;
    size_t cch = 0;
    const char* pszNext = NULL;
    memset(pRecord, 0, sizeof(*pRecord));
    int bPid = 0;
    while (PerlLogLine(psz, pszEnd, &cch, &pszNext)) {
        const char* pszValue = NULL;
        size_t cchValue = 0;
        if (cch == 0) {
            if (!bPid) { /* an empty line before any record: skip it */
                psz = pszNext;
                continue;
            }
            *ppsz = pszNext;
            return 1;
        }
        if (PerlLogTag(psz, cch, "PID", &pszValue, &cchValue)) {
            bPid = 1;
            for (size_t i = 0; i < cchValue && pszValue[i] >= '0' && pszValue[i] <= '9'; i++) {
                pRecord->ulPid = pRecord->ulPid * 10 + (unsigned long)(pszValue[i] - '0');
            }
        } else if (PerlLogTag(psz, cch, "CMDLINE", &pszValue, &cchValue)) {
            pRecord->pszCmdLine = pszValue;
            pRecord->cchCmdLine = cchValue;
        } else if (PerlLogTag(psz, cch, "CWD", &pszValue, &cchValue)) {
            pRecord->pszCwd = pszValue;
            pRecord->cchCwd = cchValue;
        } else if (PerlLogTag(psz, cch, "TITLE", &pszValue, &cchValue)) {
            pRecord->pszTitle = pszValue;
            pRecord->cchTitle = cchValue;
        }
        psz = pszNext;
    }
    return 0;
}

/* Whether the record is of a process a script started of its own (its command line ends in
 * " --child"), rather than of a script the service launched. */
static inline int PerlLogIsScriptsChild(const PERLLOG_RECORD* pRecord)
{
    static const char szChild[] = " --child";
    size_t cch = sizeof(szChild) - 1;
    return pRecord->cchCmdLine >= cch &&
           memcmp(pRecord->pszCmdLine + pRecord->cchCmdLine - cch, szChild, cch) == 0;
}

#endif /* TOVRIN_TOOLS_PERLLOG_H */
