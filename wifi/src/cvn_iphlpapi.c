/*
 * cvn-iphlpapi: the IP Helper library that NSP loads in the workspace. It
 * presents the adapter that reaches the ECU's Wi-Fi network as a Windows
 * Wi-Fi adapter in five calls and forwards every other export to Wine's own
 * library, installed beside it as "iphlpwine.dll" (see cvn-iphlpapi.def).
 *
 * One lock guards the configuration, the real library, the description pool
 * and the remembered adapter; it is never held during a real IP Helper call.
 */
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "cvn_wifi_config.h"

#define CVN_IFTYPE_LOOPBACK 24
#define CVN_IFTYPE_IEEE80211 71
#define CVN_MEDIUM_NATIVE_802_11 16
#define CVN_PHYSICAL_MEDIUM_NATIVE_802_11 9
/* First guess for the list buffer in cvn_ifindex_on_link_via_gaa. A list that needs more is
   fetched again with the size the real function reports. */
#define CVN_REQUERY_BYTES 16384
#define CVN_DESC_SLOTS 16
/* Room for "Wi-Fi (", a name of at most 31 units, ")" and the terminator: 7 + 31 + 1 + 1 = 40,
   well below 96. */
#define CVN_DESC_UNITS 96
/* Longest log line before its LF. */
#define CVN_LOG_LINE_BYTES 509

typedef ULONG(WINAPI *gaa_fn)(ULONG, ULONG, PVOID, PIP_ADAPTER_ADDRESSES, PULONG);
typedef ULONG(WINAPI *gai_fn)(PIP_ADAPTER_INFO, PULONG);
typedef DWORD(WINAPI *get_if_entry2_fn)(PMIB_IF_ROW2);
typedef DWORD(WINAPI *get_if_table2_fn)(PMIB_IF_TABLE2 *);
typedef DWORD(WINAPI *get_if_table2_ex_fn)(MIB_IF_TABLE_LEVEL, PMIB_IF_TABLE2 *);

static CRITICAL_SECTION g_lock;
static BOOL g_lock_inited;
static struct cvn_wifi_config g_cfg;
/* Stays 0 until the first refresh, so the defaults set in DllMain are not taken for a loaded
   configuration and the first call builds one even when there is no state file. */
static int g_cfg_loaded;
/* Presence, write time and size of the state file at the last build. The next build happens when
   one of the three differs. */
static int g_state_present;
static ULONGLONG g_state_mtime;
static DWORD g_state_size;
/* A copy of g_cfg.log that cvn_logf reads without the lock. */
static volatile LONG g_log_enabled;

/* Not unloaded once loaded, so function pointers copied out under the lock stay callable after it
   is released. */
static HMODULE g_real_mod;
static gaa_fn g_real_GetAdaptersAddresses;
static gai_fn g_real_GetAdaptersInfo;
static get_if_entry2_fn g_real_GetIfEntry2;
static get_if_table2_fn g_real_GetIfTable2;
static get_if_table2_ex_fn g_real_GetIfTable2Ex;

/* Callers keep the Description pointers handed to them for as long as they
 * keep their buffer, so a slot once written is never written again; names
 * beyond the sixteenth get the plain text, which never changes. */
static char g_desc_keys[CVN_DESC_SLOTS][CVN_WIFI_IFACE_BYTES];
static WCHAR g_desc_pool[CVN_DESC_SLOTS][CVN_DESC_UNITS];
/* Slots below this count are filled and it only grows, which lets a returned description outlive
   the lock. */
static int g_desc_count;
static const WCHAR g_wifi_friendly[] = L"Wi-Fi";

/* Zero means that the latest successful walk labelled no adapter with an index, or that none has
   run yet; the GetIf calls then leave their rows as they are. */
static DWORD g_last_wifi_ifindex;
static char g_last_wifi_dev[CVN_WIFI_IFACE_BYTES];

