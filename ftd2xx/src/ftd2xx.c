/*
 * FTD2XX.dll: the D2XX device calls, carried to the host's USB bridge.
 *
 * Each call becomes one bridge request on a single loopback TCP connection,
 * opened on first use with the address, port and token from the
 * environment. One critical section covers each request and its reply, so
 * calls from several threads take turns on the connection. A lost
 * connection fails the calls on open handles with FT_IO_ERROR; the next
 * listing or open connects again.
 *
 * FT_SetEventNotification is the one call that waits for long: each handle
 * it watches gets a thread with a bridge connection of its own, which waits
 * for received bytes or a modem change and sets the caller's event, so the
 * waits never hold the shared connection.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <stdlib.h>
#include <string.h>

#include "ftd2xx.h"
#include "ftd2xx_wire.h"

/* The bridge's own bounds: bytes per Read or Write request, milliseconds a
 * Read waits, bytes of a hello. */
#define BRIDGE_MAX_CHUNK 65536
#define BRIDGE_MAX_WAIT_MS 1000
#define BRIDGE_MAX_HELLO 4096
/* Enough for every reply but a Data reply's larger reads and the device list. */
#define REPLY_FIRST_READ_BYTES 4096
/* The longest a new waiter gives the bridge to read a device's modem status
 * for the first time (the bridge polls it every 40 ms once asked). */
#define NOTIFY_MODEM_SETTLE_MS 100

static CRITICAL_SECTION bridge_cs;
static SOCKET bridge_socket = INVALID_SOCKET;
static BOOL bridge_was_connected;
static BOOL winsock_started;
static HMODULE this_module;

/* The list of the last FT_CreateDeviceInfoList, which the node calls read. */
static struct wire_device *listed;
static size_t listed_count;
static BOOL listed_once;
/* The number of devices the caller was last told of: it sizes the array that
 * FT_ListDevices fills with locations, which has no end marker of its own. */
static DWORD count_given;

/* FT_Read's time-out of each open handle, kept here since the bridge's Read
 * waits at most a second per request; 0 waits until the bytes have come. */
struct read_timeout
{
    DWORD handle;
    DWORD ms;
};
static struct read_timeout *timeouts;
static size_t timeout_count;

/* A handle that FT_SetEventNotification watches. */
struct notifier
{
    struct notifier *next;
    DWORD handle;
    HANDLE thread;
    HANDLE wake;  /* set to end a pending wait at once */
    /* Under notify_cs: */
    DWORD mask;
    HANDLE event; /* the caller's event, duplicated */
    BOOL stop;
    /* The waiter thread's alone: its own bridge connection, and what the
     * bridge last reported. */
    SOCKET socket;
    WSAEVENT readable;
    uint32_t rx_seq, modem;
};
/* notify_setup_cs makes the setting and ending of waiters one at a time;
 * notify_cs guards the list and each waiter's shared fields, and is the
 * only lock a waiter thread takes. Order: bridge_cs or notify_setup_cs
 * before notify_cs. */
static CRITICAL_SECTION notify_setup_cs, notify_cs;
static struct notifier *notifiers;

static struct notifier *unlink_notifier(DWORD handle)
{
    struct notifier **link, *found = NULL;

    EnterCriticalSection(&notify_cs);
    for (link = &notifiers; *link && (*link)->handle != handle; link = &(*link)->next);
    if (*link)
    {
        found = *link;
        *link = found->next;
    }
    LeaveCriticalSection(&notify_cs);
    return found;
}

/* Frees a waiter whose thread has ended. */
static void free_notifier(struct notifier *n)
{
    if (!n) return;
    CloseHandle(n->thread);
    CloseHandle(n->wake);
    CloseHandle(n->event);
    free(n);
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    switch (reason)
    {
    case DLL_PROCESS_ATTACH:
        this_module = instance;
        DisableThreadLibraryCalls(instance);
        InitializeCriticalSection(&bridge_cs);
        InitializeCriticalSection(&notify_setup_cs);
        InitializeCriticalSection(&notify_cs);
        break;
    case DLL_PROCESS_DETACH:
        /* At process exit the system closes the sockets itself. */
        if (reserved) break;
        if (bridge_socket != INVALID_SOCKET) closesocket(bridge_socket);
        free(listed);
        free(timeouts);
        /* Each running waiter holds a reference on the module, so only
         * waiters that have ended are left here. */
        while (notifiers) free_notifier(unlink_notifier(notifiers->handle));
        DeleteCriticalSection(&notify_cs);
        DeleteCriticalSection(&notify_setup_cs);
        DeleteCriticalSection(&bridge_cs);
        break;
    }
    return TRUE;
}

/* A decimal number of at most max_digits digits, nothing else. */
static BOOL parse_decimal(const char *text, int max_digits, DWORD *value)
{
    int n;

    *value = 0;
    for (n = 0; text[n]; n++)
    {
        if (n == max_digits || text[n] < '0' || text[n] > '9') return FALSE;
        *value = *value * 10 + (text[n] - '0');
    }
    return n > 0;
}

/* Only a dotted IPv4 address in 127.0.0.0/8: the bridge listens on loopback,
 * and nothing else may receive the token. */
static BOOL parse_loopback(const char *text, struct in_addr *addr)
{
    DWORD octets[4], value;
    char part[4];
    int i;

    for (i = 0; i < 4; i++)
    {
        int n = 0;
        while (*text >= '0' && *text <= '9' && n < 3) part[n++] = *text++;
        part[n] = 0;
        if (!n || (n > 1 && part[0] == '0') || !parse_decimal(part, 3, &value) || value > 255) return FALSE;
        octets[i] = value;
        if (i < 3 && *text++ != '.') return FALSE;
    }
    if (*text || octets[0] != 127) return FALSE;
    addr->s_addr = htonl(octets[0] << 24 | octets[1] << 16 | octets[2] << 8 | octets[3]);
    return TRUE;
}

