/*
 * Starts cvn-keepalive the way only a Windows parent can (no standard-input
 * handle at all, or a Windows pipe) and reports what became of it, with its
 * full 32-bit exit code: "running" when it was still there after the wait
 * (it is then terminated), else "exited <code>".
 * Usage: keepalive-probe.exe <cvn-keepalive.exe> no-stdin|pipe|pipe-after-data
 */
#include <windows.h>
#include <stdio.h>
#include <string.h>

#define PROBE_WAIT_MS 3000

int main(int argc, char **argv)
{
    STARTUPINFOA startup;
    PROCESS_INFORMATION child;
    SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), NULL, TRUE};
    HANDLE readEnd = NULL, writeEnd = NULL;
    char cmdline[MAX_PATH * 2];
    DWORD code = 0, written = 0;
    BOOL usePipe;

    if (argc != 3)
    {
        fprintf(stderr, "usage: keepalive-probe.exe <cvn-keepalive.exe> no-stdin|pipe|pipe-after-data\n");
        return 2;
    }
    usePipe = strncmp(argv[2], "pipe", 4) == 0;
    if (usePipe)
    {
        if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0))
            return 3;
        /* The write end stays ours alone, as the host's does. */
        SetHandleInformation(writeEnd, HANDLE_FLAG_INHERIT, 0);
    }

    memset(&startup, 0, sizeof(startup));
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = readEnd;
    startup.hStdOutput = NULL;
    startup.hStdError = NULL;
    snprintf(cmdline, sizeof(cmdline), "\"%s\" --watch-stdin", argv[1]);
    if (!CreateProcessA(NULL, cmdline, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &child))
    {
        fprintf(stderr, "CreateProcess failed: %lu\n", GetLastError());
        return 4;
    }
    if (usePipe)
    {
        CloseHandle(readEnd);
        if (strcmp(argv[2], "pipe-after-data") == 0)
            WriteFile(writeEnd, "some bytes\n", 11, &written, NULL);
        Sleep(500);
        CloseHandle(writeEnd);
    }

    if (WaitForSingleObject(child.hProcess, PROBE_WAIT_MS) == WAIT_TIMEOUT)
    {
        printf("running\n");
        TerminateProcess(child.hProcess, 1);
    }
    else
    {
        GetExitCodeProcess(child.hProcess, &code);
        printf("exited %lu\n", code);
    }
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    return 0;
}
