// Everything that travels on a bridge connection: limits, status numbers and
// the request and reply messages. Encoding lives in codec.h, framing in frame.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace bridge_core {

// A body of exactly MAX_FRAME_BYTES (or MAX_HELLO_BYTES for the hello) is allowed.
inline constexpr uint32_t MAX_FRAME_BYTES = 4'194'304;
inline constexpr uint32_t MAX_HELLO_BYTES = 4096;
inline constexpr uint32_t PROTO_VERSION = 2;

// D2XX status numbers, the only ones the bridge ever answers.
inline constexpr uint32_t FT_OK = 0;
inline constexpr uint32_t FT_INVALID_HANDLE = 1;
inline constexpr uint32_t FT_DEVICE_NOT_FOUND = 2;
inline constexpr uint32_t FT_DEVICE_NOT_OPENED = 3;
inline constexpr uint32_t FT_IO_ERROR = 4;
inline constexpr uint32_t FT_INSUFFICIENT_RESOURCES = 5;
inline constexpr uint32_t FT_INVALID_PARAMETER = 6;
inline constexpr uint32_t FT_INVALID_BAUD_RATE = 7;
inline constexpr uint32_t FT_EEPROM_READ_FAILED = 11;
inline constexpr uint32_t FT_NOT_SUPPORTED = 17;
inline constexpr uint32_t FT_OTHER_ERROR = 18;

// One entry of the device list; mirrors the D2XX device-list node.
struct DeviceInfo {
  uint32_t flags = 0;     // bit 0: open through the bridge, bit 1: high speed
  uint32_t dev_type = 0;  // 6 FT2232H, 8 FT232H
  uint32_t id = 0;        // vendor id << 16 | product id
  uint32_t loc_id = 0;
  std::string serial;
  std::string description;
  bool operator==(const DeviceInfo&) const = default;
};

// The four ways to name a device to open.
namespace open_by {
struct Index { uint32_t value = 0; bool operator==(const Index&) const = default; };
struct Serial { std::string value; bool operator==(const Serial&) const = default; };
struct Description { std::string value; bool operator==(const Description&) const = default; };
struct Location { uint32_t value = 0; bool operator==(const Location&) const = default; };
}  // namespace open_by
using OpenBy = std::variant<open_by::Index, open_by::Serial, open_by::Description, open_by::Location>;

// Request cases, client to bridge. Single-value cases that carry a handle name it `h`.
namespace req {
struct Hello { uint32_t proto = 0; std::string token; bool operator==(const Hello&) const = default; };
struct ListDevices { bool operator==(const ListDevices&) const = default; };
struct Open { OpenBy by; bool operator==(const Open&) const = default; };
struct Close { uint32_t h = 0; bool operator==(const Close&) const = default; };
struct Read { uint32_t h = 0, len = 0, wait_ms = 0; bool operator==(const Read&) const = default; };
struct Write { uint32_t h = 0; std::vector<uint8_t> data; bool operator==(const Write&) const = default; };
struct GetQueueStatus { uint32_t h = 0; bool operator==(const GetQueueStatus&) const = default; };
struct GetStatus { uint32_t h = 0; bool operator==(const GetStatus&) const = default; };
struct GetModemStatus { uint32_t h = 0; bool operator==(const GetModemStatus&) const = default; };
struct WaitEvent { uint32_t h = 0, rx_seq = 0, modem = 0, timeout_ms = 0; bool operator==(const WaitEvent&) const = default; };
struct SetBaudRate { uint32_t h = 0, baud = 0; bool operator==(const SetBaudRate&) const = default; };
struct SetDataCharacteristics { uint32_t h = 0; uint8_t bits = 0, stop = 0, parity = 0; bool operator==(const SetDataCharacteristics&) const = default; };
struct SetFlowControl { uint32_t h = 0; uint16_t flow = 0; uint8_t xon = 0, xoff = 0; bool operator==(const SetFlowControl&) const = default; };
struct SetTimeouts { uint32_t h = 0, read_ms = 0, write_ms = 0; bool operator==(const SetTimeouts&) const = default; };
struct SetLatency { uint32_t h = 0; uint8_t ms = 0; bool operator==(const SetLatency&) const = default; };
struct GetLatency { uint32_t h = 0; bool operator==(const GetLatency&) const = default; };
struct SetBitMode { uint32_t h = 0; uint8_t mask = 0, mode = 0; bool operator==(const SetBitMode&) const = default; };
struct GetBitMode { uint32_t h = 0; bool operator==(const GetBitMode&) const = default; };
struct SetUsbParams { uint32_t h = 0, in_sz = 0, out_sz = 0; bool operator==(const SetUsbParams&) const = default; };
struct SetChars { uint32_t h = 0; uint8_t event_ch = 0, event_en = 0, error_ch = 0, error_en = 0; bool operator==(const SetChars&) const = default; };
struct SetDtr { uint32_t h = 0; bool on = false; bool operator==(const SetDtr&) const = default; };
struct SetRts { uint32_t h = 0; bool on = false; bool operator==(const SetRts&) const = default; };
struct SetBreak { uint32_t h = 0; bool on = false; bool operator==(const SetBreak&) const = default; };
struct Purge { uint32_t h = 0, mask = 0; bool operator==(const Purge&) const = default; };
struct Reset { uint32_t h = 0; bool operator==(const Reset&) const = default; };
struct StopInTask { uint32_t h = 0; bool operator==(const StopInTask&) const = default; };
struct RestartInTask { uint32_t h = 0; bool operator==(const RestartInTask&) const = default; };
struct GetDeviceInfo { uint32_t h = 0; bool operator==(const GetDeviceInfo&) const = default; };
struct ReadEe { uint32_t h = 0, offset = 0; bool operator==(const ReadEe&) const = default; };
}  // namespace req