static BOOL read_config(struct sockaddr_in *addr, char *token, DWORD token_size)
{
    char host[32], port[8];
    DWORD len, number;

    memset(addr, 0, sizeof(*addr));
    addr->sin_family = AF_INET;
    len = GetEnvironmentVariableA("HALTECH_BRIDGE_HOST", host, sizeof(host));
    if (!len || len >= sizeof(host) || !parse_loopback(host, &addr->sin_addr)) return FALSE;
    len = GetEnvironmentVariableA("HALTECH_BRIDGE_PORT", port, sizeof(port));
    if (!len || len >= sizeof(port) || !parse_decimal(port, 5, &number) || !number || number > 65535)
        return FALSE;
    addr->sin_port = htons((USHORT)number);
    /* A token that cannot fit in a hello would only be refused. */
    len = GetEnvironmentVariableA("HALTECH_BRIDGE_TOKEN", token, token_size);
    return len && len < token_size;
}

static void close_connection(SOCKET *s)
{
    if (*s == INVALID_SOCKET) return;
    closesocket(*s);
    *s = INVALID_SOCKET;
}

/* Every waiter ends once the shared connection is gone, so the bridge sees
 * its last connection close and closes the devices, as it would for a
 * client of one connection; a caller waiting on an event wakes to find the
 * handle lost. Called under bridge_cs. */
static void end_notifiers_on_loss(void)
{
    struct notifier *n;

    EnterCriticalSection(&notify_cs);
    for (n = notifiers; n; n = n->next)
    {
        if (n->stop) continue;
        n->stop = TRUE;
        if (n->mask) SetEvent(n->event);
        SetEvent(n->wake);
    }
    LeaveCriticalSection(&notify_cs);
}

static void disconnect_locked(void)
{
    if (bridge_socket == INVALID_SOCKET) return;
    close_connection(&bridge_socket);
    timeout_count = 0;
    end_notifiers_on_loss();
}

static BOOL send_all(SOCKET s, const char *data, size_t len)
{
    while (len)
    {
        int sent = send(s, data, len > 0x10000 ? 0x10000 : (int)len, 0);
        if (sent <= 0) return FALSE;
        data += sent;
        len -= sent;
    }
    return TRUE;
}

static BOOL recv_all(SOCKET s, char *data, size_t len)
{
    while (len)
    {
        int got = recv(s, data, len > 0x10000 ? 0x10000 : (int)len, 0);
        if (got <= 0) return FALSE;
        data += got;
        len -= got;
    }
    return TRUE;
}

/* Under Wine every socket call is a trip to the server, so a frame goes out
 * in one call and a small reply comes in with one. */
static BOOL send_frame(SOCKET s, const struct wire_buf *req)
{
    unsigned char header[4];
    DWORD len = (DWORD)req->len, sent = 0;
    WSABUF parts[2];

    header[0] = len & 0xff;
    header[1] = len >> 8 & 0xff;
    header[2] = len >> 16 & 0xff;
    header[3] = len >> 24;
    parts[0].buf = (char *)header;
    parts[0].len = 4;
    parts[1].buf = req->data;
    parts[1].len = len;
    if (WSASend(s, parts, 2, &sent, 0, NULL, NULL)) return FALSE;
    if (sent < 4) return send_all(s, (const char *)header + sent, 4 - sent) && send_all(s, req->data, len);
    return send_all(s, req->data + (sent - 4), len - (sent - 4));
}

/* Each connection has at most one request waiting for its reply, so
 * whatever arrives before the reply's end belongs to it. */
static FT_STATUS read_reply(SOCKET s, const char *name, struct wire_reply *reply)
{
    char first[REPLY_FIRST_READ_BYTES], *body;
    int got = 0, n;
    DWORD len;
    BOOL ok;

    while (got < 4)
    {
        if ((n = recv(s, first + got, sizeof(first) - got, 0)) <= 0) return FT_IO_ERROR;
        got += n;
    }
    len = (unsigned char)first[0] | (unsigned char)first[1] << 8 | (unsigned char)first[2] << 16
          | (DWORD)(unsigned char)first[3] << 24;
    if (len > WIRE_MAX_FRAME_BYTES || (DWORD)got - 4 > len) return FT_IO_ERROR;
    if (len <= sizeof(first) - 4)
    {
        body = first + 4;
        ok = recv_all(s, body + (got - 4), len - (got - 4));
    }
    else
    {
        if (!(body = malloc(len))) return FT_IO_ERROR;
        memcpy(body, first + 4, got - 4);
        ok = recv_all(s, body + (got - 4), len - (got - 4));
    }
    ok = ok && !wire_parse_reply(body, len, name, reply);
    if (body != first + 4) free(body);
    return ok ? FT_OK : FT_IO_ERROR;
}

/* Sends one request frame on `s` and reads its reply of case `name` into
 * `reply`. FT_IO_ERROR on any failure of the stream or of the reply's form,
 * after which the connection is of no further use. */
static FT_STATUS exchange(SOCKET s, const struct wire_buf *req, const char *name, struct wire_reply *reply)
{
    if (req->failed) return FT_INSUFFICIENT_RESOURCES;
    if (!send_frame(s, req)) return FT_IO_ERROR;
    return read_reply(s, name, reply);
}

/* The shared connection's exchange: a failure ends the connection. */
static FT_STATUS exchange_locked(const struct wire_buf *req, const char *name, struct wire_reply *reply)
{
    FT_STATUS status = exchange(bridge_socket, req, name, reply);

    if (status == FT_IO_ERROR) disconnect_locked();
    return status;
}

