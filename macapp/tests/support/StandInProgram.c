/* A Windows program that stands in for the maker's software in tests. By
 * default it prints one line and exits. ORVANE_STANDIN_NSP_MODE (or the
 * flag "--mode=<mode>") makes it play NSP for the session's tests:
 *   window        shows a top-level window titled "Haltech NSP" until closed;
 *   ignore-close  the same window, which ignores WM_CLOSE;
 *   env           writes its environment, one NAME=value line each in UTF-8,
 *                 to the file named by ORVANE_STANDIN_NSP_ENV_OUT, then
 *                 goes on as "window". */
#include <windows.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

static BOOL ignoreClose;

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
    if (strcmp(mode, "ignore-close") == 0)
        ignoreClose = TRUE;
    else if (strcmp(mode, "window") != 0) {
        fprintf(stderr, "unknown stand-in mode: %s\n", mode);
        return 2;
    }
    return runWindow();
}
