/* The credential and context attribute queries. Answers are the published
 * SSPI structures, written into the caller's memory through the LSA in the
 * caller's width: 4-byte pointers for a 32-bit client, 8-byte otherwise. */
#include "cvn_auth.h"
#include "cvn_entries.h"
#include "cvn_runtime.h"

/* Answers attribute queries by building each structure in local bytes and copying it out in the
   client's pointer width. Both entry points start an answer record with that width and no blocks,
   then fetch the data by handle: a name for a credential, a view for a context. Strings and other
   pointed-to data go into client blocks first, because their addresses have to be stored in the
   structure that is copied last. Any failure goes through answer_failed, which frees the blocks
   gathered so far; on success they are left to the client. */
#define ALG_HMAC_MD5 0xFFFFFF76u /* the signature algorithm's number, -138 */
#define ALG_RC4 0x6801u

/* One answer under construction: the client blocks it allocated, freed again
 * when a later step fails. */
struct answer {
    int is32;
    int count;
    /* Filled from the front, with count as the next free slot. The largest answers here use two
       blocks, so a new attribute needing more than three must enlarge this array. */
    void *blocks[3];
};

/* Records the block as soon as it exists, so a copy that fails afterwards still has it freed. A
   failed allocation is not recorded. */
static NTSTATUS answer_alloc(struct answer *a, ULONG size, void **client)
{
    NTSTATUS status = client_alloc(size, client);
    if (!status)
        a->blocks[a->count++] = *client;
    return status;
}

/* Hands the status back unchanged so that callers can free and return in one statement. Count ends
   at 0, so a second call would free nothing. */
static NTSTATUS answer_failed(struct answer *a, NTSTATUS status)
{
    while (a->count)
        client_free(a->blocks[--a->count]);
    return status;
}

static NTSTATUS alloc_client_str(struct answer *a, const WCHAR *string, void **client)
{
    /* The size is in bytes and includes the terminator: "HMAC-MD5" is 8 characters, so (8 + 1) * 2
       = 18. An empty string still gets a 2-byte block. */
    ULONG size = (ULONG)(lstrlenW(string) + 1) * sizeof(WCHAR);
    NTSTATUS status = answer_alloc(a, size, client);
    return status ? status : copy_to_client(size, *client, string);
}

/* Stores a pointer of the client's width at p; returns its size. */
static ULONG put_ptr(const struct answer *a, unsigned char *p, const void *client)
{
    if (a->is32) {
        put_u32(p, (unsigned long)(ULONG_PTR)client);
        return 4;
    }
    put_u64(p, (unsigned long long)(ULONG_PTR)client);
    return 8;
}

/* Builds the pointers side by side and copies them in one go, so buffer must have room for count
   pointers of the client's width. */
static NTSTATUS put_ptrs(const struct answer *a, void *buffer, void *const *pointers, int count)
{
    /* Room for two 8-byte pointers, so count must not exceed 2. */
    unsigned char bytes[16];
    ULONG size = 0;
    int i;
    for (i = 0; i < count; i++)
        size += put_ptr(a, bytes + size, pointers[i]);
    return copy_to_client(size, buffer, bytes);
}

/* Puts the structure and both strings in one client block, so the client releases them together.
   The pointers inside are client addresses computed from base, which is never dereferenced here;
   the contents are assembled in the local block and copied once. */
