/*
 * TEST SCAFFOLDING ONLY: a minimal stand-in for the request client, linked
 * into the DLL only while the tree lacks the real client library
 * (src/CMakeLists.txt's cvnfd_client). It speaks just enough of the exchange
 * for the dialog object's tests against their loopback answer server: the
 * request line in the protocol's member order with plain escaping, and an
 * answer reader for the answers that server writes.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cvn_fd_client.h"

/* Sends one dialog request as a JSON line over a loopback TCP connection and turns the reply line
   into a response structure. The request side appends every piece to one growing text, whose
   failure mark is checked once before anything is sent. The reply is collected in a second such
   text and searched for its status, filter index and paths. The response is zeroed first, so
   whichever step gives up leaves it empty for the caller. The paths live on the process heap and
   belong to the caller until the matching free function is called. */
typedef struct buffer {
    char *data;
    size_t length, capacity;
    /* Once set it stays set and put ignores further bytes, so callers append freely and test it
       once at the end. */
    int failed;
} buffer;

/* Keeps the text terminated after each append, hence the extra byte in the size test. Growth
   doubles what is needed: 10 bytes into an empty buffer need 11 and allocate 22, so 11 more still
   fit. */
static void put(buffer *b, const char *bytes, size_t n)
{
    char *grown;

    if (b->failed)
        return;
    if (b->length + n + 1 > b->capacity) {
        b->capacity = (b->length + n + 1) * 2;
        grown = realloc(b->data, b->capacity);
        if (!grown) {
            b->failed = 1;
            return;
        }
        b->data = grown;
    }
    memcpy(b->data + b->length, bytes, n);
    b->length += n;
    b->data[b->length] = 0;
}

static void puts_raw(buffer *b, const char *text)
{
    put(b, text, strlen(text));
}

static void put_json_utf8(buffer *b, const char *text)
{
    char escape[8];

    put(b, "\"", 1);
    for (; *text; text++) {
        unsigned char c = (unsigned char)*text;
        if (c == '"' || c == '\\') {
            put(b, "\\", 1);
            put(b, text, 1);
        } else if (c < 0x20) {
            snprintf(escape, sizeof(escape), "\\u%04x", c);
            puts_raw(b, escape);
        } else {
            put(b, text, 1);
        }
    }
    put(b, "\"", 1);
}

/* A missing text is sent as a bare null, not as an empty string; a text that can't be converted is
   sent the same way. */
static void put_json_wide(buffer *b, const WCHAR *text)
{
    char *utf8;
    int n;

    if (!text) {
        puts_raw(b, "null");
        return;
    }
    n = WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL);
    utf8 = n > 0 ? malloc(n) : NULL;
    if (!utf8 || !WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, n, NULL, NULL)) {
        free(utf8);
        puts_raw(b, "null");
        return;
    }
    put_json_utf8(b, utf8);
    free(utf8);
}

/* Splits a semicolon list into a JSON array with the blanks around each pattern trimmed: "*.map;
   *.MAP" becomes ["*.map","*.MAP"]. NULL stands for "*.*". */
static void put_specs(buffer *b, const WCHAR *specs)
{
    const WCHAR *start, *end;
    WCHAR piece[260];
    int first = 1;
    size_t n;

    put(b, "[", 1);
    for (start = specs ? specs : L"*.*"; *start;) {
        end = wcschr(start, L';');
        if (!end)
            end = start + wcslen(start);
        while (start < end && (*start == L' ' || *start == L'\t'))
            start++;
        n = (size_t)(end - start);
        while (n && (start[n - 1] == L' ' || start[n - 1] == L'\t'))
            n--;
        /* Empty pieces and those of 260 units or more are left out; the comma hangs on first, so a
           skipped piece leaves no stray one. */
        if (n && n < 260) {
            memcpy(piece, start, n * sizeof(WCHAR));
            piece[n] = 0;
            if (!first)
                put(b, ",", 1);
            put_json_wide(b, piece);
            first = 0;
        }
        start = *end ? end + 1 : end;
    }
    put(b, "]", 1);
}

static void put_flag(buffer *b, const char *key, BYTE value)
{
    puts_raw(b, key);
    puts_raw(b, value ? "true" : "false");
}

/* Compares text only, so a name such as localhost is refused. */
static int is_loopback(const char *host)
{
    return strncmp(host, "127.", 4) == 0;
}

int cvn_fd_env_configured(void)
{
    char host[64] = "127.0.0.1", port[16], token[128];
    DWORD n;

    n = GetEnvironmentVariableA("CVN_FILEDIALOG_PORT", port, sizeof(port));
    if (!n || n >= sizeof(port) || atoi(port) <= 0)
        return 0;
    n = GetEnvironmentVariableA("CVN_FILEDIALOG_TOKEN", token, sizeof(token));
    if (!n || n >= sizeof(token))
        return 0;
    /* An unset variable gives 0 and leaves the default host standing; a value too long for the
       array gives a size that fails the test below. */
    n = GetEnvironmentVariableA("CVN_FILEDIALOG_HOST", host, sizeof(host));
    return n < sizeof(host) && is_loopback(host);
}