static BOOL start_winsock(void)
{
    BOOL started;

    EnterCriticalSection(&bridge_cs);
    if (!winsock_started)
    {
        WSADATA data;
        winsock_started = !WSAStartup(MAKEWORD(2, 2), &data);
    }
    started = winsock_started;
    LeaveCriticalSection(&bridge_cs);
    return started;
}

/* A new authenticated connection to the bridge in *s. */
static FT_STATUS open_connection(SOCKET *s)
{
    struct wire_reply reply = {0};
    struct wire_buf hello = {0};
    struct sockaddr_in addr;
    char token[BRIDGE_MAX_HELLO];
    BOOL nodelay = TRUE;
    FT_STATUS status;

    *s = INVALID_SOCKET;
    if (!read_config(&addr, token, sizeof(token))) return FT_DEVICE_NOT_FOUND;
    if (!start_winsock()) return FT_IO_ERROR;
    *s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (*s == INVALID_SOCKET) return FT_INSUFFICIENT_RESOURCES;
    if (connect(*s, (struct sockaddr *)&addr, sizeof(addr)))
    {
        SecureZeroMemory(token, sizeof(token));
        close_connection(s);
        return FT_IO_ERROR;
    }
    /* Requests are small and each waits for its reply. */
    setsockopt(*s, IPPROTO_TCP, TCP_NODELAY, (const char *)&nodelay, sizeof(nodelay));

    wire_put(&hello, "{\"Hello\":{\"proto\":");
    wire_put_u32(&hello, WIRE_PROTO_VERSION);
    wire_put(&hello, ",\"token\":");
    wire_put_string(&hello, token);
    wire_put(&hello, "}}");
    SecureZeroMemory(token, sizeof(token));
    status = exchange(*s, &hello, "Hello", &reply);
    if (hello.data) SecureZeroMemory(hello.data, hello.cap);
    wire_buf_free(&hello);
    if (status == FT_OK) status = reply.status;
    if (status != FT_OK) close_connection(s);
    return status;
}

static FT_STATUS connect_locked(void)
{
    FT_STATUS status;

    if (bridge_socket != INVALID_SOCKET) return FT_OK;
    if ((status = open_connection(&bridge_socket)) == FT_OK) bridge_was_connected = TRUE;
    return status;
}

/* One request and its reply. Listing and opening may connect; calls on a
 * handle need the connection that gave it out. Frees the request. */
static FT_STATUS bridge_call(BOOL may_connect, struct wire_buf *req, const char *name, struct wire_reply *reply)
{
    FT_STATUS status;

    EnterCriticalSection(&bridge_cs);
    if (bridge_socket != INVALID_SOCKET) status = FT_OK;
    else if (may_connect) status = connect_locked();
    else status = bridge_was_connected ? FT_IO_ERROR : FT_INVALID_HANDLE;
    if (status == FT_OK) status = exchange_locked(req, name, reply);
    LeaveCriticalSection(&bridge_cs);
    wire_buf_free(req);
    return status == FT_OK ? reply->status : status;
}

static DWORD handle_of(FT_HANDLE handle)
{
    return (DWORD)(ULONG_PTR)handle;
}

static void set_read_timeout(DWORD handle, DWORD ms)
{
    size_t i;

    EnterCriticalSection(&bridge_cs);
    for (i = 0; i < timeout_count && timeouts[i].handle != handle; i++);
    if (i == timeout_count)
    {
        struct read_timeout *grown = realloc(timeouts, (timeout_count + 1) * sizeof(*grown));
        if (grown)
        {
            timeouts = grown;
            timeouts[timeout_count++].handle = handle;
        }
    }
    if (i < timeout_count) timeouts[i].ms = ms;
    LeaveCriticalSection(&bridge_cs);
}

static DWORD read_timeout_of(DWORD handle)
{
    DWORD ms = 0;
    size_t i;

    EnterCriticalSection(&bridge_cs);
    for (i = 0; i < timeout_count; i++)
        if (timeouts[i].handle == handle) ms = timeouts[i].ms;
    LeaveCriticalSection(&bridge_cs);
    return ms;
}

static void forget_read_timeout(DWORD handle)
{
    size_t i;

    EnterCriticalSection(&bridge_cs);
    for (i = 0; i < timeout_count; i++)
        if (timeouts[i].handle == handle) timeouts[i] = timeouts[--timeout_count];
    LeaveCriticalSection(&bridge_cs);
}

/* A request that names only the handle. */
static FT_STATUS handle_request(FT_HANDLE handle, const char *request, const char *name, struct wire_reply *reply)
{
    struct wire_buf req = {0};

    wire_single(&req, request, handle_of(handle));
    return bridge_call(FALSE, &req, name, reply);
}

static FT_STATUS simple_request(FT_HANDLE handle, const char *request)
{
    struct wire_reply reply = {0};
    return handle_request(handle, request, "Status", &reply);
}

static FT_STATUS value_request(FT_HANDLE handle, const char *request, DWORD *value)
{
    struct wire_reply reply = {0};
    FT_STATUS status = handle_request(handle, request, "Value", &reply);

    if (status == FT_OK) *value = reply.value;
    return status;
}

/* The struct requests answered by a Status: the handle and up to four
 * numbers. */
static FT_STATUS set_request(FT_HANDLE handle, const char *request, const char *const *keys,
                             const DWORD *values, int count)
{
    struct wire_reply reply = {0};
    struct wire_buf req = {0};
    int i;

    wire_begin_struct(&req, request, handle_of(handle));
    for (i = 0; i < count; i++) wire_field_u32(&req, keys[i], values[i]);
    wire_end_struct(&req);
    return bridge_call(FALSE, &req, "Status", &reply);
}

static FT_STATUS line_request(FT_HANDLE handle, const char *request, BOOL on)
{
    struct wire_reply reply = {0};
    struct wire_buf req = {0};

    wire_begin_struct(&req, request, handle_of(handle));
    wire_field_bool(&req, "on", on);
    wire_end_struct(&req);
    return bridge_call(FALSE, &req, "Status", &reply);
}

