/* The cases of the LSA stand-in, one per run of the program. */
#include "lsa_harness.h"

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

/* Drives a security package through its LSA-mode and user-mode function tables and checks what
   comes back, one named case per run_case call. Most cases start child processes, acquire
   credentials for them, pass the NEGOTIATE, CHALLENGE and AUTHENTICATE tokens between a client and
   a server side, and then query the contexts or sign and seal with the handed-over session key. A
   failed check is printed and counted in failures while the case goes on. Cases change state that
   outlives a step, such as fake_tick, out_capacity and the package's handles and quotas, so the
   order of calls inside a case matters. */
#define ISC_SIGN_SEAL                                                                                                  \
    (ISC_REQ_CONFIDENTIALITY | ISC_REQ_INTEGRITY | ISC_REQ_REPLAY_DETECT | ISC_REQ_SEQUENCE_DETECT | ISC_REQ_CONNECTION)
/* The acceptor's counterpart of ISC_SIGN_SEAL. The bits agree except for integrity, which is
   0x10000 for ISC and 0x20000 for ASC, so a sign-in reports 0x1081C to the client and 0x2081C to
   the server. */
#define ASC_SIGN_SEAL                                                                                                  \
    (ASC_REQ_CONFIDENTIALITY | ASC_REQ_INTEGRITY | ASC_REQ_REPLAY_DETECT | ASC_REQ_SEQUENCE_DETECT | ASC_REQ_CONNECTION)
/* Given to SealMessage to sign without encrypting; UnsealMessage has to report the same value, so
   a receiver can tell that the text was never encrypted. */
#define QOP_WRAP_NO_ENCRYPT 0x80000001u

/* True when the caller's structures have 4-byte pointers: either this program is itself a 32-bit
   build or the child runs under WOW64. Every offset that follows a pointer depends on this answer. */
static int layout32(const struct child *c)
{
    return sizeof(void *) == 4 || c->wow;
}

/* Reads a pointer of the child's width, low half first. The bytes 78 56 34 12 01 00 00 00 give
   0x112345678 in the 64-bit layout and 0x12345678 in the 32-bit one, where p + 4 belongs to the
   next member and must not be mixed in. */
static ULONGLONG ptr_at(const struct child *c, const unsigned char *p)
{
    return layout32(c) ? get_u32(p) : (ULONGLONG)get_u32(p) | (ULONGLONG)get_u32(p + 4) << 32;
}

/* The zeroed cred and ctx mean that nothing has been acquired or opened yet. The side is returned
   by value but holds a pointer to its child, so copies of a side act as the same process. */
static struct side new_side(int want32)
{
    struct side s;
    memset(&s, 0, sizeof(s));
    s.c = child_start(want32);
    return s;
}

/* Opens the user-mode half of a finished sign-in, so s->packed must have been filled by the last
   leg. The package gets a copy because it may wipe the buffer it is handed (case_sealing expects
   that of a refused one), while case_secrets still reads s->packed afterwards. */
static void user_ctx_from(struct side *s)
{
    unsigned char copy[32];
    SecBuffer packed = {32, SECBUFFER_TOKEN, copy};
    memcpy(copy, s->packed, 32);
    CHECK_STATUS(H.user->InitUserModeContext(s->ctx, &packed), SEC_E_OK);
}

/* The package's frame */

static void case_frame(void)
{
    /* Both tables are looked at as plain arrays of pointers, which holds as long as they consist
       of pointer-sized members; the two size checks below pin that to 43 and 15 slots. */
    void **slots = (void **)H.table, **user_slots = (void **)H.user;
    /* The slots that must be filled. A slot outside these lists must be null, so adding or
       dropping an entry point in the package needs a change here too. */
    static const int lsa_set[] = {0, 8, 10, 12, 13, 14, 18, 19, 20, 24}, user_set[] = {0, 1, 2, 3, 4, 5, 8, 9};
    LSA_DISPATCH_TABLE dispatch;
    PLSA_STRING name = NULL;
    SecPkgInfoW info;
    int i, j, set;

    CHECK(sizeof(cvn_secpkg_function_table) == 43 * sizeof(void *));
    CHECK(sizeof(cvn_secpkg_user_function_table) == 15 * sizeof(void *));
    for (i = 0; i < 43; i++) {
        for (set = 0, j = 0; j < (int)(sizeof(lsa_set) / sizeof(*lsa_set)); j++)
            set |= lsa_set[j] == i;
        /* The negations turn both sides into 0 or 1, so a mismatch in either direction is caught.
           For slot 9, which is not listed, a non-null pointer gives 1 != 0 and fails; slot 8 fails
           when it is null. */
        if (!set != !slots[i])
            printf("FAIL LSA slot %d is %s\n", i, slots[i] ? "set" : "empty"), failures++;
    }
    for (i = 0; i < 15; i++) {
        for (set = 0, j = 0; j < (int)(sizeof(user_set) / sizeof(*user_set)); j++)
            set |= user_set[j] == i;
        if (!set != !user_slots[i])
            printf("FAIL user slot %d is %s\n", i, user_slots[i] ? "set" : "empty"), failures++;
    }

    CHECK_STATUS(H.table->GetInfo((PSecPkgInfo)&info), 0);
    /* check_attributes expects the same values through SECPKG_ATTR_PACKAGE_INFO. The 1904 is the
       largest token size, which case_malformed exceeds by one byte. */
    CHECK(info.fCapabilities == 0x00082B37 && info.wVersion == 1 && info.wRPCID == 10 && info.cbMaxToken == 1904);
    CHECK(!lstrcmpW(info.Name, L"NTLM") && !lstrcmpW(info.Comment, L"NTLM Security Package"));

    memset(&dispatch, 0, sizeof(dispatch));
    /* The other members of the dispatch table stay null, so InitializePackage has to manage with
       this allocator alone. */
    dispatch.AllocateLsaHeap = H.functions.AllocateLsaHeap;
    CHECK_STATUS(H.table->InitializePackage(2, &dispatch, NULL, NULL, &name), 0);
    CHECK(name && name->Length == 4 && name->MaximumLength == 5 && !memcmp(name->Buffer, "NTLM", 5));
    /* The characters follow the LSA_STRING in the same block: 16 + 5 = 21 bytes in a 64-bit build,
       8 + 5 = 13 in a 32-bit one. That is why the single HeapFree below releases both. */
    CHECK(name && (char *)name->Buffer == (char *)(name + 1) && last_lsa_heap_size == sizeof(LSA_STRING) + 5);
    HeapFree(GetProcessHeap(), 0, name);
    /* Makes just the next allocation fail. The last call has no dispatch table and so no allocator
       at all, and must end with the same out-of-memory status. */
    fail_lsa_heap = 1;
    CHECK_STATUS(H.table->InitializePackage(2, &dispatch, NULL, NULL, &name), 0xC0000017L);
    CHECK_STATUS(H.table->InitializePackage(2, NULL, NULL, NULL, &name), 0xC0000017L);
}

/* A missing table, or a table without the member a step needs, is an error
 * status and never a crash. */
static void case_missing_table(void)
{
    struct side client = new_side(0), server = new_side(0);
    LSA_SECPKG_FUNCTION_TABLE partial = H.functions;
    struct exchange x;
    unsigned char answer[16];
    LSA_SEC_HANDLE handle;

    /* The context and credentials are made while the table is complete, so the errors that follow
       come from the missing table and not from a bad handle. */
    CHECK_STATUS(sign_in(&client, &server, ISC_SIGN_SEAL, ASC_SIGN_SEAL, &x), SEC_E_OK);

    H.table->Initialize(1, NULL, NULL);
    CHECK_STATUS(acquire(&client, SECPKG_CRED_OUTBOUND), SEC_E_INTERNAL_ERROR);
    /* The context is still alive, but with no table the caller cannot be matched to it, so a
       handle call answers as for an unknown handle while an acquire answers with an internal
       error. */
    CHECK_STATUS(query_ctx(&client, SECPKG_ATTR_FLAGS, answer, 4), SEC_E_INVALID_HANDLE);
    /* The identity pointer 16 is not readable memory. The call must notice the missing table
       before it tries to fetch the identity. */
    CHECK_STATUS(H.table->SpAcquireCredentialsHandle(NULL, SECPKG_CRED_OUTBOUND, NULL, (void *)16, NULL, NULL, &handle,
                                                     NULL),
                 SEC_E_INTERNAL_ERROR);

    partial.GetCallInfo = NULL;
    H.table->Initialize(1, NULL, &partial);
    CHECK_STATUS(acquire(&client, SECPKG_CRED_OUTBOUND), SEC_E_INTERNAL_ERROR);
    CHECK_STATUS(H.table->DeleteContext(client.ctx), SEC_E_INVALID_HANDLE);

    /* Starting again from the full table brings GetCallInfo back, so the handle is found this time
       and the failure moves to the step that delivers the answer to the child. */
    partial = H.functions;
    partial.AllocateClientBuffer = NULL;
    partial.CopyToClientBuffer = NULL;
    H.table->Initialize(1, NULL, &partial);
    CHECK_STATUS(query_ctx(&client, SECPKG_ATTR_NAMES, answer, 8), SEC_E_INTERNAL_ERROR);
    CHECK_STATUS(query_ctx(&client, SECPKG_ATTR_SIZES, answer, 16), SEC_E_INTERNAL_ERROR);

    H.table->Initialize(1, NULL, &H.functions);
    /* The same context answers again once the table is whole, which shows that the failed queries
       and the refused DeleteContext above left it untouched. */
    CHECK_STATUS(query_ctx(&client, SECPKG_ATTR_SIZES, answer, 16), SEC_E_OK);
}

/* The extra flags are added both to the request and to the attributes expected back. `first` may
   be set just for the first sign-in of the process, because it checks absolute handle values and
   later calls continue the count. */
