/*
 * The file open and save dialog object. It records NSP's settings and, on
 * Show, asks the host for a native panel; whenever the host gives no usable
 * answer, Wine's own dialog from comdlg32 does the work with the same
 * settings, so NSP always gets a working dialog.
 */
#define COBJMACROS
#define CONST_VTABLE
#include <windows.h>
#include <shobjidl.h>

#include <stddef.h>
#include <string.h>
#include <wchar.h>

#include "cvn_fd_client.h"
#include "cvn_file_dialog.h"
#include "cvn_shell_item.h"

/* What a cancelled dialog returns, as Windows' own dialogs do. */
#define HRESULT_CANCELLED HRESULT_FROM_WIN32(ERROR_CANCELLED)

/* An open dialog starts out wanting an existing path and file. fd_SetOptions replaces the whole
   mask, so a caller that wants to keep these defaults reads them with fd_GetOptions first and adds
   its own flags. */
static const FILEOPENDIALOGOPTIONS kOpenDefaultOptions = FOS_PATHMUSTEXIST | FOS_FILEMUSTEXIST;
/* FOS_OVERWRITEPROMPT is what fill_request turns into promptOverwrite, so a new save dialog
   requests the prompt until NSP sets options without that flag. */
static const FILEOPENDIALOGOPTIONS kSaveDefaultOptions = FOS_NOREADONLYRETURN | FOS_PATHMUSTEXIST | FOS_OVERWRITEPROMPT;

/* One advised listener. The sink pointer holds a reference from fd_Advise until fd_Unadvise or the
   last fd_Release; after fd_Unadvise the entry stays in the array as a hole with a NULL sink and
   cookie 0. */
typedef struct event_sink {
    IFileDialogEvents *sink;
    DWORD cookie;
} event_sink;

/* The COM object behind both dialog classes. Setters store owned copies of NSP's values, Show
   lends them to the host request or hands them to Wine's dialog, and the result getters answer
   from results. Nothing but ref is changed atomically, so calls on one dialog have to come one at
   a time. */
typedef struct file_dialog {
    /* Both classes share IFileDialog's slots, so the three interfaces are one pointer. */
    union {
        IFileDialog IFileDialog_iface;
        IFileOpenDialog IFileOpenDialog_iface;
        IFileSaveDialog IFileSaveDialog_iface;
    };
    LONG ref;
    /* Fixed at creation: it picks the vtable, the default options, the interface fd_QueryInterface
       grants and the Wine class the fallback creates. */
    BYTE is_save;
    FILEOPENDIALOGOPTIONS options;
    /* The strings from here to default_folder are owned copies on the process heap. NULL means not
       set or not copied, and the fallback then skips that setting. */
    WCHAR *title;
    WCHAR *ok_label;
    /* Used by the fallback alone; fill_request does not pass it to the host. */
    WCHAR *file_name_label;
    WCHAR *file_name;
    WCHAR *default_ext;
    /* Wins over default_folder in the host request and in fd_GetFolder; Wine's dialog is given
       both. */
    WCHAR *folder;
    WCHAR *default_folder;
    GUID client_guid;
    /* Tells a GUID the caller set from the zeroed field; only then is it passed to Wine's dialog. */
    BYTE has_client_guid;
    COMDLG_FILTERSPEC *file_types; /* both strings of every entry owned */
    UINT file_type_count;
    UINT file_type_index; /* 1-based */
    /* Paths of the last accepted choice, from the host or from Wine. The strings and the array
       itself are on the process heap. */
    WCHAR **results;
    UINT result_count;
    event_sink *sinks;
    /* Counts slots, holes included, so it does not go down when a sink leaves. */
    UINT sink_count;
    /* Raised by one before each use, so the first cookie is 1 and 0 can mark an empty slot. */
    DWORD last_cookie;
} file_dialog;

/* The two vtables: IFileDialog's 27 slots over IFileDialog, then the slots of
 * the class's own interface. Laid out exactly like the SDK's vtables. */
typedef struct file_open_dialog_vtbl {
    IFileDialogVtbl dialog;
    HRESULT(STDMETHODCALLTYPE *GetResults)(IFileOpenDialog *This, IShellItemArray **ppenum);
    HRESULT(STDMETHODCALLTYPE *GetSelectedItems)(IFileOpenDialog *This, IShellItemArray **ppsai);
} file_open_dialog_vtbl;

typedef struct file_save_dialog_vtbl {
    IFileDialogVtbl dialog;
    HRESULT(STDMETHODCALLTYPE *SetSaveAsItem)(IFileSaveDialog *This, IShellItem *psi);
    HRESULT(STDMETHODCALLTYPE *SetProperties)(IFileSaveDialog *This, IPropertyStore *pStore);
    HRESULT(STDMETHODCALLTYPE *SetCollectedProperties)(IFileSaveDialog *This, IPropertyDescriptionList *pList,
                                                      WINBOOL fAppendDefault);
    HRESULT(STDMETHODCALLTYPE *GetProperties)(IFileSaveDialog *This, IPropertyStore **ppStore);
    HRESULT(STDMETHODCALLTYPE *ApplyProperties)(IFileSaveDialog *This, IShellItem *psi, IPropertyStore *pStore,
                                               HWND hwnd, IFileOperationProgressSink *pSink);
} file_save_dialog_vtbl;

