/* The pieces of the LSA-mode half beside its records: the LSA's services
 * and the caller (cvn_caller.c), and the three messages and the token
 * buffers that carry them (cvn_messages.c). */
#ifndef CVN_ENGINE_H
#define CVN_ENGINE_H

#include "cvn_auth.h"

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

/* The LSA's services, each checked before use (cvn_caller.c). */
int get_call_info(SECPKG_CALL_INFO *info);
void *lsa_heap_alloc(ULONG length);
NTSTATUS copy_from_client(ULONG length, void *local, const void *client);
NTSTATUS copy_to_client(ULONG length, void *client, const void *local);

/* The caller: its identity, its explicit credentials, its user, and whether
 * a process still runs. */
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