/* A fresh device list; the caller frees reply->devices. */
static FT_STATUS list_devices(struct wire_reply *reply)
{
    struct wire_buf req = {0};

    wire_put(&req, "\"ListDevices\"");
    return bridge_call(TRUE, &req, "Devices", reply);
}

static void copy_text(char *dest, const char *text, size_t size)
{
    size_t len = strlen(text);

    if (len >= size) len = size - 1;
    memcpy(dest, text, len);
    dest[len] = 0;
}

FT_STATUS WINAPI FT_CreateDeviceInfoList(DWORD *count)
{
    struct wire_reply reply = {0};
    FT_STATUS status;

    if (!count) return FT_INVALID_PARAMETER;
    status = list_devices(&reply);
    if (status != FT_OK)
    {
        free(reply.devices);
        return status;
    }
    EnterCriticalSection(&bridge_cs);
    free(listed);
    listed = reply.devices;
    listed_count = reply.device_count;
    listed_once = TRUE;
    *count = count_given = (DWORD)listed_count;
    LeaveCriticalSection(&bridge_cs);
    return FT_OK;
}

static void fill_node(FT_DEVICE_LIST_INFO_NODE *node, const struct wire_device *device)
{
    node->Flags = device->flags;
    node->Type = device->dev_type;
    node->ID = device->id;
    node->LocId = device->loc_id;
    copy_text(node->SerialNumber, device->serial, sizeof(node->SerialNumber));
    copy_text(node->Description, device->description, sizeof(node->Description));
    node->ftHandle = NULL;
}

/* The node calls read the last listing, making one if there has been none. */
static FT_STATUS ensure_listed(void)
{
    DWORD count;
    BOOL once;

    EnterCriticalSection(&bridge_cs);
    once = listed_once;
    LeaveCriticalSection(&bridge_cs);
    return once ? FT_OK : FT_CreateDeviceInfoList(&count);
}

FT_STATUS WINAPI FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE *nodes, DWORD *count)
{
    FT_STATUS status;
    size_t i;

    if (!nodes || !count) return FT_INVALID_PARAMETER;
    if ((status = ensure_listed()) != FT_OK) return status;
    EnterCriticalSection(&bridge_cs);
    for (i = 0; i < listed_count; i++) fill_node(&nodes[i], &listed[i]);
    *count = count_given = (DWORD)listed_count;
    LeaveCriticalSection(&bridge_cs);
    return FT_OK;
}

FT_STATUS WINAPI FT_GetDeviceInfoDetail(DWORD index, DWORD *flags, DWORD *type, DWORD *id, DWORD *loc_id,
                                        void *serial, void *description, FT_HANDLE *handle)
{
    FT_DEVICE_LIST_INFO_NODE node;
    FT_STATUS status;

    if ((status = ensure_listed()) != FT_OK) return status;
    EnterCriticalSection(&bridge_cs);
    if (index < listed_count) fill_node(&node, &listed[index]);
    else status = FT_DEVICE_NOT_FOUND;
    LeaveCriticalSection(&bridge_cs);
    if (status != FT_OK) return status;
    if (flags) *flags = node.Flags;
    if (type) *type = node.Type;
    if (id) *id = node.ID;
    if (loc_id) *loc_id = node.LocId;
    if (serial) memcpy(serial, node.SerialNumber, sizeof(node.SerialNumber));
    if (description) memcpy(description, node.Description, sizeof(node.Description));
    if (handle) *handle = NULL;
    return FT_OK;
}

static void device_field(const struct wire_device *device, DWORD by, void *dest)
{
    if (by == FT_OPEN_BY_LOCATION) *(DWORD *)dest = device->loc_id;
    else if (by == FT_OPEN_BY_DESCRIPTION) copy_text(dest, device->description, WIRE_DESCRIPTION_BYTES);
    else copy_text(dest, device->serial, WIRE_SERIAL_BYTES);
}

/* The number the caller is told of, remembered as the size of its arrays. */
static void give_count(DWORD *dest, DWORD count)
{
    EnterCriticalSection(&bridge_cs);
    *dest = count_given = count;
    LeaveCriticalSection(&bridge_cs);
}

/* FT_LIST_ALL: the bridge may know more devices now than when the caller
 * sized its array, so an array of names is filled up to its NULL end and
 * one of locations up to the count the caller was last given. The count
 * handed back is the number of entries filled. */
static DWORD list_all(const struct wire_reply *reply, DWORD by, void *array)
{
    DWORD capacity, i;

    EnterCriticalSection(&bridge_cs);
    capacity = count_given;
    LeaveCriticalSection(&bridge_cs);
    for (i = 0; i < reply->device_count; i++)
    {
        if (by == FT_OPEN_BY_LOCATION)
        {
            if (i == capacity) break;
            device_field(&reply->devices[i], by, (DWORD *)array + i);
        }
        else
        {
            if (!((char **)array)[i]) break;
            device_field(&reply->devices[i], by, ((char **)array)[i]);
        }
    }
    return i;
}

FT_STATUS WINAPI FT_ListDevices(void *arg1, void *arg2, DWORD flags)
{
    struct wire_reply reply = {0};
    DWORD by = flags & (FT_OPEN_BY_SERIAL_NUMBER | FT_OPEN_BY_DESCRIPTION | FT_OPEN_BY_LOCATION);
    FT_STATUS status;

    /* By index, the first argument is the index itself. */
    if ((!arg1 && !(flags & FT_LIST_BY_INDEX)) || (!(flags & FT_LIST_NUMBER_ONLY) && (!arg2 || !by)))
        return FT_INVALID_PARAMETER;
    if ((status = list_devices(&reply)) == FT_OK)
    {
        if (flags & FT_LIST_NUMBER_ONLY)
            give_count(arg1, (DWORD)reply.device_count);
        else if (flags & FT_LIST_BY_INDEX)
        {
            DWORD index = (DWORD)(ULONG_PTR)arg1;
            if (index < reply.device_count) device_field(&reply.devices[index], by, arg2);
            else status = FT_DEVICE_NOT_FOUND;
        }
        else if (flags & FT_LIST_ALL)
            give_count(arg2, list_all(&reply, by, arg1));
        else
            status = FT_INVALID_PARAMETER;
    }
    free(reply.devices);
    return status;
}