/* cvn_file_dialog_create casts these tables to the SDK's vtable types. If the size or the first
   slot after the shared ones differed, a call would land in the wrong function, so a mismatch
   stops the build. The order of entries inside the tables is not checked here. */
_Static_assert(sizeof(file_open_dialog_vtbl) == sizeof(IFileOpenDialogVtbl), "open vtable layout");
_Static_assert(offsetof(file_open_dialog_vtbl, GetResults) == offsetof(IFileOpenDialogVtbl, GetResults),
               "open vtable layout");
_Static_assert(sizeof(file_save_dialog_vtbl) == sizeof(IFileSaveDialogVtbl), "save vtable layout");
_Static_assert(offsetof(file_save_dialog_vtbl, SetSaveAsItem) == offsetof(IFileSaveDialogVtbl, SetSaveAsItem),
               "save vtable layout");

static const file_open_dialog_vtbl g_open_vtbl;
static const file_save_dialog_vtbl g_save_vtbl;

/* The union puts all three interfaces at one offset, so this helper and the two below compute the
   same address; having three keeps the pointer types checked by the compiler. */
static inline file_dialog *impl_from_IFileDialog(IFileDialog *iface)
{
    return CONTAINING_RECORD(iface, file_dialog, IFileDialog_iface);
}

static inline file_dialog *impl_from_IFileOpenDialog(IFileOpenDialog *iface)
{
    return CONTAINING_RECORD(iface, file_dialog, IFileOpenDialog_iface);
}

static inline file_dialog *impl_from_IFileSaveDialog(IFileSaveDialog *iface)
{
    return CONTAINING_RECORD(iface, file_dialog, IFileSaveDialog_iface);
}

/* Replaces an owned string with a copy of `value`; a failed copy leaves it absent. */
static void replace_string(WCHAR **field, const WCHAR *value)
{
    /* The old string is freed before the copy is made, so value must not point into it. HeapFree
       accepts NULL, which covers a field that was never set. */
    HeapFree(GetProcessHeap(), 0, *field);
    *field = cvn_strdupW(value);
}

/* Leaves the table empty and ready for reuse. fd_SetFileTypes also calls it on a half-built table,
   where a string that could not be copied is simply NULL. */
static void free_filters(file_dialog *dialog)
{
    UINT i;

    for (i = 0; i < dialog->file_type_count; i++) {
        /* COMDLG_FILTERSPEC declares its strings const, but these are the dialog's own copies, so
           the const is cast away to free them. */
        HeapFree(GetProcessHeap(), 0, (WCHAR *)dialog->file_types[i].pszName);
        HeapFree(GetProcessHeap(), 0, (WCHAR *)dialog->file_types[i].pszSpec);
    }
    HeapFree(GetProcessHeap(), 0, dialog->file_types);
    dialog->file_types = NULL;
    dialog->file_type_count = 0;
}

/* Puts the dialog back in the state without results, in which fd_GetResult and
   fd_GetCurrentSelection fail. */
static void free_results(file_dialog *dialog)
{
    UINT i;

    for (i = 0; i < dialog->result_count; i++)
        HeapFree(GetProcessHeap(), 0, dialog->results[i]);
    HeapFree(GetProcessHeap(), 0, dialog->results);
    dialog->results = NULL;
    dialog->result_count = 0;
}

/* The leaf of a Windows path, or the whole path when it has none. */
static const WCHAR *path_leaf(const WCHAR *path)
{
    const WCHAR *backslash = wcsrchr(path, L'\\');

    return backslash && backslash[1] ? backslash + 1 : path;
}

/* Wine's own dialogs live in comdlg32; its class object is kept for the life of the process. */
HRESULT cvn_builtin_comdlg32_get_class_object(REFCLSID clsid, REFIID riid, void **out)
{
    static HMODULE hComdlg;
    static LPFNGETCLASSOBJECT pGetClass;

    /* A failed load or lookup leaves pGetClass NULL, so the next call tries again instead of
       remembering the failure. */
    if (!pGetClass) {
        if (!hComdlg)
            hComdlg = LoadLibraryW(L"comdlg32.dll");
        if (!hComdlg)
            return CLASS_E_CLASSNOTAVAILABLE;
        pGetClass = (LPFNGETCLASSOBJECT)(void *)GetProcAddress(hComdlg, "DllGetClassObject");
        if (!pGetClass)
            return CLASS_E_CLASSNOTAVAILABLE;
    }
    return pGetClass(clsid, riid, out);
}

/* A folder that is not set or cannot be turned into a shell item is passed over, and Wine's dialog
   then chooses its starting place without it. */
static void set_builtin_folder(IFileDialog *builtin, const WCHAR *path, BOOL is_default)
{
    IShellItem *item = NULL;

    if (!path || FAILED(SHCreateItemFromParsingName(path, NULL, &IID_IShellItem, (void **)&item)))
        return;
    if (is_default)
        IFileDialog_SetDefaultFolder(builtin, item);
    else
        IFileDialog_SetFolder(builtin, item);
    IShellItem_Release(item);
}

