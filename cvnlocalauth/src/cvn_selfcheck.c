/* The package's self-check, run in the workspace as
 * "rundll32 cvnlocalauth.dll,cvn_SelfCheck" by setup and by the workspace
 * repair: one whole sign-in through the runtime's secur32 inside this
 * program, as any program of the workspace would make it, then signing and
 * sealing both ways and a tampered message refused. It prints one line,
 * "cvnlocalauth self-check: ready" or what failed, and leaves with 0 or the
 * number of the step that failed. */
#include "cvn_common.h"

#include <stdio.h>

/* Here run_check loads secur32, makes sure that NTLM is answered by this package, acquires one
   outbound and one inbound credential, and then passes the same struct check through exchange,
   names and message. Those three return CHECK_OK or a step number, and the first non-zero result
   ends the run, so later steps can rely on the contexts made by earlier ones. Handles made on the
   way are flagged in the struct, and cvn_SelfCheck releases those that are flagged before it
   prints and exits. The step number becomes the process's exit code, so changing these values
   changes what a caller sees. */
enum {
    CHECK_OK = 0,
    CHECK_NO_SECUR32 = 1,
    CHECK_NOT_THIS_PACKAGE = 2,
    CHECK_CREDENTIALS = 3,
    CHECK_EXCHANGE = 4,
    CHECK_TOKENS = 5,
    CHECK_NAMES = 6,
    CHECK_SIGNING = 7,
    CHECK_SEALING = 8,
    CHECK_TAMPERING = 9,
};

/* Protection is asked for during the sign-in because message later both signs and seals on the
   resulting contexts. */
#define CHECK_REQ (ISC_REQ_CONFIDENTIALITY | ISC_REQ_INTEGRITY | ISC_REQ_REPLAY_DETECT | ISC_REQ_SEQUENCE_DETECT \
                   | ISC_REQ_CONNECTION)

/* Must start zeroed. A has_ flag is set only after the call that filled its handle has succeeded,
   so the cleanup never releases an unfilled handle. The sspi table is set before any flag, so a
   set flag also means the table can be used. */
struct check {
    PSecurityFunctionTableW sspi;
    CredHandle client_cred, server_cred;
    CtxtHandle client, server;
    int has_client_cred, has_server_cred, has_client, has_server;
    char failure[160];
};

/* Returns the step it was given, so a caller can record the text and leave in one statement. Text
   beyond 159 characters is cut off. SEC_E_OK is passed when the call itself succeeded but its
   result was wrong, which prints as "(0)". */
static int fail(struct check *c, int step, const char *what, SECURITY_STATUS status)
{
    snprintf(c->failure, sizeof(c->failure), "%s (%#lx)", what, (unsigned long)status);
    return step;
}

/* The NEGOTIATE this package sends: 40 bytes that end in its version. */
static int is_own_negotiate(const unsigned char *m, ULONG length)
{
    static const unsigned char version[8] = {0x0A, 0x00, 0x61, 0x4A, 0x00, 0x00, 0x00, 0x0F};
    /* The length is tested first, so both compares stay inside the message: 32 + 8 = 40. The first
       compare covers eight bytes and so includes the terminating zero of the signature. */
    return length == 40 && !memcmp(m, "NTLMSSP", 8) && !memcmp(m + 32, version, 8);
}

/* Carries three tokens through four calls, client and server in turn. Both `in` and `out` describe
   the one local buffer, which is pointed at the current token before each call. */
