/* The LSA-mode sign-in engine: credentials, contexts and outstanding
 * challenges of the local-only NTLM exchange, with their quotas, expiry and
 * the reaping of records whose process has exited. A server context completes
 * only when a client context of this package instance answered its own
 * challenge; the session key never leaves the instance. */
#include "cvn_auth.h"
#include "cvn_entries.h"

#include <sddl.h>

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

#define NEGOTIATE_LEN 40
#define CHALLENGE_LEN 56
#define AUTHENTICATE_LEN 104
#define PACKED_LEN 32

#define NTLMSSP_NEGOTIATE_SIGN 0x10u
#define NTLMSSP_NEGOTIATE_SEAL 0x20u
#define NTLMSSP_NEGOTIATE_IDENTIFY 0x100000u
#define NEG_BASE_FLAGS 0xE2088205u
/* Only REQUEST_TARGET, SIGN, SEAL and IDENTIFY may differ from the base. */
#define NEG_FIXED_MASK 0xFFEFFFCBu
#define NEG_FIXED_BITS 0xE2088201u

static const unsigned char ntlmssp_signature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
static const unsigned long long ntlm_version = 0x0F0000004A61000AULL;

typedef struct owner {
    DWORD pid;
    ULONGLONG created;
} owner;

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

static int owner_match(const owner *a, const owner *b)
{
    return a->pid && a->pid == b->pid && a->created == b->created;
}

static void set_expiry(PTimeStamp expiry)
{
    if (expiry)
        *expiry = forever;
}

/* The LSA's services, each checked before use. */

static int get_call_info(SECPKG_CALL_INFO *info)
{
    memset(info, 0, sizeof(*info));
    return lsa && lsa->GetCallInfo && lsa->GetCallInfo(info);
}

static void *lsa_heap_alloc(ULONG length)
{
    return lsa && lsa->AllocateLsaHeap ? lsa->AllocateLsaHeap(length) : NULL;
}

static NTSTATUS copy_from_client(ULONG length, void *local, const void *client)
{
    if (!lsa || !lsa->CopyFromClientBuffer)
        return SEC_E_INTERNAL_ERROR;
    return lsa->CopyFromClientBuffer(NULL, length, local, (PVOID)client);
}

static NTSTATUS copy_to_client(ULONG length, void *client, const void *local)
{
    if (!lsa || !lsa->CopyToClientBuffer)
        return SEC_E_INTERNAL_ERROR;
    return lsa->CopyToClientBuffer(NULL, length, client, (PVOID)local);
}

int cvn_client_is_32bit(void)
{
    SECPKG_CALL_INFO info;
    /* A 32-bit package serves only 32-bit clients. */
    if (sizeof(void *) == 4)
        return 1;
    return get_call_info(&info) && (info.Attributes & CVN_SECPKG_CALL_WOWCLIENT);
}

static int caller_owner(owner *out)
{
    SECPKG_CALL_INFO info;
    HANDLE process;
    FILETIME creation, exit_time, kernel, user;

    out->pid = 0;
    out->created = 0;
    if (!get_call_info(&info) || !info.ProcessId)
        return 0;
    process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, info.ProcessId);
    if (!process) {
        ERR("cannot open caller pid %04lx (%lu)\n", info.ProcessId, GetLastError());
        return 0;
    }
    if (!GetProcessTimes(process, &creation, &exit_time, &kernel, &user)) {
        ERR("no creation time for caller pid %04lx (%lu)\n", info.ProcessId, GetLastError());
        CloseHandle(process);
        return 0;
    }
    CloseHandle(process);
    out->pid = info.ProcessId;
    out->created = (ULONGLONG)creation.dwHighDateTime << 32 | creation.dwLowDateTime;
    return 1;
}

/* Look-ups, under lock */

static struct cred *cred_find(ULONGLONG handle, const owner *caller)
{
    struct cred *cred;
    if (!handle)
        return NULL;
    for (cred = creds; cred; cred = cred->next)
        if (cred->handle == handle)
            break;
    if (!cred || cred->tag != TAG_CRED)
        return NULL;
    if (!owner_match(&cred->owner, caller)) {
        WARN("credential %#llx owned by pid %04lx used by pid %04lx\n", handle, cred->owner.pid, caller->pid);
        return NULL;
    }
    return cred;
}

