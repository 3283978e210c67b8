/*
 * IShellItem and IShellItemArray over plain Windows paths. The dialog's
 * results are paths the host chose, so an item knows nothing but its path;
 * everything a caller asks of it is answered from that text.
 */
#define COBJMACROS
#define CONST_VTABLE
#include "cvn_shell_item.h"

#include <string.h>
#include <wchar.h>

/* The path is a private copy, set once at creation and freed with the last reference, so an item
   does not depend on the string it was made from. */
typedef struct shell_item {
    IShellItem IShellItem_iface;
    LONG ref;
    WCHAR *path;
} shell_item;

/* Holds one reference on each of its first count items. The list does not change once
   cvn_shell_item_array_create has returned it. */
typedef struct shell_item_array {
    IShellItemArray IShellItemArray_iface;
    LONG ref;
    IShellItem **items;
    UINT count;
} shell_item_array;

/* Declared ahead because the create functions take the tables' addresses, while the tables name
   methods that are defined further down. */
static const IShellItemVtbl g_shell_item_vtbl;
static const IShellItemArrayVtbl g_shell_item_array_vtbl;

static inline shell_item *impl_from_IShellItem(IShellItem *iface)
{
    return CONTAINING_RECORD(iface, shell_item, IShellItem_iface);
}

static inline shell_item_array *impl_from_IShellItemArray(IShellItemArray *iface)
{
    return CONTAINING_RECORD(iface, shell_item_array, IShellItemArray_iface);
}

static inline BOOL is_separator(WCHAR c)
{
    return c == L'\\' || c == L'/';
}

/* The copy is on the process heap and is freed with HeapFree. NULL comes back both for a NULL text
   and for a failed allocation, so a caller that must tell them apart checks the text first, as
   cvn_shell_item_create does. */
WCHAR *cvn_strdupW(const WCHAR *text)
{
    size_t bytes;
    WCHAR *copy;

    if (!text)
        return NULL;
    bytes = (wcslen(text) + 1) * sizeof(WCHAR);
    copy = HeapAlloc(GetProcessHeap(), 0, bytes);
    if (copy)
        memcpy(copy, text, bytes);
    return copy;
}

/* Copies exactly length characters and adds the terminator itself, so text must hold at least that
   many but need not end there. */
static WCHAR *strndupW(const WCHAR *text, size_t length)
{
    WCHAR *copy = HeapAlloc(GetProcessHeap(), 0, (length + 1) * sizeof(WCHAR));

    if (!copy)
        return NULL;
    memcpy(copy, text, length * sizeof(WCHAR));
    copy[length] = 0;
    return copy;
}

/* For strings that leave through a COM method, which the receiver frees with CoTaskMemFree. out is
   written only on success. */
static HRESULT co_task_copy(const WCHAR *text, size_t length, WCHAR **out)
{
    WCHAR *copy = CoTaskMemAlloc((length + 1) * sizeof(WCHAR));

    if (!copy)
        return E_OUTOFMEMORY;
    memcpy(copy, text, length * sizeof(WCHAR));
    copy[length] = 0;
    *out = copy;
    return S_OK;
}

/* Returns an item with one reference, owned by the caller, and counts it in g_dll_refs until
   si_Release frees it. Neither the count nor out is touched before the path has been copied, apart
   from out being set to NULL. */
HRESULT cvn_shell_item_create(const WCHAR *path, IShellItem **out)
{
    shell_item *item;

    if (!path || !out)
        return E_INVALIDARG;
    *out = NULL;

    item = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(*item));
    if (!item)
        return E_OUTOFMEMORY;
    item->path = cvn_strdupW(path);
    if (!item->path) {
        HeapFree(GetProcessHeap(), 0, item);
        return E_OUTOFMEMORY;
    }
    item->IShellItem_iface.lpVtbl = &g_shell_item_vtbl;
    item->ref = 1;
    InterlockedIncrement(&g_dll_refs);
    *out = &item->IShellItem_iface;
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE si_QueryInterface(IShellItem *iface, REFIID riid, void **out)
{
    if (!out)
        return E_POINTER;
    if (IsEqualIID(riid, &IID_IUnknown) || IsEqualIID(riid, &IID_IShellItem)) {
        IShellItem_AddRef(iface);
        *out = iface;
        return S_OK;
    }
    *out = NULL;
    return E_NOINTERFACE;
}

