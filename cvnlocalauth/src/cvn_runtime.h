/* What the package needs of the LSA that hosts it, answered by whichever
 * runtime loaded it. A real LSA hands over its function table and serves
 * calls of other processes; Wine's secur32 loads the package inside each
 * program, gives it no table and calls it on the program's own threads, so
 * there the caller is the current process, client memory is the program's
 * own, and the package does the LSA's part of a sign-in itself. The runtime
 * is chosen once, by the first Initialize. */
#ifndef CVN_RUNTIME_H
#define CVN_RUNTIME_H

#include "cvn_common.h"

/* Called by cvn_SpInitialize with the table it was given (or NULL). */
void cvn_runtime_choose(PLSA_SECPKG_FUNCTION_TABLE table);
/* True once the package knows it runs inside the calling program. */
int cvn_in_process(void);

/* The call's process, thread and attributes: GetCallInfo under an LSA, the
 * current process and thread in-process. 0 when there is no answer. */
int get_call_info(SECPKG_CALL_INFO *info);

/* Client memory: reads and writes checked against the client's address
 * space; failures answer an error status, never a crash. */
NTSTATUS copy_from_client(ULONG length, void *local, const void *client);
NTSTATUS copy_to_client(ULONG length, void *client, const void *local);
/* Blocks of client memory the caller frees with FreeContextBuffer. */
NTSTATUS client_alloc(ULONG length, void **client);
void client_free(void *client);

/* An output token the package allocates: an LSA-heap block the LSA carries
 * to the caller (flagged SECBUFFER_UNMAPPED), or in-process a block of the
 * program's heap that is the caller's already. */
SECURITY_STATUS put_allocated_token(PSecBuffer buffer, const unsigned char *message, ULONG length);

/* Hands a completed context's 32-byte record to the LSA as ContextData (an
 * LSA-heap block), under the records' lock; `packed` is wiped. In-process the
 * runtime never calls SpInitUserModeContext, so the sign-in gives the record
 * to the package's own user-mode half itself once the lock is released
 * (cvn_user_context_start), and DeleteContext drops it again. */
SECURITY_STATUS hand_over_packed(unsigned char packed[PACKED_LEN], PBOOLEAN mapped, PSecBuffer context_data);

/* The user-mode half's own entry points for the in-process hand-over
 * (cvn_user.c). */
SECURITY_STATUS cvn_user_context_start(LSA_SEC_HANDLE handle, PSecBuffer packed_context);
void cvn_user_context_drop(LSA_SEC_HANDLE handle);

#endif
