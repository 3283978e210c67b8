/* The security-package interface as this package uses it. mingw-w64's
 * headers give the buffer, handle, call-information and LSA function-table
 * types; its package tables stop short of the members the LSA now has, so the
 * two tables the package hands out are declared here in full, in member
 * order, together with advapi32's MD5 and Wine's debug-channel entry points. */
#ifndef CVN_SSPI_H
#define CVN_SSPI_H

#define SECURITY_WIN32
#include <windows.h>
#include <ntsecapi.h>
#include <sspi.h>
#include <ntsecpkg.h>

#include <stddef.h>

#ifndef STATUS_SUCCESS
#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
#endif
#ifndef STATUS_NO_MEMORY
#define STATUS_NO_MEMORY ((NTSTATUS)0xC0000017L)
#endif

#ifndef SECBUFFER_UNMAPPED
#define SECBUFFER_UNMAPPED 0x40000000
#endif
#define CVN_SECBUFFER_ATTRMASK 0xF0000000u
#define CVN_SECPKG_CALL_WOWCLIENT 0x40u
#define CVN_SEC_WINNT_AUTH_IDENTITY_VERSION 0x200u
#define CVN_SEC_WINNT_AUTH_IDENTITY_VERSION_2 0x201u

/* The LSA-mode table: 43 slots. */
typedef struct cvn_secpkg_function_table {
    PLSA_AP_INITIALIZE_PACKAGE InitializePackage;
    void *LogonUser;
    void *CallPackage;
    void *LogonTerminated;
    void *CallPackageUntrusted;
    void *CallPackagePassthrough;
    void *LogonUserEx;
    void *LogonUserEx2;
    SpInitializeFn *Initialize;
    void *Shutdown;
    SpGetInfoFn *GetInfo;
    void *AcceptCredentials;
    SpAcquireCredentialsHandleFn *SpAcquireCredentialsHandle;
    SpQueryCredentialsAttributesFn *SpQueryCredentialsAttributes;
    SpFreeCredentialsHandleFn *FreeCredentialsHandle;
    void *SaveCredentials;
    void *GetCredentials;
    void *DeleteCredentials;
    SpInitLsaModeContextFn *InitLsaModeContext;
    SpAcceptLsaModeContextFn *AcceptLsaModeContext;
    SpDeleteContextFn *DeleteContext;
    void *ApplyControlToken;
    void *GetUserInfo;
    void *GetExtendedInformation;
    SpQueryContextAttributesFn *SpQueryContextAttributes;
    void *SpAddCredentials;
    void *SetExtendedInformation;
    void *SetContextAttributes;
    void *SetCredentialsAttributes;
    void *ChangeAccountPassword;
    void *QueryMetaData;
    void *ExchangeMetaData;
    void *GetCredUIContext;
    void *UpdateCredentials;
    void *ValidateTargetInfo;
    void *PostLogonUser;
    void *GetRemoteCredGuardLogonBuffer;
    void *GetRemoteCredGuardSupplementalCreds;
    void *GetTbalSupplementalCreds;
    void *LogonUserEx3;
    void *PreLogonUserSurrogate;
    void *PostLogonUserSurrogate;
    void *ExtractTargetInfo;
} cvn_secpkg_function_table;

/* The user-mode table: 15 slots. */
typedef struct cvn_secpkg_user_function_table {
    SpInstanceInitFn *InstanceInit;
    SpInitUserModeContextFn *InitUserModeContext;
    SpMakeSignatureFn *MakeSignature;
    SpVerifySignatureFn *VerifySignature;
    SpSealMessageFn *SealMessage;
    SpUnsealMessageFn *UnsealMessage;
    void *GetContextToken;
    void *SpQueryContextAttributes;
    SpCompleteAuthTokenFn *CompleteAuthToken;
    SpDeleteContextFn *DeleteUserModeContext;
    void *FormatCredentials;
    void *MarshallSupplementalCreds;
    void *ExportContext;
    void *ImportContext;
    void *MarshalAttributeData;
} cvn_secpkg_user_function_table;

/* advapi32's MD5, as its exports take it. */
typedef struct cvn_md5_ctx {
    unsigned int i[2];
    unsigned int buf[4];
    unsigned char in[64];
    unsigned char digest[16];
} cvn_md5_ctx;

void WINAPI MD5Init(cvn_md5_ctx *ctx);
void WINAPI MD5Update(cvn_md5_ctx *ctx, const unsigned char *data, unsigned int length);
void WINAPI MD5Final(cvn_md5_ctx *ctx);

/* Wine's debug channel record, looked up in ntdll at run time. */
struct cvn_debug_channel {
    unsigned char flags;
    char name[15];
};

#endif
