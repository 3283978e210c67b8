// Client-side decoding of replies. Clients trust the bridge, so this checks
// types and widths but does not insist on key order or reject extra keys.
// A Data reply in exactly the compact form the bridge writes is read straight
// from its text; every other body takes the document tree.
#include <nlohmann/json.hpp>

#include <limits>
#include <optional>
#include <stdexcept>

#include "bridge_core/codec.h"
#include "bridge_core/codec_detail.h"

namespace bridge_core {
namespace {

using Json = nlohmann::json;

struct ReplyError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

uint32_t u32(const Json& j) {
  if (!j.is_number_unsigned() || j.get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
    throw ReplyError("expected u32, got " + j.dump());
  }
  return j.get<uint32_t>();
}

const Json& field(const Json& obj, const char* name) {
  if (!obj.is_object()) throw ReplyError("expected an object");
  auto it = obj.find(name);
  if (it == obj.end()) throw ReplyError(std::string("missing field `") + name + "`");
  return *it;
}

std::string str(const Json& j) {
  if (!j.is_string()) throw ReplyError("expected a string");
  return j.get<std::string>();
}

std::vector<uint8_t> bytes(const Json& j) {
  if (!j.is_array()) throw ReplyError("expected a byte array");
  std::vector<uint8_t> out;
  out.reserve(j.size());
  for (const Json& e : j) {
    uint32_t v = u32(e);
    if (v > 255) throw ReplyError("byte out of range");
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

DeviceInfo device_info(const Json& j) {
  return DeviceInfo{u32(field(j, "flags")),   u32(field(j, "dev_type")),
                    u32(field(j, "id")),      u32(field(j, "loc_id")),
                    str(field(j, "serial")),  str(field(j, "description"))};
}

Response response(const Json& j) {
  if (!j.is_object() || j.size() != 1) throw ReplyError("expected an object with one key");
  const std::string& name = j.begin().key();
  const Json& c = j.begin().value();
  if (name == "Hello") return resp::Hello{u32(field(c, "status"))};
  if (name == "Devices") {
    if (!c.is_array()) throw ReplyError("expected a device array");
    resp::Devices d;
    for (const Json& e : c) d.devices.push_back(device_info(e));
    return d;
  }
  if (name == "Opened") return resp::Opened{u32(field(c, "status")), u32(field(c, "h"))};
  if (name == "Status") return resp::Status{u32(c)};
  if (name == "Data") return resp::Data{u32(field(c, "status")), bytes(field(c, "data"))};
  if (name == "Wrote") return resp::Wrote{u32(field(c, "status")), u32(field(c, "n"))};
  if (name == "Queue") return resp::Queue{u32(field(c, "status")), u32(field(c, "rx"))};
  if (name == "DeviceStatus") {
    return resp::DeviceStatus{u32(field(c, "status")), u32(field(c, "rx")), u32(field(c, "tx")),
                              u32(field(c, "events"))};
  }
  if (name == "Value") return resp::Value{u32(field(c, "status")), u32(field(c, "value"))};
  if (name == "Event") {
    return resp::Event{u32(field(c, "status")), u32(field(c, "rx")), u32(field(c, "rx_seq")),
                       u32(field(c, "modem"))};
  }
  if (name == "Info") return resp::Info{u32(field(c, "status")), device_info(field(c, "info"))};
  throw ReplyError("unknown reply `" + name + "`");
}

// A plain decimal number at `p` of at most `max`: "0" or digits without a
// leading zero. Where the tree would refuse or read it differently, none.
std::optional<uint32_t> plain_number(std::string_view body, size_t& p, uint32_t max) {
  auto digit_at = [&](size_t i) { return i < body.size() && body[i] >= '0' && body[i] <= '9'; };
  if (!digit_at(p)) return std::nullopt;
  uint64_t value = static_cast<uint64_t>(body[p++] - '0');
  if (value != 0) {
    for (int i = 0; i < 9 && digit_at(p); ++i) value = value * 10 + static_cast<uint64_t>(body[p++] - '0');
  }
  if (digit_at(p) || value > max) return std::nullopt;
  return static_cast<uint32_t>(value);
}

bool take(std::string_view body, size_t& p, std::string_view text) {
  if (body.substr(p, text.size()) != text) return false;
  p += text.size();
  return true;
}

// `{"Data":{"status":<n>,"data":[<byte>,...]}}` and nothing else: no blanks,
// these keys in this order. The caller falls back to the tree for anything
// else, so the tree's verdict on every other body stands.
std::optional<resp::Data> compact_data(std::string_view body) {
  size_t p = 0;
  if (!take(body, p, R"({"Data":{"status":)")) return std::nullopt;
  const std::optional<uint32_t> status = plain_number(body, p, std::numeric_limits<uint32_t>::max());
  if (!status || !take(body, p, R"(,"data":[)")) return std::nullopt;
  resp::Data out{*status, {}};
  // Every byte but the last takes at least two characters.
  out.data.reserve((body.size() - p) / 2);
  if (!take(body, p, "]")) {
    for (;;) {
      const std::optional<uint32_t> byte = plain_number(body, p, 255);
      if (!byte) return std::nullopt;
      out.data.push_back(static_cast<uint8_t>(*byte));
      if (take(body, p, ",")) continue;
      if (take(body, p, "]")) break;
      return std::nullopt;
    }
  }
  if (!take(body, p, "}}") || p != body.size()) return std::nullopt;
  return out;
}

}  // namespace

IoResult<Response> detail::general_decode_response(std::string_view body) {
  try {
    return response(Json::parse(body));
  } catch (const std::exception& e) {
    return IoError::invalid_data(e.what());
  }
}

IoResult<Response> decode_response(std::string_view body) {
  if (std::optional<resp::Data> data = compact_data(body)) return Response(std::move(*data));
  return detail::general_decode_response(body);
}

}  // namespace bridge_core