static struct ctx *ctx_find(ULONGLONG handle, const owner *caller)
{
    struct ctx *ctx;
    if (!handle)
        return NULL;
    for (ctx = ctxs; ctx; ctx = ctx->next)
        if (ctx->handle == handle)
            break;
    if (!ctx || ctx->tag != TAG_CTX)
        return NULL;
    if (!owner_match(&ctx->owner, caller)) {
        WARN("context %#llx owned by pid %04lx used by pid %04lx\n", handle, ctx->owner.pid, caller->pid);
        return NULL;
    }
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
        if ((ctx->state == CTX_NEGOTIATE_SENT || ctx->state == CTX_CHALLENGE_SENT) && now - ctx->created > kStaleCtxAgeMs) {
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

static int owner_alive(const owner *who)
{
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, who->pid);
    FILETIME creation, exit_time, kernel, user;
    DWORD code;
    int alive;

    if (!process)
        return GetLastError() == ERROR_ACCESS_DENIED;
    alive = GetProcessTimes(process, &creation, &exit_time, &kernel, &user)
            && ((ULONGLONG)creation.dwHighDateTime << 32 | creation.dwLowDateTime) == who->created
            && GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    CloseHandle(process);
    return alive;
}

static void reap_dead_unlocked(BOOL force)
{
    DWORD now = GetTickCount(), records = 0, owners = 0, dead = 0, i;
    struct cred *cred;
    struct ctx *ctx;
    struct { owner who; BOOL dead; } *list;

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
    for (cred = creds; cred; cred = cred->next) {
        for (i = 0; i < owners && !owner_match(&list[i].who, &cred->owner); i++)
            ;
        if (i == owners)
            list[owners++].who = cred->owner;
    }
    for (ctx = ctxs; ctx; ctx = ctx->next) {
        for (i = 0; i < owners && !owner_match(&list[i].who, &ctx->owner); i++)
            ;
        if (i == owners)
            list[owners++].who = ctx->owner;
    }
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

static SECURITY_STATUS check_auth_data(const void *auth_data)
{
    unsigned char identity[72];
    ULONG size, offsets[3];
    NTSTATUS status;
    int is32 = cvn_client_is_32bit();

    size = is32 ? 28 : 48;
    if ((status = copy_from_client(size, identity, auth_data)))
        return status;
    if (get_u32(identity) == CVN_SEC_WINNT_AUTH_IDENTITY_VERSION_2)
        return SEC_E_NO_CREDENTIALS;
    if (get_u32(identity) == CVN_SEC_WINNT_AUTH_IDENTITY_VERSION) {
        size = is32 ? 44 : 72;
        if ((status = copy_from_client(size, identity, auth_data)))
            return status;
        offsets[0] = is32 ? 12 : 16;
        offsets[1] = is32 ? 20 : 32;
        offsets[2] = is32 ? 28 : 48;
    } else {
        offsets[0] = is32 ? 4 : 8;
        offsets[1] = is32 ? 12 : 24;
        offsets[2] = is32 ? 20 : 40;
    }
    if (get_u32(identity + offsets[0]) || get_u32(identity + offsets[1]) || get_u32(identity + offsets[2])) {
        secure_zero(identity, sizeof(identity));
        WARN("explicit credentials are not supported by the local-only package\n");
        return SEC_E_NO_CREDENTIALS;
    }
    return SEC_E_OK;
}

static SECURITY_STATUS get_caller_name(WCHAR name[CVN_NAME_CHARS])
{
    SECPKG_CALL_INFO info;
    HANDLE thread, process, token = NULL;
    union { TOKEN_USER user; unsigned char bytes[512]; } token_user;
    WCHAR account[257], domain[257], *sid_string;
    DWORD account_len = 257, domain_len = 257, size;
    SID_NAME_USE use;

    if (!get_call_info(&info))
        return SEC_E_INTERNAL_ERROR;
    if ((thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, info.ThreadId))) {
        if (GetProcessIdOfThread(thread) == info.ProcessId)
            OpenThreadToken(thread, TOKEN_QUERY, TRUE, &token);
        else
            WARN("thread %04lx is not in caller pid %04lx\n", info.ThreadId, info.ProcessId);
        CloseHandle(thread);
    }
    if (!token && (process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, info.ProcessId))) {
        if (!OpenProcessToken(process, TOKEN_QUERY, &token))
            token = NULL;
        CloseHandle(process);
    }
    if (!token) {
        WARN("no token for pid %04lx (%lu)\n", info.ProcessId, GetLastError());
        return SEC_E_NO_CREDENTIALS;
    }
    if (!GetTokenInformation(token, TokenUser, &token_user, sizeof(token_user), &size)) {
        CloseHandle(token);
        return SEC_E_NO_CREDENTIALS;
    }
    CloseHandle(token);

