/* The user-mode half: in each process that signed in, the NTLM2 session
 * security of a completed context (extended session security, 128-bit keys):
 * signing, verifying, sealing and unsealing with one RC4 stream and one
 * sequence number per direction. */
#include "cvn_common.h"
#include "cvn_entries.h"
#include "cvn_runtime.h"

/* Keeps a list of completed contexts, looked up by handle, each with separate outbound and inbound
   keys. A context enters through cvn_user_context_start, which derives both directions from the
   handed-over record; making a signature and sealing then use the outbound side, verifying and
   unsealing the inbound side. Every accepted message moves its direction's RC4 stream and sequence
   number on, so both ends must process messages in the same order. One exclusive lock guards the
   list and all key state, and it is held through the whole cryptographic step. A refused message
   puts the inbound state back as it was. */
#define SIGNATURE_LEN 16
#define QOP_WRAP_NO_ENCRYPT 0x80000001u
/* A data buffer is sealed unless it is read-only in either form. */
#define SEALABLE_MASK 0x9FFFFFFFu

/* Holds the next sequence number and the running RC4 state of one direction. Verifying and
   unsealing take a snapshot by plain assignment and assign it back on failure, so everything that
   moves with a message has to live inside this struct. */
struct direction {
    unsigned char sign_key[16];
    DWORD seq;
    arc4_state arc4;
};

/* Owned by the list from the moment it is linked until cvn_user_context_drop unlinks, wipes and
   frees it. */
struct user_ctx {
    struct user_ctx *next;
    ULONGLONG handle;
    DWORD mode;
    struct direction outbound;
    struct direction inbound;
};

/* Read and changed only with user_lock held, and so are the key states inside the entries. */
static struct user_ctx *user_ctxs;
static SRWLOCK user_lock = SRWLOCK_INIT;

static const char client_to_server_sign_constant[] = "session key to client-to-server signing key magic constant";
static const char client_to_server_seal_constant[] = "session key to client-to-server sealing key magic constant";
static const char server_to_client_sign_constant[] = "session key to server-to-client signing key magic constant";
static const char server_to_client_seal_constant[] = "session key to server-to-client sealing key magic constant";

/* The subkey is the MD5 of the session key followed by the constant. */
static void calc_ntlm2_subkey(const unsigned char session_key[16], const char *constant, unsigned char out[16])
{
    cvn_md5_ctx md5;
    MD5Init(&md5);
    MD5Update(&md5, session_key, 16);
    /* The constant's terminating zero is part of the hash input: the client-to-server signing text
       has 58 characters and 59 bytes are hashed. Leaving it out would give keys that the other
       side does not share. */
    MD5Update(&md5, (const unsigned char *)constant, (unsigned int)strlen(constant) + 1);
    MD5Final(&md5);
    memcpy(out, md5.digest, 16);
    secure_zero(&md5, sizeof(md5));
}

/* The caller chooses the constants so that one side's outbound keys equal the other side's inbound
   keys. On a context already in the list this overwrites live state, so the lock must be held. */
static void init_direction(struct direction *d, const unsigned char session_key[16], const char *sign_constant,
                           const char *seal_constant)
{
    unsigned char seal_key[16];
    calc_ntlm2_subkey(session_key, sign_constant, d->sign_key);
    calc_ntlm2_subkey(session_key, seal_constant, seal_key);
    /* The stream is keyed once here and then runs on across messages; it is not keyed again for
       each one. */
    arc4_init(&d->arc4, seal_key, sizeof(seal_key));
    secure_zero(seal_key, sizeof(seal_key));
    d->seq = 0;
}

/* Drops the attribute bits, so a read-only data buffer of type 0x80000001 still counts as data
   (1). That is why such a buffer is signed although it is not encrypted. */
static ULONG buffer_kind(const SecBuffer *b)
{
    return b->BufferType & ~CVN_SECBUFFER_ATTRMASK;
}

