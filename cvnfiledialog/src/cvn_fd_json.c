/*
 * Request writer and answer parser of the file-dialog exchange. The writer
 * escapes byte by byte so the host's decoder sees exactly the dialog's text;
 * the parser reads only what the DLL needs and skips everything else, so the
 * host may add members without breaking older DLLs.
 */
#include "cvn_fd_json.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Turns a dialog request into one JSON line, and a JSON answer into a status, a filter index and
   UTF-16 paths. Both directions collect text in a string_builder whose failure flag sticks, so the
   writer checks it once at the end and the string reader when a string closes. The parser is
   recursive descent over a json_reader cursor, its steps returning 0 on malformed input. Paths are
   gathered as UTF-8, then converted onto the caller's heap, so they must be released through that
   heap; temporary text uses malloc and free. */
#define SB_FIRST_CAPACITY 512
/* Nested unknown values are skipped recursively; the host sends none at all,
 * so this only keeps a hostile answer from exhausting the worker's stack. */
#define JP_MAX_DEPTH 64
/* Must not be zero, because append_path grows the array by doubling. */
#define PATHS_FIRST_CAPACITY 4

/* --- string builder ---------------------------------------------------- */

void cvn_fd_sb_append(string_builder *sb, const char *bytes, size_t count)
{
    size_t need, capacity;
    char *grown;

    if (sb->failed)
        return;
    /* Tests by subtraction, so that `need` below, which includes the terminating zero, cannot wrap
       around to a small number. */
    if (count > (size_t)-1 - sb->length - 1) {
        sb->failed = 1;
        return;
    }
    need = sb->length + count + 1;
    if (need > sb->capacity) {
        /* Doubling keeps the total copying proportional to the text. A first append of 600 bytes
           needs 601, so 512 becomes 1024. */
        capacity = sb->capacity ? sb->capacity * 2 : SB_FIRST_CAPACITY;
        while (capacity < need) {
            if (capacity > (size_t)-1 / 2) {
                sb->failed = 1;
                return;
            }
            capacity *= 2;
        }
        /* The result goes to a separate pointer because a failed realloc leaves the old block
           allocated; `data` must still point to it for cvn_fd_sb_free. */
        grown = realloc(sb->data, capacity);
        if (!grown) {
            sb->failed = 1;
            return;
        }
        sb->data = grown;
        sb->capacity = capacity;
    }
    if (count)
        memcpy(sb->data + sb->length, bytes, count);
    sb->length += count;
    sb->data[sb->length] = 0;
}

void cvn_fd_sb_free(string_builder *sb)
{
    free(sb->data);
    /* Clearing the whole record also resets `failed`, so the builder can be used again and a
       second free does nothing. */
    memset(sb, 0, sizeof(*sb));
}

static void sb_append_text(string_builder *sb, const char *text)
{
    cvn_fd_sb_append(sb, text, strlen(text));
}

static void sb_append_byte(string_builder *sb, char byte)
{
    cvn_fd_sb_append(sb, &byte, 1);
}

/* --- UTF-8 <-> UTF-16 ----------------------------------------------------- */

