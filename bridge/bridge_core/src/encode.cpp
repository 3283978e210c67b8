// Compact JSON for replies (and, for clients, requests). nlohmann's ordered_json
// keeps keys in insertion order, which is the declaration order of each case.
// Data and Write, which carry up to 64 KiB as one number per byte, are written
// straight into the text instead: a tree node per byte costs milliseconds.
#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cstring>
#include <type_traits>

#include "bridge_core/codec.h"
#include "bridge_core/codec_detail.h"

namespace bridge_core {
namespace {

using Json = nlohmann::ordered_json;

// Wraps content in an object whose single key is the case name, so a Status of 0 becomes
// `{"Status":0}`.
Json tagged(std::string_view name, Json content) {
  Json out = Json::object();
  out[std::string(name)] = std::move(content);
  return out;
}

// One tree node per byte. Bulk data reaches this only through the general_ functions, because
// append_response and append_request branch off for Data and Write first.
Json bytes_json(const std::vector<uint8_t>& data) {
  Json arr = Json::array();
  // The json type has no reserve of its own, so this reaches the vector underneath to spare
  // regrowth while the bytes are added.
  arr.get_ref<Json::array_t&>().reserve(data.size());
  for (uint8_t b : data) arr.push_back(b);
  return arr;
}

// The order of these assignments is the order of the keys in the text. Devices, Info and
// encode_device_info share this form.
Json device_info_json(const DeviceInfo& info) {
  Json o = Json::object();
  o["flags"] = info.flags;
  o["dev_type"] = info.dev_type;
  o["id"] = info.id;
  o["loc_id"] = info.loc_id;
  o["serial"] = info.serial;
  o["description"] = info.description;
  return o;
}

// Strings from devices are not guaranteed UTF-8; invalid bytes become U+FFFD
// rather than failing the whole reply.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The visitor is compiled once per reply type and `if constexpr` keeps just the branch for that
// type, so each branch may name fields the other types lack. A new reply type without a branch
// would still compile and go out with `{}` as its content.
Json response_json(const Response& response) {
  const std::string_view name = case_name(response);
  return std::visit(
      [&](const auto& r) -> Json {
        using T = std::decay_t<decltype(r)>;
        // Starts as an object for the cases with named fields; Devices and Status replace it with
        // an array and a bare number.
        Json c = Json::object();
        if constexpr (std::is_same_v<T, resp::Hello>) {
          c["status"] = r.status;
        } else if constexpr (std::is_same_v<T, resp::Devices>) {
          // Set to an array before the loop, so that no devices gives `[]` and not `{}`, which the
          // decoder would refuse.
          c = Json::array();
          for (const DeviceInfo& d : r.devices) c.push_back(device_info_json(d));
        } else if constexpr (std::is_same_v<T, resp::Opened>) {
          c["status"] = r.status;
          c["h"] = r.h;
        } else if constexpr (std::is_same_v<T, resp::Status>) {
          // The number itself is the content, with no `status` key around it; the decoder reads it
          // the same way.
          c = r.status;
        } else if constexpr (std::is_same_v<T, resp::Data>) {
          c["status"] = r.status;
          c["data"] = bytes_json(r.data);
        } else if constexpr (std::is_same_v<T, resp::Wrote>) {
          c["status"] = r.status;
          c["n"] = r.n;
        } else if constexpr (std::is_same_v<T, resp::Queue>) {
          c["status"] = r.status;
          c["rx"] = r.rx;
        } else if constexpr (std::is_same_v<T, resp::DeviceStatus>) {
          c["status"] = r.status;
          c["rx"] = r.rx;
          c["tx"] = r.tx;
          c["events"] = r.events;
        } else if constexpr (std::is_same_v<T, resp::Value>) {
          c["status"] = r.status;
          c["value"] = r.value;
        } else if constexpr (std::is_same_v<T, resp::Event>) {
          c["status"] = r.status;
          c["rx"] = r.rx;
          c["rx_seq"] = r.rx_seq;
          c["modem"] = r.modem;
        } else if constexpr (std::is_same_v<T, resp::Info>) {
          c["status"] = r.status;
          c["info"] = device_info_json(r.info);
        }
        return tagged(name, std::move(c));
      },
      response);
}

// The way of opening is a tagged value too, so an Open request nests two objects with one key
// each, as in `{"Open":{"Serial":"X1"}}`.
Json open_by_json(const OpenBy& by) {
  return std::visit([&](const auto& b) { return tagged(case_name(by), Json(b.value)); }, by);
}

Json request_json(const Request& request) {
  const std::string_view name = case_name(request);
  return std::visit(
      [&](const auto& r) -> Json {
        using T = std::decay_t<decltype(r)>;
        Json c = Json::object();
        if constexpr (std::is_same_v<T, req::ListDevices>) {
          // Has no content, so the request is the bare string `"ListDevices"` and skips the
          // tagging at the end.
          return Json(std::string(name));
        } else if constexpr (std::is_same_v<T, req::Hello>) {
          c["proto"] = r.proto;
          c["token"] = r.token;
        } else if constexpr (std::is_same_v<T, req::Open>) {
          c = open_by_json(r.by);
        } else if constexpr (std::is_same_v<T, req::Read>) {
          c["h"] = r.h;
          c["len"] = r.len;
          c["wait_ms"] = r.wait_ms;
        } else if constexpr (std::is_same_v<T, req::Write>) {
          c["h"] = r.h;
          c["data"] = bytes_json(r.data);
        } else if constexpr (std::is_same_v<T, req::WaitEvent>) {
          c["h"] = r.h;
          c["rx_seq"] = r.rx_seq;
          c["modem"] = r.modem;
          c["timeout_ms"] = r.timeout_ms;
        } else if constexpr (std::is_same_v<T, req::SetBaudRate>) {
          c["h"] = r.h;
          c["baud"] = r.baud;
        } else if constexpr (std::is_same_v<T, req::SetDataCharacteristics>) {
          c["h"] = r.h;
          c["bits"] = r.bits;
          c["stop"] = r.stop;
          c["parity"] = r.parity;
        } else if constexpr (std::is_same_v<T, req::SetFlowControl>) {
          c["h"] = r.h;
          c["flow"] = r.flow;
          c["xon"] = r.xon;
          c["xoff"] = r.xoff;
        } else if constexpr (std::is_same_v<T, req::SetTimeouts>) {
          c["h"] = r.h;
          c["read_ms"] = r.read_ms;
          c["write_ms"] = r.write_ms;
        } else if constexpr (std::is_same_v<T, req::SetLatency>) {
          c["h"] = r.h;
          c["ms"] = r.ms;
        } else if constexpr (std::is_same_v<T, req::SetBitMode>) {
          c["h"] = r.h;
          c["mask"] = r.mask;
          c["mode"] = r.mode;
        } else if constexpr (std::is_same_v<T, req::SetUsbParams>) {
          c["h"] = r.h;
          c["in_sz"] = r.in_sz;
          c["out_sz"] = r.out_sz;
        } else if constexpr (std::is_same_v<T, req::SetChars>) {
          c["h"] = r.h;
          c["event_ch"] = r.event_ch;
          c["event_en"] = r.event_en;
          c["error_ch"] = r.error_ch;
          c["error_en"] = r.error_en;
        } else if constexpr (std::is_same_v<T, req::SetDtr> || std::is_same_v<T, req::SetRts> ||
                             std::is_same_v<T, req::SetBreak>) {
          c["h"] = r.h;
          c["on"] = r.on;
        } else if constexpr (std::is_same_v<T, req::Purge>) {
          c["h"] = r.h;
          c["mask"] = r.mask;
        } else if constexpr (std::is_same_v<T, req::ReadEe>) {
          c["h"] = r.h;
          c["offset"] = r.offset;
        } else {
          // A new case with a handle and further fields would compile here and lose those fields,
          // so it needs its own branch above.
          c = r.h;  // every other case is a bare handle
        }
        return tagged(name, std::move(c));
      },
      request);
}

// The decimal text of every byte value, padded to three characters.
struct ByteText {
  // Digits in use, 1 to 3; the characters of `text` after them are zero filler.
  size_t len;
  char text[3];
};

// Built at compile time, so writing a byte costs a lookup and a short copy, with no division.
constexpr std::array<ByteText, 256> kByteText = [] {
  std::array<ByteText, 256> table{};
  for (size_t v = 0; v < 256; ++v) {
    ByteText& t = table[v];
    // For 207 the digits are 207 / 100 = 2, 207 / 10 % 10 = 0 and 207 % 10 = 7.
    if (v >= 100) t = {3, {char('0' + v / 100), char('0' + v / 10 % 10), char('0' + v % 10)}};
    else if (v >= 10) t = {2, {char('0' + v / 10), char('0' + v % 10), 0}};
    else t = {1, {char('0' + v), 0, 0}};
  }
  return table;
}();

void append_u32(std::string& out, uint32_t v) {
  // The largest value, 4294967295, has ten digits, so the conversion cannot run out of room and
  // its error code needs no check.
  char buf[10];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, end);
}

// The same text as the tree's array of numbers: "[", the bytes in decimal
// separated by ",", "]".
void append_byte_array(std::string& out, const std::vector<uint8_t>& data) {
  // The text goes after what `out` already holds, such as the header gap and the opening keys.
  const size_t start = out.size();
  // At most three digits and a comma per byte, and the two brackets.
  out.resize(start + 2 + 4 * data.size());
  // Taken after the resize, which may move the storage; the string must not change size again
  // until the last write through `p`.
  char* p = out.data() + start;
  *p++ = '[';
  for (size_t i = 0; i < data.size(); ++i) {
    // A comma goes before each byte except the first, so none trails and empty data gives `[]`.
    if (i > 0) *p++ = ',';
    const ByteText& t = kByteText[data[i]];
    // Copies three characters whatever the length, then moves on by the digits in use; the next
    // write or the final resize disposes of the filler. The copy stays in bounds because four
    // characters were set aside per byte.
    std::memcpy(p, t.text, 3);
    p += t.len;
  }
  *p++ = ']';
  // Cuts the unused tail. The bytes 7 and 42 get 2 + 4 * 2 = 10 characters, and `[7,42]` keeps 6
  // of them.
  out.resize(static_cast<size_t>(p - out.data()));
}

// `{"<name>":{"<first>":<number>,"data":[...]}}`, the shape both Data and Write share.
void append_number_and_bytes(std::string& out, std::string_view name, std::string_view first,
                             uint32_t number, const std::vector<uint8_t>& data) {
  // `name` and `first` go in unescaped, so they must be plain text without quotes, backslashes or
  // control characters. For Data, a blank or another key order here would make compact_data refuse
  // the body and send it through the slower tree.
  out += "{\"";
  out += name;
  out += "\":{\"";
  out += first;
  out += "\":";
  append_u32(out, number);
  out += ",\"data\":";
  append_byte_array(out, data);
  out += "}}";
}

}  // namespace