/* The mask keeps the two read-only bits, so either of them makes the compare fail. For example,
   0x40000001 becomes 1 and is sealed, while 0x80000001 stays as it is and is left in the clear. */
static int sealable(const SecBuffer *b)
{
    return (b->BufferType & SEALABLE_MASK) == SECBUFFER_DATA && b->pvBuffer;
}

/* The descriptor and its buffer array must already have been checked for NULL; an absent kind
   answers NULL. */
static PSecBuffer first_of(PSecBufferDesc desc, ULONG kind)
{
    ULONG i;
    for (i = 0; i < desc->cBuffers; i++)
        if (buffer_kind(&desc->pBuffers[i]) == kind)
            return &desc->pBuffers[i];
    return NULL;
}

/* The MAC covers the sequence number and then the data buffers in descriptor order, read-only ones
   included. Buffer lengths are not hashed, so the same bytes split differently give the same
   checksum. The number is a parameter because callers have already advanced d->seq. */
static void calc_checksum(const struct direction *d, DWORD seq, PSecBufferDesc desc, unsigned char out[8])
{
    unsigned char seq_bytes[4], mac[16];
    hmac_md5_state state;
    ULONG i;

    put_u32(seq_bytes, seq);
    hmac_md5_init(&state, d->sign_key, 16);
    hmac_md5_update(&state, seq_bytes, 4);
    for (i = 0; i < desc->cBuffers; i++)
        if (buffer_kind(&desc->pBuffers[i]) == SECBUFFER_DATA && desc->pBuffers[i].pvBuffer)
            hmac_md5_update(&state, desc->pBuffers[i].pvBuffer, desc->pBuffers[i].cbBuffer);
    hmac_md5_final(&state, mac);
    /* Only the first 8 of the 16 MAC bytes go into a signature. */
    memcpy(out, mac, 8);
    secure_zero(mac, sizeof(mac));
}

/* RC4 is its own inverse, so this also decrypts. The buffers share one continuous stream, so their
   order and sizes must match on both sides. */
static void encrypt_data(struct direction *d, PSecBufferDesc desc)
{
    ULONG i;
    for (i = 0; i < desc->cBuffers; i++)
        if (sealable(&desc->pBuffers[i]))
            arc4_process(&d->arc4, desc->pBuffers[i].pvBuffer, desc->pBuffers[i].cbBuffer);
}

/* Layout is 4 bytes holding 1, 8 bytes of checksum and 4 bytes of sequence number, 16 in all. The
   sequence number travels unencrypted. */
static void put_signature(unsigned char out[SIGNATURE_LEN], const unsigned char checksum[8], DWORD seq)
{
    put_u32(out, 1);
    memcpy(out + 4, checksum, 8);
    put_u32(out + 12, seq);
}

/* Signs with `d`; when `seal` also encrypts the sealable buffers first. */
static void sign_message(struct direction *d, PSecBufferDesc desc, int seal, unsigned char out[SIGNATURE_LEN])
{
    unsigned char checksum[8];
    DWORD seq = d->seq++;
    /* The checksum is taken over the plain text, so it has to come before the encryption. */
    calc_checksum(d, seq, desc, checksum);
    if (seal)
        encrypt_data(d, desc);
    /* The checksum is encrypted after the data with the next bytes of the same stream. A sealed
       message of 24 bytes thus uses 24 + 8 = 32 stream bytes and a signed one uses 8; swapping the
       two steps would break agreement with the other side. */
    arc4_process(&d->arc4, checksum, 8);
    put_signature(out, checksum, seq);
    secure_zero(checksum, sizeof(checksum));
}

static struct user_ctx *user_ctx_find(ULONGLONG handle)
{
    struct user_ctx *ctx;
    for (ctx = user_ctxs; ctx; ctx = ctx->next)
        if (ctx->handle == handle)
            return ctx;
    return NULL;
}

