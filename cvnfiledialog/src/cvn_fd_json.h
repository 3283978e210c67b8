/*
 * The two lines of the file-dialog exchange as bytes: the request writer and
 * the answer parser, with the UTF-8 <-> UTF-16 conversions they need. Pure C
 * over buffers with no Windows header, so the DLL and the native tests and
 * fuzzer run the very same code.
 */
#ifndef CVN_FD_JSON_H
#define CVN_FD_JSON_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One UTF-16 code unit; WCHAR on Windows. */
typedef uint16_t cvn_fd_wchar;

/* One file type: the layout of COMDLG_FILTERSPEC. */
typedef struct cvn_fd_filter_spec {
    const cvn_fd_wchar *name;
    const cvn_fd_wchar *spec; /* patterns separated by ";" */
} cvn_fd_filter_spec;

/* What the request line is written from: the dialog's record plus the token
 * read from the environment. Every pointer may be NULL. */
typedef struct cvn_fd_request_view {
    const char *token;
    const char *kind;
    const cvn_fd_wchar *title;
    const cvn_fd_wchar *okLabel;
    const cvn_fd_wchar *fileName;
    const cvn_fd_wchar *defaultExt;
    const cvn_fd_wchar *initialDir;
    unsigned char allowMultiSelect;
    unsigned char promptOverwrite;
    unsigned char showHidden;
    const cvn_fd_filter_spec *filters;
    uint32_t filterCount;
    uint32_t filterIndex;
} cvn_fd_request_view;

/* Where the answer's paths and their array live: the process heap in the
 * DLL, because the dialog object takes them over and frees them there. */
typedef struct cvn_fd_heap {
    void *(*alloc_zeroed)(size_t bytes);
    void *(*resize)(void *block, size_t bytes); /* NULL on failure, block kept */
    void (*release)(void *block);
} cvn_fd_heap;

/* The parsed answer; the fields of cvn_dialog_response. */
typedef struct cvn_fd_answer {
    int32_t status; /* 1 ok, 2 cancelled, 3 any other text */
    cvn_fd_wchar **paths;
    uint32_t count;
    uint32_t filterIndex;
    unsigned char hasFilterIndex;
} cvn_fd_answer;

/* The growable byte buffer of the writer and of the answer's string reader;
 * zero-terminated after every append. Once an allocation failed every append
 * does nothing and the owner discards the text. */
typedef struct string_builder {
    char *data;
    size_t length;
    size_t capacity;
    unsigned char failed;
} string_builder;

void cvn_fd_sb_append(string_builder *sb, const char *bytes, size_t count);
void cvn_fd_sb_free(string_builder *sb);

/* The whole request line, line feed included, in a builder the caller frees;
 * returns 0 (and frees) when memory ran out on the way. */
int cvn_fd_build_request_line(const cvn_fd_request_view *request, string_builder *line);

/* Parses the received answer (exactly `length` bytes) into `answer`, which
 * must start zeroed. Returns nonzero on success. On failure the paths read so
 * far stay in `answer` for the caller to free. */
int cvn_fd_parse_response_json(const char *text, size_t length, const cvn_fd_heap *heap, cvn_fd_answer *answer);
/* Frees the answer's paths and array from `heap`; keeps status and index. */
void cvn_fd_answer_free(cvn_fd_answer *answer, const cvn_fd_heap *heap);

/* The 1-based file-type index the answer selects among `filterCount` types:
 * the answer's index plus 1, kept within 1..filterCount; `fallback` (at
 * least 1) when the answer has no index or there are no file types. */
uint32_t cvn_fd_type_index(unsigned char hasIndex, uint32_t index, uint32_t filterCount, uint32_t fallback);

/* UTF-16 -> UTF-8 into a zero-terminated malloc'd text; an unpaired surrogate
 * becomes U+FFFD, as the system conversion (code page 65001, no flags) does.
 * Returns NULL when memory runs out. */
char *cvn_fd_utf16_to_utf8(const cvn_fd_wchar *text, size_t *length);
/* UTF-8 -> zero-terminated UTF-16 on `heap`; every ill-formed sequence
 * becomes one U+FFFD, as the system conversion does. NULL when out of
 * memory. */
cvn_fd_wchar *cvn_fd_utf8_to_utf16(const char *text, size_t length, const cvn_fd_heap *heap);

#ifdef __cplusplus
}
#endif

#endif
