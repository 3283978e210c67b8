/* A Windows program that stands in for the maker's software in tests. By
 * default it prints one line and exits. ORVANE_STANDIN_NSP_MODE (or the
 * flag "--mode=<mode>") makes it play NSP for the session's tests:
 *   window        shows a top-level window titled "Haltech NSP" until closed;
 *   ignore-close  the same window, which ignores WM_CLOSE;
 *   env           writes its environment, one NAME=value line each in UTF-8,
 *                 to the file named by ORVANE_STANDIN_NSP_ENV_OUT, then
 *                 goes on as "window";
 *   ftdi          loads FTD2XX.dll by name, as NSP does (the copy beside the
 *                 program comes first), runs the steps of
 *                 ORVANE_STANDIN_FTDI_SCRIPT and writes one result line per
 *                 step to the file named by ORVANE_STANDIN_FTDI_OUT (see
 *                 runFtdi for the steps and their lines);
 *   filedialog    creates the system's open dialog through CoCreateInstance,
 *                 shows it and writes the chosen path in UTF-8, "cancelled",
 *                 or "error 0x<HRESULT>" as one line to the file named by
 *                 ORVANE_STANDIN_FILEDIALOG_OUT;
 *   window-filedialog  shows the window, then, from its message loop, the
 *                 open dialog of "filedialog" without an owner (so nothing
 *                 of Wine's hands the focus back to the window), writes its
 *                 line and goes on as "window".
 * "ftdi" and "filedialog" exit 0 once the result is written. */
#define COBJMACROS
#include <windows.h>
#include <shobjidl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

static BOOL ignoreClose;
static BOOL dialogFromWindow;
static int runFileDialog(void);

static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_CLOSE:
        if (ignoreClose)
            return 0;
        DestroyWindow(window);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    case WM_APP:
        runFileDialog();
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