static FT_STATUS open_by(const char *by, const char *text, DWORD number, FT_HANDLE *handle)
{
    struct wire_reply reply = {0};
    struct wire_buf req = {0};
    FT_STATUS status;

    if (!handle) return FT_INVALID_PARAMETER;
    *handle = NULL;
    wire_put(&req, "{\"Open\":{\"");
    wire_put(&req, by);
    wire_put(&req, "\":");
    if (text) wire_put_string(&req, text);
    else wire_put_u32(&req, number);
    wire_put(&req, "}}");
    if ((status = bridge_call(TRUE, &req, "Opened", &reply)) != FT_OK) return status;
    set_read_timeout(reply.h, 0);
    *handle = (FT_HANDLE)(ULONG_PTR)reply.h;
    return FT_OK;
}

FT_STATUS WINAPI FT_Open(int index, FT_HANDLE *handle)
{
    if (index < 0) return FT_DEVICE_NOT_FOUND;
    return open_by("Index", NULL, (DWORD)index, handle);
}

FT_STATUS WINAPI FT_OpenEx(void *arg, DWORD flags, FT_HANDLE *handle)
{
    switch (flags)
    {
    case FT_OPEN_BY_SERIAL_NUMBER:
        return arg ? open_by("Serial", arg, 0, handle) : FT_INVALID_PARAMETER;
    case FT_OPEN_BY_DESCRIPTION:
        return arg ? open_by("Description", arg, 0, handle) : FT_INVALID_PARAMETER;
    case FT_OPEN_BY_LOCATION:
        return open_by("Location", NULL, (DWORD)(ULONG_PTR)arg, handle);
    default:
        return FT_INVALID_PARAMETER;
    }
}

static void stop_notifier(DWORD handle);

FT_STATUS WINAPI FT_Close(FT_HANDLE handle)
{
    stop_notifier(handle_of(handle));
    forget_read_timeout(handle_of(handle));
    return simple_request(handle, "Close");
}

static ULONGLONG elapsed_since(ULONGLONG start)
{
    return GetTickCount64() - start;
}

FT_STATUS WINAPI FT_Read(FT_HANDLE handle, void *buffer, DWORD to_read, DWORD *returned)
{
    DWORD timeout = read_timeout_of(handle_of(handle)), got = 0;
    ULONGLONG start = GetTickCount64();
    FT_STATUS status = FT_OK;

    if (!buffer || !returned) return FT_INVALID_PARAMETER;
    while (got < to_read)
    {
        struct wire_reply reply = {0};
        struct wire_buf req = {0};
        DWORD want = to_read - got, wait = BRIDGE_MAX_WAIT_MS;
        ULONGLONG spent = elapsed_since(start);

        if (timeout && spent >= timeout) break;
        if (timeout && timeout - spent < wait) wait = (DWORD)(timeout - spent);
        if (want > BRIDGE_MAX_CHUNK) want = BRIDGE_MAX_CHUNK;
        reply.data = (uint8_t *)buffer + got;
        reply.data_cap = want;
        wire_begin_struct(&req, "Read", handle_of(handle));
        wire_field_u32(&req, "len", want);
        wire_field_u32(&req, "wait_ms", wait);
        wire_end_struct(&req);
        if ((status = bridge_call(FALSE, &req, "Data", &reply)) != FT_OK) break;
        got += (DWORD)reply.data_len;
    }
    *returned = got;
    return status;
}

FT_STATUS WINAPI FT_Write(FT_HANDLE handle, void *buffer, DWORD to_write, DWORD *written)
{
    const uint8_t *bytes = buffer;
    FT_STATUS status = FT_OK;
    DWORD done = 0;

    if ((!buffer && to_write) || !written) return FT_INVALID_PARAMETER;
    do
    {
        struct wire_reply reply = {0};
        struct wire_buf req = {0};
        DWORD chunk = to_write - done, i;

        if (chunk > BRIDGE_MAX_CHUNK) chunk = BRIDGE_MAX_CHUNK;
        wire_begin_struct(&req, "Write", handle_of(handle));
        wire_put(&req, ",\"data\":[");
        for (i = 0; i < chunk; i++)
        {
            if (i) wire_put(&req, ",");
            wire_put_u32(&req, bytes[done + i]);
        }
        wire_put(&req, "]");
        wire_end_struct(&req);
        status = bridge_call(FALSE, &req, "Wrote", &reply);
        /* More written than was sent is no count the caller could use. */
        if (reply.n > chunk)
        {
            status = FT_IO_ERROR;
            break;
        }
        done += reply.n;
        if (status != FT_OK || reply.n < chunk) break;
    } while (done < to_write);
    *written = done;
    return status;
}

FT_STATUS WINAPI FT_GetQueueStatus(FT_HANDLE handle, DWORD *rx)
{
    struct wire_reply reply = {0};
    FT_STATUS status;

    if (!rx) return FT_INVALID_PARAMETER;
    if ((status = handle_request(handle, "GetQueueStatus", "Queue", &reply)) == FT_OK) *rx = reply.rx;
    return status;
}