    if (LookupAccountSidW(NULL, token_user.user.User.Sid, account, &account_len, domain, &domain_len, &use)) {
        size_t user_chars = lstrlenW(account), domain_chars = lstrlenW(domain);
        if (user_chars + domain_chars > 254)
            return SEC_E_INTERNAL_ERROR;
        if (domain_chars) {
            memcpy(name, domain, domain_chars * sizeof(WCHAR));
            name[domain_chars] = L'\\';
            memcpy(name + domain_chars + 1, account, (user_chars + 1) * sizeof(WCHAR));
        } else {
            memcpy(name, account, (user_chars + 1) * sizeof(WCHAR));
        }
        return SEC_E_OK;
    }
    if (!ConvertSidToStringSidW(token_user.user.User.Sid, &sid_string))
        return SEC_E_NO_CREDENTIALS;
    lstrcpynW(name, sid_string, CVN_NAME_CHARS);
    LocalFree(sid_string);
    return SEC_E_OK;
}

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
    owner caller;

    caller_owner(&caller);
    AcquireSRWLockExclusive(&lock);
    if (!(cred = cred_find(handle, &caller))) {
        ReleaseSRWLockExclusive(&lock);
        return SEC_E_INVALID_HANDLE;
    }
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
    owner caller;

    caller_owner(&caller);
    AcquireSRWLockExclusive(&lock);
    if (!(cred = cred_find(handle, &caller))) {
        ReleaseSRWLockExclusive(&lock);
        return SEC_E_INVALID_HANDLE;
    }
    memcpy(name, cred->user_name, sizeof(cred->user_name));
    ReleaseSRWLockExclusive(&lock);
    return SEC_E_OK;
}

/* Tokens */

static PSecBuffer token_buffer(PSecBufferDesc desc)
{
    ULONG i;
    if (!desc || !desc->pBuffers)
        return NULL;
    for (i = 0; i < desc->cBuffers; i++)
        if ((desc->pBuffers[i].BufferType & ~CVN_SECBUFFER_ATTRMASK) == SECBUFFER_TOKEN)
            return &desc->pBuffers[i];
    return NULL;
}

static void sanitize_desc(PSecBufferDesc desc)
{
    ULONG i;
    if (!desc || !desc->pBuffers)
        return;
    for (i = 0; i < desc->cBuffers; i++) {
        if (desc->pBuffers[i].BufferType & SECBUFFER_UNMAPPED) {
            WARN("client passed a buffer flagged SECBUFFER_UNMAPPED, ignoring the flag\n");
            desc->pBuffers[i].BufferType &= ~SECBUFFER_UNMAPPED;
        }
    }
}

/* Copies the input token out of the client; `token` holds CVN_MAX_TOKEN. */
static SECURITY_STATUS read_token(PSecBufferDesc desc, unsigned char *token, ULONG *length)
{
    PSecBuffer buffer = desc && desc->cBuffers ? token_buffer(desc) : NULL;
    if (!buffer || !buffer->pvBuffer || !buffer->cbBuffer)
        return SEC_E_INVALID_TOKEN;
    if (buffer->cbBuffer > CVN_MAX_TOKEN)
        return SEC_E_LOGON_DENIED;
    if (copy_from_client(buffer->cbBuffer, token, buffer->pvBuffer))
        return SEC_E_INVALID_TOKEN;
    *length = buffer->cbBuffer;
    return SEC_E_OK;
}

static SECURITY_STATUS check_token_space(PSecBufferDesc desc, int allocate, ULONG length)
{
    PSecBuffer buffer = desc && desc->cBuffers ? token_buffer(desc) : NULL;
    if (!buffer)
        return SEC_E_BUFFER_TOO_SMALL;
    if (allocate)
        return SEC_E_OK;
    return buffer->pvBuffer && buffer->cbBuffer >= length ? SEC_E_OK : SEC_E_BUFFER_TOO_SMALL;
}

