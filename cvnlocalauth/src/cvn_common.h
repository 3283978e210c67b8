/* Shared state and helpers of the package: the LSA's function table,
 * logging on Wine's "cvnlocalauth" debug channel, and the small crypto and
 * formatting helpers of both halves. */
#ifndef CVN_COMMON_H
#define CVN_COMMON_H

#include "cvn_sspi.h"

#define CVN_MAX_TOKEN 1904u

/* The context the LSA-mode half hands to the user-mode half: "LCVA", format
 * 1, the mode, the negotiated flags and the session key. */
#define PACKED_LEN 32
#define MODE_CLIENT 1
#define MODE_SERVER 2

/* Set once by cvn_SpInitialize before any other entry point of the table
 * runs; NULL when the LSA gave none. */
extern PLSA_SECPKG_FUNCTION_TABLE lsa;
extern const SecPkgInfoW cvn_package_info;

enum { CVN_LOG_ERR = 1, CVN_LOG_WARN = 2, CVN_LOG_TRACE = 3 };

void cvn_debug_init(void);
void cvn_log(int level, const char *function, const char *format, ...)
    __attribute__((format(ms_printf, 3, 4)));

#define ERR(...) cvn_log(CVN_LOG_ERR, __func__, __VA_ARGS__)
#define WARN(...) cvn_log(CVN_LOG_WARN, __func__, __VA_ARGS__)
#define TRACE(...) cvn_log(CVN_LOG_TRACE, __func__, __VA_ARGS__)

void secure_zero(void *buffer, size_t length);
int ct_equal(const void *a, const void *b, size_t length);
int gen_random(void *buffer, ULONG length);
const char *hex8(const unsigned char *bytes8);

typedef struct hmac_md5_state {
    cvn_md5_ctx inner;
    cvn_md5_ctx outer;
} hmac_md5_state;

void hmac_md5_init(hmac_md5_state *state, const unsigned char *key, size_t key_length);
void hmac_md5_update(hmac_md5_state *state, const unsigned char *data, size_t length);
void hmac_md5_final(hmac_md5_state *state, unsigned char out[16]);

/* RC4: the standard key schedule, then the keystream XORed in place. */
typedef struct arc4_state {
    unsigned char i, j;
    unsigned char s[256];
} arc4_state;

void arc4_init(arc4_state *state, const unsigned char *key, size_t length);
void arc4_process(arc4_state *state, unsigned char *data, size_t length);

static inline void put_u16(unsigned char *p, unsigned v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
}
static inline void put_u32(unsigned char *p, unsigned long v)
{
    put_u16(p, (unsigned)(v & 0xFFFF));
    put_u16(p + 2, (unsigned)(v >> 16));
}
static inline void put_u64(unsigned char *p, unsigned long long v)
{
    put_u32(p, (unsigned long)(v & 0xFFFFFFFFu));
    put_u32(p + 4, (unsigned long)(v >> 32));
}
static inline unsigned long get_u32(const unsigned char *p)
{
    return (unsigned long)p[0] | (unsigned long)p[1] << 8 | (unsigned long)p[2] << 16 | (unsigned long)p[3] << 24;
}
static inline unsigned get_u16(const unsigned char *p)
{
    return (unsigned)p[0] | (unsigned)p[1] << 8;
}

/* The four bytes of a record tag, as a little-endian u32. */
#define CVN_TAG(a, b, c, d) ((DWORD)(a) | (DWORD)(b) << 8 | (DWORD)(c) << 16 | (DWORD)(d) << 24)

#endif
