/*
 * Turns a device listing into one JSON line on standard error. emit_for_info splits the packed id,
 * classifies the device, trims the interface letter from description and serial, and hands the
 * parts to emit, which writes what event_line builds. No state is kept between calls.
 */
#include "events.h"

#include <nlohmann/json.hpp>

#include "bridge_core/diag.h"

namespace linkwell {
namespace {

constexpr std::uint32_t kDualNexusId = 0x16D00EC7;

bool ends_with_interface_suffix(std::string_view description) {
  return description.size() >= 2 && (description.ends_with(" A") || description.ends_with(" B"));
}

// Bytes outside A to Z, including those of multi-byte characters, pass through unchanged whatever
// the locale.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// The ids decide first; the description is searched only when they match nothing, nexus before
// elite, so text holding both words gives nexus.
std::string_view device_kind(std::uint16_t vid, std::uint16_t pid, std::string_view description) {
  if (vid == 0x0403 && pid == 0x6014) return "elite";
  if (vid == 0x16D0 && (pid == 0x0F06 || pid == 0x0EC7)) return "nexus";
  const std::string lower = ascii_lower(description);
  if (lower.find("nexus") != std::string::npos) return "nexus";
  if (lower.find("elite") != std::string::npos) return "elite";
  return "unknown";
}

std::string base_model(const bridge_core::DeviceInfo& info) {
  if (info.id == kDualNexusId && ends_with_interface_suffix(info.description))
    return info.description.substr(0, info.description.size() - 2);
  return info.description;
}

std::string base_serial(const bridge_core::DeviceInfo& info) {
  // Only one letter goes: "12AB" becomes "12A", and "A" becomes empty. The empty test must precede
  // back(), which is undefined on an empty string.
  if (info.id == kDualNexusId && !info.serial.empty() && (info.serial.back() == 'A' || info.serial.back() == 'B'))
    return info.serial.substr(0, info.serial.size() - 1);
  return info.serial;
}

std::string event_line(std::string_view event, std::string_view kind, std::string_view model,
                       std::string_view serial, std::string_view detail) {
  // The plain json type would sort members by name; this one keeps the order of the assignments.
  nlohmann::ordered_json object;
  object["event"] = std::string(event);
  object["kind"] = std::string(kind);
  object["model"] = bridge_core::sanitize_single_line(model);
  object["serial"] = bridge_core::sanitize_single_line(serial);
  object["detail"] = bridge_core::sanitize_single_line(detail);
  // Device strings are not always valid UTF-8; a bad sequence becomes U+FFFD
  // rather than losing the event.
  std::string line(kEventPrefix);
  // An indent of -1 keeps the object on one line; false leaves valid non-ASCII text unescaped.
  line += object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return line;
}

void emit(std::string_view event, std::string_view kind, std::string_view model, std::string_view serial,
          std::string_view detail) {
  bridge_core::write_stderr_line(event_line(event, kind, model, serial, detail));
}

void emit_for_info(std::string_view event, const bridge_core::DeviceInfo& info) {
  const auto vid = static_cast<std::uint16_t>(info.id >> 16);
  const auto pid = static_cast<std::uint16_t>(info.id & 0xFFFF);
  emit(event, device_kind(vid, pid, info.description), base_model(info), base_serial(info), "");
}

}  // namespace linkwell
