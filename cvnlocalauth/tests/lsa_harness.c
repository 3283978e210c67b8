/*
 * Plays the LSA for one loaded build of the package and runs one named case against it. main
 * redirects the DLL's tick import, hands the package the service functions and picks the case; the
 * exit code is 0 for a pass, 1 for failed checks and 2 when the case could not be run. The client
 * side lives in real child processes, which are this same program started with "child". as() makes
 * one of them current, and the services then allocate in its arena and copy to and from its
 * memory. The sign-in helpers select the child themselves before they call into the package.
 */
#include "lsa_harness.h"
#include "import_patch.h"

#include <stdlib.h>
#include <string.h>

struct harness H;
DWORD fake_tick = 0xFFFF0000u; /* 65.5 s before the counter wraps */
int failures;
/* How many of the next LSA heap allocations fail. Each failure counts it down, so 1 fails just the
   next one and later ones succeed again. */
int fail_lsa_heap;
ULONG last_lsa_heap_size;
/* Size of the output buffer offered to the package, and the largest token take_output copies out. */
ULONG out_capacity = 2048;

/* child_main commits this much and client_alloc checks against it in the parent, so both programs
   must agree on the value. */
#define ARENA_BYTES (8u << 20)

/* The child whose call is being played, set by as(). While it is NULL there is no caller: call
   information, client allocations and copies all fail. */
static struct child *current;

/* The LSA's services, played for the current child. */

static PVOID NTAPI lsa_allocate_heap(ULONG length)
{
    last_lsa_heap_size = length;
    if (fail_lsa_heap > 0) {
        fail_lsa_heap--;
        return NULL;
    }
    /* Blocks must come from the process heap, because take_output and main release what the
       package hands over with HeapFree on that heap. */
    return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, length);
}

static VOID NTAPI lsa_free_heap(PVOID block)
{
    HeapFree(GetProcessHeap(), 0, block);
}

static NTSTATUS NTAPI lsa_allocate_client_buffer(PLSA_CLIENT_REQUEST request, ULONG length, PVOID *client)
{
    (void)request;
    *client = current ? client_alloc(current, length) : NULL;
    return *client ? STATUS_SUCCESS : STATUS_NO_MEMORY;
}

static NTSTATUS NTAPI lsa_free_client_buffer(PLSA_CLIENT_REQUEST request, PVOID client)
{
    (void)request;
    (void)client;
    /* The arena only grows, so there is nothing to give back; its memory goes away with the child. */
    return STATUS_SUCCESS;
}

/* Moves bytes between this process and the current child. */
static NTSTATUS copy_with_child(int to_child, ULONG length, void *client, void *local)
{
    SIZE_T done = 0;
    /* With no current child done stays 0 and ok is false. A short transfer counts as a failure
       too, reported as an access violation. */
    BOOL ok = current && (to_child ? WriteProcessMemory(current->process, client, local, length, &done)
                                   : ReadProcessMemory(current->process, client, local, length, &done));
    return ok && done == length ? STATUS_SUCCESS : (NTSTATUS)0xC0000005L;
}

static NTSTATUS NTAPI lsa_copy_to_client(PLSA_CLIENT_REQUEST request, ULONG length, PVOID client, PVOID local)
{
    (void)request;
    return copy_with_child(1, length, client, local);
}

static NTSTATUS NTAPI lsa_copy_from_client(PLSA_CLIENT_REQUEST request, ULONG length, PVOID local, PVOID client)
{
    (void)request;
    return copy_with_child(0, length, client, local);
}

static BOOLEAN NTAPI lsa_get_call_info(PSECPKG_CALL_INFO info)
{
    if (!current)
        return FALSE;
    info->ProcessId = current->pid;
    info->ThreadId = current->tid;
    /* Tells the package that the caller is a 32-bit program seen from a 64-bit harness; see
       child_start for when wow is set. */
    info->Attributes = current->wow ? CVN_SECPKG_CALL_WOWCLIENT : 0;
    info->CallCount = 1;
    return TRUE;
}

static DWORD WINAPI fake_get_tick_count(void)
{
    /* The package's clock moves only when fake_tick is changed, so lifetimes can run out without
       waiting. */
    return fake_tick;
}

/* Children */

static int child_main(void)
{
    char byte;
    DWORD got;
    void *arena = VirtualAlloc(NULL, ARENA_BYTES, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!arena)
        return 1;
    /* child_start parses this line: the arena's address in hex, then the thread id in decimal.
       Without the flush it would sit in the pipe's stdio buffer while the parent waits for it. */
    printf("%llx %lu\n", (unsigned long long)(ULONG_PTR)arena, GetCurrentThreadId());
    fflush(stdout);
    /* The parent drives everything; the child lives until its stdin closes. */
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, NULL) && got)
        ;
    return 0;
}

