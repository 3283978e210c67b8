/* The cases of the package hosted inside the calling program, as Wine's
 * secur32 hosts it: the first Initialize gets no table (or one without
 * GetCallInfo), the harness itself is the caller, and its own memory is the
 * client's. */
#include "lsa_harness.h"

#include <string.h>

#define ISC_REQ_BOTH (ISC_REQ_CONFIDENTIALITY | ISC_REQ_INTEGRITY | ISC_REQ_REPLAY_DETECT | ISC_REQ_SEQUENCE_DETECT)
#define ASC_REQ_BOTH (ASC_REQ_CONFIDENTIALITY | ASC_REQ_INTEGRITY | ASC_REQ_REPLAY_DETECT | ASC_REQ_SEQUENCE_DETECT)

struct local_side {
    LSA_SEC_HANDLE cred, ctx;
};

/* One leg with the caller's own buffers; with ALLOCATE_MEMORY the token is
 * the package's and must be a plain token block of this process's heap. */
static SECURITY_STATUS local_leg(struct local_side *s, int accept, ULONG req, const unsigned char *in, ULONG in_len,
                                 unsigned char *out, ULONG *out_len)
{
    static unsigned char buffer[2048];
    SecBuffer in_buffer = {in_len, SECBUFFER_TOKEN, (void *)in};
    SecBuffer out_buffer = {sizeof(buffer), SECBUFFER_TOKEN, buffer}, data = {0, 0, NULL};
    SecBufferDesc in_desc = {SECBUFFER_VERSION, 1, &in_buffer}, out_desc = {SECBUFFER_VERSION, 1, &out_buffer};
    int allocate = (req & ISC_REQ_ALLOCATE_MEMORY) != 0;
    LSA_SEC_HANDLE fresh = 0;
    BOOLEAN mapped = TRUE;
    ULONG attrs;
    SECURITY_STATUS status;

    if (allocate) {
        out_buffer.cbBuffer = 0;
        out_buffer.pvBuffer = NULL;
    }
    status = accept ? H.table->AcceptLsaModeContext(s->cred, s->ctx, &in_desc, req, 0, &fresh, &out_desc, &attrs,
                                                    NULL, &mapped, &data)
                    : H.table->InitLsaModeContext(s->cred, s->ctx, NULL, req, 0, in ? &in_desc : NULL, &fresh,
                                                  &out_desc, &attrs, NULL, &mapped, &data);
    if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED)
        s->ctx = fresh;
    /* Nothing goes out as context data: the package hands it over itself. */
    CHECK(!mapped && !data.pvBuffer && !data.cbBuffer);
    *out_len = 0;
    if ((status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED) && out_buffer.cbBuffer) {
        memcpy(out, out_buffer.pvBuffer, out_buffer.cbBuffer);
        *out_len = out_buffer.cbBuffer;
        if (allocate) {
            CHECK(out_buffer.BufferType == SECBUFFER_TOKEN);
            CHECK(HeapSize(GetProcessHeap(), 0, out_buffer.pvBuffer) == out_buffer.cbBuffer);
            HeapFree(GetProcessHeap(), 0, out_buffer.pvBuffer);
        }
    }
    return status;
}

static SECURITY_STATUS local_sign_in(struct local_side *client, struct local_side *server, ULONG allocate)
{
    unsigned char negotiate[64], challenge[64], authenticate[128], none[16];
    ULONG n, c, a, z;
    SECURITY_STATUS status;
    TimeStamp expiry;

    if ((status = H.table->SpAcquireCredentialsHandle(NULL, SECPKG_CRED_OUTBOUND, NULL, NULL, NULL, NULL,
                                                      &client->cred, &expiry))
        || (status = H.table->SpAcquireCredentialsHandle(NULL, SECPKG_CRED_INBOUND, NULL, NULL, NULL, NULL,
                                                         &server->cred, &expiry)))
        return status;
    if ((status = local_leg(client, 0, ISC_REQ_BOTH | allocate, NULL, 0, negotiate, &n)) != SEC_I_CONTINUE_NEEDED
        || (status = local_leg(server, 1, ASC_REQ_BOTH | allocate, negotiate, n, challenge, &c)) != SEC_I_CONTINUE_NEEDED
        || (status = local_leg(client, 0, ISC_REQ_BOTH | allocate, challenge, c, authenticate, &a)) != SEC_E_OK)
        return status;
    return local_leg(server, 1, ASC_REQ_BOTH | allocate, authenticate, a, none, &z);
}

static void forget(struct local_side *s)
{
    CHECK_STATUS(H.table->DeleteContext(s->ctx), SEC_E_OK);
    CHECK_STATUS(H.table->FreeCredentialsHandle(s->cred), SEC_E_OK);
    s->ctx = s->cred = 0;
}

/* The busy bytes of this process's heap. */
static SIZE_T heap_in_use(void)
{
    PROCESS_HEAP_ENTRY entry;
    SIZE_T total = 0;
    HeapLock(GetProcessHeap());
    entry.lpData = NULL;
    while (HeapWalk(GetProcessHeap(), &entry))
        if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY)
            total += entry.cbData;
    HeapUnlock(GetProcessHeap());
    return total;
}