static void cvn_logf(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* Takes no lock, as it is called both with g_lock held (on a configuration load) and without it.
   Any failure drops the line silently, so logging cannot change the result of an IP Helper call. */
static void cvn_logf(const char *format, ...)
{
    /* The sizes are chosen to fit together: at most 227 characters of base plus the 21 of
       "\Orvane\wifi-shim.log" make 248, which stays below MAX_PATH. */
    char base[228], path[MAX_PATH], line[CVN_LOG_LINE_BYTES + 2];
    SYSTEMTIME now;
    va_list args;
    DWORD length, written;
    HANDLE file;
    int used;

    if (!g_log_enabled)
        return;
    /* The result is 0 for an unset variable and the needed size for a value that does not fit;
       both cases use the fixed folder. */
    length = GetEnvironmentVariableA("ProgramData", base, sizeof(base));
    if (length == 0 || length >= sizeof(base))
        strcpy(base, "C:\\ProgramData");
    snprintf(path, sizeof(path), "%s\\Orvane", base);
    /* The result is ignored because the folder usually exists already. If it really could not be
       made, opening the file below fails and the line is dropped. */
    CreateDirectoryA(path, NULL);
    snprintf(path, sizeof(path), "%s\\Orvane\\wifi-shim.log", base);

    GetLocalTime(&now);
    used = snprintf(line, CVN_LOG_LINE_BYTES + 1, "[%04u-%02u-%02u %02u:%02u:%02u.%03u pid=%lu] ", now.wYear,
                    now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds,
                    GetCurrentProcessId());
    if (used < 0)
        return;
    /* snprintf returns the length it wanted, not the length it wrote. Without this test a longer
       prefix would make the size below negative and, once cast, huge. */
    if (used < CVN_LOG_LINE_BYTES) {
        va_start(args, format);
        vsnprintf(line + used, (size_t)(CVN_LOG_LINE_BYTES + 1 - used), format, args);
        va_end(args);
    }
    /* Measured anew, since the formatted text may have been cut. The LF then replaces the
       terminator, at index 509 at the latest, so from here on the line is bytes with a length and
       no longer a string. */
    length = (DWORD)strlen(line);
    line[length++] = '\n';

    /* With append access alone, each write lands at the current end of the file. Together with the
       sharing flags and one WriteFile per line, this lets several processes log to the same file. */
    file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return;
    WriteFile(file, line, length, &written, NULL);
    CloseHandle(file);
}

/* The caller holds g_lock. Only success is remembered: after a failed load the next call tries
   again. */
static void cvn_ensure_real_loaded_locked(void)
{
    WCHAR path[MAX_PATH];
    HMODULE self = NULL;
    DWORD length;

    if (g_real_mod)
        return;
    g_real_mod = LoadLibraryW(L"iphlpwine.dll");
    /* The plain name follows the normal DLL search, which need not include this library's folder.
       The fallback finds that folder from the address of this very function; the handle is
       borrowed without a reference, so there is nothing to free. */
    if (!g_real_mod && GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS
                                              | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                          (LPCWSTR)(void *)cvn_ensure_real_loaded_locked, &self)) {
        length = GetModuleFileNameW(self, path, MAX_PATH);
        /* A result of MAX_PATH means the path was cut, so it is not used. */
        if (length >= 1 && length <= MAX_PATH - 1) {
            WCHAR *slash = wcsrchr(path, L'\\');
            static const WCHAR name[] = L"iphlpwine.dll";
            /* The folder part with its backslash plus the 13 characters of the name must stay
               below MAX_PATH to leave room for the terminator: a folder part of 246 passes (259),
               one of 247 does not. */
            if (slash && (size_t)(slash + 1 - path) + wcslen(name) < MAX_PATH) {
                wcscpy(slash + 1, name);
                g_real_mod = LoadLibraryW(path);
            }
        }
    }
    if (!g_real_mod)
        return;
    /* A missing export leaves its own pointer NULL, and just the matching call then answers
       ERROR_PROC_NOT_FOUND. */
    g_real_GetAdaptersAddresses = (gaa_fn)(void *)GetProcAddress(g_real_mod, "GetAdaptersAddresses");
    g_real_GetAdaptersInfo = (gai_fn)(void *)GetProcAddress(g_real_mod, "GetAdaptersInfo");
    g_real_GetIfTable2 = (get_if_table2_fn)(void *)GetProcAddress(g_real_mod, "GetIfTable2");
    g_real_GetIfTable2Ex = (get_if_table2_ex_fn)(void *)GetProcAddress(g_real_mod, "GetIfTable2Ex");
    g_real_GetIfEntry2 = (get_if_entry2_fn)(void *)GetProcAddress(g_real_mod, "GetIfEntry2");
}

