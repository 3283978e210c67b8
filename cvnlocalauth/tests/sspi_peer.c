/* One program of a sign-in through secur32, driven line by line on its
 * standard input by the host-side tests, so that a client and a server in
 * different programs (and widths) pass their tokens through the test. Every
 * command answers one line on standard output, "name=value" fields separated
 * by blanks; tokens and messages travel as lower-case hexadecimal, "-" for
 * none. Up to eight sides (a credential and a context each) live in one
 * program.
 *
 *   acquire S in|out|both          AcquireCredentialsHandleW("NTLM")
 *   init S REQ TARGET TOKEN        InitializeSecurityContextW
 *   accept S REQ TOKEN             AcceptSecurityContext
 *   names S | key S | flags S      QueryContextAttributesW
 *   credname S                     QueryCredentialsAttributesW
 *   sign S MSG | verify S MSG SIG  MakeSignature, VerifySignature
 *   seal S MSG | unseal S DATA SIG EncryptMessage, DecryptMessage
 *   delete S | free S              DeleteSecurityContext, FreeCredentialsHandle
 *   many_accept S N REQ TOKEN      N server contexts of side S's credential,
 *                                  each given TOKEN (a NEGOTIATE): their
 *                                  statuses and CHALLENGEs, comma-separated
 *   many_answer S REQ T1,T2,...    one client context of side S's credential
 *                                  for each CHALLENGE: their statuses
 *   handles S                      the package's own handles of side S
 *   foreign CRED CTX               the package's entry points, called with
 *                                  another program's handles
 *   whoami                         this program's Windows user
 *   tick HEX                       the package's GetTickCount answers HEX
 *   table HEX                      the shared table's count, and whether
 *                                  HEX is anywhere in its bytes
 *   quit
 */
#define SECURITY_WIN32
#include "cvn_sspi.h"
#include "import_patch.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Side numbers on the command line run from 0 to SIDES - 1; side_of turns down others. */
#define SIDES 8
/* Bounds a token or message in decoded bytes. Its hexadecimal form takes twice as many characters,
   8192 for a full one, which is why the text buffers are sized at 3 * MAX_BYTES. */
#define MAX_BYTES 4096

/* The two flags record whether a handle has been obtained. do_leg passes NULL in place of a handle
   whose flag is clear, which is how a first leg differs from a later one. The query and message
   commands pass the handles as they stand, without looking at the flags. */
struct side {
    CredHandle cred;
    CtxtHandle ctx;
    int has_cred, has_ctx;
};

static struct side sides[SIDES];
/* The contexts of many_accept and many_answer, kept until the program ends. */
static CtxtHandle pool[256];
/* Index of the next free slot in pool. It moves on after a leg that succeeded, so a failed leg's
   slot is used again by the next one. */
static ULONG pool_used;
/* Read by the replacement at each call, so a later tick command changes the package's clock
   without patching again. */
static DWORD fake_tick;

static DWORD WINAPI fake_get_tick_count(void)
{
    return fake_tick;
}

/* Decodes pairs of digits into `out` and returns 1 when the whole text was used. "4e54" gives the
   bytes 4e 54 and length 2; "-" gives length 0 and also counts as success. When a pair is not
   hexadecimal it returns 0 and leaves *length as it was. */
static int unhex(const char *text, unsigned char *out, ULONG *length)
{
    ULONG n = 0;
    if (!strcmp(text, "-")) {
        *length = 0;
        return 1;
    }
    while (text[0] && text[1] && n < MAX_BYTES) {
        unsigned v;
        if (sscanf(text, "%2x", &v) != 1)
            return 0;
        out[n++] = (unsigned char)v;
        text += 2;
    }
    *length = n;
    /* Text left over means an odd number of digits or more than MAX_BYTES bytes. With "4e5" the
       loop stores 4e, stops at the lone "5", and the result is 0. */
    return !text[0];
}

/* Writes the leading blank itself, so it can follow another field directly. A length of zero
   prints "-" and `bytes` is then not read, so NULL may be passed with it. */
static void put_hex(const char *label, const void *bytes, ULONG length)
{
    const unsigned char *b = bytes;
    ULONG i;
    printf(" %s=", label);
    if (!length)
        printf("-");
    for (i = 0; i < length; i++)
        printf("%02x", b[i]);
}

