/*
 * The dialogs' Windows test program: creates the file dialogs the way NSP
 * does (CoCreateInstance in a workspace where setup registered the DLL), runs
 * one scenario and prints what the caller sees as "key=value" lines for the
 * host-side test (FileDialogComUnderWine.cpp), whose loopback server answers
 * the dialogs. Exit code 0 when the scenario ran to its end.
 *
 * Usage: fd-com-probe <scenario>, the scenarios being the names in `g_scenarios`.
 */
#define COBJMACROS
#define CONST_VTABLE
#include <windows.h>
#include <shobjidl.h>

#include <stdio.h>
#include <string.h>

/* How long the watcher waits for Wine's own dialog before giving up. */
#define FALLBACK_WINDOW_WAIT_MS 20000
/* How long the watcher waits for Show to disable the owner window. */
#define OWNER_CHECK_WAIT_MS 20000

/* Drives the open and save dialogs through COM as an application would and prints each outcome.
   main picks a scenario by name; the scenario creates a dialog, sets it up, shows it and reads the
   choice back through shared print helpers. Because Show blocks the calling thread, some scenarios
   start a watcher thread that checks the owner window or cancels the fallback dialog meanwhile.
   Watcher and scenario share a structure on the scenario's stack, so the thread is waited for
   before that structure goes away. Dialogs are released before COM is shut down. */
static void print_hr(const char *key, HRESULT hr)
{
    printf("%s=0x%08lx\n", key, (unsigned long)hr);
}

/* Prints "(none)" for a missing text and for one that doesn't fit in 1024 bytes of UTF-8, so the
   key still appears in the output. */
static void print_wide(const char *key, const WCHAR *text)
{
    char utf8[1024];

    if (!text || !WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof(utf8), NULL, NULL))
        strcpy(utf8, "(none)");
    printf("%s=%s\n", key, utf8);
}

/* Accepts a NULL item, which lets callers pass on whatever a failed call left them. The name is
   allocated by the shell item and freed here. */
static void print_item(const char *key, IShellItem *item, SIGDN form)
{
    WCHAR *name = NULL;

    if (item && SUCCEEDED(IShellItem_GetDisplayName(item, form, &name))) {
        print_wide(key, name);
        CoTaskMemFree(name);
    } else {
        print_wide(key, NULL);
    }
}

/* Returns NULL when the path can't be parsed. Otherwise the caller owns the reference and must
   release it. */
static IShellItem *item_from_path(const WCHAR *path)
{
    IShellItem *item = NULL;

    SHCreateItemFromParsingName(path, NULL, &IID_IShellItem, (void **)&item);
    return item;
}

/* Asks for the open or save interface but hands it out as IFileDialog, whose methods come first in
   both vtables. print_results relies on this when it casts an open dialog back. */
static IFileDialog *create_dialog(BOOL save)
{
    IFileDialog *dialog = NULL;
    HRESULT hr = CoCreateInstance(save ? &CLSID_FileSaveDialog : &CLSID_FileOpenDialog, NULL, CLSCTX_INPROC_SERVER,
                                  save ? &IID_IFileSaveDialog : &IID_IFileOpenDialog, (void **)&dialog);

    MEMORY_BASIC_INFORMATION vtable = {0};

    print_hr("create", hr);
    if (FAILED(hr))
        return NULL;
    /* Our own object has its vtable in the DLL that setup registered. */
    VirtualQuery(dialog->lpVtbl, &vtable, sizeof(vtable));
    /* The allocation base of a loaded image equals its module handle. The first test matters when
       the DLL isn't loaded: both sides could then be NULL and compare equal. */
    printf("ours=%d\n", vtable.AllocationBase && vtable.AllocationBase == GetModuleHandleW(L"cvnfiledialog.dll"));
    return dialog;
}