/* Handed to cvn_wifi_config_build as its way to read variables. With a 32-byte buffer, 31
   characters are accepted, while 32 give a needed size of 33 and count as too long. A variable set
   to nothing has length 0 and counts as unset. The buffer is a valid string in all three cases. */
static enum cvn_env_result cvn_env_read(const char *name, char *buffer, size_t size)
{
    const DWORD length = GetEnvironmentVariableA(name, buffer, (DWORD)size);
    if (length == 0 || length >= size) {
        buffer[0] = 0;
        return length == 0 ? CVN_ENV_UNSET : CVN_ENV_TOO_LONG;
    }
    return CVN_ENV_SET;
}

static void cvn_state_file_path(WCHAR path[MAX_PATH])
{
    static const WCHAR tail[] = L"\\Orvane\\wifi-state.ini";
    WCHAR base[MAX_PATH];
    DWORD length = GetEnvironmentVariableW(L"CVN_WIFI_STATE_FILE", path, MAX_PATH);

    if (length >= 1 && length <= MAX_PATH - 1)
        return;
    length = GetEnvironmentVariableW(L"ProgramData", base, MAX_PATH);
    if (length == 0 || length > MAX_PATH - 1)
        wcscpy(base, L"C:\\ProgramData");
    /* Starts afresh, because a variable that was too long may have left anything in path. */
    path[0] = 0;
    wcsncat(path, base, MAX_PATH - 1);
    /* wcsncat adds a terminator beyond its limit, hence the 1 taken off. An overlong base folder
       gives a cut path, not an overflow. */
    wcsncat(path, tail, MAX_PATH - 1 - wcslen(path));
}

/* The file's first bytes, NUL-terminated; empty when it cannot be read. */
static void cvn_read_state_text(const WCHAR *path, char text[CVN_WIFI_STATE_MAX_BYTES + 1])
{
    DWORD used = 0, got;
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, NULL);

    text[0] = 0;
    if (file == INVALID_HANDLE_VALUE)
        return;
    /* One read may return less than was asked for. The loop ends at the size limit, at the end of
       the file or on an error, and keeps what it has read until then. */
    while (used < CVN_WIFI_STATE_MAX_BYTES
           && ReadFile(file, text + used, CVN_WIFI_STATE_MAX_BYTES - used, &got, NULL) && got)
        used += got;
    text[used] = 0;
    CloseHandle(file);
}

/* The caller holds g_lock. Each adapter call pays for one attribute query; the file is read and
   parsed only when that query shows a change. */
static void cvn_refresh_config_locked(void)
{
    WIN32_FILE_ATTRIBUTE_DATA info;
    WCHAR path[MAX_PATH];
    char text[CVN_WIFI_STATE_MAX_BYTES + 1];
    struct cvn_wifi_config cfg;
    /* Both stay 0 for a missing file, so its continued absence compares equal and causes no
       rebuild. */
    ULONGLONG mtime = 0;
    DWORD size = 0;
    int present;

    cvn_state_file_path(path);
    present = GetFileAttributesExW(path, GetFileExInfoStandard, &info) ? 1 : 0;
    if (present) {
        mtime = (ULONGLONG)info.ftLastWriteTime.dwHighDateTime << 32 | info.ftLastWriteTime.dwLowDateTime;
        size = info.nFileSizeLow;
    }
    if (g_cfg_loaded && present == g_state_present && mtime == g_state_mtime && size == g_state_size)
        return;

    if (present)
        cvn_read_state_text(path, text);
    /* Variables read through cvn_env_read are looked at only here, so a change to one of them
       takes effect with the next change of the state file. text is unset when the file is absent,
       hence the NULL. */
    cvn_wifi_config_build(&cfg, cvn_env_read, present, present ? text : NULL);
    /* These values were taken before the file was read. If it is written in between, they no
       longer match at the next call, which then builds again. */
    g_state_present = present;
    g_state_mtime = mtime;
    g_state_size = size;
    g_cfg = cfg;
    g_cfg_loaded = 1;
    /* Set before the line below is logged, so that line already follows the new setting. */
    InterlockedExchange(&g_log_enabled, cfg.log);
    cvn_logf("config loaded: ifaces=%d first=%s target=0x%08x mode=%d ecu_answering=%d state_file=%d",
             (int)cfg.iface_count, cfg.iface_count ? cfg.ifaces[0] : "(auto)",
             (unsigned)cvn_ipv4_host_order(cfg.target), (int)cfg.mode, (int)cfg.ecu_answering, present);
}

