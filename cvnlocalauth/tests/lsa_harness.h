/* The LSA stand-in of the package's tests: it loads cvnlocalauth.dll, hands
 * it an LSA function table of its own and plays each call as if it came from
 * one of its real child processes, whose memory it reads and writes with
 * ReadProcessMemory and WriteProcessMemory. GetTickCount of the package is
 * routed to a clock the cases set, through the DLL's import table. */
#ifndef LSA_HARNESS_H
#define LSA_HARNESS_H

#include "cvn_common.h"

#include <stdio.h>

struct child {
    HANDLE process;
    HANDLE stdin_write;
    DWORD pid, tid;
    ULONG_PTR arena, used;
    int wow;
};

struct harness {
    HMODULE dll;
    cvn_secpkg_function_table *table;
    cvn_secpkg_user_function_table *user;
    LSA_SECPKG_FUNCTION_TABLE functions;
    const char *child32; /* a 32-bit child program, or NULL */
    const char *vectors; /* the peer's vectors file, or NULL */
};

extern struct harness H;
extern DWORD fake_tick;
extern int failures;
extern int fail_lsa_heap; /* the next LSA-heap allocations that fail */
extern ULONG last_lsa_heap_size;
extern ULONG out_capacity; /* the size of the output token buffers */

#define CHECK(cond)                                                                                                   \
    do {                                                                                                              \
        if (!(cond)) {                                                                                                \
            printf("FAIL %s:%d: %s\n", __FILE__, __LINE__, #cond);                                                    \
            failures++;                                                                                               \
        }                                                                                                             \
    } while (0)
#define CHECK_STATUS(expr, want)                                                                                      \
    do {                                                                                                              \
        long got_ = (long)(expr), want_ = (long)(want);                                                               \
        if (got_ != want_) {                                                                                          \
            printf("FAIL %s:%d: %s = %#lx, want %#lx\n", __FILE__, __LINE__, #expr, (unsigned long)got_,              \
                   (unsigned long)want_);                                                                             \
            failures++;                                                                                               \
        }                                                                                                             \
    } while (0)

/* Children and their memory */
struct child *child_start(int want32);
void child_kill(struct child *c);
void *client_alloc(struct child *c, ULONG size);
void *client_put(struct child *c, const void *data, ULONG size);
void client_get(struct child *c, const void *client, void *local, ULONG size);
/* Makes the next package calls come from `c` (NULL: no caller). */
void as(struct child *c);

/* One side of an exchange as a child's calls. */
struct side {
    struct child *c;
    ULONGLONG cred, ctx;
    ULONG attrs;
    unsigned char packed[32];
    BOOLEAN mapped;
};

SECURITY_STATUS acquire(struct side *s, ULONG use);
/* A token leg: `in` (NULL for a first Init leg) is copied to the child's
 * memory, the output token is read back into out/out_len. */
SECURITY_STATUS init_leg(struct side *s, const WCHAR *target, ULONG req, const unsigned char *in, ULONG in_len,
                         unsigned char *out, ULONG *out_len);
SECURITY_STATUS accept_leg(struct side *s, ULONG req, const unsigned char *in, ULONG in_len, unsigned char *out,
                           ULONG *out_len);
/* A whole sign-in; the tokens of each leg are kept for the cases. */
struct exchange {
    unsigned char negotiate[64], challenge[64], authenticate[128];
    ULONG negotiate_len, challenge_len, authenticate_len;
};
SECURITY_STATUS sign_in(struct side *client, struct side *server, ULONG isc_req, ULONG asc_req, struct exchange *x);

/* An attribute answer read back from the child: the bytes at Buffer. */
SECURITY_STATUS query_ctx(struct side *s, ULONG attribute, unsigned char *answer, ULONG answer_len);
SECURITY_STATUS query_cred(struct side *s, ULONG attribute, unsigned char *answer, ULONG answer_len);
/* A wide string in the child's memory at a pointer of the child's width. */
void client_wstr(struct child *c, ULONGLONG address, WCHAR *out, ULONG chars);

int run_case(const char *name);
/* The cases of the package hosted in the calling program, whose first
 * Initialize gets no table ("in_process") or one without GetCallInfo. */
int run_in_process_case(const char *name);
void print_hex(const char *label, const unsigned char *bytes, size_t length);

#endif