/* Reads a JSON string at *p into a new heap wide string; advances past it. */
static WCHAR *read_string(const char **p, const char *end)
{
    buffer text = {0};
    const char *s = *p;
    WCHAR *wide = NULL;
    int n;

    if (s >= end || *s != '"')
        return NULL;
    /* Drops the backslash and keeps the character after it, so an escaped quote doesn't end the
       string and a doubled backslash gives one. */
    for (s++; s < end && *s != '"'; s++) {
        if (*s == '\\' && s + 1 < end)
            s++;
        put(&text, s, 1);
    }
    *p = s < end ? s + 1 : s;
    /* An empty string has appended nothing yet; this allocates just the terminator for the
       conversion to read. */
    if (!text.data)
        put(&text, "", 0);
    if (text.failed)
        return NULL;
    n = MultiByteToWideChar(CP_UTF8, 0, text.data, -1, NULL, 0);
    /* Has to come from the process heap, because cvn_dialog_response_free returns it there. */
    if (n > 0 && (wide = HeapAlloc(GetProcessHeap(), 0, n * sizeof(WCHAR))))
        MultiByteToWideChar(CP_UTF8, 0, text.data, -1, wide, n);
    free(text.data);
    return wide;
}

/* Finds each member by its key text, so their order doesn't matter, but blanks after a colon would
   hide one. The text must be terminated, which put ensures. */
static void parse_answer(const char *text, size_t length, cvn_dialog_response *response)
{
    const char *end = text + length, *p;
    WCHAR **grown, *path;

    p = strstr(text, "\"status\":\"");
    if (!p)
        return;
    p += 10;
    /* The closing quote is part of the comparison, so a longer word that merely starts with "ok"
       doesn't match. */
    response->status = !strncmp(p, "ok\"", 3) ? CVN_FD_STATUS_OK
                       : !strncmp(p, "cancelled\"", 10) ? CVN_FD_STATUS_CANCELLED
                                                        : CVN_FD_STATUS_OTHER;
    p = strstr(text, "\"filterIndex\":");
    /* A null or negative index fails the digit test and leaves hasFilterIndex at 0. */
    if (p && p[14] >= '0' && p[14] <= '9') {
        response->filterIndex = (UINT32)strtoul(p + 14, NULL, 10);
        response->hasFilterIndex = 1;
    }
    p = strstr(text, "\"paths\":[");
    if (!p)
        return;
    for (p += 9; p < end && *p == '"';) {
        path = read_string(&p, end);
        if (!path)
            break;
        /* Grows by one slot per path. On failure the old array and count still agree, so the paths
           read so far can be used and freed. */
        grown = response->paths ? HeapReAlloc(GetProcessHeap(), 0, response->paths,
                                              (response->count + 1) * sizeof(WCHAR *))
                                : HeapAlloc(GetProcessHeap(), 0, sizeof(WCHAR *));
        if (!grown) {
            HeapFree(GetProcessHeap(), 0, path);
            break;
        }
        response->paths = grown;
        response->paths[response->count++] = path;
        if (p < end && *p == ',')
            p++;
    }
}

/* Connects in non-blocking mode so that select can bound the wait. On failure the socket stays
   open and non-blocking, and the caller closes it. */
static int connect_within(SOCKET s, const struct sockaddr_in *address, int seconds)
{
    struct timeval timeout = {seconds, 0};
    u_long mode = 1;
    fd_set writable, failed;
    int error = 0, size = sizeof(error);

    ioctlsocket(s, FIONBIO, &mode);
    if (connect(s, (const struct sockaddr *)address, sizeof(*address)) == 0)
        goto connected;
    if (WSAGetLastError() != WSAEWOULDBLOCK && WSAGetLastError() != WSAEINPROGRESS)
        return 0;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    /* Winsock reports a refused connection in the exception set, so waiting for writability alone
       would sit out the timeout. */
    if (select(0, NULL, &writable, &failed, &timeout) <= 0 || FD_ISSET(s, &failed))
        return 0;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, (char *)&error, &size) || error)
        return 0;
connected:
    /* The send and recv loops of the caller count on a blocking socket. */
    mode = 0;
    ioctlsocket(s, FIONBIO, &mode);
    return 1;
}