FT_STATUS WINAPI FT_GetStatus(FT_HANDLE handle, DWORD *rx, DWORD *tx, DWORD *events)
{
    struct wire_reply reply = {0};
    FT_STATUS status;

    if (!rx || !tx || !events) return FT_INVALID_PARAMETER;
    if ((status = handle_request(handle, "GetStatus", "DeviceStatus", &reply)) != FT_OK) return status;
    *rx = reply.rx;
    *tx = reply.tx;
    *events = reply.events;
    return FT_OK;
}

FT_STATUS WINAPI FT_GetModemStatus(FT_HANDLE handle, ULONG *modem)
{
    DWORD value;
    FT_STATUS status;

    if (!modem) return FT_INVALID_PARAMETER;
    if ((status = value_request(handle, "GetModemStatus", &value)) == FT_OK) *modem = value;
    return status;
}

FT_STATUS WINAPI FT_SetBaudRate(FT_HANDLE handle, ULONG baud)
{
    static const char *const keys[] = {"baud"};
    const DWORD values[] = {baud};
    return set_request(handle, "SetBaudRate", keys, values, 1);
}

FT_STATUS WINAPI FT_SetDataCharacteristics(FT_HANDLE handle, UCHAR bits, UCHAR stop, UCHAR parity)
{
    static const char *const keys[] = {"bits", "stop", "parity"};
    const DWORD values[] = {bits, stop, parity};
    return set_request(handle, "SetDataCharacteristics", keys, values, 3);
}

FT_STATUS WINAPI FT_SetFlowControl(FT_HANDLE handle, USHORT flow, UCHAR xon, UCHAR xoff)
{
    static const char *const keys[] = {"flow", "xon", "xoff"};
    const DWORD values[] = {flow, xon, xoff};
    return set_request(handle, "SetFlowControl", keys, values, 3);
}

FT_STATUS WINAPI FT_SetTimeouts(FT_HANDLE handle, ULONG read_ms, ULONG write_ms)
{
    static const char *const keys[] = {"read_ms", "write_ms"};
    const DWORD values[] = {read_ms, write_ms};
    FT_STATUS status = set_request(handle, "SetTimeouts", keys, values, 2);

    if (status == FT_OK) set_read_timeout(handle_of(handle), read_ms);
    return status;
}

FT_STATUS WINAPI FT_SetLatencyTimer(FT_HANDLE handle, UCHAR ms)
{
    static const char *const keys[] = {"ms"};
    const DWORD values[] = {ms};
    return set_request(handle, "SetLatency", keys, values, 1);
}

FT_STATUS WINAPI FT_GetLatencyTimer(FT_HANDLE handle, UCHAR *ms)
{
    DWORD value;
    FT_STATUS status;

    if (!ms) return FT_INVALID_PARAMETER;
    if ((status = value_request(handle, "GetLatency", &value)) == FT_OK) *ms = (UCHAR)value;
    return status;
}

FT_STATUS WINAPI FT_SetBitMode(FT_HANDLE handle, UCHAR mask, UCHAR mode)
{
    static const char *const keys[] = {"mask", "mode"};
    const DWORD values[] = {mask, mode};
    return set_request(handle, "SetBitMode", keys, values, 2);
}

FT_STATUS WINAPI FT_GetBitMode(FT_HANDLE handle, UCHAR *mode)
{
    DWORD value;
    FT_STATUS status;

    if (!mode) return FT_INVALID_PARAMETER;
    if ((status = value_request(handle, "GetBitMode", &value)) == FT_OK) *mode = (UCHAR)value;
    return status;
}

FT_STATUS WINAPI FT_SetUSBParameters(FT_HANDLE handle, ULONG in_size, ULONG out_size)
{
    static const char *const keys[] = {"in_sz", "out_sz"};
    const DWORD values[] = {in_size, out_size};
    return set_request(handle, "SetUsbParams", keys, values, 2);
}

FT_STATUS WINAPI FT_SetChars(FT_HANDLE handle, UCHAR event_ch, UCHAR event_en, UCHAR error_ch, UCHAR error_en)
{
    static const char *const keys[] = {"event_ch", "event_en", "error_ch", "error_en"};
    const DWORD values[] = {event_ch, event_en, error_ch, error_en};
    return set_request(handle, "SetChars", keys, values, 4);
}

FT_STATUS WINAPI FT_Purge(FT_HANDLE handle, ULONG mask)
{
    static const char *const keys[] = {"mask"};
    const DWORD values[] = {mask};
    return set_request(handle, "Purge", keys, values, 1);
}

FT_STATUS WINAPI FT_SetDtr(FT_HANDLE handle) { return line_request(handle, "SetDtr", TRUE); }
FT_STATUS WINAPI FT_ClrDtr(FT_HANDLE handle) { return line_request(handle, "SetDtr", FALSE); }
FT_STATUS WINAPI FT_SetRts(FT_HANDLE handle) { return line_request(handle, "SetRts", TRUE); }
FT_STATUS WINAPI FT_ClrRts(FT_HANDLE handle) { return line_request(handle, "SetRts", FALSE); }
FT_STATUS WINAPI FT_SetBreakOn(FT_HANDLE handle) { return line_request(handle, "SetBreak", TRUE); }
FT_STATUS WINAPI FT_SetBreakOff(FT_HANDLE handle) { return line_request(handle, "SetBreak", FALSE); }
FT_STATUS WINAPI FT_ResetDevice(FT_HANDLE handle) { return simple_request(handle, "Reset"); }
FT_STATUS WINAPI FT_StopInTask(FT_HANDLE handle) { return simple_request(handle, "StopInTask"); }
FT_STATUS WINAPI FT_RestartInTask(FT_HANDLE handle) { return simple_request(handle, "RestartInTask"); }

