/*
 * Bridge frames for the D2XX shim: request writer and reply reader.
 *
 * The reader accepts any JSON the bridge may send for the expected reply
 * case, skips keys it does not know, and fails on anything malformed.
 */
#include "ftd2xx_wire.h"

#include <stdlib.h>
#include <string.h>

/* Deep enough for every reply; deeper input is refused, not recursed into. */
#define WIRE_MAX_DEPTH 32

/* Also valid on a buffer with no data, since free accepts NULL. The failed flag keeps its value,
   so a buffer that has failed goes on ignoring writes after this. */
void wire_buf_free(struct wire_buf *b)
{
    free(b->data);
    b->data = NULL;
    b->len = b->cap = 0;
}

/* Every writer below ends up here, so one failed allocation turns all later writes into no-ops. A
   request can therefore be built without checks in between and failed tested once at the end. */
static void wire_put_bytes(struct wire_buf *b, const char *bytes, size_t n)
{
    if (b->failed) return;
    if (b->len + n > b->cap)
    {
        /* Doubling keeps the number of reallocations low. With 250 bytes held in a capacity of
           256, adding 300 needs 550, so the capacity goes to 512 and then 1024. */
        size_t cap = b->cap ? b->cap : 256;
        char *grown;
        while (cap < b->len + n) cap *= 2;
        if (!(grown = realloc(b->data, cap)))
        {
            /* A failed realloc leaves the old block alive, and b->data still points to it, so
               wire_buf_free can release it. */
            b->failed = 1;
            return;
        }
        b->data = grown;
        b->cap = cap;
    }
    memcpy(b->data + b->len, bytes, n);
    b->len += n;
}

void wire_put(struct wire_buf *b, const char *text)
{
    wire_put_bytes(b, text, strlen(text));
}

void wire_put_u32(struct wire_buf *b, uint32_t value)
{
    /* Ten digits hold the largest value, 4294967295. They are filled from the end: 307 lands in
       digits[7] to digits[9] and three bytes are written. The do loop makes 0 come out as one
       digit. */
    char digits[10];
    int i = sizeof(digits);
    do digits[--i] = '0' + value % 10; while (value /= 10);
    wire_put_bytes(b, digits + i, sizeof(digits) - i);
}

/* Quotes, backslashes and control bytes are escaped. Bytes from 0x80 up are copied unchanged, so
   the text has to be UTF-8 already for the result to be valid JSON. */
void wire_put_string(struct wire_buf *b, const char *text)
{
    static const char hex[] = "0123456789abcdef";
    const unsigned char *p;

    wire_put(b, "\"");
    for (p = (const unsigned char *)text; *p; p++)
    {
        if (*p == '"' || *p == '\\')
        {
            char escaped[2] = {'\\', (char)*p};
            wire_put_bytes(b, escaped, 2);
        }
        else if (*p < 0x20)
        {
            char escaped[6] = {'\\', 'u', '0', '0', hex[*p >> 4], hex[*p & 15]};
            wire_put_bytes(b, escaped, 6);
        }
        else
            wire_put_bytes(b, (const char *)p, 1);
    }
    wire_put(b, "\"");
}

/* The name is written without escaping, as are the names and keys below, so it must hold no
   quotes, backslashes or control characters. */
void wire_single(struct wire_buf *b, const char *name, uint32_t value)
{
    wire_put(b, "{\"");
    wire_put(b, name);
    wire_put(b, "\":");
    wire_put_u32(b, value);
    wire_put(b, "}");
}

/* Leaves two braces open for wire_end_struct to close. Since "h" is already written, each field
   can start with a comma: handle 1 and a field n of 5 end up as {"Name":{"h":1,"n":5}}. */
void wire_begin_struct(struct wire_buf *b, const char *name, uint32_t handle)
{
    wire_put(b, "{\"");
    wire_put(b, name);
    wire_put(b, "\":{\"h\":");
    wire_put_u32(b, handle);
}

void wire_field_u32(struct wire_buf *b, const char *key, uint32_t value)
{
    wire_put(b, ",\"");
    wire_put(b, key);
    wire_put(b, "\":");
    wire_put_u32(b, value);
}