/* The address is in network byte order. Zero can mean another family, a missing address or the
   all-zero IPv4 address; is_ipv4 tells the last one apart. */
static uint32_t cvn_sockaddr_ipv4(const SOCKET_ADDRESS *address, int *is_ipv4)
{
    const struct sockaddr *sa = address->lpSockaddr;
    *is_ipv4 = sa && sa->sa_family == AF_INET;
    return *is_ipv4 ? ((const struct sockaddr_in *)(const void *)sa)->sin_addr.s_addr : 0;
}

/* `undecided`, when given, is set when an IPv4 address had no prefix length
 * to test with, so only a query with prefixes can tell. */
static int cvn_adapter_matches_on_link(const IP_ADAPTER_ADDRESSES *adapter, uint32_t target, int *has_ipv4,
                                       int *undecided)
{
    const IP_ADAPTER_UNICAST_ADDRESS *unicast;
    int on_link = 0, is_ipv4;

    *has_ipv4 = 0;
    for (unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
        const uint32_t address = cvn_sockaddr_ipv4(&unicast->Address, &is_ipv4);
        unsigned prefix_length = unicast->OnLinkPrefixLength;
        /* An all-zero address does not count as having IPv4. */
        if (!is_ipv4 || !address)
            continue;
        *has_ipv4 = 1;
        /* Without a length of its own, the address takes that of the first listed prefix whose
           network contains it: with a matching /24 in the list, prefix_length becomes 24. The real
           function fills this list only when prefixes were asked for. */
        if (!prefix_length) {
            const IP_ADAPTER_PREFIX *prefix;
            for (prefix = adapter->FirstPrefix; prefix; prefix = prefix->Next) {
                const uint32_t network = cvn_sockaddr_ipv4(&prefix->Address, &is_ipv4);
                /* A length of 0 would contain every address and so prove nothing; above 32 it
                   cannot belong to IPv4. */
                if (is_ipv4 && prefix->PrefixLength >= 1 && prefix->PrefixLength <= 32 && network
                    && cvn_ipv4_on_link(address, network, prefix->PrefixLength)) {
                    prefix_length = prefix->PrefixLength;
                    break;
                }
            }
        }
        if (!prefix_length) {
            if (undecided)
                *undecided = 1;
            continue;
        }
        if (cvn_ipv4_on_link(address, target, prefix_length))
            on_link = 1;
    }
    return on_link;
}

/* Called without g_lock, as it makes a real IP Helper call. It uses the real function, not the
   export below, so it sees unlabelled adapters and cannot recurse. Any failure reads as not on
   link and without IPv4. */