FT_STATUS WINAPI FT_GetDeviceInfo(FT_HANDLE handle, ULONG *type, DWORD *id, char *serial, char *description,
                                  void *reserved)
{
    struct wire_reply reply = {0};
    FT_STATUS status;

    (void)reserved;
    if ((status = handle_request(handle, "GetDeviceInfo", "Info", &reply)) != FT_OK) return status;
    if (type) *type = reply.info.dev_type;
    if (id) *id = reply.info.id;
    if (serial) copy_text(serial, reply.info.serial, WIRE_SERIAL_BYTES);
    if (description) copy_text(description, reply.info.description, WIRE_DESCRIPTION_BYTES);
    return FT_OK;
}

FT_STATUS WINAPI FT_ReadEE(FT_HANDLE handle, DWORD offset, WORD *value)
{
    struct wire_reply reply = {0};
    struct wire_buf req = {0};
    FT_STATUS status;

    if (!value) return FT_INVALID_PARAMETER;
    wire_begin_struct(&req, "ReadEe", handle_of(handle));
    wire_field_u32(&req, "offset", offset);
    wire_end_struct(&req);
    if ((status = bridge_call(FALSE, &req, "Value", &reply)) == FT_OK) *value = (WORD)reply.value;
    return status;
}

static void wait_event_request(struct wire_buf *req, DWORD handle, uint32_t rx_seq, uint32_t modem, DWORD ms)
{
    wire_begin_struct(req, "WaitEvent", handle);
    wire_field_u32(req, "rx_seq", rx_seq);
    wire_field_u32(req, "modem", modem);
    wire_field_u32(req, "timeout_ms", ms);
    wire_end_struct(req);
}

/* One WaitEvent on a new waiter's connection, before its thread runs. */
static FT_STATUS wait_event(SOCKET s, DWORD handle, uint32_t rx_seq, uint32_t modem, DWORD ms,
                            struct wire_reply *reply)
{
    struct wire_buf req = {0};
    FT_STATUS status;

    wait_event_request(&req, handle, rx_seq, modem, ms);
    status = exchange(s, &req, "Event", reply);
    wire_buf_free(&req);
    return status == FT_OK ? reply->status : status;
}

/* The waiter thread's WaitEvent: Winsock cannot be relied on to end a
 * blocked receive from another thread, so the thread waits for the reply's
 * first bytes or its wake event, whichever comes first. FT_OTHER_ERROR
 * when woken. */
static FT_STATUS wait_event_or_wake(struct notifier *n, struct wire_reply *reply)
{
    HANDLE waits[2] = {n->wake, n->readable};
    struct wire_buf req = {0};
    u_long blocking = 0;
    FT_STATUS status = FT_IO_ERROR;
    DWORD woke;

    wait_event_request(&req, n->handle, n->rx_seq, n->modem, BRIDGE_MAX_WAIT_MS);
    if (req.failed) status = FT_INSUFFICIENT_RESOURCES;
    else if (send_frame(n->socket, &req) && !WSAEventSelect(n->socket, n->readable, FD_READ | FD_CLOSE))
    {
        woke = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        /* Back to a blocking socket for the rest of the reply. */
        WSAEventSelect(n->socket, NULL, 0);
        ioctlsocket(n->socket, FIONBIO, &blocking);
        WSAResetEvent(n->readable);
        if (woke == WAIT_OBJECT_0) status = FT_OTHER_ERROR;
        else if (woke == WAIT_OBJECT_0 + 1 && (status = read_reply(n->socket, "Event", reply)) == FT_OK)
            status = reply->status;
    }
    wire_buf_free(&req);
    return status;
}

/* The waiter thread: waits on its own connection, a second at a time, and
 * sets the event for each change the mask asks for. A device that has gone, or a
 * bridge that is lost, sets it once more so the caller wakes to find out;
 * a closed handle just ends the waiting. */
static DWORD WINAPI notifier_main(void *arg)
{
    struct notifier *n = arg;
    FT_STATUS status = FT_OK;

    while (status == FT_OK)
    {
        struct wire_reply reply = {0};
        DWORD fired = 0;

        status = wait_event_or_wake(n, &reply);
        if (status == FT_OK)
        {
            if (reply.rx_seq != n->rx_seq) fired |= FT_EVENT_RXCHAR;
            if (reply.modem != n->modem) fired |= FT_EVENT_MODEM_STATUS;
            n->rx_seq = reply.rx_seq;
            n->modem = reply.modem;
        }
        else if (status != FT_INVALID_HANDLE && status != FT_OTHER_ERROR)
            fired = FT_EVENT_RXCHAR | FT_EVENT_MODEM_STATUS;
        /* Set under the lock, so that no event is set once a stop returned. */
        EnterCriticalSection(&notify_cs);
        if (!n->stop && (fired & n->mask)) SetEvent(n->event);
        LeaveCriticalSection(&notify_cs);
    }
    close_connection(&n->socket);
    WSACloseEvent(n->readable);
    FreeLibraryAndExitThread(this_module, 0);
    return 0;
}

/* Ends the waiter of `handle`, if any, and returns once its thread has
 * ended; from then on the caller's event is not set again. */
static void stop_notifier(DWORD handle)
{
    struct notifier *n;

    EnterCriticalSection(&notify_setup_cs);
    if ((n = unlink_notifier(handle)))
    {
        EnterCriticalSection(&notify_cs);
        n->stop = TRUE;
        SetEvent(n->wake);
        LeaveCriticalSection(&notify_cs);
        WaitForSingleObject(n->thread, INFINITE);
        free_notifier(n);
    }
    LeaveCriticalSection(&notify_setup_cs);
}

/* A waiter still running for `handle` takes the new mask and event;
 * returns FALSE when there is none. */
static BOOL retarget_notifier(DWORD handle, DWORD mask, HANDLE *event)
{
    struct notifier *n;
    BOOL running = FALSE;

    EnterCriticalSection(&notify_cs);
    for (n = notifiers; n && n->handle != handle; n = n->next);
    if (n && !n->stop && WaitForSingleObject(n->thread, 0) == WAIT_TIMEOUT)
    {
        HANDLE old = n->event;
        n->event = *event;
        n->mask = mask;
        *event = old;
        running = TRUE;
    }
    LeaveCriticalSection(&notify_cs);
    return running;
}

