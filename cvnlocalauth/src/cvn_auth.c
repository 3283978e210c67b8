/* The local exchange of the LSA-mode half: the two legs of each side, with
 * the NEGOTIATE, CHALLENGE and AUTHENTICATE checked and made, the hand-over
 * of a completed context to the user-mode half, and DeleteContext. A server
 * context completes only when a client context of this package instance
 * answered its own challenge; the session key never leaves the instance. */
#include "cvn_engine.h"
#include "cvn_entries.h"

/* Hands a completed context to the user-mode half. */
static SECURITY_STATUS hand_over(const struct ctx *ctx, PBOOLEAN mapped, PSecBuffer context_data)
{
    unsigned char *packed = lsa_heap_alloc(PACKED_LEN);
    if (!packed)
        return SEC_E_INSUFFICIENT_MEMORY;
    memcpy(packed, "LCVA", 4);
    put_u32(packed + 4, 1);
    put_u32(packed + 8, ctx->mode);
    put_u32(packed + 12, ctx->neg_flags);
    memcpy(packed + 16, ctx->session_key, 16);
    if (mapped)
        *mapped = TRUE;
    if (context_data) {
        context_data->pvBuffer = packed;
        context_data->cbBuffer = PACKED_LEN;
    }
    return SEC_E_OK;
}

static SECURITY_STATUS deny(struct ctx *ctx, const char *reason)
{
    WARN("ctx %p: logon denied: %s\n", (void *)ctx, reason);
    if (ctx) {
        ctx->state = CTX_FAILED;
        touch(ctx);
        secure_zero(ctx->session_key, sizeof(ctx->session_key));
    }
    return SEC_E_LOGON_DENIED;
}

static void begin_context_call(PSecBufferDesc input, PSecBufferDesc output, PBOOLEAN mapped, PSecBuffer context_data)
{
    sanitize_desc(input);
    sanitize_desc(output);
    if (mapped)
        *mapped = FALSE;
    if (context_data) {
        context_data->cbBuffer = 0;
        context_data->pvBuffer = NULL;
    }
}

/* The legs log under the entry points they serve. */
#define INIT_LOG(level, ...) cvn_log(level, "cvn_SpInitLsaModeContext", __VA_ARGS__)
#define ACCEPT_LOG(level, ...) cvn_log(level, "cvn_SpAcceptLsaModeContext", __VA_ARGS__)

/* The context a second leg continues: the caller's, of the leg's mode, and
 * not complete (a complete one stays as it is). On SEC_E_OK the lock is held. */
static SECURITY_STATUS second_leg_context(ULONGLONG handle, const owner *caller, DWORD mode, const char *function,
                                          const char *complete_warning, struct ctx **out)
{
    struct ctx *ctx;
    AcquireSRWLockExclusive(&lock);
    if (!(ctx = ctx_find(handle, caller)) || ctx->mode != mode) {
        ReleaseSRWLockExclusive(&lock);
        return SEC_E_INVALID_HANDLE;
    }
    if (ctx->state == CTX_COMPLETE) {
        cvn_log(CVN_LOG_WARN, function, complete_warning, (void *)ctx);
        ReleaseSRWLockExclusive(&lock);
        return SEC_E_LOGON_DENIED;
    }
    *out = ctx;
    return SEC_E_OK;
}

/* The client side */

