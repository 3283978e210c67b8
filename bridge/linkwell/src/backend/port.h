#pragma once
// The contract every open device offers the bridge: D2XX-style operations
// that answer a status number (0 for success) or a value, and never throw.
// One thread at a time calls a port; the bridge's port lock sees to that.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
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

  // Not D2XX operations, and called without the port lock, beside any other
  // operation on the port.

  // Waits for input, so that the reader sleeps until bytes come rather than
  // look for them on a timer: true when read_chunk has something to take
  // (bytes, or a failure to report), false once `wake` was called or `limit`
  // passed (none: no limit). A backend whose own read is its wait (a USB
  // transfer with its time-out) says true at once and waits in read_chunk.
  virtual bool wait_for_input(std::optional<std::chrono::milliseconds> /*limit*/) { return true; }
  // The descriptor that polls readable when input waits, so that a thread
  // waiting for input on the port's behalf (a Read's connection) can sleep
  // on it beside its own; -1 for a port whose wait is its read (USB).
  virtual int input_fd() const { return -1; }
  // What has arrived, up to buf.size() bytes, without read_chunk's short
  // wait: for a thread that saw input come, which another may have taken
  // first. Under the port lock. By default read_chunk.
  virtual Outcome<std::size_t> read_arrived(std::span<std::uint8_t> buf) { return read_chunk(buf); }
  // Ends the wait_for_input in progress at once, or the next one if none is:
  // the reader has something else to see to (a close, a pause, the modem
  // poll to start).
  virtual void wake() {}

  // Writing in steps, for a port whose writes may wait long for the device:
  // the bridge then holds the port lock only while one piece goes out
  // (`write_piece`) and waits for room without it (`wait_writable`), so the
  // reader goes on draining the device during a long write. A port that
  // cannot (the default) has each Write made as one `write` call.
  virtual bool writes_in_steps() const { return false; }
  // How long one whole write may take. Under the port lock.
  virtual std::chrono::milliseconds write_time_limit() { return std::chrono::milliseconds(0); }
  // At most one piece of `data`, without waiting for room: the bytes taken,
  // 0 when the device takes none just now. Under the port lock.
  virtual Outcome<std::size_t> write_piece(std::span<const std::uint8_t> data) { return write(data); }
  // True once the device has room for output, false when `limit` passed (or
  // the wait was interrupted) first. Without the port lock.
  virtual Outcome<bool> wait_writable(std::chrono::milliseconds) { return Outcome<bool>::of(true); }
};

// How often a stepwise write that waits for room looks whether to give up.
inline constexpr std::chrono::milliseconds kWriteCancelCheck{10};

// The write loop of a port that writes in steps: pieces until everything is
// written, `limit` has passed or `cancelled` says stop; the count written, or
// the status of a failed wait or piece. `piece` makes one `write_piece` call
// (the bridge makes it under the port lock).
template <typename Piece, typename Cancelled>
Outcome<std::size_t> write_in_steps(Port& port, std::span<const std::uint8_t> data, std::chrono::milliseconds limit,
                                    Piece&& piece, Cancelled&& cancelled) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + limit;
  std::size_t written = 0;
  // A device mostly has room, so a piece is tried first and the wait for room
  // comes only after one that took nothing.
  bool took = true;
  while (written < data.size() && !cancelled()) {
    const auto now = steady_clock::now();
    if (now >= deadline) break;
    if (!took) {
      const auto left = std::max(duration_cast<milliseconds>(deadline - now), milliseconds(1));
      const Outcome<bool> room = port.wait_writable(std::min(left, kWriteCancelCheck));
      if (!room.ok()) return Outcome<std::size_t>::failed(room.status);
      if (!room.value) continue;
    }
    const Outcome<std::size_t> n = piece(data.subspan(written));
    if (!n.ok()) return Outcome<std::size_t>::failed(n.status);
    written += n.value;
    took = n.value > 0;
  }
  return Outcome<std::size_t>::of(written);
}

}  // namespace linkwell
