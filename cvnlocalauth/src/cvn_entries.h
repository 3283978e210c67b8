/* The entry points of the package's two function tables. */
#ifndef CVN_ENTRIES_H
#define CVN_ENTRIES_H

#include "cvn_sspi.h"

/* LSA-mode half: sign-in (cvn_auth.c) and attribute queries (cvn_query.c). */
NTSTATUS NTAPI cvn_SpAcquireCredentialsHandle(PUNICODE_STRING principal, ULONG use, PLUID logon_id, PVOID auth_data,
                                              PVOID get_key, PVOID get_key_arg, PLSA_SEC_HANDLE credential,
                                              PTimeStamp expiry);
NTSTATUS NTAPI cvn_SpFreeCredentialsHandle(LSA_SEC_HANDLE credential);
/* The client's side of the exchange, called once for each leg: the first call comes without a
   context, and the handle given in new_context comes back as context on the next. When mapped is
   set, the LSA carries context_data over to the user-mode half. */
NTSTATUS NTAPI cvn_SpInitLsaModeContext(LSA_SEC_HANDLE credential, LSA_SEC_HANDLE context, PUNICODE_STRING target,
                                        ULONG requirements, ULONG data_rep, PSecBufferDesc input,
                                        PLSA_SEC_HANDLE new_context, PSecBufferDesc output, PULONG attributes,
                                        PTimeStamp expiry, PBOOLEAN mapped, PSecBuffer context_data);
/* The server's side: input brings the client's NEGOTIATE and later its AUTHENTICATE, and the
   CHALLENGE between them leaves through output. */
NTSTATUS NTAPI cvn_SpAcceptLsaModeContext(LSA_SEC_HANDLE credential, LSA_SEC_HANDLE context, PSecBufferDesc input,
                                          ULONG requirements, ULONG data_rep, PLSA_SEC_HANDLE new_context,
                                          PSecBufferDesc output, PULONG attributes, PTimeStamp expiry,
                                          PBOOLEAN mapped, PSecBuffer context_data);
NTSTATUS NTAPI cvn_SpDeleteContext(LSA_SEC_HANDLE context);
/* The buffer comes without a size: the attribute alone decides which structure it must have room
   for. */
NTSTATUS NTAPI cvn_SpQueryCredentialsAttributes(LSA_SEC_HANDLE credential, ULONG attribute, PVOID buffer);
NTSTATUS NTAPI cvn_SpQueryContextAttributes(LSA_SEC_HANDLE context, ULONG attribute, PVOID buffer);

/* User-mode half (cvn_user.c). */
extern cvn_secpkg_user_function_table cvn_user_table;

#endif