/* What the caller reads back after Show. */
static void print_results(IFileDialog *dialog, BOOL open)
{
    IShellItemArray *array = NULL;
    IShellItem *item = NULL, *parent = NULL;
    WCHAR *name = NULL;
    DWORD count = 0, i;
    UINT index = 0;
    char key[32];

    /* Fails when no choice was made, for instance after a cancelled Show; the result is then
       printed as "(none)" and the remaining values are still read. */
    if (SUCCEEDED(IFileDialog_GetResult(dialog, &item))) {
        print_item("result", item, SIGDN_FILESYSPATH);
        print_item("resultName", item, SIGDN_NORMALDISPLAY);
        print_hr("parent", IShellItem_GetParent(item, &parent));
        print_item("parentPath", parent, SIGDN_FILESYSPATH);
        if (parent)
            IShellItem_Release(parent);
        IShellItem_Release(item);
    } else {
        print_wide("result", NULL);
    }
    /* Type indexes count from 1 here, and the 0 set above is what gets printed if the call writes
       nothing. */
    IFileDialog_GetFileTypeIndex(dialog, &index);
    printf("typeIndex=%u\n", index);
    if (SUCCEEDED(IFileDialog_GetFileName(dialog, &name))) {
        print_wide("fileName", name);
        CoTaskMemFree(name);
    }
    /* Only open dialogs have GetResults. Calling it through a save dialog's pointer would run a
       different vtable entry, so open must match how the dialog was created. */
    if (!open || FAILED(IFileOpenDialog_GetResults((IFileOpenDialog *)dialog, &array)))
        return;
    IShellItemArray_GetCount(array, &count);
    printf("count=%lu\n", (unsigned long)count);
    for (i = 0; i < count; i++) {
        /* The pointer still holds the item released in the previous turn; clearing it keeps a
           failed call from leading to a second release. */
        item = NULL;
        IShellItemArray_GetItemAt(array, i, &item);
        snprintf(key, sizeof(key), "path%lu", (unsigned long)i);
        print_item(key, item, SIGDN_FILESYSPATH);
        if (item)
            IShellItem_Release(item);
    }
    item = NULL;
    /* Asks one past the end: with two paths the valid indexes are 0 and 1, and this requests 2 to
       print the error code. */
    print_hr("itemAtCount", IShellItemArray_GetItemAt(array, count, &item));
    IShellItemArray_Release(array);
}

/* An event sink that counts OnFileOk and answers it as told. */
typedef struct counting_sink {
    /* Has to stay the first member, because the sink functions cast the interface pointer straight
       to the whole structure. */
    IFileDialogEvents IFileDialogEvents_iface;
    LONG ref;
    /* Returned from OnFileOk; S_OK accepts the choice and S_FALSE refuses it. */
    HRESULT answer;
    int calls;
} counting_sink;

static HRESULT STDMETHODCALLTYPE sink_QueryInterface(IFileDialogEvents *iface, REFIID riid, void **out)
{
    if (IsEqualIID(riid, &IID_IUnknown) || IsEqualIID(riid, &IID_IFileDialogEvents)) {
        *out = iface;
        /* COM requires a reference for every interface handed out, and the caller's later Release
           takes it back. */
        IFileDialogEvents_AddRef(iface);
        return S_OK;
    }
    *out = NULL;
    return E_NOINTERFACE;
}

static ULONG STDMETHODCALLTYPE sink_AddRef(IFileDialogEvents *iface)
{
    return InterlockedIncrement(&((counting_sink *)iface)->ref);
}

/* Frees nothing at zero, since the sinks are local variables of the scenario. The count exists
   only to be printed, to show whether the dialog gave back its references. */
static ULONG STDMETHODCALLTYPE sink_Release(IFileDialogEvents *iface)
{
    return InterlockedDecrement(&((counting_sink *)iface)->ref);
}

static HRESULT STDMETHODCALLTYPE sink_OnFileOk(IFileDialogEvents *iface, IFileDialog *dialog)
{
    counting_sink *sink = (counting_sink *)iface;

    (void)dialog;
    sink->calls++;
    return sink->answer;
}

