/*
 * cvn-netdiag: shows what a Windows program in the workspace sees when it
 * looks for the ECU over Wi-Fi: the IP Helper library it loaded, the
 * CVN_WIFI_ variables, the adapters through IP Helper and WMI, and one
 * discovery probe sent to the ECU.
 *
 *   cvn-netdiag [--target a.b.c.d] [--port N] [--timeout MS] [--test-broadcast]
 *
 * Exit status: the probe's result (0 a valid reply, 1 no socket, 2 send
 * failed, 3 no reply, 4 not a discovery reply), or 64 when --target is not a
 * dotted IPv4 address.
 */
#define WIN32_LEAN_AND_MEAN
#define COBJMACROS
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <objbase.h>
#include <oleauto.h>
#include <wbemcli.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cvn_wifi_config.h"

/* First guess for both IP Helper lists; a longer list is fetched by a second call with the size
   the first one reported. */
#define ADAPTER_BUFFER_BYTES 16384
#define REPLY_BUFFER_BYTES 1500
#define UID_MAX_BYTES 32
#define EXIT_BAD_TARGET 64
/* Serves as the size of the probe and as the offset of the payload in a reply, so a change here
   moves both. */
#define DISCOVERY_HEADER_BYTES 8

/* main returns these values as the exit status, so renumbering them changes what a calling script
   sees. */
enum probe_rc { PROBE_OK = 0, PROBE_NO_SOCKET = 1, PROBE_SEND_FAILED = 2, PROBE_NO_REPLY = 3, PROBE_INVALID = 4 };

struct options {
    /* Points at a string literal or into argv, so nothing frees it. */
    const char *target;
    int port;
    /* Limits the wait for the reply only; Winsock reads a receive timeout of 0 as no limit. */
    int timeout_ms;
    int test_broadcast;
};

static const unsigned char discovery_probe[DISCOVERY_HEADER_BYTES] = {0x00, 0x00, 0x20, 0xA5,
                                                                      0x01, 0x01, 0xFE, 0x00};

/* Sets the defaults first, then lets the arguments overwrite them from left to right, so the last
   of a repeated option wins. Unknown words are skipped without a message. */
static void parse_options(int argc, char **argv, struct options *options)
{
    options->target = "192.168.5.2";
    options->port = 54000;
    options->timeout_ms = 500;
    options->test_broadcast = 0;
    for (int i = 1; i < argc; i++) {
        /* An option that needs a value but stands last matches no branch and leaves its default.
           The ++i in the branches steps over the value, so it is not read as an option itself. The
           port keeps its low 16 bits: 70000 becomes 70000 - 65536 = 4464. */
        const int has_value = i + 1 < argc;
        if (strcmp(argv[i], "--target") == 0 && has_value)
            options->target = argv[++i];
        else if (strcmp(argv[i], "--port") == 0 && has_value)
            options->port = atoi(argv[++i]) & 0xffff;
        else if (strcmp(argv[i], "--timeout") == 0 && has_value)
            options->timeout_ms = atoi(argv[++i]);
        else if (strcmp(argv[i], "--test-broadcast") == 0)
            options->test_broadcast = 1;
    }
}

static void print_loaded_library(void)
{
    WCHAR path[MAX_PATH];
    /* This neither loads the DLL nor adds a reference, so it finds only a copy already in the
       process and there is no handle to give back. */
    HMODULE module = GetModuleHandleW(L"iphlpapi.dll");

    if (module && GetModuleFileNameW(module, path, MAX_PATH))
        printf("iphlpapi.dll: %ls\n", path);
    else
        printf("iphlpapi.dll: (not loaded)\n");
}

static void print_environment(void)
{
    static const char *const names[] = {"CVN_WIFI_IFACES", "CVN_WIFI_TARGET", "CVN_WIFI_MODE",
                                        "CVN_WIFI_STATE_FILE", "CVN_WIFI_ECU_ANSWERING"};
    char value[256];

    for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); i++) {
        /* The result is 0 for an unset or empty variable, and the size needed when the value does
           not fit. Only a length strictly between 0 and the buffer size means that value holds the
           whole text. */
        const DWORD length = GetEnvironmentVariableA(names[i], value, sizeof(value));
        if (length > 0 && length < sizeof(value))
            printf("env %s=%s\n", names[i], value);
    }
}