/* Finds a context and returns with user_lock held, or NULL with it released. */
static struct user_ctx *lock_user_ctx(LSA_SEC_HANDLE handle)
{
    struct user_ctx *ctx;
    /* Exclusive even though this is a lookup, because the caller goes on to change the stream and
       sequence number. Two threads sharing it could use the same stream bytes twice. */
    AcquireSRWLockExclusive(&user_lock);
    if (!(ctx = user_ctx_find(handle)))
        ReleaseSRWLockExclusive(&user_lock);
    return ctx;
}

/* The signature of a received message: the first 16 bytes of its token
 * buffer, or of its stream buffer, whose rest is then the data. */
static SECURITY_STATUS get_signature(PSecBufferDesc desc, unsigned char out[SIGNATURE_LEN])
{
    PSecBuffer token, stream, data;
    if (!desc || !desc->pBuffers)
        return SEC_E_INVALID_TOKEN;
    token = first_of(desc, SECBUFFER_TOKEN);
    stream = first_of(desc, SECBUFFER_STREAM);
    data = first_of(desc, SECBUFFER_DATA);
    /* True when both are present or both are missing; exactly one source of the signature is
       accepted. */
    if (!token == !stream)
        return SEC_E_INVALID_TOKEN;
    if (token) {
        if (token->cbBuffer < SIGNATURE_LEN || !token->pvBuffer)
            return SEC_E_INVALID_TOKEN;
        memcpy(out, token->pvBuffer, SIGNATURE_LEN);
        return SEC_E_OK;
    }
    if (!data || stream->cbBuffer < SIGNATURE_LEN || !stream->pvBuffer)
        return SEC_E_INVALID_TOKEN;
    memcpy(out, stream->pvBuffer, SIGNATURE_LEN);
    /* The caller's data buffer is pointed into the stream itself, without a copy. A stream of 40
       bytes gives 24 bytes of data starting at offset 16, and unsealing then decrypts them there. */
    data->pvBuffer = (unsigned char *)stream->pvBuffer + SIGNATURE_LEN;
    data->cbBuffer = stream->cbBuffer - SIGNATURE_LEN;
    return SEC_E_OK;
}

static NTSTATUS NTAPI cvn_SpInstanceInit(ULONG version, PSECPKG_DLL_FUNCTIONS functions, PVOID *user_functions)
{
    (void)functions;
    (void)user_functions;
    TRACE("version %#lx\n", version);
    return STATUS_SUCCESS;
}

/* Also the in-process hand-over of a completed sign-in (cvn_auth.c). */
SECURITY_STATUS cvn_user_context_start(LSA_SEC_HANDLE handle, PSecBuffer packed_context)
{
    unsigned char packed[PACKED_LEN];
    struct user_ctx *fresh, *ctx;
    DWORD mode;

    if (!packed_context || packed_context->cbBuffer != PACKED_LEN || !packed_context->pvBuffer)
        return SEC_E_INTERNAL_ERROR;
    memcpy(packed, packed_context->pvBuffer, PACKED_LEN);
    /* The source is wiped before the record is even judged, so the session key does not stay in
       the caller's block and the same block cannot be used a second time. */
    secure_zero(packed_context->pvBuffer, PACKED_LEN);
    mode = get_u32(packed + 8);
    /* The record starts with the four-byte tag, then 1 at offset 4 and the mode at offset 8. The
       session key fills offsets 16 to 31. */
    if (memcmp(packed, "LCVA", 4) || get_u32(packed + 4) != 1 || (mode != MODE_CLIENT && mode != MODE_SERVER)) {
        secure_zero(packed, sizeof(packed));
        return SEC_E_INTERNAL_ERROR;
    }
    /* Allocated before the lock is taken, so nothing can fail once the list is being changed. If
       the handle is already known, the spare block is freed at the end. */
    if (!(fresh = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(*fresh)))) {
        secure_zero(packed, sizeof(packed));
        return SEC_E_INSUFFICIENT_MEMORY;
    }

    AcquireSRWLockExclusive(&user_lock);
    if ((ctx = user_ctx_find(handle))) {
        /* A second hand-over of the same context starts its keys afresh. */
    } else {
        ctx = fresh;
        fresh = NULL;
        ctx->next = user_ctxs;
        user_ctxs = ctx;
    }
    ctx->handle = handle;
    ctx->mode = mode;
    /* The mode decides which constants serve which direction: what a client sends with the
       client-to-server keys, a server receives with the same ones. */
    if (mode == MODE_CLIENT) {
        init_direction(&ctx->outbound, packed + 16, client_to_server_sign_constant, client_to_server_seal_constant);
        init_direction(&ctx->inbound, packed + 16, server_to_client_sign_constant, server_to_client_seal_constant);
    } else {
        init_direction(&ctx->outbound, packed + 16, server_to_client_sign_constant, server_to_client_seal_constant);
        init_direction(&ctx->inbound, packed + 16, client_to_server_sign_constant, client_to_server_seal_constant);
    }
    ReleaseSRWLockExclusive(&user_lock);

    if (fresh)
        HeapFree(GetProcessHeap(), 0, fresh);
    secure_zero(packed, sizeof(packed));
    return SEC_E_OK;
}

