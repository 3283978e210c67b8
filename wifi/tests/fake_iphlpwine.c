/*
 * A stand-in for Wine's IP Helper library, loaded by the Wi-Fi shim as
 * "iphlpwine.dll" in the shim's tests: its five real functions answer with
 * fixture adapters, and fake_iphlpwine_control chooses the fixture and reads
 * back the calls it received.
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

/* Upper limit of one staged answer, and the bound take() checks. The fixtures fill only a small
   part of it. */
#define STAGE_BYTES 65536

/* One adapter as the five functions report it. GetAdaptersAddresses gives both texts,
   GetAdaptersInfo puts the friendly name in its Description field, and the interface rows carry
   the friendly name as Alias. The two lengths are separate so that an adapter can leave
   OnLinkPrefixLength at 0 while the prefix list still tells its subnet. */
struct fixture_adapter {
    DWORD index;
    DWORD if_type;
    const WCHAR *friendly;
    const WCHAR *description;
    const char *adapter_name;
    const char *ipv4; /* NULL: IPv6 only */
    UINT8 prefix_length; /* 0: the length is only in the prefix list */
    UINT8 list_prefix_length;
};

/* The ECU's subnet is 192.168.5.0/24. */
static const struct fixture_adapter g_adapters[] = {
    {1, 24, L"Loopback Pseudo-Interface 1", L"Software Loopback Interface 1", "lo", "127.0.0.1", 8, 8},
    {2, 6, L"en0", L"Ethernet adapter en0", "{00000000-0000-0000-0000-000000000002}", "192.168.5.10", 24, 24},
    {3, 6, L"en1", L"Ethernet adapter en1", "{00000000-0000-0000-0000-000000000003}", "10.0.0.5", 24, 24},
    {4, 6, L"en2", L"Ethernet adapter en2", "{00000000-0000-0000-0000-000000000004}", NULL, 0, 0},
    {5, 6, L"en9 with a friendly name too long", L"Ethernet adapter en9", "{00000000-0000-0000-0000-000000000005}",
     "192.168.5.11", 24, 24},
    {6, 6, L"en3", L"Ethernet adapter en3", "{00000000-0000-0000-0000-000000000006}", "192.168.5.12", 0, 24},
};

/* Rewritten in place by the "name" command. g_named points at this buffer, so the next walk shows
   the new name without further bookkeeping. */
static WCHAR g_named_friendly[64] = L"en0";
/* Only GetAdaptersAddresses reports this adapter, and only in the named scenario. Index 7 is not
   in g_adapters, so GetIfEntry2 answers ERROR_FILE_NOT_FOUND for it. */
static struct fixture_adapter g_named = {7, 6, g_named_friendly, L"Ethernet adapter", "{7}", "192.168.5.20", 24, 24};

/* The order must match the scenarios array in fake_iphlpwine_control, which casts the position of
   the matching word to this type. */
enum scenario { SCENARIO_ADAPTERS, SCENARIO_NAMED, SCENARIO_UNSPEC_ERROR, SCENARIO_UNSPEC_OVERFLOW,
                SCENARIO_GATEWAY_ERROR };
static enum scenario g_scenario = SCENARIO_ADAPTERS;
/* One text of all calls since the last "calls" command. Changing the scenario does not clear it,
   so a test reads it once to start a fresh record. */
static char g_calls[1024];
/* One buffer serves all GetAdaptersAddresses calls, so two calls must not overlap. */
static BYTE g_stage[STAGE_BYTES];

/* The list is laid out in g_stage with the pointers the caller's buffer
 * will hold, and copied there only when it fits. */
struct arena {
    /* Start of the caller's buffer. It may be NULL when the caller only asks for the size; the
       pointers built from it are then never copied out. */
    BYTE *target;
    /* Bytes laid out so far, padding included. At the end it is the size the caller's buffer must
       have. */
    ULONG used;
};

/* A fixture's dotted address in network byte order; no Winsock here, whose
 * Wine build would load the shim under test. */
static ULONG dotted(const char *text)
{
    unsigned b[4] = {0, 0, 0, 0};
    sscanf(text, "%u.%u.%u.%u", &b[0], &b[1], &b[2], &b[3]);
    return (ULONG)(b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24);
}

/* Reserves zeroed bytes in g_stage and returns where they are staged, which is not the address the
   caller will see. Clearing matters because the buffer still holds the previous answer, and fields
   left unset must read as 0 or NULL. */
static void *take(struct arena *arena, ULONG bytes)
{
    /* Rounds the offset up to a multiple of 8, so 13 becomes 16 and 16 stays 16. The first piece
       lands at offset 0, which puts the first adapter at the very start of the caller's buffer,
       where the list head is expected. */
    const ULONG at = (arena->used + 7) & ~7u;
    if (at + bytes > STAGE_BYTES)
        return NULL;
    arena->used = at + bytes;
    memset(g_stage + at, 0, bytes);
    return g_stage + at;
}

