#pragma once
// The USB backend proper: libftdi1 for control requests and enumeration,
// libusb-1.0 bulk transfers for data when the context allows it, and the
// serial node of an Elite when another driver holds its USB device.

#include <chrono>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "backend/usb_enum.h"

struct ftdi_context;
struct libusb_device;

namespace linkwell {

// A device string read into a buffer of `max` bytes: the bytes up to the first
// NUL (all of them if there is none) decoded as UTF-8, with each invalid
// sequence (its lead and the continuation bytes that fit it) as one U+FFFD.
std::string device_string(const char* buf, std::size_t max);

// Appends the payload of every packet of a bulk IN transfer (each packet
// starts with two FTDI modem-status bytes) to `out`.
void strip_status_bytes(std::span<const std::uint8_t> transfer, std::uint32_t packet_size,
                        std::vector<std::uint8_t>& out);

// The staging buffer's length for a packet size: the smallest multiple of it
// that is at least max(4096, packet size).
std::size_t bulk_buffer_length(std::uint32_t packet_size);

// What a failed libftdi open becomes: busy (-5, -8) tries an Elite's serial
// node and otherwise reports a "busy" event and FT_DEVICE_NOT_OPENED; any
// other code is FT_DEVICE_NOT_FOUND. `error` is libftdi's own text.
OpenResult open_failure(const OpenSpec& spec, int rc, const std::string& error, const DeviceRoot& root);

class LibFtdiEnumerator final : public UsbEnumerator {
 public:
  explicit LibFtdiEnumerator(DeviceRoot root);
  ~LibFtdiEnumerator() override;

  std::optional<std::vector<RawUsbDevice>> find_devices(std::uint16_t vid, std::uint16_t pid) override;
  std::optional<std::vector<TtyNode>> find_tty_nodes() override;
  OpenResult open_device(const OpenSpec& spec) override;

 private:
  using CacheKey = std::tuple<std::uint16_t, std::uint16_t, libusb_device*>;

  DeviceRoot root_;
  std::mutex scan_mutex_;
  ftdi_context* ctx_ = nullptr;  // enumeration only, kept for the process's life
  std::map<CacheKey, RawUsbDevice> cache_;
};

class LibFtdiPort final : public Port {
 public:
  static constexpr std::uint32_t kDefaultWriteTimeoutMs = 300;

  // Takes ownership of an opened (or, in tests, unopened) context.
  LibFtdiPort(ftdi_context* ctx, std::uint32_t interface, std::uint32_t packet_size, bool direct);
  ~LibFtdiPort() override;
  LibFtdiPort(const LibFtdiPort&) = delete;
  LibFtdiPort& operator=(const LibFtdiPort&) = delete;

  std::uint32_t write_timeout_ms() const { return write_timeout_ms_; }
  std::size_t bulk_length() const { return bulk_.size(); }

  Outcome<std::size_t> read_chunk(std::span<std::uint8_t> buf) override;
  Outcome<std::size_t> write(std::span<const std::uint8_t> data) override;
  Status set_baud_rate(std::uint32_t baud) override;
  Status set_data_characteristics(std::uint8_t bits, std::uint8_t stop, std::uint8_t parity) override;
  Status set_flow_control(std::uint16_t flow, std::uint8_t xon, std::uint8_t xoff) override;
  Status set_dtr(bool on) override;
  Status set_rts(bool on) override;
  Status set_break(bool on) override;
  Status set_chars(std::uint8_t event_ch, std::uint8_t event_en, std::uint8_t error_ch,
                   std::uint8_t error_en) override;
  Status set_latency(std::uint8_t ms) override;
  Outcome<std::uint8_t> latency() override;
  Status set_bit_mode(std::uint8_t mask, std::uint8_t mode) override;
  Outcome<std::uint8_t> bit_mode() override;
  Status set_usb_parameters(std::uint32_t in_size, std::uint32_t out_size) override;
  Status set_timeouts(std::uint32_t read_ms, std::uint32_t write_ms) override;
  Status purge(bool rx, bool tx) override;
  Outcome<std::uint32_t> modem_status() override;
  Status reset() override;
  Outcome<std::uint16_t> read_ee(std::uint32_t offset) override;

 private:
  std::size_t hand_out_pending(std::span<std::uint8_t> buf);

  ftdi_context* ctx_;
  std::vector<std::uint8_t> bulk_;
  std::vector<std::uint8_t> pending_;
  std::size_t pending_pos_ = 0;
  std::uint32_t packet_size_;
  std::uint32_t write_timeout_ms_ = kDefaultWriteTimeoutMs;
  bool direct_;
  std::uint8_t bits_ = 8, stop_ = 0, parity_ = 0;
  unsigned char ep_out_, ep_in_;
};

}  // namespace linkwell
