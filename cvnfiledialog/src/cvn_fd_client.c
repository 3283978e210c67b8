/*
 * The Winsock side of the file-dialog exchange: the settings from the
 * environment, one loopback connection, the request out, the answer in.
 * Writing and parsing the lines is cvn_fd_json.c's job.
 */
#include <winsock2.h>
#include <windows.h>

#include <limits.h>
#include <stddef.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "cvn_fd_client.h"
#include "cvn_fd_config.h"
#include "cvn_fd_json.h"

/* The dialog's wide strings and file-type table are handed to the writer as
 * they are. */
_Static_assert(sizeof(WCHAR) == sizeof(cvn_fd_wchar), "WCHAR is one UTF-16 unit");
_Static_assert(sizeof(COMDLG_FILTERSPEC) == sizeof(cvn_fd_filter_spec), "filter spec layout");
/* Size and offset together pin both pointers of the entry, because cvn_fd_request_native casts the
   caller's filter table to the writer's type instead of copying it. */
_Static_assert(offsetof(COMDLG_FILTERSPEC, pszSpec) == offsetof(cvn_fd_filter_spec, spec), "filter spec layout");

/* The buffer sizes include the terminator, and a longer value is rejected rather than cut: a token
   may have up to 127 characters. */
#define HOST_BUFFER_BYTES 64
#define PORT_BUFFER_BYTES 16
#define TOKEN_BUFFER_BYTES 128
#define DEBUG_BUFFER_BYTES 16
#define CONNECT_TIMEOUT_SECONDS 2
#define RECEIVE_CHUNK_BYTES 4096
/* The cap is tested after a chunk has been appended, so the stored answer can exceed it by up to
   one chunk of 4096 bytes. */
#define MAX_ANSWER_BYTES (4u * 1024u * 1024u)
#define LOG_BUFFER_BYTES 1024
#define LOGGED_ANSWER_BYTES 200

typedef struct fd_config {
    char host[HOST_BUFFER_BYTES];
    /* The bytes go into sin_addr unchanged, so they must be in network order. */
    unsigned char address[4];
    char port[PORT_BUFFER_BYTES];
    int port_value;
    char token[TOKEN_BUFFER_BYTES];
} fd_config;

/* The debug variable is looked up at the first log call and the result is kept, so changing it
   later in the process has no effect. */
static int debug_checked;
static int debug_enabled;

/* The variable's length, or 0 when it is absent, empty or does not fit. */
static DWORD read_env(const char *name, char *buffer, DWORD size)
{
    DWORD length = GetEnvironmentVariableA(name, buffer, size);

    /* When the buffer is too small, the call returns the size it needs, terminator included, so a
       result at or above the size means nothing usable was stored. */
    if (length == 0 || length >= size) {
        buffer[0] = 0;
        return 0;
    }
    return length;
}

/* Reads the three settings afresh; nonzero when the host may be asked: a
 * token, a port above 0 and a loopback host (absent means 127.0.0.1). */
static int read_config(fd_config *config)
{
    DWORD length;

    memset(config, 0, sizeof(*config));
    strcpy(config->host, "127.0.0.1");
    /* A return of 0 can mean either absent or empty, and only the last error tells them apart.
       Clearing it first keeps a stale "not found" from replacing an empty value with the default. */
    SetLastError(0);
    length = GetEnvironmentVariableA("CVN_FILEDIALOG_HOST", config->host, sizeof(config->host));
    if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND)
        strcpy(config->host, "127.0.0.1");
    else if (length >= sizeof(config->host))
        return 0;
    /* Besides refusing hosts that are not loopback, this fills in the address that is later
       connected to. */
    if (!cvn_fd_loopback_ipv4(config->host, config->address))
        return 0;
    if (!read_env("CVN_FILEDIALOG_PORT", config->port, sizeof(config->port)))
        return 0;
    if (!read_env("CVN_FILEDIALOG_TOKEN", config->token, sizeof(config->token)))
        return 0;
    config->port_value = cvn_fd_port_value(config->port);
    /* Only the lower bound is tested here. The upper one, 65535, is checked in
       cvn_fd_request_native. */
    return config->port_value > 0;
}

/* Opens no connection, so a yes means that the settings are usable, not that anything is
   listening. */
int cvn_fd_env_configured(void)
{
    fd_config config;

    return read_config(&config);
}

static void *heap_alloc_zeroed(size_t bytes)
{
    return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes);
}

/* Only the added part is zeroed. If growing fails the old block is still valid and still has to be
   released. */
static void *heap_resize(void *block, size_t bytes)
{
    return HeapReAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, block, bytes);
}

