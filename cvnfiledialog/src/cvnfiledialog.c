/*
 * The COM in-process server for the file open and save dialog classes: the
 * class factories and the exports. While the host's file-dialog server is
 * configured for this process, NSP gets our own dialog object; every other
 * class request goes unchanged to comdlg32, Wine's own dialogs.
 */
#define COBJMACROS
#define CONST_VTABLE
#include <windows.h>
#include <shobjidl.h>

#include "cvn_fd_client.h"
#include "cvn_file_dialog.h"
#include "cvn_shell_item.h"

LONG g_dll_refs;

/* Both instances are static and serve every caller, so this holds no reference count; is_save is
   the only thing in which the two factories differ. */
typedef struct class_factory {
    IClassFactory IClassFactory_iface;
    BYTE is_save;
} class_factory;

/* Steps back from the embedded interface pointer to the struct around it, which is how one shared
   method table can still tell the open factory from the save factory. */
static inline class_factory *impl_from_IClassFactory(IClassFactory *iface)
{
    return CONTAINING_RECORD(iface, class_factory, IClassFactory_iface);
}

static HRESULT STDMETHODCALLTYPE cf_QueryInterface(IClassFactory *iface, REFIID riid, void **out)
{
    if (!out)
        return E_POINTER;
    if (IsEqualIID(riid, &IID_IUnknown) || IsEqualIID(riid, &IID_IClassFactory)) {
        *out = iface;
        /* No reference is taken here, because AddRef and Release count nothing on these static
           objects. */
        return S_OK;
    }
    *out = NULL;
    return E_NOINTERFACE;
}

static ULONG STDMETHODCALLTYPE cf_AddRef(IClassFactory *iface)
{
    (void)iface;
    /* A fixed value: the factory is never freed. Holding one does not raise g_dll_refs either;
       only LockServer does that in this file. */
    return 2;
}

static ULONG STDMETHODCALLTYPE cf_Release(IClassFactory *iface)
{
    (void)iface;
    return 1;
}

static HRESULT STDMETHODCALLTYPE cf_CreateInstance(IClassFactory *iface, IUnknown *outer, REFIID riid, void **out)
{
    class_factory *factory = impl_from_IClassFactory(iface);

    if (!out)
        return E_POINTER;
    *out = NULL;
    /* Aggregation is refused only after *out was cleared, so the caller never reads a stale
       pointer on this failure. */
    if (outer)
        return CLASS_E_NOAGGREGATION;

    return cvn_file_dialog_create(factory->is_save, riid, out);
}

static HRESULT STDMETHODCALLTYPE cf_LockServer(IClassFactory *iface, BOOL lock)
{
    (void)iface;
    if (lock)
        InterlockedIncrement(&g_dll_refs);
    else
        InterlockedDecrement(&g_dll_refs);
    return S_OK;
}

static const IClassFactoryVtbl g_cf_vtbl = {
    cf_QueryInterface,
    cf_AddRef,
    cf_Release,
    cf_CreateInstance,
    cf_LockServer,
};

static class_factory g_open_cf = {{&g_cf_vtbl}, 0};
static class_factory g_save_cf = {{&g_cf_vtbl}, 1};

HRESULT WINAPI DllGetClassObject(REFCLSID clsid, REFIID riid, void **out)
{
    BOOL is_open, is_save;

    if (!out)
        return E_POINTER;
    *out = NULL;
    is_open = IsEqualCLSID(clsid, &CLSID_FileOpenDialog);
    is_save = IsEqualCLSID(clsid, &CLSID_FileSaveDialog);
    if ((is_open || is_save) && cvn_fd_env_configured()) {
        /* The check stands in for a QueryInterface call: a factory offers just these two
           interfaces, and *out is already NULL when another is asked for. */
        if (!IsEqualIID(riid, &IID_IUnknown) && !IsEqualIID(riid, &IID_IClassFactory))
            return E_NOINTERFACE;
        *out = is_save ? &g_save_cf.IClassFactory_iface : &g_open_cf.IClassFactory_iface;
        return S_OK;
    }
    cvn_fd_log("DllGetClassObject: passing the class to Wine builtin comdlg32.dll");
    return cvn_builtin_comdlg32_get_class_object(clsid, riid, out);
}

HRESULT WINAPI DllCanUnloadNow(void)
{
    /* Exchanging 0 for 0 changes nothing; it is used as an atomic read of the counter. */
    return InterlockedCompareExchange(&g_dll_refs, 0, 0) == 0 ? S_OK : S_FALSE;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void *reserved)
{
    (void)reserved;
    /* DllMain does nothing on thread attach or detach, so the loader need not call it for them. */
    if (reason == DLL_PROCESS_ATTACH)
        DisableThreadLibraryCalls(instance);
    return TRUE;
}