/* A wide string as the hexadecimal of its UTF-8 form. */
static void put_wide(const char *label, const WCHAR *text)
{
    char utf8[1024];
    /* With a source length of -1 the result counts the terminating NUL, which the next line takes
       off: "AB" returns 3 and prints 4142. A failed conversion, such as a name too long for the
       buffer, returns 0 and prints "-", the same as an empty name. */
    int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof(utf8), NULL, NULL);
    put_hex(label, utf8, length > 0 ? (ULONG)length - 1 : 0);
}

static void put_status(SECURITY_STATUS status)
{
    /* The # flag adds no prefix to zero, so SEC_E_OK appears as "status=0" while
       SEC_I_CONTINUE_NEEDED appears as "status=0x90312". */
    printf("status=%#lx", (unsigned long)status);
}

static struct side *side_of(const char *text)
{
    int index = atoi(text);
    /* NULL makes the command fall through to "error=command" in main, since the commands that work
       on a side require one. */
    return index >= 0 && index < SIDES ? &sides[index] : NULL;
}

static void do_acquire(struct side *s, const char *use_text)
{
    /* A word other than "in" or "out" selects both directions. */
    ULONG use = !strcmp(use_text, "in") ? SECPKG_CRED_INBOUND
                : !strcmp(use_text, "out") ? SECPKG_CRED_OUTBOUND
                                           : SECPKG_CRED_BOTH;
    TimeStamp expiry;
    SECURITY_STATUS status =
        AcquireCredentialsHandleW(NULL, (SEC_WCHAR *)L"NTLM", use, NULL, NULL, NULL, NULL, &s->cred, &expiry);
    /* After a failed acquire the flag is clear, so later legs hand secur32 a NULL credential and
       print what it answers. */
    s->has_cred = status == SEC_E_OK;
    put_status(status);
}

/* One token leg; with ALLOCATE_MEMORY the token is the package's and is
 * freed with FreeContextBuffer, as callers do. */
static void do_leg(struct side *s, int accept, ULONG req, const char *target, const char *token_text)
{
    static unsigned char in[MAX_BYTES], out[MAX_BYTES];
    SecBuffer in_buffer = {0, SECBUFFER_TOKEN, in}, out_buffer;
    SecBufferDesc in_desc = {SECBUFFER_VERSION, 1, &in_buffer}, out_desc = {SECBUFFER_VERSION, 1, &out_buffer};
    WCHAR target_w[512];
    ULONG attrs = 0, in_len = 0;
    TimeStamp expiry;
    SECURITY_STATUS status;
    /* The ISC_REQ_ and ASC_REQ_ forms of this flag have the same value, so one test serves both
       directions. */
    int allocate = (req & ISC_REQ_ALLOCATE_MEMORY) != 0;
    CtxtHandle fresh;

    if (!unhex(token_text, in, &in_len)) {
        printf("error=token");
        return;
    }
    /* The length is known only after decoding; the initializer above set it to 0. */
    in_buffer.cbBuffer = in_len;
    out_buffer.BufferType = SECBUFFER_TOKEN;
    /* With allocation asked for, the buffer starts empty and the package supplies the memory.
       Otherwise the package writes into `out` and needs its full capacity here. */
    out_buffer.cbBuffer = allocate ? 0 : sizeof(out);
    out_buffer.pvBuffer = allocate ? NULL : out;
    if (accept)
        status = AcceptSecurityContext(s->has_cred ? &s->cred : NULL, s->has_ctx ? &s->ctx : NULL, &in_desc, req,
                                       SECURITY_NATIVE_DREP, &fresh, &out_desc, &attrs, &expiry);
    else {
        /* "-" stands for no target. target_w is then left unset, and the call below passes NULL
           instead of it. */
        if (target && strcmp(target, "-"))
            MultiByteToWideChar(CP_UTF8, 0, target, -1, target_w, 512);
        /* The first client leg has no token to hand in, so an empty token becomes a NULL input
           descriptor. The accept branch passes its descriptor even when the token is empty. */
        status = InitializeSecurityContextW(s->has_cred ? &s->cred : NULL, s->has_ctx ? &s->ctx : NULL,
                                            target && strcmp(target, "-") ? target_w : NULL, req, 0,
                                            SECURITY_NATIVE_DREP, in_len ? &in_desc : NULL, 0, &fresh, &out_desc,
                                            &attrs, &expiry);
    }
    /* `fresh` is taken over only when the leg succeeded or wants another round. After a failure
       the side keeps the context it had, and a later command still works on that one. */
    if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED) {
        s->ctx = fresh;
        s->has_ctx = 1;
    }
    put_status(status);
    /* On failure the token prints as "-", so leftover bytes of the static buffer from an earlier
       leg are not taken for an answer. */
    if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED)
        put_hex("token", out_buffer.pvBuffer, out_buffer.pvBuffer ? out_buffer.cbBuffer : 0);
    else
        put_hex("token", NULL, 0);
    /* The type is read back from the buffer descriptor after the call, so a change made by the
       package would show. attrs started at 0 and prints as 0 if the call did not set it. */
    printf(" type=%#lx attrs=%#lx", (unsigned long)out_buffer.BufferType, (unsigned long)attrs);
    /* Done after the token has been printed, since the bytes belong to the package until this call
       gives them back. "freed=0" means the release succeeded. */
    if (allocate && out_buffer.pvBuffer && out_buffer.pvBuffer != out)
        printf(" freed=%#lx", (unsigned long)FreeContextBuffer(out_buffer.pvBuffer));
}