static void check_full_sign_in(ULONG isc_extra, ULONG asc_extra, int first)
{
    struct side client = new_side(0), server = new_side(0);
    WCHAR cred_name[256], server_name[256];
    unsigned char answer[40], key_c[16], key_s[16];
    struct exchange x;

    CHECK_STATUS(acquire(&client, SECPKG_CRED_OUTBOUND), SEC_E_OK);
    if (first)
        CHECK(client.cred == 65536);
    CHECK_STATUS(sign_in(&client, &server, ISC_SIGN_SEAL | isc_extra, ASC_SIGN_SEAL | asc_extra, &x), SEC_E_OK);
    /* Other cases rely on these fixed lengths and write 40, 56 and 104 as literals. The
       AUTHENTICATE ends with the 16-byte MIC at offset 72 and the 16-byte proof at offset 88, and
       88 + 16 = 104. */
    CHECK(x.negotiate_len == 40 && x.challenge_len == 56 && x.authenticate_len == 104);
    /* Credentials and contexts draw their handles from one counter that starts at 65536. The
       client's credential was acquired above, sign_in then adds the server's credential, and the
       two contexts follow in the order of their first legs. */
    if (first)
        CHECK(server.cred == 65537 && client.ctx == 65538 && server.ctx == 65539);
    CHECK(get_u32(x.negotiate + 12) == 0xE2088235u);
    /* The base values are the requested bits: 0x4 + 0x8 + 0x10 + 0x800 + 0x10000 = 0x1081C for the
       client. With ALLOCATE_MEMORY, 0x100, the client has to report 0x1091C. */
    CHECK(client.attrs == (0x1081Cu | isc_extra) && server.attrs == (0x2081Cu | asc_extra));

    CHECK(client.mapped && server.mapped);
    /* The hand-over block is 32 bytes: a tag at 0, the number 1 at 4, the side at 8 (1 for the
       client, 2 for the server), the negotiated flags at 12 and the session key from 16 on.
       case_known_answers and case_peer build such blocks by hand. */
    CHECK(!memcmp(client.packed, "LCVA", 4) && get_u32(client.packed + 4) == 1 && get_u32(client.packed + 8) == 1);
    CHECK(!memcmp(server.packed, "LCVA", 4) && get_u32(server.packed + 8) == 2);
    CHECK(get_u32(client.packed + 12) == 0xE2088235u && get_u32(server.packed + 12) == 0xE2088235u);
    CHECK(!memcmp(client.packed + 16, server.packed + 16, 16));

    CHECK_STATUS(query_cred(&client, SECPKG_CRED_ATTR_NAMES, answer, 8), SEC_E_OK);
    client_wstr(client.c, ptr_at(client.c, answer), cred_name, 256);
    CHECK_STATUS(query_ctx(&server, SECPKG_ATTR_NAMES, answer, 8), SEC_E_OK);
    client_wstr(server.c, ptr_at(server.c, answer), server_name, 256);
    /* The backslash shows that the server got a qualified name, and it must be the very name the
       client's own credential reports. */
    CHECK(wcschr(server_name, L'\\') != NULL && !lstrcmpW(server_name, cred_name));
    printf("server learned %ls\n", server_name);

    CHECK_STATUS(query_ctx(&client, SECPKG_ATTR_SESSION_KEY, answer, 16), SEC_E_OK);
    /* The answer is a 4-byte length followed by a pointer. In the 64-bit layout the pointer is
       aligned to 8, so it sits at offset 8 instead of 4. */
    client_get(client.c, (void *)(ULONG_PTR)ptr_at(client.c, answer + (layout32(client.c) ? 4 : 8)), key_c, 16);
    CHECK_STATUS(query_ctx(&server, SECPKG_ATTR_SESSION_KEY, answer, 16), SEC_E_OK);
    client_get(server.c, (void *)(ULONG_PTR)ptr_at(server.c, answer + (layout32(server.c) ? 4 : 8)), key_s, 16);
    CHECK(!memcmp(key_c, key_s, 16) && !memcmp(key_c, client.packed + 16, 16));

    /* The calls below go straight to the table, so the caller has to be chosen first; the last
       query was made as the server's child and would otherwise own the call. */
    as(client.c);
    CHECK_STATUS(H.table->DeleteContext(client.ctx), SEC_E_OK);
    CHECK_STATUS(H.table->FreeCredentialsHandle(client.cred), SEC_E_OK);
    CHECK_STATUS(H.table->FreeCredentialsHandle(client.cred), SEC_E_INVALID_HANDLE);
    as(server.c);
    /* The server frees its credential before its context, the client did it the other way round.
       Both orders must work, so a context may not depend on its credential still being there. */
    CHECK_STATUS(H.table->FreeCredentialsHandle(server.cred), SEC_E_OK);
    CHECK_STATUS(H.table->DeleteContext(server.ctx), SEC_E_OK);
    CHECK_STATUS(H.table->DeleteContext(server.ctx), SEC_E_INVALID_HANDLE);
}

static void case_sign_in(void)
{
    check_full_sign_in(0, 0, 1);
    /* With ALLOCATE_MEMORY the tokens come back as LSA-heap blocks. */
    check_full_sign_in(ISC_REQ_ALLOCATE_MEMORY, ASC_REQ_ALLOCATE_MEMORY, 0);
}

/* Starts an exchange up to the AUTHENTICATE. */
static void until_authenticate(struct side *client, struct side *server, struct exchange *x)
{
    CHECK_STATUS(acquire(client, SECPKG_CRED_OUTBOUND), SEC_E_OK);
    CHECK_STATUS(acquire(server, SECPKG_CRED_INBOUND), SEC_E_OK);
    CHECK_STATUS(init_leg(client, NULL, ISC_SIGN_SEAL, NULL, 0, x->negotiate, &x->negotiate_len),
                 SEC_I_CONTINUE_NEEDED);
    CHECK_STATUS(accept_leg(server, ASC_SIGN_SEAL, x->negotiate, x->negotiate_len, x->challenge, &x->challenge_len),
                 SEC_I_CONTINUE_NEEDED);
    /* The client is now complete and holds the session key in its packed block, while the server
       still waits. Callers can alter the AUTHENTICATE, or let time pass, before the server sees
       it. */
    CHECK_STATUS(init_leg(client, NULL, ISC_SIGN_SEAL, x->challenge, x->challenge_len, x->authenticate,
                          &x->authenticate_len),
                 SEC_E_OK);
}

static void case_tampered(void)
{
    /* These are the first and last byte of each 16-byte field, so a comparison that stops a byte
       short or starts a byte late is caught. */
    static const int offsets[] = {72, 87, 88, 103}; /* the MIC and the proof */
    unsigned char out[64], forged[104];
    ULONG out_len;
    int i;

    for (i = 0; i < 4; i++) {
        /* Each offset needs fresh sides, since one refused token ends an exchange for good. */
        struct side client = new_side(0), server = new_side(0), late = new_side(0);
        struct exchange x;
        until_authenticate(&client, &server, &x);
        memcpy(forged, x.authenticate, 104);
        forged[offsets[i]] ^= 1;
        CHECK_STATUS(accept_leg(&server, ASC_SIGN_SEAL, forged, 104, out, &out_len), SEC_E_LOGON_DENIED);
        /* The untouched token must be refused as well: the failure above is final for this server
           context, so there is no second try with a better token. */
        CHECK_STATUS(accept_leg(&server, ASC_SIGN_SEAL, x.authenticate, 104, out, &out_len), SEC_E_LOGON_DENIED);
        /* The challenge is used up. */
        CHECK_STATUS(acquire(&late, SECPKG_CRED_OUTBOUND), SEC_E_OK);
        CHECK_STATUS(init_leg(&late, NULL, ISC_SIGN_SEAL, NULL, 0, out, &out_len), SEC_I_CONTINUE_NEEDED);
        CHECK_STATUS(init_leg(&late, NULL, ISC_SIGN_SEAL, x.challenge, 56, out, &out_len), SEC_E_LOGON_DENIED);
    }
}

/* A wrong proof under a MIC made with the right session key: the proof
 * itself is checked, not only the MIC over it. */
static void case_forged_proof(void)
{
    struct side client = new_side(0), server = new_side(0);
    unsigned char forged[104], out[64];
    hmac_md5_state state;
    ULONG out_len;
    struct exchange x;

    until_authenticate(&client, &server, &x);
    memcpy(forged, x.authenticate, 104);
    /* Byte 95 is the eighth byte of the proof, which starts at 88. The MIC field is left to the
       steps below. */
    forged[95] ^= 1;
    /* The MIC is computed over all three messages with its own field zeroed, keyed with the
       session key. Leaving the old MIC in place, or changing the order of the messages, would give
       a different value, and the token would be refused for its MIC rather than for its proof. */
    memset(forged + 72, 0, 16);
    hmac_md5_init(&state, client.packed + 16, 16);
    hmac_md5_update(&state, x.negotiate, 40);
    hmac_md5_update(&state, x.challenge, 56);
    hmac_md5_update(&state, forged, 104);
    hmac_md5_final(&state, forged + 72);
    CHECK_STATUS(accept_leg(&server, ASC_SIGN_SEAL, forged, 104, out, &out_len), SEC_E_LOGON_DENIED);
    CHECK_STATUS(accept_leg(&server, ASC_SIGN_SEAL, x.authenticate, 104, out, &out_len), SEC_E_LOGON_DENIED);
    /* The same MIC check passes for the genuine token of another sign-in. */
    {
        struct side c = new_side(0), s2 = new_side(0);
        struct exchange y;
        unsigned char mic[16], copy[104];
        until_authenticate(&c, &s2, &y);
        memcpy(copy, y.authenticate, 104);
        memset(copy + 72, 0, 16);
        hmac_md5_init(&state, c.packed + 16, 16);
        hmac_md5_update(&state, y.negotiate, 40);
        hmac_md5_update(&state, y.challenge, 56);
        hmac_md5_update(&state, copy, 104);
        hmac_md5_final(&state, mic);
        /* This is the control for the forgery above: the same steps on an unaltered token must
           reproduce the MIC the package wrote. If the recipe were wrong, the forged token would be
           refused for the wrong reason and the case would prove nothing. */
        CHECK(!memcmp(mic, y.authenticate + 72, 16));
        CHECK_STATUS(accept_leg(&s2, ASC_SIGN_SEAL, y.authenticate, 104, out, &out_len), SEC_E_OK);
    }
}

static void case_replay(void)
{
    struct side client = new_side(0), server = new_side(0), second = new_side(0);
    struct side server2 = new_side(0), c1 = new_side(0), c2 = new_side(0);
    unsigned char out[128], answer[16];
    ULONG out_len;
    struct exchange x, y;

    CHECK_STATUS(sign_in(&client, &server, ISC_SIGN_SEAL, ASC_SIGN_SEAL, &x), SEC_E_OK);
    /* A finished context takes no further token, not even the one that completed it. Unlike a
       failure in mid-exchange, this refusal does not spoil the context, as the query below shows. */
    CHECK_STATUS(accept_leg(&server, ASC_SIGN_SEAL, x.authenticate, 104, out, &out_len), SEC_E_LOGON_DENIED);
    CHECK_STATUS(query_ctx(&server, SECPKG_ATTR_NAMES, answer, 8), SEC_E_OK); /* still complete */
    CHECK_STATUS(init_leg(&client, NULL, ISC_SIGN_SEAL, x.challenge, 56, out, &out_len), SEC_E_LOGON_DENIED);

    /* A second client presenting the same CHALLENGE. */
    until_authenticate(&c1, &server2, &y);
    CHECK_STATUS(acquire(&c2, SECPKG_CRED_OUTBOUND), SEC_E_OK);
    CHECK_STATUS(init_leg(&c2, NULL, ISC_SIGN_SEAL, NULL, 0, out, &out_len), SEC_I_CONTINUE_NEEDED);
    CHECK_STATUS(init_leg(&c2, NULL, ISC_SIGN_SEAL, y.challenge, 56, out, &out_len), SEC_E_LOGON_DENIED);
    /* The second client's attempt was refused but must not disturb the first client's answer, so
       the server can still complete with it. */
    CHECK_STATUS(accept_leg(&server2, ASC_SIGN_SEAL, y.authenticate, 104, out, &out_len), SEC_E_OK);
    (void)second;
}