static int runWindow(void)
{
    WNDCLASSW windowClass = {0};
    windowClass.lpfnWndProc = windowProc;
    windowClass.hInstance = GetModuleHandleW(NULL);
    windowClass.hCursor = LoadCursorW(NULL, (LPCWSTR)IDC_ARROW);
    windowClass.hbrBackground = (HBRUSH)(COLOR_WINDOW + 1);
    windowClass.lpszClassName = L"OrvaneStandInNSP";
    if (!RegisterClassW(&windowClass))
        return 4;
    HWND window = CreateWindowExW(0, windowClass.lpszClassName, L"Haltech NSP", WS_OVERLAPPEDWINDOW,
                                  CW_USEDEFAULT, CW_USEDEFAULT, 640, 480, NULL, NULL, windowClass.hInstance, NULL);
    if (!window)
        return 4;
    ShowWindow(window, SW_SHOWNORMAL);
    UpdateWindow(window);
    if (dialogFromWindow)
        PostMessageW(window, WM_APP, 0, 0);
    MSG message;
    while (GetMessageW(&message, NULL, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}

static int dumpEnvironment(void)
{
    const wchar_t *target = _wgetenv(L"ORVANE_STANDIN_NSP_ENV_OUT");
    if (!target || !*target)
        return 5;
    FILE *out = _wfopen(target, L"wb");
    if (!out)
        return 5;
    wchar_t *block = GetEnvironmentStringsW();
    for (const wchar_t *entry = block; entry && *entry; entry += wcslen(entry) + 1) {
        char line[32768];
        int size = WideCharToMultiByte(CP_UTF8, 0, entry, -1, line, sizeof line, NULL, NULL);
        if (size > 1)
            fprintf(out, "%s\n", line);
    }
    FreeEnvironmentStringsW(block);
    return fclose(out) == 0 ? 0 : 5;
}

/* The output file a mode reports to, named by an environment variable. */
static FILE *openReport(const wchar_t *variable)
{
    const wchar_t *target = _wgetenv(variable);
    return target && *target ? _wfopen(target, L"wb") : NULL;
}

/* --- ftdi ------------------------------------------------------------------ */

typedef ULONG(WINAPI *FtCreateList)(DWORD *);
typedef ULONG(WINAPI *FtGetList)(void *, DWORD *);
typedef ULONG(WINAPI *FtOpenEx)(void *, DWORD, void **);
typedef ULONG(WINAPI *FtHandleCall)(void *);
typedef ULONG(WINAPI *FtTransfer)(void *, void *, DWORD, DWORD *);
typedef ULONG(WINAPI *FtSetTimeouts)(void *, ULONG, ULONG);
typedef ULONG(WINAPI *FtSetBaudRate)(void *, ULONG);

#define FTDI_OPEN_BY_SERIAL 1
#define FTDI_OK 0
#define FTDI_IO_ERROR 4
/* The size of one list node of the D2XX interface, and where its serial is. */
#define FTDI_NODE_BYTES (4 * 4 + 16 + 64 + sizeof(void *))
#define FTDI_NODE_SERIAL 16
#define FTDI_MAX_DEVICES 16
#define FTDI_CHUNK_BYTES 65536

static struct {
    FtCreateList createList;
    FtGetList getList;
    FtOpenEx openEx;
    FtHandleCall close;
    FtTransfer read, write;
    FtSetTimeouts setTimeouts;
    FtSetBaudRate setBaudRate;
} ft;

static BOOL loadFtdi(void)
{
    HMODULE dll = LoadLibraryW(L"FTD2XX.dll");
    if (!dll)
        return FALSE;
    ft.createList = (FtCreateList)(void (*)(void))GetProcAddress(dll, "FT_CreateDeviceInfoList");
    ft.getList = (FtGetList)(void (*)(void))GetProcAddress(dll, "FT_GetDeviceInfoList");
    ft.openEx = (FtOpenEx)(void (*)(void))GetProcAddress(dll, "FT_OpenEx");
    ft.close = (FtHandleCall)(void (*)(void))GetProcAddress(dll, "FT_Close");
    ft.read = (FtTransfer)(void (*)(void))GetProcAddress(dll, "FT_Read");
    ft.write = (FtTransfer)(void (*)(void))GetProcAddress(dll, "FT_Write");
    ft.setTimeouts = (FtSetTimeouts)(void (*)(void))GetProcAddress(dll, "FT_SetTimeouts");
    ft.setBaudRate = (FtSetBaudRate)(void (*)(void))GetProcAddress(dll, "FT_SetBaudRate");
    return ft.createList && ft.getList && ft.openEx && ft.close && ft.read && ft.write && ft.setTimeouts
        && ft.setBaudRate;
}

static LARGE_INTEGER now(void)
{
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return counter;
}

static double microsecondsSince(LARGE_INTEGER start)
{
    LARGE_INTEGER frequency, end = now();
    QueryPerformanceFrequency(&frequency);
    return (double)(end.QuadPart - start.QuadPart) * 1e6 / (double)frequency.QuadPart;
}

static int compareDoubles(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

static void writeHex(FILE *out, const unsigned char *bytes, DWORD count)
{
    if (!count)
        fputs("-", out);
    for (DWORD i = 0; i < count; ++i)
        fprintf(out, "%02x", bytes[i]);
}

static DWORD parseHex(const char *text, unsigned char *bytes, DWORD capacity)
{
    DWORD count = 0;
    unsigned value;
    while (count < capacity && sscanf(text + 2 * count, "%2x", &value) == 1)
        bytes[count++] = (unsigned char)value;
    return count;
}

/* Opens by serial; with a time limit, retries every 100 ms until an open
 * succeeds (a device being plugged back in). */
static ULONG openSerial(const char *serial, DWORD withinMs, void **handle)
{
    ULONGLONG deadline = GetTickCount64() + withinMs;
    ULONG status;
    while ((status = ft.openEx((void *)serial, FTDI_OPEN_BY_SERIAL, handle)) != FTDI_OK
           && GetTickCount64() < deadline)
        Sleep(100);
    return status;
}

/* Reads until `total` bytes have come, a read fails or the read time-out
 * ends one short. More than the buffer holds is read over and over into its
 * start: the bulk transfers keep no bytes. */
static ULONG readAll(void *handle, unsigned char *buffer, DWORD size, DWORD total, DWORD *got)
{
    const BOOL keep = total <= size;
    ULONG status = FTDI_OK;
    *got = 0;
    while (*got < total && status == FTDI_OK) {
        DWORD want = total - *got, n = 0;
        if (want > size)
            want = size;
        status = ft.read(handle, keep ? buffer + *got : buffer, want, &n);
        *got += n;
        if (n < want)
            break;
    }
    return status;
}

/* One step of the script; returns FALSE for a step it does not know.
 *   list                 "list <status> <count> <serial>,..."
 *   open SERIAL [MS]     "open <status>"; retries for MS milliseconds
 *   baud N               "baud <status>"
 *   write HEX            "write <status> <written>"
 *   read N MS            "read <status> <hex or -> <elapsed ms>": N bytes
 *                        with a read time-out of MS milliseconds
 *   close                "close <status>"
 *   handle               "handle <number>": the open handle's value
 *   reopen               "reopen <status>": close, then open the last serial
 *   echo COUNT BYTES     "echo <status> <median us> <p99 us>": COUNT round
 *                        trips of a BYTES-byte write and the read of its echo
 *   send BYTES           "send <status> <sent> <elapsed us>": bulk writes
 *   receive BYTES        "receive <status> <got> <elapsed us>": bulk reads */
static BOOL runStep(FILE *out, char *step, void **handle, char *serial, size_t serialSize)
{
    static unsigned char buffer[FTDI_CHUNK_BYTES];
    char *verb = strtok(step, " "), *first = strtok(NULL, " "), *second = strtok(NULL, " ");
    ULONG status = FTDI_OK;
    DWORD n = 0;

    if (!verb)
        return TRUE;
    if (strcmp(verb, "list") == 0) {
        static unsigned char nodes[FTDI_MAX_DEVICES * FTDI_NODE_BYTES];
        DWORD count = 0;
        status = ft.createList(&count);
        if (status == FTDI_OK && count <= FTDI_MAX_DEVICES)
            status = ft.getList(nodes, &count);
        fprintf(out, "list %lu %lu ", status, count);
        for (DWORD i = 0; status == FTDI_OK && i < count && i < FTDI_MAX_DEVICES; ++i)
            fprintf(out, "%s%.16s", i ? "," : "", (const char *)nodes + i * FTDI_NODE_BYTES + FTDI_NODE_SERIAL);
        fputs("\n", out);
    } else if (strcmp(verb, "open") == 0 && first) {
        snprintf(serial, serialSize, "%s", first);
        fprintf(out, "open %lu\n", openSerial(serial, second ? (DWORD)atol(second) : 0, handle));
    } else if (strcmp(verb, "baud") == 0 && first) {
        fprintf(out, "baud %lu\n", ft.setBaudRate(*handle, (ULONG)atol(first)));
    } else if (strcmp(verb, "write") == 0 && first) {
        status = ft.write(*handle, buffer, parseHex(first, buffer, sizeof buffer), &n);
        fprintf(out, "write %lu %lu\n", status, n);
    } else if (strcmp(verb, "read") == 0 && first && second) {
        DWORD want = (DWORD)atol(first);
        if (want > sizeof buffer)
            want = sizeof buffer;
        ft.setTimeouts(*handle, (ULONG)atol(second), 1000);
        LARGE_INTEGER start = now();
        status = ft.read(*handle, buffer, want, &n);
        fprintf(out, "read %lu ", status);
        writeHex(out, buffer, n);
        fprintf(out, " %.0f\n", microsecondsSince(start) / 1000);
    } else if (strcmp(verb, "close") == 0) {
        fprintf(out, "close %lu\n", ft.close(*handle));
    } else if (strcmp(verb, "handle") == 0) {
        fprintf(out, "handle %lu\n", (unsigned long)(ULONG_PTR)*handle);
    } else if (strcmp(verb, "reopen") == 0) {
        ft.close(*handle);
        fprintf(out, "reopen %lu\n", openSerial(serial, 0, handle));
    } else if (strcmp(verb, "echo") == 0 && first && second) {
        DWORD count = (DWORD)atol(first), bytes = (DWORD)atol(second), done = 0;
        double *samples = count ? calloc(count, sizeof *samples) : NULL;
        if (bytes > sizeof buffer)
            bytes = sizeof buffer;
        memset(buffer, 0x42, bytes);
        ft.setTimeouts(*handle, 1000, 1000);
        while (samples && status == FTDI_OK && done < count) {
            LARGE_INTEGER start = now();
            status = ft.write(*handle, buffer, bytes, &n);
            if (status == FTDI_OK)
                status = readAll(*handle, buffer, sizeof buffer, bytes, &n);
            if (status == FTDI_OK && n < bytes)
                status = FTDI_IO_ERROR;
            samples[done++] = microsecondsSince(start);
        }
        if (samples)
            qsort(samples, done, sizeof *samples, compareDoubles);
        fprintf(out, "echo %lu %.1f %.1f\n", status, done ? samples[done / 2] : 0.0,
                done ? samples[done * 99 / 100] : 0.0);
        free(samples);
    } else if (strcmp(verb, "send") == 0 && first) {
        DWORD total = (DWORD)atol(first), sent = 0;
        memset(buffer, 0x5a, sizeof buffer);
        LARGE_INTEGER start = now();
        while (sent < total && status == FTDI_OK) {
            DWORD piece = total - sent < sizeof buffer ? total - sent : sizeof buffer;
            status = ft.write(*handle, buffer, piece, &n);
            sent += n;
            if (n < piece)
                break;
        }
        fprintf(out, "send %lu %lu %.0f\n", status, sent, microsecondsSince(start));
    } else if (strcmp(verb, "receive") == 0 && first) {
        DWORD total = (DWORD)atol(first);
        ft.setTimeouts(*handle, 2000, 1000);
        LARGE_INTEGER start = now();
        status = readAll(*handle, buffer, sizeof buffer, total, &n);
        fprintf(out, "receive %lu %lu %.0f\n", status, n, microsecondsSince(start));
    } else {
        return FALSE;
    }
    return TRUE;
}

/* The steps of ORVANE_STANDIN_FTDI_SCRIPT are separated by ";". Each result
 * line reaches the file at once, so a test can act between steps. */
static int runFtdi(void)
{
    const char *script = getenv("ORVANE_STANDIN_FTDI_SCRIPT");
    FILE *out = openReport(L"ORVANE_STANDIN_FTDI_OUT");
    char serial[64] = "", *steps, *context = NULL;
    void *handle = NULL;
    int result = 0;

    if (!out)
        return 5;
    if (!loadFtdi()) {
        fputs("load failed\n", out);
        fclose(out);
        return 6;
    }
    steps = _strdup(script ? script : "");
    for (char *step = strtok_s(steps, ";", &context); step && !result; step = strtok_s(NULL, ";", &context)) {
        while (*step == ' ')
            ++step;
        if (!runStep(out, step, &handle, serial, sizeof serial)) {
            fprintf(out, "unknown step\n");
            result = 2;
        }
        fflush(out);
    }
    free(steps);
    return fclose(out) == 0 ? result : 5;
}

/* --- filedialog ------------------------------------------------------------ */

/* The system's open dialog and its interface; ole32 is loaded at run time,
 * so the program keeps linking only what every stand-in links. */
static const CLSID kFileOpenDialog = {0xdc1c5a9c, 0xe88a, 0x4dde, {0xa5, 0xa1, 0x60, 0xf8, 0x2a, 0x20, 0xae, 0xf7}};
static const IID kIFileOpenDialog = {0xd57c7288, 0xd4ad, 0x4768, {0xbe, 0x02, 0x9d, 0x96, 0x95, 0x32, 0xd9, 0x60}};

typedef HRESULT(WINAPI *CoInitializeExFn)(void *, DWORD);
typedef HRESULT(WINAPI *CoCreateInstanceFn)(REFCLSID, IUnknown *, DWORD, REFIID, void **);
typedef void(WINAPI *CoTaskMemFreeFn)(void *);

static HRESULT chooseFile(wchar_t *path, size_t size)
{
    HMODULE ole = LoadLibraryW(L"ole32.dll");
    CoInitializeExFn coInitializeEx = ole ? (CoInitializeExFn)(void (*)(void))GetProcAddress(ole, "CoInitializeEx") : NULL;
    CoCreateInstanceFn coCreateInstance =
        ole ? (CoCreateInstanceFn)(void (*)(void))GetProcAddress(ole, "CoCreateInstance") : NULL;
    CoTaskMemFreeFn coTaskMemFree = ole ? (CoTaskMemFreeFn)(void (*)(void))GetProcAddress(ole, "CoTaskMemFree") : NULL;
    IFileOpenDialog *dialog = NULL;
    IShellItem *item = NULL;
    wchar_t *name = NULL;
    HRESULT hr;

    if (!coInitializeEx || !coCreateInstance || !coTaskMemFree)
        return HRESULT_FROM_WIN32(GetLastError());
    hr = coInitializeEx(NULL, COINIT_APARTMENTTHREADED);
    if (FAILED(hr))
        return hr;
    hr = coCreateInstance(&kFileOpenDialog, NULL, CLSCTX_INPROC_SERVER, &kIFileOpenDialog, (void **)&dialog);
    if (SUCCEEDED(hr))
        hr = IFileOpenDialog_Show(dialog, NULL);
    if (SUCCEEDED(hr))
        hr = IFileOpenDialog_GetResult(dialog, &item);
    if (SUCCEEDED(hr))
        hr = IShellItem_GetDisplayName(item, SIGDN_FILESYSPATH, &name);
    if (SUCCEEDED(hr))
        swprintf(path, size, L"%ls", name);
    coTaskMemFree(name);
    if (item)
        IShellItem_Release(item);
    if (dialog)
        IFileOpenDialog_Release(dialog);
    return hr;
}

static int runFileDialog(void)
{
    FILE *out = openReport(L"ORVANE_STANDIN_FILEDIALOG_OUT");
    wchar_t path[MAX_PATH * 4];
    char line[sizeof path * 2];

    if (!out)
        return 5;
    const HRESULT hr = chooseFile(path, sizeof path / sizeof path[0]);
    if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED))
        fputs("cancelled\n", out);
    else if (FAILED(hr))
        fprintf(out, "error 0x%08lx\n", (unsigned long)hr);
    else if (WideCharToMultiByte(CP_UTF8, 0, path, -1, line, sizeof line, NULL, NULL))
        fprintf(out, "%s\n", line);
    return fclose(out) == 0 ? 0 : 5;
}

int main(int argc, char **argv)
{
    const char *mode = getenv("ORVANE_STANDIN_NSP_MODE");
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--mode=", 7) == 0)
            mode = argv[i] + 7;
    }
    if (!mode || !*mode) {
        puts("Stand-in for a Haltech program");
        return 0;
    }
    if (strcmp(mode, "env") == 0) {
        int failed = dumpEnvironment();
        if (failed)
            return failed;
        return runWindow();
    }
    if (strcmp(mode, "ftdi") == 0)
        return runFtdi();
    if (strcmp(mode, "filedialog") == 0)
        return runFileDialog();
    if (strcmp(mode, "ignore-close") == 0)
        ignoreClose = TRUE;
    else if (strcmp(mode, "window-filedialog") == 0)
        dialogFromWindow = TRUE;
    else if (strcmp(mode, "window") != 0) {
        fprintf(stderr, "unknown stand-in mode: %s\n", mode);
        return 2;
    }
    return runWindow();
}
