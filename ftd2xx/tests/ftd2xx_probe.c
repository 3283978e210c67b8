/*
 * Test program for FTD2XX.dll: loads the DLL named on the command line and
 * runs one scenario against it, printing "key=value" lines for the host-side
 * test (Ftd2xxUnderWine.cpp), which plays the device on the bridge's pty.
 *
 *   ftd2xx-probe <dll> session       list, open three ways, set, write, read, purge, close
 *   ftd2xx-probe <dll> unconfigured  the calls that need the bridge, without one
 *   ftd2xx-probe <dll> lost          open, then wait out a lost bridge and reopen
 *   ftd2xx-probe <dll> notify        event notification against a device that echoes
 *   ftd2xx-probe <dll> overrun       listings into arrays sized from an earlier count, and
 *                                    writes, against a bridge that adds a device at every
 *                                    listing and answers writes with counts of its choice
 */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "ftd2xx.h"

typedef FT_STATUS (WINAPI *create_list_fn)(DWORD *);
typedef FT_STATUS (WINAPI *get_list_fn)(FT_DEVICE_LIST_INFO_NODE *, DWORD *);
typedef FT_STATUS (WINAPI *list_devices_fn)(void *, void *, DWORD);
typedef FT_STATUS (WINAPI *open_fn)(int, FT_HANDLE *);
typedef FT_STATUS (WINAPI *open_ex_fn)(void *, DWORD, FT_HANDLE *);
typedef FT_STATUS (WINAPI *handle_fn)(FT_HANDLE);
typedef FT_STATUS (WINAPI *io_fn)(FT_HANDLE, void *, DWORD, DWORD *);
typedef FT_STATUS (WINAPI *dword_out_fn)(FT_HANDLE, DWORD *);
typedef FT_STATUS (WINAPI *ulong_fn)(FT_HANDLE, ULONG);
typedef FT_STATUS (WINAPI *ulong2_fn)(FT_HANDLE, ULONG, ULONG);
typedef FT_STATUS (WINAPI *uchar_fn)(FT_HANDLE, UCHAR);
typedef FT_STATUS (WINAPI *uchar_out_fn)(FT_HANDLE, UCHAR *);
typedef FT_STATUS (WINAPI *chars_fn)(FT_HANDLE, UCHAR, UCHAR, UCHAR);
typedef FT_STATUS (WINAPI *info_fn)(FT_HANDLE, ULONG *, DWORD *, char *, char *, void *);
typedef FT_STATUS (WINAPI *notify_fn)(FT_HANDLE, DWORD, void *);

static HMODULE dll;

static FARPROC need(const char *name)
{
    FARPROC proc = GetProcAddress(dll, name);
    if (!proc)
    {
        printf("missing=%s\n", name);
        fflush(stdout);
        ExitProcess(3);
    }
    return proc;
}

#define CALL(type, name) ((type)(void (*)(void))need(name))

static void hex_line(const char *key, const unsigned char *bytes, DWORD n)
{
    DWORD i;
    printf("%s=", key);
    for (i = 0; i < n; i++) printf("%02x", bytes[i]);
    printf("\n");
}

static const char serial[] = "FT1234";

/* The bytes in the bridge's receive queue once `want` are there, or what
 * there is after ten seconds: bytes from the host may take a while to cross
 * a loaded machine. */
static DWORD queued_at_least(FT_HANDLE handle, DWORD want)
{
    ULONGLONG deadline = GetTickCount64() + 10000;
    DWORD rx = 0;

    while (CALL(dword_out_fn, "FT_GetQueueStatus")(handle, &rx) == FT_OK && rx < want && GetTickCount64() < deadline)
        Sleep(20);
    return rx;
}

static DWORD WINAPI hammer(void *handle)
{
    DWORD i, rx, bad = 0;
    UCHAR ms;

    for (i = 0; i < 50; i++)
    {
        if (CALL(dword_out_fn, "FT_GetQueueStatus")(handle, &rx) != FT_OK) bad++;
        if (CALL(uchar_out_fn, "FT_GetLatencyTimer")(handle, &ms) != FT_OK || ms != 4) bad++;
    }
    return bad;
}