static HRESULT STDMETHODCALLTYPE sink_OnFolderChanging(IFileDialogEvents *iface, IFileDialog *dialog, IShellItem *item)
{
    (void)iface, (void)dialog, (void)item;
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE sink_OnItem(IFileDialogEvents *iface, IFileDialog *dialog)
{
    (void)iface, (void)dialog;
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE sink_OnShareViolation(IFileDialogEvents *iface, IFileDialog *dialog, IShellItem *item,
                                                       FDE_SHAREVIOLATION_RESPONSE *response)
{
    (void)iface, (void)dialog, (void)item, (void)response;
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE sink_OnOverwrite(IFileDialogEvents *iface, IFileDialog *dialog, IShellItem *item,
                                                  FDE_OVERWRITE_RESPONSE *response)
{
    (void)iface, (void)dialog, (void)item, (void)response;
    return S_OK;
}

/* The order must follow the interface's declaration. sink_OnItem fills the folder change,
   selection change and type change slots, which share one signature. */
static const IFileDialogEventsVtbl g_sink_vtbl = {
    sink_QueryInterface, sink_AddRef,       sink_Release, sink_OnFileOk,        sink_OnFolderChanging,
    sink_OnItem,         sink_OnItem,       sink_OnShareViolation,                sink_OnItem,
    sink_OnOverwrite,
};

/* Watches the caller's side while Show waits for the host. */
typedef struct show_watch {
    /* The first three members are filled in before the thread starts; the two after them are
       written by the watcher and read once it has ended. */
    HWND owner;
    DWORD caller_thread;
    BOOL post_quit;
    BOOL owner_disabled;
    BOOL owner_answered;
} show_watch;

/* DefWindowProcW would answer WM_APP with 0, so 42 proves that this procedure really ran. */
static LRESULT CALLBACK owner_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_APP)
        return 42;
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

/* Works in a fixed order: wait for the owner to be disabled, test that it still answers, and only
   then post the quit message. Posting earlier could disturb Show before the two checks are made. */
static DWORD WINAPI watch_show(void *arg)
{
    show_watch *watch = arg;
    DWORD_PTR answer = 0;
    DWORD started = GetTickCount();

    /* Show disables the owner before it asks the host, which then holds its
     * answer back; a loaded machine may take its time to get there. */
    while (IsWindowEnabled(watch->owner) && GetTickCount() - started < OWNER_CHECK_WAIT_MS)
        Sleep(10);
    watch->owner_disabled = !IsWindowEnabled(watch->owner);
    /* Answered only while Show keeps dispatching the caller's messages. */
    watch->owner_answered = SendMessageTimeoutW(watch->owner, WM_APP, 0, 0, SMTO_ABORTIFHUNG, 5000, &answer)
                            && answer == 42;
    /* The exit code 7 travels in wParam, and show_watched looks for that value to recognise this
       very message. */
    if (watch->post_quit)
        PostThreadMessageW(watch->caller_thread, WM_QUIT, 7, 0);
    return 0;
}

/* Must run on the thread that calls Show: a window's messages are handled by the thread that
   created it, and the watcher's test depends on that. The window is never made visible. */
static HWND create_owner(void)
{
    WNDCLASSW window_class = {0};

    window_class.lpfnWndProc = owner_proc;
    window_class.hInstance = GetModuleHandleW(NULL);
    window_class.lpszClassName = L"FdComProbeOwner";
    RegisterClassW(&window_class);
    return CreateWindowW(L"FdComProbeOwner", L"probe owner", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, NULL, NULL,
                         GetModuleHandleW(NULL), NULL);
}

/* Show with an owner window, watched from another thread. */
static HRESULT show_watched(IFileDialog *dialog, BOOL post_quit)
{
    show_watch watch = {0};
    HANDLE watcher;
    FILETIME created, exited, kernel, user;
    ULONGLONG before, after;
    HRESULT hr;
    MSG msg;

    watch.owner = create_owner();
    watch.caller_thread = GetCurrentThreadId();
    watch.post_quit = post_quit;
    printf("ownerCreated=%d\n", watch.owner != NULL);
    /* Started before Show because Show doesn't return until the dialog is answered. */
    watcher = CreateThread(NULL, 0, watch_show, &watch, 0, NULL);
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    /* The two halves join into one count of 100-nanosecond units, with kernel and user time added
       up. This is processor time, not elapsed time, so a Show that waits idly adds little and one
       that spins adds much. */
    before = ((ULONGLONG)kernel.dwHighDateTime << 32 | kernel.dwLowDateTime)
             + ((ULONGLONG)user.dwHighDateTime << 32 | user.dwLowDateTime);
    hr = IFileDialog_Show(dialog, watch.owner);
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    after = ((ULONGLONG)kernel.dwHighDateTime << 32 | kernel.dwLowDateTime)
            + ((ULONGLONG)user.dwHighDateTime << 32 | user.dwLowDateTime);
    /* The watcher writes to a structure on this stack and uses the owner window, so both must
       outlive it. Its results are complete only after this wait. */
    WaitForSingleObject(watcher, INFINITE);
    CloseHandle(watcher);
    print_hr("show", hr);
    printf("ownerDisabledDuringShow=%d\n", watch.owner_disabled);
    printf("ownerAnsweredDuringShow=%d\n", watch.owner_answered);
    printf("ownerEnabledAfter=%d\n", IsWindowEnabled(watch.owner) != 0);
    /* 10000 units of 100 nanoseconds make a millisecond, so a difference of 250000 prints 25. */
    printf("showCpuMs=%llu\n", (after - before) / 10000);
    /* The quit message must still be in the queue after Show has returned. Taking it out here
       keeps it from ending a later message loop. */
    if (post_quit)
        printf("quitKept=%d\n", PeekMessageW(&msg, NULL, WM_QUIT, WM_QUIT, PM_REMOVE) && msg.wParam == 7);
    DestroyWindow(watch.owner);
    return hr;
}

/* Scenarios pass how many entries they use, counted from the top. find_type_list looks for the
   first name, so the two must change together. The blank in the first pattern list exercises the
   trimming of patterns. */
static const COMDLG_FILTERSPEC g_map_types[] = {
    {L"Maps", L"*.map; *.MAP"},
    {L"Logs", L"*.csv;*.log"},
    {L"All Files", L"*.*"},
};

static int scenario_open_one(void)
{
    IFileDialog *dialog = create_dialog(FALSE);
    FILEOPENDIALOGOPTIONS options = 0;
    IShellItem *folder = item_from_path(L"C:\\users");

    if (!dialog)
        return 1;
    IFileDialog_GetOptions(dialog, &options);
    printf("defaultOptions=0x%lx\n", (unsigned long)options);
    /* An open dialog never asks to overwrite, whatever its options say. */
    IFileDialog_SetOptions(dialog, options | FOS_OVERWRITEPROMPT | FOS_FORCESHOWHIDDEN);
    IFileDialog_SetTitle(dialog, L"Open Map");
    IFileDialog_SetOkButtonLabel(dialog, L"Load");
    IFileDialog_SetFileTypes(dialog, 2, g_map_types);
    /* Counted from 1, so this selects "Logs", the second of the two types passed. */
    IFileDialog_SetFileTypeIndex(dialog, 2);
    IFileDialog_SetFolder(dialog, folder);
    if (folder)
        IShellItem_Release(folder);
    /* Runs without the quit message; scenario_open_multi covers that case. */
    show_watched(dialog, FALSE);
    print_results(dialog, TRUE);
    IFileDialog_Release(dialog);
    return 0;
}

static int scenario_open_multi(void)
{
    IFileDialog *dialog = create_dialog(FALSE);
    FILEOPENDIALOGOPTIONS options = 0;

    if (!dialog)
        return 1;
    IFileDialog_GetOptions(dialog, &options);
    IFileDialog_SetOptions(dialog, options | FOS_ALLOWMULTISELECT);
    IFileDialog_SetFileTypes(dialog, 3, g_map_types);
    /* TRUE makes the watcher post WM_QUIT while Show is still waiting, so this scenario also
       prints whether the message survived. */
    show_watched(dialog, TRUE);
    print_results(dialog, TRUE);
    IFileDialog_Release(dialog);
    return 0;
}

static int scenario_save(void)
{
    IFileDialog *dialog = create_dialog(TRUE);
    FILEOPENDIALOGOPTIONS options = 0;

    if (!dialog)
        return 1;
    IFileDialog_GetOptions(dialog, &options);
    printf("defaultOptions=0x%lx\n", (unsigned long)options);
    /* A save dialog never picks several files, whatever its options say. */
    IFileDialog_SetOptions(dialog, options | FOS_ALLOWMULTISELECT);
    IFileDialog_SetFileName(dialog, L"base.map");
    IFileDialog_SetDefaultExtension(dialog, L"map");
    /* Shown without an owner, so no window is disabled and no watcher is needed. */
    print_hr("show", IFileDialog_Show(dialog, NULL));
    print_results(dialog, FALSE);
    IFileDialog_Release(dialog);
    return 0;
}

static int scenario_folder(void)
{
    IFileDialog *dialog = create_dialog(FALSE);
    FILEOPENDIALOGOPTIONS options = 0;

    if (!dialog)
        return 1;
    IFileDialog_GetOptions(dialog, &options);
    /* Folder picking is an option of the open dialog, which is why the results below are read as
       an open dialog's, list included. */
    IFileDialog_SetOptions(dialog, options | FOS_PICKFOLDERS);
    IFileDialog_SetTitle(dialog, L"Choose a folder");
    print_hr("show", IFileDialog_Show(dialog, NULL));
    print_results(dialog, TRUE);
    IFileDialog_Release(dialog);
    return 0;
}

/* Two Shows on one dialog: what a second answer does to the first one's choice. */
static int scenario_show_twice(void)
{
    IFileDialog *dialog = create_dialog(FALSE);

    if (!dialog)
        return 1;
    print_hr("show", IFileDialog_Show(dialog, NULL));
    print_hr("show2", IFileDialog_Show(dialog, NULL));
    /* Read once, after both calls, so the output shows the state that the second Show left behind. */
    print_results(dialog, TRUE);
    IFileDialog_Release(dialog);
    return 0;
}

static int scenario_refuse(void)
{
    /* Both counts start at 1 for the scenario's own reference. The sinks live on this stack, so
       the dialog has to be released before the function returns. */
    counting_sink gone = {{&g_sink_vtbl}, 1, S_OK, 0}, refusing = {{&g_sink_vtbl}, 1, S_FALSE, 0};
    IFileDialog *dialog = create_dialog(FALSE);
    DWORD gone_cookie = 0, refusing_cookie = 0;

    if (!dialog)
        return 1;
    IFileDialog_Advise(dialog, &gone.IFileDialogEvents_iface, &gone_cookie);
    IFileDialog_Advise(dialog, &refusing.IFileDialogEvents_iface, &refusing_cookie);
    printf("cookies=%lu,%lu\n", (unsigned long)gone_cookie, (unsigned long)refusing_cookie);
    print_hr("unadvise", IFileDialog_Unadvise(dialog, gone_cookie));
    /* Repeats a cookie that has just been given up, to print what the dialog says to one it no
       longer knows. */
    print_hr("unadviseAgain", IFileDialog_Unadvise(dialog, gone_cookie));
    print_hr("show", IFileDialog_Show(dialog, NULL));
    printf("unadvisedCalls=%d\n", gone.calls);
    printf("refusingCalls=%d\n", refusing.calls);
    print_results(dialog, TRUE);
    IFileDialog_Release(dialog);
    /* Printed after the dialog is gone: 1 for each sink means that every reference the dialog took
       was returned. */
    printf("sinkRefsAfterRelease=%ld,%ld\n", gone.ref, refusing.ref);
    return 0;
}

/* A folder set from Wine's own shell item comes back as one of ours, which
 * answers from its path alone. */
static void print_folder_item(IFileDialog *dialog)
{
    IShellItem *wine_item = item_from_path(L"C:\\WINDOWS\\SYSTEM32");
    IShellItem *item = NULL, *parent = NULL, *root = NULL, *none = NULL;
    SFGAOF attributes = 0;
    UINT index = 0;
    int order = -1;

    /* Valid indexes start at 1; the value read back shows what the dialog makes of 0. */
    IFileDialog_SetFileTypeIndex(dialog, 0);
    IFileDialog_GetFileTypeIndex(dialog, &index);
    printf("typeIndexAfterZero=%u\n", index);
    IFileDialog_SetFolder(dialog, wine_item);
    if (FAILED(IFileDialog_GetFolder(dialog, &item)))
        return;
    print_item("folderPath", item, SIGDN_FILESYSPATH);
    print_item("folderName", item, SIGDN_NORMALDISPLAY);
    print_hr("folderAttributes", IShellItem_GetAttributes(item, SFGAO_FOLDER | SFGAO_FILESYSTEM, &attributes));
    printf("folderAttributeBits=0x%lx\n", (unsigned long)attributes);
    /* The order starts at -1, so a printed 0 must have been written by the comparison and means
       the items are equal. */
    print_hr("compareWithWines", IShellItem_Compare(item, wine_item, SICHINT_CANONICAL, &order));
    printf("compareOrder=%d\n", order);
    /* Climbs from C:\WINDOWS\SYSTEM32 to C:\WINDOWS and then to the drive root. */
    IShellItem_GetParent(item, &parent);
    print_item("folderParent", parent, SIGDN_FILESYSPATH);
    if (parent)
        IShellItem_GetParent(parent, &root);
    print_item("folderRoot", root, SIGDN_FILESYSPATH);
    /* Asks for the parent of the root to print how the top of the path is reported. E_POINTER is
       printed in its place when the climb didn't get that far. */
    print_hr("rootParent", root ? IShellItem_GetParent(root, &none) : E_POINTER);
    if (root)
        IShellItem_Release(root);
    if (parent)
        IShellItem_Release(parent);
    IShellItem_Release(item);
    if (wine_item)
        IShellItem_Release(wine_item);
}

/* Each class answers for its own interfaces only, and the DLL stays loaded
 * while anything of it is alive. */
static int scenario_interfaces(void)
{
    typedef HRESULT(WINAPI * can_unload_fn)(void);
    IFileDialog *open = create_dialog(FALSE), *save = create_dialog(TRUE);
    can_unload_fn can_unload;
    IUnknown *other = NULL;
    IShellItem *item = NULL;

    if (!open || !save)
        return 1;
    /* Looked up by name because COM offers clients no call that asks a server this. Both dialogs
       exist by now, so the module is loaded. */
    can_unload = (can_unload_fn)(void *)GetProcAddress(GetModuleHandleW(L"cvnfiledialog.dll"), "DllCanUnloadNow");
    if (!can_unload)
        return 1;
    print_hr("saveAsOpen", IFileDialog_QueryInterface(save, &IID_IFileOpenDialog, (void **)&other));
    printf("saveAsOpenCleared=%d\n", other == NULL);
    print_hr("openAsSave", IFileDialog_QueryInterface(open, &IID_IFileSaveDialog, (void **)&other));
    print_hr("saveAsModal", IFileDialog_QueryInterface(save, &IID_IModalWindow, (void **)&other));
    if (other)
        IUnknown_Release(other);
    /* The pointer was released just above; without the reset, a failed query that left it alone
       would lead to a second release. */
    other = NULL;
    print_hr("openAsDialog", IFileDialog_QueryInterface(open, &IID_IFileDialog, (void **)&other));
    if (other)
        IUnknown_Release(other);
    /* Must come before the two releases. S_FALSE, printed as 0x00000001, means the DLL is still in
       use, and S_OK means it may be unloaded. */
    print_hr("unloadWhileAlive", can_unload());
    IFileDialog_Release(open);
    IFileDialog_Release(save);
    print_hr("unloadAfterRelease", can_unload());
    open = create_dialog(FALSE);
    if (!open)
        return 1;
    /* Has to precede print_folder_item, which sets a folder; here the dialog has none yet. */
    print_hr("getFolderNone", IFileDialog_GetFolder(open, &item));
    print_folder_item(open);
    IFileDialog_Release(open);
    return 0;
}

/* Wine's own dialog: a thread finds it among this process's windows, notes
 * when it appeared and its title, and cancels it. */
typedef struct fallback_watch {
    /* Tick count taken just before Show; the waiting time and the time limit are both measured
       from it. */
    DWORD started;
    DWORD appeared_ms;
    HWND window;
} fallback_watch;

/* Skips other processes' windows and hidden ones. Returning FALSE ends the enumeration at the
   first match, and a window left NULL tells the watcher to try again. */
static BOOL CALLBACK find_dialog(HWND hwnd, LPARAM arg)
{
    fallback_watch *watch = (fallback_watch *)arg;
    WCHAR class_name[16];
    DWORD pid = 0;

    GetWindowThreadProcessId(hwnd, &pid);
    if (pid != GetCurrentProcessId() || !IsWindowVisible(hwnd))
        return TRUE;
    /* "#32770" is the window class Windows gives its standard dialog boxes. */
    if (!GetClassNameW(hwnd, class_name, 16) || wcscmp(class_name, L"#32770"))
        return TRUE;
    watch->window = hwnd;
    return FALSE;
}

/* The dialog's file-type list: the combo box whose first entry names our first type. */
static BOOL CALLBACK find_type_list(HWND hwnd, LPARAM arg)
{
    WCHAR class_name[16], first[64];

    if (!GetClassNameW(hwnd, class_name, 16) || wcscmp(class_name, L"ComboBox"))
        return TRUE;
    /* The length is tested first because CB_GETLBTEXT takes no buffer size; below 64 the text and
       its terminator fit. An empty list reports an error, which is negative and fails the second
       test. Only four characters are compared, so an entry that adds its patterns after the name
       matches too. */
    if (SendMessageW(hwnd, CB_GETLBTEXTLEN, 0, 0) >= 64 || SendMessageW(hwnd, CB_GETLBTEXT, 0, (LPARAM)first) <= 0
        || wcsncmp(first, L"Maps", 4))
        return TRUE;
    *(LRESULT *)arg = SendMessageW(hwnd, CB_GETCOUNT, 0, 0);
    return FALSE;
}

static DWORD WINAPI watch_fallback(void *arg)
{
    fallback_watch *watch = arg;
    WCHAR title[128];
    LRESULT types = 0;

    /* Looks every 10 ms until the window appears or 20 seconds have passed since Show was about to
       start. */
    while (GetTickCount() - watch->started < FALLBACK_WINDOW_WAIT_MS) {
        EnumWindows(find_dialog, (LPARAM)watch);
        if (watch->window) {
            watch->appeared_ms = GetTickCount() - watch->started;
            printf("windowMs=%lu\n", (unsigned long)watch->appeared_ms);
            GetWindowTextW(watch->window, title, 128);
            print_wide("windowTitle", title);
            /* types stays 0 if no list matches, so windowTypes=0 means the type list wasn't found. */
            EnumChildWindows(watch->window, find_type_list, (LPARAM)&types);
            printf("windowTypes=%ld\n", (long)types);
            fflush(stdout);
            /* Acts as a click on Cancel. Posting returns at once, while sending would hold this
               thread until the dialog had dealt with it. */
            PostMessageW(watch->window, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
            return 0;
        }
        Sleep(10);
    }
    printf("windowMs=none\n");
    fflush(stdout);
    /* The main thread may still be blocked inside Show, so returning would leave the process
       hanging. Ending it here gives exit code 3 and no "done" line. */
    ExitProcess(3);
}

static int scenario_fallback(void)
{
    IFileDialog *dialog = create_dialog(FALSE);
    IShellItem *folder = item_from_path(L"C:\\windows");
    fallback_watch watch = {0};
    HANDLE watcher;

    if (!dialog)
        return 1;
    IFileDialog_SetTitle(dialog, L"Fallback Title");
    IFileDialog_SetFileTypes(dialog, 2, g_map_types);
    IFileDialog_SetFolder(dialog, folder);
    if (folder)
        IShellItem_Release(folder);
    /* Has to be set before the thread starts, because the watcher measures its time limit from it. */
    watch.started = GetTickCount();
    watcher = CreateThread(NULL, 0, watch_fallback, &watch, 0, NULL);
    /* Returns once the watcher has cancelled the dialog, so the printed code is that of a
       cancelled Show. */
    print_hr("show", IFileDialog_Show(dialog, NULL));
    WaitForSingleObject(watcher, INFINITE);
    CloseHandle(watcher);
    IFileDialog_Release(dialog);
    return 0;
}

/* Maps the command-line word to the function; a new scenario can be run only once it has a row
   here. */
static const struct {
    const char *name;
    int (*run)(void);
} g_scenarios[] = {
    {"open-one", scenario_open_one}, {"open-multi", scenario_open_multi}, {"save", scenario_save},
    {"folder", scenario_folder},          {"show-twice", scenario_show_twice}, {"refuse", scenario_refuse},
    {"interfaces", scenario_interfaces}, {"fallback", scenario_fallback},
};

/* Returns 2 for a wrong argument count or an unknown name, 1 when COM doesn't start or a scenario
   can't create what it needs, and 0 when the scenario ran to its end. */
int main(int argc, char **argv)
{
    size_t i;
    int status = 2;

    if (argc != 2)
        return 2;
    /* Without buffering, each line is out as soon as it is printed, so output made before an
       abrupt end still reaches the host-side test. */
    setvbuf(stdout, NULL, _IONBF, 0);
    /* The shell's dialogs need a single-threaded apartment, whose thread dispatches window
       messages while it waits. */
    if (FAILED(CoInitializeEx(NULL, COINIT_APARTMENTTHREADED)))
        return 1;
    for (i = 0; i < sizeof(g_scenarios) / sizeof(g_scenarios[0]); i++) {
        if (!strcmp(argv[1], g_scenarios[i].name))
            status = g_scenarios[i].run();
    }
    /* Comes after the scenario has released its dialogs, since COM may unload the DLL here. */
    CoUninitialize();
    printf("done=%d\n", status);
    return status;
}
