// JSON encoding of the bridge messages: externally tagged, compact, keys in
// declaration order. The bridge decodes requests and encodes replies; the
// client (tests, benchmarks) uses the converse pair.
#pragma once

#include <string>
#include <string_view>

#include "bridge_core/io.h"
#include "bridge_core/protocol.h"

namespace bridge_core {

// Bridge side.
std::string encode_response(const Response& response);
std::string encode_device_info(const DeviceInfo& info);
// Strict decoding of one request body. Errors are InvalidData with a message
// such as "missing field `wait_ms` at line 1 column 30".
IoResult<Request> decode_request(std::string_view body);
IoResult<OpenBy> decode_open_by(std::string_view body);

// Client side.
std::string encode_request(const Request& request);
IoResult<Response> decode_response(std::string_view body);

}  // namespace bridge_core
