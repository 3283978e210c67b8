/* The records of the LSA-mode half: credentials, contexts and outstanding
 * challenges, each owned by a process (id and creation time), with their
 * look-ups, quotas, lives and the reaping of records whose process exited;
 * and the credential entry points. */
#include "cvn_engine.h"
#include "cvn_entries.h"

/* Keeps credentials and contexts in two linked lists guarded by one exclusive lock, and hands out
   their handles from one counter. A caller's handle is resolved by walking the list and checking
   tag and owner, and a successful lock_caller_ look-up returns with the lock still held, so the
   caller must call records_unlock. Acquiring a credential reaps dead owners, checks the quota,
   then links the record; freeing unlinks it under the lock and wipes it before release. Contexts
   also carry a use sequence, from which the eviction victim is chosen when an owner reaches its
   limit. */
static SRWLOCK lock = SRWLOCK_INIT;
static struct cred *creds;
struct ctx *ctxs;
/* Shared by both lists, so a credential and a context do not get the same number. It is a plain
   variable and must only be advanced with the lock held. */
static ULONGLONG next_handle = 65536;
static ULONGLONG ctx_use_seq;
static BOOL reap_initialized;
static DWORD last_reap_tick;

static const TimeStamp forever = {{0xFFFFFFFFu, 0x7FFFFFFF}};

/* Records */

void records_lock(void)
{
    AcquireSRWLockExclusive(&lock);
}

/* Leaves the challenge table as well, whether or not this holder entered it, so code that calls
   challenges_enter under the lock needs no matching leave. The table is left before the lock is
   released. */
void records_unlock(void)
{
    challenges_leave();
    ReleaseSRWLockExclusive(&lock);
}

/* The zeroed memory matters: fields not set afterwards start as 0 or NULL. Returns NULL when the
   heap is exhausted. */
void *alloc_record(size_t size)
{
    return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size);
}

/* Wipes the record before freeing it, because it may hold a session key. The size must be that of
   the whole record; NULL is accepted. */
void free_record(void *record, size_t size)
{
    if (!record)
        return;
    secure_zero(record, size);
    HeapFree(GetProcessHeap(), 0, record);
}

/* Returns 65536 first and counts up. It never returns 0, which the look-ups treat as no handle: if
   the counter wraps to 0, this call gives 1 and the next gives 2. */
static ULONGLONG new_handle(void)
{
    ULONGLONG handle = next_handle > 1 ? next_handle : 1;
    next_handle = next_handle ? next_handle + 1 : 2;
    return handle;
}

/* Marks the context as the most recently used. A sequence number orders uses exactly, where
   several could share one clock tick. */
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

/* Must be called with the lock held, and the result is valid only while it stays held. Handle 0
   finds nothing, and a record of another owner is logged and reported as not found. */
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
    records_lock();
    if (!(cred = cred_find(handle, &caller)))
        records_unlock();
    return cred;
}

struct ctx *lock_caller_ctx(ULONGLONG handle)
{
    struct ctx *ctx;
    owner caller;
    caller_owner(&caller);
    records_lock();
    if (!(ctx = ctx_find(handle, &caller)))
        records_unlock();
    return ctx;
}

/* Contexts, under lock */

/* A server context's challenges go with it. */
static void drop_challenges_of(const struct ctx *ctx)
{
    struct challenge_table *t;
    if (ctx->mode == MODE_SERVER && (t = challenges_enter()))
        challenges_drop_for(t, ctx);
}

/* Walks by link pointers, so removing the head needs no special case. A victim that is not in the
   list is still freed, so it must not be used after this call. */