void wire_field_bool(struct wire_buf *b, const char *key, int on)
{
    wire_put(b, ",\"");
    wire_put(b, key);
    wire_put(b, on ? "\":true" : "\":false");
}

void wire_end_struct(struct wire_buf *b)
{
    wire_put(b, "}}");
}

/* The unread part of the body, with end one past its last byte. The body needs no terminator,
   because the readers compare p with end before they read. */
struct cursor
{
    const char *p, *end;
};

static void skip_ws(struct cursor *c)
{
    while (c->p < c->end && (*c->p == ' ' || *c->p == '\t' || *c->p == '\n' || *c->p == '\r')) c->p++;
}

/* Consumes ch if it is the next character after white space. On a mismatch only the white space is
   gone, so the caller can try another character, as the comma loops do before they take the
   closing bracket. */
static int take(struct cursor *c, char ch)
{
    skip_ws(c);
    if (c->p >= c->end || *c->p != ch) return 0;
    c->p++;
    return 1;
}

static int peek(struct cursor *c, char ch)
{
    skip_ws(c);
    return c->p < c->end && *c->p == ch;
}

static int hex_digit(char ch)
{
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

/* Needs exactly four hex digits with no white space. Surrogates are not checked here; read_string
   pairs them. */
static int read_hex4(struct cursor *c, unsigned *value)
{
    int i;
    *value = 0;
    if (c->end - c->p < 4) return 0;
    for (i = 0; i < 4; i++)
    {
        int d = hex_digit(*c->p++);
        if (d < 0) return 0;
        *value = *value << 4 | d;
    }
    return 1;
}

/* Appends one byte if there is room, keeping one for the terminator; longer
 * text is cut, as D2XX's fixed-size fields are. */
static void out_byte(char *out, size_t cap, size_t *n, unsigned char byte)
{
    /* The count goes up even when the byte is dropped or out is NULL, so n ends as the full length
       of the text, not the stored one. */
    if (out && *n + 1 < cap) out[*n] = (char)byte;
    (*n)++;
}

/* Encodes one code point as one to four bytes: 0xe9 gives 0xc3 0xa9. */
static void out_utf8(char *out, size_t cap, size_t *n, unsigned cp)
{
    if (cp < 0x80) out_byte(out, cap, n, cp);
    else if (cp < 0x800)
    {
        out_byte(out, cap, n, 0xc0 | cp >> 6);
        out_byte(out, cap, n, 0x80 | (cp & 0x3f));
    }
    else if (cp < 0x10000)
    {
        out_byte(out, cap, n, 0xe0 | cp >> 12);
        out_byte(out, cap, n, 0x80 | (cp >> 6 & 0x3f));
        out_byte(out, cap, n, 0x80 | (cp & 0x3f));
    }
    else
    {
        out_byte(out, cap, n, 0xf0 | cp >> 18);
        out_byte(out, cap, n, 0x80 | (cp >> 12 & 0x3f));
        out_byte(out, cap, n, 0x80 | (cp >> 6 & 0x3f));
        out_byte(out, cap, n, 0x80 | (cp & 0x3f));
    }
}

/* Reads a JSON string into out (NUL-terminated, cut to cap - 1 bytes); out
 * may be NULL to skip it. */
static int read_string(struct cursor *c, char *out, size_t cap)
{
    size_t n = 0;

    if (!take(c, '"')) return 0;
    while (c->p < c->end && *c->p != '"')
    {
        unsigned char ch = (unsigned char)*c->p++;
        unsigned cp, low;

        if (ch < 0x20) return 0;
        if (ch != '\\')
        {
            out_byte(out, cap, &n, ch);
            continue;
        }
        if (c->p >= c->end) return 0;
        switch (*c->p++)
        {
        case '"': out_byte(out, cap, &n, '"'); break;
        case '\\': out_byte(out, cap, &n, '\\'); break;
        case '/': out_byte(out, cap, &n, '/'); break;
        case 'b': out_byte(out, cap, &n, '\b'); break;
        case 'f': out_byte(out, cap, &n, '\f'); break;
        case 'n': out_byte(out, cap, &n, '\n'); break;
        case 'r': out_byte(out, cap, &n, '\r'); break;
        case 't': out_byte(out, cap, &n, '\t'); break;
        case 'u':
            if (!read_hex4(c, &cp)) return 0;
            if (cp >= 0xd800 && cp < 0xdc00)
            {
                if (c->end - c->p < 2 || c->p[0] != '\\' || c->p[1] != 'u') return 0;
                c->p += 2;
                if (!read_hex4(c, &low) || low < 0xdc00 || low >= 0xe000) return 0;
                cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
            }
            else if (cp >= 0xdc00 && cp < 0xe000) return 0;
            out_utf8(out, cap, &n, cp);
            break;
        default:
            return 0;
        }
    }
    if (c->p >= c->end) return 0;
    c->p++;
    /* n may be past the array after a cut: 20 bytes read into a 16-byte field put the terminator
       at out[15]. */
    if (out && cap) out[n < cap ? n : cap - 1] = 0;
    return 1;
}

static int read_u32(struct cursor *c, uint32_t *value)
{
    uint64_t v = 0;
    const char *start;

    skip_ws(c);
    start = c->p;
    while (c->p < c->end && *c->p >= '0' && *c->p <= '9')
    {
        v = v * 10 + (uint64_t)(*c->p++ - '0');
        /* Checking after each digit keeps v far below the 64-bit limit, however long the run of
           digits is. */
        if (v > 0xffffffffu) return 0;
    }
    /* Refuses a value without digits, such as -1 or null, and leading zeros as in 007, while a
       single 0 passes. */
    if (c->p == start || (c->p - start > 1 && *start == '0')) return 0;
    /* Without this, 1.5 would be read as 1 with the rest left over. */
    if (c->p < c->end && (*c->p == '.' || *c->p == 'e' || *c->p == 'E')) return 0;
    *value = (uint32_t)v;
    return 1;
}

static int skip_value(struct cursor *c, int depth)
{
    if (depth > WIRE_MAX_DEPTH) return 0;
    skip_ws(c);
    if (c->p >= c->end) return 0;
    if (*c->p == '"') return read_string(c, NULL, 0);
    if (*c->p == '{' || *c->p == '[')
    {
        char close = *c->p == '{' ? '}' : ']';
        c->p++;
        /* An empty container is settled here because the loop demands a value each time round,
           which also refuses a trailing comma. */
        if (take(c, close)) return 1;
        do
        {
            if (close == '}' && (!read_string(c, NULL, 0) || !take(c, ':'))) return 0;
            if (!skip_value(c, depth + 1)) return 0;
        } while (take(c, ','));
        return take(c, close);
    }
    /* true, false, null or a number: the run of characters that can form one */
    {
        const char *start = c->p;
        while (c->p < c->end && strchr("truefalsn0123456789+-.eE", *c->p)) c->p++;
        return c->p > start;
    }
}

/* Walks an object, handing each key to `field`, which reads its value or
 * returns -1 to have it skipped. */
typedef int (*field_fn)(struct cursor *c, const char *key, void *target);

/* The callback returns 1 for a value read, 0 for a malformed one and -1 for an unknown key, in
   which case it must not have moved the cursor. Keys missing from the object leave their target
   fields unchanged, and a repeated key overwrites the earlier value. */
static int read_object(struct cursor *c, field_fn field, void *target)
{
    char key[32];

    if (!take(c, '{')) return 0;
    if (take(c, '}')) return 1;
    do
    {
        int done;
        /* A longer key is cut to 31 characters, which cannot match a known key because those are
           all shorter. */
        if (!read_string(c, key, sizeof(key)) || !take(c, ':')) return 0;
        done = field(c, key, target);
        if (done == 0) return 0;
        if (done < 0 && !skip_value(c, 1)) return 0;
    } while (take(c, ','));
    return take(c, '}');
}

static int device_field(struct cursor *c, const char *key, void *target)
{
    struct wire_device *d = target;

    if (!strcmp(key, "flags")) return read_u32(c, &d->flags);
    if (!strcmp(key, "dev_type")) return read_u32(c, &d->dev_type);
    if (!strcmp(key, "id")) return read_u32(c, &d->id);
    if (!strcmp(key, "loc_id")) return read_u32(c, &d->loc_id);
    if (!strcmp(key, "serial")) return read_string(c, d->serial, sizeof(d->serial));
    if (!strcmp(key, "description")) return read_string(c, d->description, sizeof(d->description));
    return -1;
}

static int read_data(struct cursor *c, struct wire_reply *r)
{
    uint32_t byte;

    r->data_len = 0;
    if (!take(c, '[')) return 0;
    if (take(c, ']')) return 1;
    do
    {
        /* Room is checked before the store, so a data_cap of 0 accepts only an empty array. */
        if (!read_u32(c, &byte) || byte > 255 || r->data_len >= r->data_cap) return 0;
        r->data[r->data_len++] = (uint8_t)byte;
    } while (take(c, ','));
    return take(c, ']');
}

static int reply_field(struct cursor *c, const char *key, void *target)
{
    /* Each entry must name a uint32_t member, because the value is written through a uint32_t
       pointer at that offset. */
    static const struct { const char *key; size_t offset; } numbers[] =
    {
        {"status", offsetof(struct wire_reply, status)},
        {"h", offsetof(struct wire_reply, h)},
        {"n", offsetof(struct wire_reply, n)},
        {"rx", offsetof(struct wire_reply, rx)},
        {"tx", offsetof(struct wire_reply, tx)},
        {"events", offsetof(struct wire_reply, events)},
        {"value", offsetof(struct wire_reply, value)},
        {"rx_seq", offsetof(struct wire_reply, rx_seq)},
        {"modem", offsetof(struct wire_reply, modem)},
    };
    struct wire_reply *r = target;
    size_t i;

    for (i = 0; i < sizeof(numbers) / sizeof(numbers[0]); i++)
        if (!strcmp(key, numbers[i].key)) return read_u32(c, (uint32_t *)((char *)r + numbers[i].offset));
    if (!strcmp(key, "data")) return read_data(c, r);
    if (!strcmp(key, "info")) return read_object(c, device_field, &r->info);
    return -1;
}

/* r->devices must be NULL or a heap block on entry, since it is passed to realloc. */
static int read_devices(struct cursor *c, struct wire_reply *r)
{
    size_t cap = 0;

    if (!take(c, '[')) return 0;
    if (take(c, ']')) return 1;
    do
    {
        if (r->device_count == cap)
        {
            struct wire_device *grown;
            cap = cap ? cap * 2 : 8;
            /* On failure the earlier array stays in r->devices, so the caller has to free it after
               a failed parse too. Capacity goes 8, 16, 32, so the ninth device causes the second
               allocation. */
            if (!(grown = realloc(r->devices, cap * sizeof(*grown)))) return 0;
            r->devices = grown;
        }
        /* realloc does not clear new memory, and keys the bridge leaves out would otherwise keep
           garbage. */
        memset(&r->devices[r->device_count], 0, sizeof(r->devices[0]));
        if (!read_object(c, device_field, &r->devices[r->device_count])) return 0;
        r->device_count++;
    } while (take(c, ','));
    return take(c, ']');
}

int wire_parse_reply(const char *body, size_t len, const char *name, struct wire_reply *r)
{
    struct cursor c = {body, body + len};
    char key[32];
    int ok;

    /* Only the two counts are reset. Number fields and info keep what the caller put there unless
       the reply carries them. */
    r->data_len = 0;
    r->device_count = 0;
    if (!take(&c, '{') || !read_string(&c, key, sizeof(key)) || strcmp(key, name) || !take(&c, ':'))
        return -1;
    /* Status holds a bare number, as in {"Status":0}, Devices an array, and every other case an
       object of fields. */
    if (!strcmp(name, "Status"))
        ok = read_u32(&c, &r->status);
    else if (!strcmp(name, "Devices"))
        ok = read_devices(&c, r);
    else
        ok = peek(&c, '{') && read_object(&c, reply_field, r);
    if (!ok || !take(&c, '}')) return -1;
    skip_ws(&c);
    /* Anything but white space after the closing brace makes the whole reply malformed. */
    return c.p == c.end ? 0 : -1;
}
