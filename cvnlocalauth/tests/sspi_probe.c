/* Asks secur32 about the "NTLM" package of the workspace it runs in and
 * prints what it is told, one "name=value" line each, for the host-side test
 * of the installed package. */
#define SECURITY_WIN32
#include <windows.h>
#include <sspi.h>
#include <stdio.h>

static void print_info(const char *prefix, const SecPkgInfoW *info)
{
    printf("%s_caps=%#lx\n%s_version=%u\n%s_rpcid=%u\n%s_maxtoken=%lu\n%s_comment=%ls\n", prefix, info->fCapabilities,
           prefix, info->wVersion, prefix, info->wRPCID, prefix, info->cbMaxToken, prefix, info->Comment);
}

int main(void)
{
    SecPkgInfoW *packages = NULL, *info = NULL;
    ULONG count = 0, i;
    CredHandle credential;
    TimeStamp expiry;
    SECURITY_STATUS status;

    status = EnumerateSecurityPackagesW(&count, &packages);
    printf("enumerate_status=%#lx\n", (unsigned long)status);
    for (i = 0; status == SEC_E_OK && i < count; i++) {
        printf("package=%ls\n", packages[i].Name);
        if (!lstrcmpW(packages[i].Name, L"NTLM"))
            print_info("enum", &packages[i]);
    }
    if (packages)
        FreeContextBuffer(packages);

    status = QuerySecurityPackageInfoW((SEC_WCHAR *)L"NTLM", &info);
    printf("query_status=%#lx\n", (unsigned long)status);
    if (status == SEC_E_OK) {
        print_info("query", info);
        FreeContextBuffer(info);
    }

    status = AcquireCredentialsHandleW(NULL, (SEC_WCHAR *)L"NTLM", SECPKG_CRED_OUTBOUND, NULL, NULL, NULL, NULL,
                                       &credential, &expiry);
    printf("acquire_status=%#lx\n", (unsigned long)status);
    if (status == SEC_E_OK)
        FreeCredentialsHandle(&credential);
    fflush(stdout);
    return 0;
}