static void case_malformed(void)
{
    struct side client = new_side(0), server = new_side(0);
    unsigned char out[2048], big[1905], bad[64];
    ULONG out_len;
    struct exchange x;
    WCHAR long_target[513];
    int i;

    until_authenticate(&client, &server, &x);
    /* until_authenticate left the server's context half open. A fresh credential and a zero ctx
       make the following legs first legs again. */
    CHECK_STATUS(acquire(&server, SECPKG_CRED_INBOUND), SEC_E_OK);

    /* NEGOTIATE: one byte more, or a flag outside the allowed set. */
    server.ctx = 0;
    memcpy(bad, x.negotiate, 40);
    bad[40] = 0;
    /* The first 40 bytes are a valid NEGOTIATE, so the refusal comes from the one trailing byte:
       the length must match exactly. */
    CHECK_STATUS(accept_leg(&server, 0, bad, 41, out, &out_len), SEC_E_LOGON_DENIED);
    /* The low byte of the flags goes from 0x35 to 0x37, that is 0xE2088235 becomes 0xE2088237. The
       length is back to 40 below, so the flag is the one thing wrong. */
    bad[12] |= 0x02; /* NTLMSSP_NEGOTIATE_OEM */
    CHECK_STATUS(accept_leg(&server, 0, bad, 40, out, &out_len), SEC_E_LOGON_DENIED);
    /* A refused first token must not leave a context behind, or the child would hold a handle to
       an exchange that never began. */
    CHECK(server.ctx == 0);
    memset(big, 0, sizeof(big));
    /* One byte over the 1904 limit. The empty token on the next line has a status of its own,
       because it counts as no token rather than as a wrong one. */
    CHECK_STATUS(accept_leg(&server, 0, big, 1905, out, &out_len), SEC_E_LOGON_DENIED);
    CHECK_STATUS(accept_leg(&server, 0, big, 0, out, &out_len), SEC_E_INVALID_TOKEN);

    /* A server that needs sealing from a client that did not ask for it. */
    {
        struct side plain = new_side(0);
        CHECK_STATUS(acquire(&plain, SECPKG_CRED_OUTBOUND), SEC_E_OK);
        CHECK_STATUS(init_leg(&plain, NULL, ISC_REQ_CONNECTION, NULL, 0, bad, &out_len), SEC_I_CONTINUE_NEEDED);
        CHECK_STATUS(accept_leg(&server, ASC_REQ_CONFIDENTIALITY, bad, 40, out, &out_len), SEC_E_LOGON_DENIED);
        /* The mismatch is found on the first leg, before a challenge is handed out and a context
           exists. */
        CHECK(server.ctx == 0);
    }

    /* CHALLENGE with a non-zero Reserved field, then the real one: final. */
    {
        struct side c = new_side(0), s = new_side(0);
        unsigned char neg[64], chal[64];
        ULONG neg_len, chal_len;
        CHECK_STATUS(acquire(&c, SECPKG_CRED_OUTBOUND), SEC_E_OK);
        CHECK_STATUS(acquire(&s, SECPKG_CRED_INBOUND), SEC_E_OK);
        CHECK_STATUS(init_leg(&c, NULL, ISC_SIGN_SEAL, NULL, 0, neg, &neg_len), SEC_I_CONTINUE_NEEDED);
        CHECK_STATUS(accept_leg(&s, ASC_SIGN_SEAL, neg, neg_len, chal, &chal_len), SEC_I_CONTINUE_NEEDED);
        memcpy(bad, chal, 56);
        /* Reserved takes up bytes 32 to 39 of the CHALLENGE. After this refusal even the genuine
           challenge comes too late for the client context. */
        bad[32] = 1;
        CHECK_STATUS(init_leg(&c, NULL, ISC_SIGN_SEAL, bad, 56, out, &out_len), SEC_E_LOGON_DENIED);
        CHECK_STATUS(init_leg(&c, NULL, ISC_SIGN_SEAL, chal, 56, out, &out_len), SEC_E_LOGON_DENIED);
    }

    /* A too-small output buffer leaves the client waiting for its CHALLENGE. */
    {
        struct side c = new_side(0), s = new_side(0);
        unsigned char neg[64], chal[64], auth[128];
        ULONG neg_len, chal_len, auth_len;
        CHECK_STATUS(acquire(&c, SECPKG_CRED_OUTBOUND), SEC_E_OK);
        CHECK_STATUS(acquire(&s, SECPKG_CRED_INBOUND), SEC_E_OK);
        /* Eight bytes cannot hold the 40-byte NEGOTIATE. Nothing may be created in that case, so
           ctx stays 0 and the retry starts from the beginning. out_capacity is shared by all legs
           and has to be set back before the next one. */
        out_capacity = 8;
        CHECK_STATUS(init_leg(&c, NULL, ISC_SIGN_SEAL, NULL, 0, neg, &neg_len), SEC_E_BUFFER_TOO_SMALL);
        CHECK(c.ctx == 0);
        out_capacity = 2048;
        CHECK_STATUS(init_leg(&c, NULL, ISC_SIGN_SEAL, NULL, 0, neg, &neg_len), SEC_I_CONTINUE_NEEDED);
        CHECK_STATUS(accept_leg(&s, ASC_SIGN_SEAL, neg, neg_len, chal, &chal_len), SEC_I_CONTINUE_NEEDED);
        out_capacity = 8;
        /* The 104-byte AUTHENTICATE does not fit either. This error must neither fail the client
           context nor use up the challenge, since the same call succeeds below with a larger
           buffer and the server accepts the result. */
        CHECK_STATUS(init_leg(&c, NULL, ISC_SIGN_SEAL, chal, chal_len, auth, &auth_len), SEC_E_BUFFER_TOO_SMALL);
        out_capacity = 2048;
        CHECK_STATUS(init_leg(&c, NULL, ISC_SIGN_SEAL, chal, chal_len, auth, &auth_len), SEC_E_OK);
        CHECK_STATUS(accept_leg(&s, ASC_SIGN_SEAL, auth, auth_len, out, &out_len), SEC_E_OK);
    }

    /* Target names: 1024 bytes refused, 1022 stored whole. */
    {
        struct side c = new_side(0), s = new_side(0);
        unsigned char answer[16];
        WCHAR stored[520];
        /* The letters repeat with a period of 26, so a shifted or cut copy of the name would
           differ from the original when the stored target is compared. */
        for (i = 0; i < 512; i++)
            long_target[i] = L'a' + i % 26;
        long_target[512] = 0;
        CHECK_STATUS(acquire(&c, SECPKG_CRED_OUTBOUND), SEC_E_OK);
        CHECK_STATUS(init_leg(&c, long_target, ISC_SIGN_SEAL, NULL, 0, out, &out_len), SEC_E_TARGET_UNKNOWN);
        /* Ending the string at index 511 leaves 511 characters, or 1022 bytes, which is the
           longest name these checks see accepted; the 512 characters above were 1024 bytes. */
        long_target[511] = 0;
        CHECK_STATUS(sign_in(&c, &s, ISC_SIGN_SEAL, ASC_SIGN_SEAL, &x), SEC_E_OK); /* sign_in's own target */
        /* The credentials are kept, but the next legs must open new contexts, because the finished
           ones refuse any further token. */
        c.ctx = 0;
        s.ctx = 0;
        {
            unsigned char neg[64], chal[64], auth[128];
            ULONG neg_len, chal_len, auth_len;
            CHECK_STATUS(init_leg(&c, long_target, ISC_SIGN_SEAL, NULL, 0, neg, &neg_len), SEC_I_CONTINUE_NEEDED);
            CHECK_STATUS(accept_leg(&s, ASC_SIGN_SEAL, neg, neg_len, chal, &chal_len), SEC_I_CONTINUE_NEEDED);
            CHECK_STATUS(init_leg(&c, long_target, ISC_SIGN_SEAL, chal, chal_len, auth, &auth_len), SEC_E_OK);
            CHECK_STATUS(accept_leg(&s, ASC_SIGN_SEAL, auth, auth_len, out, &out_len), SEC_E_OK);
        }
        CHECK_STATUS(query_ctx(&s, SECPKG_ATTR_CLIENT_SPECIFIED_TARGET, answer, 8), SEC_E_OK);
        client_wstr(s.c, ptr_at(s.c, answer), stored, 520);
        CHECK(lstrlenW(stored) == 511 && !memcmp(stored, long_target, 511 * sizeof(WCHAR)));
    }

    /* Credentials without the use a side needs. */
    {
        struct side c = new_side(0);
        CHECK_STATUS(acquire(&c, SECPKG_CRED_INBOUND), SEC_E_OK);
        CHECK_STATUS(init_leg(&c, NULL, 0, NULL, 0, out, &out_len), SEC_E_INVALID_HANDLE);
        CHECK_STATUS(acquire(&c, SECPKG_CRED_OUTBOUND), SEC_E_OK);
        /* This NEGOTIATE comes from the last sign_in and is well formed, so the refusal is due to
           the outbound credential. A credential of the wrong use gets the same status as an
           unknown handle. */
        CHECK_STATUS(accept_leg(&c, 0, x.negotiate, 40, out, &out_len), SEC_E_INVALID_HANDLE);
    }
}

static void case_ownership(void)
{
    struct side owner = new_side(0), server = new_side(0), other = new_side(0);
    unsigned char answer[16], out[64];
    ULONG out_len;
    struct exchange x;

    CHECK_STATUS(sign_in(&owner, &server, ISC_SIGN_SEAL, ASC_SIGN_SEAL, &x), SEC_E_OK);
    /* A handle is just a number, so another child can present it. The package has to compare the
       calling process with the one that owns the record, and answers as if the handle did not
       exist. */
    other.cred = owner.cred;
    CHECK_STATUS(init_leg(&other, NULL, ISC_SIGN_SEAL, NULL, 0, out, &out_len), SEC_E_INVALID_HANDLE);
    other.ctx = owner.ctx;
    CHECK_STATUS(query_ctx(&other, SECPKG_ATTR_FLAGS, answer, 4), SEC_E_INVALID_HANDLE);
    CHECK_STATUS(query_cred(&other, SECPKG_CRED_ATTR_NAMES, answer, 8), SEC_E_INVALID_HANDLE);
    as(other.c);
    CHECK_STATUS(H.table->DeleteContext(owner.ctx), SEC_E_INVALID_HANDLE);
    CHECK_STATUS(H.table->FreeCredentialsHandle(owner.cred), SEC_E_INVALID_HANDLE);
    /* Asked as the owner again, the context must still answer: the other child's DeleteContext and
       FreeCredentialsHandle had no effect on it. */
    CHECK_STATUS(query_ctx(&owner, SECPKG_ATTR_FLAGS, answer, 4), SEC_E_OK);
    /* A context handle is not a credential handle, nor the reverse. */
    as(owner.c);
    /* Both kinds of handle come from one counter, so their values never collide, but each call
       must also check the kind of record it finds. */
    CHECK_STATUS(H.table->FreeCredentialsHandle(owner.ctx), SEC_E_INVALID_HANDLE);
    CHECK_STATUS(H.table->DeleteContext(owner.cred), SEC_E_INVALID_HANDLE);
}