static NTSTATUS NTAPI cvn_SpInitUserModeContext(LSA_SEC_HANDLE handle, PSecBuffer packed_context)
{
    TRACE("%p\n", (void *)handle);
    return cvn_user_context_start(handle, packed_context);
}

static NTSTATUS NTAPI cvn_SpMakeSignature(LSA_SEC_HANDLE handle, ULONG qop, PSecBufferDesc desc, ULONG seq_number)
{
    PSecBuffer token;
    struct user_ctx *ctx;
    (void)seq_number;

    TRACE("%p qop %#lx\n", (void *)handle, qop);
    if (!desc || !desc->pBuffers || !(token = first_of(desc, SECBUFFER_TOKEN)))
        return SEC_E_INVALID_TOKEN;
    /* The token must have room for 16 bytes on entry, and its size is set to exactly 16 on
       success. The caller's seq_number is ignored in favour of the context's own counter. */
    if (token->cbBuffer < SIGNATURE_LEN || !token->pvBuffer)
        return SEC_E_BUFFER_TOO_SMALL;
    if (!(ctx = lock_user_ctx(handle)))
        return SEC_E_INVALID_HANDLE;
    sign_message(&ctx->outbound, desc, 0, token->pvBuffer);
    token->cbBuffer = SIGNATURE_LEN;
    ReleaseSRWLockExclusive(&user_lock);
    return SEC_E_OK;
}

static NTSTATUS NTAPI cvn_SpVerifySignature(LSA_SEC_HANDLE handle, PSecBufferDesc desc, ULONG seq_number, PULONG qop)
{
    unsigned char received[SIGNATURE_LEN], expected[SIGNATURE_LEN];
    struct direction saved;
    struct user_ctx *ctx;
    SECURITY_STATUS status;
    (void)seq_number;

    TRACE("%p\n", (void *)handle);
    if ((status = get_signature(desc, received)))
        return status;
    if (!(ctx = lock_user_ctx(handle)))
        return SEC_E_INVALID_HANDLE;
    /* Taken before sign_message advances the state, so that a mismatch can be undone completely. */
    saved = ctx->inbound;
    sign_message(&ctx->inbound, desc, 0, expected);
    /* The signature is recomputed and compared over all 16 bytes, sequence number included. If the
       next number is 3, a repeated message carrying 2 does not match. */
    if (ct_equal(expected, received, SIGNATURE_LEN)) {
        status = SEC_E_OK;
    } else {
        ctx->inbound = saved;
        status = SEC_E_MESSAGE_ALTERED;
    }
    ReleaseSRWLockExclusive(&user_lock);
    secure_zero(&saved, sizeof(saved));
    secure_zero(expected, sizeof(expected));
    if (status) {
        WARN("signature check failed\n");
        return status;
    }
    if (qop)
        *qop = 0;
    return SEC_E_OK;
}

