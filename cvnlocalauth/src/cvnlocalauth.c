/* The DLL's frame: its entry, the LSA-mode table and package information
 * that SpLsaModeInitialize hands out, and the table's own small members. */
#include "cvn_common.h"
#include "cvn_entries.h"
#include "cvn_runtime.h"

/* The host enters through SpLsaModeInitialize or SpUserModeInitialize, which each hand out one
   static table, and reaches the other functions through that table. The LSA-mode table sends
   credential and context calls to functions defined elsewhere in the package and keeps naming,
   start-up and package information here. Start-up, in cvn_SpInitialize, stores the host's function
   table in the shared `lsa` pointer and lets the runtime be chosen, so it has to come before calls
   that depend on either. */
static NTSTATUS NTAPI cvn_LsaApInitializePackage(ULONG package_id, PLSA_DISPATCH_TABLE dispatch, PLSA_STRING database,
                                                 PLSA_STRING confidentiality, PLSA_STRING *package_name);
static NTSTATUS NTAPI cvn_SpInitialize(ULONG_PTR package_id, PSECPKG_PARAMETERS parameters,
                                       PLSA_SECPKG_FUNCTION_TABLE function_table);
static NTSTATUS NTAPI cvn_SpGetInfo(PSecPkgInfoW info);

static WCHAR package_name[] = L"NTLM";
static WCHAR package_comment[] = L"NTLM Security Package";

/* Used twice: cvn_SpGetInfo copies it to the host, and the self-check compares capabilities, token
   size and comment with it to recognise this package. */
const SecPkgInfoW cvn_package_info = {
    0x00082B37, /* integrity, privacy, token only, connection, multi required, impersonation,
                   Win32 names, negotiable, logon, restricted tokens */
    1, 10, CVN_MAX_TOKEN, package_name, package_comment,
};

/* Slots not named here are NULL. */
static cvn_secpkg_function_table cvn_lsa_table = {
    .InitializePackage = cvn_LsaApInitializePackage,
    .Initialize = cvn_SpInitialize,
    .GetInfo = (SpGetInfoFn *)cvn_SpGetInfo,
    .SpAcquireCredentialsHandle = cvn_SpAcquireCredentialsHandle,
    .SpQueryCredentialsAttributes = cvn_SpQueryCredentialsAttributes,
    .FreeCredentialsHandle = cvn_SpFreeCredentialsHandle,
    .InitLsaModeContext = cvn_SpInitLsaModeContext,
    .AcceptLsaModeContext = cvn_SpAcceptLsaModeContext,
    .DeleteContext = cvn_SpDeleteContext,
    .SpQueryContextAttributes = cvn_SpQueryContextAttributes,
};

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        /* Thread attach and detach have no work to do here, so their notifications are switched
           off. */
        DisableThreadLibraryCalls(instance);
        cvn_debug_init();
    }
    return TRUE;
}

NTSTATUS NTAPI SpLsaModeInitialize(ULONG lsa_version, PULONG package_version, cvn_secpkg_function_table **tables,
                                   PULONG table_count)
{
    cvn_log(CVN_LOG_TRACE, "SpLsaModeInitialize", "lsa version %#lx\n", lsa_version);
    *package_version = SECPKG_INTERFACE_VERSION;
    *tables = &cvn_lsa_table;
    *table_count = 1;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI SpUserModeInitialize(ULONG lsa_version, PULONG package_version,
                                    cvn_secpkg_user_function_table **tables, PULONG table_count)
{
    cvn_log(CVN_LOG_TRACE, "SpUserModeInitialize", "lsa version %#lx\n", lsa_version);
    *package_version = SECPKG_INTERFACE_VERSION;
    *tables = &cvn_user_table;
    *table_count = 1;
    return STATUS_SUCCESS;
}

static NTSTATUS NTAPI cvn_LsaApInitializePackage(ULONG package_id, PLSA_DISPATCH_TABLE dispatch, PLSA_STRING database,
                                                 PLSA_STRING confidentiality, PLSA_STRING *package_name_out)
{
    LSA_STRING *name;
    (void)database;
    (void)confidentiality;

    TRACE("package id %lu\n", package_id);
    /* The name and its five bytes live in one block, which the LSA owns. */
    name = dispatch && dispatch->AllocateLsaHeap ? dispatch->AllocateLsaHeap(sizeof(LSA_STRING) + 5) : NULL;
    /* A missing dispatch table, a missing allocator and a failed allocation all end here, with the
       output left unset. */
    if (!name)
        return STATUS_NO_MEMORY;
    /* The text goes directly behind the structure, which is why five extra bytes were allocated.
       Length counts the 4 characters and MaximumLength the terminating zero as well. */
    memcpy(name + 1, "NTLM", 5);
    name->Length = 4;
    name->MaximumLength = 5;
    name->Buffer = (PCHAR)(name + 1);
    *package_name_out = name;
    return STATUS_SUCCESS;
}

static NTSTATUS NTAPI cvn_SpInitialize(ULONG_PTR package_id, PSECPKG_PARAMETERS parameters,
                                       PLSA_SECPKG_FUNCTION_TABLE function_table)
{
    (void)parameters;
    TRACE("package id %lu\n", (ULONG)package_id);
    /* The table may be NULL, which is how the runtime choice learns that no LSA is hosting the
       package; code using `lsa` has to allow for that. */
    lsa = function_table;
    cvn_runtime_choose(function_table);
    return STATUS_SUCCESS;
}

/* Copies the structure only, so the name and comment pointers still refer to this DLL's static
   strings. */
static NTSTATUS NTAPI cvn_SpGetInfo(PSecPkgInfoW info)
{
    *info = cvn_package_info;
    return STATUS_SUCCESS;
}
