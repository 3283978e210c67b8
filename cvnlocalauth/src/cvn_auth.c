/* The LSA-mode sign-in engine: credentials, contexts and outstanding
 * challenges of the local-only NTLM exchange, with their quotas, expiry and
 * the reaping of records whose process has exited. A server context completes
 * only when a client context of this package instance answered its own
 * challenge; the session key never leaves the instance. */
#include "cvn_auth.h"
#include "cvn_engine.h"
#include "cvn_entries.h"

#define TAG_CRED CVN_TAG('C', 'V', 'R', 'C')
#define TAG_CTX CVN_TAG('C', 'V', 'C', 'X')

#define MODE_CLIENT 1
#define MODE_SERVER 2
#define CTX_NEGOTIATE_SENT 1
#define CTX_CHALLENGE_SENT 2
#define CTX_COMPLETE 3
#define CTX_FAILED 4

#define kMaxCredsPerOwner 256u
#define kMaxCtxsPerOwner 512u
#define kMaxPendingsPerOwner 32u
#define kMaxPendings 1024u
#define kUnansweredLifeMs 120000u
#define kAnsweredLifeMs 30000u
#define kStaleCtxAgeMs 120000u
#define kReapIntervalMs 1000u
#define kMaxTargetBytes 1023u
#define kChallengeDraws 8

struct cred {
    struct cred *next;
    ULONGLONG handle;
    DWORD tag;
    owner owner;
    DWORD use;
    WCHAR user_name[CVN_NAME_CHARS];
};

struct ctx {
    struct ctx *next;
    ULONGLONG handle;
    DWORD tag;
    owner owner;
    DWORD created;
    DWORD mode;
    DWORD state;
    ULONGLONG use_seq;
    DWORD req;
    DWORD neg_flags;
    DWORD attrs;
    unsigned char negotiate[NEGOTIATE_LEN];
    unsigned char challenge[CHALLENGE_LEN];
    unsigned char session_key[16];
    WCHAR user_name[CVN_NAME_CHARS];
    WCHAR target_name[CVN_TARGET_CHARS];
};

struct pending {
    struct pending *next;
    struct ctx *server;
    DWORD created;
    DWORD answered_tick;
    DWORD answered;
    unsigned char challenge[8];
    unsigned char session_key[16];
    unsigned char proof[16];
    WCHAR client_user[CVN_NAME_CHARS];
    WCHAR client_target[CVN_TARGET_CHARS];
};

static SRWLOCK lock = SRWLOCK_INIT;
static struct cred *creds;
static struct ctx *ctxs;
static struct pending *pendings;
static DWORD pending_count;
static ULONGLONG next_handle = 65536;
static ULONGLONG ctx_use_seq;
static BOOL reap_initialized;
static DWORD last_reap_tick;

static const TimeStamp forever = {{0xFFFFFFFFu, 0x7FFFFFFF}};

/* Records */

static void *alloc_record(size_t size)
{
    return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size);
}

static void free_record(void *record, size_t size)
{
    if (!record)
        return;
    secure_zero(record, size);
    HeapFree(GetProcessHeap(), 0, record);
}

static ULONGLONG new_handle(void)
{
    ULONGLONG handle = next_handle > 1 ? next_handle : 1;
    next_handle = next_handle ? next_handle + 1 : 2;
    return handle;
}

static void touch(struct ctx *ctx)
{
    ctx->use_seq = ++ctx_use_seq;
}

/* A new context's identity: its handle, tag, owner, birth and mode. */
static void ctx_start(struct ctx *ctx, const owner *who, DWORD mode)
{
    ctx->handle = new_handle();
    ctx->tag = TAG_CTX;
    ctx->owner = *who;
    ctx->created = GetTickCount();
    ctx->mode = mode;
    touch(ctx);
}

static void set_expiry(PTimeStamp expiry)
{
    if (expiry)
        *expiry = forever;
}

/* Look-ups, under lock */

/* The checks both look-ups make of the first record with the handle: its
 * list's tag, and the caller as its owner. */