static int cvn_ifindex_on_link_via_gaa(gaa_fn real, DWORD ifindex, uint32_t target, int *has_ipv4)
{
    const HANDLE heap = GetProcessHeap();
    ULONG size = CVN_REQUERY_BYTES, rc;
    IP_ADAPTER_ADDRESSES *list, *adapter;
    int on_link = 0;

    *has_ipv4 = 0;
    if (!ifindex || !(list = HeapAlloc(heap, 0, size)))
        return 0;
    rc = real(AF_INET, GAA_FLAG_INCLUDE_PREFIX, NULL, list, &size);
    /* size now holds what the list needs. There is one retry: if the list has grown again in
       between, rc is an error and the answer stays 0. */
    if (rc == ERROR_BUFFER_OVERFLOW) {
        HeapFree(heap, 0, list);
        if (!(list = HeapAlloc(heap, 0, size)))
            return 0;
        rc = real(AF_INET, GAA_FLAG_INCLUDE_PREFIX, NULL, list, &size);
    }
    if (rc == ERROR_SUCCESS) {
        for (adapter = list; adapter; adapter = adapter->Next) {
            if (adapter->IfIndex == ifindex) {
                /* No undecided result is wanted: this query already included the prefixes, so
                   there is nothing further to ask. */
                on_link = cvn_adapter_matches_on_link(adapter, target, has_ipv4, NULL);
                break;
            }
        }
    }
    HeapFree(heap, 0, list);
    return on_link;
}

/* The adapter's name as the labelling rule sees it, UTF-8 in 32 bytes. */
static void cvn_adapter_name(const IP_ADAPTER_ADDRESSES *adapter, char name[CVN_WIFI_IFACE_BYTES])
{
    const WCHAR *text = adapter->FriendlyName && adapter->FriendlyName[0] ? adapter->FriendlyName
                                                                         : adapter->Description;
    name[0] = 0;
    if (text && text[0]) {
        /* The conversion fails when the name and its terminator exceed 32 bytes, and may leave an
           unterminated piece behind. Such a name becomes empty, while a long AdapterName below is
           cut. */
        if (!WideCharToMultiByte(CP_UTF8, 0, text, -1, name, CVN_WIFI_IFACE_BYTES, NULL, NULL))
            name[0] = 0;
    } else if (adapter->AdapterName) {
        snprintf(name, CVN_WIFI_IFACE_BYTES, "%s", adapter->AdapterName);
    }
}

/* "Wi-Fi (<name>)" in UTF-16, cut to fit `units` with its terminator. */
static void cvn_wifi_description_w(const char *name, WCHAR *out, int units)
{
    static const WCHAR head[] = L"Wi-Fi (";
    WCHAR converted[CVN_WIFI_IFACE_BYTES];
    int length;

    if (!MultiByteToWideChar(CP_UTF8, 0, name, -1, converted, CVN_WIFI_IFACE_BYTES))
        converted[0] = 0;
    /* The result is negative when the text was cut, and no terminator is written when it fits
       exactly; the next line covers both. "en0" gives "Wi-Fi (en0)", length 11, with the
       terminator at out[11]. */
    length = _snwprintf(out, (size_t)units - 1, L"%ls%ls)", head, converted);
    out[length < 0 ? units - 1 : length] = 0;
}

/* The caller holds g_lock, but may use the returned text after releasing it. Names that differ
   only in ASCII case share a slot, which keeps the spelling seen first. */
static const WCHAR *cvn_description_for_locked(const char *name)
{
    int slot;

    for (slot = 0; slot < g_desc_count; slot++) {
        if (cvn_ascii_ieq(g_desc_keys[slot], name))
            return g_desc_pool[slot];
    }
    if (g_desc_count == CVN_DESC_SLOTS)
        return g_wifi_friendly;
    slot = g_desc_count++;
    snprintf(g_desc_keys[slot], CVN_WIFI_IFACE_BYTES, "%s", name);
    cvn_wifi_description_w(name, g_desc_pool[slot], CVN_DESC_UNITS);
    return g_desc_pool[slot];
}

/* Loads the real library, rebuilds the configuration when the state file
 * changed, and copies both for a call that goes on without the lock. */
static void cvn_begin_adapter_call(struct cvn_wifi_config *cfg, gaa_fn *real_gaa, gai_fn *real_gai)
{
    EnterCriticalSection(&g_lock);
    cvn_ensure_real_loaded_locked();
    cvn_refresh_config_locked();
    *cfg = g_cfg;
    *real_gaa = g_real_GetAdaptersAddresses;
    *real_gai = g_real_GetAdaptersInfo;
    LeaveCriticalSection(&g_lock);
}