namespace detail {

// Appends and never clears `out`, which lets send_message leave four bytes in front for the frame
// header. Data is written directly; the other cases go through the tree.
void append_response(std::string& out, const Response& response) {
  if (const auto* data = std::get_if<resp::Data>(&response)) {
    append_number_and_bytes(out, "Data", "status", data->status, data->data);
    return;
  }
  out += dump(response_json(response));
}

// Works like append_response, with Write as the case that bypasses the tree.
void append_request(std::string& out, const Request& request) {
  if (const auto* write = std::get_if<req::Write>(&request)) {
    append_number_and_bytes(out, "Write", "h", write->h, write->data);
    return;
  }
  out += dump(request_json(request));
}

// These two use the tree for every case, Data and Write included. The direct path has to give the
// same text for those two, so a change to their keys belongs in both places.
std::string general_encode_response(const Response& response) { return dump(response_json(response)); }
std::string general_encode_request(const Request& request) { return dump(request_json(request)); }

}  // namespace detail

std::string encode_response(const Response& response) {
  std::string out;
  detail::append_response(out, response);
  return out;
}

// The bare device object, without a case name around it.
std::string encode_device_info(const DeviceInfo& info) { return dump(device_info_json(info)); }

std::string encode_request(const Request& request) {
  std::string out;
  detail::append_request(out, request);
  return out;
}

}  // namespace bridge_core
