/* Stands in for the ECU maker's updater tool in tests. It replays the script
 * kept beside it (its own path with ".script" in place of ".exe"), one
 * command a line:
 *   out <text>      writes the text and a line feed to standard output
 *   err <text>      the same on standard error
 *   raw <text>      writes the text with no line feed
 *   burst <bytes>   writes that many bytes of short event lines
 *   sleep <ms>      waits
 *   await-abort     waits until "abort" arrives on standard input, then
 *                   writes {"event":"aborted","ok":true} and exits 0; with
 *                   "ignore-abort" earlier in the script it reads the line
 *                   and goes on waiting for ever
 *   exit <code>     ends with that exit code
 * The end of the script exits 0. */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void writeAll(HANDLE handle, const char *bytes, DWORD size)
{
    DWORD written;
    while (size > 0 && WriteFile(handle, bytes, size, &written, NULL) && written > 0) {
        bytes += written;
        size -= written;
    }
}

static void writeLine(HANDLE handle, const char *text)
{
    writeAll(handle, text, (DWORD)strlen(text));
    writeAll(handle, "\n", 1);
}

static void burst(long bytes)
{
    static const char line[] = "{\"event\":\"status\",\"state\":\"burst\"}\n";
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    char *block = malloc((size_t)bytes);
    if (!block)
        return;
    for (long i = 0; i < bytes; ++i)
        block[i] = line[i % (long)(sizeof line - 1)];
    writeAll(out, block, (DWORD)bytes);
    free(block);
}

/* Reads standard input a line at a time until a line reads "abort". */
static int awaitAbortLine(void)
{
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    char line[256];
    size_t used = 0;
    char c;
    DWORD got;
    while (ReadFile(in, &c, 1, &got, NULL) && got == 1) {
        if (c == '\n') {
            line[used] = 0;
            if (strncmp(line, "abort", 5) == 0)
                return 1;
            used = 0;
        } else if (used + 1 < sizeof line) {
            line[used++] = c;
        }
    }
    return 0;
}

int main(void)
{
    char path[MAX_PATH + 16];
    DWORD length = GetModuleFileNameA(NULL, path, MAX_PATH);
    if (length < 4)
        return 90;
    strcpy(path + length - 4, ".script");
    FILE *script = fopen(path, "rb");
    if (!script)
        return 91;

    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    int ignoreAbort = 0;
    char command[4096];
    while (fgets(command, sizeof command, script)) {
        command[strcspn(command, "\r\n")] = 0;
        const char *argument = strchr(command, ' ');
        argument = argument ? argument + 1 : "";
        if (strncmp(command, "out ", 4) == 0) {
            writeLine(out, argument);
        } else if (strncmp(command, "err ", 4) == 0) {
            writeLine(err, argument);
        } else if (strncmp(command, "raw ", 4) == 0) {
            writeAll(out, argument, (DWORD)strlen(argument));
        } else if (strncmp(command, "burst ", 6) == 0) {
            burst(atol(argument));
        } else if (strncmp(command, "sleep ", 6) == 0) {
            Sleep((DWORD)atol(argument));
        } else if (strcmp(command, "ignore-abort") == 0) {
            ignoreAbort = 1;
        } else if (strcmp(command, "await-abort") == 0) {
            int answered = awaitAbortLine();
            if (ignoreAbort || !answered) {
                for (;;)
                    Sleep(1000);
            }
            writeLine(out, "{\"event\":\"aborted\",\"ok\":true}");
            return 0;
        } else if (strncmp(command, "exit ", 5) == 0) {
            return atoi(argument);
        }
    }
    return 0;
}
