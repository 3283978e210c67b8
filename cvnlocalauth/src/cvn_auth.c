/* The local exchange of the LSA-mode half: the two legs of each side, with
 * the NEGOTIATE, CHALLENGE and AUTHENTICATE checked and made, the hand-over
 * of a completed context to the user-mode half, and DeleteContext. A server
 * context completes only when a client context of this package instance
 * answered its own challenge; the session key never leaves the instance. */
#include "cvn_engine.h"
#include "cvn_entries.h"

/* The record a completed context hands to the user-mode half. */
static void pack_context(const struct ctx *ctx, unsigned char packed[PACKED_LEN])
{
    memcpy(packed, "LCVA", 4);
    put_u32(packed + 4, 1);
    put_u32(packed + 8, ctx->mode);
    put_u32(packed + 12, ctx->neg_flags);
    memcpy(packed + 16, ctx->session_key, 16);
}

/* Under an LSA the record goes out as ContextData while the lock is held. */
static SECURITY_STATUS hand_over(const struct ctx *ctx, unsigned char packed[PACKED_LEN], PBOOLEAN mapped,
                                 PSecBuffer context_data)
{
    pack_context(ctx, packed);
    return cvn_in_process() ? SEC_E_OK : hand_over_packed(packed, mapped, context_data);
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
    records_lock();
    if (!(ctx = ctx_find(handle, caller)) || ctx->mode != mode) {
        records_unlock();
        return SEC_E_INVALID_HANDLE;
    }
    if (ctx->state == CTX_COMPLETE) {
        cvn_log(CVN_LOG_WARN, function, complete_warning, (void *)ctx);
        records_unlock();
        return SEC_E_LOGON_DENIED;
    }
    *out = ctx;
    return SEC_E_OK;
}

/* In-process the package's own user-mode half takes the record once the
 * lock is released (the runtime never calls SpInitUserModeContext); a
 * context it cannot take fails as one the LSA had no room for. */