static int exchange(struct check *c)
{
    /* The expected tokens have 40, 56 and 104 bytes, so a slightly longer one still fits and is
       reported by the length test as another package's. */
    unsigned char negotiate[64], challenge[64], authenticate[128], none[16];
    SecBuffer buffer;
    SecBufferDesc in = {SECBUFFER_VERSION, 1, &buffer}, out = {SECBUFFER_VERSION, 1, &buffer};
    ULONG attrs, negotiate_len, challenge_len, authenticate_len;
    TimeStamp expiry;
    SECURITY_STATUS status;

    buffer = (SecBuffer){sizeof(negotiate), SECBUFFER_TOKEN, negotiate};
    status = c->sspi->InitializeSecurityContextW(&c->client_cred, NULL, (SEC_WCHAR *)L"cvnlocalauth/self-check",
                                                 CHECK_REQ, 0, SECURITY_NATIVE_DREP, NULL, 0, &c->client, &out,
                                                 &attrs, &expiry);
    if (status != SEC_I_CONTINUE_NEEDED)
        return fail(c, CHECK_EXCHANGE, "InitializeSecurityContext without a context", status);
    /* Flagged before the token is examined, so the context is still deleted when the NEGOTIATE
       turns out to be wrong. */
    c->has_client = 1;
    negotiate_len = buffer.cbBuffer;
    if (!is_own_negotiate(negotiate, negotiate_len))
        return fail(c, CHECK_TOKENS, "the NEGOTIATE is not this package's", SEC_E_OK);

    buffer = (SecBuffer){negotiate_len, SECBUFFER_TOKEN, negotiate};
    {
        /* The reply needs its own descriptor, because `in` still describes the NEGOTIATE that this
           call reads. */
        SecBuffer reply = {sizeof(challenge), SECBUFFER_TOKEN, challenge};
        SecBufferDesc reply_desc = {SECBUFFER_VERSION, 1, &reply};
        status = c->sspi->AcceptSecurityContext(&c->server_cred, NULL, &in, CHECK_REQ, SECURITY_NATIVE_DREP,
                                                &c->server, &reply_desc, &attrs, &expiry);
        challenge_len = reply.cbBuffer;
    }
    if (status != SEC_I_CONTINUE_NEEDED)
        return fail(c, CHECK_EXCHANGE, "AcceptSecurityContext with the NEGOTIATE", status);
    c->has_server = 1;
    if (challenge_len != 56)
        return fail(c, CHECK_TOKENS, "the CHALLENGE is not this package's", SEC_E_OK);

    buffer = (SecBuffer){challenge_len, SECBUFFER_TOKEN, challenge};
    {
        SecBuffer reply = {sizeof(authenticate), SECBUFFER_TOKEN, authenticate};
        SecBufferDesc reply_desc = {SECBUFFER_VERSION, 1, &reply};
        /* The client's context is passed both as the one to continue and as the place for the
           result, so there is still a single handle to delete afterwards. */
        status = c->sspi->InitializeSecurityContextW(&c->client_cred, &c->client,
                                                     (SEC_WCHAR *)L"cvnlocalauth/self-check", CHECK_REQ, 0,
                                                     SECURITY_NATIVE_DREP, &in, 0, &c->client, &reply_desc, &attrs,
                                                     &expiry);
        authenticate_len = reply.cbBuffer;
    }
    if (status != SEC_E_OK)
        return fail(c, CHECK_EXCHANGE, "InitializeSecurityContext with the CHALLENGE", status);
    if (authenticate_len != 104)
        return fail(c, CHECK_TOKENS, "the AUTHENTICATE is not this package's", SEC_E_OK);

    buffer = (SecBuffer){authenticate_len, SECBUFFER_TOKEN, authenticate};
    {
        SecBuffer reply = {sizeof(none), SECBUFFER_TOKEN, none};
        SecBufferDesc reply_desc = {SECBUFFER_VERSION, 1, &reply};
        status = c->sspi->AcceptSecurityContext(&c->server_cred, &c->server, &in, CHECK_REQ, SECURITY_NATIVE_DREP,
                                                &c->server, &reply_desc, &attrs, &expiry);
    }
    /* Only SEC_E_OK counts here. A server that asked for a further token would fail the check. */
    if (status != SEC_E_OK)
        return fail(c, CHECK_EXCHANGE, "AcceptSecurityContext with the AUTHENTICATE", status);
    return CHECK_OK;
}