/* Turns a staged address into the one it will have after the copy, by keeping its offset and
   changing the base. Every pointer stored inside the list has to pass through here, or it would
   lead back into g_stage. NULL stays NULL. */
static void *target_of(const struct arena *arena, const void *staged)
{
    return staged ? arena->target + ((const BYTE *)staged - g_stage) : NULL;
}

/* Returns the address in the caller's buffer, where nothing has been written yet, so the result
   may be stored but not read here. The same holds for the two address helpers below. */
static WCHAR *stage_text(struct arena *arena, const WCHAR *text)
{
    const ULONG bytes = (ULONG)(wcslen(text) + 1) * sizeof(WCHAR);
    WCHAR *copy = take(arena, bytes);
    if (copy)
        memcpy(copy, text, bytes);
    return target_of(arena, copy);
}

static SOCKADDR *stage_ipv4(struct arena *arena, const char *text)
{
    struct sockaddr_in *address = take(arena, sizeof(*address));
    if (!address)
        return NULL;
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = dotted(text);
    return target_of(arena, address);
}

static SOCKADDR *stage_ipv6_link_local(struct arena *arena, DWORD index)
{
    struct sockaddr_in6 *address = take(arena, sizeof(*address));
    if (!address)
        return NULL;
    address->sin6_family = AF_INET6;
    address->sin6_addr.s6_addr[0] = 0xfe;
    address->sin6_addr.s6_addr[1] = 0x80;
    /* The index is the last byte, so adapter 4 gets fe80::4. */
    address->sin6_addr.s6_addr[15] = (BYTE)index;
    return target_of(arena, address);
}

static void note_call(const char *format, ...)
{
    va_list args;
    const size_t used = strlen(g_calls);
    /* Stops recording once fewer than 64 bytes are left. The longest entry is shorter than that,
       so the text holds whole entries and never a cut one. */
    if (used + 64 > sizeof(g_calls))
        return;
    va_start(args, format);
    vsnprintf(g_calls + used, sizeof(g_calls) - used, format, args);
    va_end(args);
}

/* unspec-error refuses AF_UNSPEC whatever the flags. gateway-error also refuses any family asked
   with gateways, so a caller starting at AF_UNSPEC with 0x80 succeeds only after changing the
   family and dropping that flag. */
static ULONG scenario_error(ULONG family, ULONG flags)
{
    if (g_scenario == SCENARIO_UNSPEC_ERROR && family == AF_UNSPEC)
        return ERROR_NOT_SUPPORTED;
    if (g_scenario == SCENARIO_GATEWAY_ERROR && (family == AF_UNSPEC || (flags & GAA_FLAG_INCLUDE_GATEWAYS)))
        return ERROR_NOT_SUPPORTED;
    return ERROR_SUCCESS;
}

/* Fills one staged entry and stages what it points to right behind it. The family decides which
   addresses appear, not which adapters: with AF_INET, en2 is still listed but has no unicast
   address. */
static void stage_adapter(struct arena *arena, const struct fixture_adapter *fixture, ULONG family, ULONG flags,
                          IP_ADAPTER_ADDRESSES *entry)
{
    entry->Length = sizeof(*entry);
    entry->IfIndex = fixture->index;
    entry->IfType = fixture->if_type;
    entry->OperStatus = IfOperStatusUp;
    entry->FriendlyName = stage_text(arena, fixture->friendly);
    entry->Description = stage_text(arena, fixture->description);
    entry->PhysicalAddressLength = 6;
    /* Gives each adapter a MAC address of its own, 02:00:00:00:00:index; 02 is the bit for locally
       administered addresses. */
    entry->PhysicalAddress[0] = 0x02;
    entry->PhysicalAddress[5] = (BYTE)fixture->index;
    {
        char *name = take(arena, (ULONG)strlen(fixture->adapter_name) + 1);
        if (name)
            strcpy(name, fixture->adapter_name);
        entry->AdapterName = target_of(arena, name);
    }
    IP_ADAPTER_UNICAST_ADDRESS *unicast = NULL;
    if (fixture->ipv4 && family != AF_INET6) {
        unicast = take(arena, sizeof(*unicast));
        if (!unicast)
            return;
        unicast->Length = sizeof(*unicast);
        unicast->Address.lpSockaddr = stage_ipv4(arena, fixture->ipv4);
        unicast->Address.iSockaddrLength = sizeof(struct sockaddr_in);
        /* For en3 this is 0, which leaves the prefix list below as the only source of its length. */
        unicast->OnLinkPrefixLength = fixture->prefix_length;
    } else if (!fixture->ipv4 && family != AF_INET) {
        unicast = take(arena, sizeof(*unicast));
        if (!unicast)
            return;
        unicast->Length = sizeof(*unicast);
        unicast->Address.lpSockaddr = stage_ipv6_link_local(arena, fixture->index);
        unicast->Address.iSockaddrLength = sizeof(struct sockaddr_in6);
        unicast->OnLinkPrefixLength = 64;
    }
    entry->FirstUnicastAddress = target_of(arena, unicast);
    /* Prefixes are given only on request, as in the real call. A walk without
       GAA_FLAG_INCLUDE_PREFIX therefore tells nothing about en3's subnet. */
    if (fixture->ipv4 && family != AF_INET6 && (flags & GAA_FLAG_INCLUDE_PREFIX)) {
        IP_ADAPTER_PREFIX *prefix = take(arena, sizeof(*prefix));
        char network[16];
        const ULONG address = dotted(fixture->ipv4);
        if (!prefix)
            return;
        /* Every fixture prefix is /8 or /24. */
        snprintf(network, sizeof(network), "%lu.%lu.%lu.0", address & 255,
                 fixture->list_prefix_length == 8 ? 0 : (address >> 8) & 255,
                 fixture->list_prefix_length == 8 ? 0 : (address >> 16) & 255);
        prefix->Length = sizeof(*prefix);
        prefix->PrefixLength = fixture->list_prefix_length;
        prefix->Address.lpSockaddr = stage_ipv4(arena, network);
        prefix->Address.iSockaddrLength = sizeof(struct sockaddr_in);
        entry->FirstPrefix = target_of(arena, prefix);
    }
}

