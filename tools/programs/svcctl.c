/* svcctl: a small service controller for the end-to-end tests.
 *
 * Wine's sc sends no custom control codes and prints little, so the tests drive the control
 * manager through this program. Every command prints one line per result in a tagged form:
 *
 *   svcctl create <name> <binpath>    CREATED                  (demand start, LocalSystem)
 *   svcctl start <name> [args...]     STARTED
 *   svcctl control <name> <code>      STATE ... (the status the control returned)
 *   svcctl stop <name>                STATE ... (the status the stop control returned)
 *   svcctl query <name>               STATE ...
 *   svcctl wait <name> <state> <ms>   STATE ... (the last status seen)
 *   svcctl config <name>              TYPE, START, ERRORCONTROL, BINPATH, GROUP,
 *                                     DEPENDENCIES, ACCOUNT, DISPLAYNAME, one line each
 *   svcctl delete <name>              DELETED
 *
 * A status line reads "STATE <n> EXIT <n> SPECIFIC <n> CHECKPOINT <n> WAITHINT <n> TYPE <n>
 * ACCEPTS <n> PID <n>", all decimal. A failed call prints "ERROR <code>" with its Win32 error
 * code, which is also the exit code; success exits 0. "wait" exits 0 when the state was reached
 * and 1 when the time ran out. The dependencies are listed separated by '/', a character that
 * no service or group name may contain. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "svcwatch.h"

static int Fail(void)
{
    DWORD dwError = GetLastError();
    printf("ERROR %lu\n", dwError);
    return (int)dwError;
}

static int Usage(void)
{
    fprintf(stderr,
            "usage: svcctl create <name> <binpath> | start <name> [args...] | "
            "control <name> <code> | stop <name> | query <name> | wait <name> <state> <ms> | "
            "config <name> | delete <name>\n");
    return ERROR_INVALID_PARAMETER;
}

static void PrintStatus(const SERVICE_STATUS* pStatus, DWORD dwProcessId)
{
    printf(
        "STATE %lu EXIT %lu SPECIFIC %lu CHECKPOINT %lu WAITHINT %lu TYPE %lu ACCEPTS %lu PID "
        "%lu\n",
        pStatus->dwCurrentState, pStatus->dwWin32ExitCode, pStatus->dwServiceSpecificExitCode,
        pStatus->dwCheckPoint, pStatus->dwWaitHint, pStatus->dwServiceType,
        pStatus->dwControlsAccepted, dwProcessId);
}

/* Queries the status with the process id (svcwatch.h's Query); FALSE with the last error set
 * on failure. */
static BOOL QueryStatus(SC_HANDLE hService, SERVICE_STATUS* pStatus, DWORD* pdwProcessId)
{
    SERVICE_STATUS_PROCESS ssp;
    if (!Query(hService, &ssp)) {
        return FALSE;
    }
    pStatus->dwServiceType = ssp.dwServiceType;
    pStatus->dwCurrentState = ssp.dwCurrentState;
    pStatus->dwControlsAccepted = ssp.dwControlsAccepted;
    pStatus->dwWin32ExitCode = ssp.dwWin32ExitCode;
    pStatus->dwServiceSpecificExitCode = ssp.dwServiceSpecificExitCode;
    pStatus->dwCheckPoint = ssp.dwCheckPoint;
    pStatus->dwWaitHint = ssp.dwWaitHint;
    *pdwProcessId = ssp.dwProcessId;
    return TRUE;
}

static void PrintConfigText(const char* pszTag, const char* pszValue)
{
    printf("%s %s\n", pszTag, pszValue != NULL ? pszValue : "");
}

static int Config(SC_HANDLE hService)
{
    DWORD cbNeeded = 0;
    if (QueryServiceConfigA(hService, NULL, 0, &cbNeeded) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        return Fail();
    }
    QUERY_SERVICE_CONFIGA* pConfig = (QUERY_SERVICE_CONFIGA*)malloc(cbNeeded);
    if (pConfig == NULL) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return Fail();
    }
    if (!QueryServiceConfigA(hService, pConfig, cbNeeded, &cbNeeded)) {
        int nResult = Fail();
        free(pConfig);
        return nResult;
    }

    printf("TYPE %lu\n", pConfig->dwServiceType);
    printf("START %lu\n", pConfig->dwStartType);
    printf("ERRORCONTROL %lu\n", pConfig->dwErrorControl);
    PrintConfigText("BINPATH", pConfig->lpBinaryPathName);
    PrintConfigText("GROUP", pConfig->lpLoadOrderGroup);

    /* The dependencies are a list of strings ended by an empty one. */
    printf("DEPENDENCIES ");
    const char* psz = pConfig->lpDependencies;
    for (int i = 0; psz != NULL && *psz != '\0'; i++) {
        printf(i == 0 ? "%s" : "/%s", psz);
        psz += strlen(psz) + 1;
    }
    printf("\n");

    PrintConfigText("ACCOUNT", pConfig->lpServiceStartName);
    PrintConfigText("DISPLAYNAME", pConfig->lpDisplayName);
    free(pConfig);
    return 0;
}