static SECURITY_STATUS finish_hand_over(SECURITY_STATUS status, ULONGLONG handle, const owner *caller,
                                        unsigned char packed[PACKED_LEN])
{
    SecBuffer record = {PACKED_LEN, SECBUFFER_TOKEN, packed};
    struct ctx *ctx;

    if (status != SEC_E_OK || !cvn_in_process()) {
        secure_zero(packed, PACKED_LEN);
        return status;
    }
    status = cvn_user_context_start(handle, &record);
    secure_zero(packed, PACKED_LEN);
    if (status == SEC_E_OK)
        return SEC_E_OK;
    records_lock();
    if ((ctx = ctx_find(handle, caller)))
        deny(ctx, "out of memory");
    records_unlock();
    return SEC_E_INSUFFICIENT_MEMORY;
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
    records_lock();
    if (!(cred = cred_find(cred_handle, caller)) || !(cred->use & SECPKG_CRED_OUTBOUND)) {
        records_unlock();
        free_record(ctx, sizeof(*ctx));
        return SEC_E_INVALID_HANDLE;
    }
    if (ctx_quota_victim(&cred->owner, &victim) < 0) {
        records_unlock();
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
        records_unlock();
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
    records_unlock();

    if (attributes)
        *attributes = client_attributes(req);
    set_expiry(expiry);
    return SEC_I_CONTINUE_NEEDED;
}

static SECURITY_STATUS init_second_leg(ULONGLONG handle, const owner *caller, const unsigned char *token, ULONG length,
                                       int allocate, PLSA_SEC_HANDLE new_context, PSecBufferDesc output,
                                       PULONG attributes, PTimeStamp expiry, PBOOLEAN mapped, PSecBuffer context_data)
{
    unsigned char authenticate[AUTHENTICATE_LEN], proof[16], packed[PACKED_LEN];
    struct challenge_table *t;
    struct challenge *pending;
    struct ctx *ctx;
    SECURITY_STATUS status;
    ULONGLONG server;

    if ((status = second_leg_context(handle, caller, MODE_CLIENT, "cvn_SpInitLsaModeContext",
                                     "client ctx %p: already complete, token refused\n", &ctx)))
        return status;
    memset(packed, 0, sizeof(packed));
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
    if (!(t = challenges_enter())) {
        status = SEC_E_INTERNAL_ERROR;
        goto done;
    }

    challenges_purge_expired(t);
    if (!(pending = challenge_find(t, token + 24))) {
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
    server = pending->server_handle;

    memcpy(ctx->challenge, token, CHALLENGE_LEN);
    memcpy(ctx->session_key, pending->session_key, 16);
    build_authenticate(authenticate, ctx->neg_flags, ctx->session_key, ctx->negotiate, ctx->challenge, proof);
    secure_zero(proof, sizeof(proof));
    if ((status = write_token(output, allocate, authenticate, AUTHENTICATE_LEN))) {
        deny(ctx, "could not write AUTHENTICATE");
        goto done;
    }
    if (hand_over(ctx, packed, mapped, context_data)) {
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
             hex8(token + 24), server);
    status = SEC_E_OK;
done:
    records_unlock();
    secure_zero(authenticate, sizeof(authenticate));
    return finish_hand_over(status, handle, caller, packed);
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
    unsigned char value[8], session_key[16];
    struct ctx *ctx, *ctx_victim = NULL;
    struct challenge_table *t;
    struct challenge *pending, *pending_victim = NULL;
    struct cred *cred;
    SECURITY_STATUS status;
    DWORD flags;
    int draws, drawn = 0;

    if (!(ctx = alloc_record(sizeof(*ctx))))
        return SEC_E_INSUFFICIENT_MEMORY;
    reap_dead_unlocked(FALSE);
    records_lock();
    if (!(t = challenges_enter())) {
        status = cvn_in_process() ? SEC_E_INTERNAL_ERROR : SEC_E_INSUFFICIENT_MEMORY;
        goto fail;
    }
    challenges_purge_expired(t);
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
    if (challenge_quota_victim(t, &cred->owner, &pending_victim) < 0) {
        status = SEC_E_INSUFFICIENT_MEMORY;
        goto fail;
    }
    if (challenge_count(t) - (pending_victim ? 1 : 0) >= kMaxPendings) {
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
        if (!gen_random(value, sizeof(value)))
            break;
        drawn = !challenge_find(t, value);
    }
    if (!drawn || !gen_random(session_key, sizeof(session_key))) {
        ACCEPT_LOG(CVN_LOG_ERR, "RNG failure\n");
        status = SEC_E_INTERNAL_ERROR;
        goto fail;
    }

    build_challenge(ctx->challenge, flags, value);
    if ((status = write_token(output, allocate, ctx->challenge, CHALLENGE_LEN)))
        goto fail;

    if (pending_victim)
        challenge_evict(t, pending_victim);
    if (ctx_victim)
        ctx_evict(ctx_victim);
    /* There is room: the count was checked against the table's size. */
    pending = challenge_add(t, ctx);
    memcpy(pending->challenge, value, sizeof(value));
    memcpy(pending->session_key, session_key, sizeof(session_key));
    secure_zero(session_key, sizeof(session_key));
    ctx->state = CTX_CHALLENGE_SENT;
    ctx->next = ctxs;
    ctxs = ctx;
    ctx->attrs = server_attributes(flags, req);
    if (attributes)
        *attributes = ctx->attrs;
    ACCEPT_LOG(CVN_LOG_TRACE, "server ctx %#llx: CHALLENGE %s sent, flags %#lx\n", ctx->handle, hex8(value), flags);
    *new_context = (LSA_SEC_HANDLE)ctx->handle;
    records_unlock();
    set_expiry(expiry);
    return SEC_I_CONTINUE_NEEDED;

fail:
    records_unlock();
    secure_zero(session_key, sizeof(session_key));
    free_record(ctx, sizeof(*ctx));
    return status;
}

static SECURITY_STATUS accept_second_leg(ULONGLONG handle, const owner *caller, const unsigned char *token,
                                         ULONG length, PLSA_SEC_HANDLE new_context, PSecBufferDesc output,
                                         PULONG attributes, PTimeStamp expiry, PBOOLEAN mapped,
                                         PSecBuffer context_data)
{
    unsigned char mic[16], packed[PACKED_LEN];
    struct challenge_table *t;
    struct challenge *pending;
    struct ctx *ctx;
    SECURITY_STATUS status;
    int proven = 0;

    if ((status = second_leg_context(handle, caller, MODE_SERVER, "cvn_SpAcceptLsaModeContext",
                                     "server ctx %p: already complete, replayed token refused\n", &ctx)))
        return status;
    memset(packed, 0, sizeof(packed));
    if (ctx->state != CTX_CHALLENGE_SENT) {
        status = deny(ctx, "server context is not waiting for an AUTHENTICATE");
        goto done;
    }
    if (!(t = challenges_enter())) {
        status = SEC_E_INTERNAL_ERROR;
        goto done;
    }
    challenges_purge_expired(t);
    if (!(pending = challenge_of(t, ctx)) || !pending->answered) {
        ACCEPT_LOG(CVN_LOG_WARN, "no local client answered this server's challenge\n");
        if (pending)
            challenge_drop(t, pending);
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
    challenge_drop(t, pending);
    if (!proven) {
        status = deny(ctx, "AUTHENTICATE does not prove a local client for this challenge");
        goto done;
    }
    if (hand_over(ctx, packed, mapped, context_data)) {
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
    records_unlock();
    return finish_hand_over(status, handle, caller, packed);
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
    records_unlock();
    /* In-process nobody else deletes the user-mode half's context. */
    if (cvn_in_process())
        cvn_user_context_drop(handle);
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
    records_unlock();
    return SEC_E_OK;
}