static SECURITY_STATUS init_first_leg(ULONGLONG cred_handle, const owner *caller, PUNICODE_STRING target, ULONG req,
                                      int allocate, PLSA_SEC_HANDLE new_context, PSecBufferDesc output,
                                      PULONG attributes, PTimeStamp expiry)
{
    struct ctx *ctx, *victim;
    struct cred *cred;
    SECURITY_STATUS status;
    ULONG target_chars = 0;

    if (target && target->Length > kMaxTargetBytes)
        return SEC_E_TARGET_UNKNOWN;
    if (!(ctx = alloc_record(sizeof(*ctx))))
        return SEC_E_INSUFFICIENT_MEMORY;
    reap_dead_unlocked(FALSE);
    AcquireSRWLockExclusive(&lock);
    if (!(cred = cred_find(cred_handle, caller)) || !(cred->use & SECPKG_CRED_OUTBOUND)) {
        ReleaseSRWLockExclusive(&lock);
        free_record(ctx, sizeof(*ctx));
        return SEC_E_INVALID_HANDLE;
    }
    if (ctx_quota_victim(&cred->owner, &victim) < 0) {
        ReleaseSRWLockExclusive(&lock);
        free_record(ctx, sizeof(*ctx));
        INIT_LOG(CVN_LOG_ERR, "pid %04lx has too many in-progress security contexts\n", caller->pid);
        return SEC_E_INSUFFICIENT_MEMORY;
    }
    ctx_start(ctx, &cred->owner, MODE_CLIENT);
    ctx->req = req;
    ctx->neg_flags = negotiate_flags_for(req);
    memcpy(ctx->user_name, cred->user_name, sizeof(ctx->user_name));
    if (target && target->Buffer) {
        target_chars = target->Length / 2;
        if (target_chars > CVN_TARGET_CHARS - 1)
            target_chars = CVN_TARGET_CHARS - 1;
        memcpy(ctx->target_name, target->Buffer, target_chars * sizeof(WCHAR));
    }
    ctx->target_name[target_chars] = 0;

    build_negotiate(ctx->negotiate, ctx->neg_flags);
    if ((status = write_token(output, allocate, ctx->negotiate, NEGOTIATE_LEN))) {
        ReleaseSRWLockExclusive(&lock);
        free_record(ctx, sizeof(*ctx));
        return status;
    }
    if (victim)
        ctx_evict(victim);
    ctx->state = CTX_NEGOTIATE_SENT;
    ctx->next = ctxs;
    ctxs = ctx;
    INIT_LOG(CVN_LOG_TRACE, "client ctx %#llx: NEGOTIATE sent, flags %#lx\n", ctx->handle, ctx->neg_flags);
    *new_context = (LSA_SEC_HANDLE)ctx->handle;
    ReleaseSRWLockExclusive(&lock);

    if (attributes)
        *attributes = client_attributes(req);
    set_expiry(expiry);
    return SEC_I_CONTINUE_NEEDED;
}

static SECURITY_STATUS init_second_leg(ULONGLONG handle, const owner *caller, const unsigned char *token, ULONG length,
                                       int allocate, PLSA_SEC_HANDLE new_context, PSecBufferDesc output,
                                       PULONG attributes, PTimeStamp expiry, PBOOLEAN mapped, PSecBuffer context_data)
{
    unsigned char authenticate[AUTHENTICATE_LEN], proof[16];
    struct pending *pending;
    struct ctx *ctx;
    SECURITY_STATUS status;

    if ((status = second_leg_context(handle, caller, MODE_CLIENT, "cvn_SpInitLsaModeContext",
                                     "client ctx %p: already complete, token refused\n", &ctx)))
        return status;
    if (ctx->state != CTX_NEGOTIATE_SENT) {
        status = deny(ctx, "client context is not waiting for a challenge");
        goto done;
    }
    if (!parse_challenge(token, length, ctx->neg_flags)) {
        status = deny(ctx, "malformed CHALLENGE");
        goto done;
    }
    if ((status = check_token_space(output, allocate, AUTHENTICATE_LEN)))
        goto done;

    pending_purge_expired();
    for (pending = pendings; pending; pending = pending->next)
        if (!memcmp(pending->challenge, token + 24, 8))
            break;
    if (!pending) {
        status = deny(ctx, "challenge was not issued by a server context in this lsass");
        goto done;
    }
    if (pending->answered) {
        status = deny(ctx, "challenge already answered");
        goto done;
    }
    pending->answered = 1;
    pending->answered_tick = GetTickCount();
    if (!gen_random(proof, sizeof(proof))) {
        status = deny(ctx, "RNG failure");
        goto done;
    }
    memcpy(pending->proof, proof, sizeof(proof));
    memcpy(pending->client_user, ctx->user_name, sizeof(pending->client_user));
    memcpy(pending->client_target, ctx->target_name, sizeof(pending->client_target));

    memcpy(ctx->challenge, token, CHALLENGE_LEN);
    memcpy(ctx->session_key, pending->session_key, 16);
    build_authenticate(authenticate, ctx->neg_flags, ctx->session_key, ctx->negotiate, ctx->challenge, proof);
    secure_zero(proof, sizeof(proof));
    if ((status = write_token(output, allocate, authenticate, AUTHENTICATE_LEN))) {
        deny(ctx, "could not write AUTHENTICATE");
        goto done;
    }
    if (hand_over(ctx, mapped, context_data)) {
        deny(ctx, "out of memory");
        status = SEC_E_INSUFFICIENT_MEMORY;
        goto done;
    }
    ctx->state = CTX_COMPLETE;
    touch(ctx);
    ctx->attrs = client_attributes(ctx->req);
    if (attributes)
        *attributes = ctx->attrs;
    *new_context = (LSA_SEC_HANDLE)ctx->handle;
    set_expiry(expiry);
    INIT_LOG(CVN_LOG_TRACE, "client ctx %#llx answered local challenge %s for server ctx %#llx\n", ctx->handle,
             hex8(token + 24), pending->server->handle);
    status = SEC_E_OK;
done:
    ReleaseSRWLockExclusive(&lock);
    secure_zero(authenticate, sizeof(authenticate));
    return status;
}