/* Takes the paths of Wine's multi-selection; FALSE when it gave none. */
static BOOL take_builtin_results(file_dialog *dialog, IFileOpenDialog *builtin)
{
    IShellItemArray *array = NULL;
    IShellItem *item;
    DWORD count = 0, i;
    WCHAR *path;

    if (FAILED(IFileOpenDialog_GetResults(builtin, &array)) || !array)
        return FALSE;
    /* Expects results to be empty, as run_builtin_fallback makes sure with free_results: the
       pointer is overwritten here and paths are added from result_count 0 upwards. */
    if (SUCCEEDED(IShellItemArray_GetCount(array, &count)) && count)
        dialog->results = HeapAlloc(GetProcessHeap(), 0, count * sizeof(*dialog->results));
    /* Items without a path are skipped and the rest close up: if the second of three fails,
       results holds two paths and result_count is 2. A failed allocation or a count of 0 ends the
       loop before its first round. */
    for (i = 0; dialog->results && i < count; i++) {
        item = NULL;
        if (FAILED(IShellItemArray_GetItemAt(array, i, &item)) || !item)
            continue;
        path = cvn_shell_item_to_path(item);
        IShellItem_Release(item);
        if (path)
            dialog->results[dialog->result_count++] = path;
    }
    IShellItemArray_Release(array);
    /* With no usable path the array is dropped, so that take_builtin_result can store its own
       without leaking this one. */
    if (!dialog->result_count)
        free_results(dialog);
    return dialog->result_count != 0;
}

/* The single-choice counterpart, also tried when the multi-selection gave nothing. It too expects
   empty results, and any failure leaves them empty. */
static void take_builtin_result(file_dialog *dialog, IFileDialog *builtin)
{
    IShellItem *item = NULL;
    WCHAR *path;

    if (FAILED(IFileDialog_GetResult(builtin, &item)) || !item)
        return;
    path = cvn_shell_item_to_path(item);
    IShellItem_Release(item);
    if (!path)
        return;
    dialog->results = HeapAlloc(GetProcessHeap(), 0, sizeof(*dialog->results));
    if (!dialog->results) {
        /* The path has no owner until it is stored in results, so it has to be freed here. */
        HeapFree(GetProcessHeap(), 0, path);
        return;
    }
    dialog->results[0] = path;
    dialog->result_count = 1;
}

/* Runs Wine's own dialog with this dialog's settings and takes its results. */
static HRESULT run_builtin_fallback(file_dialog *dialog, HWND owner)
{
    IClassFactory *factory = NULL;
    IFileDialog *builtin = NULL;
    UINT index = 0;
    HRESULT hr;

    cvn_fd_log("Falling back to Wine builtin comdlg32.dll (%s)", dialog->is_save ? "save" : "open");
    /* Asking comdlg32 directly, not through COM activation, means the registered server for the
       class plays no part and Wine's own object comes back. */
    hr = cvn_builtin_comdlg32_get_class_object(dialog->is_save ? &CLSID_FileSaveDialog : &CLSID_FileOpenDialog,
                                           &IID_IClassFactory, (void **)&factory);
    if (FAILED(hr))
        return hr;
    hr = IClassFactory_CreateInstance(factory, NULL, dialog->is_save ? &IID_IFileSaveDialog : &IID_IFileOpenDialog,
                                      (void **)&builtin);
    IClassFactory_Release(factory);
    if (FAILED(hr))
        return hr;

    /* The setters' return values are not checked: a setting Wine's dialog refuses costs that one
       setting and not the whole dialog. */
    IFileDialog_SetOptions(builtin, dialog->options);
    if (dialog->title)
        IFileDialog_SetTitle(builtin, dialog->title);
    if (dialog->ok_label)
        IFileDialog_SetOkButtonLabel(builtin, dialog->ok_label);
    if (dialog->file_name_label)
        IFileDialog_SetFileNameLabel(builtin, dialog->file_name_label);
    if (dialog->file_name)
        IFileDialog_SetFileName(builtin, dialog->file_name);
    if (dialog->default_ext)
        IFileDialog_SetDefaultExtension(builtin, dialog->default_ext);
    if (dialog->has_client_guid)
        IFileDialog_SetClientGuid(builtin, &dialog->client_guid);
    /* Wine's dialog copies the table, so it is lent rather than copied again. */
    if (dialog->file_type_count) {
        IFileDialog_SetFileTypes(builtin, dialog->file_type_count, dialog->file_types);
        /* The index counts into the table, so it is set after the table it refers to. */
        IFileDialog_SetFileTypeIndex(builtin, dialog->file_type_index);
    }
    set_builtin_folder(builtin, dialog->default_folder, TRUE);
    set_builtin_folder(builtin, dialog->folder, FALSE);

    hr = IFileDialog_Show(builtin, owner);
    /* A cancel in Wine's dialog arrives here as a failure code and is passed on unchanged. The
       results and type index of an earlier Show stay as they were, since nothing has been replaced
       yet. */
    if (FAILED(hr)) {
        IFileDialog_Release(builtin);
        return hr;
    }

    /* Positions start at 1, so a 0 is no answer and the old index is kept. */
    if (SUCCEEDED(IFileDialog_GetFileTypeIndex(builtin, &index)) && index)
        dialog->file_type_index = index;
    free_results(dialog);
    /* The cast holds because CreateInstance was asked for IID_IFileOpenDialog whenever is_save is
       0. A save dialog skips this and takes its single result below, whatever its options say. */
    if (!dialog->is_save && (dialog->options & FOS_ALLOWMULTISELECT)
        && take_builtin_results(dialog, (IFileOpenDialog *)builtin)) {
        IFileDialog_Release(builtin);
        return hr;
    }
    take_builtin_result(dialog, builtin);
    IFileDialog_Release(builtin);
    return hr;
}

