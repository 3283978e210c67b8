/* What the attribute queries read of the sign-in engine's records. */
#ifndef CVN_AUTH_H
#define CVN_AUTH_H

#include "cvn_common.h"

#define CVN_NAME_CHARS 256
#define CVN_TARGET_CHARS 512

struct cvn_ctx_view {
    DWORD complete;
    DWORD attrs;
    unsigned char session_key[16];
    WCHAR user_name[CVN_NAME_CHARS];
    WCHAR target_name[CVN_TARGET_CHARS];
};

/* Copies a context of the calling process and makes it the most recently
 * used; SEC_E_INVALID_HANDLE when the caller holds no such context. */
SECURITY_STATUS cvn_ctx_view(LSA_SEC_HANDLE handle, struct cvn_ctx_view *view);
/* Copies the user name of a credential of the calling process. */
SECURITY_STATUS cvn_cred_name(LSA_SEC_HANDLE handle, WCHAR name[CVN_NAME_CHARS]);
/* Whether answers go to the caller in the 32-bit layouts. */
int cvn_client_is_32bit(void);

#endif