static int record_usable(const char *function, const char *kind, ULONGLONG handle, DWORD tag, DWORD list_tag,
                         const owner *record_owner, const owner *caller)
{
    if (tag != list_tag)
        return 0;
    if (!owner_match(record_owner, caller)) {
        cvn_log(CVN_LOG_WARN, function, "%s %#llx owned by pid %04lx used by pid %04lx\n", kind, handle,
                record_owner->pid, caller->pid);
        return 0;
    }
    return 1;
}

static struct cred *cred_find(ULONGLONG handle, const owner *caller)
{
    struct cred *cred = NULL;
    if (handle)
        for (cred = creds; cred && cred->handle != handle; cred = cred->next)
            ;
    return cred && record_usable(__func__, "credential", handle, cred->tag, TAG_CRED, &cred->owner, caller) ? cred
                                                                                                             : NULL;
}

static struct ctx *ctx_find(ULONGLONG handle, const owner *caller)
{
    struct ctx *ctx = NULL;
    if (handle)
        for (ctx = ctxs; ctx && ctx->handle != handle; ctx = ctx->next)
            ;
    return ctx && record_usable(__func__, "context", handle, ctx->tag, TAG_CTX, &ctx->owner, caller) ? ctx : NULL;
}

/* The calling process's record with a handle, returned with the lock held;
 * NULL, with the lock released, when the caller holds no such record. */
static struct cred *lock_caller_cred(ULONGLONG handle)
{
    struct cred *cred;
    owner caller;
    caller_owner(&caller);
    AcquireSRWLockExclusive(&lock);
    if (!(cred = cred_find(handle, &caller)))
        ReleaseSRWLockExclusive(&lock);
    return cred;
}

static struct ctx *lock_caller_ctx(ULONGLONG handle)
{
    struct ctx *ctx;
    owner caller;
    caller_owner(&caller);
    AcquireSRWLockExclusive(&lock);
    if (!(ctx = ctx_find(handle, &caller)))
        ReleaseSRWLockExclusive(&lock);
    return ctx;
}

/* Challenges and contexts, under lock */

static void pending_unlink(struct pending *victim)
{
    struct pending **link;
    for (link = &pendings; *link; link = &(*link)->next) {
        if (*link == victim) {
            *link = victim->next;
            pending_count--;
            free_record(victim, sizeof(*victim));
            return;
        }
    }
}

static void pendings_remove_for(const struct ctx *server)
{
    struct pending **link = &pendings;
    while (*link) {
        struct pending *pending = *link;
        if (pending->server == server) {
            *link = pending->next;
            pending_count--;
            free_record(pending, sizeof(*pending));
        } else {
            link = &pending->next;
        }
    }
}

static struct pending *pending_of(const struct ctx *server)
{
    struct pending *pending;
    for (pending = pendings; pending; pending = pending->next)
        if (pending->server == server)
            return pending;
    return NULL;
}

static void pending_purge_expired(void)
{
    DWORD now = GetTickCount();
    struct pending **link = &pendings;
    while (*link) {
        struct pending *pending = *link;
        if (now - pending->created > kUnansweredLifeMs
            || (pending->answered && now - pending->answered_tick > kAnsweredLifeMs)) {
            TRACE("challenge for server ctx %p expired\n", (void *)pending->server);
            *link = pending->next;
            pending_count--;
            free_record(pending, sizeof(*pending));
        } else {
            link = &pending->next;
        }
    }
}

static void ctx_unlink_free(struct ctx *victim)
{
    struct ctx **link;
    for (link = &ctxs; *link; link = &(*link)->next) {
        if (*link == victim) {
            *link = victim->next;
            break;
        }
    }
    pendings_remove_for(victim);
    free_record(victim, sizeof(*victim));
}

/* Chooses the context to evict before a new one of `who` is added: 0 allows
 * it with *victim set (or NULL), -1 refuses it. */
