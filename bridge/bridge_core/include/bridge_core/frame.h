// Frames: a 32-bit little-endian body length, then a JSON body.
#pragma once

#include <cstdint>
#include <string>

#include "bridge_core/codec.h"
#include "bridge_core/io.h"
#include "bridge_core/protocol.h"

namespace bridge_core {

// Encodes the reply and sends header and body with one write-all call. A body
// over MAX_FRAME_BYTES is "frame too large" and nothing is sent.
IoResult<void> write_frame(ByteWriter& stream, const Response& response);

// Reads one frame of at most `cap` body bytes and decodes it as a Request. The
// length is checked against the cap before any body buffer is allocated, and
// the buffer grows as the body arrives rather than at the declared length.
IoResult<Request> read_frame_limited(ByteReader& reader, uint32_t cap);

// The raw body of one frame, with the same cap rule.
IoResult<std::string> read_frame_body(ByteReader& reader, uint32_t cap);
// Sends `body` as one frame (no cap check beyond 32 bits; clients use it to
// send deliberately oversized or malformed frames too).
IoResult<void> write_frame_body(ByteWriter& stream, std::string_view body);

// Client side.
IoResult<void> write_request_frame(ByteWriter& stream, const Request& request);
IoResult<Response> read_response_frame(ByteReader& reader, uint32_t cap = MAX_FRAME_BYTES);

}  // namespace bridge_core
