/* Points one import of a loaded module at another function. */
#ifndef IMPORT_PATCH_H
#define IMPORT_PATCH_H

#include <windows.h>

/* 1 when `module` imports `name` from `dll` and the slot now holds
 * `replacement`. */
int patch_import(HMODULE module, const char *dll, const char *name, void *replacement);

#endif