static NTSTATUS put_package_info(struct answer *a, void **client)
{
    static const WCHAR name[] = L"NTLM", comment[] = L"NTLM Security Package";
    unsigned char block[32 + sizeof(name) + sizeof(comment)];
    /* Three 4-byte groups of numbers take 12 bytes. Two 4-byte pointers then end at 20, while
       8-byte pointers need padding to offset 16 and end at 32. With 10 bytes of name and 44 of
       comment, the whole is 74 or 86 bytes. */
    ULONG info_size = a->is32 ? 20 : 32, size;
    unsigned char *base;
    NTSTATUS status;

    size = info_size + sizeof(name) + sizeof(comment);
    if ((status = answer_alloc(a, size, client)))
        return status;
    base = *client;
    memset(block, 0, sizeof(block));
    put_u32(block, cvn_package_info.fCapabilities);
    put_u16(block + 4, cvn_package_info.wVersion);
    put_u16(block + 6, cvn_package_info.wRPCID);
    put_u32(block + 8, cvn_package_info.cbMaxToken);
    if (a->is32) {
        /* For a 32-bit client the name lies at base + 20 and the comment at base + 30; for a
           64-bit one they lie at base + 32 and base + 42. */
        put_ptr(a, block + 12, base + info_size);
        put_ptr(a, block + 16, base + info_size + sizeof(name));
    } else {
        put_ptr(a, block + 16, base + info_size);
        put_ptr(a, block + 24, base + info_size + sizeof(name));
    }
    memcpy(block + info_size, name, sizeof(name));
    memcpy(block + info_size + sizeof(name), comment, sizeof(comment));
    return copy_to_client(size, *client, block);
}

NTSTATUS NTAPI cvn_SpQueryCredentialsAttributes(LSA_SEC_HANDLE handle, ULONG attribute, PVOID buffer)
{
    WCHAR name[CVN_NAME_CHARS];
    struct answer a = {cvn_client_is_32bit(), 0, {0}};
    void *client;
    NTSTATUS status;

    TRACE("%p attr %lu\n", (void *)handle, attribute);
    if (attribute != SECPKG_CRED_ATTR_NAMES)
        return SEC_E_UNSUPPORTED_FUNCTION;
    if ((status = cvn_cred_name(handle, name)))
        return status;
    /* A credential acquired for inbound use only may have an empty name, when the caller's name
       could not be obtained. There is then no name to report. */
    if (!name[0])
        return SEC_E_UNSUPPORTED_FUNCTION;
    if ((status = alloc_client_str(&a, name, &client)) || (status = put_ptrs(&a, buffer, &client, 1)))
        return answer_failed(&a, status);
    return SEC_E_OK;
}

/* Fills buffer for one attribute. On error it returns without freeing, since the blocks are
   recorded in the answer and the caller releases them. Attributes that depend on the finished
   exchange are refused until the view is complete; sizes, lifespan, flags and the package
   information are answered at any stage. */