NTSTATUS NTAPI cvn_SpInitLsaModeContext(LSA_SEC_HANDLE credential, LSA_SEC_HANDLE context, PUNICODE_STRING target,
                                        ULONG req, ULONG data_rep, PSecBufferDesc input, PLSA_SEC_HANDLE new_context,
                                        PSecBufferDesc output, PULONG attributes, PTimeStamp expiry, PBOOLEAN mapped,
                                        PSecBuffer context_data)
{
    unsigned char token[CVN_MAX_TOKEN];
    ULONG length = 0;
    owner caller;
    SECURITY_STATUS status;
    int allocate = (req & ISC_REQ_ALLOCATE_MEMORY) != 0;
    (void)data_rep;

    TRACE("cred %p ctx %p req %#lx target %.*ls\n", (void *)credential, (void *)context, req,
          target && target->Buffer ? target->Length / 2 : 0, target && target->Buffer ? target->Buffer : L"");
    begin_context_call(input, output, mapped, context_data);
    caller_owner(&caller);
    if (!context)
        return init_first_leg(credential, &caller, target, req, allocate, new_context, output, attributes, expiry);
    if ((status = read_token(input, token, &length)))
        return status;
    status = init_second_leg(context, &caller, token, length, allocate, new_context, output, attributes, expiry,
                             mapped, context_data);
    secure_zero(token, length);
    return status;
}

/* The server side */