/* An identity structure in the child's width; `extended` gives the
 * versioned layout. Pointers are non-zero throughout, so reading the other
 * width's offsets would see them. */
static void *identity(struct child *c, int extended, ULONG version, ULONG user, ULONG domain, ULONG password)
{
    /* user, domain and password are the length members, not strings. Take the 64-bit layout with
       all lengths 0: a reader using 32-bit offsets would find the upper half of the first pointer,
       0x11223344, at offset 4 where it expects the user length, and would wrongly see an explicit
       user. */
    unsigned char id[72];
    memset(id, 0, sizeof(id));
    if (layout32(c)) {
        int base = extended ? 8 : 0;
        if (extended) {
            put_u32(id, version);
            /* The versioned form puts version and length in front, 8 bytes, and a package list
               behind, here left zero: 8 + 28 + 8 = 44. */
            put_u32(id + 4, 44);
        }
        put_u32(id + base, 0x11223344);
        put_u32(id + base + 4, user);
        put_u32(id + base + 8, 0x11223344);
        put_u32(id + base + 12, domain);
        put_u32(id + base + 16, 0x11223344);
        put_u32(id + base + 20, password);
        put_u32(id + base + 24, 2);
        return client_put(c, id, extended ? 44 : 28);
    } else {
        /* Pointers are aligned to 8 here, so each 4-byte length before a pointer is followed by 4
           bytes of padding. The last length is followed directly by the flags at 44, which makes
           the plain form 48 bytes. */
        int base = extended ? 8 : 0;
        if (extended) {
            put_u32(id, version);
            /* Two 4-byte members in front, the 48-byte body, and a package list of pointer, length
               and padding: 8 + 48 + 16 = 72. */
            put_u32(id + 4, 72);
        }
        put_u64(id + base, 0x1122334455667788ULL);
        put_u32(id + base + 8, user);
        put_u64(id + base + 16, 0x1122334455667788ULL);
        put_u32(id + base + 24, domain);
        put_u64(id + base + 32, 0x1122334455667788ULL);
        put_u32(id + base + 40, password);
        put_u32(id + base + 44, 2);
        return client_put(c, id, extended ? 72 : 48);
    }
}

/* Covers how an identity passed in by the child is judged: with all three lengths zero it stands
   for the logged-on user and is accepted, while a length in any of them names someone explicitly
   and is refused. The use flags are checked as well, 2 being outbound and 3 both directions. */
static void check_explicit_credentials(int want32)
{
    struct side s = new_side(want32);
    LSA_SEC_HANDLE handle;
    struct child *c = s.c;

    as(c);
    CHECK_STATUS(H.table->SpAcquireCredentialsHandle(NULL, 0, NULL, NULL, NULL, NULL, &handle, NULL),
                 SEC_E_UNKNOWN_CREDENTIALS);
    CHECK_STATUS(H.table->SpAcquireCredentialsHandle(NULL, 3, NULL, identity(c, 0, 0, 0, 0, 0), NULL, NULL, &handle,
                                                     NULL),
                 SEC_E_OK);
    CHECK_STATUS(H.table->SpAcquireCredentialsHandle(NULL, 2, NULL, identity(c, 0, 0, 4, 0, 0), NULL, NULL, &handle,
                                                     NULL),
                 SEC_E_NO_CREDENTIALS);
    CHECK_STATUS(H.table->SpAcquireCredentialsHandle(NULL, 2, NULL, identity(c, 0, 0, 0, 0, 8), NULL, NULL, &handle,
                                                     NULL),
                 SEC_E_NO_CREDENTIALS);
    CHECK_STATUS(H.table->SpAcquireCredentialsHandle(NULL, 2, NULL, identity(c, 1, 0x200, 0, 0, 0), NULL, NULL,
                                                     &handle, NULL),
                 SEC_E_OK);
    CHECK_STATUS(H.table->SpAcquireCredentialsHandle(NULL, 2, NULL, identity(c, 1, 0x200, 0, 6, 0), NULL, NULL,
                                                     &handle, NULL),
                 SEC_E_NO_CREDENTIALS);
    /* All lengths are zero, so it is the version number alone that gets this identity refused; a
       layout the package does not know must not be read with the offsets of 0x200. */
    CHECK_STATUS(H.table->SpAcquireCredentialsHandle(NULL, 2, NULL, identity(c, 1, 0x201, 0, 0, 0), NULL, NULL,
                                                     &handle, NULL),
                 SEC_E_NO_CREDENTIALS);
}

static void case_credentials(void)
{
    check_explicit_credentials(0);
    /* The 32-bit round needs a 32-bit child program, whose path is optional. In a 32-bit build the
       round above has already used that layout. */
    if (H.child32)
        check_explicit_credentials(1);
}

static void case_credential_quota(void)
{
    struct side s = new_side(0), other = new_side(0);
    ULONGLONG first = 0;
    int i;
    for (i = 0; i < 256; i++) {
        CHECK_STATUS(acquire(&s, SECPKG_CRED_OUTBOUND), SEC_E_OK);
        /* Each acquire overwrites s.cred, so the first handle is kept to have one that can be
           given back later. */
        if (!i)
            first = s.cred;
    }
    CHECK_STATUS(acquire(&s, SECPKG_CRED_OUTBOUND), SEC_E_INSUFFICIENT_MEMORY);
    /* The limit of 256 counts per process: a second child can still acquire while the first is
       full. */
    CHECK_STATUS(acquire(&other, SECPKG_CRED_OUTBOUND), SEC_E_OK);
    as(s.c);
    CHECK_STATUS(H.table->FreeCredentialsHandle(first), SEC_E_OK);
    /* One freed credential makes room for exactly the one that was refused before. */
    CHECK_STATUS(acquire(&s, SECPKG_CRED_OUTBOUND), SEC_E_OK);
}

static void case_context_quota(void)
{
    struct side s = new_side(0);
    /* The handles are kept in order of creation, because the end of the case has to name the
       oldest context and the one after it. */
    static ULONGLONG handles[512];
    unsigned char out[64], answer[4];
    ULONG out_len;
    int i;

    CHECK_STATUS(acquire(&s, SECPKG_CRED_OUTBOUND), SEC_E_OK);
    for (i = 0; i < 512; i++) {
        s.ctx = 0;
        CHECK_STATUS(init_leg(&s, NULL, 0, NULL, 0, out, &out_len), SEC_I_CONTINUE_NEEDED);
        handles[i] = s.ctx;
    }
    s.ctx = 0;
    CHECK_STATUS(init_leg(&s, NULL, 0, NULL, 0, out, &out_len), SEC_E_INSUFFICIENT_MEMORY);
    /* An age of exactly 120,000 ms does not make a context stale yet, so there is still nothing to
       evict and the new context is refused. */
    fake_tick += 120000;
    CHECK_STATUS(init_leg(&s, NULL, 0, NULL, 0, out, &out_len), SEC_E_INSUFFICIENT_MEMORY);
    /* Past 120 s (and past the tick counter's wrap) the in-progress contexts
     * are stale; the least recently used goes, and a query counts as use. */
    fake_tick += 1;
    s.ctx = handles[0];
    /* All 512 contexts were opened at the same tick. This query makes the first one the most
       recently used, so the next eviction has to take handles[1] in its place. */
    CHECK_STATUS(query_ctx(&s, SECPKG_ATTR_FLAGS, answer, 4), SEC_E_OK);
    s.ctx = 0;
    CHECK_STATUS(init_leg(&s, NULL, 0, NULL, 0, out, &out_len), SEC_I_CONTINUE_NEEDED);
    s.ctx = handles[1];
    CHECK_STATUS(query_ctx(&s, SECPKG_ATTR_FLAGS, answer, 4), SEC_E_INVALID_HANDLE);
    s.ctx = handles[0];
    CHECK_STATUS(query_ctx(&s, SECPKG_ATTR_FLAGS, answer, 4), SEC_E_OK);
    s.ctx = handles[0];
    CHECK_STATUS(init_leg(&s, NULL, 0, out, 56, out, &out_len), SEC_E_LOGON_DENIED); /* failed when it went stale */
}

/* One NEGOTIATE that servers may take any number of times. */
static void a_negotiate(unsigned char neg[64])
{
    struct side c = new_side(0);
    ULONG len;
    CHECK_STATUS(acquire(&c, SECPKG_CRED_OUTBOUND), SEC_E_OK);
    CHECK_STATUS(init_leg(&c, NULL, ISC_SIGN_SEAL, NULL, 0, neg, &len), SEC_I_CONTINUE_NEEDED);
    /* The token is just bytes in neg by now and stays usable without the process that asked for
       it. */
    child_kill(c.c);
}

static void case_challenge_quota(void)
{
    struct side s = new_side(0), c = new_side(0), answered = new_side(0);
    unsigned char neg[64], out[128];
    static unsigned char challenges[33][64];
    ULONG out_len;
    int i;

    a_negotiate(neg);
    CHECK_STATUS(acquire(&s, SECPKG_CRED_INBOUND), SEC_E_OK);
    CHECK_STATUS(acquire(&c, SECPKG_CRED_OUTBOUND), SEC_E_OK);
    for (i = 0; i < 33; i++) {
        s.ctx = 0;
        /* Moving the clock by 1 ms per challenge gives each a different age, so it is clear which
           one is the oldest when the 33rd pushes one out. */
        fake_tick += 1;
        CHECK_STATUS(accept_leg(&s, ASC_SIGN_SEAL, neg, 40, challenges[i], &out_len), SEC_I_CONTINUE_NEEDED);
    }
    /* The 33rd dropped the oldest unanswered one. */
    c.ctx = 0;
    CHECK_STATUS(init_leg(&c, NULL, ISC_SIGN_SEAL, NULL, 0, out, &out_len), SEC_I_CONTINUE_NEEDED);
    CHECK_STATUS(init_leg(&c, NULL, ISC_SIGN_SEAL, challenges[0], 56, out, &out_len), SEC_E_LOGON_DENIED);
    /* The refused challenge ended that client context, so a new first leg is needed before the
       next challenge can be tried. */
    c.ctx = 0;
    CHECK_STATUS(init_leg(&c, NULL, ISC_SIGN_SEAL, NULL, 0, out, &out_len), SEC_I_CONTINUE_NEEDED);
    /* The second challenge is still there, so the 33rd displaced one entry and no more. */
    CHECK_STATUS(init_leg(&c, NULL, ISC_SIGN_SEAL, challenges[1], 56, out, &out_len), SEC_E_OK);

    /* With 32 answered challenges waiting, a 33rd is refused. */
    CHECK_STATUS(acquire(&answered, SECPKG_CRED_INBOUND), SEC_E_OK);
    for (i = 0; i < 32; i++) {
        /* A different server child is used because the first still has 32 unanswered challenges of
           its own. Each of these is answered at once, and an answered challenge belongs to a
           sign-in under way, so it may not be dropped to make room. */
        answered.ctx = 0;
        CHECK_STATUS(accept_leg(&answered, ASC_SIGN_SEAL, neg, 40, challenges[i], &out_len), SEC_I_CONTINUE_NEEDED);
        c.ctx = 0;
        CHECK_STATUS(init_leg(&c, NULL, ISC_SIGN_SEAL, NULL, 0, out, &out_len), SEC_I_CONTINUE_NEEDED);
        CHECK_STATUS(init_leg(&c, NULL, ISC_SIGN_SEAL, challenges[i], 56, out, &out_len), SEC_E_OK);
    }
    answered.ctx = 0;
    CHECK_STATUS(accept_leg(&answered, ASC_SIGN_SEAL, neg, 40, out, &out_len), SEC_E_INSUFFICIENT_MEMORY);
}