static void heap_release(void *block)
{
    HeapFree(GetProcessHeap(), 0, block);
}

/* Answer paths are allocated through this table and must be released through it as well, which
   cvn_dialog_response_free does. */
static const cvn_fd_heap g_process_heap = {heap_alloc_zeroed, heap_resize, heap_release};

/* Connects without blocking for longer than the time-out; nonzero on
 * success, the socket left non-blocking. */
static int connect_within_timeout(SOCKET s, const struct sockaddr_in *address)
{
    u_long non_blocking = 1;
    struct timeval timeout = {CONNECT_TIMEOUT_SECONDS, 0};
    fd_set writable, failed;
    int error = 0, error_size = sizeof(error), ready;

    ioctlsocket(s, FIONBIO, &non_blocking);
    if (connect(s, (const struct sockaddr *)address, sizeof(*address)) == 0)
        return 1;
    /* The error is saved before logging, as the log makes system calls of its own that could
       change it. */
    error = WSAGetLastError();
    if (error != WSAEWOULDBLOCK && error != WSAEINPROGRESS) {
        cvn_fd_log("connect() immediate error %d", error);
        return 0;
    }
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    /* Winsock reports a failed connection attempt in the exception set and not in the writable
       one, so without this set a refusal would look like a time-out. */
    FD_SET(s, &failed);
    ready = select(0, NULL, &writable, &failed, &timeout);
    if (ready <= 0 || FD_ISSET(s, &failed)) {
        cvn_fd_log("connect() timed out or refused");
        return 0;
    }
    error = 0;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, (char *)&error, &error_size) == 0 && error != 0) {
        cvn_fd_log("connect() SO_ERROR=%d", error);
        return 0;
    }
    return 1;
}

static int send_all(SOCKET s, const char *data, size_t length)
{
    int sent;

    while (length) {
        /* The length is clipped because send takes an int, and it may accept fewer bytes than
           offered, hence the loop. */
        sent = send(s, data, length > INT_MAX ? INT_MAX : (int)length, 0);
        if (sent <= 0) {
            cvn_fd_log("send() failed");
            return 0;
        }
        data += sent;
        length -= (size_t)sent;
    }
    return 1;
}

/* Reads until a line feed, the end of the connection or the answer cap. */
static void receive_answer(SOCKET s, string_builder *answer)
{
    char chunk[RECEIVE_CHUNK_BYTES];
    int received;

    for (;;) {
        received = recv(s, chunk, sizeof(chunk), 0);
        /* A close and an error both just end the reading. The caller judges the answer by the
           bytes that arrived. */
        if (received <= 0)
            return;
        /* The whole chunk is kept, including anything that follows the line feed. */
        cvn_fd_sb_append(answer, chunk, (size_t)received);
        if (answer->failed || memchr(chunk, '\n', (size_t)received) || answer->length > MAX_ANSWER_BYTES)
            return;
    }
}