/* Asks again by index for an adapter not found on link. The answer can only
 * turn on link or IPv4 on, so the query is skipped when the caller's data
 * already told every IPv4 address or the name could never be labelled. */
static void cvn_requery_on_link(const struct cvn_wifi_config *cfg, gaa_fn real, DWORD ifindex, const char *name,
                                int undecided, int *on_link, int *has_ipv4)
{
    /* The query resets its output to 0 first, so it gets a variable of its own; or-ing that in
       keeps an IPv4 address the caller has already found. */
    int requery_ipv4 = 0;

    if (*on_link || !real || !ifindex || !(undecided || !*has_ipv4) || !cvn_wifi_should_label(cfg, name, 1, 1))
        return;
    *on_link = cvn_ifindex_on_link_via_gaa(real, ifindex, cfg->target, &requery_ipv4);
    *has_ipv4 |= requery_ipv4;
}

/* The labels replace pointers and a type inside the list that the real function has filled in.
   They take no room in the caller's buffer, so the sizes it reports stay right. */
ULONG WINAPI GetAdaptersAddresses(ULONG Family, ULONG Flags, PVOID Reserved, PIP_ADAPTER_ADDRESSES AdapterAddresses,
                                  PULONG SizePointer)
{
    struct cvn_wifi_config cfg;
    IP_ADAPTER_ADDRESSES *adapter;
    DWORD first_index = 0;
    char first_name[CVN_WIFI_IFACE_BYTES] = "";
    gaa_fn real;
    gai_fn real_gai;
    ULONG rc;

    cvn_begin_adapter_call(&cfg, &real, &real_gai);
    if (!real)
        return ERROR_PROC_NOT_FOUND;

    rc = real(Family, Flags, Reserved, AdapterAddresses, SizePointer);
    /* ERROR_BUFFER_OVERFLOW is the normal answer to a buffer that is too small and goes back to
       the caller, who tries again. Other failures of the all-families query are retried with less:
       IPv4 alone, then also without gateways. */
    if (Family == AF_UNSPEC && rc != ERROR_SUCCESS && rc != ERROR_BUFFER_OVERFLOW) {
        cvn_logf("GetAdaptersAddresses(AF_UNSPEC, 0x%lx) failed with %lu; retrying AF_INET", Flags, rc);
        rc = real(AF_INET, Flags, Reserved, AdapterAddresses, SizePointer);
        if (rc != ERROR_SUCCESS && rc != ERROR_BUFFER_OVERFLOW && (Flags & GAA_FLAG_INCLUDE_GATEWAYS)) {
            cvn_logf("GetAdaptersAddresses(AF_INET, 0x%lx) failed with %lu; retrying without gateways", Flags, rc);
            rc = real(AF_INET, Flags & ~(ULONG)GAA_FLAG_INCLUDE_GATEWAYS, Reserved, AdapterAddresses, SizePointer);
        }
    }
    /* Leaving here keeps the remembered adapter, so a call that merely asks for the size does not
       clear it. */
    if (rc != ERROR_SUCCESS || !AdapterAddresses)
        return rc;

    for (adapter = AdapterAddresses; adapter; adapter = adapter->Next) {
        char name[CVN_WIFI_IFACE_BYTES];
        int has_ipv4 = 0, undecided = 0, on_link;
        const WCHAR *description;

        if (adapter->IfType == CVN_IFTYPE_LOOPBACK)
            continue;
        /* Must come before the labelling, which overwrites the friendly name and description that
           this name is taken from. */
        cvn_adapter_name(adapter, name);
        on_link = cvn_adapter_matches_on_link(adapter, cfg.target, &has_ipv4, &undecided);
        /* A caller that asked for prefixes already has the whole answer. */
        if (!(Flags & GAA_FLAG_INCLUDE_PREFIX))
            cvn_requery_on_link(&cfg, real, adapter->IfIndex, name, undecided, &on_link, &has_ipv4);
        if (!cvn_wifi_should_label(&cfg, name, on_link, has_ipv4))
            continue;

        EnterCriticalSection(&g_lock);
        description = cvn_description_for_locked(name);
        LeaveCriticalSection(&g_lock);
        adapter->Description = (PWCHAR)description;
        adapter->FriendlyName = (PWCHAR)g_wifi_friendly;
        adapter->IfType = CVN_IFTYPE_IEEE80211;
        /* The first labelled adapter with a nonzero IfIndex is the one the GetIf calls will label;
           its name is kept with it. */
        if (!first_index && adapter->IfIndex) {
            first_index = adapter->IfIndex;
            memcpy(first_name, name, sizeof(first_name));
        }
        cvn_logf("GetAdaptersAddresses(fam=%lu,flags=0x%lx): labelled %s (IfIndex=%lu on_link=%d OperStatus=%d) -> Wi-Fi",
                 Family, Flags, name, adapter->IfIndex, on_link, (int)adapter->OperStatus);
    }

    /* Stored even when nothing was labelled, which clears an adapter remembered from an earlier
       walk. */
    EnterCriticalSection(&g_lock);
    g_last_wifi_ifindex = first_index;
    memcpy(g_last_wifi_dev, first_name, sizeof(g_last_wifi_dev));
    LeaveCriticalSection(&g_lock);
    return ERROR_SUCCESS;
}

