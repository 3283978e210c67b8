/* What the sign-in engine learns of the calling process, from the call
 * information the runtime gives: its identity, its explicit credentials, its
 * user, and whether it still runs. */
#include "cvn_engine.h"

#include <sddl.h>

int cvn_client_is_32bit(void)
{
    SECPKG_CALL_INFO info;
    /* A 32-bit package serves only 32-bit clients. */
    if (sizeof(void *) == 4)
        return 1;
    return get_call_info(&info) && (info.Attributes & CVN_SECPKG_CALL_WOWCLIENT);
}

int caller_owner(owner *out)
{
    SECPKG_CALL_INFO info;
    HANDLE process;
    FILETIME creation, exit_time, kernel, user;

    out->pid = 0;
    out->created = 0;
    if (!get_call_info(&info) || !info.ProcessId)
        return 0;
    process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, info.ProcessId);
    if (!process) {
        ERR("cannot open caller pid %04lx (%lu)\n", info.ProcessId, GetLastError());
        return 0;
    }
    if (!GetProcessTimes(process, &creation, &exit_time, &kernel, &user)) {
        ERR("no creation time for caller pid %04lx (%lu)\n", info.ProcessId, GetLastError());
        CloseHandle(process);
        return 0;
    }
    CloseHandle(process);
    out->pid = info.ProcessId;
    out->created = (ULONGLONG)creation.dwHighDateTime << 32 | creation.dwLowDateTime;
    return 1;
}

SECURITY_STATUS check_auth_data(const void *auth_data)
{
    unsigned char identity[72];
    ULONG size, offsets[3];
    NTSTATUS status;
    int is32 = cvn_client_is_32bit();

    size = is32 ? 28 : 48;
    if ((status = copy_from_client(size, identity, auth_data)))
        return status;
    if (get_u32(identity) == CVN_SEC_WINNT_AUTH_IDENTITY_VERSION_2)
        return SEC_E_NO_CREDENTIALS;
    if (get_u32(identity) == CVN_SEC_WINNT_AUTH_IDENTITY_VERSION) {
        size = is32 ? 44 : 72;
        if ((status = copy_from_client(size, identity, auth_data)))
            return status;
        offsets[0] = is32 ? 12 : 16;
        offsets[1] = is32 ? 20 : 32;
        offsets[2] = is32 ? 28 : 48;
    } else {
        offsets[0] = is32 ? 4 : 8;
        offsets[1] = is32 ? 12 : 24;
        offsets[2] = is32 ? 20 : 40;
    }
    if (get_u32(identity + offsets[0]) || get_u32(identity + offsets[1]) || get_u32(identity + offsets[2])) {
        secure_zero(identity, sizeof(identity));
        WARN("explicit credentials are not supported by the local-only package\n");
        return SEC_E_NO_CREDENTIALS;
    }
    return SEC_E_OK;
}

SECURITY_STATUS get_caller_name(WCHAR name[CVN_NAME_CHARS])
{
    SECPKG_CALL_INFO info;
    HANDLE thread, process, token = NULL;
    union { TOKEN_USER user; unsigned char bytes[512]; } token_user;
    WCHAR account[257], domain[257], *sid_string;
    DWORD account_len = 257, domain_len = 257, size;
    SID_NAME_USE use;

    if (!get_call_info(&info))
        return SEC_E_INTERNAL_ERROR;
    if ((thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, info.ThreadId))) {
        if (GetProcessIdOfThread(thread) == info.ProcessId)
            OpenThreadToken(thread, TOKEN_QUERY, TRUE, &token);
        else
            WARN("thread %04lx is not in caller pid %04lx\n", info.ThreadId, info.ProcessId);
        CloseHandle(thread);
    }
    if (!token && (process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, info.ProcessId))) {
        if (!OpenProcessToken(process, TOKEN_QUERY, &token))
            token = NULL;
        CloseHandle(process);
    }
    if (!token) {
        WARN("no token for pid %04lx (%lu)\n", info.ProcessId, GetLastError());
        return SEC_E_NO_CREDENTIALS;
    }
    if (!GetTokenInformation(token, TokenUser, &token_user, sizeof(token_user), &size)) {
        CloseHandle(token);
        return SEC_E_NO_CREDENTIALS;
    }
    CloseHandle(token);

    if (LookupAccountSidW(NULL, token_user.user.User.Sid, account, &account_len, domain, &domain_len, &use)) {
        size_t user_chars = lstrlenW(account), domain_chars = lstrlenW(domain);
        if (user_chars + domain_chars > 254)
            return SEC_E_INTERNAL_ERROR;
        if (domain_chars) {
            memcpy(name, domain, domain_chars * sizeof(WCHAR));
            name[domain_chars] = L'\\';
            memcpy(name + domain_chars + 1, account, (user_chars + 1) * sizeof(WCHAR));
        } else {
            memcpy(name, account, (user_chars + 1) * sizeof(WCHAR));
        }
        return SEC_E_OK;
    }
    if (!ConvertSidToStringSidW(token_user.user.User.Sid, &sid_string))
        return SEC_E_NO_CREDENTIALS;
    lstrcpynW(name, sid_string, CVN_NAME_CHARS);
    LocalFree(sid_string);
    return SEC_E_OK;
}

int owner_alive(const owner *who)
{
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, who->pid);
    FILETIME creation, exit_time, kernel, user;
    DWORD code;
    int alive;

    if (!process)
        return GetLastError() == ERROR_ACCESS_DENIED;
    alive = GetProcessTimes(process, &creation, &exit_time, &kernel, &user)
            && ((ULONGLONG)creation.dwHighDateTime << 32 | creation.dwLowDateTime) == who->created
            && GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    CloseHandle(process);
    return alive;
}
