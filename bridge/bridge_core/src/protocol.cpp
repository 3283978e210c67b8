/*
 * Gives the request, reply and open variants their wire names, finds a request's handle, builds
 * the reply for an invalid handle and shortens serials. The name tables are indexed by the
 * variant's index, so their entries must follow the order of its alternatives.
 */
#include "bridge_core/protocol.h"

#include <type_traits>

namespace bridge_core {
std::string_view case_name(const Request& request) {
  static constexpr std::string_view kNames[] = {
      "Hello", "ListDevices", "Open", "Close", "Read", "Write", "GetQueueStatus",
      "GetStatus", "GetModemStatus", "WaitEvent", "SetBaudRate", "SetDataCharacteristics",
      "SetFlowControl", "SetTimeouts", "SetLatency", "GetLatency", "SetBitMode",
      "GetBitMode", "SetUsbParams", "SetChars", "SetDtr", "SetRts", "SetBreak", "Purge",
      "Reset", "StopInTask", "RestartInTask", "GetDeviceInfo", "ReadEe"};
  // Catches a missing or extra name, but not two names in the wrong order.
  static_assert(std::size(kNames) == std::variant_size_v<Request>);
  return kNames[request.index()];
}

std::string_view case_name(const Response& response) {
  static constexpr std::string_view kNames[] = {"Hello", "Devices", "Opened", "Status",
                                                "Data", "Wrote", "Queue", "DeviceStatus",
                                                "Value", "Event", "Info"};
  static_assert(std::size(kNames) == std::variant_size_v<Response>);
  return kNames[response.index()];
}

std::string_view case_name(const OpenBy& by) {
  static constexpr std::string_view kNames[] = {"Index", "Serial", "Description", "Location"};
  return kNames[by.index()];
}

std::optional<uint32_t> request_handle(const Request& request) {
  return std::visit(
      [](const auto& r) -> std::optional<uint32_t> {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, req::Hello> || std::is_same_v<T, req::ListDevices> ||
                      std::is_same_v<T, req::Open>) {
          // These cases carry no handle. Any new case without an `h` must be listed here, or the
          // other branch will not compile.
          return std::nullopt;
        } else {
          return r.h;
        }
      },
      request);
}

// The reply must be the case that belongs to the request, because a client's `expect` refuses any
// other. Fields besides the status are zero or empty.
Response invalid_handle_reply(const Request& request) {
  return std::visit(
      [](const auto& r) -> Response {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, req::Read>) {
          return resp::Data{FT_INVALID_HANDLE, {}};
        } else if constexpr (std::is_same_v<T, req::Write>) {
          return resp::Wrote{FT_INVALID_HANDLE, 0};
        } else if constexpr (std::is_same_v<T, req::GetQueueStatus>) {
          return resp::Queue{FT_INVALID_HANDLE, 0};
        } else if constexpr (std::is_same_v<T, req::GetStatus>) {
          return resp::DeviceStatus{FT_INVALID_HANDLE, 0, 0, 0};
        } else if constexpr (std::is_same_v<T, req::GetModemStatus> ||
                             std::is_same_v<T, req::GetLatency> ||
                             std::is_same_v<T, req::GetBitMode> || std::is_same_v<T, req::ReadEe>) {
          return resp::Value{FT_INVALID_HANDLE, 0};
        } else if constexpr (std::is_same_v<T, req::WaitEvent>) {
          return resp::Event{FT_INVALID_HANDLE, 0, 0, 0};
        } else if constexpr (std::is_same_v<T, req::GetDeviceInfo>) {
          return resp::Info{FT_INVALID_HANDLE, DeviceInfo{}};
        } else {
          return resp::Status{FT_INVALID_HANDLE};
        }
      },
      request);
}

// Keeps a final A or B when cutting, so serials that differ only there stay distinct. With `max`
// 8, `FT123456A` becomes `FT12345` plus `A`, while a plain cut would give `FT123456` for both the
// A and the B serial.
std::string fit_serial(std::string_view serial, size_t max) {
  // Past this line the serial is longer than `max` and so not empty, which `back()` requires.
  if (serial.size() <= max) return std::string(serial);
  const char last = serial.back();
  // Below 2 there is no room for a character and the letter, so the plain cut applies.
  if ((last == 'A' || last == 'B') && max >= 2) {
    std::string out(serial.substr(0, max - 1));
    out.push_back(last);
    return out;
  }
  return std::string(serial.substr(0, max));
}

}  // namespace bridge_core