static NTSTATUS NTAPI cvn_SpSealMessage(LSA_SEC_HANDLE handle, ULONG qop, PSecBufferDesc desc, ULONG seq_number)
{
    PSecBuffer token, padding;
    struct user_ctx *ctx;
    (void)seq_number;

    TRACE("%p qop %#lx\n", (void *)handle, qop);
    if (!desc || !desc->pBuffers || !(token = first_of(desc, SECBUFFER_TOKEN)) || !first_of(desc, SECBUFFER_DATA))
        return SEC_E_INVALID_TOKEN;
    if (token->cbBuffer < SIGNATURE_LEN || !token->pvBuffer)
        return SEC_E_BUFFER_TOO_SMALL;
    /* Checked before the context is touched, so an unsupported value uses up no sequence number. */
    if (qop && qop != QOP_WRAP_NO_ENCRYPT)
        return SEC_E_QOP_NOT_SUPPORTED;
    if (!(ctx = lock_user_ctx(handle)))
        return SEC_E_INVALID_HANDLE;
    /* A qop of 0 encrypts and signs; the no-encrypt value only signs and leaves the data as it is. */
    sign_message(&ctx->outbound, desc, qop != QOP_WRAP_NO_ENCRYPT, token->pvBuffer);
    token->cbBuffer = SIGNATURE_LEN;
    /* RC4 keeps the length of the data, so no padding is produced and the caller is told its size
       is 0. */
    if ((padding = first_of(desc, SECBUFFER_PADDING)))
        padding->cbBuffer = 0;
    ReleaseSRWLockExclusive(&user_lock);
    return SEC_E_OK;
}

/* Copies the sealable buffers into one block, or back from it. */
static void move_sealable(PSecBufferDesc desc, unsigned char *backup, int restore)
{
    /* Saving and restoring walk the buffers in the same order, so the descriptor must not change
       in between. The block must hold the sum of the sealable sizes. */
    size_t at = 0;
    ULONG i;
    for (i = 0; i < desc->cBuffers; i++) {
        SecBuffer *b = &desc->pBuffers[i];
        if (!sealable(b))
            continue;
        if (restore)
            memcpy(b->pvBuffer, backup + at, b->cbBuffer);
        else
            memcpy(backup + at, b->pvBuffer, b->cbBuffer);
        at += b->cbBuffer;
    }
}