/* Applies the same labelling rule to the older structure, whose description is an array inside the
   caller's buffer and is overwritten in place. The remembered adapter is not touched. */
ULONG WINAPI GetAdaptersInfo(PIP_ADAPTER_INFO AdapterInfo, PULONG SizePointer)
{
    struct cvn_wifi_config cfg;
    IP_ADAPTER_INFO *adapter;
    gaa_fn real_gaa;
    gai_fn real;
    ULONG rc;

    cvn_begin_adapter_call(&cfg, &real_gaa, &real);
    if (!real)
        return ERROR_PROC_NOT_FOUND;

    rc = real(AdapterInfo, SizePointer);
    if (rc != ERROR_SUCCESS || !AdapterInfo)
        return rc;

    for (adapter = AdapterInfo; adapter; adapter = adapter->Next) {
        char name[CVN_WIFI_IFACE_BYTES];
        const IP_ADDR_STRING *entry;
        int has_ipv4 = 0, undecided = 0, on_link = 0;

        if (adapter->Type == CVN_IFTYPE_LOOPBACK)
            continue;
        snprintf(name, sizeof(name), "%s", adapter->Description[0] ? adapter->Description : adapter->AdapterName);
        for (entry = &adapter->IpAddressList; entry; entry = entry->Next) {
            uint32_t address, mask;
            if (!cvn_parse_ipv4_a(entry->IpAddress.String, &address) || !address)
                continue;
            has_ipv4 = 1;
            /* Without a readable mask the address cannot be tested here, so the query by index has
               to decide. */
            if (!cvn_parse_ipv4_a(entry->IpMask.String, &mask)) {
                undecided = 1;
                continue;
            }
            if (mask && cfg.target && ((address ^ cfg.target) & mask) == 0)
                on_link = 1;
        }
        /* Not tied to any flag as in GetAdaptersAddresses, since this structure carries no prefix
           list. */
        cvn_requery_on_link(&cfg, real_gaa, adapter->Index, name, undecided, &on_link, &has_ipv4);
        if (!cvn_wifi_should_label(&cfg, name, on_link, has_ipv4))
            continue;
        /* Formatted from the copy in name: reading Description while writing to it would overlap. */
        snprintf(adapter->Description, sizeof(adapter->Description), "Wi-Fi (%s)", name);
        adapter->Type = CVN_IFTYPE_IEEE80211;
        cvn_logf("GetAdaptersInfo: labelled %s (Index=%lu on_link=%d) -> %s", name, adapter->Index, on_link,
                 adapter->Description);
    }
    return ERROR_SUCCESS;
}

/* The index is compared after the real call has filled the row in. The new texts fit: the
   description is cut to its array, and "Wi-Fi" is a short constant. */
