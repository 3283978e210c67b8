/*
 * The file open and save dialog object, created by the DLL's class factories.
 */
#ifndef CVN_FILE_DIALOG_H
#define CVN_FILE_DIALOG_H

#include <windows.h>

/* A new dialog of either class, asked for `riid`; counts in g_dll_refs while it lives. */
HRESULT cvn_file_dialog_create(BOOL is_save, REFIID riid, void **out);
/* comdlg32's own "DllGetClassObject"; CLASS_E_CLASSNOTAVAILABLE when it cannot be loaded. */
HRESULT cvn_builtin_comdlg32_get_class_object(REFCLSID clsid, REFIID riid, void **out);

#endif