static NTSTATUS answer_context(struct answer *a, const struct cvn_ctx_view *view, ULONG attribute, void *buffer)
{
    unsigned char bytes[32];
    void *pointers[2];
    NTSTATUS status;

    /* Clears the padding too, so the bytes between fields that are copied to a 64-bit client hold
       zeros and not leftover stack contents. */
    memset(bytes, 0, sizeof(bytes));
    switch (attribute) {
    case SECPKG_ATTR_SIZES:
        put_u32(bytes, CVN_MAX_TOKEN);
        put_u32(bytes + 4, 16);
        put_u32(bytes + 8, 0);
        put_u32(bytes + 12, 16);
        return copy_to_client(16, buffer, bytes);
    case SECPKG_ATTR_NAMES:
        if (!view->complete || !view->user_name[0])
            return SEC_E_INVALID_HANDLE;
        if ((status = alloc_client_str(a, view->user_name, &pointers[0])))
            return status;
        return put_ptrs(a, buffer, pointers, 1);
    case SECPKG_ATTR_LIFESPAN:
        put_u64(bytes, 0);
        /* The largest positive 64-bit time, the same value that set_expiry stores for handles: the
           context does not expire. */
        put_u64(bytes + 8, 0x7FFFFFFFFFFFFFFFULL);
        return copy_to_client(16, buffer, bytes);
    case SECPKG_ATTR_KEY_INFO: {
        ULONG at;
        if (!view->complete)
            return SEC_E_INVALID_HANDLE;
        if ((status = alloc_client_str(a, L"HMAC-MD5", &pointers[0]))
            || (status = alloc_client_str(a, L"RSADSI RC4", &pointers[1])))
            return status;
        /* The running offset keeps the layout right for both widths: the numbers start at 8 or at
           16. They end at 20 or 28, and the 64-bit structure is padded to 32 for its 8-byte
           alignment. */
        at = put_ptr(a, bytes, pointers[0]);
        at += put_ptr(a, bytes + at, pointers[1]);
        put_u32(bytes + at, 128);
        put_u32(bytes + at + 4, ALG_HMAC_MD5);
        put_u32(bytes + at + 8, ALG_RC4);
        return copy_to_client(a->is32 ? 20 : 32, buffer, bytes);
    }
    case SECPKG_ATTR_SESSION_KEY:
        if (!view->complete)
            return SEC_E_INVALID_HANDLE;
        if ((status = answer_alloc(a, 16, &pointers[0]))
            || (status = copy_to_client(16, pointers[0], view->session_key)))
            return status;
        put_u32(bytes, 16);
        /* The length takes 4 bytes, but an 8-byte pointer must be aligned, so it goes to offset 8
           and the structure is 16 bytes instead of 8. */
        put_ptr(a, bytes + (a->is32 ? 4 : 8), pointers[0]);
        return copy_to_client(a->is32 ? 8 : 16, buffer, bytes);
    case SECPKG_ATTR_PACKAGE_INFO:
        if ((status = put_package_info(a, &pointers[0])))
            return status;
        return put_ptrs(a, buffer, pointers, 1);
    case SECPKG_ATTR_NEGOTIATION_INFO:
        if ((status = put_package_info(a, &pointers[0])))
            return status;
        /* put_ptr stores the pointer first and its returned size, 4 or 8, is the offset of the
           state that follows it. */
        put_u32(bytes + put_ptr(a, bytes, pointers[0]),
                view->complete ? SECPKG_NEGOTIATION_COMPLETE : SECPKG_NEGOTIATION_IN_PROGRESS);
        return copy_to_client(a->is32 ? 8 : 16, buffer, bytes);
    case SECPKG_ATTR_NATIVE_NAMES:
        if (!view->complete)
            return SEC_E_INVALID_HANDLE;
        /* Either name may be empty here and is then answered as an empty string, unlike the
           attributes that ask for one name alone. */
        if ((status = alloc_client_str(a, view->user_name, &pointers[0]))
            || (status = alloc_client_str(a, view->target_name, &pointers[1])))
            return status;
        return put_ptrs(a, buffer, pointers, 2);
    case SECPKG_ATTR_FLAGS:
        put_u32(bytes, view->attrs);
        return copy_to_client(4, buffer, bytes);
    case SECPKG_ATTR_CLIENT_SPECIFIED_TARGET:
        if (!view->complete)
            return SEC_E_INVALID_HANDLE;
        if (!view->target_name[0])
            return SEC_E_TARGET_UNKNOWN;
        if ((status = alloc_client_str(a, view->target_name, &pointers[0])))
            return status;
        return put_ptrs(a, buffer, pointers, 1);
    default:
        cvn_log(CVN_LOG_TRACE, "cvn_SpQueryContextAttributes", "unsupported attribute %lu\n", attribute);
        return SEC_E_UNSUPPORTED_FUNCTION;
    }
}

NTSTATUS NTAPI cvn_SpQueryContextAttributes(LSA_SEC_HANDLE handle, ULONG attribute, PVOID buffer)
{
    struct cvn_ctx_view view;
    struct answer a = {cvn_client_is_32bit(), 0, {0}};
    NTSTATUS status;

    TRACE("%p attr %lu\n", (void *)handle, attribute);
    if ((status = cvn_ctx_view(handle, &view)))
        return status;
    status = answer_context(&a, &view, attribute, buffer);
    /* The view is a local copy that includes the session key, so it is wiped whether or not the
       answer succeeded. */
    secure_zero(view.session_key, sizeof(view.session_key));
    return status ? answer_failed(&a, status) : SEC_E_OK;
}