void cvn_fd_request_native(const cvn_dialog_request *request, cvn_dialog_response *response)
{
    fd_config config;
    cvn_fd_request_view view;
    cvn_fd_answer answer;
    string_builder line, received;
    struct sockaddr_in address;
    WSADATA wsa;
    SOCKET s;

    /* Clearing the response first means that each early return below leaves it with status 0 and
       no paths. */
    memset(response, 0, sizeof(*response));
    if (!read_config(&config)) {
        cvn_fd_log("not configured (CVN_FILEDIALOG_HOST=%s)", config.host);
        return;
    }
    if (config.port_value > 65535) {
        cvn_fd_log("port %s out of range", config.port);
        return;
    }

    /* The view only borrows the strings of the request and the config, so both must stay in place
       until the line has been built. */
    memset(&view, 0, sizeof(view));
    view.token = config.token;
    view.kind = request->kind;
    view.title = request->title;
    view.okLabel = request->okLabel;
    view.fileName = request->fileName;
    view.defaultExt = request->defaultExt;
    view.initialDir = request->initialDir;
    view.allowMultiSelect = request->allowMultiSelect;
    view.promptOverwrite = request->promptOverwrite;
    view.showHidden = request->showHidden;
    view.filters = (const cvn_fd_filter_spec *)request->filters;
    view.filterCount = request->filterCount;
    view.filterIndex = request->filterIndex;
    if (!cvn_fd_build_request_line(&view, &line)) {
        cvn_fd_log("out of memory building the request");
        return;
    }

    cvn_fd_log("Connecting to %s:%d (kind=%s, filters=%u)", config.host, config.port_value,
               request->kind ? request->kind : "open", (unsigned)request->filterCount);
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
        cvn_fd_log("WSAStartup failed");
        cvn_fd_sb_free(&line);
        return;
    }
    s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        cvn_fd_log("socket() failed %d", WSAGetLastError());
        cvn_fd_sb_free(&line);
        return;
    }
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons((u_short)config.port_value);
    memcpy(&address.sin_addr, config.address, sizeof(config.address));
    if (!connect_within_timeout(s, &address)) {
        closesocket(s);
        cvn_fd_sb_free(&line);
        return;
    }

    {
        /* Connecting left the socket non-blocking. In that mode recv would fail at once while the
           answer is still pending, and the reply would be taken as empty. */
        u_long blocking = 0;
        ioctlsocket(s, FIONBIO, &blocking);
    }
    if (!send_all(s, line.data, line.length)) {
        closesocket(s);
        cvn_fd_sb_free(&line);
        return;
    }
    cvn_fd_sb_free(&line);

    memset(&received, 0, sizeof(received));
    receive_answer(s, &received);
    closesocket(s);
    if (received.length == 0 || received.failed) {
        cvn_fd_log("empty or OOM response");
        cvn_fd_sb_free(&received);
        return;
    }

    memset(&answer, 0, sizeof(answer));
    if (cvn_fd_parse_response_json(received.data, received.length, &g_process_heap, &answer)) {
        cvn_fd_log("parsed response: status=%d, paths=%u, filterIndex=%u", (int)answer.status,
                   (unsigned)answer.count, (unsigned)answer.filterIndex);
    } else {
        /* The received bytes carry no terminator of their own, so the precision both bounds the
           read and keeps the log entry to 200 bytes. */
        cvn_fd_log("failed to parse response JSON: %.*s",
                   (int)(received.length < LOGGED_ANSWER_BYTES ? received.length : LOGGED_ANSWER_BYTES),
                   received.data);
        answer.status = CVN_FD_STATUS_NONE;
    }
    response->status = answer.status;
    /* Ownership of the paths passes to the caller here, so the answer is not freed in this
       function. This also holds after a failed parse, where only the status is reset. */
    response->paths = (WCHAR **)answer.paths;
    response->count = answer.count;
    response->filterIndex = answer.filterIndex;
    response->hasFilterIndex = answer.hasFilterIndex;
    cvn_fd_sb_free(&received);
}

void cvn_dialog_response_free(cvn_dialog_response *response)
{
    cvn_fd_answer answer;

    if (!response)
        return;
    /* Wraps the paths in an answer again so that the parser's own release routine can free them.
       Clearing the fields afterwards makes a second call work on an empty answer. */
    memset(&answer, 0, sizeof(answer));
    answer.paths = (cvn_fd_wchar **)response->paths;
    answer.count = response->count;
    cvn_fd_answer_free(&answer, &g_process_heap);
    response->paths = NULL;
    response->count = 0;
}

UINT cvn_fd_type_index_from_answer(const cvn_dialog_response *response, UINT filterCount, UINT fallback)
{
    /* A missing response is treated like an answer that names no filter index. */
    if (!response)
        return cvn_fd_type_index(0, 0, filterCount, fallback);
    return cvn_fd_type_index(response->hasFilterIndex, response->filterIndex, filterCount, fallback);
}

void cvn_fd_log(const char *format, ...)
{
    char buffer[LOG_BUFFER_BYTES];
    va_list args;
    int length;

    if (!debug_checked) {
        char value[DEBUG_BUFFER_BYTES];
        /* Any value that does not start with 0 turns logging on. An absent or empty one leaves it
           off, as does one of 16 characters or more, because read_env rejects it. */
        debug_enabled = read_env("CVN_FILEDIALOG_DEBUG", value, sizeof(value)) && value[0] != '0';
        debug_checked = 1;
    }
    if (!debug_enabled)
        return;
    va_start(args, format);
    length = vsnprintf(buffer, LOG_BUFFER_BYTES - 2, format, args);
    va_end(args);
    if (length < 0)
        return;
    /* vsnprintf returns the length the full text would have had. A message of 2000 characters is
       stored as 1021, so the newline goes to index 1021 and the terminator to 1022, inside the
       1024 bytes. */
    if (length > LOG_BUFFER_BYTES - 3)
        length = LOG_BUFFER_BYTES - 3;
    buffer[length] = '\n';
    buffer[length + 1] = 0;
    OutputDebugStringA(buffer);
    fprintf(stderr, "[cvnfiledialog] %s", buffer);
    fflush(stderr);
}