void cvn_fd_request_native(const cvn_dialog_request *request, cvn_dialog_response *response)
{
    char host[64] = "127.0.0.1", port[16], token[128], tail[32], chunk[4096];
    struct sockaddr_in address = {0};
    buffer line = {0}, answer = {0};
    WSADATA wsa;
    SOCKET s;
    UINT32 i;
    int n, sent;

    memset(response, 0, sizeof(*response));
    if (!GetEnvironmentVariableA("CVN_FILEDIALOG_PORT", port, sizeof(port))
        || !GetEnvironmentVariableA("CVN_FILEDIALOG_TOKEN", token, sizeof(token)))
        return;
    GetEnvironmentVariableA("CVN_FILEDIALOG_HOST", host, sizeof(host));
    if (atoi(port) < 1 || atoi(port) > 65535 || !is_loopback(host))
        return;

    puts_raw(&line, "{\"token\":");
    put_json_utf8(&line, token);
    puts_raw(&line, ",\"kind\":");
    put_json_utf8(&line, request->kind ? request->kind : "open");
    puts_raw(&line, ",\"title\":");
    put_json_wide(&line, request->title);
    puts_raw(&line, ",\"okLabel\":");
    put_json_wide(&line, request->okLabel);
    puts_raw(&line, ",\"fileName\":");
    put_json_wide(&line, request->fileName);
    puts_raw(&line, ",\"defaultExt\":");
    put_json_wide(&line, request->defaultExt);
    puts_raw(&line, ",\"initialDir\":");
    put_json_wide(&line, request->initialDir);
    put_flag(&line, ",\"allowMultiSelect\":", request->allowMultiSelect);
    put_flag(&line, ",\"promptOverwrite\":", request->promptOverwrite);
    put_flag(&line, ",\"showHidden\":", request->showHidden);
    puts_raw(&line, ",\"filters\":[");
    for (i = 0; i < request->filterCount; i++) {
        puts_raw(&line, i ? ",{\"name\":" : "{\"name\":");
        put_json_wide(&line, request->filters[i].pszName);
        puts_raw(&line, ",\"specs\":");
        put_specs(&line, request->filters[i].pszSpec);
        puts_raw(&line, "}");
    }
    /* The longest tail, with a ten-digit index, takes 28 characters and the terminator, which fits
       in 32. */
    snprintf(tail, sizeof(tail), "],\"filterIndex\":%u}\n", (unsigned)request->filterIndex);
    puts_raw(&line, tail);
    if (line.failed || WSAStartup(MAKEWORD(2, 2), &wsa)) {
        free(line.data);
        return;
    }

    address.sin_family = AF_INET;
    address.sin_port = htons((u_short)atoi(port));
    /* Text such as "127.1" passes the prefix test but isn't a full dotted address, so it falls
       back to 127.0.0.1. */
    if (inet_pton(AF_INET, host, &address.sin_addr) != 1)
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET || !connect_within(s, &address, 2)) {
        cvn_fd_log("connect() timed out or refused");
        if (s != INVALID_SOCKET)
            closesocket(s);
        free(line.data);
        return;
    }
    /* send may take only part of the line, so each turn continues after the bytes already
       accepted. */
    for (sent = 0; (size_t)sent < line.length; sent += n) {
        n = send(s, line.data + sent, (int)line.length - sent, 0);
        if (n <= 0)
            break;
    }
    free(line.data);
    /* The two-second limit covers connecting only; this waits as long as the host holds its
       answer. A newline or a closed connection ends it. */
    while ((n = recv(s, chunk, sizeof(chunk), 0)) > 0) {
        put(&answer, chunk, (size_t)n);
        if (memchr(chunk, '\n', (size_t)n))
            break;
    }
    closesocket(s);
    if (answer.data && !answer.failed)
        parse_answer(answer.data, answer.length, response);
    free(answer.data);
}

/* Clearing the pointer and count makes a second call free nothing; the status and filter index
   survive. */
void cvn_dialog_response_free(cvn_dialog_response *response)
{
    UINT32 i;

    if (!response)
        return;
    for (i = 0; i < response->count; i++)
        HeapFree(GetProcessHeap(), 0, response->paths[i]);
    HeapFree(GetProcessHeap(), 0, response->paths);
    response->paths = NULL;
    response->count = 0;
}

/* The answer counts filters from 0 and the dialog from 1: with three filters, answer 1 gives 2 and
   answer 7 is cut to 3. Without an answer or filters the fallback is used, with 0 raised to 1. */
UINT cvn_fd_type_index_from_answer(const cvn_dialog_response *response, UINT filterCount, UINT fallback)
{
    UINT index;

    if (!response->hasFilterIndex || !filterCount)
        return fallback ? fallback : 1;
    index = response->filterIndex + 1;
    return index > filterCount ? filterCount : index;
}

/* Silent unless the debug variable is set to something that doesn't begin with 0. Writes to
   stderr, which keeps stdout free for the probes' key=value lines. */
void cvn_fd_log(const char *format, ...)
{
    char flag[16];
    va_list args;

    if (!GetEnvironmentVariableA("CVN_FILEDIALOG_DEBUG", flag, sizeof(flag)) || flag[0] == '0')
        return;
    va_start(args, format);
    fputs("[cvnfiledialog] ", stderr);
    vfprintf(stderr, format, args);
    fputs("\n", stderr);
    va_end(args);
    fflush(stderr);
}
