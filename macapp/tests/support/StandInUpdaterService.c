/* A minimal Windows service that stands in for the ECU maker's updater
 * service in tests: it reports running once started and stops on request.
 * Arguments on its registered command line choose a variant:
 *   --never-start      stays "start pending" until stopped;
 *   --stop-after=<ms>  runs, then stops by itself after that long. */
#include <windows.h>
#include <stdlib.h>
#include <string.h>

static SERVICE_STATUS_HANDLE status_handle;
static SERVICE_STATUS status;
static HANDLE stop_event;
static BOOL never_start;
static DWORD stop_after_ms = INFINITE;

static void report(DWORD state)
{
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
    status.dwWin32ExitCode = NO_ERROR;
    SetServiceStatus(status_handle, &status);
}

static DWORD WINAPI control_handler(DWORD control, DWORD type, void *data, void *context)
{
    (void)type; (void)data; (void)context;
    if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
        report(SERVICE_STOP_PENDING);
        SetEvent(stop_event);
    }
    return NO_ERROR;
}

static void WINAPI service_main(DWORD argc, LPWSTR *argv)
{
    (void)argc; (void)argv;
    status_handle = RegisterServiceCtrlHandlerExW(L"NexusUpdaterAWS", control_handler, NULL);
    if (!status_handle)
        return;
    stop_event = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (never_start) {
        report(SERVICE_START_PENDING);
        WaitForSingleObject(stop_event, INFINITE);
    } else {
        report(SERVICE_RUNNING);
        WaitForSingleObject(stop_event, stop_after_ms);
    }
    report(SERVICE_STOPPED);
}

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--never-start") == 0)
            never_start = TRUE;
        else if (strncmp(argv[i], "--stop-after=", 13) == 0)
            stop_after_ms = (DWORD)strtoul(argv[i] + 13, NULL, 10);
    }
    static SERVICE_TABLE_ENTRYW table[] = {
        { (LPWSTR)L"NexusUpdaterAWS", service_main },
        { NULL, NULL },
    };
    return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