/* The server must have learnt the client's user. */
static int names(struct check *c)
{
    SecPkgContext_NamesW client = {NULL}, server = {NULL};
    SECURITY_STATUS status;
    int same;

    if ((status = c->sspi->QueryContextAttributesW(&c->client, SECPKG_ATTR_NAMES, &client)))
        return fail(c, CHECK_NAMES, "the client's name", status);
    if ((status = c->sspi->QueryContextAttributesW(&c->server, SECPKG_ATTR_NAMES, &server))) {
        /* The first name is already allocated at this point and has to be released on this path
           too. */
        c->sspi->FreeContextBuffer(client.sUserName);
        return fail(c, CHECK_NAMES, "the name the server learnt", status);
    }
    /* Two empty names would compare equal, so an empty client name counts as a failure. The
       compare has to come before both strings are freed. */
    same = client.sUserName[0] && !lstrcmpW(client.sUserName, server.sUserName);
    c->sspi->FreeContextBuffer(client.sUserName);
    c->sspi->FreeContextBuffer(server.sUserName);
    return same ? CHECK_OK : fail(c, CHECK_NAMES, "the server learnt another user", SEC_E_OK);
}

/* One message from `from` to `to`, sealed or only signed: a copy with one
 * byte changed must be refused, and the message itself then accepted. */
static int message(struct check *c, CtxtHandle *from, CtxtHandle *to, int seal)
{
    static const char text[] = "cvnlocalauth self-check";
    /* The array size counts the terminating zero, so 23 characters travel as 24 bytes. The
       signature takes exactly 16 bytes. */
    unsigned char data[sizeof(text)], copy[sizeof(text)], signature[16];
    SecBuffer buffers[2] = {{sizeof(data), SECBUFFER_DATA, data}, {sizeof(signature), SECBUFFER_TOKEN, signature}};
    SecBufferDesc desc = {SECBUFFER_VERSION, 2, buffers};
    ULONG qop = 0;
    SECURITY_STATUS status;
    int step = seal ? CHECK_SEALING : CHECK_SIGNING;

    memcpy(data, text, sizeof(data));
    status = seal ? c->sspi->EncryptMessage(from, 0, &desc, 0) : c->sspi->MakeSignature(from, 0, &desc, 0);
    if (status)
        return fail(c, step, seal ? "EncryptMessage" : "MakeSignature", status);
    /* Keeps the bytes as sent, sealed or plain, since the attempt below works on `data` in place. */
    memcpy(copy, data, sizeof(data));

    data[0] ^= 1;
    status = seal ? c->sspi->DecryptMessage(to, &desc, 0, &qop) : c->sspi->VerifySignature(to, &desc, 0, &qop);
    /* Success and any other error both count as a failure here; the receiver has to name the
       alteration itself. */
    if (status != SEC_E_MESSAGE_ALTERED)
        return fail(c, CHECK_TAMPERING, "a changed message was not refused", status);

    /* Accepting the genuine bytes after the refusal also proves that the refused copy did not
       advance the receiver's sequence number or key stream. If it had, this second attempt would
       fail. */
    memcpy(data, copy, sizeof(data));
    status = seal ? c->sspi->DecryptMessage(to, &desc, 0, &qop) : c->sspi->VerifySignature(to, &desc, 0, &qop);
    if (status || memcmp(data, text, sizeof(data)))
        return fail(c, step, seal ? "DecryptMessage" : "VerifySignature", status);
    return CHECK_OK;
}

