/*
 * The DLL's side of the file-dialog exchange with the host: one loopback TCP
 * connection per dialog, one JSON request line out, one JSON answer line back.
 * Every failure leaves status 0 ("no usable answer"), on which the dialog
 * object falls back to Wine's own dialog.
 */
#ifndef CVN_FD_CLIENT_H
#define CVN_FD_CLIENT_H

#include <windows.h>
#include <shobjidl.h>

typedef struct cvn_dialog_request {
    const char *kind; /* "open", "save" or "folder"; NULL counts as "open" */
    const WCHAR *title;
    const WCHAR *okLabel;
    const WCHAR *fileName;
    const WCHAR *defaultExt;
    const WCHAR *initialDir;
    BYTE allowMultiSelect;
    BYTE promptOverwrite;
    BYTE showHidden;
    const COMDLG_FILTERSPEC *filters; /* borrowed from the dialog object */
    UINT32 filterCount;
    UINT32 filterIndex; /* 0-based */
} cvn_dialog_request;

enum {
    CVN_FD_STATUS_NONE = 0,      /* no usable answer: fall back */
    CVN_FD_STATUS_OK = 1,
    CVN_FD_STATUS_CANCELLED = 2,
    CVN_FD_STATUS_OTHER = 3
};

typedef struct cvn_dialog_response {
    INT32 status;
    WCHAR **paths; /* each path and the array on the process heap */
    UINT32 count;
    UINT32 filterIndex; /* 0-based, as the host sent it */
    BYTE hasFilterIndex;
} cvn_dialog_response;

/* Nonzero when the port and the token are configured (and, on this platform,
 * the host is a loopback address). */
int cvn_fd_env_configured(void);
/* The whole exchange; blocks until the host answers or the connection ends. */
void cvn_fd_request_native(const cvn_dialog_request *request, cvn_dialog_response *response);
/* Frees the paths and the array; keeps status and filter index. NULL is fine. */
void cvn_dialog_response_free(cvn_dialog_response *response);
/* Debug log, on only when CVN_FILEDIALOG_DEBUG is set and does not start with "0". */
void cvn_fd_log(const char *format, ...);
/* The 1-based file-type index an answer selects among `filterCount` types:
 * the answer's 0-based index plus 1, kept within 1..filterCount; `fallback`
 * (at least 1) when the answer carried no index or there are no types. */
UINT cvn_fd_type_index_from_answer(const cvn_dialog_response *response, UINT filterCount, UINT fallback);

#endif