static const char *ipv4_text(const struct sockaddr *address, char text[16])
{
    const unsigned char *b = (const unsigned char *)&((const struct sockaddr_in *)(const void *)address)->sin_addr;
    snprintf(text, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

static void print_adapter_addresses(ULONG family, const char *label)
{
    const HANDLE heap = GetProcessHeap();
    const ULONG flags = GAA_FLAG_INCLUDE_GATEWAYS | GAA_FLAG_INCLUDE_PREFIX;
    ULONG size = ADAPTER_BUFFER_BYTES, rc;
    IP_ADAPTER_ADDRESSES *list = HeapAlloc(heap, 0, size);

    if (!list)
        return;
    rc = GetAdaptersAddresses(family, flags, NULL, list, &size);
    /* The failed call has stored the needed size in size, so the second buffer is made to measure.
       There is one retry: if the list grows again in between, the second overflow is reported as
       an error below. */
    if (rc == ERROR_BUFFER_OVERFLOW) {
        HeapFree(heap, 0, list);
        if (!(list = HeapAlloc(heap, 0, size)))
            return;
        rc = GetAdaptersAddresses(family, flags, NULL, list, &size);
    }
    printf("\n=== GetAdaptersAddresses(%s) -> rc=%lu ===\n", label, rc);
    if (rc != ERROR_SUCCESS) {
        printf("  ERROR: GetAdaptersAddresses failed (rc=%lu)\n", rc);
        HeapFree(heap, 0, list);
        return;
    }
    for (const IP_ADAPTER_ADDRESSES *a = list; a; a = a->Next) {
        /* Both buffers are set up anew for each adapter, so a MAC cannot carry over from the one
           before. Six bytes take 17 characters and a NUL; other address lengths keep "none". */
        char mac[18] = "none", text[16];
        if (a->PhysicalAddressLength == 6) {
            const BYTE *m = a->PhysicalAddress;
            snprintf(mac, sizeof(mac), "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
        }
        printf("  [IfIndex=%lu] Friendly='%ls' Desc='%ls' IfType=%lu Oper=%d Flags=0x%lx MAC=%s\n", a->IfIndex,
               a->FriendlyName ? a->FriendlyName : L"(null)", a->Description ? a->Description : L"(null)",
               a->IfType, (int)a->OperStatus, a->Flags, mac);
        for (const IP_ADAPTER_UNICAST_ADDRESS *u = a->FirstUnicastAddress; u; u = u->Next) {
            /* With AF_UNSPEC the list also holds IPv6 addresses, which ipv4_text would misread as
               sockaddr_in. */
            if (u->Address.lpSockaddr && u->Address.lpSockaddr->sa_family == AF_INET)
                printf("      IPv4: %s/%u\n", ipv4_text(u->Address.lpSockaddr, text), u->OnLinkPrefixLength);
        }
        /* This list is filled only because the flags above ask for gateways. */
        for (const IP_ADAPTER_GATEWAY_ADDRESS *g = a->FirstGatewayAddress; g; g = g->Next) {
            if (g->Address.lpSockaddr && g->Address.lpSockaddr->sa_family == AF_INET)
                printf("      GW:   %s\n", ipv4_text(g->Address.lpSockaddr, text));
        }
    }
    HeapFree(heap, 0, list);
}

static void print_adapters_info(void)
{
    const HANDLE heap = GetProcessHeap();
    ULONG size = ADAPTER_BUFFER_BYTES, rc;
    IP_ADAPTER_INFO *list = HeapAlloc(heap, 0, size);

    if (!list)
        return;
    rc = GetAdaptersInfo(list, &size);
    if (rc == ERROR_BUFFER_OVERFLOW) {
        HeapFree(heap, 0, list);
        if (!(list = HeapAlloc(heap, 0, size)))
            return;
        rc = GetAdaptersInfo(list, &size);
    }
    printf("\n=== GetAdaptersInfo -> rc=%lu ===\n", rc);
    /* Starting from NULL after a failure skips the loop, so the buffer is not read, while the free
       below is still reached. Only the first address and gateway of each adapter are printed. */
    for (const IP_ADAPTER_INFO *a = rc == ERROR_SUCCESS ? list : NULL; a; a = a->Next)
        printf("  [Index=%lu] Desc='%s' Type=%u DHCP=%u IP=%s Mask=%s GW=%s\n", a->Index, a->Description, a->Type,
               a->DhcpEnabled, a->IpAddressList.IpAddress.String, a->IpAddressList.IpMask.String,
               a->GatewayList.IpAddress.String);
    HeapFree(heap, 0, list);
}

/* Counts one IP-enabled adapter's description towards the summary. */
static void count_description(const WCHAR *description, int *wifi, int *ethernet)
{
    char text[256];

    /* The length -1 converts up to and including the NUL. A description that does not fit in 256
       bytes makes the call fail, and the empty text then counts for neither total. */
    if (!WideCharToMultiByte(CP_UTF8, 0, description, -1, text, sizeof(text), NULL, NULL))
        text[0] = 0;
    for (char *c = text; *c; c++) {
        if (*c >= 'A' && *c <= 'Z')
            *c = (char)(*c - 'A' + 'a');
    }
    /* The two tests are independent, so a description with both words raises both counters. "Intel
       Wi-Fi 6" becomes "intel wi-fi 6" and raises only wifi. */
    if (strstr(text, "wi-fi") || strstr(text, "wifi") || strstr(text, "wireless"))
        (*wifi)++;
    if (strstr(text, "ethernet"))
        (*ethernet)++;
}

static void print_wmi_object(IWbemClassObject *object, int *wifi, int *ethernet)
{
    VARIANT enabled, description, mac;
    int ip_enabled;

    /* A Get that fails leaves its variant as VT_EMPTY, so the type tests below stand in for
       checking the results of the three calls. */
    VariantInit(&enabled);
    VariantInit(&description);
    VariantInit(&mac);
    IWbemClassObject_Get(object, L"IPEnabled", 0, &enabled, NULL, NULL);
    IWbemClassObject_Get(object, L"Description", 0, &description, NULL, NULL);
    IWbemClassObject_Get(object, L"MACAddress", 0, &mac, NULL, NULL);
    /* VARIANT_TRUE is -1, not 1, hence the comparison with VARIANT_FALSE. It also brings the
       printed value to 0 or 1. */
    ip_enabled = V_VT(&enabled) == VT_BOOL && V_BOOL(&enabled) != VARIANT_FALSE;
    const int has_description = V_VT(&description) == VT_BSTR && V_BSTR(&description);
    printf("  IPEnabled=%d Desc='%ls' MAC='%ls'\n", ip_enabled, has_description ? V_BSTR(&description) : L"(null)",
           V_VT(&mac) == VT_BSTR && V_BSTR(&mac) ? V_BSTR(&mac) : L"(null)");
    if (ip_enabled && has_description)
        count_description(V_BSTR(&description), wifi, ethernet);
    /* Clearing frees the strings the variants own, so it has to follow their last use in the
       printing and counting above. */
    VariantClear(&enabled);
    VariantClear(&description);
    VariantClear(&mac);
}

/* Lists the adapters through COM. The pointers and strings start as NULL, so each failure after
   COM is set up can jump to done, which releases just what was obtained by then. */
static void print_wmi_adapters(void)
{
    IWbemLocator *locator = NULL;
    IWbemServices *services = NULL;
    IEnumWbemClassObject *objects = NULL;
    BSTR path = NULL, language = NULL, query = NULL;
    int wifi = 0, ethernet = 0;
    HRESULT hr, initialized;

    printf("\n=== WMI Win32_NetworkAdapterConfiguration ===\n");
    initialized = CoInitializeEx(NULL, COINIT_MULTITHREADED);
    /* RPC_E_CHANGED_MODE means the thread already runs COM in another apartment; COM is usable
       then, so the query goes ahead. */
    if (FAILED(initialized) && initialized != RPC_E_CHANGED_MODE) {
        printf("  CoInitializeEx failed: 0x%08lx\n", (unsigned long)initialized);
        return;
    }
    /* The result is ignored on purpose of progress: if the process has already set its COM
       security, this call fails and the query runs under the existing settings. */
    CoInitializeSecurity(NULL, -1, NULL, NULL, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE, NULL,
                         EOAC_NONE, NULL);
    hr = CoCreateInstance(&CLSID_WbemLocator, NULL, CLSCTX_INPROC_SERVER, &IID_IWbemLocator, (void **)&locator);
    if (FAILED(hr)) {
        printf("  CoCreateInstance(WbemLocator) failed: 0x%08lx\n", (unsigned long)hr);
        goto done;
    }
    /* COM expects BSTRs here, which carry their length in front of the text, so a plain wide
       literal would not do. */
    path = SysAllocString(L"ROOT\\CIMV2");
    hr = IWbemLocator_ConnectServer(locator, path, NULL, NULL, NULL, 0, NULL, NULL, &services);
    if (FAILED(hr)) {
        printf("  ConnectServer(ROOT\\CIMV2) failed: 0x%08lx\n", (unsigned long)hr);
        goto done;
    }
    language = SysAllocString(L"WQL");
    query = SysAllocString(L"SELECT Description, IPEnabled, MACAddress FROM Win32_NetworkAdapterConfiguration");
    /* With WBEM_FLAG_RETURN_IMMEDIATELY the call returns before the rows are ready, so an error in
       the query may show up only in the Next calls below. */
    hr = IWbemServices_ExecQuery(services, language, query, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                                 NULL, &objects);
    if (FAILED(hr)) {
        printf("  ExecQuery failed: 0x%08lx\n", (unsigned long)hr);
        goto done;
    }
    for (;;) {
        IWbemClassObject *object = NULL;
        ULONG returned = 0;
        /* The end of the rows is reported with WBEM_S_FALSE, which is a success code, so the count
           has to be tested as well. An error midway ends the list the same way, and the summary
           covers the rows read so far. */
        if (FAILED(IEnumWbemClassObject_Next(objects, WBEM_INFINITE, 1, &object, &returned)) || !returned)
            break;
        print_wmi_object(object, &wifi, &ethernet);
        IWbemClassObject_Release(object);
    }
    printf("  Summary: nsp_wifi_matches=%d nsp_ethernet_matches=%d\n", wifi, ethernet);

done:
    /* The interfaces must be released before CoUninitialize closes COM for this thread.
       SysFreeString accepts NULL, so the strings need no test. */
    if (objects)
        IEnumWbemClassObject_Release(objects);
    if (services)
        IWbemServices_Release(services);
    if (locator)
        IWbemLocator_Release(locator);
    SysFreeString(query);
    SysFreeString(language);
    SysFreeString(path);
    /* A thread that was already in another apartment keeps its own count. */
    if (SUCCEEDED(initialized))
        CoUninitialize();
}

/* Checks the header by its checksum, a fixed byte and two ranges. Byte 6 must be the low byte of
   55 plus bytes 0 to 5: for 00 04 20 A5 01 01 the bytes add up to 203, 203 + 55 = 258, and the low
   byte is 02. */
static int is_discovery_reply(const unsigned char *reply, int length)
{
    unsigned sum = 55;

    /* Must come before the reads below. A datagram of exactly 8 bytes is refused too, so an echo
       of the probe does not pass as a reply. */
    if (length <= DISCOVERY_HEADER_BYTES)
        return 0;
    for (int i = 0; i < 6; i++)
        sum += reply[i];
    return reply[6] == (sum & 0xff) && reply[3] == 0xA5 && reply[4] >= 1 && reply[4] <= reply[5] && reply[5] <= 17;
}

static void print_reply(const unsigned char *reply, int length, double elapsed_ms, int valid)
{
    /* The first two bytes are the payload length, high byte first: 00 04 gives 4. It is printed
       for invalid replies too, so shorter datagrams need the guard. */
    const unsigned payload_length = length >= 2 ? (unsigned)reply[0] << 8 | reply[1] : 0;

    printf("  recvfrom OK: %d bytes in %.2f ms (valid_nsp_reply=%d payload_len=%u within_30ms=%d)\n", length,
           elapsed_ms, valid, payload_length, elapsed_ms < 30.0);
    /* The order matters: a valid reply is longer than the header, so the subtraction cannot go
       negative before the cast. The claimed length must fit in the bytes received; 12 bytes leave
       room for 12 - 8 = 4. */
    if (!valid || payload_length > (unsigned)(length - DISCOVERY_HEADER_BYTES) || payload_length > UID_MAX_BYTES)
        return;
    printf("  ECU Wi-Fi UID: ");
    for (unsigned i = 0; i < payload_length; i++)
        printf("%02X", reply[DISCOVERY_HEADER_BYTES + i]);
    printf("\n");
}

/* Sends one datagram and waits for one, without resending. The target is already in network byte
   order and goes into the address unchanged; options->target is only printed. */
static int probe(const struct options *options, uint32_t target)
{
    unsigned char reply[REPLY_BUFFER_BYTES];
    struct sockaddr_in address;
    LARGE_INTEGER frequency, start, end;
    WSADATA wsa;
    SOCKET sock;
    DWORD timeout = (DWORD)options->timeout_ms;
    int rc, received;

    printf("\n=== Haltech UDP Probe -> %s:%d (timeout=%dms) ===\n", options->target, options->port,
           options->timeout_ms);
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
        printf("  WSAStartup failed\n");
        return PROBE_NO_SOCKET;
    }
    sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (sock == INVALID_SOCKET) {
        printf("  socket() failed: WSA=%d\n", WSAGetLastError());
        WSACleanup();
        return PROBE_NO_SOCKET;
    }
    /* Winsock refuses a send to a broadcast address with WSAEACCES unless this option is on. */
    if (options->test_broadcast) {
        const BOOL on = TRUE;
        const int set = setsockopt(sock, SOL_SOCKET, SO_BROADCAST, (const char *)&on, sizeof(on));
        printf("  SO_BROADCAST setsockopt rc=%d (WSA=%d)\n", set, set ? WSAGetLastError() : 0);
    }
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, (const char *)&timeout, sizeof(timeout));

    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons((u_short)options->port);
    address.sin_addr.s_addr = target;
    QueryPerformanceFrequency(&frequency);
    /* The clock starts before the send, so the time printed covers sendto as well as the wait. */
    QueryPerformanceCounter(&start);
    if (sendto(sock, (const char *)discovery_probe, sizeof(discovery_probe), 0, (const struct sockaddr *)&address,
               sizeof(address))
        == SOCKET_ERROR) {
        /* Saved at once, since later calls may overwrite the thread's last error. */
        const int error = WSAGetLastError();
        printf("  sendto FAILED: WSA=%d%s\n", error,
               error == WSAEHOSTUNREACH ? " (WSAEHOSTUNREACH - blocked by a firewall or no route)" : "");
        rc = PROBE_SEND_FAILED;
    } else {
        printf("  sendto OK (%d bytes)\n", (int)sizeof(discovery_probe));
        received = recvfrom(sock, (char *)reply, sizeof(reply), 0, NULL, NULL);
        QueryPerformanceCounter(&end);
        /* Ticks times 1000 over ticks per second: 123456 ticks at 10 MHz are about 12.35 ms. */
        const double elapsed_ms = (double)(end.QuadPart - start.QuadPart) * 1000.0 / (double)frequency.QuadPart;
        /* Not only a timeout ends here: a datagram larger than the buffer fails with WSAEMSGSIZE,
           and an ICMP port unreachable can end the wait early with WSAECONNRESET. The printed code
           tells them apart. An empty datagram is no error and goes on as an invalid reply. */
        if (received == SOCKET_ERROR) {
            printf("  recvfrom: no reply after %.2f ms (WSA=%d)\n", elapsed_ms, WSAGetLastError());
            rc = PROBE_NO_REPLY;
        } else {
            const int valid = is_discovery_reply(reply, received);
            print_reply(reply, received, elapsed_ms, valid);
            rc = valid ? PROBE_OK : PROBE_INVALID;
        }
    }
    /* The socket is closed before the cleanup that balances the successful WSAStartup. */
    closesocket(sock);
    WSACleanup();
    return rc;
}

int main(int argc, char **argv)
{
    struct options options;
    uint32_t target;
    int probe_rc;

    parse_options(argc, argv, &options);
    /* The classic parser turns a mistyped address into the broadcast address,
     * so the probe would go somewhere nobody asked for. */
    if (!cvn_parse_ipv4_a(options.target, &target)) {
        fprintf(stderr, "cvn-netdiag: --target '%s' is not a dotted IPv4 address (a.b.c.d)\n", options.target);
        return EXIT_BAD_TARGET;
    }
    /* The listings return nothing, so a failure in them is only printed and the exit status
       depends on the probe alone. */
    printf("Orvane Wi-Fi Diagnostic (cvn-netdiag)\n");
    print_loaded_library();
    print_environment();
    print_adapter_addresses(AF_INET, "AF_INET");
    print_adapter_addresses(AF_UNSPEC, "AF_UNSPEC");
    print_adapters_info();
    print_wmi_adapters();
    probe_rc = probe(&options, target);
    printf("\nDone (probe_rc=%d)\n", probe_rc);
    return probe_rc;
}