static void cvn_label_if_row(MIB_IF_ROW2 *row, DWORD ifindex, const char *name)
{
    if (row->InterfaceIndex != ifindex)
        return;
    cvn_wifi_description_w(name, row->Description, IF_MAX_STRING_SIZE + 1);
    wcscpy(row->Alias, g_wifi_friendly);
    row->Type = CVN_IFTYPE_IEEE80211;
    row->MediaType = CVN_MEDIUM_NATIVE_802_11;
    row->PhysicalMediumType = CVN_PHYSICAL_MEDIUM_NATIVE_802_11;
}

/* The real functions and the adapter that the latest GetAdaptersAddresses
 * walk labelled, read together under the lock. */
struct cvn_if_view {
    DWORD ifindex;
    char name[CVN_WIFI_IFACE_BYTES];
    get_if_entry2_fn entry2;
    get_if_table2_fn table2;
    get_if_table2_ex_fn table2_ex;
};

/* Does not refresh the configuration: the GetIf calls repeat what the latest walk decided, even if
   the state file has changed since. */
static void cvn_if_view_snapshot(struct cvn_if_view *view)
{
    EnterCriticalSection(&g_lock);
    cvn_ensure_real_loaded_locked();
    view->ifindex = g_last_wifi_ifindex;
    memcpy(view->name, g_last_wifi_dev, CVN_WIFI_IFACE_BYTES);
    view->entry2 = g_real_GetIfEntry2;
    view->table2 = g_real_GetIfTable2;
    view->table2_ex = g_real_GetIfTable2Ex;
    LeaveCriticalSection(&g_lock);
}

static void cvn_label_if_table(MIB_IF_TABLE2 *table, const struct cvn_if_view *view)
{
    ULONG i;

    /* The index is tested first because a row may itself carry index 0, which would otherwise
       match "no adapter". */
    for (i = 0; view->ifindex && i < table->NumEntries; i++)
        cvn_label_if_row(&table->Table[i], view->ifindex, view->name);
}

DWORD WINAPI GetIfEntry2(PMIB_IF_ROW2 Row)
{
    struct cvn_if_view view;
    DWORD rc;

    cvn_if_view_snapshot(&view);
    if (!view.entry2)
        return ERROR_PROC_NOT_FOUND;
    rc = view.entry2(Row);
    if (rc == NO_ERROR && Row && view.ifindex)
        cvn_label_if_row(Row, view.ifindex, view.name);
    return rc;
}

DWORD WINAPI GetIfTable2(PMIB_IF_TABLE2 *Table)
{
    struct cvn_if_view view;
    DWORD rc;

    cvn_if_view_snapshot(&view);
    if (!view.table2)
        return ERROR_PROC_NOT_FOUND;
    rc = view.table2(Table);
    /* The table was allocated by the real library and is edited in place, so the caller frees it
       as usual. */
    if (rc == NO_ERROR && Table && *Table)
        cvn_label_if_table(*Table, &view);
    return rc;
}

DWORD WINAPI GetIfTable2Ex(MIB_IF_TABLE_LEVEL Level, PMIB_IF_TABLE2 *Table)
{
    struct cvn_if_view view;
    DWORD rc;

    cvn_if_view_snapshot(&view);
    if (!view.table2_ex)
        return ERROR_PROC_NOT_FOUND;
    rc = view.table2_ex(Level, Table);
    if (rc == NO_ERROR && Table && *Table)
        cvn_label_if_table(*Table, &view);
    return rc;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        /* Nothing here is kept per thread, so thread notifications are not needed. */
        DisableThreadLibraryCalls(instance);
        /* The real library is not loaded here, since loading a DLL from DllMain can deadlock on
           the loader lock. The first exported call does it. */
        InitializeCriticalSection(&g_lock);
        g_lock_inited = TRUE;
        /* Gives g_cfg valid contents until the first adapter call replaces them. */
        cvn_wifi_config_defaults(&g_cfg);
    } else if (reason == DLL_PROCESS_DETACH && g_lock_inited) {
        DeleteCriticalSection(&g_lock);
        g_lock_inited = FALSE;
    }
    return TRUE;
}