static SECURITY_STATUS accept_first_leg(ULONGLONG cred_handle, const owner *caller, const unsigned char *token,
                                        ULONG length, ULONG req, int allocate, PLSA_SEC_HANDLE new_context,
                                        PSecBufferDesc output, PULONG attributes, PTimeStamp expiry)
{
    struct ctx *ctx, *ctx_victim = NULL;
    struct pending *pending, *pending_victim = NULL, *other;
    struct cred *cred;
    SECURITY_STATUS status;
    DWORD flags;
    int draws, drawn = 0;

    ctx = alloc_record(sizeof(*ctx));
    pending = alloc_record(sizeof(*pending));
    if (!ctx || !pending) {
        free_record(ctx, sizeof(*ctx));
        free_record(pending, sizeof(*pending));
        return SEC_E_INSUFFICIENT_MEMORY;
    }
    reap_dead_unlocked(FALSE);
    AcquireSRWLockExclusive(&lock);
    pending_purge_expired();
    if (!(cred = cred_find(cred_handle, caller)) || !(cred->use & SECPKG_CRED_INBOUND)) {
        status = SEC_E_INVALID_HANDLE;
        goto fail;
    }
    if (!parse_negotiate(token, length, &flags)) {
        status = deny(NULL, "malformed NEGOTIATE");
        goto fail;
    }
    if (((req & ASC_REQ_CONFIDENTIALITY) && !(flags & NTLMSSP_NEGOTIATE_SEAL))
        || ((req & (ASC_REQ_REPLAY_DETECT | ASC_REQ_SEQUENCE_DETECT | ASC_REQ_CONFIDENTIALITY | ASC_REQ_INTEGRITY))
            && !(flags & NTLMSSP_NEGOTIATE_SIGN))) {
        status = deny(NULL, "client did not negotiate the signing/sealing the server requires");
        goto fail;
    }
    if ((status = check_token_space(output, allocate, CHALLENGE_LEN)))
        goto fail;
    if (ctx_quota_victim(&cred->owner, &ctx_victim) < 0) {
        ACCEPT_LOG(CVN_LOG_ERR, "pid %04lx has too many in-progress security contexts\n", caller->pid);
        status = SEC_E_INSUFFICIENT_MEMORY;
        goto fail;
    }
    if (pending_quota_victim(&cred->owner, &pending_victim) < 0) {
        status = SEC_E_INSUFFICIENT_MEMORY;
        goto fail;
    }
    if (pending_count - (pending_victim ? 1 : 0) >= kMaxPendings) {
        ACCEPT_LOG(CVN_LOG_ERR, "too many outstanding challenges\n");
        status = SEC_E_INSUFFICIENT_MEMORY;
        goto fail;
    }

    ctx_start(ctx, &cred->owner, MODE_SERVER);
    memcpy(ctx->negotiate, token, NEGOTIATE_LEN);
    ctx->req = req;
    ctx->neg_flags = flags;

    /* A new challenge must differ from every outstanding one, since the
     * client's answer finds its server by the challenge alone. */
    for (draws = 0; draws < kChallengeDraws && !drawn; draws++) {
        if (!gen_random(pending->challenge, sizeof(pending->challenge)))
            break;
        for (other = pendings; other; other = other->next)
            if (!memcmp(other->challenge, pending->challenge, 8))
                break;
        drawn = !other;
    }
    if (!drawn || !gen_random(pending->session_key, 16)) {
        ACCEPT_LOG(CVN_LOG_ERR, "RNG failure\n");
        status = SEC_E_INTERNAL_ERROR;
        goto fail;
    }

    build_challenge(ctx->challenge, flags, pending->challenge);
    if ((status = write_token(output, allocate, ctx->challenge, CHALLENGE_LEN)))
        goto fail;

    if (pending_victim)
        pending_evict(pending_victim);
    if (ctx_victim)
        ctx_evict(ctx_victim);
    pending->server = ctx;
    pending->created = GetTickCount();
    pending->next = pendings;
    pendings = pending;
    pending_count++;
    ctx->state = CTX_CHALLENGE_SENT;
    ctx->next = ctxs;
    ctxs = ctx;
    ctx->attrs = server_attributes(flags, req);
    if (attributes)
        *attributes = ctx->attrs;
    ACCEPT_LOG(CVN_LOG_TRACE, "server ctx %#llx: CHALLENGE %s sent, flags %#lx\n", ctx->handle,
               hex8(pending->challenge), flags);
    *new_context = (LSA_SEC_HANDLE)ctx->handle;
    ReleaseSRWLockExclusive(&lock);
    set_expiry(expiry);
    return SEC_I_CONTINUE_NEEDED;

fail:
    ReleaseSRWLockExclusive(&lock);
    free_record(ctx, sizeof(*ctx));
    free_record(pending, sizeof(*pending));
    return status;
}