static void session(void)
{
    FT_DEVICE_LIST_INFO_NODE nodes[4];
    unsigned char got[16];
    char text[64], info_serial[16], info_description[64];
    FT_HANDLE handle, other;
    HANDLE threads[4];
    DWORD count = 0, n = 0, rx = 99, id = 0, bad = 0, i;
    ULONGLONG start;
    ULONG type = 0;
    UCHAR ms = 0;

    printf("create=%lu\n", CALL(create_list_fn, "FT_CreateDeviceInfoList")(&count));
    printf("count=%lu\n", count);
    printf("nodes=%lu\n", CALL(get_list_fn, "FT_GetDeviceInfoList")(nodes, &count));
    printf("node_serial=%s\nnode_description=%s\nnode_id=%lx\n", nodes[0].SerialNumber, nodes[0].Description,
           nodes[0].ID);
    printf("list_number=%lu\n", CALL(list_devices_fn, "FT_ListDevices")(&n, NULL, FT_LIST_NUMBER_ONLY));
    printf("list_count=%lu\n", n);
    CALL(list_devices_fn, "FT_ListDevices")((void *)0, text, FT_LIST_BY_INDEX | FT_OPEN_BY_DESCRIPTION);
    printf("list_description=%s\n", text);

    printf("open_serial=%lu\n", CALL(open_ex_fn, "FT_OpenEx")((void *)serial, FT_OPEN_BY_SERIAL_NUMBER, &handle));
    printf("open_twice=%lu\n", CALL(open_fn, "FT_Open")(0, &other));
    printf("baud=%lu\n", CALL(ulong_fn, "FT_SetBaudRate")(handle, 115200));
    printf("bad_baud=%lu\n", CALL(ulong_fn, "FT_SetBaudRate")(handle, 0));
    printf("characteristics=%lu\n", CALL(chars_fn, "FT_SetDataCharacteristics")(handle, 8, 0, 0));
    printf("bad_characteristics=%lu\n", CALL(chars_fn, "FT_SetDataCharacteristics")(handle, 9, 0, 0));
    printf("latency=%lu\n", CALL(uchar_fn, "FT_SetLatencyTimer")(handle, 4));
    printf("get_latency=%lu\n", CALL(uchar_out_fn, "FT_GetLatencyTimer")(handle, &ms));
    printf("latency_value=%u\n", ms);
    printf("timeouts=%lu\n", CALL(ulong2_fn, "FT_SetTimeouts")(handle, 3000, 1000));
    printf("info=%lu\n", CALL(info_fn, "FT_GetDeviceInfo")(handle, &type, &id, info_serial, info_description, NULL));
    printf("info_serial=%s\ninfo_id=%lx\n", info_serial, id);

    /* The host answers "ping" + 00 ff with "pong!" and then four more bytes. */
    printf("write=%lu\n", CALL(io_fn, "FT_Write")(handle, "ping\0\xff", 6, &n));
    printf("written=%lu\n", n);
    printf("read=%lu\n", CALL(io_fn, "FT_Read")(handle, got, 5, &n));
    hex_line("read_data", got, n);
    printf("queued=%lu\n", queued_at_least(handle, 4));
    printf("purge=%lu\n", CALL(ulong_fn, "FT_Purge")(handle, FT_PURGE_RX | FT_PURGE_TX));
    CALL(dword_out_fn, "FT_GetQueueStatus")(handle, &rx);
    printf("queued_after_purge=%lu\n", rx);

    /* Nothing more comes: the read ends at its time-out. */
    CALL(ulong2_fn, "FT_SetTimeouts")(handle, 200, 200);
    start = GetTickCount64();
    printf("short_read=%lu\n", CALL(io_fn, "FT_Read")(handle, got, sizeof(got), &n));
    printf("short_read_got=%lu\nshort_read_ms=%llu\n", n, GetTickCount64() - start);

    for (i = 0; i < 4; i++) threads[i] = CreateThread(NULL, 0, hammer, handle, 0, NULL);
    WaitForMultipleObjects(4, threads, TRUE, INFINITE);
    for (i = 0; i < 4; i++)
    {
        DWORD thread_bad;
        GetExitCodeThread(threads[i], &thread_bad);
        bad += thread_bad;
        CloseHandle(threads[i]);
    }
    printf("threads_bad=%lu\n", bad);
    printf("notify_without_event=%lu\n", CALL(notify_fn, "FT_SetEventNotification")(handle, FT_EVENT_RXCHAR, NULL));

    printf("close=%lu\n", CALL(handle_fn, "FT_Close")(handle));
    printf("close_again=%lu\n", CALL(handle_fn, "FT_Close")(handle));
    printf("open_index=%lu\n", CALL(open_fn, "FT_Open")(0, &handle));
    printf("close_index=%lu\n", CALL(handle_fn, "FT_Close")(handle));
    printf("open_description=%lu\n",
           CALL(open_ex_fn, "FT_OpenEx")((void *)"Haltech Elite 2500", FT_OPEN_BY_DESCRIPTION, &handle));
    printf("close_description=%lu\n", CALL(handle_fn, "FT_Close")(handle));
    printf("open_missing=%lu\n", CALL(open_ex_fn, "FT_OpenEx")((void *)"NOPE", FT_OPEN_BY_SERIAL_NUMBER, &handle));
    printf("open_index_beyond=%lu\n", CALL(open_fn, "FT_Open")(5, &handle));
}

