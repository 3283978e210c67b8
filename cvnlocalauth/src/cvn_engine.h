/* The parts of the LSA-mode half: its records (cvn_records.c) and the
 * outstanding challenges (cvn_challenges.c), the runtime's services
 * (cvn_runtime.c) and the caller (cvn_caller.c), the three messages and the
 * token buffers that carry them (cvn_messages.c), and the exchange
 * (cvn_auth.c). */
#ifndef CVN_ENGINE_H
#define CVN_ENGINE_H

#include "cvn_challenges.h"
#include "cvn_runtime.h"

#define NEGOTIATE_LEN 40
#define CHALLENGE_LEN 56
#define AUTHENTICATE_LEN 104

#define NTLMSSP_NEGOTIATE_SIGN 0x10u
#define NTLMSSP_NEGOTIATE_SEAL 0x20u
#define NTLMSSP_NEGOTIATE_IDENTIFY 0x100000u
#define NEG_BASE_FLAGS 0xE2088205u
/* Only REQUEST_TARGET, SIGN, SEAL and IDENTIFY may differ from the base. */
#define NEG_FIXED_MASK 0xFFEFFFCBu
#define NEG_FIXED_BITS 0xE2088201u

typedef struct owner {
    DWORD pid;
    ULONGLONG created;
} owner;

/* Two owners match only for a non-zero process id and equal creation times,
 * so a reused process id is another owner. */
static inline int owner_match(const owner *a, const owner *b)
{
    return a->pid && a->pid == b->pid && a->created == b->created;
}

#define TAG_CRED CVN_TAG('C', 'V', 'R', 'C')
#define TAG_CTX CVN_TAG('C', 'V', 'C', 'X')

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


/* Records, under the records' lock (cvn_records.c): one exclusive lock of
 * this process, never nested, and never held while processes are probed or
 * client memory is copied; while it is held the table of challenges may be
 * entered too (its mutex is then released with it). */
void records_lock(void);
void records_unlock(void);
extern struct ctx *ctxs;

void *alloc_record(size_t size);
void free_record(void *record, size_t size);
void touch(struct ctx *ctx);
void ctx_start(struct ctx *ctx, const owner *who, DWORD mode);
void set_expiry(PTimeStamp expiry);
struct cred *cred_find(ULONGLONG handle, const owner *caller);
struct ctx *ctx_find(ULONGLONG handle, const owner *caller);
struct ctx *lock_caller_ctx(ULONGLONG handle);
void ctx_unlink_free(struct ctx *victim);
int ctx_quota_victim(const owner *who, struct ctx **victim);
void ctx_evict(struct ctx *victim);
void reap_dead_unlocked(BOOL force);

/* The outstanding challenges (cvn_challenges.c), each belonging to the owner
 * of its server context, in the table challenges_enter gives. */
DWORD challenge_count(const struct challenge_table *t);
struct challenge *challenge_find(struct challenge_table *t, const unsigned char value[8]);
struct challenge *challenge_of(struct challenge_table *t, const struct ctx *server);
struct challenge *challenge_add(struct challenge_table *t, const struct ctx *server);
void challenge_drop(struct challenge_table *t, struct challenge *c);
void challenges_drop_for(struct challenge_table *t, const struct ctx *server);
void challenges_purge_expired(struct challenge_table *t);
int challenge_quota_victim(struct challenge_table *t, const owner *who, struct challenge **victim);
void challenge_evict(struct challenge_table *t, struct challenge *victim);
void challenge_owners(const struct challenge_table *t, owner *list, DWORD *count, DWORD room);
void challenges_drop_owner(struct challenge_table *t, const owner *who);

/* The caller: its identity, its explicit credentials, its user, and whether
 * a process still runs (cvn_caller.c). */
int caller_owner(owner *out);
SECURITY_STATUS check_auth_data(const void *auth_data);
SECURITY_STATUS get_caller_name(WCHAR name[CVN_NAME_CHARS]);
int owner_alive(const owner *who);

/* Token buffers (cvn_messages.c). */
void sanitize_desc(PSecBufferDesc desc);
SECURITY_STATUS read_token(PSecBufferDesc desc, unsigned char *token, ULONG *length);
SECURITY_STATUS check_token_space(PSecBufferDesc desc, int allocate, ULONG length);
SECURITY_STATUS write_token(PSecBufferDesc desc, int allocate, const unsigned char *message, ULONG length);
void clear_token(PSecBufferDesc desc);

/* The three messages and their flags. */
DWORD negotiate_flags_for(ULONG req);
ULONG client_attributes(ULONG req);
ULONG server_attributes(DWORD flags, ULONG req);
void build_negotiate(unsigned char m[NEGOTIATE_LEN], DWORD flags);
int parse_negotiate(const unsigned char *m, ULONG length, DWORD *flags);
void build_challenge(unsigned char m[CHALLENGE_LEN], DWORD flags, const unsigned char challenge[8]);
int parse_challenge(const unsigned char *m, ULONG length, DWORD flags);
void calc_mic(const unsigned char key[16], const unsigned char *negotiate, const unsigned char *challenge,
              const unsigned char *authenticate, unsigned char mic[16]);
void build_authenticate(unsigned char m[AUTHENTICATE_LEN], DWORD flags, const unsigned char key[16],
                        const unsigned char *negotiate, const unsigned char *challenge, const unsigned char proof[16]);
int check_authenticate_format(const unsigned char *m, ULONG length, DWORD flags);

#endif