static void case_challenge_limit(void)
{
    unsigned char neg[64], out[64];
    ULONG out_len;
    int i, j;

    a_negotiate(neg);
    /* Fills the limit for the package as a whole: 32 children with 32 challenges each make 1024,
       and no child goes over its own share. */
    for (i = 0; i < 32; i++) {
        struct side s = new_side(0);
        CHECK_STATUS(acquire(&s, SECPKG_CRED_INBOUND), SEC_E_OK);
        for (j = 0; j < 32; j++) {
            s.ctx = 0;
            CHECK_STATUS(accept_leg(&s, 0, neg, 40, out, &out_len), SEC_I_CONTINUE_NEEDED);
        }
    }
    {
        struct side s = new_side(0);
        CHECK_STATUS(acquire(&s, SECPKG_CRED_INBOUND), SEC_E_OK);
        /* This child has no challenge yet, so its own quota cannot be the reason; it is the 1025th
           challenge overall that is refused. */
        CHECK_STATUS(accept_leg(&s, 0, neg, 40, out, &out_len), SEC_E_INSUFFICIENT_MEMORY);
    }
}

static void case_expiry(void)
{
    struct side s = new_side(0), c = new_side(0);
    unsigned char neg[64], ch[4][64], auth[4][128], out[64];
    struct side servers[4];
    ULONG len;
    int i;

    a_negotiate(neg);
    CHECK_STATUS(acquire(&s, SECPKG_CRED_INBOUND), SEC_E_OK);
    CHECK_STATUS(acquire(&c, SECPKG_CRED_OUTBOUND), SEC_E_OK);
    /* The clock is set 65,536 ms before its wrap. Adding 120,000 then gives 54,464, a smaller
       number than the start, so an age is right only as an unsigned difference and a plain
       comparison of ticks would fail here. */
    fake_tick = 0xFFFF0000u;
    for (i = 0; i < 4; i++) {
        /* The copies share one child and one credential, and each gets a context of its own
           through the zero ctx. */
        servers[i] = s;
        servers[i].ctx = 0;
        CHECK_STATUS(accept_leg(&servers[i], ASC_SIGN_SEAL, neg, 40, ch[i], &len), SEC_I_CONTINUE_NEEDED);
    }
    /* Unanswered: alive at 120 s, gone after (the counter wraps between). */
    fake_tick += 120000;
    c.ctx = 0;
    CHECK_STATUS(init_leg(&c, NULL, ISC_SIGN_SEAL, NULL, 0, out, &len), SEC_I_CONTINUE_NEEDED);
    CHECK_STATUS(init_leg(&c, NULL, ISC_SIGN_SEAL, ch[0], 56, auth[0], &len), SEC_E_OK);
    c.ctx = 0;
    CHECK_STATUS(init_leg(&c, NULL, ISC_SIGN_SEAL, NULL, 0, out, &len), SEC_I_CONTINUE_NEEDED);
    CHECK_STATUS(init_leg(&c, NULL, ISC_SIGN_SEAL, ch[1], 56, auth[1], &len), SEC_E_OK);
    c.ctx = 0;
    /* The third client leg is prepared before the clock moves on, so that the refusal below can
       only come from the age of ch[2], now 120,001 ms. */
    CHECK_STATUS(init_leg(&c, NULL, ISC_SIGN_SEAL, NULL, 0, out, &len), SEC_I_CONTINUE_NEEDED);
    fake_tick += 1;
    CHECK_STATUS(init_leg(&c, NULL, ISC_SIGN_SEAL, ch[2], 56, auth[2], &len), SEC_E_LOGON_DENIED);

    /* Answered: the server has 30 s from the answer. */
    for (i = 0; i < 2; i++) {
        /* New challenges are needed for this half, because the ones above have aged past their
           limit by now. */
        servers[i] = s;
        servers[i].ctx = 0;
        CHECK_STATUS(accept_leg(&servers[i], ASC_SIGN_SEAL, neg, 40, ch[i], &len), SEC_I_CONTINUE_NEEDED);
        c.ctx = 0;
        CHECK_STATUS(init_leg(&c, NULL, ISC_SIGN_SEAL, NULL, 0, out, &len), SEC_I_CONTINUE_NEEDED);
        CHECK_STATUS(init_leg(&c, NULL, ISC_SIGN_SEAL, ch[i], 56, auth[i], &len), SEC_E_OK);
    }
    fake_tick += 30000;
    /* Exactly 30,000 ms after the answer is still in time. The MIC covers the NEGOTIATE, and the
       server saw neg while the client made its own; this works because both were requested with
       the same flags and have the same bytes. */
    CHECK_STATUS(accept_leg(&servers[0], ASC_SIGN_SEAL, auth[0], 104, out, &len), SEC_E_OK);
    fake_tick += 1;
    /* One millisecond later the answer has expired, and asking again does not bring it back. */
    CHECK_STATUS(accept_leg(&servers[1], ASC_SIGN_SEAL, auth[1], 104, out, &len), SEC_E_LOGON_DENIED);
    CHECK_STATUS(accept_leg(&servers[1], ASC_SIGN_SEAL, auth[1], 104, out, &len), SEC_E_LOGON_DENIED);
}

static void case_reap(void)
{
    struct side client = new_side(0), server = new_side(0), other = new_side(0);
    unsigned char neg[64], chal[64], neg2[64], chal2[64], out[128];
    ULONG len;

    CHECK_STATUS(acquire(&client, SECPKG_CRED_OUTBOUND), SEC_E_OK);
    CHECK_STATUS(acquire(&server, SECPKG_CRED_INBOUND), SEC_E_OK);
    CHECK_STATUS(acquire(&other, SECPKG_CRED_INBOUND), SEC_E_OK);
    CHECK_STATUS(init_leg(&client, NULL, ISC_SIGN_SEAL, NULL, 0, neg, &len), SEC_I_CONTINUE_NEEDED);
    CHECK_STATUS(accept_leg(&server, ASC_SIGN_SEAL, neg, 40, chal, &len), SEC_I_CONTINUE_NEEDED);
    /* A second server takes the same NEGOTIATE and stays alive. Its challenge is what shows later
       that clearing up after the dead process removes nothing else. */
    CHECK_STATUS(accept_leg(&other, ASC_SIGN_SEAL, neg, 40, chal2, &len), SEC_I_CONTINUE_NEEDED);
    child_kill(server.c);

    /* Within the reap interval nothing is probed... */
    CHECK_STATUS(acquire(&client, SECPKG_CRED_OUTBOUND), SEC_E_OK);
    /* ...and past it the killed server's records go at the next reap. */
    fake_tick += 1000;
    /* This acquire is made for its side effect: with 1000 ms gone by, the call looks for dead
       processes and drops their records. The credential itself is not what the case is after. */
    CHECK_STATUS(acquire(&client, SECPKG_CRED_OUTBOUND), SEC_E_OK);
    CHECK_STATUS(init_leg(&client, NULL, ISC_SIGN_SEAL, chal, 56, out, &len), SEC_E_LOGON_DENIED);
    client.ctx = 0;
    CHECK_STATUS(init_leg(&client, NULL, ISC_SIGN_SEAL, NULL, 0, neg2, &len), SEC_I_CONTINUE_NEEDED);
    /* The surviving server's challenge can still be answered. The client needed a new first leg
       for it, since the refusal before had ended its context. */
    CHECK_STATUS(init_leg(&client, NULL, ISC_SIGN_SEAL, chal2, 56, out, &len), SEC_E_OK);
}