static int Wait(SC_HANDLE hService, DWORD dwState, DWORD dwTimeout)
{
    DWORD dwStart = GetTickCount();
    for (;;) {
        SERVICE_STATUS status;
        DWORD dwProcessId = 0;
        if (!QueryStatus(hService, &status, &dwProcessId)) {
            return Fail();
        }
        BOOL bReached = status.dwCurrentState == dwState;
        if (bReached || GetTickCount() - dwStart >= dwTimeout) {
            PrintStatus(&status, dwProcessId);
            return bReached ? 0 : 1;
        }
        Sleep(20);
    }
}

static DWORD Number(const char* psz)
{
    return (DWORD)strtoul(psz, NULL, 0);
}

int main(int argc, char** argv)
{
    if (argc < 3) {
        return Usage();
    }
    const char* pszCommand = argv[1];
    const char* pszName = argv[2];
    static const char* const s_rgszCommands[] = {"create", "start", "control", "stop",
                                                 "query",  "wait",  "config",  "delete"};
    BOOL bKnown = FALSE;
    for (size_t i = 0; i < sizeof(s_rgszCommands) / sizeof(s_rgszCommands[0]); i++) {
        bKnown = bKnown || strcmp(pszCommand, s_rgszCommands[i]) == 0;
    }
    if (!bKnown) {
        return Usage();
    }

    SC_HANDLE hManager = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    if (hManager == NULL) {
        return Fail();
    }

    int nResult = 0;
    if (strcmp(pszCommand, "create") == 0) {
        if (argc != 4) {
            nResult = Usage();
        } else {
            SC_HANDLE hService = CreateServiceA(
                hManager, pszName, pszName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, argv[3], NULL, NULL, NULL, NULL, NULL);
            if (hService == NULL) {
                nResult = Fail();
            } else {
                printf("CREATED\n");
                CloseServiceHandle(hService);
            }
        }
        CloseServiceHandle(hManager);
        return nResult;
    }

    SC_HANDLE hService = OpenServiceA(hManager, pszName, SERVICE_ALL_ACCESS);
    if (hService == NULL) {
        nResult = Fail();
        CloseServiceHandle(hManager);
        return nResult;
    }

    SERVICE_STATUS status;
    DWORD dwProcessId = 0;
    if (strcmp(pszCommand, "start") == 0) {
        if (!StartServiceA(hService, (DWORD)(argc - 3), (const char**)(argv + 3))) {
            nResult = Fail();
        } else {
            printf("STARTED\n");
        }
    } else if (strcmp(pszCommand, "control") == 0 || strcmp(pszCommand, "stop") == 0) {
        BOOL bStop = strcmp(pszCommand, "stop") == 0;
        if (bStop ? argc != 3 : argc != 4) {
            nResult = Usage();
        } else if (!ControlService(hService, bStop ? SERVICE_CONTROL_STOP : Number(argv[3]),
                                   &status)) {
            nResult = Fail();
        } else {
            /* ControlService gives no process id; ask for it separately. */
            SERVICE_STATUS current;
            if (!QueryStatus(hService, &current, &dwProcessId)) {
                dwProcessId = 0;
            }
            PrintStatus(&status, dwProcessId);
        }
    } else if (strcmp(pszCommand, "query") == 0) {
        if (!QueryStatus(hService, &status, &dwProcessId)) {
            nResult = Fail();
        } else {
            PrintStatus(&status, dwProcessId);
        }
    } else if (strcmp(pszCommand, "wait") == 0) {
        nResult = argc != 5 ? Usage() : Wait(hService, Number(argv[3]), Number(argv[4]));
    } else if (strcmp(pszCommand, "config") == 0) {
        nResult = Config(hService);
    } else if (strcmp(pszCommand, "delete") == 0) {
        if (!DeleteService(hService)) {
            nResult = Fail();
        } else {
            printf("DELETED\n");
        }
    } else {
        nResult = Usage();
    }

    CloseServiceHandle(hService);
    CloseServiceHandle(hManager);
    return nResult;
}