/* Starts a child, waits for its one line of output and returns a record with its process handle,
   ids and arena address. A child that cannot be started or answers wrongly ends the whole harness
   with code 2. */
struct child *child_start(int want32)
{
    char self[MAX_PATH], line[128], command[MAX_PATH + 16];
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), NULL, TRUE};
    HANDLE in_read, in_write, out_read, out_write;
    STARTUPINFOA si;
    PROCESS_INFORMATION pi;
    struct child *c = calloc(1, sizeof(*c));
    unsigned long long arena = 0;
    unsigned long tid = 0;
    DWORD got, at = 0;
    BOOL wow = FALSE;
    int attempt;

    GetModuleFileNameA(NULL, self, sizeof(self));
    /* Without --child32 a request for a 32-bit child falls back to this same program, and so to
       the harness's own width. */
    snprintf(command, sizeof(command), "\"%s\" child", want32 && H.child32 ? H.child32 : self);
    CreatePipe(&in_read, &in_write, &inherit, 0);
    CreatePipe(&out_read, &out_write, &inherit, 0);
    /* The parent's ends must not be inherited. A child holding the write end of its own stdin
       would not see it close and would go on waiting. */
    SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    memset(&si, 0, sizeof(si));
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in_read;
    si.hStdOutput = out_write;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    /* Wine may fail a start while a loaded machine starts many processes
     * (ERROR_INTERNAL_ERROR); the child is the harness's own, so it is
     * started again a few times before the case fails. */
    for (attempt = 1; !CreateProcessA(NULL, command, NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi); attempt++) {
        /* The fifth failure gives up, so there are at most four pauses of 500 ms, 2 s in all. */
        if (attempt == 5) {
            printf("FAIL cannot start child %s (%lu)\n", command, GetLastError());
            exit(2);
        }
        fprintf(stderr, "note: starting child %s failed (%lu), trying again\n", command, GetLastError());
        Sleep(500);
    }
    /* The parent drops the child's ends. If it kept out_write open, reading from a child that died
       early would block instead of ending. */
    CloseHandle(in_read);
    CloseHandle(out_write);
    CloseHandle(pi.hThread);
    /* Reads byte by byte up to the newline, the end of the pipe or 127 characters, which leaves
       room for the terminator. */
    while (at < sizeof(line) - 1 && ReadFile(out_read, line + at, 1, &got, NULL) && got && line[at] != '\n')
        at++;
    line[at] = 0;
    CloseHandle(out_read);
    if (sscanf(line, "%llx %lu", &arena, &tid) != 2) {
        printf("FAIL child said \"%s\"\n", line);
        exit(2);
    }
    c->process = pi.hProcess;
    c->stdin_write = in_write;
    c->pid = pi.dwProcessId;
    c->tid = tid;
    c->arena = (ULONG_PTR)arena;
    /* Asked by a 64-bit harness alone. In a 32-bit one wow stays 0, even if the system runs the
       child under WOW64. */
    if (sizeof(void *) == 8 && IsWow64Process(pi.hProcess, &wow))
        c->wow = wow != 0;
    return c;
}

void child_kill(struct child *c)
{
    TerminateProcess(c->process, 9);
    /* Termination is asynchronous; the wait, at most 10 s, lets the caller go on with the process
       really gone. */
    WaitForSingleObject(c->process, 10000);
}

void *client_alloc(struct child *c, ULONG size)
{
    /* Rounds the start up to 16 bytes: with 20 bytes used, a block of 8 starts at 32 and leaves
       used at 40. A block that does not fit returns NULL and leaves used alone. */
    ULONG_PTR at = (c->used + 15) & ~(ULONG_PTR)15;
    if (at + size > ARENA_BYTES)
        return NULL;
    c->used = at + size;
    return (void *)(c->arena + at);
}

void *client_put(struct child *c, const void *data, ULONG size)
{
    /* Empty data still takes one byte, so the package gets a valid client address with a length of
       0. */
    void *client = client_alloc(c, size ? size : 1);
    SIZE_T done;
    if (client && size)
        WriteProcessMemory(c->process, client, data, size, &done);
    return client;
}

void client_get(struct child *c, const void *client, void *local, ULONG size)
{
    SIZE_T done = 0;
    /* A failed or short read fills the result with 0xEE, so a check compares against a known
       pattern and not stale bytes. */
    if (!ReadProcessMemory(c->process, client, local, size, &done) || done != size)
        memset(local, 0xEE, size);
}

