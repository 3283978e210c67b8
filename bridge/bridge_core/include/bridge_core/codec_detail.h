// Inside the codec. Byte arrays (the data of Write and Data, 64 KiB per bulk
// piece) are written and read straight from their text; every other value goes
// through the general paths below, which the direct ones must agree with byte
// for byte and input for input. Tests compare the two; the bridge and its
// clients use codec.h and frame.h.
#pragma once

#include <string>
#include <string_view>

#include "bridge_core/io.h"
#include "bridge_core/protocol.h"

namespace bridge_core::detail {

// Append the compact encoding to `out`, so a frame can be built in one buffer.
void append_response(std::string& out, const Response& response);
void append_request(std::string& out, const Request& request);

// The general paths: a document tree for every encoding and for the client's
// reply decoding, and the value-by-value request decoder for byte arrays.
std::string general_encode_response(const Response& response);
std::string general_encode_request(const Request& request);
IoResult<Request> general_decode_request(std::string_view body);
IoResult<Response> general_decode_response(std::string_view body);

}  // namespace bridge_core::detail