// The 29 request cases in declaration order (the variant index is the case number).
using Request = std::variant<
    req::Hello, req::ListDevices, req::Open, req::Close, req::Read, req::Write,
    req::GetQueueStatus, req::GetStatus, req::GetModemStatus, req::WaitEvent,
    req::SetBaudRate, req::SetDataCharacteristics, req::SetFlowControl, req::SetTimeouts,
    req::SetLatency, req::GetLatency, req::SetBitMode, req::GetBitMode, req::SetUsbParams,
    req::SetChars, req::SetDtr, req::SetRts, req::SetBreak, req::Purge, req::Reset,
    req::StopInTask, req::RestartInTask, req::GetDeviceInfo, req::ReadEe>;

// Reply cases, bridge to client.
namespace resp {
struct Hello { uint32_t status = 0; bool operator==(const Hello&) const = default; };
struct Devices { std::vector<DeviceInfo> devices; bool operator==(const Devices&) const = default; };
struct Opened { uint32_t status = 0, h = 0; bool operator==(const Opened&) const = default; };
struct Status { uint32_t status = 0; bool operator==(const Status&) const = default; };
struct Data { uint32_t status = 0; std::vector<uint8_t> data; bool operator==(const Data&) const = default; };
struct Wrote { uint32_t status = 0, n = 0; bool operator==(const Wrote&) const = default; };
struct Queue { uint32_t status = 0, rx = 0; bool operator==(const Queue&) const = default; };
struct DeviceStatus { uint32_t status = 0, rx = 0, tx = 0, events = 0; bool operator==(const DeviceStatus&) const = default; };
struct Value { uint32_t status = 0, value = 0; bool operator==(const Value&) const = default; };
struct Event { uint32_t status = 0, rx = 0, rx_seq = 0, modem = 0; bool operator==(const Event&) const = default; };
struct Info { uint32_t status = 0; DeviceInfo info; bool operator==(const Info&) const = default; };
}  // namespace resp

// The 11 reply cases in declaration order.
using Response = std::variant<resp::Hello, resp::Devices, resp::Opened, resp::Status, resp::Data,
                              resp::Wrote, resp::Queue, resp::DeviceStatus, resp::Value,
                              resp::Event, resp::Info>;

// The case name as it appears on the wire ("Read", "SetBaudRate", ...).
std::string_view case_name(const Request& request);
std::string_view case_name(const Response& response);
std::string_view case_name(const OpenBy& by);

// The handle a request names; none for Hello, ListDevices and Open.
std::optional<uint32_t> request_handle(const Request& request);

// The reply to a request whose handle is not open: its reply case with status 1
// and every other number 0 (empty data, an empty DeviceInfo). Hello, ListDevices
// and Open name no handle and get Status 1, which the bridge never sends for them.
Response invalid_handle_reply(const Request& request);

// The serial shortened to at most `max` bytes, keeping a trailing interface
// letter A or B when there is room for it. Works on bytes, not characters.
std::string fit_serial(std::string_view serial, size_t max);

}  // namespace bridge_core