/* A new context of the pool: Accept with `token` (a NEGOTIATE; the CHALLENGE
 * goes to `out`), or Init and then Init again with `token` (a CHALLENGE). */
static SECURITY_STATUS pool_leg(struct side *s, int accept, ULONG req, const unsigned char *token, ULONG length,
                                unsigned char *out, ULONG *out_len)
{
    /* SecBuffer has no const pointer, hence the cast on the input token. */
    SecBuffer in_buffer = {length, SECBUFFER_TOKEN, (void *)token}, out_buffer = {MAX_BYTES, SECBUFFER_TOKEN, out};
    SecBufferDesc in_desc = {SECBUFFER_VERSION, 1, &in_buffer}, out_desc = {SECBUFFER_VERSION, 1, &out_buffer};
    /* With the pool full this points one past its end; the check below returns before it is used. */
    CtxtHandle *ctx = &pool[pool_used];
    ULONG attrs;
    TimeStamp expiry;
    SECURITY_STATUS status;

    if (pool_used >= sizeof(pool) / sizeof(*pool))
        return SEC_E_INSUFFICIENT_MEMORY;
    /* The output goes into the caller's fixed buffer and nothing here frees package memory, so the
       allocation request is dropped whatever the command asked for. */
    req &= ~(ULONG)ISC_REQ_ALLOCATE_MEMORY;
    if (accept) {
        status = AcceptSecurityContext(&s->cred, NULL, &in_desc, req, SECURITY_NATIVE_DREP, ctx, &out_desc, &attrs,
                                       &expiry);
    } else {
        /* The first call has no input and creates the context. The NEGOTIATE it writes to `out` is
           not passed on; the second call overwrites it with the answer to `token`. */
        status = InitializeSecurityContextW(&s->cred, NULL, NULL, req, 0, SECURITY_NATIVE_DREP, NULL, 0, ctx,
                                            &out_desc, &attrs, &expiry);
        if (status == SEC_I_CONTINUE_NEEDED) {
            /* The first call left the length of its NEGOTIATE here. Without the reset, the second
               call would be told the buffer is only that large. */
            out_buffer.cbBuffer = MAX_BYTES;
            /* The same handle is input and output, so the slot continues the context that the
               first call made. */
            status = InitializeSecurityContextW(&s->cred, ctx, NULL, req, 0, SECURITY_NATIVE_DREP, &in_desc, 0, ctx,
                                                &out_desc, &attrs, &expiry);
        }
    }
    if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED)
        pool_used++;
    *out_len = status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED ? out_buffer.cbBuffer : 0;
    return status;
}

/* Repeats pool_leg and prints the statuses as it goes. Accepting uses the same token `count`
   times; answering ignores `count` and takes one token from the list per round. A token that does
   not decode ends the loop, so fewer statuses than expected are printed. */