/* Attribute answers, byte for byte, in the child's layout. */
static void check_attributes(int want32)
{
    struct side client = new_side(want32), server = new_side(want32), bare_c = new_side(want32),
                bare_s = new_side(want32);
    /* The width of a pointer in the child, from which the offsets and lengths below are worked
       out. */
    int w = layout32(client.c) ? 4 : 8;
    unsigned char a[40], info[32];
    WCHAR text[300], cred_name[256];
    struct exchange x;
    ULONG len;

    printf("attributes in the %d-bit layout\n", w * 8);
    CHECK_STATUS(acquire(&client, SECPKG_CRED_OUTBOUND), SEC_E_OK);
    CHECK_STATUS(acquire(&server, SECPKG_CRED_INBOUND), SEC_E_OK);
    CHECK_STATUS(init_leg(&client, L"HTTP/localhost", ISC_SIGN_SEAL, NULL, 0, x.negotiate, &len),
                 SEC_I_CONTINUE_NEEDED);
    /* The query asks for more bytes than the answer has, here 8 for a 4-byte value. The byte after
       the answer must still hold the filler 0xAB, which proves that the package wrote nothing
       beyond the structure; the other queries below use the same trick. */
    CHECK_STATUS(query_ctx(&client, SECPKG_ATTR_FLAGS, a, 8), SEC_E_OK);
    CHECK(get_u32(a) == 0 && a[4] == 0xAB);
    /* Names and session key exist once the sign-in is complete. Until then the query answers as
       for an invalid handle, while flags and negotiation state can already be read. */
    CHECK_STATUS(query_ctx(&client, SECPKG_ATTR_NAMES, a, 8), SEC_E_INVALID_HANDLE);
    CHECK_STATUS(query_ctx(&client, SECPKG_ATTR_SESSION_KEY, a, 8), SEC_E_INVALID_HANDLE);
    CHECK_STATUS(query_ctx(&client, SECPKG_ATTR_NEGOTIATION_INFO, a, 16), SEC_E_OK);
    /* The state follows the package-info pointer, hence offset w. It is 2 while the exchange is
       running and must be 0 after the sign-in. */
    CHECK(get_u32(a + w) == 2);
    client.ctx = 0;
    server.ctx = 0;
    CHECK_STATUS(sign_in(&client, &server, ISC_SIGN_SEAL, ASC_SIGN_SEAL, &x), SEC_E_OK);

    CHECK_STATUS(query_ctx(&server, SECPKG_ATTR_SIZES, a, 17), SEC_E_OK);
    /* Largest token, signature size, block size and security trailer, in that order. The block
       size is 0, which fits with case_sealing, where the padding buffer is cut to length 0. */
    CHECK(get_u32(a) == 1904 && get_u32(a + 4) == 16 && get_u32(a + 8) == 0 && get_u32(a + 12) == 16 && a[16] == 0xAB);
    CHECK_STATUS(query_ctx(&server, SECPKG_ATTR_FLAGS, a, 5), SEC_E_OK);
    CHECK(get_u32(a) == 0x2081C && a[4] == 0xAB);
    CHECK_STATUS(query_ctx(&server, SECPKG_ATTR_LIFESPAN, a, 17), SEC_E_OK);
    /* The two times take 8 bytes each in either layout, so the expiry starts at 8 whatever the
       pointer width. Its halves together make 0x7FFFFFFFFFFFFFFF, a time that never comes. */
    CHECK(ptr_at(client.c, a) == 0 && get_u32(a + 8) == 0xFFFFFFFF && get_u32(a + 12) == 0x7FFFFFFF && a[16] == 0xAB);

    CHECK_STATUS(query_cred(&client, SECPKG_CRED_ATTR_NAMES, a, w + 1), SEC_E_OK);
    CHECK(a[w] == 0xAB);
    client_wstr(client.c, ptr_at(client.c, a), cred_name, 256);
    CHECK_STATUS(query_ctx(&server, SECPKG_ATTR_NAMES, a, w + 1), SEC_E_OK);
    CHECK(a[w] == 0xAB);
    client_wstr(server.c, ptr_at(server.c, a), text, 300);
    CHECK(cred_name[0] && !lstrcmpW(text, cred_name));

    CHECK_STATUS(query_ctx(&client, SECPKG_ATTR_KEY_INFO, a, 33), SEC_E_OK);
    client_wstr(client.c, ptr_at(client.c, a), text, 300);
    CHECK(!lstrcmpW(text, L"HMAC-MD5"));
    client_wstr(client.c, ptr_at(client.c, a + w), text, 300);
    CHECK(!lstrcmpW(text, L"RSADSI RC4"));
    CHECK(get_u32(a + 2 * w) == 128 && get_u32(a + 2 * w + 4) == 0xFFFFFF76u && get_u32(a + 2 * w + 8) == 0x6801);
    /* Two pointers and three 4-byte members end at 20 in the 32-bit layout. In the 64-bit one they
       end at 28 and are padded to 32, and the padding must be zero so that no leftover memory
       reaches the child. */
    CHECK(w == 4 ? a[20] == 0xAB : get_u32(a + 28) == 0 && a[32] == 0xAB);

    CHECK_STATUS(query_ctx(&client, SECPKG_ATTR_SESSION_KEY, a, 17), SEC_E_OK);
    CHECK(get_u32(a) == 16 && a[2 * w] == 0xAB);
    client_get(client.c, (void *)(ULONG_PTR)ptr_at(client.c, a + w), info, 16);
    CHECK(!memcmp(info, client.packed + 16, 16));

    CHECK_STATUS(query_ctx(&client, SECPKG_ATTR_PACKAGE_INFO, a, w + 1), SEC_E_OK);
    CHECK(a[w] == 0xAB);
    {
        ULONGLONG block = ptr_at(client.c, a);
        /* The members before the pointers take 12 bytes. Two 4-byte pointers bring that to 20;
           with 8-byte pointers, 4 bytes of padding come first and the total is 32. */
        ULONG size = w == 4 ? 20 : 32;
        client_get(client.c, (void *)(ULONG_PTR)block, info, size);
        CHECK(get_u32(info) == 0x82B37 && get_u16(info + 4) == 1 && get_u16(info + 6) == 10 &&
              get_u32(info + 8) == 1904);
        CHECK(w == 4 || get_u32(info + 12) == 0);
        CHECK(ptr_at(client.c, info + (w == 4 ? 12 : 16)) == block + size);
        /* Both strings lie in the same block as the structure. "NTLM" with its terminator takes 5
           * 2 = 10 bytes, so the comment starts at block + 42 in the 64-bit layout and at block +
           30 in the 32-bit one. */
        CHECK(ptr_at(client.c, info + (w == 4 ? 16 : 24)) == block + size + 10);
        client_wstr(client.c, block + size, text, 300);
        CHECK(!lstrcmpW(text, L"NTLM"));
        client_wstr(client.c, block + size + 10, text, 300);
        CHECK(!lstrcmpW(text, L"NTLM Security Package"));
    }
    CHECK_STATUS(query_ctx(&client, SECPKG_ATTR_NEGOTIATION_INFO, a, 2 * w + 1), SEC_E_OK);
    CHECK(get_u32(a + w) == 0 && a[2 * w] == 0xAB && (w == 4 || get_u32(a + 12) == 0));

    CHECK_STATUS(query_ctx(&server, SECPKG_ATTR_NATIVE_NAMES, a, 2 * w + 1), SEC_E_OK);
    CHECK(a[2 * w] == 0xAB);
    client_wstr(server.c, ptr_at(server.c, a), text, 300);
    CHECK(!lstrcmpW(text, cred_name));
    client_wstr(server.c, ptr_at(server.c, a + w), text, 300);
    /* Here the server's name is the target the client asked for. It reached the server through
       sign_in; the context opened by hand at the start was set aside when ctx was cleared. */
    CHECK(!lstrcmpW(text, L"HTTP/localhost"));
    CHECK_STATUS(query_ctx(&server, SECPKG_ATTR_CLIENT_SPECIFIED_TARGET, a, w + 1), SEC_E_OK);
    client_wstr(server.c, ptr_at(server.c, a), text, 300);
    CHECK(!lstrcmpW(text, L"HTTP/localhost") && a[w] == 0xAB);
    CHECK_STATUS(query_ctx(&server, 99, a, 4), SEC_E_UNSUPPORTED_FUNCTION);

    /* A sign-in without a target, and a credential without a name. */
    CHECK_STATUS(acquire(&bare_c, SECPKG_CRED_OUTBOUND), SEC_E_OK);
    CHECK_STATUS(acquire(&bare_s, SECPKG_CRED_INBOUND), SEC_E_OK);
    CHECK_STATUS(init_leg(&bare_c, NULL, 0, NULL, 0, x.negotiate, &len), SEC_I_CONTINUE_NEEDED);
    /* The length of each token goes in by value and the next one comes back through the pointer,
       so a single variable can serve the whole exchange. */
    CHECK_STATUS(accept_leg(&bare_s, 0, x.negotiate, len, x.challenge, &len), SEC_I_CONTINUE_NEEDED);
    CHECK_STATUS(init_leg(&bare_c, NULL, 0, x.challenge, len, x.authenticate, &len), SEC_E_OK);
    CHECK_STATUS(accept_leg(&bare_s, 0, x.authenticate, len, a, &len), SEC_E_OK);
    /* A client that named no target is reported with an error rather than with an empty string, so
       a server can tell the two apart. */
    CHECK_STATUS(query_ctx(&bare_s, SECPKG_ATTR_CLIENT_SPECIFIED_TARGET, a, 8), SEC_E_TARGET_UNKNOWN);
    CHECK_STATUS(query_cred(&bare_s, 2, a, 8), SEC_E_UNSUPPORTED_FUNCTION);
}

static void case_attributes(void)
{
    check_attributes(0);
    if (H.child32)
        check_attributes(1);
}

/* The user-mode half */

static SecBufferDesc desc_of(SecBuffer *buffers, ULONG count)
{
    /* The descriptor points at the caller's array and does not copy it. Lengths and pointers
       changed by the package therefore show up in that array, which must live as long as the
       descriptor is used. */
    SecBufferDesc desc = {SECBUFFER_VERSION, count, buffers};
    return desc;
}

