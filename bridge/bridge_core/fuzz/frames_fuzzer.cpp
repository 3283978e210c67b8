// Feeds arbitrary bytes to the frame reader (as a hello with its small cap,
// and as a later frame) and straight to the request decoder. A request that
// decodes must survive an encode/decode round trip unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bridge_core/codec.h"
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
  if (request.ok()) {
    IoResult<Request> again = decode_request(encode_request(request.value()));
    if (!again.ok() || !(again.value() == request.value())) std::abort();
  }
  return 0;
}