static NTSTATUS NTAPI cvn_SpUnsealMessage(LSA_SEC_HANDLE handle, PSecBufferDesc desc, ULONG seq_number, PULONG qop)
{
    unsigned char received[SIGNATURE_LEN], expected[SIGNATURE_LEN], checksum[8], *backup;
    struct direction saved;
    struct user_ctx *ctx;
    SECURITY_STATUS status;
    size_t total = 0;
    ULONG i, quality = 0;
    DWORD seq;
    (void)seq_number;

    TRACE("%p\n", (void *)handle);
    if ((status = get_signature(desc, received)))
        return status;
    /* Needed because a signature found in a token buffer is accepted by get_signature without any
       data buffer. */
    if (!first_of(desc, SECBUFFER_DATA))
        return SEC_E_INVALID_TOKEN;
    for (i = 0; i < desc->cBuffers; i++) {
        if (!sealable(&desc->pBuffers[i]))
            continue;
        /* A sum that wraps around would give too small a block for the copy that follows. */
        if (total + desc->pBuffers[i].cbBuffer < total)
            return SEC_E_INSUFFICIENT_MEMORY;
        total += desc->pBuffers[i].cbBuffer;
    }
    if (!(backup = HeapAlloc(GetProcessHeap(), 0, total ? total : 1)))
        return SEC_E_INSUFFICIENT_MEMORY;
    /* Comes after get_signature, which may have moved the data buffer into the stream; an earlier
       copy would save the wrong bytes. */
    move_sealable(desc, backup, 0);

    if (!(ctx = lock_user_ctx(handle))) {
        HeapFree(GetProcessHeap(), 0, backup);
        return SEC_E_INVALID_HANDLE;
    }
    saved = ctx->inbound;
    seq = ctx->inbound.seq++;
    /* The mirror of sign_message: decrypt first, since the checksum covers plain text, then pass
       the checksum through the stream. The stream is used in the sender's order, data before
       checksum. */
    encrypt_data(&ctx->inbound, desc);
    calc_checksum(&ctx->inbound, seq, desc, checksum);
    arc4_process(&ctx->inbound.arc4, checksum, 8);
    put_signature(expected, checksum, seq);
    if (ct_equal(expected, received, SIGNATURE_LEN)) {
        status = SEC_E_OK;
    } else {
        /* A message wrapped with SECQOP_WRAP_NO_ENCRYPT travels in the clear
         * under the same signature; it is accepted, and the caller is told
         * through the quality of protection that nothing was sealed. */
        ctx->inbound = saved;
        /* The first attempt has changed the buffers, so the received bytes come back before they
           are checked as plain text with the rewound state. */
        move_sealable(desc, backup, 1);
        sign_message(&ctx->inbound, desc, 0, expected);
        if (ct_equal(expected, received, SIGNATURE_LEN)) {
            quality = QOP_WRAP_NO_ENCRYPT;
            status = SEC_E_OK;
        } else {
            /* With the state and the bytes as they were on entry, the genuine message can still be
               accepted later under the same number. */
            ctx->inbound = saved;
            move_sealable(desc, backup, 1);
            status = SEC_E_MESSAGE_ALTERED;
        }
    }
    ReleaseSRWLockExclusive(&user_lock);

    secure_zero(&saved, sizeof(saved));
    secure_zero(expected, sizeof(expected));
    secure_zero(checksum, sizeof(checksum));
    secure_zero(backup, total ? total : 1);
    HeapFree(GetProcessHeap(), 0, backup);
    if (status) {
        WARN("unseal: message altered\n");
        return status;
    }
    /* Written only on success: 0 for a sealed message, the no-encrypt value for one that came in
       the clear. */
    if (qop)
        *qop = quality;
    return SEC_E_OK;
}

/* Answers success without touching the context, since its keys are complete once the record has
   been handed over. */
static NTSTATUS NTAPI cvn_SpCompleteAuthToken(LSA_SEC_HANDLE handle, PSecBufferDesc input)
{
    (void)input;
    TRACE("%p\n", (void *)handle);
    return SEC_E_OK;
}

/* An unknown handle is simply ignored. Walking by the address of each link lets the head and later
   entries be unlinked the same way. Once unlinked, the entry can no longer be found by another
   thread, so it is wiped and freed outside the lock. */
void cvn_user_context_drop(LSA_SEC_HANDLE handle)
{
    struct user_ctx **link, *found = NULL;

    AcquireSRWLockExclusive(&user_lock);
    for (link = &user_ctxs; *link; link = &(*link)->next) {
        if ((*link)->handle == handle) {
            found = *link;
            *link = found->next;
            break;
        }
    }
    ReleaseSRWLockExclusive(&user_lock);
    if (found) {
        secure_zero(found, sizeof(*found));
        HeapFree(GetProcessHeap(), 0, found);
    }
}

static NTSTATUS NTAPI cvn_SpDeleteUserModeContext(LSA_SEC_HANDLE handle)
{
    TRACE("%p\n", (void *)handle);
    cvn_user_context_drop(handle);
    return SEC_E_OK;
}

/* Slots not named here are NULL. */
cvn_secpkg_user_function_table cvn_user_table = {
    .InstanceInit = cvn_SpInstanceInit,
    .InitUserModeContext = cvn_SpInitUserModeContext,
    .MakeSignature = cvn_SpMakeSignature,
    .VerifySignature = cvn_SpVerifySignature,
    .SealMessage = cvn_SpSealMessage,
    .UnsealMessage = cvn_SpUnsealMessage,
    .CompleteAuthToken = cvn_SpCompleteAuthToken,
    .DeleteUserModeContext = cvn_SpDeleteUserModeContext,
};