/* Reads one character at a time, so nothing past the terminator is touched. An unreadable
   character arrives as 0xEEEE, which is not a terminator; the text is then cut at chars - 1. chars
   must be at least 1. */
void client_wstr(struct child *c, ULONGLONG address, WCHAR *out, ULONG chars)
{
    ULONG i;
    for (i = 0; i + 1 < chars; i++) {
        client_get(c, (const WCHAR *)(ULONG_PTR)address + i, &out[i], sizeof(WCHAR));
        if (!out[i])
            return;
    }
    out[i] = 0;
}

/* The choice stays in force until the next call, so code that calls the package's table directly
   must make it first. */
void as(struct child *c)
{
    current = c;
}

/* Sides */

SECURITY_STATUS acquire(struct side *s, ULONG use)
{
    LSA_SEC_HANDLE handle = 0;
    TimeStamp expiry;
    SECURITY_STATUS status;
    as(s->c);
    status = H.table->SpAcquireCredentialsHandle(NULL, use, NULL, NULL, NULL, NULL, &handle, &expiry);
    if (status == SEC_E_OK)
        s->cred = handle;
    return status;
}

/* Brings the package's token to the caller. An unmapped buffer lies in this process and is copied
   and freed; otherwise the token is fetched from the child. A token above out_capacity is dropped
   and its length reads 0. */
static void take_output(struct side *s, SECURITY_STATUS status, SecBuffer *out_buffer, unsigned char *out,
                        ULONG *out_len, SecBuffer *data)
{
    if (out_len)
        *out_len = 0;
    /* A failed call leaves the buffer as it was given. */
    if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED)
        return;
    if (out_buffer->BufferType & SECBUFFER_UNMAPPED) {
        if (out && out_len && out_buffer->cbBuffer <= out_capacity) {
            memcpy(out, out_buffer->pvBuffer, out_buffer->cbBuffer);
            *out_len = out_buffer->cbBuffer;
        }
        HeapFree(GetProcessHeap(), 0, out_buffer->pvBuffer);
    } else if (out && out_len && out_buffer->pvBuffer && out_buffer->cbBuffer <= out_capacity) {
        client_get(s->c, out_buffer->pvBuffer, out, out_buffer->cbBuffer);
        *out_len = out_buffer->cbBuffer;
    }
    /* The packed context for the user-mode half is kept in the side, and the package's block is
       freed here. */
    if (s->mapped && data->cbBuffer == 32 && data->pvBuffer) {
        memcpy(s->packed, data->pvBuffer, 32);
        HeapFree(GetProcessHeap(), 0, data->pvBuffer);
    }
}

/* When the package is to allocate, it gets an empty buffer; otherwise one in the child's arena.
   desc points at buffer, so both must outlive the call. */
static void make_output(struct side *s, ULONG allocate, SecBuffer *buffer, SecBufferDesc *desc)
{
    buffer->BufferType = SECBUFFER_TOKEN;
    buffer->cbBuffer = allocate ? 0 : out_capacity;
    buffer->pvBuffer = allocate ? NULL : client_alloc(s->c, out_capacity);
    desc->ulVersion = SECBUFFER_VERSION;
    desc->cBuffers = 1;
    desc->pBuffers = buffer;
}

/* Runs one client step. The first has no input and no context yet; later ones pass the peer's
   token and continue s->ctx. */
SECURITY_STATUS init_leg(struct side *s, const WCHAR *target, ULONG req, const unsigned char *in, ULONG in_len,
                         unsigned char *out, ULONG *out_len)
{
    SecBuffer in_buffer = {in_len, SECBUFFER_TOKEN, NULL}, out_buffer, data = {0, 0, NULL};
    SecBufferDesc in_desc = {SECBUFFER_VERSION, 1, &in_buffer}, out_desc;
    UNICODE_STRING name;
    LSA_SEC_HANDLE handle = 0;
    TimeStamp expiry;
    SECURITY_STATUS status;

    as(s->c);
    if (in)
        in_buffer.pvBuffer = client_put(s->c, in, in_len);
    make_output(s, req & ISC_REQ_ALLOCATE_MEMORY, &out_buffer, &out_desc);
    if (target) {
        name.Buffer = (PWSTR)target;
        /* Lengths are in bytes and leave out the terminator: L"HTTP/localhost" has 14 characters
           and gives 28. */
        name.Length = name.MaximumLength = (USHORT)(lstrlenW(target) * sizeof(WCHAR));
    }
    s->mapped = FALSE;
    status = H.table->InitLsaModeContext(s->cred, s->ctx, target ? &name : NULL, req, 0, in ? &in_desc : NULL, &handle,
                                         &out_desc, &s->attrs, &expiry, &s->mapped, &data);
    /* A failed step leaves s->ctx as it was, so a case can go on using the earlier context. */
    if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED)
        s->ctx = handle;
    take_output(s, status, &out_buffer, out, out_len, &data);
    return status;
}