ULONG WINAPI GetAdaptersAddresses(ULONG Family, ULONG Flags, PVOID Reserved, PIP_ADAPTER_ADDRESSES AdapterAddresses,
                                  PULONG SizePointer)
{
    struct arena arena = {(BYTE *)AdapterAddresses, 0};
    const struct fixture_adapter *list = g_scenario == SCENARIO_NAMED ? &g_named : g_adapters;
    const size_t count = g_scenario == SCENARIO_NAMED ? 1 : sizeof(g_adapters) / sizeof(g_adapters[0]);
    IP_ADAPTER_ADDRESSES *previous = NULL;
    ULONG rc;

    (void)Reserved;
    /* Noted before any error is returned, so refused attempts show up in "calls" too and a test
       can follow the order of retries. */
    note_call("gaa(%lu,0x%lx);", Family, Flags);
    if ((rc = scenario_error(Family, Flags)))
        return rc;
    for (size_t i = 0; i < count; i++) {
        IP_ADAPTER_ADDRESSES *entry = take(&arena, sizeof(*entry));
        if (!entry)
            return ERROR_NOT_ENOUGH_MEMORY;
        /* previous is a staged entry and can be written directly, but the link stored in it must
           be the address in the caller's buffer. */
        if (previous)
            previous->Next = target_of(&arena, entry);
        stage_adapter(&arena, &list[i], Family, Flags, entry);
        previous = entry;
    }
    /* Overflows for AF_UNSPEC however large the buffer is. Staging comes first because the size
       reported is the real need plus 4096. */
    if (g_scenario == SCENARIO_UNSPEC_OVERFLOW && Family == AF_UNSPEC) {
        *SizePointer = arena.used + 4096;
        return ERROR_BUFFER_OVERFLOW;
    }
    if (!AdapterAddresses || *SizePointer < arena.used) {
        *SizePointer = arena.used;
        return ERROR_BUFFER_OVERFLOW;
    }
    /* The staged pointers were computed for this very address, so a plain copy of the used bytes
       gives a finished list. */
    memcpy(AdapterAddresses, g_stage, arena.used);
    return ERROR_SUCCESS;
}

/* Answers from g_adapters in every scenario. The entries form a plain array in the caller's
   buffer, linked through Next, so no staging is needed. */
ULONG WINAPI GetAdaptersInfo(PIP_ADAPTER_INFO AdapterInfo, PULONG SizePointer)
{
    const ULONG count = sizeof(g_adapters) / sizeof(g_adapters[0]);
    const ULONG needed = count * sizeof(IP_ADAPTER_INFO);

    note_call("gai;");
    if (!AdapterInfo || *SizePointer < needed) {
        *SizePointer = needed;
        return ERROR_BUFFER_OVERFLOW;
    }
    memset(AdapterInfo, 0, needed);
    for (ULONG i = 0; i < count; i++) {
        IP_ADAPTER_INFO *entry = &AdapterInfo[i];
        const struct fixture_adapter *fixture = &g_adapters[i];
        entry->Next = i + 1 < count ? &AdapterInfo[i + 1] : NULL;
        entry->Index = fixture->index;
        entry->Type = fixture->if_type;
        snprintf(entry->AdapterName, sizeof(entry->AdapterName), "%s", fixture->adapter_name);
        WideCharToMultiByte(CP_UTF8, 0, fixture->friendly, -1, entry->Description, sizeof(entry->Description), NULL,
                            NULL);
        snprintf(entry->IpAddressList.IpAddress.String, 16, "%s", fixture->ipv4 ? fixture->ipv4 : "0.0.0.0");
        snprintf(entry->IpAddressList.IpMask.String, 16, "%s",
                 !fixture->ipv4 ? "0.0.0.0" : fixture->prefix_length == 8 ? "255.0.0.0" : "255.255.255.0");
    }
    return ERROR_SUCCESS;
}

