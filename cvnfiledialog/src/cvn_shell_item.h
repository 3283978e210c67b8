/*
 * Path-backed shell items: the results that the dialog object hands to its
 * caller after the host (or Wine's dialog) has chosen files.
 */
#ifndef CVN_SHELL_ITEM_H
#define CVN_SHELL_ITEM_H

#include <windows.h>
#include <shobjidl.h>

/* Live objects whose code is in this DLL plus server locks; the DLL may be
 * unloaded only when it is 0. */
extern LONG g_dll_refs;

HRESULT cvn_shell_item_create(const WCHAR *path, IShellItem **out);
HRESULT cvn_shell_item_array_create(WCHAR *const *paths, UINT count, IShellItemArray **out);
/* The item's file-system path (else its desktop parsing name) as a heap
 * copy, or NULL for a null item or one without either. */
WCHAR *cvn_shell_item_to_path(IShellItem *item);
/* A heap copy of a wide string, or NULL when the string is NULL or memory runs out. */
WCHAR *cvn_strdupW(const WCHAR *text);

#endif