static void unconfigured(void)
{
    FT_HANDLE handle;
    DWORD count = 0, rx;

    printf("create=%lu\n", CALL(create_list_fn, "FT_CreateDeviceInfoList")(&count));
    printf("open_index=%lu\n", CALL(open_fn, "FT_Open")(0, &handle));
    printf("open_serial=%lu\n", CALL(open_ex_fn, "FT_OpenEx")((void *)serial, FT_OPEN_BY_SERIAL_NUMBER, &handle));
    printf("queue=%lu\n", CALL(dword_out_fn, "FT_GetQueueStatus")((FT_HANDLE)1, &rx));
}

static void lost(void)
{
    HANDLE event = CreateEventW(NULL, TRUE, FALSE, NULL);
    FT_HANDLE handle;
    FT_STATUS status, notify;
    DWORD rx, n, i;

    status = CALL(open_ex_fn, "FT_OpenEx")((void *)serial, FT_OPEN_BY_SERIAL_NUMBER, &handle);
    notify = CALL(notify_fn, "FT_SetEventNotification")(handle, FT_EVENT_RXCHAR, event);
    /* The host takes the bridge away as soon as it reads "opened". */
    printf("notify=%lu\nopened=%lu\n", notify, status);
    fflush(stdout);
    for (i = 0; (status = CALL(dword_out_fn, "FT_GetQueueStatus")(handle, &rx)) == FT_OK && i < 300; i++)
        Sleep(100);
    printf("lost=%lu\n", status);
    /* A caller waiting for bytes wakes to find the bridge gone. */
    printf("lost_set=%d\n", WaitForSingleObject(event, 0) == WAIT_OBJECT_0);
    CloseHandle(event);
    printf("write_lost=%lu\n", CALL(io_fn, "FT_Write")(handle, "x", 1, &n));
    fflush(stdout);
    for (i = 0; (status = CALL(open_ex_fn, "FT_OpenEx")((void *)serial, FT_OPEN_BY_SERIAL_NUMBER, &handle)) != FT_OK
                && i < 300; i++)
        Sleep(100);
    printf("reopened=%lu\n", status);
    printf("write_back=%lu\n", CALL(io_fn, "FT_Write")(handle, "back", 4, &n));
    printf("close=%lu\n", CALL(handle_fn, "FT_Close")(handle));
}

static double ms_since(LARGE_INTEGER start)
{
    LARGE_INTEGER now, frequency;

    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return (double)(now.QuadPart - start.QuadPart) * 1000.0 / (double)frequency.QuadPart;
}

/* One byte out and its echo back; the milliseconds it took, or -1. */
static double round_trip(FT_HANDLE handle)
{
    LARGE_INTEGER start;
    unsigned char byte = 'e';
    DWORD n = 0;

    QueryPerformanceCounter(&start);
    if (CALL(io_fn, "FT_Write")(handle, &byte, 1, &n) != FT_OK || n != 1) return -1;
    if (CALL(io_fn, "FT_Read")(handle, &byte, 1, &n) != FT_OK || n != 1) return -1;
    return ms_since(start);
}