static SECURITY_STATUS write_token(PSecBufferDesc desc, int allocate, const unsigned char *message, ULONG length)
{
    PSecBuffer buffer = desc && desc->cBuffers ? token_buffer(desc) : NULL;
    NTSTATUS status;

    if (!buffer)
        return SEC_E_BUFFER_TOO_SMALL;
    if (allocate) {
        void *block = lsa_heap_alloc(length);
        if (!block)
            return SEC_E_INSUFFICIENT_MEMORY;
        memcpy(block, message, length);
        buffer->pvBuffer = block;
        buffer->cbBuffer = length;
        buffer->BufferType |= SECBUFFER_UNMAPPED;
        return SEC_E_OK;
    }
    if (!buffer->pvBuffer || buffer->cbBuffer < length)
        return SEC_E_BUFFER_TOO_SMALL;
    if ((status = copy_to_client(length, buffer->pvBuffer, message))) {
        WARN("CopyToClientBuffer(dst=%p, len=%lu) failed: %#lx\n", buffer->pvBuffer, length, (ULONG)status);
        return SEC_E_INTERNAL_ERROR;
    }
    buffer->cbBuffer = length;
    return SEC_E_OK;
}

static void clear_token(PSecBufferDesc desc)
{
    PSecBuffer buffer = desc && desc->cBuffers ? token_buffer(desc) : NULL;
    if (buffer)
        buffer->cbBuffer = 0;
}

/* Messages */

static void put_fields(unsigned char *p, unsigned length, unsigned long offset)
{
    put_u16(p, length);
    put_u16(p + 2, length);
    put_u32(p + 4, offset);
}

static int fields_are(const unsigned char *p, unsigned length, unsigned long offset)
{
    return get_u16(p) == length && get_u16(p + 2) == length && get_u32(p + 4) == offset;
}

static int header_is(const unsigned char *m, unsigned long type)
{
    return !memcmp(m, ntlmssp_signature, 8) && get_u32(m + 8) == type;
}

static int version_is(const unsigned char *p)
{
    return get_u32(p) == (unsigned long)(ntlm_version & 0xFFFFFFFFu) && get_u32(p + 4) == (unsigned long)(ntlm_version >> 32);
}

static DWORD negotiate_flags_for(ULONG req)
{
    DWORD flags = NEG_BASE_FLAGS;
    if (req & (ISC_REQ_REPLAY_DETECT | ISC_REQ_SEQUENCE_DETECT | ISC_REQ_CONFIDENTIALITY | ISC_REQ_INTEGRITY))
        flags |= NTLMSSP_NEGOTIATE_SIGN;
    if (req & ISC_REQ_CONFIDENTIALITY)
        flags |= NTLMSSP_NEGOTIATE_SEAL;
    if (req & ISC_REQ_IDENTIFY)
        flags |= NTLMSSP_NEGOTIATE_IDENTIFY;
    return flags;
}

static void build_negotiate(unsigned char m[NEGOTIATE_LEN], DWORD flags)
{
    memset(m, 0, NEGOTIATE_LEN);
    memcpy(m, ntlmssp_signature, 8);
    put_u32(m + 8, 1);
    put_u32(m + 12, flags);
    put_fields(m + 16, 0, NEGOTIATE_LEN);
    put_fields(m + 24, 0, NEGOTIATE_LEN);
    put_u64(m + 32, ntlm_version);
}

static int parse_negotiate(const unsigned char *m, ULONG length, DWORD *flags)
{
    if (length != NEGOTIATE_LEN || !header_is(m, 1) || !fields_are(m + 16, 0, NEGOTIATE_LEN)
        || !fields_are(m + 24, 0, NEGOTIATE_LEN) || !version_is(m + 32)
        || (get_u32(m + 12) & NEG_FIXED_MASK) != NEG_FIXED_BITS)
        return 0;
    *flags = get_u32(m + 12);
    return 1;
}

static void build_challenge(unsigned char m[CHALLENGE_LEN], DWORD flags, const unsigned char challenge[8])
{
    memset(m, 0, CHALLENGE_LEN);
    memcpy(m, ntlmssp_signature, 8);
    put_u32(m + 8, 2);
    put_fields(m + 12, 0, CHALLENGE_LEN);
    put_u32(m + 20, flags);
    memcpy(m + 24, challenge, 8);
    put_fields(m + 40, 0, CHALLENGE_LEN);
    put_u64(m + 48, ntlm_version);
}