static void do_many(struct side *s, int accept, ULONG count, ULONG req, const char *tokens)
{
    static unsigned char token[MAX_BYTES], out[MAX_BYTES];
    static char one[3 * MAX_BYTES], challenges[64 * 1024];
    const char *at = tokens;
    size_t used = 0;
    ULONG i, length, out_len = 0, j;

    printf("statuses=");
    challenges[0] = 0;
    /* Answering stops at the end of the list. For "aa,bb" the first round takes 2 characters up to
       the comma and moves past it; the second finds no comma, takes the remaining 2 and leaves
       `at` on the final NUL. */
    for (i = 0; accept ? i < count : *at != 0; i++) {
        const char *end = accept ? NULL : strchr(at, ',');
        size_t chars = accept ? strlen(tokens) : end ? (size_t)(end - at) : strlen(at);
        if (chars >= sizeof(one))
            break;
        memcpy(one, accept ? tokens : at, chars);
        one[chars] = 0;
        if (!unhex(one, token, &length))
            break;
        /* pool_leg runs before the status is printed and fills `out` and out_len, which the block
           below reads. */
        printf("%s%#lx", i ? "," : "", (unsigned long)pool_leg(s, accept, req, token, length, out, &out_len));
        /* Each byte needs two digits, and the other 2 leave room for the comma and the closing
           NUL. A challenge that would not fit is left out although its status has been printed. */
        if (accept && used + 2 * out_len + 2 < sizeof(challenges)) {
            if (used)
                challenges[used++] = ',';
            for (j = 0; j < out_len; j++)
                used += (size_t)sprintf(challenges + used, "%02x", out[j]);
            challenges[used] = 0;
        }
        if (!accept)
            at = end ? end + 1 : at + chars;
    }
    if (accept)
        printf(" challenges=%s", used ? challenges : "-");
}

static void do_query(struct side *s, const char *what)
{
    /* One command asks one question, so the answers can share storage. */
    union {
        SecPkgContext_NamesW names;
        SecPkgContext_SessionKey key;
        SecPkgContext_Flags flags;
        SecPkgCredentials_NamesW cred_names;
    } answer;
    SECURITY_STATUS status;

    /* The flags answer is printed even when the query fails; zeroing makes it 0 then. */
    memset(&answer, 0, sizeof(answer));
    if (!strcmp(what, "names")) {
        status = QueryContextAttributesW(&s->ctx, SECPKG_ATTR_NAMES, &answer.names);
        put_status(status);
        if (status == SEC_E_OK) {
            put_wide("name", answer.names.sUserName);
            /* The structure is ours but the string inside it was allocated by the package, so that
               pointer is what gets released. The key and credential name below follow the same
               rule. */
            FreeContextBuffer(answer.names.sUserName);
        }
    } else if (!strcmp(what, "key")) {
        status = QueryContextAttributesW(&s->ctx, SECPKG_ATTR_SESSION_KEY, &answer.key);
        put_status(status);
        if (status == SEC_E_OK) {
            put_hex("key", answer.key.SessionKey, answer.key.SessionKeyLength);
            FreeContextBuffer(answer.key.SessionKey);
        }
    } else if (!strcmp(what, "flags")) {
        status = QueryContextAttributesW(&s->ctx, SECPKG_ATTR_FLAGS, &answer.flags);
        put_status(status);
        printf(" flags=%#lx", (unsigned long)answer.flags.Flags);
    } else {
        /* Reached for "credname", the one query that reads the side's credential instead of its
           context. */
        status = QueryCredentialsAttributesW(&s->cred, SECPKG_CRED_ATTR_NAMES, &answer.cred_names);
        put_status(status);
        if (status == SEC_E_OK) {
            put_wide("name", answer.cred_names.sUserName);
            FreeContextBuffer(answer.cred_names.sUserName);
        }
    }
}