static void fill_row(MIB_IF_ROW2 *row, const struct fixture_adapter *fixture)
{
    /* Clears the whole row, including the caller's InterfaceIndex, which is why GetIfEntry2 finds
       the fixture first. It also ends the two texts: wcsncpy writes at most IF_MAX_STRING_SIZE
       characters and the arrays have one more. */
    memset(row, 0, sizeof(*row));
    row->InterfaceIndex = fixture->index;
    row->Type = fixture->if_type;
    row->MediaType = NdisMedium802_3;
    row->PhysicalMediumType = NdisPhysicalMedium802_3;
    wcsncpy(row->Description, fixture->description, IF_MAX_STRING_SIZE);
    wcsncpy(row->Alias, fixture->friendly, IF_MAX_STRING_SIZE);
}

DWORD WINAPI GetIfEntry2(PMIB_IF_ROW2 Row)
{
    note_call("ifentry2;");
    if (!Row)
        return ERROR_INVALID_PARAMETER;
    for (size_t i = 0; i < sizeof(g_adapters) / sizeof(g_adapters[0]); i++) {
        if (g_adapters[i].index == Row->InterfaceIndex) {
            fill_row(Row, &g_adapters[i]);
            return NO_ERROR;
        }
    }
    return ERROR_FILE_NOT_FOUND;
}

static DWORD make_table(PMIB_IF_TABLE2 *Table)
{
    const ULONG count = sizeof(g_adapters) / sizeof(g_adapters[0]);
    MIB_IF_TABLE2 *table;

    if (!Table)
        return ERROR_INVALID_PARAMETER;
    /* The rows follow the header in one block from the process heap, the heap FreeMibTable gives
       it back to. Both sides have to change together. */
    table = HeapAlloc(GetProcessHeap(), 0, sizeof(*table) + count * sizeof(MIB_IF_ROW2));
    if (!table)
        return ERROR_NOT_ENOUGH_MEMORY;
    table->NumEntries = count;
    for (ULONG i = 0; i < count; i++)
        fill_row(&table->Table[i], &g_adapters[i]);
    *Table = table;
    return NO_ERROR;
}

DWORD WINAPI GetIfTable2(PMIB_IF_TABLE2 *Table)
{
    note_call("iftable2;");
    return make_table(Table);
}

DWORD WINAPI GetIfTable2Ex(MIB_IF_TABLE_LEVEL Level, PMIB_IF_TABLE2 *Table)
{
    note_call("iftable2ex(%d);", (int)Level);
    return make_table(Table);
}

void WINAPI FreeMibTable(PVOID Memory)
{
    HeapFree(GetProcessHeap(), 0, Memory);
}

/* "scenario <adapters|named|unspec-error|unspec-overflow|gateway-error>",
 * "name <friendly name of the named adapter>", "calls" (answers the calls
 * received since the last "calls" and forgets them). */
const char *WINAPI fake_iphlpwine_control(const char *command)
{
    static const char *const scenarios[] = {"adapters", "named", "unspec-error", "unspec-overflow", "gateway-error"};
    static char answer[sizeof(g_calls)];

    if (strncmp(command, "scenario ", 9) == 0) {
        for (int i = 0; i < (int)(sizeof(scenarios) / sizeof(scenarios[0])); i++) {
            if (strcmp(command + 9, scenarios[i]) == 0) {
                /* The position is the enum value: "unspec-error" is at 2, which is
                   SCENARIO_UNSPEC_ERROR. */
                g_scenario = (enum scenario)i;
                return "ok";
            }
        }
        return "unknown scenario";
    }
    if (strncmp(command, "name ", 5) == 0) {
        /* Sets the name only; "scenario named" must be given as well before a walk shows it. */
        MultiByteToWideChar(CP_UTF8, 0, command + 5, -1, g_named_friendly, 64);
        return "ok";
    }
    if (strcmp(command, "calls") == 0) {
        /* Copied out before the record is cleared. The answer stays valid until the next "calls"
           command overwrites it. */
        strcpy(answer, g_calls);
        g_calls[0] = 0;
        return answer;
    }
    return "unknown command";
}