static SECURITY_STATUS accept_second_leg(ULONGLONG handle, const owner *caller, const unsigned char *token,
                                         ULONG length, PLSA_SEC_HANDLE new_context, PSecBufferDesc output,
                                         PULONG attributes, PTimeStamp expiry, PBOOLEAN mapped,
                                         PSecBuffer context_data)
{
    unsigned char mic[16];
    struct pending *pending;
    struct ctx *ctx;
    SECURITY_STATUS status;
    int proven = 0;

    if ((status = second_leg_context(handle, caller, MODE_SERVER, "cvn_SpAcceptLsaModeContext",
                                     "server ctx %p: already complete, replayed token refused\n", &ctx)))
        return status;
    if (ctx->state != CTX_CHALLENGE_SENT) {
        status = deny(ctx, "server context is not waiting for an AUTHENTICATE");
        goto done;
    }
    pending_purge_expired();
    if (!(pending = pending_of(ctx)) || !pending->answered) {
        ACCEPT_LOG(CVN_LOG_WARN, "no local client answered this server's challenge\n");
        if (pending)
            pending_unlink(pending);
        status = deny(ctx, "AUTHENTICATE does not prove a local client for this challenge");
        goto done;
    }
    if (check_authenticate_format(token, length, ctx->neg_flags) && ct_equal(token + 88, pending->proof, 16)) {
        calc_mic(pending->session_key, ctx->negotiate, ctx->challenge, token, mic);
        proven = ct_equal(token + 72, mic, 16);
        secure_zero(mic, sizeof(mic));
    }
    if (proven) {
        memcpy(ctx->session_key, pending->session_key, 16);
        memcpy(ctx->user_name, pending->client_user, sizeof(ctx->user_name));
        memcpy(ctx->target_name, pending->client_target, sizeof(ctx->target_name));
    }
    pending_unlink(pending);
    if (!proven) {
        status = deny(ctx, "AUTHENTICATE does not prove a local client for this challenge");
        goto done;
    }
    if (hand_over(ctx, mapped, context_data)) {
        deny(ctx, "out of memory");
        status = SEC_E_INSUFFICIENT_MEMORY;
        goto done;
    }
    clear_token(output);
    ctx->state = CTX_COMPLETE;
    touch(ctx);
    if (attributes)
        *attributes = ctx->attrs;
    *new_context = (LSA_SEC_HANDLE)ctx->handle;
    set_expiry(expiry);
    ACCEPT_LOG(CVN_LOG_TRACE, "server ctx %#llx: local logon of %ls (target %ls)\n", ctx->handle, ctx->user_name,
               ctx->target_name);
    status = SEC_E_OK;
done:
    ReleaseSRWLockExclusive(&lock);
    return status;
}

NTSTATUS NTAPI cvn_SpAcceptLsaModeContext(LSA_SEC_HANDLE credential, LSA_SEC_HANDLE context, PSecBufferDesc input,
                                          ULONG req, ULONG data_rep, PLSA_SEC_HANDLE new_context,
                                          PSecBufferDesc output, PULONG attributes, PTimeStamp expiry,
                                          PBOOLEAN mapped, PSecBuffer context_data)
{
    unsigned char token[CVN_MAX_TOKEN];
    ULONG length = 0;
    owner caller;
    SECURITY_STATUS status;
    int allocate = (req & ASC_REQ_ALLOCATE_MEMORY) != 0;
    (void)data_rep;

    TRACE("cred %p ctx %p req %#lx\n", (void *)credential, (void *)context, req);
    begin_context_call(input, output, mapped, context_data);
    caller_owner(&caller);
    if ((status = read_token(input, token, &length)))
        return status;
    if (!context)
        status = accept_first_leg(credential, &caller, token, length, req, allocate, new_context, output, attributes,
                                  expiry);
    else
        status = accept_second_leg(context, &caller, token, length, new_context, output, attributes, expiry, mapped,
                                   context_data);
    secure_zero(token, length);
    return status;
}

NTSTATUS NTAPI cvn_SpDeleteContext(LSA_SEC_HANDLE handle)
{
    struct ctx *ctx;

    TRACE("%p\n", (void *)handle);
    if (!(ctx = lock_caller_ctx(handle)))
        return SEC_E_INVALID_HANDLE;
    ctx_unlink_free(ctx);
    ReleaseSRWLockExclusive(&lock);
    return SEC_E_OK;
}

SECURITY_STATUS cvn_ctx_view(LSA_SEC_HANDLE handle, struct cvn_ctx_view *view)
{
    struct ctx *ctx;

    if (!(ctx = lock_caller_ctx(handle)))
        return SEC_E_INVALID_HANDLE;
    view->complete = ctx->state == CTX_COMPLETE;
    view->attrs = ctx->attrs;
    memcpy(view->session_key, ctx->session_key, 16);
    memcpy(view->user_name, ctx->user_name, sizeof(view->user_name));
    memcpy(view->target_name, ctx->target_name, sizeof(view->target_name));
    touch(ctx);
    ReleaseSRWLockExclusive(&lock);
    return SEC_E_OK;
}
