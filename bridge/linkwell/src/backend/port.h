#pragma once
// The contract every open device offers the bridge: D2XX-style operations
// that answer a status number (0 for success) or a value, and never throw.
// One thread at a time calls a port; the bridge's port lock sees to that.

#include <cstddef>
#include <cstdint>
#include <span>

#include "bridge_core/protocol.h"

namespace linkwell {

using Status = std::uint32_t;

// Status numbers are D2XX's, as the wire protocol defines them.
using bridge_core::FT_OK;
using bridge_core::FT_INVALID_HANDLE;
using bridge_core::FT_DEVICE_NOT_FOUND;
using bridge_core::FT_DEVICE_NOT_OPENED;
using bridge_core::FT_IO_ERROR;
using bridge_core::FT_INSUFFICIENT_RESOURCES;
using bridge_core::FT_INVALID_PARAMETER;
using bridge_core::FT_INVALID_BAUD_RATE;
using bridge_core::FT_EEPROM_READ_FAILED;
using bridge_core::FT_NOT_SUPPORTED;
using bridge_core::FT_OTHER_ERROR;

// A value on success, or a non-zero status number on failure.
template <typename T>
struct Outcome {
  Status status = FT_OK;
  T value{};

  static Outcome of(T v) { return Outcome{FT_OK, v}; }
  static Outcome failed(Status s) { return Outcome{s, T{}}; }
  bool ok() const { return status == FT_OK; }
};

class Port {
 public:
  virtual ~Port() = default;

  // Whatever arrived, up to buf.size() bytes; 0 when nothing came within the
  // backend's short wait.
  virtual Outcome<std::size_t> read_chunk(std::span<std::uint8_t> buf) = 0;
  virtual Outcome<std::size_t> write(std::span<const std::uint8_t> data) = 0;
  virtual Status set_baud_rate(std::uint32_t baud) = 0;
  // bits 7 or 8; stop 0 = one, 2 = two; parity 0 none, 1 odd, 2 even, 3 mark, 4 space.
  virtual Status set_data_characteristics(std::uint8_t bits, std::uint8_t stop, std::uint8_t parity) = 0;
  // flow 0x0000 none, 0x0100 RTS/CTS, 0x0200 DTR/DSR, 0x0400 XON/XOFF.
  virtual Status set_flow_control(std::uint16_t flow, std::uint8_t xon, std::uint8_t xoff) = 0;
  virtual Status set_dtr(bool on) = 0;
  virtual Status set_rts(bool on) = 0;
  virtual Status set_break(bool on) = 0;
  virtual Status set_chars(std::uint8_t event_ch, std::uint8_t event_en, std::uint8_t error_ch,
                           std::uint8_t error_en) = 0;
  virtual Status set_latency(std::uint8_t ms) = 0;
  virtual Outcome<std::uint8_t> latency() = 0;
  virtual Status set_bit_mode(std::uint8_t mask, std::uint8_t mode) = 0;
  virtual Outcome<std::uint8_t> bit_mode() = 0;
  virtual Status set_usb_parameters(std::uint32_t in_size, std::uint32_t out_size) = 0;
  virtual Status set_timeouts(std::uint32_t read_ms, std::uint32_t write_ms) = 0;
  virtual Status purge(bool rx, bool tx) = 0;
  // D2XX layout: CTS 0x10, DSR 0x20, RI 0x40, DCD 0x80; line status in the next byte.
  virtual Outcome<std::uint32_t> modem_status() = 0;
  virtual Status reset() = 0;
  virtual Outcome<std::uint16_t> read_ee(std::uint32_t offset) = 0;

  // Not a D2XX operation: a request wants the port, so a read_chunk waiting
  // for input may stop waiting and return what it has. Called from any thread
  // without the port lock; a backend whose wait cannot be cut short ignores it.
  virtual void interrupt_read() {}
};

}  // namespace linkwell