/* Bundles both pointers because a thread procedure takes one argument. They point into fd_Show's
   stack frame, so the worker must not outlive that call. */
typedef struct dialog_exchange {
    const cvn_dialog_request *request;
    cvn_dialog_response *response;
} dialog_exchange;

/* Runs the host request away from the caller's thread. The outcome travels in the response, which
   fd_Show reads only after this thread has ended, so it needs no lock. */
static DWORD WINAPI dialog_worker_thread(void *arg)
{
    dialog_exchange *exchange = arg;

    cvn_fd_request_native(exchange->request, exchange->response);
    return 0;
}

/* Keeps the caller's windows alive while the host shows its panel. A quit
 * message is held back and posted again once the worker has ended: posted
 * again at once, it would wake the wait over and over and spin the
 * processor for as long as the panel is open. */
static void pump_messages_until_ended(HANDLE thread)
{
    BOOL quit = FALSE;
    int quit_code = 0;
    DWORD wait;
    MSG msg;

    for (;;) {
        /* With one handle, WAIT_OBJECT_0 means the worker has ended and WAIT_OBJECT_0 + 1 means
           messages are waiting; other values mean the wait itself failed. */
        wait = MsgWaitForMultipleObjects(1, &thread, FALSE, INFINITE, QS_ALLINPUT);
        if (wait == WAIT_OBJECT_0)
            break;
        if (wait != WAIT_OBJECT_0 + 1) {
            /* The request lives in Show's frame: never leave before the worker has ended. */
            WaitForSingleObject(thread, INFINITE);
            break;
        }
        /* The queue is emptied before the next wait. MsgWaitForMultipleObjects wakes for newly
           arrived input, so messages already seen but left behind could sit there until something
           else came in. */
        while (PeekMessageW(&msg, NULL, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                quit = TRUE;
                quit_code = (int)msg.wParam;
                continue;
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    if (quit)
        PostQuitMessage(quit_code);
}

/* Lends pointers and copies nothing: the strings and the filter table still belong to the dialog
   and have to stay unchanged until the request has been answered. Fields not set below stay 0 or
   NULL from the memset. */
static void fill_request(const file_dialog *dialog, cvn_dialog_request *request)
{
    memset(request, 0, sizeof(*request));
    /* The save class is tested first, so FOS_PICKFOLDERS does not change the kind of a save
       dialog. */
    if (dialog->is_save)
        request->kind = "save";
    else if (dialog->options & FOS_PICKFOLDERS)
        request->kind = "folder";
    else
        request->kind = "open";
    request->title = dialog->title;
    request->okLabel = dialog->ok_label;
    request->fileName = dialog->file_name;
    request->defaultExt = dialog->default_ext;
    request->initialDir = dialog->folder ? dialog->folder : dialog->default_folder;
    request->allowMultiSelect = !dialog->is_save && (dialog->options & FOS_ALLOWMULTISELECT);
    request->promptOverwrite = dialog->is_save && (dialog->options & FOS_OVERWRITEPROMPT);
    request->showHidden = (dialog->options & FOS_FORCESHOWHIDDEN) != 0;
    request->filters = dialog->file_types;
    request->filterCount = dialog->file_type_count;
    /* The dialog counts types from 1 and the request from 0, so type 3 goes out as 2. A stored 0
       goes out as 0 instead of wrapping round to the largest UINT. */
    request->filterIndex = dialog->file_type_index ? dialog->file_type_index - 1 : 0;
}

/* Takes the host's chosen paths as the new results and tells the advised sinks. */
static HRESULT accept_answer(file_dialog *dialog, cvn_dialog_response *response)
{
    IFileDialogEvents *sink;
    UINT i;

    free_results(dialog);
    /* Ownership moves without a copy, so the array and its strings must come from the process
       heap, where free_results will return them. Clearing the response keeps
       cvn_dialog_response_free from reaching paths the dialog now owns. */
    dialog->results = response->paths;
    dialog->result_count = response->count;
    response->paths = NULL;
    response->count = 0;
    /* Worked out from the response, so this has to come before the response is freed. */
    dialog->file_type_index =
        cvn_fd_type_index_from_answer(response, dialog->file_type_count, dialog->file_type_index);
    cvn_dialog_response_free(response);
    /* From here on fd_GetFileName gives the chosen leaf, a.txt for C:\docs\a.txt. Reading
       results[0] relies on fd_Show coming here only with a count above 0. */
    replace_string(&dialog->file_name, path_leaf(dialog->results[0]));

    /* By index: a sink may advise or unadvise from its callback. */
    for (i = 0; i < dialog->sink_count; i++) {
        /* Read again from the dialog in each round, because an fd_Advise inside a callback can
           move the array. Holes keep their place, so no later sink slips past the index. */
        sink = dialog->sinks[i].sink;
        /* S_FALSE is a sink's veto and ends Show as a cancel; other return values, failures
           included, let the choice stand. The results are already stored, so a sink can call
           fd_GetResult to look at the file it is judging. */
        if (sink && IFileDialogEvents_OnFileOk(sink, &dialog->IFileDialog_iface) == S_FALSE)
            return HRESULT_CANCELLED;
    }
    return S_OK;
}

/* Each class grants its own interface and refuses the other's, because the slots after the shared
   ones differ: on a save dialog, a GetResults call would run SetSaveAsItem. IUnknown gets the same
   pointer as the rest, which keeps COM's identity rule. */
static HRESULT STDMETHODCALLTYPE fd_QueryInterface(IFileDialog *iface, REFIID riid, void **out)
{
    file_dialog *dialog = impl_from_IFileDialog(iface);

    if (!out)
        return E_POINTER;
    if (IsEqualIID(riid, &IID_IUnknown) || IsEqualIID(riid, &IID_IModalWindow) || IsEqualIID(riid, &IID_IFileDialog)
        || (dialog->is_save && IsEqualIID(riid, &IID_IFileSaveDialog))
        || (!dialog->is_save && IsEqualIID(riid, &IID_IFileOpenDialog))) {
        IFileDialog_AddRef(iface);
        *out = iface;
        return S_OK;
    }
    *out = NULL;
    return E_NOINTERFACE;
}

static ULONG STDMETHODCALLTYPE fd_AddRef(IFileDialog *iface)
{
    return InterlockedIncrement(&impl_from_IFileDialog(iface)->ref);
}

/* The last reference frees everything the dialog owns and only then lowers g_dll_refs, which
   cvn_file_dialog_create had raised. */
static ULONG STDMETHODCALLTYPE fd_Release(IFileDialog *iface)
{
    file_dialog *dialog = impl_from_IFileDialog(iface);
    ULONG ref = InterlockedDecrement(&dialog->ref);
    UINT i;

    if (ref)
        return ref;
    HeapFree(GetProcessHeap(), 0, dialog->title);
    HeapFree(GetProcessHeap(), 0, dialog->ok_label);
    HeapFree(GetProcessHeap(), 0, dialog->file_name_label);
    HeapFree(GetProcessHeap(), 0, dialog->file_name);
    HeapFree(GetProcessHeap(), 0, dialog->default_ext);
    HeapFree(GetProcessHeap(), 0, dialog->folder);
    HeapFree(GetProcessHeap(), 0, dialog->default_folder);
    free_filters(dialog);
    free_results(dialog);
    for (i = 0; i < dialog->sink_count; i++) {
        /* A hole has already given up its reference in fd_Unadvise. */
        if (dialog->sinks[i].sink)
            IFileDialogEvents_Release(dialog->sinks[i].sink);
    }
    HeapFree(GetProcessHeap(), 0, dialog->sinks);
    HeapFree(GetProcessHeap(), 0, dialog);
    InterlockedDecrement(&g_dll_refs);
    return 0;
}

/* Blocks until there is an outcome: it describes the request, disables the owner, lets a worker
   ask the host while this thread pumps messages, restores the owner, and then turns the status
   into results, a cancel, a fallback or an error. */
static HRESULT STDMETHODCALLTYPE fd_Show(IFileDialog *iface, HWND owner)
{
    file_dialog *dialog = impl_from_IFileDialog(iface);
    cvn_dialog_request request;
    cvn_dialog_response response;
    dialog_exchange exchange = {&request, &response};
    BOOL owner_disabled = FALSE, owner_was_enabled = FALSE;
    HANDLE thread;

    cvn_fd_log("Show(owner=%p) on a %s dialog", (void *)owner, dialog->is_save ? "save" : "open");
    if (!cvn_fd_env_configured())
        return run_builtin_fallback(dialog, owner);

    fill_request(dialog, &request);
    memset(&response, 0, sizeof(response));
    if (owner && IsWindow(owner)) {
        /* EnableWindow returns non-zero when the window was already disabled, so the negation
           records that it was enabled. An owner disabled by something else before Show is
           therefore left disabled afterwards. */
        owner_was_enabled = !EnableWindow(owner, FALSE);
        owner_disabled = TRUE;
    }

    thread = CreateThread(NULL, 0, dialog_worker_thread, &exchange, 0, NULL);
    if (thread) {
        pump_messages_until_ended(thread);
        CloseHandle(thread);
    } else {
        /* Without a thread the request runs right here, and the caller's windows get no messages
           from the pump until it returns. */
        cvn_fd_request_native(&request, &response);
    }

    /* Done before the answer is looked at, so Wine's dialog in the fallback receives the owner in
       its original state, and sinks are called with the owner restored. */
    if (owner_disabled) {
        if (owner_was_enabled)
            EnableWindow(owner, TRUE);
        SetForegroundWindow(owner);
        SetActiveWindow(owner);
    }

    switch (response.status) {
    case CVN_FD_STATUS_CANCELLED:
        cvn_dialog_response_free(&response);
        return HRESULT_CANCELLED;
    case CVN_FD_STATUS_NONE:
        cvn_dialog_response_free(&response);
        return run_builtin_fallback(dialog, owner);
    case CVN_FD_STATUS_OK:
        /* accept_answer frees what remains of the response itself, so this path returns without
           doing so. */
        if (response.count)
            return accept_answer(dialog, &response);
        break;
    default:
        break;
    }
    /* An "ok" without paths, or an error answer, is nothing NSP can use. */
    cvn_dialog_response_free(&response);
    return E_FAIL;
}

/* Replaces the whole table with copies. The old table goes before the arguments are checked, so a
   failing call also leaves the dialog without types; a count of 0 is the way to clear them. */
static HRESULT STDMETHODCALLTYPE fd_SetFileTypes(IFileDialog *iface, UINT count, const COMDLG_FILTERSPEC *types)
{
    file_dialog *dialog = impl_from_IFileDialog(iface);
    COMDLG_FILTERSPEC *table;
    UINT i;

    free_filters(dialog);
    if (!count)
        return S_OK;
    if (!types)
        return E_INVALIDARG;
    table = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, count * sizeof(*table));
    if (!table)
        return E_OUTOFMEMORY;
    dialog->file_types = table;
    for (i = 0; i < count; i++) {
        /* A missing name becomes empty text and a missing pattern becomes *.*, so a finished table
           has no NULL strings. */
        table[i].pszName = cvn_strdupW(types[i].pszName ? types[i].pszName : L"");
        table[i].pszSpec = cvn_strdupW(types[i].pszSpec ? types[i].pszSpec : L"*.*");
        /* Raised before the check so that free_filters covers this entry too: if the second
           entry's pattern cannot be copied, the count is already 2 and both entries are freed. */
        dialog->file_type_count = i + 1;
        if (!table[i].pszName || !table[i].pszSpec) {
            free_filters(dialog);
            return E_OUTOFMEMORY;
        }
    }
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE fd_SetFileTypeIndex(IFileDialog *iface, UINT index)
{
    /* Positions start at 1, so 0 is taken as 1. The value is not compared with file_type_count,
       and the table may also be set later. */
    impl_from_IFileDialog(iface)->file_type_index = index ? index : 1;
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE fd_GetFileTypeIndex(IFileDialog *iface, UINT *index)
{
    if (!index)
        return E_POINTER;
    *index = impl_from_IFileDialog(iface)->file_type_index;
    return S_OK;
}

/* Appends a slot and does not reuse holes. Two calls give cookies 1 and 2; when cookie 1 is then
   withdrawn, the next call gets cookie 3 in the third slot. */
static HRESULT STDMETHODCALLTYPE fd_Advise(IFileDialog *iface, IFileDialogEvents *sink, DWORD *cookie)
{
    file_dialog *dialog = impl_from_IFileDialog(iface);
    size_t bytes = (dialog->sink_count + 1) * sizeof(*dialog->sinks);
    event_sink *sinks;

    if (!sink || !cookie)
        return E_POINTER;
    /* HeapReAlloc needs an existing block, hence HeapAlloc for the first sink. If growing fails,
       the old array is still valid and still the dialog's, because the field is assigned only
       after the check. */
    sinks = dialog->sinks ? HeapReAlloc(GetProcessHeap(), 0, dialog->sinks, bytes)
                          : HeapAlloc(GetProcessHeap(), 0, bytes);
    if (!sinks)
        return E_OUTOFMEMORY;
    dialog->sinks = sinks;
    IFileDialogEvents_AddRef(sink);
    sinks[dialog->sink_count].sink = sink;
    sinks[dialog->sink_count].cookie = ++dialog->last_cookie;
    *cookie = sinks[dialog->sink_count].cookie;
    dialog->sink_count++;
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE fd_Unadvise(IFileDialog *iface, DWORD cookie)
{
    file_dialog *dialog = impl_from_IFileDialog(iface);
    IFileDialogEvents *sink;
    UINT i;

    for (i = 0; i < dialog->sink_count; i++) {
        sink = dialog->sinks[i].sink;
        /* The NULL test keeps a cookie of 0 from matching a hole. */
        if (sink && dialog->sinks[i].cookie == cookie) {
            /* The slot is emptied and not closed up, since accept_answer may be walking the array
               at this moment. It is cleared before Release, which can run the sink's own code. */
            dialog->sinks[i].sink = NULL;
            dialog->sinks[i].cookie = 0;
            IFileDialogEvents_Release(sink);
            return S_OK;
        }
    }
    return E_INVALIDARG;
}

static HRESULT STDMETHODCALLTYPE fd_SetOptions(IFileDialog *iface, FILEOPENDIALOGOPTIONS options)
{
    impl_from_IFileDialog(iface)->options = options;
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE fd_GetOptions(IFileDialog *iface, FILEOPENDIALOGOPTIONS *options)
{
    if (!options)
        return E_POINTER;
    *options = impl_from_IFileDialog(iface)->options;
    return S_OK;
}

/* A NULL item, or one without a path, clears the default folder and still reports success;
   fd_SetFolder does the same for its own field. */
static HRESULT STDMETHODCALLTYPE fd_SetDefaultFolder(IFileDialog *iface, IShellItem *item)
{
    file_dialog *dialog = impl_from_IFileDialog(iface);

    HeapFree(GetProcessHeap(), 0, dialog->default_folder);
    dialog->default_folder = cvn_shell_item_to_path(item);
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE fd_SetFolder(IFileDialog *iface, IShellItem *item)
{
    file_dialog *dialog = impl_from_IFileDialog(iface);

    HeapFree(GetProcessHeap(), 0, dialog->folder);
    dialog->folder = cvn_shell_item_to_path(item);
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE fd_GetFolder(IFileDialog *iface, IShellItem **out)
{
    file_dialog *dialog = impl_from_IFileDialog(iface);
    const WCHAR *folder = dialog->folder ? dialog->folder : dialog->default_folder;

    if (!out)
        return E_POINTER;
    *out = NULL;
    if (!folder)
        return E_FAIL;
    return cvn_shell_item_create(folder, out);
}

/* Answers like fd_GetResult, except that without a result it fails with E_FAIL where fd_GetResult
   gives E_UNEXPECTED. */
static HRESULT STDMETHODCALLTYPE fd_GetCurrentSelection(IFileDialog *iface, IShellItem **out)
{
    file_dialog *dialog = impl_from_IFileDialog(iface);

    if (!out)
        return E_POINTER;
    *out = NULL;
    if (!dialog->result_count)
        return E_FAIL;
    return cvn_shell_item_create(dialog->results[0], out);
}

static HRESULT STDMETHODCALLTYPE fd_SetFileName(IFileDialog *iface, LPCWSTR name)
{
    replace_string(&impl_from_IFileDialog(iface)->file_name, name);
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE fd_GetFileName(IFileDialog *iface, LPWSTR *out)
{
    const WCHAR *name = impl_from_IFileDialog(iface)->file_name;
    size_t bytes;

    if (!out)
        return E_POINTER;
    if (!name)
        name = L"";
    /* The caller frees the string with CoTaskMemFree, so it cannot come from the process heap like
       the stored one. For a.txt this is (5 + 1) * 2 = 12 bytes, terminator included. */
    bytes = (wcslen(name) + 1) * sizeof(WCHAR);
    *out = CoTaskMemAlloc(bytes);
    if (!*out)
        return E_OUTOFMEMORY;
    memcpy(*out, name, bytes);
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE fd_SetTitle(IFileDialog *iface, LPCWSTR title)
{
    replace_string(&impl_from_IFileDialog(iface)->title, title);
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE fd_SetOkButtonLabel(IFileDialog *iface, LPCWSTR label)
{
    replace_string(&impl_from_IFileDialog(iface)->ok_label, label);
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE fd_SetFileNameLabel(IFileDialog *iface, LPCWSTR label)
{
    replace_string(&impl_from_IFileDialog(iface)->file_name_label, label);
    return S_OK;
}

/* Gives the first path only; the others of a multi-selection are reached through fod_GetResults. */
static HRESULT STDMETHODCALLTYPE fd_GetResult(IFileDialog *iface, IShellItem **out)
{
    file_dialog *dialog = impl_from_IFileDialog(iface);

    if (!out)
        return E_POINTER;
    *out = NULL;
    if (!dialog->result_count)
        return E_UNEXPECTED;
    return cvn_shell_item_create(dialog->results[0], out);
}

static HRESULT STDMETHODCALLTYPE fd_AddPlace(IFileDialog *iface, IShellItem *item, FDAP place)
{
    (void)iface, (void)item, (void)place;
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE fd_SetDefaultExtension(IFileDialog *iface, LPCWSTR extension)
{
    replace_string(&impl_from_IFileDialog(iface)->default_ext, extension);
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE fd_Close(IFileDialog *iface, HRESULT result)
{
    (void)iface, (void)result;
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE fd_SetClientGuid(IFileDialog *iface, REFGUID guid)
{
    file_dialog *dialog = impl_from_IFileDialog(iface);

    /* A NULL GUID is ignored and leaves an earlier one in place. */
    if (guid) {
        dialog->client_guid = *guid;
        dialog->has_client_guid = 1;
    }
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE fd_ClearClientData(IFileDialog *iface)
{
    (void)iface;
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE fd_SetFilter(IFileDialog *iface, IShellItemFilter *filter)
{
    (void)iface, (void)filter;
    return S_OK;
}

/* Serves both list getters of the open dialog. The array's items copy the paths, so it stays valid
   when a later Show replaces results or the dialog is released. */
static HRESULT results_array(file_dialog *dialog, IShellItemArray **out)
{
    if (!out)
        return E_POINTER;
    *out = NULL;
    if (!dialog->result_count)
        return E_UNEXPECTED;
    return cvn_shell_item_array_create(dialog->results, dialog->result_count, out);
}

static HRESULT STDMETHODCALLTYPE fod_GetResults(IFileOpenDialog *iface, IShellItemArray **out)
{
    return results_array(impl_from_IFileOpenDialog(iface), out);
}

static HRESULT STDMETHODCALLTYPE fod_GetSelectedItems(IFileOpenDialog *iface, IShellItemArray **out)
{
    return results_array(impl_from_IFileOpenDialog(iface), out);
}

/* Splits the item's path into the proposed name and the starting folder: C:\docs\a.txt sets
   file_name to a.txt and folder to C:\docs. An item without a path changes nothing and still
   reports success. */
static HRESULT STDMETHODCALLTYPE fsd_SetSaveAsItem(IFileSaveDialog *iface, IShellItem *item)
{
    file_dialog *dialog = impl_from_IFileSaveDialog(iface);
    WCHAR *path = cvn_shell_item_to_path(item);
    WCHAR *backslash;

    if (!path)
        return S_OK;
    backslash = wcsrchr(path, L'\\');
    if (backslash && backslash[1]) {
        replace_string(&dialog->file_name, backslash + 1);
        *backslash = 0;
        replace_string(&dialog->folder, path);
    } else {
        /* There is no leaf to split off, so the whole text becomes the name and the folder stays
           as it was. */
        replace_string(&dialog->file_name, path);
    }
    HeapFree(GetProcessHeap(), 0, path);
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE fsd_SetProperties(IFileSaveDialog *iface, IPropertyStore *store)
{
    (void)iface, (void)store;
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE fsd_SetCollectedProperties(IFileSaveDialog *iface, IPropertyDescriptionList *list,
                                                            WINBOOL append_default)
{
    (void)iface, (void)list, (void)append_default;
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE fsd_GetProperties(IFileSaveDialog *iface, IPropertyStore **out)
{
    (void)iface;
    if (out)
        *out = NULL;
    return E_NOTIMPL;
}

static HRESULT STDMETHODCALLTYPE fsd_ApplyProperties(IFileSaveDialog *iface, IShellItem *item, IPropertyStore *store,
                                                     HWND hwnd, IFileOperationProgressSink *sink)
{
    (void)iface, (void)item, (void)store, (void)hwnd, (void)sink;
    return S_OK;
}

/* The initialisers go by position, so this order must match IFileDialogVtbl slot for slot. The
   compiler does not notice a swap of functions with the same signature, such as fd_SetTitle and
   fd_SetOkButtonLabel. */
#define FILE_DIALOG_SLOTS                                                                                              \
    {                                                                                                                  \
        fd_QueryInterface, fd_AddRef, fd_Release, fd_Show, fd_SetFileTypes, fd_SetFileTypeIndex, fd_GetFileTypeIndex, \
            fd_Advise, fd_Unadvise, fd_SetOptions, fd_GetOptions, fd_SetDefaultFolder, fd_SetFolder, fd_GetFolder,     \
            fd_GetCurrentSelection, fd_SetFileName, fd_GetFileName, fd_SetTitle, fd_SetOkButtonLabel,                  \
            fd_SetFileNameLabel, fd_GetResult, fd_AddPlace, fd_SetDefaultExtension, fd_Close, fd_SetClientGuid,        \
            fd_ClearClientData, fd_SetFilter,                                                                          \
    }

static const file_open_dialog_vtbl g_open_vtbl = {
    FILE_DIALOG_SLOTS,
    fod_GetResults,
    fod_GetSelectedItems,
};

static const file_save_dialog_vtbl g_save_vtbl = {
    FILE_DIALOG_SLOTS,
    fsd_SetSaveAsItem,
    fsd_SetProperties,
    fsd_SetCollectedProperties,
    fsd_GetProperties,
    fsd_ApplyProperties,
};

HRESULT cvn_file_dialog_create(BOOL is_save, REFIID riid, void **out)
{
    file_dialog *dialog;
    HRESULT hr;

    /* Zeroed memory is the valid empty state: no strings, filters, results or sinks, and a last
       cookie of 0. */
    dialog = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(*dialog));
    if (!dialog)
        return E_OUTOFMEMORY;
    dialog->ref = 1;
    dialog->file_type_index = 1;
    dialog->is_save = is_save ? 1 : 0;
    if (dialog->is_save) {
        dialog->IFileSaveDialog_iface.lpVtbl = (const IFileSaveDialogVtbl *)&g_save_vtbl;
        dialog->options = kSaveDefaultOptions;
    } else {
        dialog->IFileOpenDialog_iface.lpVtbl = (const IFileOpenDialogVtbl *)&g_open_vtbl;
        dialog->options = kOpenDefaultOptions;
    }
    /* Has to come before the Release below, which destroys the dialog and lowers the count again
       when riid is refused. */
    InterlockedIncrement(&g_dll_refs);

    hr = IFileDialog_QueryInterface(&dialog->IFileDialog_iface, riid, out);
    /* Drops the reference held during creation. When riid is granted, ref goes 1, 2, 1 and the
       caller is the sole owner; when it is refused, ref goes 1, 0 and the dialog is freed. */
    IFileDialog_Release(&dialog->IFileDialog_iface);
    return hr;
}
