/* acl: sets and shows the access list of a file or folder for the end-to-end tests.
 *
 * Wine's icacls shows and changes nothing, so the tests set an access list through the
 * security calls themselves, as a program on Windows would:
 *
 *   acl set <path> <SDDL>   SetFileSecurityA with the DACL of the SDDL text, then as "show"
 *   acl show <path>         OWNER <sid> DACL <the list>, read back with GetNamedSecurityInfoA
 *
 * Each entry of the list prints as (type;flags;rights;trustee): type A for an allowed entry, D
 * for a denied one, flags and rights in hex, the trustee as a SID ("S-1-1-0"). A failed
 * call prints "ERROR <code>" with its Win32 error code, which is also the exit code; success
 * exits 0. Wine keeps a list only as the Unix mode of the file: what "show" prints is what is
 * left of it, which is what every program reading it back sees. */
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <stdio.h>
#include <string.h>

static int Fail(DWORD dwError)
{
    printf("ERROR %lu\n", dwError);
    return (int)dwError;
}

static void PrintSid(PSID pSid)
{
    char* pszSid = NULL;
    if (pSid != NULL && ConvertSidToStringSidA(pSid, &pszSid)) {
        printf("%s", pszSid);
        LocalFree(pszSid);
    } else {
        printf("-");
    }
}

static int Show(const char* pszPath)
{
    PSID pOwner = NULL;
    PACL pDacl = NULL;
    PSECURITY_DESCRIPTOR pSd = NULL;
    DWORD dwError = GetNamedSecurityInfoA(pszPath, SE_FILE_OBJECT,
                                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                          &pOwner, NULL, &pDacl, NULL, &pSd);
    if (dwError != ERROR_SUCCESS) {
        return Fail(dwError);
    }
    printf("OWNER ");
    PrintSid(pOwner);
    printf(" DACL %s", pDacl == NULL ? "NULL" : "");
    for (DWORD i = 0; pDacl != NULL && i < pDacl->AceCount; i++) {
        void* pAce = NULL;
        if (!GetAce(pDacl, i, &pAce)) {
            continue;
        }
        const ACE_HEADER* pHeader = (const ACE_HEADER*)pAce;
        const ACCESS_ALLOWED_ACE* pAllowed = (const ACCESS_ALLOWED_ACE*)pAce;
        const char* pszType = pHeader->AceType == ACCESS_ALLOWED_ACE_TYPE  ? "A"
                              : pHeader->AceType == ACCESS_DENIED_ACE_TYPE ? "D"
                                                                           : "?";
        printf("(%s;0x%x;0x%lx;", pszType, pHeader->AceFlags, pAllowed->Mask);
        PrintSid((PSID)&pAllowed->SidStart);
        printf(")");
    }
    printf("\n");
    LocalFree(pSd);
    return 0;
}

static int Set(const char* pszPath, const char* pszSddl)
{
    PSECURITY_DESCRIPTOR pSd = NULL;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(pszSddl, SDDL_REVISION_1, &pSd,
                                                              NULL)) {
        return Fail(GetLastError());
    }
    BOOL bSet = SetFileSecurityA(pszPath, DACL_SECURITY_INFORMATION, pSd);
    DWORD dwError = GetLastError();
    LocalFree(pSd);
    return bSet ? Show(pszPath) : Fail(dwError);
}

int main(int argc, char** argv)
{
    if (argc == 3 && strcmp(argv[1], "show") == 0) {
        return Show(argv[2]);
    }
    if (argc == 4 && strcmp(argv[1], "set") == 0) {
        return Set(argv[2], argv[3]);
    }
    fprintf(stderr, "usage: acl set <path> <SDDL> | show <path>\n");
    return ERROR_INVALID_PARAMETER;
}