static ULONG STDMETHODCALLTYPE si_AddRef(IShellItem *iface)
{
    return InterlockedIncrement(&impl_from_IShellItem(iface)->ref);
}

static ULONG STDMETHODCALLTYPE si_Release(IShellItem *iface)
{
    shell_item *item = impl_from_IShellItem(iface);
    ULONG ref = InterlockedDecrement(&item->ref);

    if (!ref) {
        HeapFree(GetProcessHeap(), 0, item->path);
        HeapFree(GetProcessHeap(), 0, item);
        InterlockedDecrement(&g_dll_refs);
    }
    return ref;
}

static HRESULT STDMETHODCALLTYPE si_BindToHandler(IShellItem *iface, IBindCtx *ctx, REFGUID handler, REFIID riid,
                                                  void **out)
{
    (void)iface, (void)ctx, (void)handler, (void)riid;
    if (out)
        *out = NULL;
    return E_NOTIMPL;
}

/* Works on the text alone, without looking at the disk: C:\docs\a.txt gives C:\docs. */
static HRESULT STDMETHODCALLTYPE si_GetParent(IShellItem *iface, IShellItem **out)
{
    const WCHAR *path = impl_from_IShellItem(iface)->path;
    size_t length, separator;
    WCHAR *parent;
    HRESULT hr;

    if (!out)
        return E_POINTER;
    *out = NULL;
    if (!path)
        return E_FAIL;

    length = wcslen(path);
    while (length && is_separator(path[length - 1]))
        length--;
    if (!length)
        return E_FAIL;
    separator = length;
    while (separator && !is_separator(path[separator - 1]))
        separator--;
    if (!separator)
        return E_FAIL;
    /* Now the index of the separator itself, which is also the length of the text before it. For
       C:\a.txt it is 2, and the drive test below keeps three characters. */
    separator--;

    /* The parent of a file in a drive's root is the root, which keeps its backslash. */
    if (separator == 2 && path[1] == L':')
        parent = strndupW(path, 3);
    else
        parent = strndupW(path, separator);
    if (!parent)
        return E_OUTOFMEMORY;
    hr = cvn_shell_item_create(parent, out);
    /* The new item has its own copy, so this one is freed whether or not the creation worked. */
    HeapFree(GetProcessHeap(), 0, parent);
    return hr;
}

static BOOL is_parent_relative_form(SIGDN form)
{
    /* SIGDN values such as SIGDN_PARENTRELATIVEPARSING have the top bit set; the cast makes the
       comparison unsigned, however the enum's type is signed. */
    switch ((DWORD)form) {
    case SIGDN_NORMALDISPLAY:
    case SIGDN_PARENTRELATIVEPARSING:
    case SIGDN_PARENTRELATIVEEDITING:
    case SIGDN_PARENTRELATIVEFORADDRESSBAR:
    case SIGDN_PARENTRELATIVE:
        return TRUE;
    default:
        return FALSE;
    }
}

static HRESULT STDMETHODCALLTYPE si_GetDisplayName(IShellItem *iface, SIGDN form, WCHAR **out)
{
    const WCHAR *path = impl_from_IShellItem(iface)->path;
    const WCHAR *name;
    size_t i;

    if (!out)
        return E_POINTER;
    *out = NULL;
    if (!path)
        return E_FAIL;

    name = path;
    /* These forms get the last component, a.txt for C:\docs\a.txt; any other form gets the stored
       path as it is. */
    if (is_parent_relative_form(form)) {
        for (i = 0; path[i]; i++) {
            if (is_separator(path[i]))
                name = path + i + 1;
        }
        if (!*name)
            name = path;
    }
    return co_task_copy(name, wcslen(name), out);
}

