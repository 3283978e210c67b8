/*
 * cvn-keepalive: a windowless process that keeps the workspace's runtime
 * alive for as long as the host holds our standard input open. It writes
 * nothing and opens nothing; it only waits, and every wait blocks, so it
 * uses no processor time.
 */
#include <windows.h>
#include <string.h>

#define CVN_STDIN_BUFFER_BYTES 64

static const char cvn_watch_stdin_flag[] = "--watch-stdin";

/* A plain substring test: the host passes the flag alone, and no other
 * argument means anything to us. */
static BOOL cvn_has_watch_flag(const char *cmdline)
{
    return cmdline != NULL && strstr(cmdline, cvn_watch_stdin_flag) != NULL;
}

/* Reads and discards until the writer closes its end; a failed read counts
 * as the end of input. */
static void cvn_drain_until_end(HANDLE input)
{
    char buffer[CVN_STDIN_BUFFER_BYTES];
    DWORD got;

    for (;;)
    {
        got = 0;
        if (!ReadFile(input, buffer, sizeof(buffer), &got, NULL) || got == 0)
            return;
    }
}

/* Nothing ever signals the event: the process stays until it is terminated. */
static void cvn_wait_without_end(void)
{
    HANDLE never = CreateEventW(NULL, TRUE, FALSE, NULL);

    if (never == NULL)
    {
        Sleep(INFINITE);
        return;
    }
    WaitForSingleObject(never, INFINITE);
    CloseHandle(never);
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR cmdline, int show)
{
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);

    (void)instance;
    (void)previous;
    (void)show;

    if (input == NULL || input == INVALID_HANDLE_VALUE)
    {
        cvn_wait_without_end();
        return 0;
    }
    /* Without the flag a pipe still means a host that will close it. */
    if (cvn_has_watch_flag(cmdline) || GetFileType(input) == FILE_TYPE_PIPE)
    {
        cvn_drain_until_end(input);
        return 0;
    }
    cvn_wait_without_end();
    return 0;
}
