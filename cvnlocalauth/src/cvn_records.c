/* The records of the LSA-mode half: credentials, contexts and outstanding
 * challenges, each owned by a process (id and creation time), with their
 * look-ups, quotas, lives and the reaping of records whose process exited;
 * and the credential entry points. */
#include "cvn_engine.h"
#include "cvn_entries.h"

SRWLOCK lock = SRWLOCK_INIT;
static struct cred *creds;
struct ctx *ctxs;
struct pending *pendings;
DWORD pending_count;
static ULONGLONG next_handle = 65536;
static ULONGLONG ctx_use_seq;
static BOOL reap_initialized;
static DWORD last_reap_tick;

static const TimeStamp forever = {{0xFFFFFFFFu, 0x7FFFFFFF}};

/* Records */

void *alloc_record(size_t size)
{
    return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size);
}

void free_record(void *record, size_t size)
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

void touch(struct ctx *ctx)
{
    ctx->use_seq = ++ctx_use_seq;
}

/* A new context's identity: its handle, tag, owner, birth and mode. */
void ctx_start(struct ctx *ctx, const owner *who, DWORD mode)
{
    ctx->handle = new_handle();
    ctx->tag = TAG_CTX;
    ctx->owner = *who;
    ctx->created = GetTickCount();
    ctx->mode = mode;
    touch(ctx);
}

void set_expiry(PTimeStamp expiry)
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

struct cred *cred_find(ULONGLONG handle, const owner *caller)
{
    struct cred *cred = NULL;
    if (handle)
        for (cred = creds; cred && cred->handle != handle; cred = cred->next)
            ;
    return cred && record_usable(__func__, "credential", handle, cred->tag, TAG_CRED, &cred->owner, caller) ? cred
                                                                                                             : NULL;
}

struct ctx *ctx_find(ULONGLONG handle, const owner *caller)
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

struct ctx *lock_caller_ctx(ULONGLONG handle)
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

/* Takes the challenge at *link out of the list and frees it. */
static void pending_drop(struct pending **link)
{
    struct pending *pending = *link;
    *link = pending->next;
    pending_count--;
    free_record(pending, sizeof(*pending));
}

void pending_unlink(struct pending *victim)
{
    struct pending **link;
    for (link = &pendings; *link; link = &(*link)->next) {
        if (*link == victim) {
            pending_drop(link);
            return;
        }
    }
}

static void pendings_remove_for(const struct ctx *server)
{
    struct pending **link = &pendings;
    while (*link) {
        struct pending *pending = *link;
        if (pending->server == server)
            pending_drop(link);
        else
            link = &pending->next;
    }
}

struct pending *pending_of(const struct ctx *server)
{
    struct pending *pending;
    for (pending = pendings; pending; pending = pending->next)
        if (pending->server == server)
            return pending;
    return NULL;
}

void pending_purge_expired(void)
{
    DWORD now = GetTickCount();
    struct pending **link = &pendings;
    while (*link) {
        struct pending *pending = *link;
        if (now - pending->created > kUnansweredLifeMs
            || (pending->answered && now - pending->answered_tick > kAnsweredLifeMs)) {
            TRACE("challenge for server ctx %p expired\n", (void *)pending->server);
            pending_drop(link);
        } else {
            link = &pending->next;
        }
    }
}

void ctx_unlink_free(struct ctx *victim)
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
int ctx_quota_victim(const owner *who, struct ctx **victim)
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

void ctx_evict(struct ctx *victim)
{
    WARN("pid %04lx reached %u contexts, evicting oldest %s ctx %#llx\n", victim->owner.pid, kMaxCtxsPerOwner,
         victim->state == CTX_COMPLETE ? "completed" : "failed", victim->handle);
    ctx_unlink_free(victim);
}

int pending_quota_victim(const owner *who, struct pending **victim)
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

void pending_evict(struct pending *victim)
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

void reap_dead_unlocked(BOOL force)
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
    /* Once the lock is released the record may go (a reap, or the owner's
     * own FreeCredentialsHandle), so the line is written before. */
    TRACE("cred %#llx pid %04lx use %lu name %ls\n", cred->handle, caller.pid, cred->use, cred->user_name);
    *credential = (LSA_SEC_HANDLE)cred->handle;
    ReleaseSRWLockExclusive(&lock);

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