static int ctx_quota_victim(const owner *who, struct ctx **victim)
{
    DWORD now = GetTickCount(), count = 0;
    struct ctx *ctx, *failed = NULL, *complete = NULL;

    *victim = NULL;
    for (ctx = ctxs; ctx; ctx = ctx->next)
        if (owner_match(&ctx->owner, who))
            count++;
    if (count < kMaxCtxsPerOwner)
        return 0;
    for (ctx = ctxs; ctx; ctx = ctx->next) {
        if (!owner_match(&ctx->owner, who))
            continue;
        if ((ctx->state == CTX_NEGOTIATE_SENT || ctx->state == CTX_CHALLENGE_SENT) &&
            now - ctx->created > kStaleCtxAgeMs) {
            TRACE("expiring stale in-progress ctx %#llx for pid %04lx\n", ctx->handle, who->pid);
            ctx->state = CTX_FAILED;
            pendings_remove_for(ctx);
            secure_zero(ctx->session_key, sizeof(ctx->session_key));
        }
        if (ctx->state == CTX_FAILED && (!failed || ctx->use_seq < failed->use_seq))
            failed = ctx;
        else if (ctx->state == CTX_COMPLETE && (!complete || ctx->use_seq < complete->use_seq))
            complete = ctx;
    }
    *victim = failed ? failed : complete;
    return *victim ? 0 : -1;
}

static void ctx_evict(struct ctx *victim)
{
    WARN("pid %04lx reached %u contexts, evicting oldest %s ctx %#llx\n", victim->owner.pid, kMaxCtxsPerOwner,
         victim->state == CTX_COMPLETE ? "completed" : "failed", victim->handle);
    ctx_unlink_free(victim);
}

static int pending_quota_victim(const owner *who, struct pending **victim)
{
    DWORD count = 0;
    struct pending *pending, *oldest = NULL;

    *victim = NULL;
    for (pending = pendings; pending; pending = pending->next) {
        if (!owner_match(&pending->server->owner, who))
            continue;
        count++;
        /* Newest first: ">=" keeps the one further down on equal ticks. */
        if (!pending->answered && (!oldest || (LONG)(oldest->created - pending->created) >= 0))
            oldest = pending;
    }
    if (count < kMaxPendingsPerOwner)
        return 0;
    if (!oldest) {
        WARN("pid %04lx has %lu answered challenges waiting, refusing a new one\n", who->pid, count);
        return -1;
    }
    *victim = oldest;
    return 0;
}

static void pending_evict(struct pending *victim)
{
    WARN("pid %04lx has %u outstanding challenges, dropping the oldest\n", victim->server->owner.pid,
         kMaxPendingsPerOwner);
    pending_unlink(victim);
}

/* Reaping exited owners; takes lock itself. */

struct probed {
    owner who;
    BOOL dead;
};

static void add_owner(struct probed *list, DWORD *count, const owner *who)
{
    DWORD i;
    for (i = 0; i < *count; i++)
        if (owner_match(&list[i].who, who))
            return;
    list[(*count)++].who = *who;
}

static void reap_dead_unlocked(BOOL force)
{
    DWORD now = GetTickCount(), records = 0, owners = 0, dead = 0, i;
    struct cred *cred;
    struct ctx *ctx;
    struct probed *list;

    AcquireSRWLockExclusive(&lock);
    if (!force && reap_initialized && now - last_reap_tick < kReapIntervalMs) {
        ReleaseSRWLockExclusive(&lock);
        return;
    }
    last_reap_tick = now;
    reap_initialized = TRUE;
    for (cred = creds; cred; cred = cred->next)
        records++;
    for (ctx = ctxs; ctx; ctx = ctx->next)
        records++;
    list = records ? HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, records * sizeof(*list)) : NULL;
    if (!list) {
        ReleaseSRWLockExclusive(&lock);
        return;
    }
    for (cred = creds; cred; cred = cred->next)
        add_owner(list, &owners, &cred->owner);
    for (ctx = ctxs; ctx; ctx = ctx->next)
        add_owner(list, &owners, &ctx->owner);
    ReleaseSRWLockExclusive(&lock);

    for (i = 0; i < owners; i++)
        if ((list[i].dead = !owner_alive(&list[i].who)))
            dead++;

    if (dead) {
        AcquireSRWLockExclusive(&lock);
        for (i = 0; i < owners; i++) {
            struct cred **cred_link = &creds;
            struct ctx **ctx_link = &ctxs;
            if (!list[i].dead)
                continue;
            while (*cred_link) {
                cred = *cred_link;
                if (owner_match(&cred->owner, &list[i].who)) {
                    *cred_link = cred->next;
                    free_record(cred, sizeof(*cred));
                } else {
                    cred_link = &cred->next;
                }
            }
            while (*ctx_link) {
                ctx = *ctx_link;
                if (owner_match(&ctx->owner, &list[i].who)) {
                    *ctx_link = ctx->next;
                    pendings_remove_for(ctx);
                    free_record(ctx, sizeof(*ctx));
                } else {
                    ctx_link = &ctx->next;
                }
            }
        }
        ReleaseSRWLockExclusive(&lock);
    }
    HeapFree(GetProcessHeap(), 0, list);
}