static HRESULT STDMETHODCALLTYPE si_GetAttributes(IShellItem *iface, SFGAOF mask, SFGAOF *out)
{
    shell_item *item = impl_from_IShellItem(iface);
    SFGAOF attributes = SFGAO_FILESYSTEM;
    DWORD file_attributes;

    if (!out)
        return E_POINTER;
    /* The one answer that needs the file system. A path that does not exist, such as a save target
       not yet written, still counts as a file-system item, just not as a folder. */
    file_attributes = GetFileAttributesW(item->path);
    if (file_attributes != INVALID_FILE_ATTRIBUTES && (file_attributes & FILE_ATTRIBUTE_DIRECTORY))
        attributes |= SFGAO_FOLDER;
    *out = mask & attributes;
    return *out == mask ? S_OK : S_FALSE;
}

static HRESULT STDMETHODCALLTYPE si_Compare(IShellItem *iface, IShellItem *other, SICHINTF hint, int *order)
{
    shell_item *item = impl_from_IShellItem(iface);
    WCHAR *other_path = NULL;

    (void)hint;
    if (!order)
        return E_POINTER;
    if (!other)
        return E_INVALIDARG;
    /* An item that cannot name a file-system path cannot be equal, so it is reported as different
       with a fixed order of 1. The other item may be any implementation, hence the question
       through its interface. */
    if (FAILED(IShellItem_GetDisplayName(other, SIGDN_FILESYSPATH, &other_path)) || !other_path) {
        *order = 1;
        return S_FALSE;
    }
    *order = _wcsicmp(item->path, other_path);
    /* The other item's string was allocated for this call and is freed here. The order came from
       _wcsicmp, so paths that differ only in case are equal and give S_OK. */
    CoTaskMemFree(other_path);
    return *order ? S_FALSE : S_OK;
}

static const IShellItemVtbl g_shell_item_vtbl = {
    si_QueryInterface,
    si_AddRef,
    si_Release,
    si_BindToHandler,
    si_GetParent,
    si_GetDisplayName,
    si_GetAttributes,
    si_Compare,
};

/* Builds one item per path, copying the text, so the caller keeps its paths. A count of 0 gives a
   valid empty array; a failure gives no array at all. */
HRESULT cvn_shell_item_array_create(WCHAR *const *paths, UINT count, IShellItemArray **out)
{
    shell_item_array *array;
    HRESULT hr;
    UINT i;

    if (!out)
        return E_INVALIDARG;
    *out = NULL;
    if (count && !paths)
        return E_INVALIDARG;

    array = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(*array));
    if (!array)
        return E_OUTOFMEMORY;
    array->IShellItemArray_iface.lpVtbl = &g_shell_item_array_vtbl;
    array->ref = 1;
    InterlockedIncrement(&g_dll_refs);
    if (count) {
        array->items = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, count * sizeof(*array->items));
        if (!array->items) {
            /* The array is complete enough for Release from here on: with count still 0 it frees
               no items, only the object, and lowers g_dll_refs. */
            IShellItemArray_Release(&array->IShellItemArray_iface);
            return E_OUTOFMEMORY;
        }
    }
    for (i = 0; i < count; i++) {
        hr = cvn_shell_item_create(paths[i], &array->items[i]);
        if (FAILED(hr)) {
            IShellItemArray_Release(&array->IShellItemArray_iface);
            return hr;
        }
        /* Raised only after the item exists, so the Release on failure drops exactly the items
           made so far: if the third path fails, count is 2. */
        array->count++;
    }
    *out = &array->IShellItemArray_iface;
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE sia_QueryInterface(IShellItemArray *iface, REFIID riid, void **out)
{
    if (!out)
        return E_POINTER;
    if (IsEqualIID(riid, &IID_IUnknown) || IsEqualIID(riid, &IID_IShellItemArray)) {
        IShellItemArray_AddRef(iface);
        *out = iface;
        return S_OK;
    }
    *out = NULL;
    return E_NOINTERFACE;
}

static ULONG STDMETHODCALLTYPE sia_AddRef(IShellItemArray *iface)
{
    return InterlockedIncrement(&impl_from_IShellItemArray(iface)->ref);
}