static void do_message(struct side *s, const char *verb, const char *data_text, const char *sig_text)
{
    static unsigned char data[MAX_BYTES], sig[64];
    /* The data is signed, sealed or unsealed in place, so the result is printed from the same
       array that held the input. */
    SecBuffer buffers[2] = {{0, SECBUFFER_DATA, data}, {16, SECBUFFER_TOKEN, sig}};
    SecBufferDesc desc = {SECBUFFER_VERSION, 2, buffers};
    /* sign and seal do not take qop, so they print 0xffffffff. After verify or unseal that value
       means the call did not set it. */
    ULONG data_len = 0, sig_len = 16, qop = 0xFFFFFFFFu;
    SECURITY_STATUS status;

    /* The array is static, so without this a signature from an earlier command could show up in
       the answer of a failed call. */
    memset(sig, 0, sizeof(sig));
    if (!unhex(data_text, data, &data_len) || (sig_text && !unhex(sig_text, sig, &sig_len))) {
        printf("error=message");
        return;
    }
    buffers[0].cbBuffer = data_len;
    /* An NTLM signature is 16 bytes. sign and seal offer that much room; verify and unseal pass
       the length they were given, so a shorter signature reaches the package as it is. */
    buffers[1].cbBuffer = sig_text ? sig_len : 16;
    if (!strcmp(verb, "sign"))
        status = MakeSignature(&s->ctx, 0, &desc, 0);
    else if (!strcmp(verb, "verify"))
        status = VerifySignature(&s->ctx, &desc, 0, &qop);
    else if (!strcmp(verb, "seal"))
        status = EncryptMessage(&s->ctx, 0, &desc, 0);
    else
        status = DecryptMessage(&s->ctx, &desc, 0, &qop);
    put_status(status);
    /* Both lengths are read back after the call, since the package may change them. Data and
       signature are printed on failure as well. */
    put_hex("data", data, buffers[0].cbBuffer);
    put_hex("sig", sig, buffers[1].cbBuffer);
    printf(" qop=%#lx", (unsigned long)qop);
}

/* The package's handles behind secur32's: its LSA-mode provider keeps them
 * in a small record {magic, package, handle} that the handle points at. */
static ULONGLONG package_handle(const SecHandle *h, DWORD magic)
{
    /* dwLower holds the record's address in this program. A zero handle or a record with another
       magic gives 0. */
    const unsigned char *record = (const unsigned char *)h->dwLower;
    if (!record || *(const DWORD *)record != magic)
        return 0;
    /* Magic and package each take one pointer-sized slot, so the handle lies at offset 8 in a
       32-bit program and at 16 in a 64-bit one. */
    return *(const ULONG_PTR *)(record + 2 * sizeof(void *));
}

/* Asks the loaded DLL for its function table directly, so that do_foreign can pass handle values
   that secur32 never gave out. Returns NULL if the DLL is not loaded, lacks the export or reports
   a non-zero status. */
static cvn_secpkg_function_table *package_table(void)
{
    typedef NTSTATUS(NTAPI * init_fn)(ULONG, PULONG, cvn_secpkg_function_table **, PULONG);
    /* Finds the module without loading it or adding a reference to it. */
    HMODULE dll = GetModuleHandleW(L"cvnlocalauth.dll");
    init_fn init = dll ? (init_fn)(void *)GetProcAddress(dll, "SpLsaModeInitialize") : NULL;
    cvn_secpkg_function_table *table = NULL;
    ULONG version, count;
    if (!init || init(SECPKG_INTERFACE_VERSION, &version, &table, &count))
        return NULL;
    return table;
}

static void do_foreign(ULONGLONG cred, ULONGLONG ctx)
{
    /* The NTLM signature, then message type 2 (a CHALLENGE) and zeros. It serves as input to both
       the init and the accept call. */
    static const unsigned char token[56] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 2};
    cvn_secpkg_function_table *table = package_table();
    /* SpQueryContextAttributes is asked for the sizes, a structure of four ULONGs, which is what
       the 16 bytes of `answer` hold. */
    unsigned char out[256], answer[16];
    SecBuffer in_buffer = {sizeof(token), SECBUFFER_TOKEN, (void *)token}, out_buffer = {sizeof(out), SECBUFFER_TOKEN, out};
    SecBufferDesc in_desc = {SECBUFFER_VERSION, 1, &in_buffer}, out_desc = {SECBUFFER_VERSION, 1, &out_buffer};
    LSA_SEC_HANDLE fresh = 0;
    ULONG attrs;
    BOOLEAN mapped;

    if (!table) {
        printf("error=no-package");
        return;
    }
    printf("query=%#lx", (unsigned long)table->SpQueryContextAttributes((LSA_SEC_HANDLE)ctx, SECPKG_ATTR_SIZES, answer));
    printf(" init=%#lx", (unsigned long)table->InitLsaModeContext((LSA_SEC_HANDLE)cred, (LSA_SEC_HANDLE)ctx, NULL, 0, 0,
                                                                  &in_desc, &fresh, &out_desc, &attrs, NULL, &mapped,
                                                                  NULL));
    /* The init call may have changed the length, so accept is given the full capacity again. */
    out_buffer.cbBuffer = sizeof(out);
    printf(" accept=%#lx", (unsigned long)table->AcceptLsaModeContext((LSA_SEC_HANDLE)cred, (LSA_SEC_HANDLE)ctx,
                                                                      &in_desc, 0, 0, &fresh, &out_desc, &attrs, NULL,
                                                                      &mapped, NULL));
    /* Deleting and freeing come last: had they succeeded earlier, the calls above would have been
       tried on handles already gone. */
    printf(" delete=%#lx", (unsigned long)table->DeleteContext((LSA_SEC_HANDLE)ctx));
    printf(" free=%#lx", (unsigned long)table->FreeCredentialsHandle((LSA_SEC_HANDLE)cred));
}