static int run_check(struct check *c)
{
    PSecurityFunctionTableW(SEC_ENTRY * init_interface)(void);
    HMODULE secur32 = LoadLibraryW(L"secur32.dll");
    PSecPkgInfoW info = NULL;
    TimeStamp expiry;
    SECURITY_STATUS status;
    int step;

    /* The library stays loaded on purpose: cvn_SelfCheck still calls through its table after this
       function has returned. */
    init_interface = secur32 ? (void *)GetProcAddress(secur32, "InitSecurityInterfaceW") : NULL;
    if (!init_interface || !(c->sspi = init_interface()))
        return fail(c, CHECK_NO_SECUR32, "secur32 is not there", SEC_E_OK);
    if ((status = c->sspi->QuerySecurityPackageInfoW((SEC_WCHAR *)L"NTLM", &info)))
        return fail(c, CHECK_NOT_THIS_PACKAGE, "no NTLM package", status);
    /* The name NTLM alone does not tell packages apart, so capabilities, token size and comment
       are compared with this package's own record. The result is kept in `step` so that `info` can
       be freed before leaving. */
    step = info->fCapabilities == cvn_package_info.fCapabilities && info->cbMaxToken == cvn_package_info.cbMaxToken
                   && !lstrcmpW(info->Comment, cvn_package_info.Comment)
               ? CHECK_OK
               : fail(c, CHECK_NOT_THIS_PACKAGE, "NTLM is another package", SEC_E_OK);
    c->sspi->FreeContextBuffer(info);
    if (step)
        return step;

    /* No identity is supplied, so the sign-in runs with the current user's default credentials. */
    if ((status = c->sspi->AcquireCredentialsHandleW(NULL, (SEC_WCHAR *)L"NTLM", SECPKG_CRED_OUTBOUND, NULL, NULL,
                                                      NULL, NULL, &c->client_cred, &expiry)))
        return fail(c, CHECK_CREDENTIALS, "AcquireCredentialsHandle for a client", status);
    c->has_client_cred = 1;
    if ((status = c->sspi->AcquireCredentialsHandleW(NULL, (SEC_WCHAR *)L"NTLM", SECPKG_CRED_INBOUND, NULL, NULL,
                                                      NULL, NULL, &c->server_cred, &expiry)))
        return fail(c, CHECK_CREDENTIALS, "AcquireCredentialsHandle for a server", status);
    c->has_server_cred = 1;

    /* Signing runs both ways before sealing on the same two contexts. Each direction therefore
       uses sequence number 0 for its signed message and 1 for its sealed one, which also tests
       that the state carries over between messages. */
    if ((step = exchange(c)) || (step = names(c)) || (step = message(c, &c->client, &c->server, 0))
        || (step = message(c, &c->server, &c->client, 0)) || (step = message(c, &c->client, &c->server, 1))
        || (step = message(c, &c->server, &c->client, 1)))
        return step;
    return CHECK_OK;
}

void CALLBACK cvn_SelfCheck(HWND window, HINSTANCE instance, LPSTR command_line, int show)
{
    struct check c;
    char line[256];
    DWORD written;
    int step;
    (void)window;
    (void)instance;
    (void)command_line;
    (void)show;

    memset(&c, 0, sizeof(c));
    step = run_check(&c);
    /* Runs after success and failure alike, with contexts deleted before the credentials they were
       made from. */
    if (c.has_client)
        c.sspi->DeleteSecurityContext(&c.client);
    if (c.has_server)
        c.sspi->DeleteSecurityContext(&c.server);
    if (c.has_client_cred)
        c.sspi->FreeCredentialsHandle(&c.client_cred);
    if (c.has_server_cred)
        c.sspi->FreeCredentialsHandle(&c.server_cred);

    if (step)
        snprintf(line, sizeof(line), "cvnlocalauth self-check: %s failed: %s\n",
                 sizeof(void *) == 8 ? "64-bit" : "32-bit", c.failure);
    else
        snprintf(line, sizeof(line), "cvnlocalauth self-check: %s ready\n", sizeof(void *) == 8 ? "64-bit" : "32-bit");
    /* The write's result is not examined, because the exit code carries the outcome as well.
       ExitProcess makes that code the step number instead of leaving it to the hosting program. */
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, (DWORD)strlen(line), &written, NULL);
    ExitProcess((UINT)step);
}