static BOOL stays_unset(HANDLE event, DWORD ms)
{
    return WaitForSingleObject(event, ms) == WAIT_TIMEOUT;
}

/* The host's device echoes every byte. */
static void notify(void)
{
    enum { TRIPS = 20 };
    HANDLE event = CreateEventW(NULL, TRUE, FALSE, NULL);
    double before_max = 0, during_max = 0, set_max = 0, ms;
    LARGE_INTEGER start;
    FT_HANDLE handle;
    DWORD sets = 0, i, n;
    unsigned char byte;

    printf("open=%lu\n", CALL(open_ex_fn, "FT_OpenEx")((void *)serial, FT_OPEN_BY_SERIAL_NUMBER, &handle));
    CALL(ulong2_fn, "FT_SetTimeouts")(handle, 1000, 1000);
    for (i = 0; i < TRIPS; i++)
        if ((ms = round_trip(handle)) < 0 || ms > before_max) before_max = ms < 0 ? 1e9 : ms;
    printf("notify=%lu\n", CALL(notify_fn, "FT_SetEventNotification")(handle, FT_EVENT_RXCHAR, event));
    printf("quiet=%d\n", stays_unset(event, 300));

    /* Each echo sets the event, while round trips on the shared connection
     * go on beside the pending wait. */
    for (i = 0; i < TRIPS; i++)
    {
        ResetEvent(event);
        QueryPerformanceCounter(&start);
        if ((ms = round_trip(handle)) < 0 || ms > during_max) during_max = ms < 0 ? 1e9 : ms;
        if (WaitForSingleObject(event, 1000) == WAIT_OBJECT_0)
        {
            sets++;
            if ((ms = ms_since(start)) > set_max) set_max = ms;
        }
    }
    printf("sets=%lu\nrtt_before_max_ms=%.1f\nrtt_during_max_ms=%.1f\nset_max_ms=%.1f\n", sets, before_max,
           during_max, set_max);
    ResetEvent(event);
    printf("quiet_after_read=%d\n", stays_unset(event, 300));

    QueryPerformanceCounter(&start);
    printf("clear=%lu\n", CALL(notify_fn, "FT_SetEventNotification")(handle, 0, NULL));
    printf("clear_ms=%.0f\n", ms_since(start));
    round_trip(handle);
    printf("cleared_quiet=%d\n", stays_unset(event, 300));

    /* Bytes already waiting when the watch starts set the event at once; a
     * modem status that never changes sets nothing. */
    CALL(io_fn, "FT_Write")(handle, "w", 1, &n);
    queued_at_least(handle, 1);
    printf("waiting_notify=%lu\n",
           CALL(notify_fn, "FT_SetEventNotification")(handle, FT_EVENT_RXCHAR | FT_EVENT_MODEM_STATUS, event));
    printf("waiting_set=%d\n", WaitForSingleObject(event, 0) == WAIT_OBJECT_0);
    CALL(io_fn, "FT_Read")(handle, &byte, 1, &n);
    ResetEvent(event);
    printf("modem_quiet=%d\n", stays_unset(event, 300));

    QueryPerformanceCounter(&start);
    printf("close=%lu\n", CALL(handle_fn, "FT_Close")(handle));
    printf("close_ms=%.0f\n", ms_since(start));
    printf("closed_quiet=%d\n", stays_unset(event, 300));
    printf("notify_closed=%lu\n", CALL(notify_fn, "FT_SetEventNotification")(handle, FT_EVENT_RXCHAR, event));
    CloseHandle(event);
    /* No waiter is left to keep the DLL loaded. */
    printf("unloaded=%d\n", FreeLibrary(dll) && !GetModuleHandleA("FTD2XX.dll"));
    dll = NULL;
}

/* Whether `bytes` still holds the canary pattern. */
static int intact(const unsigned char *bytes, size_t n)
{
    size_t i;
    for (i = 0; i < n; i++)
        if (bytes[i] != 0xcd) return 0;
    return 1;
}

