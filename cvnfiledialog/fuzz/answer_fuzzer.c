/*
 * Feeds arbitrary bytes to the answer parser as the DLL does: exactly the
 * received bytes, no terminator (the copy lives in a block of its own size so
 * the address sanitizer sees any read past it).
 */
#include "cvn_fd_json.h"

#include <stdlib.h>
#include <string.h>

static void *alloc_zeroed(size_t bytes)
{
    return calloc(1, bytes);
}

static const cvn_fd_heap g_heap = {alloc_zeroed, realloc, free};

int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
    cvn_fd_answer answer;
    char *text = malloc(size ? size : 1);
    uint32_t i;
    int ok;

    if (!text)
        return 0;
    memcpy(text, data, size);
    memset(&answer, 0, sizeof(answer));
    ok = cvn_fd_parse_response_json(text, size, &g_heap, &answer);
    if (ok && (answer.status < 1 || answer.status > 3))
        abort();
    if (answer.count && !answer.paths)
        abort();
    for (i = 0; i < answer.count; i++) {
        if (!answer.paths[i])
            abort();
    }
    cvn_fd_answer_free(&answer, &g_heap);
    free(text);
    return 0;
}
