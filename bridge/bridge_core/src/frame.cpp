#include "bridge_core/frame.h"

#include <algorithm>
#include <string>

#include "bridge_core/codec_detail.h"

namespace bridge_core {
namespace {

// The first piece of a body, as large as the largest hello.
constexpr size_t kFirstBodyBytes = MAX_HELLO_BYTES;

std::string with_header(std::string_view body) {
  const auto n = static_cast<uint32_t>(body.size());
  std::string buf;
  buf.reserve(body.size() + 4);
  buf.push_back(static_cast<char>(n & 0xFF));
  buf.push_back(static_cast<char>((n >> 8) & 0xFF));
  buf.push_back(static_cast<char>((n >> 16) & 0xFF));
  buf.push_back(static_cast<char>((n >> 24) & 0xFF));
  buf.append(body);
  return buf;
}

// Encodes after a 4-byte gap in one buffer and fills the header in last, so a
// bulk body is not copied a second time to put the header in front of it.
template <class Message>
IoResult<void> send_message(ByteWriter& stream, const Message& message,
                            void (*append)(std::string&, const Message&)) {
  std::string buf(4, '\0');
  append(buf, message);
  const size_t n = buf.size() - 4;
  if (n > MAX_FRAME_BYTES) return IoError::invalid_data("frame too large");
  for (int i = 0; i < 4; ++i) buf[static_cast<size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return stream.write_all(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
}

}  // namespace

IoResult<std::string> read_frame_body(ByteReader& reader, uint32_t cap) {
  uint8_t header[4];
  if (IoResult<void> r = read_exact(reader, header, sizeof header); !r) return r.error();
  const uint32_t n = uint32_t(header[0]) | uint32_t(header[1]) << 8 | uint32_t(header[2]) << 16 |
                     uint32_t(header[3]) << 24;
  // Checked before the body buffer exists: a peer cannot make us allocate past the cap.
  if (n > cap) {
    return IoError::invalid_data("frame too large: " + std::to_string(n) + " bytes (cap " +
                                 std::to_string(cap) + ")");
  }
  // The buffer grows with the bytes that arrive, at most doubling what came
  // so far: a peer that only declares a large body holds a few KiB, not the
  // declared length.
  std::string body;
  size_t have = 0;
  while (have < n) {
    const size_t next = std::min<size_t>(n, std::max(kFirstBodyBytes, have * 2));
    body.resize(next);
    if (IoResult<void> r = read_exact(reader, reinterpret_cast<uint8_t*>(body.data() + have), next - have); !r) {
      return r.error();
    }
    have = next;
  }
  return body;
}

IoResult<Request> read_frame_limited(ByteReader& reader, uint32_t cap) {
  IoResult<std::string> body = read_frame_body(reader, cap);
  if (!body) return body.error();
  return decode_request(body.value());
}

IoResult<void> write_frame(ByteWriter& stream, const Response& response) {
  return send_message(stream, response, &detail::append_response);
}

IoResult<void> write_frame_body(ByteWriter& stream, std::string_view body) {
  const std::string buf = with_header(body);
  return stream.write_all(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
}

IoResult<void> write_request_frame(ByteWriter& stream, const Request& request) {
  return send_message(stream, request, &detail::append_request);
}

IoResult<Response> read_response_frame(ByteReader& reader, uint32_t cap) {
  IoResult<std::string> body = read_frame_body(reader, cap);
  if (!body) return body.error();
  return decode_response(body.value());
}

}  // namespace bridge_core