#define CANARY 0xcdcdcdcdu

/* Names into an array of `slots` buffers and its NULL end, followed by a
 * pointer to a canary buffer that a listing past the end would fill. */
static void list_names(const char *key, DWORD by, DWORD slots)
{
    struct
    {
        char *slot[4];
        char *after;
    } names;
    char buffers[3][64], canary[64];
    DWORD count = 99, i;
    FT_STATUS status;

    memset(canary, 0xcd, sizeof(canary));
    memset(&names, 0, sizeof(names));
    for (i = 0; i < slots; i++)
    {
        buffers[i][0] = 0;
        names.slot[i] = buffers[i];
    }
    names.slot[slots] = NULL;
    for (i = slots + 1; i < 4; i++) names.slot[i] = canary;
    names.after = canary;
    status = CALL(list_devices_fn, "FT_ListDevices")(names.slot, &count, FT_LIST_ALL | by);
    printf("%s=%lu\n%s_count=%lu\n%s_canary=%d\n%s_values=", key, status, key, count, key,
           intact((unsigned char *)canary, sizeof(canary)), key);
    for (i = 0; i < slots; i++) printf("%s%s", i ? "," : "", buffers[i]);
    printf("\n");
}

static void overrun(void)
{
    struct
    {
        DWORD slot[1];
        DWORD after;
    } one = {{0}, CANARY};
    struct
    {
        DWORD slot[3];
        DWORD after;
    } three = {{0}, CANARY};
    DWORD n = 0, count = 99, written, i;
    FT_HANDLE handle;

    /* One device; by the next listing there are two. */
    printf("number=%lu\n", CALL(list_devices_fn, "FT_ListDevices")(&n, NULL, FT_LIST_NUMBER_ONLY));
    printf("number_count=%lu\n", n);
    printf("locations=%lu\n", CALL(list_devices_fn, "FT_ListDevices")(one.slot, &count, FT_LIST_ALL | FT_OPEN_BY_LOCATION));
    printf("locations_count=%lu\nlocations_values=%lx\nlocations_canary=%d\n", count, one.slot[0], one.after == CANARY);
    /* Three now, four by the next listing. */
    printf("create=%lu\n", CALL(create_list_fn, "FT_CreateDeviceInfoList")(&n));
    printf("create_count=%lu\n", n);
    count = 99;
    printf("locations3=%lu\n",
           CALL(list_devices_fn, "FT_ListDevices")(three.slot, &count, FT_LIST_ALL | FT_OPEN_BY_LOCATION));
    printf("locations3_count=%lu\nlocations3_values=%lx,%lx,%lx\nlocations3_canary=%d\n", count, three.slot[0],
           three.slot[1], three.slot[2], three.after == CANARY);
    list_names("serials", FT_OPEN_BY_SERIAL_NUMBER, 3);
    list_names("descriptions", FT_OPEN_BY_DESCRIPTION, 2);

    printf("open=%lu\n", CALL(open_ex_fn, "FT_OpenEx")((void *)"FT0001", FT_OPEN_BY_SERIAL_NUMBER, &handle));
    /* The bridge answers the writes with 4, 2, 5 and 4294967295 written. */
    for (i = 0; i < 4; i++)
    {
        written = 99;
        printf("write%lu=%lu\n", i, CALL(io_fn, "FT_Write")(handle, "ping", 4, &written));
        printf("write%lu_written=%lu\n", i, written);
    }
    printf("close=%lu\n", CALL(handle_fn, "FT_Close")(handle));
}

int main(int argc, char **argv)
{
    if (argc != 3 || !(dll = LoadLibraryA(argv[1])))
    {
        printf("load=failed\n");
        return 2;
    }
    if (!strcmp(argv[2], "session")) session();
    else if (!strcmp(argv[2], "unconfigured")) unconfigured();
    else if (!strcmp(argv[2], "lost")) lost();
    else if (!strcmp(argv[2], "notify")) notify();
    else if (!strcmp(argv[2], "overrun")) overrun();
    else return 2;
    fflush(stdout);
    if (dll) FreeLibrary(dll);
    return 0;
}
