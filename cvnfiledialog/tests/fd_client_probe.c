/*
 * Runs one request of the DLL's client for the host-side tests: builds the
 * golden record named on the command line, asks the configured host and
 * prints what came back, one "key=value" line each, paths as hexadecimal
 * UTF-16 units so no console code page gets in the way.
 */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "cvn_fd_client.h"
#include "fd_golden_requests.h"

int main(int argc, char **argv)
{
    const cvn_fd_request_view *view;
    cvn_dialog_request request;
    cvn_dialog_response response;
    DWORD started, elapsed;
    UINT32 i;
    const WCHAR *unit;

    if (argc != 2 || !(view = fd_golden_request(argv[1]))) {
        fprintf(stderr, "usage: fd-client-probe <golden request name>\n");
        return 2;
    }
    memset(&request, 0, sizeof(request));
    request.kind = view->kind;
    request.title = (const WCHAR *)view->title;
    request.okLabel = (const WCHAR *)view->okLabel;
    request.fileName = (const WCHAR *)view->fileName;
    request.defaultExt = (const WCHAR *)view->defaultExt;
    request.initialDir = (const WCHAR *)view->initialDir;
    request.allowMultiSelect = view->allowMultiSelect;
    request.promptOverwrite = view->promptOverwrite;
    request.showHidden = view->showHidden;
    request.filters = (const COMDLG_FILTERSPEC *)view->filters;
    request.filterCount = view->filterCount;
    request.filterIndex = view->filterIndex;

    printf("configured=%d\n", cvn_fd_env_configured());
    started = GetTickCount();
    cvn_fd_request_native(&request, &response);
    elapsed = GetTickCount() - started;
    printf("status=%d count=%u index=%u has=%u ms=%lu\n", (int)response.status, (unsigned)response.count,
           (unsigned)response.filterIndex, (unsigned)response.hasFilterIndex, (unsigned long)elapsed);
    printf("typeindex=%u\n", cvn_fd_type_index_from_answer(&response, request.filterCount, 1));
    for (i = 0; i < response.count; i++) {
        printf("path=");
        for (unit = response.paths[i]; *unit; unit++)
            printf("%04x", (unsigned)*unit);
        printf("\n");
    }
    cvn_dialog_response_free(&response);
    if (response.paths || response.count)
        printf("free left paths\n");
    fflush(stdout);
    return 0;
}
