/*
 * The dialog records behind the request.* lines of protocol-golden.txt, for
 * the native writer tests and the client's Windows test program alike.
 */
#ifndef FD_GOLDEN_REQUESTS_H
#define FD_GOLDEN_REQUESTS_H

#include "cvn_fd_json.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The token of every golden request line. */
extern const char *const fd_golden_token;

/* The record for "request.<name>" with fd_golden_token, or NULL. */
const cvn_fd_request_view *fd_golden_request(const char *name);

#ifdef __cplusplus
}
#endif

#endif