/* The server's counterpart of init_leg. It has no target and is always given an input token, even
   for the first step. */
SECURITY_STATUS accept_leg(struct side *s, ULONG req, const unsigned char *in, ULONG in_len, unsigned char *out,
                           ULONG *out_len)
{
    SecBuffer in_buffer = {in_len, SECBUFFER_TOKEN, NULL}, out_buffer, data = {0, 0, NULL};
    SecBufferDesc in_desc = {SECBUFFER_VERSION, 1, &in_buffer}, out_desc;
    LSA_SEC_HANDLE handle = 0;
    TimeStamp expiry;
    SECURITY_STATUS status;

    as(s->c);
    in_buffer.pvBuffer = client_put(s->c, in, in_len);
    make_output(s, req & ASC_REQ_ALLOCATE_MEMORY, &out_buffer, &out_desc);
    s->mapped = FALSE;
    status = H.table->AcceptLsaModeContext(s->cred, s->ctx, &in_desc, req, 0, &handle, &out_desc, &s->attrs, &expiry,
                                           &s->mapped, &data);
    if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED)
        s->ctx = handle;
    take_output(s, status, &out_buffer, out, out_len, &data);
    return status;
}

/* Runs the exchange in order: negotiate, challenge, authenticate, then the server's verdict. It
   acquires credentials only for a side without any, and returns the first status that is not the
   expected one. The messages stay in x, where a case can alter or resend them. */
SECURITY_STATUS sign_in(struct side *client, struct side *server, ULONG isc_req, ULONG asc_req, struct exchange *x)
{
    unsigned char none[16];
    ULONG none_len;
    SECURITY_STATUS status;

    if ((!client->cred && (status = acquire(client, SECPKG_CRED_OUTBOUND)))
        || (!server->cred && (status = acquire(server, SECPKG_CRED_INBOUND))))
        return status;
    status = init_leg(client, L"HTTP/localhost", isc_req, NULL, 0, x->negotiate, &x->negotiate_len);
    if (status != SEC_I_CONTINUE_NEEDED)
        return status;
    status = accept_leg(server, asc_req, x->negotiate, x->negotiate_len, x->challenge, &x->challenge_len);
    if (status != SEC_I_CONTINUE_NEEDED)
        return status;
    status = init_leg(client, L"HTTP/localhost", isc_req, x->challenge, x->challenge_len, x->authenticate,
                      &x->authenticate_len);
    if (status != SEC_E_OK)
        return status;
    return accept_leg(server, asc_req, x->authenticate, x->authenticate_len, none, &none_len);
}

/* Fills 40 bytes in the child with 0xAB before asking, so bytes the package did not write stay
   recognisable. The answer is read back whatever the status, which lets a case check that a
   refused query wrote nothing. */
static SECURITY_STATUS query(struct side *s, int context, ULONG attribute, unsigned char *answer, ULONG answer_len)
{
    void *buffer;
    SECURITY_STATUS status;
    as(s->c);
    buffer = client_put(s->c, "\xAB\xAB\xAB\xAB\xAB\xAB\xAB\xAB\xAB\xAB\xAB\xAB\xAB\xAB\xAB\xAB"
                              "\xAB\xAB\xAB\xAB\xAB\xAB\xAB\xAB\xAB\xAB\xAB\xAB\xAB\xAB\xAB\xAB"
                              "\xAB\xAB\xAB\xAB\xAB\xAB\xAB\xAB",
                        40);
    status = context ? H.table->SpQueryContextAttributes(s->ctx, attribute, buffer)
                     : H.table->SpQueryCredentialsAttributes(s->cred, attribute, buffer);
    client_get(s->c, buffer, answer, answer_len);
    return status;
}

SECURITY_STATUS query_ctx(struct side *s, ULONG attribute, unsigned char *answer, ULONG answer_len)
{
    return query(s, 1, attribute, answer, answer_len);
}

SECURITY_STATUS query_cred(struct side *s, ULONG attribute, unsigned char *answer, ULONG answer_len)
{
    return query(s, 0, attribute, answer, answer_len);
}

/* With the label "secret" this gives the line form that TraceNeverShowsSecrets looks for. */
void print_hex(const char *label, const unsigned char *bytes, size_t length)
{
    size_t i;
    printf("%s=", label);
    for (i = 0; i < length; i++)
        printf("%02x", bytes[i]);
    printf("\n");
}

