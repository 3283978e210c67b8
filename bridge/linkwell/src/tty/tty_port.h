#pragma once
// The serial fallback: an ECU's USB serial node driven as a Port through
// termios, for when its FTDI chip is already claimed by the kernel's driver.

#include <termios.h>

#include <memory>
#include <optional>
#include <string>

#include "backend/port.h"
#include "tty/tty_nodes.h"

namespace linkwell {

class TtyPort final : public Port {
 public:
  static constexpr std::uint32_t kDefaultWriteTimeoutMs = 300;
  static constexpr std::uint8_t kDefaultLatencyMs = 16;

  // Opens the node non-blocking and exclusively, in raw 8N1 mode without flow
  // control; the line speed is left as the node had it. Nothing on failure.
  static std::unique_ptr<TtyPort> open_node(const std::string& path);

  explicit TtyPort(int fd);
  ~TtyPort() override;
  TtyPort(const TtyPort&) = delete;
  TtyPort& operator=(const TtyPort&) = delete;

  int fd() const { return fd_; }
  std::uint32_t write_timeout_ms() const { return write_timeout_ms_; }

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
  bool wait_for_input(std::optional<std::chrono::milliseconds> limit) override;
  int input_fd() const override { return fd_; }
  Outcome<std::size_t> read_arrived(std::span<std::uint8_t> buf) override;
  void wake() override;
  bool writes_in_steps() const override { return true; }
  std::chrono::milliseconds write_time_limit() override;
  Outcome<std::size_t> write_piece(std::span<const std::uint8_t> data) override;
  Outcome<bool> wait_writable(std::chrono::milliseconds limit) override;

 private:
  // What has come, or else what comes within `wait_ms`.
  Outcome<std::size_t> read_within(std::span<std::uint8_t> buf, int wait_ms);

  int fd_;
  int wake_fd_;  // an eventfd that ends wait_for_input; -1 if none could be made
  std::uint32_t write_timeout_ms_ = kDefaultWriteTimeoutMs;
  std::uint8_t latency_ = kDefaultLatencyMs;
};

// The data bits, stop bits and parity of a D2XX request applied to `tio`;
// FT_INVALID_PARAMETER (and `tio` unchanged) for bits other than 7 or 8.
Status apply_data_characteristics(termios& tio, std::uint8_t bits, std::uint8_t stop, std::uint8_t parity);

struct OpenedTty {
  std::string path;
  std::unique_ptr<TtyPort> port;
};

// The serial node of the Elite (0403:6014) with this USB serial: candidates
// in path order, the first that opens wins. Nothing for an empty serial or
// when none opens.
std::optional<OpenedTty> open_elite_tty(const std::string& serial,
                                        const DeviceRoot& root = DeviceRoot::from_environment());

}  // namespace linkwell