static void case_sealing(void)
{
    struct side client = new_side(0), server = new_side(0);
    unsigned char msg[32], sig[16], copy[32], ro[8], stream[48];
    struct exchange x;
    /* A start value that is none of the expected results, so a call that forgets to store the QOP
       is noticed. */
    ULONG qop = 7;

    CHECK_STATUS(sign_in(&client, &server, ISC_SIGN_SEAL, ASC_SIGN_SEAL, &x), SEC_E_OK);
    user_ctx_from(&client);
    user_ctx_from(&server);

    /* Signatures both ways, each direction counting from 0. */
    {
        SecBuffer b[2] = {{5, SECBUFFER_DATA, (void *)"hello"}, {16, SECBUFFER_TOKEN, sig}};
        SecBufferDesc d = desc_of(b, 2);
        CHECK_STATUS(H.user->MakeSignature(client.ctx, 0, &d, 0), SEC_E_OK);
        /* A signature is a version number of 1, eight checksum bytes from offset 4 and the
           sequence number at offset 12. */
        CHECK(get_u32(sig) == 1 && get_u32(sig + 12) == 0);
        CHECK_STATUS(H.user->VerifySignature(server.ctx, &d, 0, &qop), SEC_E_OK);
        CHECK(qop == 0);
        CHECK_STATUS(H.user->MakeSignature(server.ctx, 0, &d, 0), SEC_E_OK);
        /* The server has verified one message already but has sent none, so its first signature
           also carries number 0: sending and receiving are counted apart. */
        CHECK(get_u32(sig + 12) == 0);
        CHECK_STATUS(H.user->VerifySignature(client.ctx, &d, 0, NULL), SEC_E_OK);
        /* A failed check leaves the next genuine message verifiable. */
        CHECK_STATUS(H.user->MakeSignature(client.ctx, 0, &d, 0), SEC_E_OK);
        /* Byte 5 lies within the checksum. The failed check must not move the receive counter on,
           or the repaired signature would be measured against the next number and fail. */
        sig[5] ^= 1;
        CHECK_STATUS(H.user->VerifySignature(server.ctx, &d, 0, NULL), SEC_E_MESSAGE_ALTERED);
        sig[5] ^= 1;
        CHECK_STATUS(H.user->VerifySignature(server.ctx, &d, 0, NULL), SEC_E_OK);
        /* One byte less than a signature needs. The refused call should leave the send counter
           alone, as the sealing below depends on both sides agreeing on the next number. */
        b[1].cbBuffer = 15;
        CHECK_STATUS(H.user->MakeSignature(client.ctx, 0, &d, 0), SEC_E_BUFFER_TOO_SMALL);
    }

    /* Sealing, a read-only buffer covered but not encrypted, and tampering. */
    {
        /* The signature covers the 32 data bytes and the 8 read-only bytes, but encryption touches
           the first alone. `copy` also serves as the padding buffer; that buffer comes back with
           length 0, so `copy` is free for the ciphertext afterwards. */
        SecBuffer b[4] = {{sizeof(msg), SECBUFFER_DATA, msg}, {8, SECBUFFER_DATA | SECBUFFER_READONLY, ro},
                          {16, SECBUFFER_TOKEN, sig}, {4, SECBUFFER_PADDING, copy}};
        SecBufferDesc d = desc_of(b, 4);
        memcpy(msg, "the quick brown fox jumps over!!", 32);
        memcpy(ro, "readonly", 8);
        CHECK_STATUS(H.user->SealMessage(client.ctx, 1, &d, 0), SEC_E_QOP_NOT_SUPPORTED);
        CHECK_STATUS(H.user->SealMessage(client.ctx, 0, &d, 0), SEC_E_OK);
        CHECK(memcmp(msg, "the quick brown fox jumps over!!", 32) && !memcmp(ro, "readonly", 8) && b[3].cbBuffer == 0);
        memcpy(copy, msg, 32);
        /* Changing the read-only buffer must break the signature although that buffer is never
           encrypted. */
        ro[0] ^= 1;
        CHECK_STATUS(H.user->UnsealMessage(server.ctx, &d, 0, &qop), SEC_E_MESSAGE_ALTERED);
        /* The ciphertext must be back in place after a failed unseal, not left half decrypted, so
           that the caller can try the genuine message again. */
        CHECK(!memcmp(copy, msg, 32));
        ro[0] ^= 1;
        msg[3] ^= 0x40;
        CHECK_STATUS(H.user->UnsealMessage(server.ctx, &d, 0, &qop), SEC_E_MESSAGE_ALTERED);
        CHECK(msg[3] == (copy[3] ^ 0x40));
        msg[3] ^= 0x40;
        /* Two failures came before this call. It succeeds only if the RC4 stream and the sequence
           counter went back to where they were each time, because both move with every message. */
        CHECK_STATUS(H.user->UnsealMessage(server.ctx, &d, 0, &qop), SEC_E_OK);
        CHECK(!memcmp(msg, "the quick brown fox jumps over!!", 32) && qop == 0);
    }

    /* A signed-only wrap is accepted, and says so. */
    {
        SecBuffer b[2] = {{sizeof(msg), SECBUFFER_DATA, msg}, {16, SECBUFFER_TOKEN, sig}};
        SecBufferDesc d = desc_of(b, 2);
        memcpy(msg, "in the clear, but signed........", 32);
        CHECK_STATUS(H.user->SealMessage(server.ctx, QOP_WRAP_NO_ENCRYPT, &d, 0), SEC_E_OK);
        CHECK(!memcmp(msg, "in the clear, but signed........", 32));
        CHECK_STATUS(H.user->UnsealMessage(client.ctx, &d, 0, &qop), SEC_E_OK);
        CHECK(qop == QOP_WRAP_NO_ENCRYPT && !memcmp(msg, "in the clear, but signed........", 32));
    }

    /* Stream buffers. */
    {
        /* The message is empty, so sealing yields just the 16-byte signature at the start of
           `stream`, with the zero-length data right behind it. */
        SecBuffer seal_b[2] = {{0, SECBUFFER_DATA, stream + 16}, {16, SECBUFFER_TOKEN, stream}};
        SecBuffer b[2] = {{0, SECBUFFER_STREAM, stream}, {0, SECBUFFER_DATA, NULL}};
        SecBuffer both[3] = {{16, SECBUFFER_TOKEN, sig}, {16, SECBUFFER_STREAM, stream}, {0, SECBUFFER_DATA, msg}};
        SecBufferDesc d = desc_of(seal_b, 2);
        CHECK_STATUS(H.user->SealMessage(client.ctx, 0, &d, 0), SEC_E_OK);
        b[0].cbBuffer = 16;
        d = desc_of(b, 2);
        CHECK_STATUS(H.user->UnsealMessage(server.ctx, &d, 0, NULL), SEC_E_OK);
        /* The data buffer is pointed into the stream behind the signature, so nothing is copied
           and `stream` must outlive the use of b[1]. */
        CHECK(b[1].cbBuffer == 0 && b[1].pvBuffer == stream + 16);
        /* A token buffer and a stream buffer would both claim to hold the signature, so a list
           with both is refused as ambiguous. */
        d = desc_of(both, 3);
        CHECK_STATUS(H.user->UnsealMessage(server.ctx, &d, 0, NULL), SEC_E_INVALID_TOKEN);
    }

    /* Hand-overs that are not the package's own, and unknown handles. */
    {
        unsigned char packed[32];
        SecBuffer p = {32, SECBUFFER_TOKEN, packed};
        static const unsigned char zero[32];
        memcpy(packed, client.packed, 32);
        /* A block with 2 at offset 4 is refused. It still contained a real session key, so the
           package has to wipe it on failure too, which the comparison with zeros checks. */
        put_u32(packed + 4, 2);
        CHECK_STATUS(H.user->InitUserModeContext(77, &p), SEC_E_INTERNAL_ERROR);
        CHECK(!memcmp(packed, zero, 32));
        /* Deleting an unknown handle is not an error. Using a deleted one is, as the MakeSignature
           below shows. */
        CHECK_STATUS(H.user->DeleteUserModeContext(12345), SEC_E_OK);
        CHECK_STATUS(H.user->DeleteUserModeContext(client.ctx), SEC_E_OK);
        {
            SecBuffer b[2] = {{5, SECBUFFER_DATA, (void *)"hello"}, {16, SECBUFFER_TOKEN, sig}};
            SecBufferDesc d = desc_of(b, 2);
            CHECK_STATUS(H.user->MakeSignature(client.ctx, 0, &d, 0), SEC_E_INVALID_HANDLE);
        }
    }
}

/* Published vectors: RFC 2202 (HMAC-MD5), RFC 6229 (RC4) and MS-NLMP's
 * NTLMv2 GSS_WrapEx example (4.2.4.4). */
static int unhex(const char *hex, unsigned char *out)
{
    /* Turns pairs of hex digits into bytes and returns their number; a single digit left at the
       end is ignored. The caller provides room for half as many bytes as there are digits. */
    int n = 0;
    while (hex[0] && hex[1]) {
        unsigned v;
        sscanf(hex, "%2x", &v);
        out[n++] = (unsigned char)v;
        hex += 2;
    }
    return n;
}