void ctx_unlink_free(struct ctx *victim)
{
    struct ctx **link;
    for (link = &ctxs; *link; link = &(*link)->next) {
        if (*link == victim) {
            *link = victim->next;
            break;
        }
    }
    drop_challenges_of(victim);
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
        /* The unsigned subtraction stays right when the tick count wraps: created at 0xFFFFFF00
           and checked at 0x100 gives an age of 0x200, or 512 ms. */
        if ((ctx->state == CTX_NEGOTIATE_SENT || ctx->state == CTX_CHALLENGE_SENT) &&
            now - ctx->created > kStaleCtxAgeMs) {
            TRACE("expiring stale in-progress ctx %#llx for pid %04lx\n", ctx->handle, who->pid);
            /* Marked before the test below, so a context that has just gone stale can be the
               victim in this same pass. */
            ctx->state = CTX_FAILED;
            drop_challenges_of(ctx);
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

/* Logs first, because the record is gone after the unlink. */
void ctx_evict(struct ctx *victim)
{
    WARN("pid %04lx reached %u contexts, evicting oldest %s ctx %#llx\n", victim->owner.pid, kMaxCtxsPerOwner,
         victim->state == CTX_COMPLETE ? "completed" : "failed", victim->handle);
    ctx_unlink_free(victim);
}

/* Reaping exited owners; takes the lock itself. The owners are this
 * instance's callers and, when programs share the challenges, the servers
 * of every outstanding challenge of the workspace. */

static void add_owner(owner *list, DWORD *count, const owner *who)
{
    DWORD i;
    for (i = 0; i < *count; i++)
        if (owner_match(&list[i], who))
            return;
    list[(*count)++] = *who;
}

/* Needs the lock held. The contexts' challenges are not dropped one by one here; the call at the
   end removes all of this owner's at once when a table is open. */
static void drop_records_of(const owner *who, struct challenge_table *t)
{
    struct cred **cred_link = &creds;
    struct ctx **ctx_link = &ctxs;
    while (*cred_link) {
        struct cred *cred = *cred_link;
        if (owner_match(&cred->owner, who)) {
            *cred_link = cred->next;
            free_record(cred, sizeof(*cred));
        } else {
            cred_link = &cred->next;
        }
    }
    while (*ctx_link) {
        struct ctx *ctx = *ctx_link;
        if (owner_match(&ctx->owner, who)) {
            *ctx_link = ctx->next;
            free_record(ctx, sizeof(*ctx));
        } else {
            ctx_link = &ctx->next;
        }
    }
    if (t)
        challenges_drop_owner(t, who);
}

/* Works in two locked phases. The first copies the distinct owners into a private list; the
   processes are then probed without the lock, so other calls are not held up; the second drops the
   records of those found dead. The lists are walked afresh in the second phase, so records freed
   in between do no harm. The caller must not hold the lock, which cannot be taken recursively.
   Force skips the interval check. */
void reap_dead_unlocked(BOOL force)
{
    DWORD now = GetTickCount(), records = 0, owners = 0, dead = 0, i;
    struct challenge_table *t;
    struct cred *cred;
    struct ctx *ctx;
    owner *list;
    BOOL *gone;

    records_lock();
    /* The flag lets the first call through even if the tick count is still small, when a last tick
       of 0 would look recent. */
    if (!force && reap_initialized && now - last_reap_tick < kReapIntervalMs) {
        records_unlock();
        return;
    }
    /* Set before the work, so other threads arriving meanwhile skip theirs. If the list cannot be
       allocated, the next unforced attempt also waits for the interval. */
    last_reap_tick = now;
    reap_initialized = TRUE;
    t = challenges_enter_if_open();
    for (cred = creds; cred; cred = cred->next)
        records++;
    for (ctx = ctxs; ctx; ctx = ctx->next)
        records++;
    if (t)
        records += challenge_count(t);
    /* One block holds both arrays, sized for the worst case of a different owner for each record.
       With no records there is nothing to probe, and the NULL ends the call. */
    list = records ? HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, records * (sizeof(*list) + sizeof(*gone))) : NULL;
    if (!list) {
        records_unlock();
        return;
    }
    /* The flags start right after the space for all the owners, not after those actually found. */
    gone = (BOOL *)(list + records);
    for (cred = creds; cred; cred = cred->next)
        add_owner(list, &owners, &cred->owner);
    for (ctx = ctxs; ctx; ctx = ctx->next)
        add_owner(list, &owners, &ctx->owner);
    if (t)
        challenge_owners(t, list, &owners, records);
    records_unlock();

    for (i = 0; i < owners; i++)
        if ((gone[i] = !owner_alive(&list[i])))
            dead++;

    if (dead) {
        records_lock();
        /* The table has to be entered again, because records_unlock left it after the first phase. */
        t = challenges_enter_if_open();
        for (i = 0; i < owners; i++)
            if (gone[i])
                drop_records_of(&list[i], t);
        records_unlock();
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

/* Validates and fills the record before taking the lock, so only the quota check and the linking
   happen under it. Each failure after the allocation frees the record, and the handle is written
   only on success. */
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
        /* An outbound credential must have a name, so the failure is returned. An inbound-only one
           is kept with an empty name, which the names query then reports as unsupported. */
        if (cred->use & SECPKG_CRED_OUTBOUND) {
            free_record(cred, sizeof(*cred));
            return status;
        }
        cred->user_name[0] = 0;
    }

    reap_dead_unlocked(FALSE);
    records_lock();
    if (creds_of(&caller) >= kMaxCredsPerOwner) {
        records_unlock();
        /* The lock must be released, as the reap takes it itself. Other threads may add
           credentials meanwhile, so the count is taken again afterwards. */
        reap_dead_unlocked(TRUE);
        records_lock();
        if (creds_of(&caller) >= kMaxCredsPerOwner) {
            records_unlock();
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
    records_unlock();

    set_expiry(expiry);
    return SEC_E_OK;
}

NTSTATUS NTAPI cvn_SpFreeCredentialsHandle(LSA_SEC_HANDLE handle)
{
    struct cred *cred, **link;

    if (!(cred = lock_caller_cred(handle)))
        return SEC_E_INVALID_HANDLE;
    /* The lock is still held from the look-up, so the credential is surely in the list and the
       walk needs no end test. */
    for (link = &creds; *link != cred; link = &(*link)->next)
        ;
    *link = cred->next;
    records_unlock();
    /* Once unlinked, the record can no longer be found by other threads, so wiping and freeing it
       can wait until the lock is released. */
    free_record(cred, sizeof(*cred));
    return SEC_E_OK;
}

/* Copies the name out under the lock, so the caller's copy stays valid if the credential is freed
   straight after. The whole array is copied, so name must have room for CVN_NAME_CHARS characters. */
SECURITY_STATUS cvn_cred_name(LSA_SEC_HANDLE handle, WCHAR name[CVN_NAME_CHARS])
{
    struct cred *cred;

    if (!(cred = lock_caller_cred(handle)))
        return SEC_E_INVALID_HANDLE;
    memcpy(name, cred->user_name, sizeof(cred->user_name));
    records_unlock();
    return SEC_E_OK;
}
