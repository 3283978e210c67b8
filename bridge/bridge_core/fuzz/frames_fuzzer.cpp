// Feeds arbitrary bytes to the frame reader (as a hello with its small cap,
// and as a later frame) and straight to the request decoder. A request that
// decodes must survive an encode/decode round trip unchanged, and the direct
// byte-array paths must agree with the general ones on every body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bridge_core/codec.h"
#include "bridge_core/codec_detail.h"
#include "bridge_core/frame.h"

using namespace bridge_core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    MemoryReader reader(data, size);
    (void)read_frame_limited(reader, MAX_HELLO_BYTES);
  }
  {
    MemoryReader reader(data, size);
    while (read_frame_limited(reader, MAX_FRAME_BYTES).ok()) {
    }
  }
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  IoResult<Request> request = decode_request(body);
  IoResult<Request> general = detail::general_decode_request(body);
  if (request.ok() != general.ok()) std::abort();
  if (request.ok()) {
    if (!(request.value() == general.value())) std::abort();
    const std::string text = encode_request(request.value());
    if (text != detail::general_encode_request(request.value())) std::abort();
    IoResult<Request> again = decode_request(text);
    if (!again.ok() || !(again.value() == request.value())) std::abort();
  } else if (request.error().message != general.error().message) {
    std::abort();
  }
  IoResult<Response> reply = decode_response(body);
  IoResult<Response> general_reply = detail::general_decode_response(body);
  if (reply.ok() != general_reply.ok()) std::abort();
  if (reply.ok() && !(reply.value() == general_reply.value())) std::abort();
  return 0;
}