static int parse_challenge(const unsigned char *m, ULONG length, DWORD flags)
{
    static const unsigned char zero[8];
    return length == CHALLENGE_LEN && header_is(m, 2) && fields_are(m + 12, 0, CHALLENGE_LEN)
           && get_u32(m + 20) == flags && !memcmp(m + 32, zero, 8) && fields_are(m + 40, 0, CHALLENGE_LEN)
           && version_is(m + 48);
}

static void calc_mic(const unsigned char key[16], const unsigned char *negotiate, const unsigned char *challenge,
                     const unsigned char *authenticate, unsigned char mic[16])
{
    unsigned char copy[AUTHENTICATE_LEN];
    hmac_md5_state state;

    memcpy(copy, authenticate, AUTHENTICATE_LEN);
    memset(copy + 72, 0, 16);
    hmac_md5_init(&state, key, 16);
    hmac_md5_update(&state, negotiate, NEGOTIATE_LEN);
    hmac_md5_update(&state, challenge, CHALLENGE_LEN);
    hmac_md5_update(&state, copy, AUTHENTICATE_LEN);
    hmac_md5_final(&state, mic);
    secure_zero(copy, sizeof(copy));
}

static void build_authenticate(unsigned char m[AUTHENTICATE_LEN], const struct ctx *ctx, const unsigned char proof[16])
{
    unsigned char mic[16];
    memset(m, 0, AUTHENTICATE_LEN);
    memcpy(m, ntlmssp_signature, 8);
    put_u32(m + 8, 3);
    put_fields(m + 12, 0, 88);
    put_fields(m + 20, 16, 88);
    put_fields(m + 28, 0, AUTHENTICATE_LEN);
    put_fields(m + 36, 0, AUTHENTICATE_LEN);
    put_fields(m + 44, 0, AUTHENTICATE_LEN);
    put_fields(m + 52, 0, AUTHENTICATE_LEN);
    put_u32(m + 60, ctx->neg_flags);
    put_u64(m + 64, ntlm_version);
    memcpy(m + 88, proof, 16);
    calc_mic(ctx->session_key, ctx->negotiate, ctx->challenge, m, mic);
    memcpy(m + 72, mic, 16);
    secure_zero(mic, sizeof(mic));
}

