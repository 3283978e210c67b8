/*
 * Supplies the package with logging, wiping, comparison, random bytes, hex text, HMAC-MD5 and RC4.
 * Messages are dropped until cvn_debug_init has found Wine's debug functions, so it has to run
 * before the first cvn_log that matters. An HMAC goes through init, any number of updates and one
 * final, which wipes the state, so the next MAC needs a new init. An RC4 state is keyed once and
 * then moves on with every byte processed, so both sides must process the same lengths in the same
 * order.
 */
#include "cvn_common.h"

#include <bcrypt.h>
#include <stdarg.h>
#include <stdio.h>

PLSA_SECPKG_FUNCTION_TABLE lsa;

typedef unsigned char(__cdecl *get_channel_flags_fn)(struct cvn_debug_channel *);
typedef int(__cdecl *dbg_header_fn)(int, struct cvn_debug_channel *, const char *);
typedef int(__cdecl *dbg_output_fn)(const char *);

/* 0xFF until Wine's first look-up replaces it with the channel's real flags. */
static struct cvn_debug_channel channel = {0xFF, "cvnlocalauth"};
static get_channel_flags_fn p_get_channel_flags;
static dbg_header_fn p_dbg_header;
static dbg_output_fn p_dbg_output;

void cvn_debug_init(void)
{
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (!ntdll)
        return;
    /* Looked up at run time because only Wine's ntdll exports these; elsewhere the pointers stay
       NULL and logging is silently off. */
    p_get_channel_flags = (get_channel_flags_fn)(void *)GetProcAddress(ntdll, "__wine_dbg_get_channel_flags");
    p_dbg_header = (dbg_header_fn)(void *)GetProcAddress(ntdll, "__wine_dbg_header");
    p_dbg_output = (dbg_output_fn)(void *)GetProcAddress(ntdll, "__wine_dbg_output");
    /* Without all three there is no channel to write to. */
    if (!p_dbg_header || !p_dbg_output)
        p_get_channel_flags = NULL;
}

void cvn_log(int level, const char *function, const char *format, ...)
{
    char buffer[1024];
    va_list args;

    /* The cached flags are tested first, which spares the call into ntdll for a level known to be
       off. Level 3 tests bit 8. */
    if (!p_get_channel_flags || !(channel.flags & (1u << level)) || !(p_get_channel_flags(&channel) & (1u << level)))
        return;
    va_start(args, format);
    vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    /* Text beyond 1023 characters is cut; the terminator is set by hand because some C runtimes
       leave a full buffer without one. */
    buffer[sizeof(buffer) - 1] = 0;
    if (p_dbg_header(level, &channel, function) != -1)
        p_dbg_output(buffer);
}

void secure_zero(void *buffer, size_t length)
{
    /* Writes through a volatile pointer are never removed as dead stores. */
    volatile unsigned char *p = buffer;
    while (length--)
        *p++ = 0;
}

/* Gathers the differences of all bytes instead of stopping at the first, so the time taken does
   not tell where secrets differ. A length of 0 counts as equal. */
int ct_equal(const void *a, const void *b, size_t length)
{
    const volatile unsigned char *x = a, *y = b;
    volatile unsigned char diff = 0;
    size_t i;
    for (i = 0; i < length; i++)
        diff |= x[i] ^ y[i];
    return diff == 0;
}

int gen_random(void *buffer, ULONG length)
{
    /* Gives 1 on success and 0 on failure, when the buffer must not be used. The NULL algorithm
       handle is valid only together with this flag. */
    return BCryptGenRandom(NULL, buffer, length, BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
}

const char *hex8(const unsigned char *bytes8)
{
    /* Four buffers taken in turn let one log line hold up to four results; the fourth later call
       overwrites a string, so it must not be kept. */
    static char buffers[4][17];
    static LONG next;
    static const char digits[] = "0123456789abcdef";
    char *out = buffers[(unsigned long)InterlockedIncrement(&next) & 3];
    int i;
    for (i = 0; i < 8; i++) {
        out[2 * i] = digits[bytes8[i] >> 4];
        out[2 * i + 1] = digits[bytes8[i] & 15];
    }
    out[16] = 0;
    return out;
}

void hmac_md5_init(hmac_md5_state *state, const unsigned char *key, size_t key_length)
{
    unsigned char block[64], pad[64];
    cvn_md5_ctx key_md5;
    int i;

    /* The key fills a zero-padded 64-byte block: 16 bytes are followed by 48 zeros, while a
       65-byte key is first reduced to its 16-byte digest. */
    memset(block, 0, sizeof(block));
    if (key_length > 64) {
        MD5Init(&key_md5);
        MD5Update(&key_md5, key, (unsigned int)key_length);
        MD5Final(&key_md5);
        memcpy(block, key_md5.digest, 16);
        secure_zero(&key_md5, sizeof(key_md5));
    } else if (key_length) {
        memcpy(block, key, key_length);
    }
    for (i = 0; i < 64; i++)
        pad[i] = block[i] ^ 0x36;
    MD5Init(&state->inner);
    MD5Update(&state->inner, pad, 64);
    for (i = 0; i < 64; i++)
        pad[i] = block[i] ^ 0x5C;
    MD5Init(&state->outer);
    MD5Update(&state->outer, pad, 64);
    secure_zero(block, sizeof(block));
    secure_zero(pad, sizeof(pad));
}

void hmac_md5_update(hmac_md5_state *state, const unsigned char *data, size_t length)
{
    /* MD5Update takes 32-bit lengths; larger buffers go in pieces. */
    while (length) {
        unsigned int piece = length > 0x40000000u ? 0x40000000u : (unsigned int)length;
        MD5Update(&state->inner, data, piece);
        data += piece;
        length -= piece;
    }
}

void hmac_md5_final(hmac_md5_state *state, unsigned char out[16])
{
    MD5Final(&state->inner);
    MD5Update(&state->outer, state->inner.digest, 16);
    MD5Final(&state->outer);
    memcpy(out, state->outer.digest, 16);
    secure_zero(state, sizeof(*state));
}

void arc4_init(arc4_state *state, const unsigned char *key, size_t length)
{
    unsigned i, j = 0;
    for (i = 0; i < 256; i++)
        state->s[i] = (unsigned char)i;
    for (i = 0; i < 256; i++) {
        unsigned char t = state->s[i];
        /* A short key repeats, so with 16 bytes step 16 uses key[0] again. The length must not be
           0, as it is the divisor. */
        j = (j + t + key[i % length]) & 0xFF;
        state->s[i] = state->s[j];
        state->s[j] = t;
    }
    state->i = state->j = 0;
}

void arc4_process(arc4_state *state, unsigned char *data, size_t length)
{
    /* Both indexes are single bytes, so they wrap from 255 to 0 without a mask. */
    unsigned char i = state->i, j = state->j, *s = state->s;
    while (length--) {
        unsigned char t;
        i++;
        t = s[i];
        j += t;
        s[i] = s[j];
        s[j] = t;
        *data++ ^= s[(unsigned char)(s[i] + t)];
    }
    state->i = i;
    state->j = j;
}