/* Credentials */

static DWORD creds_of(const owner *who)
{
    DWORD count = 0;
    struct cred *cred;
    for (cred = creds; cred; cred = cred->next)
        if (owner_match(&cred->owner, who))
            count++;
    return count;
}

NTSTATUS NTAPI cvn_SpAcquireCredentialsHandle(PUNICODE_STRING principal, ULONG use, PLUID logon_id, PVOID auth_data,
                                              PVOID get_key, PVOID get_key_arg, PLSA_SEC_HANDLE credential,
                                              PTimeStamp expiry)
{
    struct cred *cred;
    owner caller;
    SECURITY_STATUS status;
    (void)principal;
    (void)logon_id;
    (void)get_key;
    (void)get_key_arg;

    TRACE("use %#lx auth_data %p\n", use, auth_data);
    if (!(use & (SECPKG_CRED_INBOUND | SECPKG_CRED_OUTBOUND)))
        return SEC_E_UNKNOWN_CREDENTIALS;
    if (auth_data && (status = check_auth_data(auth_data)))
        return status;
    if (!caller_owner(&caller))
        return SEC_E_INTERNAL_ERROR;
    if (!(cred = alloc_record(sizeof(*cred))))
        return SEC_E_INSUFFICIENT_MEMORY;
    cred->tag = TAG_CRED;
    cred->owner = caller;
    cred->use = use & (SECPKG_CRED_INBOUND | SECPKG_CRED_OUTBOUND);

    if ((status = get_caller_name(cred->user_name))) {
        if (cred->use & SECPKG_CRED_OUTBOUND) {
            free_record(cred, sizeof(*cred));
            return status;
        }
        cred->user_name[0] = 0;
    }

    reap_dead_unlocked(FALSE);
    AcquireSRWLockExclusive(&lock);
    if (creds_of(&caller) >= kMaxCredsPerOwner) {
        ReleaseSRWLockExclusive(&lock);
        reap_dead_unlocked(TRUE);
        AcquireSRWLockExclusive(&lock);
        if (creds_of(&caller) >= kMaxCredsPerOwner) {
            ReleaseSRWLockExclusive(&lock);
            ERR("pid %04lx reached %u credentials limit\n", caller.pid, kMaxCredsPerOwner);
            free_record(cred, sizeof(*cred));
            return SEC_E_INSUFFICIENT_MEMORY;
        }
    }
    cred->handle = new_handle();
    cred->next = creds;
    creds = cred;
    ReleaseSRWLockExclusive(&lock);

    TRACE("cred %#llx pid %04lx use %lu name %ls\n", cred->handle, caller.pid, cred->use, cred->user_name);
    *credential = (LSA_SEC_HANDLE)cred->handle;
    set_expiry(expiry);
    return SEC_E_OK;
}

NTSTATUS NTAPI cvn_SpFreeCredentialsHandle(LSA_SEC_HANDLE handle)
{
    struct cred *cred, **link;

    if (!(cred = lock_caller_cred(handle)))
        return SEC_E_INVALID_HANDLE;
    for (link = &creds; *link != cred; link = &(*link)->next)
        ;
    *link = cred->next;
    ReleaseSRWLockExclusive(&lock);
    free_record(cred, sizeof(*cred));
    return SEC_E_OK;
}

SECURITY_STATUS cvn_cred_name(LSA_SEC_HANDLE handle, WCHAR name[CVN_NAME_CHARS])
{
    struct cred *cred;

    if (!(cred = lock_caller_cred(handle)))
        return SEC_E_INVALID_HANDLE;
    memcpy(name, cred->user_name, sizeof(cred->user_name));
    ReleaseSRWLockExclusive(&lock);
    return SEC_E_OK;
}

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
