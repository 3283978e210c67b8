// Compact JSON for replies (and, for clients, requests). nlohmann's ordered_json
// keeps keys in insertion order, which is the declaration order of each case.
#include <nlohmann/json.hpp>

#include <type_traits>

#include "bridge_core/codec.h"

namespace bridge_core {
namespace {

using Json = nlohmann::ordered_json;

Json tagged(std::string_view name, Json content) {
  Json out = Json::object();
  out[std::string(name)] = std::move(content);
  return out;
}

Json bytes_json(const std::vector<uint8_t>& data) {
  Json arr = Json::array();
  arr.get_ref<Json::array_t&>().reserve(data.size());
  for (uint8_t b : data) arr.push_back(b);
  return arr;
}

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

Json response_json(const Response& response) {
  const std::string_view name = case_name(response);
  return std::visit(
      [&](const auto& r) -> Json {
        using T = std::decay_t<decltype(r)>;
        Json c = Json::object();
        if constexpr (std::is_same_v<T, resp::Hello>) {
          c["status"] = r.status;
        } else if constexpr (std::is_same_v<T, resp::Devices>) {
          c = Json::array();
          for (const DeviceInfo& d : r.devices) c.push_back(device_info_json(d));
        } else if constexpr (std::is_same_v<T, resp::Opened>) {
          c["status"] = r.status;
          c["h"] = r.h;
        } else if constexpr (std::is_same_v<T, resp::Status>) {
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
          c = r.h;  // every other case is a bare handle
        }
        return tagged(name, std::move(c));
      },
      request);
}

}  // namespace

std::string encode_response(const Response& response) { return dump(response_json(response)); }
std::string encode_device_info(const DeviceInfo& info) { return dump(device_info_json(info)); }
std::string encode_request(const Request& request) { return dump(request_json(request)); }

}  // namespace bridge_core