static void case_in_process(void)
{
    unsigned char message[] = "in-process message", signature[16], answer[16], *readonly, token[40];
    SecBuffer buffers[2] = {{sizeof(message), SECBUFFER_DATA, message}, {16, SECBUFFER_TOKEN, signature}};
    SecBufferDesc desc = {SECBUFFER_VERSION, 2, buffers};
    SecBuffer bad_in = {40, SECBUFFER_TOKEN, (void *)16}, bad_out;
    SecBufferDesc bad_in_desc = {SECBUFFER_VERSION, 1, &bad_in}, bad_out_desc = {SECBUFFER_VERSION, 1, &bad_out};
    struct local_side client = {0, 0}, server = {0, 0};
    SecPkgContext_NamesW names;
    LSA_SEC_HANDLE fresh;
    BOOLEAN mapped;
    ULONG attrs, qop, i;
    SIZE_T before, after;
    DWORD old;

    /* The harness plays no LSA now, and a later full table changes nothing:
     * the calls are still this program's own. */
    as(NULL);
    H.table->Initialize(1, NULL, &H.functions);

    CHECK_STATUS(local_sign_in(&client, &server, ISC_REQ_ALLOCATE_MEMORY), SEC_E_OK);
    /* The user-mode half has both contexts without InitUserModeContext. */
    CHECK_STATUS(H.user->MakeSignature(client.ctx, 0, &desc, 0), SEC_E_OK);
    CHECK_STATUS(H.user->VerifySignature(server.ctx, &desc, 0, &qop), SEC_E_OK);
    CHECK_STATUS(H.user->SealMessage(server.ctx, 0, &desc, 0), SEC_E_OK);
    CHECK_STATUS(H.user->UnsealMessage(client.ctx, &desc, 0, &qop), SEC_E_OK);
    CHECK(!memcmp(message, "in-process message", sizeof(message)));

    /* Answers are blocks of this process's heap, as FreeContextBuffer frees. */
    CHECK_STATUS(H.table->SpQueryContextAttributes(server.ctx, SECPKG_ATTR_NAMES, &names), SEC_E_OK);
    CHECK(HeapSize(GetProcessHeap(), 0, names.sUserName) == (SIZE_T)(lstrlenW(names.sUserName) + 1) * 2);
    CHECK(wcschr(names.sUserName, L'\\') != NULL);
    HeapFree(GetProcessHeap(), 0, names.sUserName);

    /* Copies are checked against the address space: a bad address is an
     * error status, not a crash. */
    readonly = VirtualAlloc(NULL, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    VirtualProtect(readonly, 4096, PAGE_READONLY, &old);
    CHECK_STATUS(H.table->AcceptLsaModeContext(server.cred, 0, &bad_in_desc, ASC_REQ_BOTH, 0, &fresh, &bad_out_desc,
                                               &attrs, NULL, &mapped, NULL),
                 SEC_E_INVALID_TOKEN);
    bad_out = (SecBuffer){sizeof(token), SECBUFFER_TOKEN, readonly};
    CHECK_STATUS(H.table->InitLsaModeContext(client.cred, 0, NULL, ISC_REQ_BOTH, 0, NULL, &fresh, &bad_out_desc,
                                             &attrs, NULL, &mapped, NULL),
                 SEC_E_INTERNAL_ERROR);
    CHECK_STATUS(H.table->SpQueryContextAttributes(server.ctx, SECPKG_ATTR_SIZES, readonly), 0xC0000005L);
    CHECK_STATUS(H.table->SpQueryContextAttributes(server.ctx, SECPKG_ATTR_SIZES, answer), SEC_E_OK);
    VirtualFree(readonly, 0, MEM_RELEASE);

    /* DeleteContext takes the user-mode half's context with it. */
    CHECK_STATUS(H.table->DeleteContext(client.ctx), SEC_E_OK);
    CHECK_STATUS(H.user->MakeSignature(client.ctx, 0, &desc, 0), SEC_E_INVALID_HANDLE);
    CHECK_STATUS(H.table->FreeCredentialsHandle(client.cred), SEC_E_OK);
    forget(&server);

    /* Nothing stays allocated: many sign-ins, tokens freed as callers free
     * them, leave the heap as it was. */
    for (i = 0; i < 20; i++) {
        client.ctx = server.ctx = 0;
        CHECK_STATUS(local_sign_in(&client, &server, ISC_REQ_ALLOCATE_MEMORY), SEC_E_OK);
        forget(&client);
        forget(&server);
    }
    before = heap_in_use();
    for (i = 0; i < 200; i++) {
        client.ctx = server.ctx = 0;
        CHECK_STATUS(local_sign_in(&client, &server, i & 1 ? ISC_REQ_ALLOCATE_MEMORY : 0), SEC_E_OK);
        forget(&client);
        forget(&server);
    }
    after = heap_in_use();
    printf("heap_in_use_before=%lu after=%lu\n", (unsigned long)before, (unsigned long)after);
    if (!before || after > before + 1024)
        printf("FAIL heap grew by %lu bytes over 200 sign-ins\n", (unsigned long)(after - before)), failures++;
}

/* A table without GetCallInfo cannot say whose call it serves either. */
static void case_in_process_without_call_info(void)
{
    struct local_side client = {0, 0}, server = {0, 0};
    CHECK_STATUS(local_sign_in(&client, &server, ISC_REQ_ALLOCATE_MEMORY), SEC_E_OK);
    forget(&client);
    forget(&server);
}

int run_in_process_case(const char *name)
{
    if (!strcmp(name, "in_process"))
        case_in_process();
    else if (!strcmp(name, "in_process_without_call_info"))
        case_in_process_without_call_info();
    else
        return 0;
    return 1;
}