static void case_known_answers(void)
{
    /* The key is key_hex repeated key_repeat times, so "aa" with 80 stands for an 80-byte key,
       which just fills `key`. A data_repeat above 1 repeats the first data byte instead of using
       the string as it is. */
    static const struct {
        const char *key_hex;
        int key_repeat;
        const char *data;
        int data_repeat;
        const char *mac;
    } rfc2202[] = {
        {"0b", 16, "Hi There", 1, "9294727a3638bb1c13f48ef8158bfc9d"},
        {"4a656665", 1, "what do ya want for nothing?", 1, "750c783e6ab0b503eaa86e310a5db738"},
        {"aa", 16, "\xdd", 50, "56be34521d144c88dbb8c733f0e8b3f6"},
        {"0102030405060708090a0b0c0d0e0f10111213141516171819", 1, "\xcd", 50, "697eaf0aca3a3aea3a75164746ffaa79"},
        {"0c", 16, "Test With Truncation", 1, "56461ef2342edc00f9bab995690efd4c"},
        {"aa", 80, "Test Using Larger Than Block-Size Key - Hash Key First", 1, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {"aa", 80, "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data", 1,
         "6f630fad67cda0ee1fb1f562db3aa53e"},
    };
    static const struct {
        const char *key_hex;
        unsigned offset;
        const char *stream;
    } rfc6229[] = {
        {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
        {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
        {"0102030405", 4096, "ff25b58995996707e51fbdf08b34d875"},
        {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
        {"0102030405060708090a0b0c0d0e0f10", 16, "5248c4959014126a6e8a84f11d1a9e1c"},
        {"0102030405060708090a0b0c0d0e0f10", 4096, "a36a4c301ae8ac13610ccbc12256cacc"},
    };
    unsigned char key[80], part[16], mac[16], want[32], data[128], stream[4112];
    hmac_md5_state state;
    arc4_state rc4;
    size_t i;
    int j, n;

    for (i = 0; i < sizeof(rfc2202) / sizeof(*rfc2202); i++) {
        n = unhex(rfc2202[i].key_hex, part);
        for (j = 0; j < rfc2202[i].key_repeat; j++)
            memcpy(key + j * n, part, n);
        hmac_md5_init(&state, key, (size_t)n * rfc2202[i].key_repeat);
        if (rfc2202[i].data_repeat > 1) {
            memset(data, rfc2202[i].data[0], rfc2202[i].data_repeat);
            /* The 50 bytes are fed in as 20, 0 and 30, so the result must not depend on how a
               message is cut up, and an empty update must change nothing. */
            hmac_md5_update(&state, data, 20);
            hmac_md5_update(&state, data, 0);
            hmac_md5_update(&state, data + 20, rfc2202[i].data_repeat - 20);
        } else {
            hmac_md5_update(&state, (const unsigned char *)rfc2202[i].data, strlen(rfc2202[i].data));
        }
        hmac_md5_final(&state, mac);
        unhex(rfc2202[i].mac, want);
        if (memcmp(mac, want, 16))
            printf("FAIL RFC 2202 case %u\n", (unsigned)i + 1), failures++;
    }
    /* A 65-byte key is first replaced by its MD5 (value from Python's hmac). */
    for (j = 0; j < 65; j++)
        key[j] = (unsigned char)j;
    hmac_md5_init(&state, key, 65);
    hmac_md5_update(&state, (const unsigned char *)"a key one byte over the block", 29);
    hmac_md5_final(&state, mac);
    unhex("0d71fa3ffa77c543b3f35e7bfaf95c82", want);
    CHECK(!memcmp(mac, want, 16));

    for (i = 0; i < sizeof(rfc6229) / sizeof(*rfc6229); i++) {
        n = unhex(rfc6229[i].key_hex, key);
        arc4_init(&rc4, key, n);
        /* RC4 is XORed onto the data, so zeros come out as the bare key stream. The largest offset
           needs 4096 + 16 = 4112 bytes, the size of `stream`. */
        memset(stream, 0, sizeof(stream));
        arc4_process(&rc4, stream, rfc6229[i].offset + 16);
        unhex(rfc6229[i].stream, want);
        if (memcmp(stream + rfc6229[i].offset, want, 16))
            printf("FAIL RFC 6229 key %s offset %u\n", rfc6229[i].key_hex, rfc6229[i].offset), failures++;
    }

    /* MS-NLMP: session key 0x55 x16, client side, sequence 0, "Plaintext"
     * in UTF-16LE. */
    {
        unsigned char packed[32], msg[18], sig[16];
        SecBuffer p = {32, SECBUFFER_TOKEN, packed};
        SecBuffer b[2] = {{18, SECBUFFER_DATA, msg}, {16, SECBUFFER_TOKEN, sig}};
        SecBufferDesc d = desc_of(b, 2);
        memcpy(packed, "LCVA", 4);
        put_u32(packed + 4, 1);
        put_u32(packed + 8, 1);
        /* This flags word differs from the package's own 0xE2088235 in the bit 0x80 alone. */
        put_u32(packed + 12, 0xE20882B5u);
        memset(packed + 16, 0x55, 16);
        CHECK_STATUS(H.user->InitUserModeContext(500, &p), SEC_E_OK);
        /* Nine characters of 2 bytes make 18; the terminator is left out, as it is not part of the
           message. */
        memcpy(msg, L"Plaintext", 18);
        CHECK_STATUS(H.user->SealMessage(500, 0, &d, 0), SEC_E_OK);
        unhex("54e50165bf1936dc996020c1811b0f06fb5f", want);
        CHECK(!memcmp(msg, want, 18));
        unhex("010000007fb38ec5c55d497600000000", want);
        CHECK(!memcmp(sig, want, 16));
    }
}

/* The independent peer: vectors made by impacket's NTLM2 code. */
static void case_peer(void)
{
    static char line[20000];
    static unsigned char plain[4096], expect[4096], work[4096];
    unsigned char sig[16], want_sig[16];
    FILE *f = H.vectors ? fopen(H.vectors, "r") : NULL;
    ULONGLONG handle = 1000;
    int contexts = 0, messages = 0, refused = 0;
    struct side server = new_side(0), client = new_side(0);

    CHECK(f != NULL);
    if (!f)
        return;
    CHECK_STATUS(acquire(&server, SECPKG_CRED_INBOUND), SEC_E_OK);
    CHECK_STATUS(acquire(&client, SECPKG_CRED_OUTBOUND), SEC_E_OK);
    while (fgets(line, sizeof(line), f)) {
        char op[16], a[9000], b[9000], c[64];
        /* The field widths are one less than the arrays, leaving room for the terminator. The
           number of fields read decides which kinds of line are possible: 3 for a context, 4 for a
           message, 2 for a token. */
        int n = sscanf(line, "%15s %8999s %8999s %63s", op, a, b, c);
        if (n >= 3 && !strcmp(op, "context")) {
            unsigned char packed[32];
            SecBuffer p = {32, SECBUFFER_TOKEN, packed};
            memcpy(packed, "LCVA", 4);
            put_u32(packed + 4, 1);
            put_u32(packed + 8, !strcmp(a, "client") ? 1 : 2);
            put_u32(packed + 12, 0xE2088235u);
            unhex(b, packed + 16);
            /* Each context line opens a new handle, and the message lines after it use the latest
               one. Their order in the file counts, since every message moves that context's
               sequence number and key stream on. */
            CHECK_STATUS(H.user->InitUserModeContext(++handle, &p), SEC_E_OK);
            contexts++;
        } else if (n == 4 && (!strcmp(op, "seal") || !strcmp(op, "sign") || !strcmp(op, "unseal"))) {
            int len = unhex(a, plain);
            SecBuffer bufs[2] = {{(ULONG)len, SECBUFFER_DATA, work}, {16, SECBUFFER_TOKEN, sig}};
            SecBufferDesc d = desc_of(bufs, 2);
            unhex(b, expect);
            unhex(c, want_sig);
            if (!strcmp(op, "unseal")) {
                /* For unseal the work buffer starts out as the peer's ciphertext and must end as
                   the plain text; for the other two it starts as the plain text and is compared
                   with field b. For a plain signature this also shows that the text was left
                   alone. */
                memcpy(work, expect, len);
                memcpy(sig, want_sig, 16);
                CHECK_STATUS(H.user->UnsealMessage(handle, &d, 0, NULL), SEC_E_OK);
                if (memcmp(work, plain, len))
                    printf("FAIL unseal of message %d\n", messages), failures++;
            } else {
                memcpy(work, plain, len);
                if (!strcmp(op, "seal"))
                    CHECK_STATUS(H.user->SealMessage(handle, 0, &d, 0), SEC_E_OK);
                else
                    CHECK_STATUS(H.user->MakeSignature(handle, 0, &d, 0), SEC_E_OK);
                if (memcmp(work, expect, len) || memcmp(sig, want_sig, 16))
                    printf("FAIL %s of message %d\n", op, messages), failures++;
            }
            messages++;
        } else if (n >= 2 && (!strcmp(op, "negotiate") || !strcmp(op, "challenge") || !strcmp(op, "authenticate"))) {
            int len = unhex(a, work);
            unsigned char out[128];
            ULONG out_len;
            struct exchange x;
            if (!strcmp(op, "negotiate")) {
                server.ctx = 0;
                CHECK_STATUS(accept_leg(&server, 0, work, len, out, &out_len), SEC_E_LOGON_DENIED);
            } else if (!strcmp(op, "challenge")) {
                client.ctx = 0;
                /* A client looks at a CHALLENGE only after its own first leg, so one is made for
                   every foreign challenge. */
                CHECK_STATUS(init_leg(&client, NULL, 0, NULL, 0, out, &out_len), SEC_I_CONTINUE_NEEDED);
                CHECK_STATUS(init_leg(&client, NULL, 0, work, len, out, &out_len), SEC_E_LOGON_DENIED);
            } else {
                struct side c2 = client, s2 = server;
                /* A foreign AUTHENTICATE is tried on a server that is really waiting for one. The
                   copied sides bring their children and credentials along but open their own
                   contexts, and the genuine answer is produced first, so that just the token
                   itself is wrong. */
                c2.ctx = s2.ctx = 0;
                CHECK_STATUS(init_leg(&c2, NULL, 0, NULL, 0, x.negotiate, &out_len), SEC_I_CONTINUE_NEEDED);
                CHECK_STATUS(accept_leg(&s2, 0, x.negotiate, 40, x.challenge, &out_len), SEC_I_CONTINUE_NEEDED);
                CHECK_STATUS(init_leg(&c2, NULL, 0, x.challenge, 56, x.authenticate, &out_len), SEC_E_OK);
                CHECK_STATUS(accept_leg(&s2, 0, work, len, out, &out_len), SEC_E_LOGON_DENIED);
            }
            /* Counts the foreign tokens tried; one that was not refused shows up as a failed check
               instead. The final check wants at least three, enough for one of each kind. */
            refused++;
        }
    }
    fclose(f);
    printf("peer: %d contexts, %d messages, %d foreign messages\n", contexts, messages, refused);
    /* A vectors file that is empty or in another format would run through without a single
       comparison, so the counts must show that something was checked. */
    CHECK(contexts > 0 && messages > 0 && refused >= 3);
}

/* A full sign-in and a sealed message with the channel on: the secrets are
 * printed for the test to look for in the trace. */
static void case_secrets(void)
{
    struct side client = new_side(0), server = new_side(0);
    unsigned char msg[16] = "secret message!", sig[16], key[16];
    SecBuffer b[2] = {{16, SECBUFFER_DATA, msg}, {16, SECBUFFER_TOKEN, sig}};
    SecBufferDesc d = desc_of(b, 2);
    struct exchange x;
    static const char *constants[] = {
        "session key to client-to-server signing key magic constant",
        "session key to client-to-server sealing key magic constant",
        "session key to server-to-client signing key magic constant",
        "session key to server-to-client sealing key magic constant",
    };
    int i;

    CHECK_STATUS(sign_in(&client, &server, ISC_SIGN_SEAL, ASC_SIGN_SEAL, &x), SEC_E_OK);
    user_ctx_from(&client);
    user_ctx_from(&server);
    CHECK_STATUS(H.user->SealMessage(client.ctx, 0, &d, 0), SEC_E_OK);
    CHECK_STATUS(H.user->UnsealMessage(server.ctx, &d, 0, NULL), SEC_E_OK);
    /* Printed are the session key, the proof at offset 88 of the AUTHENTICATE, the whole hand-over
       block and, in the loop, the four keys derived from the session key. */
    print_hex("secret", client.packed + 16, 16);
    print_hex("secret", x.authenticate + 88, 16);
    print_hex("secret", client.packed, 32);
    for (i = 0; i < 4; i++) {
        cvn_md5_ctx md5;
        MD5Init(&md5);
        MD5Update(&md5, client.packed + 16, 16);
        /* Each signing or sealing key is the MD5 of the session key followed by its constant. The
           + 1 takes in the terminating zero byte; without it the printed keys would not be those
           in use and a search for them would be pointless. */
        MD5Update(&md5, (const unsigned char *)constants[i], (unsigned)strlen(constants[i]) + 1);
        MD5Final(&md5);
        memcpy(key, md5.digest, 16);
        print_hex("secret", key, 16);
    }
}

/* Not a test: the median of full sign-ins between two children, for
 * bench_localauth. */
static int compare_us(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    /* The times are compared, not subtracted: a difference such as 10.9 - 10.4 would become 0 as
       an int and make two unlike times equal. */
    return x < y ? -1 : x > y;
}

static void case_bench_sign_in(void)
{
    static double times[201];
    struct side client = new_side(0), server = new_side(0);
    LARGE_INTEGER frequency, start, end;
    struct exchange x;
    int i;

    QueryPerformanceFrequency(&frequency);
    for (i = 0; i < 201; i++) {
        /* Every round opens new contexts, while the credentials of the first round are used again. */
        client.ctx = server.ctx = 0;
        QueryPerformanceCounter(&start);
        CHECK_STATUS(sign_in(&client, &server, ISC_SIGN_SEAL, ASC_SIGN_SEAL, &x), SEC_E_OK);
        QueryPerformanceCounter(&end);
        times[i] = (double)(end.QuadPart - start.QuadPart) * 1e6 / (double)frequency.QuadPart;
        /* The contexts are deleted after the clock has been read, so the clean-up does not count
           as sign-in time but the package starts each round with the same number of contexts. */
        as(client.c);
        H.table->DeleteContext(client.ctx);
        as(server.c);
        H.table->DeleteContext(server.ctx);
    }
    qsort(times, 201, sizeof(*times), compare_us);
    /* With 201 sorted values, index 100 has 100 values on either side and is the median without
       averaging. */
    printf("sign_in_median_us=%.1f\n", times[100]);
}

/* The result tells whether the name was known, not whether the case passed: 1 means that it ran
   and 0 that nothing did. The outcome is in `failures`. */
int run_case(const char *name)
{
    /* A case can be reached just through its entry here, so a new one needs a line in this table. */
    static const struct {
        const char *name;
        void (*run)(void);
    } cases[] = {
        {"frame", case_frame},
        {"missing_table", case_missing_table},
        {"sign_in", case_sign_in},
        {"tampered", case_tampered},
        {"forged_proof", case_forged_proof},
        {"replay", case_replay},
        {"malformed", case_malformed},
        {"ownership", case_ownership},
        {"credentials", case_credentials},
        {"credential_quota", case_credential_quota},
        {"context_quota", case_context_quota},
        {"challenge_quota", case_challenge_quota},
        {"challenge_limit", case_challenge_limit},
        {"expiry", case_expiry},
        {"reap", case_reap},
        {"attributes", case_attributes},
        {"sealing", case_sealing},
        {"known_answers", case_known_answers},
        {"peer", case_peer},
        {"secrets", case_secrets},
        {"bench_sign_in", case_bench_sign_in},
    };
    size_t i;
    for (i = 0; i < sizeof(cases) / sizeof(*cases); i++) {
        if (!strcmp(cases[i].name, name)) {
            cases[i].run();
            return 1;
        }
    }
    return 0;
}