int main(int argc, char **argv)
{
    typedef NTSTATUS(NTAPI * lsa_init_fn)(ULONG, PULONG, cvn_secpkg_function_table **, PULONG);
    typedef NTSTATUS(NTAPI * user_init_fn)(ULONG, PULONG, cvn_secpkg_user_function_table **, PULONG);
    LSA_DISPATCH_TABLE dispatch;
    LSA_SECPKG_FUNCTION_TABLE without_call_info;
    PLSA_STRING name = NULL;
    int in_process;
    ULONG version, count;
    lsa_init_fn lsa_init;
    user_init_fn user_init;
    int i;

    /* Must come before the argument check, since a child is started with a single argument. */
    if (argc >= 2 && !strcmp(argv[1], "child"))
        return child_main();
    if (argc < 3) {
        printf("usage: lsa-harness <cvnlocalauth.dll> <case> [--child32 exe] [--vectors file] | child\n");
        return 2;
    }
    /* Options come in pairs after the case name; an unknown one is skipped with its value, and a
       last one without a value is ignored. */
    for (i = 3; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--child32"))
            H.child32 = argv[i + 1];
        else if (!strcmp(argv[i], "--vectors"))
            H.vectors = argv[i + 1];
    }
    if (!(H.dll = LoadLibraryA(argv[1]))) {
        printf("FAIL cannot load %s (%lu)\n", argv[1], GetLastError());
        return 2;
    }
    /* Done before the initialisers run, so the package does not mix real ticks with fake ones. */
    if (!patch_import(H.dll, "kernel32.dll", "GetTickCount", (void *)fake_get_tick_count)) {
        printf("FAIL GetTickCount is not imported\n");
        return 2;
    }
    lsa_init = (lsa_init_fn)(void *)GetProcAddress(H.dll, "SpLsaModeInitialize");
    user_init = (user_init_fn)(void *)GetProcAddress(H.dll, "SpUserModeInitialize");
    if (!lsa_init || !user_init || lsa_init(SECPKG_INTERFACE_VERSION, &version, &H.table, &count)
        || user_init(SECPKG_INTERFACE_VERSION, &version, &H.user, &count)) {
        printf("FAIL the package's initialisers\n");
        return 2;
    }

    memset(&dispatch, 0, sizeof(dispatch));
    dispatch.AllocateLsaHeap = lsa_allocate_heap;
    dispatch.FreeLsaHeap = lsa_free_heap;
    memset(&H.functions, 0, sizeof(H.functions));
    H.functions.AllocateLsaHeap = lsa_allocate_heap;
    H.functions.FreeLsaHeap = lsa_free_heap;
    H.functions.AllocateClientBuffer = lsa_allocate_client_buffer;
    H.functions.FreeClientBuffer = lsa_free_client_buffer;
    H.functions.CopyToClientBuffer = lsa_copy_to_client;
    H.functions.CopyFromClientBuffer = lsa_copy_from_client;
    H.functions.GetCallInfo = lsa_get_call_info;
    /* Compares the first 10 characters, so "in_process_without_call_info" matches as well as
       "in_process". */
    in_process = !strncmp(argv[2], "in_process", 10);
    /* Copied once the table is complete, so the two differ in GetCallInfo alone. */
    without_call_info = H.functions;
    without_call_info.GetCallInfo = NULL;
    /* An ordinary case gets the full table, "in_process" gets none, and
       "in_process_without_call_info" gets the one lacking GetCallInfo. InitializePackage comes
       first because it supplies the heap functions. */
    if (H.table->InitializePackage(1, &dispatch, NULL, NULL, &name) || !name
        || H.table->Initialize(1, NULL,
                               !in_process ? &H.functions
                               : strcmp(argv[2], "in_process") ? &without_call_info
                                                               : NULL)
        || H.user->InstanceInit(SECPKG_INTERFACE_VERSION, NULL, NULL)) {
        printf("FAIL the package's initialisation\n");
        return 2;
    }
    HeapFree(GetProcessHeap(), 0, name);

    if (!(in_process ? run_in_process_case(argv[2]) : run_case(argv[2]))) {
        printf("FAIL no case %s\n", argv[2]);
        return 2;
    }
    /* The PASSED format has no use for the count, and printf ignores the extra argument. The Wine
       test looks for this text as well as exit code 0. */
    printf(failures ? "FAILED %s (%d)\n" : "PASSED %s\n", argv[2], failures);
    fflush(stdout);
    return failures ? 1 : 0;
}