static void do_whoami(void)
{
    /* The SID is stored behind the TOKEN_USER that points to it, so the byte array provides the
       extra room while the union keeps the structure's alignment. */
    union { TOKEN_USER user; unsigned char bytes[512]; } info;
    /* `name` must hold domain, backslash and account: at most 256 + 1 + 256 characters and the
       NUL, 514 in all. */
    WCHAR account[257], domain[257], name[520];
    DWORD account_len = 257, domain_len = 257, size;
    SID_NAME_USE use;
    HANDLE token;

    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)
        || !GetTokenInformation(token, TokenUser, &info, sizeof(info), &size)
        || !LookupAccountSidW(NULL, info.user.User.Sid, account, &account_len, domain, &domain_len, &use)) {
        printf("error=%lu", GetLastError());
        return;
    }
    CloseHandle(token);
    lstrcpyW(name, domain);
    /* An account without a domain is printed without a leading backslash. */
    if (domain[0])
        lstrcatW(name, L"\\");
    lstrcatW(name, account);
    put_wide("name", name);
}

static void do_tick(const char *text)
{
    /* Stays 0 while the DLL is not loaded or the patch has not worked, so the next tick command
       tries again. Once set, the import is left alone. */
    static int patched;
    HMODULE dll = GetModuleHandleW(L"cvnlocalauth.dll");
    /* Set before the import is patched, so the first call that reaches the replacement already
       gets the requested value. */
    fake_tick = (DWORD)strtoul(text, NULL, 16);
    if (!patched && dll)
        patched = patch_import(dll, "kernel32.dll", "GetTickCount", (void *)fake_get_tick_count);
    printf("patched=%d", patched);
}

/* The shared table as the package lays it out (cvn_challenges.h): five u32
 * header fields give its size, the fifth the number of challenges. */
static void do_table(const char *needle_text)
{
    static unsigned char needle[64];
    ULONG needle_len = 0;
    HANDLE section = OpenFileMappingW(FILE_MAP_READ, FALSE, L"Global\\cvnlocalauth-challenges-1");
    const unsigned char *view;
    MEMORY_BASIC_INFORMATION region;
    SIZE_T i, size;
    int found = 0;

    /* A view length of 0 maps the section to its end, so the caller need not know its size. */
    if (!section || !(view = MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0))) {
        printf("error=%lu", GetLastError());
        return;
    }
    /* The search range comes from the mapped region, not from the table's header. It is a whole
       number of pages and so includes bytes behind the last entry. */
    VirtualQuery(view, &region, sizeof(region));
    size = region.RegionSize;
    /* A needle of "-" or one that does not decode skips the search and prints "found=0". The bound
       keeps the last comparison inside the region: 4 bytes in 4096 are compared up to offset 4092. */
    if (unhex(needle_text, needle, &needle_len) && needle_len)
        for (i = 0; i + needle_len <= size && !found; i++)
            found = !memcmp(view + i, needle, needle_len);
    printf("count=%lu found=%d", (unsigned long)((const DWORD *)view)[4], found);
    UnmapViewOfFile(view);
    CloseHandle(section);
}