/* Starts the waiter of `handle`: its own connection, the device's current
 * receive count and modem status as the starting point, then the thread. */
static FT_STATUS start_notifier(DWORD handle, DWORD mask, HANDLE event)
{
    struct wire_reply reply = {0};
    struct notifier *n;
    HMODULE held = NULL;
    FT_STATUS status;
    SOCKET s;

    /* A handle of a lost connection is not the bridge's any more. */
    EnterCriticalSection(&bridge_cs);
    status = bridge_socket != INVALID_SOCKET ? FT_OK : bridge_was_connected ? FT_IO_ERROR : FT_INVALID_HANDLE;
    LeaveCriticalSection(&bridge_cs);
    if (status != FT_OK) return status;
    if ((status = open_connection(&s)) != FT_OK) return status;
    status = wait_event(s, handle, 0, 0, 0, &reply);
    /* The bridge learns a device's modem status only once it is asked to
     * watch it, which this first wait did: give its reader one poll, so that
     * learning the value is not taken for a change. */
    if (status == FT_OK && (mask & FT_EVENT_MODEM_STATUS) && !reply.modem)
        status = wait_event(s, handle, reply.rx_seq, 0, NOTIFY_MODEM_SETTLE_MS, &reply);
    if (status != FT_OK || !(n = calloc(1, sizeof(*n))))
    {
        close_connection(&s);
        return status != FT_OK ? status : FT_INSUFFICIENT_RESOURCES;
    }
    n->wake = CreateEventW(NULL, TRUE, FALSE, NULL);
    n->readable = WSACreateEvent();
    n->handle = handle;
    n->mask = mask;
    n->event = event;
    n->socket = s;
    n->rx_seq = reply.rx_seq;
    n->modem = reply.modem;
    /* The thread keeps the DLL loaded until it has ended. */
    if (!n->wake || n->readable == WSA_INVALID_EVENT
        || !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, (LPCWSTR)(void *)notifier_main, &held)
        || !(n->thread = CreateThread(NULL, 0, notifier_main, n, CREATE_SUSPENDED, NULL)))
    {
        if (held) FreeLibrary(held);
        if (n->wake) CloseHandle(n->wake);
        if (n->readable != WSA_INVALID_EVENT) WSACloseEvent(n->readable);
        close_connection(&s);
        free(n);
        return FT_INSUFFICIENT_RESOURCES;
    }
    /* Listed before it runs, so that a lost connection also ends it. */
    EnterCriticalSection(&notify_cs);
    n->next = notifiers;
    notifiers = n;
    LeaveCriticalSection(&notify_cs);
    ResumeThread(n->thread);
    /* Bytes that were waiting already are news to the caller too. */
    if ((mask & FT_EVENT_RXCHAR) && reply.rx) SetEvent(event);
    return FT_OK;
}

FT_STATUS WINAPI FT_SetEventNotification(FT_HANDLE handle, DWORD mask, void *param)
{
    HANDLE event;
    FT_STATUS status = FT_OK;

    mask &= FT_EVENT_RXCHAR | FT_EVENT_MODEM_STATUS;
    if (!mask)
    {
        stop_notifier(handle_of(handle));
        return FT_OK;
    }
    /* Our own handle on the event: the caller may close theirs. */
    if (!param || !DuplicateHandle(GetCurrentProcess(), param, GetCurrentProcess(), &event, 0, FALSE,
                                   DUPLICATE_SAME_ACCESS))
        return FT_INVALID_PARAMETER;
    EnterCriticalSection(&notify_setup_cs);
    if (!retarget_notifier(handle_of(handle), mask, &event))
    {
        /* One that has ended by itself (device gone) makes way for a new one. */
        stop_notifier(handle_of(handle));
        status = start_notifier(handle_of(handle), mask, event);
        if (status == FT_OK) event = NULL;
    }
    LeaveCriticalSection(&notify_setup_cs);
    if (event) CloseHandle(event);
    return status;
}

/* D2XX calls that the bridge has no request for. */
FT_STATUS WINAPI FT_GetLibraryVersion(DWORD *version)
{
    (void)version;
    return FT_NOT_SUPPORTED;
}

FT_STATUS WINAPI FT_GetDriverVersion(FT_HANDLE handle, DWORD *version)
{
    (void)handle; (void)version;
    return FT_NOT_SUPPORTED;
}

FT_STATUS WINAPI FT_ResetPort(FT_HANDLE handle)
{
    (void)handle;
    return FT_NOT_SUPPORTED;
}

FT_STATUS WINAPI FT_CyclePort(FT_HANDLE handle)
{
    (void)handle;
    return FT_NOT_SUPPORTED;
}

FT_STATUS WINAPI FT_WriteEE(FT_HANDLE handle, DWORD offset, WORD value)
{
    (void)handle; (void)offset; (void)value;
    return FT_NOT_SUPPORTED;
}

FT_STATUS WINAPI FT_EraseEE(FT_HANDLE handle)
{
    (void)handle;
    return FT_NOT_SUPPORTED;
}

FT_STATUS WINAPI FT_SetDeadmanTimeout(FT_HANDLE handle, ULONG ms)
{
    (void)handle; (void)ms;
    return FT_NOT_SUPPORTED;
}

FT_STATUS WINAPI FT_GetComPortNumber(FT_HANDLE handle, LONG *port)
{
    (void)handle; (void)port;
    return FT_NOT_SUPPORTED;
}

FT_STATUS WINAPI FT_Rescan(void)
{
    return FT_NOT_SUPPORTED;
}