static ULONG STDMETHODCALLTYPE sia_Release(IShellItemArray *iface)
{
    shell_item_array *array = impl_from_IShellItemArray(iface);
    ULONG ref = InterlockedDecrement(&array->ref);
    UINT i;

    if (!ref) {
        for (i = 0; i < array->count; i++)
            IShellItem_Release(array->items[i]);
        HeapFree(GetProcessHeap(), 0, array->items);
        HeapFree(GetProcessHeap(), 0, array);
        InterlockedDecrement(&g_dll_refs);
    }
    return ref;
}

static HRESULT STDMETHODCALLTYPE sia_BindToHandler(IShellItemArray *iface, IBindCtx *ctx, REFGUID handler,
                                                   REFIID riid, void **out)
{
    (void)iface, (void)ctx, (void)handler, (void)riid;
    if (out)
        *out = NULL;
    return E_NOTIMPL;
}

static HRESULT STDMETHODCALLTYPE sia_GetPropertyStore(IShellItemArray *iface, GETPROPERTYSTOREFLAGS flags,
                                                      REFIID riid, void **out)
{
    (void)iface, (void)flags, (void)riid;
    if (out)
        *out = NULL;
    return E_NOTIMPL;
}

static HRESULT STDMETHODCALLTYPE sia_GetPropertyDescriptionList(IShellItemArray *iface, REFPROPERTYKEY key,
                                                                REFIID riid, void **out)
{
    (void)iface, (void)key, (void)riid;
    if (out)
        *out = NULL;
    return E_NOTIMPL;
}

static HRESULT STDMETHODCALLTYPE sia_GetAttributes(IShellItemArray *iface, SIATTRIBFLAGS flags, SFGAOF mask,
                                                   SFGAOF *out)
{
    (void)iface, (void)flags;
    if (!out)
        return E_POINTER;
    *out = mask & SFGAO_FILESYSTEM;
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE sia_GetCount(IShellItemArray *iface, DWORD *out)
{
    if (!out)
        return E_POINTER;
    *out = impl_from_IShellItemArray(iface)->count;
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE sia_GetItemAt(IShellItemArray *iface, DWORD index, IShellItem **out)
{
    shell_item_array *array = impl_from_IShellItemArray(iface);

    if (!out)
        return E_POINTER;
    *out = NULL;
    /* Valid positions run from 0 to count - 1, so an empty array refuses every index. */
    if (index >= array->count)
        return E_INVALIDARG;
    /* The caller gets the array's own item, not a copy, and this reference keeps it alive after
       the array is gone. */
    IShellItem_AddRef(array->items[index]);
    *out = array->items[index];
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE sia_EnumItems(IShellItemArray *iface, IEnumShellItems **out)
{
    (void)iface;
    if (out)
        *out = NULL;
    return E_NOTIMPL;
}

static const IShellItemArrayVtbl g_shell_item_array_vtbl = {
    sia_QueryInterface,
    sia_AddRef,
    sia_Release,
    sia_BindToHandler,
    sia_GetPropertyStore,
    sia_GetPropertyDescriptionList,
    sia_GetAttributes,
    sia_GetCount,
    sia_GetItemAt,
    sia_EnumItems,
};

/* Any shell item's file-system path, Wine's own items included. */
WCHAR *cvn_shell_item_to_path(IShellItem *item)
{
    WCHAR *name = NULL;
    WCHAR *path;

    if (!item)
        return NULL;
    /* Items that have no file-system path are asked for their absolute parsing name instead. The
       variable is reset in between so that the second check cannot see a leftover from the first
       call. */
    if (FAILED(IShellItem_GetDisplayName(item, SIGDN_FILESYSPATH, &name)) || !name) {
        name = NULL;
        if (FAILED(IShellItem_GetDisplayName(item, SIGDN_DESKTOPABSOLUTEPARSING, &name)) || !name)
            return NULL;
    }
    /* Moves the text from COM's allocator to the process heap, so callers can store it beside
       their cvn_strdupW copies and free both with HeapFree. A failed copy gives NULL, just like an
       item without a name. */
    path = cvn_strdupW(name);
    CoTaskMemFree(name);
    return path;
}