int main(void)
{
    static char line[3 * MAX_BYTES];
    char *word[6];

    /* secur32 loads the package when it starts; a first call makes it. */
    EnumerateSecurityPackagesW(&(ULONG){0}, &(PSecPkgInfoW){NULL});
    /* Printed before the first command is read, so the tests can tell that start-up is over and
       whether secur32 brought the package in. */
    printf("ready pid=%lu package=%d\n", GetCurrentProcessId(), GetModuleHandleW(L"cvnlocalauth.dll") != NULL);
    /* Output to a pipe is buffered, so without a flush the tests would wait for a line that has
       not left this program. */
    fflush(stdout);
    /* End of input ends the program just as "quit" does. */
    while (fgets(line, sizeof(line), stdin)) {
        int n = 0;
        struct side *s;
        /* strtok cuts `line` in place, and the words point into it until the next line is read. */
        char *at = strtok(line, " \r\n");
        /* Words past the sixth are dropped. No command takes six, so a line that long still fails
           the exact counts checked below. */
        while (at && n < 6) {
            word[n++] = at;
            at = strtok(NULL, " \r\n");
        }
        /* A blank line gets no answer, so a test must not wait for one. */
        if (!n)
            continue;
        /* Worked out for commands whose first argument is no side as well, such as tick and
           foreign; they ignore it. */
        s = n > 1 ? side_of(word[1]) : NULL;
        if (!strcmp(word[0], "quit"))
            break;
        /* A wrong number of words or a side out of range matches no branch and ends in
           "error=command", so the test still gets its one line. */
        if (!strcmp(word[0], "acquire") && s && n == 3)
            do_acquire(s, word[2]);
        else if (!strcmp(word[0], "init") && s && n == 5)
            do_leg(s, 0, strtoul(word[2], NULL, 16), word[3], word[4]);
        else if (!strcmp(word[0], "accept") && s && n == 4)
            do_leg(s, 1, strtoul(word[2], NULL, 16), NULL, word[3]);
        else if ((!strcmp(word[0], "names") || !strcmp(word[0], "key") || !strcmp(word[0], "flags")
                  || !strcmp(word[0], "credname")) && s)
            do_query(s, word[0]);
        else if ((!strcmp(word[0], "sign") || !strcmp(word[0], "seal")) && s && n == 3)
            do_message(s, word[0], word[2], NULL);
        else if ((!strcmp(word[0], "verify") || !strcmp(word[0], "unseal")) && s && n == 4)
            do_message(s, word[0], word[2], word[3]);
        else if (!strcmp(word[0], "delete") && s) {
            /* The flag is cleared whatever the status, so the next init or accept starts a new
               context. The old handle value stays in the side, and a later query or second delete
               passes it to secur32 again. */
            put_status(DeleteSecurityContext(&s->ctx));
            s->has_ctx = 0;
        } else if (!strcmp(word[0], "free") && s) {
            /* The credential's flag is treated the same way; the side's context is left as it is. */
            put_status(FreeCredentialsHandle(&s->cred));
            s->has_cred = 0;
        } else if (!strcmp(word[0], "many_accept") && s && n == 5)
            do_many(s, 1, strtoul(word[2], NULL, 10), strtoul(word[3], NULL, 16), word[4]);
        else if (!strcmp(word[0], "many_answer") && s && n == 4)
            do_many(s, 0, 0, strtoul(word[2], NULL, 16), word[3]);
        else if (!strcmp(word[0], "handles") && s)
            printf("cred=%#llx ctx=%#llx", package_handle(&s->cred, 'L' << 24 | 'S' << 16 | 'A' << 8 | '1'),
                   package_handle(&s->ctx, 'L' << 24 | 'S' << 16 | 'A' << 8 | '2'));
        else if (!strcmp(word[0], "foreign") && n == 3)
            do_foreign(strtoull(word[1], NULL, 16), strtoull(word[2], NULL, 16));
        else if (!strcmp(word[0], "whoami"))
            do_whoami();
        else if (!strcmp(word[0], "tick") && n == 2)
            do_tick(word[1]);
        else if (!strcmp(word[0], "table"))
            do_table(n > 1 ? word[1] : "-");
        else
            printf("error=command");
        /* The branches print their fields without a line end. This one newline and the flush
           complete the answer the test is waiting for. */
        printf("\n");
        fflush(stdout);
    }
    return 0;
}