static int is_high_surrogate(uint32_t unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

static int is_low_surrogate(uint32_t unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

/* Writes one code point as UTF-8 into `out` (room for 4) and returns the
 * byte count; surrogate values get their own three bytes. */
static size_t encode_utf8(uint32_t cp, char *out)
{
    /* Each branch puts the top bits in the lead byte and six bits in each byte after it. U+20AC
       takes the three-byte branch and becomes E2 82 AC. */
    if (cp <= 0x7F) {
        out[0] = (char)cp;
        return 1;
    }
    if (cp <= 0x7FF) {
        out[0] = (char)(0xC0 | (cp >> 6));
        out[1] = (char)(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp <= 0xFFFF) {
        out[0] = (char)(0xE0 | (cp >> 12));
        out[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
        out[2] = (char)(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = (char)(0xF0 | (cp >> 18));
    out[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
    out[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
    out[3] = (char)(0x80 | (cp & 0x3F));
    return 4;
}

/* The code point at text[*i], advancing *i; an unpaired surrogate reads as
 * U+FFFD. */
static uint32_t next_utf16(const cvn_fd_wchar *text, size_t *i)
{
    uint32_t unit = text[(*i)++];

    /* Looking one unit ahead stays inside the text: after a high surrogate there is at least the
       terminating zero, which is no low surrogate. D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
       U+1F600. */
    if (is_high_surrogate(unit) && is_low_surrogate(text[*i]))
        return 0x10000 + ((unit - 0xD800) << 10) + (text[(*i)++] - 0xDC00);
    if (is_high_surrogate(unit) || is_low_surrogate(unit))
        return 0xFFFD;
    return unit;
}

char *cvn_fd_utf16_to_utf8(const cvn_fd_wchar *text, size_t *length)
{
    char scratch[4], *out;
    size_t i = 0, bytes = 0;

    /* The first pass only measures, encoding into `scratch`; the second writes. Both must decode
       the text in the same way, or the buffer size would no longer match what is written. */
    while (text[i])
        bytes += encode_utf8(next_utf16(text, &i), scratch);
    out = malloc(bytes + 1);
    if (!out)
        return NULL;
    bytes = 0;
    i = 0;
    while (text[i])
        bytes += encode_utf8(next_utf16(text, &i), out + bytes);
    out[bytes] = 0;
    if (length)
        *length = bytes;
    return out;
}

/* The code point of the well-formed UTF-8 sequence at text[*i], advancing
 * past it; on an ill-formed one, U+FFFD for its maximal leading part. */
static uint32_t next_utf8(const unsigned char *text, size_t length, size_t *i)
{
    /* The caller must ensure *i < length. At least this byte is consumed, so a loop over the text
       moves forward even on ill-formed input. */
    unsigned char lead = text[(*i)++];
    unsigned char low = 0x80, high = 0xBF;
    uint32_t cp;
    int more;

    if (lead < 0x80)
        return lead;
    if (lead >= 0xC2 && lead <= 0xDF) {
        more = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        more = 2;
        cp = lead & 0x0F;
        /* The narrowed ranges apply to the second byte: E0 and F0 exclude overlong forms, ED
           excludes the surrogates D800 to DFFF, and F4 excludes values above U+10FFFF. */
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        more = 3;
        cp = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        /* Covers stray continuation bytes, C0 and C1, which could only start overlong forms, and
           F5 to FF, which start nothing valid. */
        return 0xFFFD;
    }
    while (more--) {
        /* The byte that does not fit is left unread and starts the next sequence, so E2 82 41
           reads as U+FFFD followed by "A". */
        if (*i >= length || text[*i] < low || text[*i] > high)
            return 0xFFFD;
        cp = (cp << 6) | (text[(*i)++] & 0x3F);
        low = 0x80;
        high = 0xBF;
    }
    return cp;
}

cvn_fd_wchar *cvn_fd_utf8_to_utf16(const char *text, size_t length, const cvn_fd_heap *heap)
{
    const unsigned char *bytes = (const unsigned char *)text;
    cvn_fd_wchar *out;
    size_t i = 0, units = 0;
    uint32_t cp;

    /* No sequence yields more units than it has bytes. */
    if (length > ((size_t)-1) / sizeof(cvn_fd_wchar) - 1)
        return NULL;
    /* Sized from the bytes without a measuring pass; the one extra unit is for the terminator.
       Pure ASCII fills the buffer, other text leaves some of it unused. */
    out = heap->alloc_zeroed((length + 1) * sizeof(cvn_fd_wchar));
    if (!out)
        return NULL;
    while (i < length) {
        cp = next_utf8(bytes, length, &i);
        /* Splits the 20 bits above 0x10000 into two halves: for U+1F600, 0xF600 gives 0x3D and
           0x200, hence D83D DE00. Four bytes were read for these two units. */
        if (cp >= 0x10000) {
            out[units++] = (cvn_fd_wchar)(0xD800 + ((cp - 0x10000) >> 10));
            out[units++] = (cvn_fd_wchar)(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out[units++] = (cvn_fd_wchar)cp;
        }
    }
    out[units] = 0;
    return out;
}

/* --- request writer ------------------------------------------------------ */

/* A zero-terminated UTF-8 text as a JSON string, escaped byte by byte. */
static void sb_append_json_utf8(string_builder *sb, const char *text)
{
    char escape[8];
    const unsigned char *p;

    sb_append_byte(sb, '"');
    for (p = (const unsigned char *)text; *p; p++) {
        switch (*p) {
        case '"': sb_append_text(sb, "\\\""); break;
        case '\\': sb_append_text(sb, "\\\\"); break;
        case '\b': sb_append_text(sb, "\\b"); break;
        case '\f': sb_append_text(sb, "\\f"); break;
        case '\n': sb_append_text(sb, "\\n"); break;
        case '\r': sb_append_text(sb, "\\r"); break;
        case '\t': sb_append_text(sb, "\\t"); break;
        default:
            if (*p < 0x20) {
                snprintf(escape, sizeof(escape), "\\u%04x", *p);
                sb_append_text(sb, escape);
            } else {
                sb_append_byte(sb, (char)*p);
            }
        }
    }
    sb_append_byte(sb, '"');
}

/* A wide string as a JSON string; `absent` (null, or "" where the host
 * needs a string) when there is none or its conversion fails. */
static void sb_append_json_wstr(string_builder *sb, const cvn_fd_wchar *text, const char *absent)
{
    char *utf8;

    if (!text || !(utf8 = cvn_fd_utf16_to_utf8(text, NULL))) {
        sb_append_text(sb, absent);
        return;
    }
    sb_append_json_utf8(sb, utf8);
    free(utf8);
}

static int is_blank(char c)
{
    return c == ' ' || c == '\t';
}

/* The patterns of one Windows pattern list as JSON strings: split at ";",
 * trimmed of blanks and tabs, empty pieces dropped. */
static void sb_append_specs(string_builder *sb, const cvn_fd_wchar *spec)
{
    static const cvn_fd_wchar all_files[] = {'*', '.', '*', 0};
    char *utf8, *piece, *end, *next;
    int first = 1;

    sb_append_byte(sb, '[');
    /* A missing pattern list counts as "*.*", while an empty one gives an empty array. If the
       conversion fails, `utf8` is NULL, the loop is skipped, and the array is empty too. */
    utf8 = cvn_fd_utf16_to_utf8(spec ? spec : all_files, NULL);
    for (piece = utf8; piece; piece = next) {
        /* Works in place on the UTF-8 copy: "*.txt; *.log ;" yields "*.txt" and "*.log". Searching
           for ";" by bytes cannot hit the middle of a character, since all bytes of a multibyte
           sequence are 0x80 or above. */
        end = strchr(piece, ';');
        /* Must be taken before the separator is overwritten and before `end` moves back during
           trimming. */
        next = end ? end + 1 : NULL;
        if (!end)
            end = piece + strlen(piece);
        *end = 0;
        while (is_blank(*piece))
            piece++;
        while (end > piece && is_blank(end[-1]))
            *--end = 0;
        if (!*piece)
            continue;
        /* The comma depends on what was written, not on the position in the list, so dropped empty
           pieces leave no stray commas. */
        if (!first)
            sb_append_byte(sb, ',');
        sb_append_json_utf8(sb, piece);
        first = 0;
    }
    free(utf8);
    sb_append_byte(sb, ']');
}

/* The key arrives with its comma, quotes and colon already in place and is copied unescaped, so
   pass only literals that are valid JSON as they stand. */
static void sb_append_member(string_builder *sb, const char *key_and_colon, const cvn_fd_wchar *text)
{
    sb_append_text(sb, key_and_colon);
    sb_append_json_wstr(sb, text, "null");
}

static void sb_append_flag(string_builder *sb, const char *key_and_colon, unsigned char flag)
{
    sb_append_text(sb, key_and_colon);
    sb_append_text(sb, flag ? "true" : "false");
}

int cvn_fd_build_request_line(const cvn_fd_request_view *request, string_builder *line)
{
    char tail[32];
    uint32_t i;

    /* Starts the builder afresh without freeing it, so `line` may be uninitialised, but text it
       already owned would leak. */
    memset(line, 0, sizeof(*line));
    sb_append_text(line, "{\"token\":");
    sb_append_json_utf8(line, request->token ? request->token : "");
    sb_append_text(line, ",\"kind\":");
    sb_append_json_utf8(line, request->kind ? request->kind : "open");
    sb_append_member(line, ",\"title\":", request->title);
    sb_append_member(line, ",\"okLabel\":", request->okLabel);
    sb_append_member(line, ",\"fileName\":", request->fileName);
    sb_append_member(line, ",\"defaultExt\":", request->defaultExt);
    sb_append_member(line, ",\"initialDir\":", request->initialDir);
    sb_append_flag(line, ",\"allowMultiSelect\":", request->allowMultiSelect);
    sb_append_flag(line, ",\"promptOverwrite\":", request->promptOverwrite);
    sb_append_flag(line, ",\"showHidden\":", request->showHidden);
    sb_append_text(line, ",\"filters\":[");
    /* A NULL array counts as no filters, whatever filterCount says. */
    for (i = 0; request->filters && i < request->filterCount; i++) {
        if (i)
            sb_append_byte(line, ',');
        /* The host refuses a null name, so a name that cannot be converted
         * goes out empty rather than sinking the whole dialog. */
        sb_append_text(line, "{\"name\":");
        sb_append_json_wstr(line, request->filters[i].name, "\"\"");
        sb_append_text(line, ",\"specs\":");
        sb_append_specs(line, request->filters[i].spec);
        sb_append_byte(line, '}');
    }
    /* The longest tail, with a ten-digit index, takes 28 characters and a zero, within the 32 of
       `tail`. Its line feed is the only raw one in the line, because those inside texts are
       escaped, so it can mark the end of the request. */
    snprintf(tail, sizeof(tail), "],\"filterIndex\":%u}\n", (unsigned)request->filterIndex);
    sb_append_text(line, tail);
    /* One check covers every append above, since a failed builder ignores later ones and keeps its
       flag. */
    if (line->failed) {
        cvn_fd_sb_free(line);
        return 0;
    }
    return 1;
}

/* --- answer parser ------------------------------------------------------- */

typedef struct json_reader {
    /* The next unread byte. The text need not be zero-terminated, so compare with `end` before
       every read. */
    const char *p;
    const char *end;
} json_reader;

static void jp_skip_ws(json_reader *r)
{
    while (r->p < r->end && (*r->p == ' ' || *r->p == '\t' || *r->p == '\n' || *r->p == '\r'))
        r->p++;
}

static int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* The four hex digits at `p` (at least four bytes before `end`), or -1. */
static long jp_read_hex4(const char *p, const char *end)
{
    long value = 0;
    int i, digit;

    if (end - p < 4)
        return -1;
    for (i = 0; i < 4; i++) {
        if ((digit = hex_digit(p[i])) < 0)
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

static void sb_append_code_point(string_builder *sb, uint32_t cp)
{
    char bytes[4];

    if (sb)
        cvn_fd_sb_append(sb, bytes, encode_utf8(cp, bytes));
}

/* Reads one JSON string into `out` (NULL: read and discard). Returns 0 on a
 * malformed string or when `out` could not grow. */
static int jp_parse_string(json_reader *r, string_builder *out)
{
    long cp, low;
    char c;

    jp_skip_ws(r);
    if (r->p >= r->end || *r->p != '"')
        return 0;
    r->p++;
    /* Makes the builder allocate, so `data` is not NULL after a successful parse; text_is and
       append_path pass it on without a check. */
    if (out)
        cvn_fd_sb_append(out, "", 0); /* an empty string is still a text */
    for (;;) {
        if (r->p >= r->end)
            return 0;
        c = *r->p++;
        if (c == '"')
            return !(out && out->failed);
        if (c != '\\') {
            /* Bytes are copied without checking that they are well-formed UTF-8; for paths, the
               later conversion replaces bad sequences. */
            if (out)
                cvn_fd_sb_append(out, &c, 1);
            continue;
        }
        if (r->p >= r->end)
            return 0;
        c = *r->p++;
        switch (c) {
        case 'b': c = '\b'; break;
        case 'f': c = '\f'; break;
        case 'n': c = '\n'; break;
        case 'r': c = '\r'; break;
        case 't': c = '\t'; break;
        case 'u':
            if ((cp = jp_read_hex4(r->p, r->end)) < 0)
                return 0;
            r->p += 4;
            /* A path is a zero-terminated text on the Windows side; a zero
             * inside one would silently cut it. */
            if (cp == 0)
                return 0;
            /* The second escape is consumed only if it completes a pair. Otherwise the cursor
               stays on its backslash and the next round reads it as an escape of its own. */
            if (is_high_surrogate((uint32_t)cp) && r->end - r->p >= 6 && r->p[0] == '\\' && r->p[1] == 'u'
                && (low = jp_read_hex4(r->p + 2, r->end)) >= 0 && is_low_surrogate((uint32_t)low)) {
                r->p += 6;
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            sb_append_code_point(out, (uint32_t)cp);
            continue;
        default: break; /* the quotation mark, solidus, backslash and any other */
        }
        if (out)
            cvn_fd_sb_append(out, &c, 1);
    }
}

/* Moves past one value of any kind and stores nothing. Strings still go through jp_parse_string,
   so a bad escape in an ignored member fails the whole answer. */
static int jp_skip_value(json_reader *r, int depth)
{
    char close;

    jp_skip_ws(r);
    if (r->p >= r->end)
        return 0;
    if (*r->p == '"')
        return jp_parse_string(r, NULL);
    if (*r->p == '[' || *r->p == '{') {
        /* Callers start at depth 0, so 64 nested containers are accepted and the 65th is refused. */
        if (depth >= JP_MAX_DEPTH)
            return 0;
        close = *r->p == '[' ? ']' : '}';
        r->p++;
        jp_skip_ws(r);
        if (r->p < r->end && *r->p == close) {
            r->p++;
            return 1;
        }
        for (;;) {
            /* Objects and arrays share this loop; an object merely has a key and a colon to get
               past before each value. */
            if (close == '}') {
                if (!jp_parse_string(r, NULL))
                    return 0;
                jp_skip_ws(r);
                if (r->p >= r->end || *r->p != ':')
                    return 0;
                r->p++;
            }
            if (!jp_skip_value(r, depth + 1))
                return 0;
            jp_skip_ws(r);
            if (r->p >= r->end)
                return 0;
            if (*r->p == close) {
                r->p++;
                return 1;
            }
            if (*r->p != ',')
                return 0;
            r->p++;
        }
    }
    /* Numbers and words such as true or null are passed over up to the next delimiter without
       checking their spelling. */
    while (r->p < r->end && *r->p != ',' && *r->p != ']' && *r->p != '}' && *r->p != ' ' && *r->p != '\t'
           && *r->p != '\n' && *r->p != '\r')
        r->p++;
    return 1;
}

static int text_is(const string_builder *sb, const char *text)
{
    size_t length = strlen(text);

    /* Exact and case-sensitive; comparing lengths first keeps memcmp within the builder's text. */
    return sb->length == length && memcmp(sb->data, text, length) == 0;
}

static int append_path(cvn_fd_answer *answer, uint32_t *capacity, const string_builder *utf8,
                       const cvn_fd_heap *heap)
{
    cvn_fd_wchar **grown, *path;

    if (answer->count == *capacity) {
        /* Guards both the doubled 32-bit count and the byte size computed from it. The capacity
           goes from 4 to 8 to 16. */
        if (*capacity > UINT32_MAX / 2 || (size_t)*capacity * 2 > ((size_t)-1) / sizeof(*grown))
            return 0;
        /* On failure the old array stays in `answer` with its count, so cvn_fd_answer_free can
           still release it. */
        grown = heap->resize(answer->paths, (size_t)*capacity * 2 * sizeof(*grown));
        if (!grown)
            return 0;
        answer->paths = grown;
        *capacity *= 2;
    }
    /* A path that cannot be converted is left out, not fatal. */
    path = cvn_fd_utf8_to_utf16(utf8->data, utf8->length, heap);
    if (path)
        answer->paths[answer->count++] = path;
    /* Also reached when the conversion failed, so `count` covers only entries that are not NULL. */
    return 1;
}

static int jp_parse_paths(json_reader *r, const cvn_fd_heap *heap, cvn_fd_answer *answer, uint32_t *capacity)
{
    string_builder element;
    int ok;

    /* The caller has already checked that the cursor stands on the bracket. */
    r->p++; /* "[" */
    jp_skip_ws(r);
    /* An empty list allocates nothing, so a successful answer may have `paths` NULL and `count` 0. */
    if (r->p < r->end && *r->p == ']') {
        r->p++;
        return 1;
    }
    /* A repeated "paths" member adds to the first one's array. */
    if (!answer->paths) {
        answer->paths = heap->alloc_zeroed(PATHS_FIRST_CAPACITY * sizeof(*answer->paths));
        if (!answer->paths)
            return 0;
        *capacity = PATHS_FIRST_CAPACITY;
    }
    for (;;) {
        jp_skip_ws(r);
        /* Unlike unknown members, which may hold anything, this list accepts only strings; a
           number or null in it fails the answer. */
        if (r->p >= r->end || *r->p != '"')
            return 0;
        memset(&element, 0, sizeof(element));
        ok = jp_parse_string(r, &element) && append_path(answer, capacity, &element, heap);
        /* Freed before `ok` is tested, because a string that failed halfway may already own
           memory. */
        cvn_fd_sb_free(&element);
        if (!ok)
            return 0;
        jp_skip_ws(r);
        if (r->p >= r->end)
            return 0;
        if (*r->p == ']') {
            r->p++;
            return 1;
        }
        if (*r->p != ',')
            return 0;
        r->p++;
    }
}

static int jp_parse_member_value(json_reader *r, const string_builder *key, const cvn_fd_heap *heap,
                                 cvn_fd_answer *answer, uint32_t *capacity, int *has_status)
{
    string_builder value;
    uint32_t index = 0;

    if (text_is(key, "status")) {
        /* A status that is not a string fails the answer, whereas "filterIndex" or "paths" of an
           unexpected type is skipped like an unknown member. */
        if (r->p >= r->end || *r->p != '"')
            return 0;
        memset(&value, 0, sizeof(value));
        if (!jp_parse_string(r, &value)) {
            cvn_fd_sb_free(&value);
            return 0;
        }
        /* The match is exact, so "OK" in capitals counts as 3. If the member is repeated, the last
           one wins. */
        answer->status = text_is(&value, "ok") ? 1 : text_is(&value, "cancelled") ? 2 : 3;
        cvn_fd_sb_free(&value);
        *has_status = 1;
        return 1;
    }
    if (text_is(key, "filterIndex") && r->p < r->end && *r->p >= '0' && *r->p <= '9') {
        /* Wraps silently like the reader it replaces; the dialog object
         * range-checks the index before it uses it. */
        while (r->p < r->end && *r->p >= '0' && *r->p <= '9')
            index = index * 10 + (uint32_t)(*r->p++ - '0');
        answer->filterIndex = index;
        answer->hasFilterIndex = 1;
        return 1;
    }
    if (text_is(key, "paths") && r->p < r->end && *r->p == '[')
        return jp_parse_paths(r, heap, answer, capacity);
    return jp_skip_value(r, 0);
}

static int parse_response_json(json_reader *r, const cvn_fd_heap *heap, cvn_fd_answer *answer)
{
    string_builder key;
    /* Lives here rather than in jp_parse_paths so that a repeated "paths" member still knows the
       size of the array it adds to. */
    uint32_t capacity = 0;
    int has_status = 0, ok;

    jp_skip_ws(r);
    if (r->p >= r->end || *r->p != '{')
        return 0;
    r->p++;
    jp_skip_ws(r);
    /* An object without members has no status, so it is refused at once. */
    if (r->p >= r->end || *r->p == '}')
        return 0;
    for (;;) {
        memset(&key, 0, sizeof(key));
        /* The steps are chained through `ok` so that success and failure both pass the one place
           where the key is freed. */
        ok = jp_parse_string(r, &key);
        if (ok) {
            jp_skip_ws(r);
            ok = r->p < r->end && *r->p == ':';
        }
        if (ok) {
            r->p++;
            jp_skip_ws(r);
            ok = jp_parse_member_value(r, &key, heap, answer, &capacity, &has_status);
        }
        cvn_fd_sb_free(&key);
        if (!ok)
            return 0;
        jp_skip_ws(r);
        if (r->p >= r->end)
            return 0;
        /* Only an answer that named a status succeeds. Whatever follows the closing brace, such as
           a line feed, is not examined. */
        if (*r->p == '}')
            return has_status;
        if (*r->p != ',')
            return 0;
        r->p++;
        /* An answer cut right after a comma still counts as what it holds. */
        if (r->p == r->end)
            return has_status;
    }
}

/* Go by the return value, not by answer->status: an answer cut off after "status":"ok" returns 0
   although the status already reads 1. */
int cvn_fd_parse_response_json(const char *text, size_t length, const cvn_fd_heap *heap, cvn_fd_answer *answer)
{
    json_reader reader;

    reader.p = text;
    reader.end = text + length;
    return parse_response_json(&reader, heap, answer);
}

void cvn_fd_answer_free(cvn_fd_answer *answer, const cvn_fd_heap *heap)
{
    uint32_t i;

    if (!answer)
        return;
    for (i = 0; answer->paths && i < answer->count; i++)
        heap->release(answer->paths[i]);
    if (answer->paths)
        heap->release(answer->paths);
    /* Clearing the pointer and the count makes a second call harmless and leaves no dangling paths
       behind. */
    answer->paths = NULL;
    answer->count = 0;
}

uint32_t cvn_fd_type_index(unsigned char hasIndex, uint32_t index, uint32_t filterCount, uint32_t fallback)
{
    if (!hasIndex || filterCount == 0)
        return fallback ? fallback : 1;
    /* With three types, index 0 gives 1 and index 7 gives 3. The addition cannot overflow, since
       `index` is below filterCount there. */
    return index < filterCount ? index + 1 : filterCount;
}
