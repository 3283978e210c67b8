#pragma once
// Device-event lines on standard error, the host application's view of which
// ECUs come and go: "HALTECH_BRIDGE_EVENT " and a compact JSON object with
// the members event, kind, model, serial and detail, in that order.

#include <cstdint>
#include <string>
#include <string_view>

#include "bridge_core/protocol.h"

namespace linkwell {

inline constexpr std::string_view kEventPrefix = "HALTECH_BRIDGE_EVENT ";

// The five event names.
inline constexpr std::string_view kEventAttached = "attached";
inline constexpr std::string_view kEventDetached = "detached";
inline constexpr std::string_view kEventOpened = "opened";
inline constexpr std::string_view kEventClosed = "closed";
inline constexpr std::string_view kEventBusy = "busy";

// "elite", "nexus" or "unknown".
std::string_view device_kind(std::uint16_t vid, std::uint16_t pid, std::string_view description);

// The description without the " A"/" B" that a dual-interface Nexus listing adds.
std::string base_model(const bridge_core::DeviceInfo& info);

// The serial without the interface letter of a dual-interface Nexus listing.
std::string base_serial(const bridge_core::DeviceInfo& info);

// The line that `emit` writes, without its line feed.
std::string event_line(std::string_view event, std::string_view kind, std::string_view model,
                       std::string_view serial, std::string_view detail);

// Writes one event line to standard error, atomically with respect to every
// other line the process writes there.
void emit(std::string_view event, std::string_view kind, std::string_view model, std::string_view serial,
          std::string_view detail);

void emit_for_info(std::string_view event, const bridge_core::DeviceInfo& info);

}  // namespace linkwell