static int check_authenticate_format(const unsigned char *m, ULONG length, DWORD flags)
{
    return length == AUTHENTICATE_LEN && header_is(m, 3) && fields_are(m + 12, 0, 88) && fields_are(m + 20, 16, 88)
           && fields_are(m + 28, 0, AUTHENTICATE_LEN) && fields_are(m + 36, 0, AUTHENTICATE_LEN)
           && fields_are(m + 44, 0, AUTHENTICATE_LEN) && fields_are(m + 52, 0, AUTHENTICATE_LEN)
           && get_u32(m + 60) == flags && version_is(m + 64);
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

static ULONG client_attributes(ULONG req)
{
    ULONG attrs = req & (ISC_REQ_REPLAY_DETECT | ISC_REQ_SEQUENCE_DETECT | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_CONNECTION
                         | ISC_REQ_INTEGRITY | ISC_REQ_IDENTIFY);
    if (req & ISC_REQ_CONFIDENTIALITY)
        attrs |= ISC_RET_CONFIDENTIALITY | ISC_RET_INTEGRITY;
    return attrs;
}

static ULONG server_attributes(DWORD flags, ULONG req)
{
    ULONG attrs = req & (ASC_REQ_ALLOCATE_MEMORY | ASC_REQ_CONNECTION);
    if (flags & NTLMSSP_NEGOTIATE_SEAL)
        attrs |= ASC_RET_CONFIDENTIALITY;
    if (flags & NTLMSSP_NEGOTIATE_SIGN)
        attrs |= ASC_RET_REPLAY_DETECT | ASC_RET_SEQUENCE_DETECT | ASC_RET_INTEGRITY;
    if (flags & NTLMSSP_NEGOTIATE_IDENTIFY)
        attrs |= ASC_RET_IDENTIFY;
    return attrs;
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
        ERR("pid %04lx has too many in-progress security contexts\n", caller->pid);
        return SEC_E_INSUFFICIENT_MEMORY;
    }
    ctx->handle = new_handle();
    ctx->tag = TAG_CTX;
    ctx->owner = cred->owner;
    ctx->created = GetTickCount();
    ctx->mode = MODE_CLIENT;
    touch(ctx);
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
    TRACE("client ctx %#llx: NEGOTIATE sent, flags %#lx\n", ctx->handle, ctx->neg_flags);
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

    AcquireSRWLockExclusive(&lock);
    if (!(ctx = ctx_find(handle, caller)) || ctx->mode != MODE_CLIENT) {
        ReleaseSRWLockExclusive(&lock);
        return SEC_E_INVALID_HANDLE;
    }
    if (ctx->state == CTX_COMPLETE) {
        WARN("client ctx %p: already complete, token refused\n", (void *)ctx);
        ReleaseSRWLockExclusive(&lock);
        return SEC_E_LOGON_DENIED;
    }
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
    build_authenticate(authenticate, ctx, proof);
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
    TRACE("client ctx %#llx answered local challenge %s for server ctx %#llx\n", ctx->handle, hex8(token + 24),
          pending->server->handle);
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
        ERR("pid %04lx has too many in-progress security contexts\n", caller->pid);
        status = SEC_E_INSUFFICIENT_MEMORY;
        goto fail;
    }
    if (pending_quota_victim(&cred->owner, &pending_victim) < 0) {
        status = SEC_E_INSUFFICIENT_MEMORY;
        goto fail;
    }
    if (pending_count - (pending_victim ? 1 : 0) >= kMaxPendings) {
        ERR("too many outstanding challenges\n");
        status = SEC_E_INSUFFICIENT_MEMORY;
        goto fail;
    }

    ctx->handle = new_handle();
    ctx->tag = TAG_CTX;
    ctx->owner = cred->owner;
    ctx->created = GetTickCount();
    ctx->mode = MODE_SERVER;
    touch(ctx);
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
        ERR("RNG failure\n");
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
    TRACE("server ctx %#llx: CHALLENGE %s sent, flags %#lx\n", ctx->handle, hex8(pending->challenge), flags);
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

    AcquireSRWLockExclusive(&lock);
    if (!(ctx = ctx_find(handle, caller)) || ctx->mode != MODE_SERVER) {
        ReleaseSRWLockExclusive(&lock);
        return SEC_E_INVALID_HANDLE;
    }
    if (ctx->state == CTX_COMPLETE) {
        WARN("server ctx %p: already complete, replayed token refused\n", (void *)ctx);
        ReleaseSRWLockExclusive(&lock);
        return SEC_E_LOGON_DENIED;
    }
    if (ctx->state != CTX_CHALLENGE_SENT) {
        status = deny(ctx, "server context is not waiting for an AUTHENTICATE");
        goto done;
    }
    pending_purge_expired();
    if (!(pending = pending_of(ctx)) || !pending->answered) {
        WARN("no local client answered this server's challenge\n");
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
    TRACE("server ctx %#llx: local logon of %ls (target %ls)\n", ctx->handle, ctx->user_name, ctx->target_name);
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
    owner caller;

    TRACE("%p\n", (void *)handle);
    caller_owner(&caller);
    AcquireSRWLockExclusive(&lock);
    if (!(ctx = ctx_find(handle, &caller))) {
        ReleaseSRWLockExclusive(&lock);
        return SEC_E_INVALID_HANDLE;
    }
    ctx_unlink_free(ctx);
    ReleaseSRWLockExclusive(&lock);
    return SEC_E_OK;
}

SECURITY_STATUS cvn_ctx_view(LSA_SEC_HANDLE handle, struct cvn_ctx_view *view)
{
    struct ctx *ctx;
    owner caller;

    caller_owner(&caller);
    AcquireSRWLockExclusive(&lock);
    if (!(ctx = ctx_find(handle, &caller))) {
        ReleaseSRWLockExclusive(&lock);
        return SEC_E_INVALID_HANDLE;
    }
    view->complete = ctx->state == CTX_COMPLETE;
    view->attrs = ctx->attrs;
    memcpy(view->session_key, ctx->session_key, 16);
    memcpy(view->user_name, ctx->user_name, sizeof(view->user_name));
    memcpy(view->target_name, ctx->target_name, sizeof(view->target_name));
    touch(ctx);
    ReleaseSRWLockExclusive(&lock);
    return SEC_E_OK;
}
