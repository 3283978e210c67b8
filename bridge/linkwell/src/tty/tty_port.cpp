#include "tty/tty_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "tty/tty_speed.h"

namespace linkwell {
namespace {

constexpr int kReadPollMs = 2;
constexpr std::chrono::milliseconds kNoWakeSlice{10};
constexpr std::size_t kWritePieceBytes = 512;
constexpr std::uint32_t kZeroWriteTimeoutMeansMs = 5000;
constexpr std::uint32_t kMaxWriteTimeoutMs = 60000;

bool configure_raw(int fd) {
  // Someone else holding the node exclusively means it is not ours to take,
  // even for a process whose privileges would let it past the lock.
  int already_exclusive = 0;
  if (ioctl(fd, TIOCGEXCL, &already_exclusive) == 0 && already_exclusive) return false;
  if (ioctl(fd, TIOCEXCL) != 0) return false;
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) return false;
  cfmakeraw(&tio);
  tio.c_cflag &= ~(CSIZE | CSTOPB | CREAD | PARENB | CLOCAL | CRTSCTS);
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  return tcsetattr(fd, TCSANOW, &tio) == 0;
}

speed_t standard_speed(std::uint32_t baud) {
  switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    default: return 0;
  }
}

Status modem_line(int fd, int bit, bool on) {
  return ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bit) == 0 ? FT_OK : FT_IO_ERROR;
}

}  // namespace

std::unique_ptr<TtyPort> TtyPort::open_node(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  if (!configure_raw(fd)) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<TtyPort>(fd);
}

TtyPort::TtyPort(int fd) : fd_(fd), wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

TtyPort::~TtyPort() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (fd_ < 0) return;
  // Give up exclusive use explicitly: a tty that outlives this descriptor
  // (a pty, or a node someone else also holds) would otherwise stay locked.
  ioctl(fd_, TIOCNXCL);
  ::close(fd_);
}

void TtyPort::wake() {
  if (wake_fd_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

bool TtyPort::wait_for_input(std::optional<std::chrono::milliseconds> limit) {
  // Without a wake descriptor the wait is cut into slices, so that a close
  // is still seen.
  if (wake_fd_ < 0 && (!limit || *limit > kNoWakeSlice)) limit = kNoWakeSlice;
  const int timeout_ms = limit ? static_cast<int>(std::max<std::chrono::milliseconds::rep>(limit->count(), 0)) : -1;
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  const int rc = ::poll(fds, wake_fd_ >= 0 ? 2 : 1, timeout_ms);
  if (rc < 0) return errno != EINTR;  // a failing descriptor is read_chunk's to report
  if (wake_fd_ >= 0 && (fds[1].revents & POLLIN)) {
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof count);
  }
  return fds[0].revents != 0;
}

Outcome<std::size_t> TtyPort::read_chunk(std::span<std::uint8_t> buf) { return read_within(buf, kReadPollMs); }

Outcome<std::size_t> TtyPort::read_arrived(std::span<std::uint8_t> buf) { return read_within(buf, 0); }

Outcome<std::size_t> TtyPort::read_within(std::span<std::uint8_t> buf, int wait_ms) {
  // A reader comes here once input is waiting, so the bytes are taken first;
  // the poll, and what it tells of a hang-up, is for a read that found none
  // (a raw tty reads 0 bytes both when it has none and when it hung up).
  if (const ssize_t n = ::read(fd_, buf.data(), buf.size()); n > 0)
    return Outcome<std::size_t>::of(static_cast<std::size_t>(n));
  pollfd p{fd_, POLLIN, 0};
  int rc = ::poll(&p, 1, wait_ms);
  if (rc < 0) return errno == EINTR ? Outcome<std::size_t>::of(0) : Outcome<std::size_t>::failed(FT_IO_ERROR);
  if (p.revents == 0) return Outcome<std::size_t>::of(0);
  if (!(p.revents & POLLIN) && (p.revents & (POLLERR | POLLHUP | POLLNVAL)))
    return Outcome<std::size_t>::failed(FT_IO_ERROR);
  ssize_t n = ::read(fd_, buf.data(), buf.size());
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return Outcome<std::size_t>::of(0);
    return Outcome<std::size_t>::failed(FT_IO_ERROR);
  }
  // A hung-up Linux tty polls readable and reads end-of-file; without this
  // an unplugged adapter would look like a quiet one for ever.
  if (n == 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return Outcome<std::size_t>::failed(FT_IO_ERROR);
  return Outcome<std::size_t>::of(static_cast<std::size_t>(n));
}

Outcome<std::size_t> TtyPort::write(std::span<const std::uint8_t> data) {
  return write_in_steps(
      *this, data, write_time_limit(), [this](std::span<const std::uint8_t> rest) { return write_piece(rest); },
      [] { return false; });
}

std::chrono::milliseconds TtyPort::write_time_limit() {
  return std::chrono::milliseconds(write_timeout_ms_ == 0 ? kZeroWriteTimeoutMeansMs : write_timeout_ms_);
}

Outcome<bool> TtyPort::wait_writable(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLOUT, 0};
  const int rc = ::poll(&p, 1, static_cast<int>(limit.count()));
  if (rc < 0) return errno == EINTR ? Outcome<bool>::of(false) : Outcome<bool>::failed(FT_IO_ERROR);
  if (rc == 0) return Outcome<bool>::of(false);
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return Outcome<bool>::failed(FT_IO_ERROR);
  return Outcome<bool>::of(true);
}

Outcome<std::size_t> TtyPort::write_piece(std::span<const std::uint8_t> data) {
  const ssize_t n = ::write(fd_, data.data(), std::min(kWritePieceBytes, data.size()));
  if (n >= 0) return Outcome<std::size_t>::of(static_cast<std::size_t>(n));
  if (errno == EAGAIN || errno == EINTR) return Outcome<std::size_t>::of(0);
  return Outcome<std::size_t>::failed(FT_IO_ERROR);
}

Status TtyPort::set_baud_rate(std::uint32_t baud) {
  if (baud == 0) return FT_INVALID_BAUD_RATE;
  if (speed_t speed = standard_speed(baud)) {
    termios tio{};
    if (tcgetattr(fd_, &tio) != 0) return FT_IO_ERROR;
    if (cfsetspeed(&tio, speed) != 0) return FT_INVALID_BAUD_RATE;
    return tcsetattr(fd_, TCSANOW, &tio) == 0 ? FT_OK : FT_IO_ERROR;
  }
  // Rates outside the classic table (the ECUs use 250000 and up) go through
  // termios2, which takes the rate in bits per second.
  return tty_set_custom_speed(fd_, baud) == 0 ? FT_OK : FT_INVALID_BAUD_RATE;
}

Status apply_data_characteristics(termios& tio, std::uint8_t bits, std::uint8_t stop, std::uint8_t parity) {
  tcflag_t size = 0;
  if (bits == 7) {
    size = CS7;
  } else if (bits == 8) {
    size = CS8;
  } else {
    return FT_INVALID_PARAMETER;
  }
  tio.c_cflag = (tio.c_cflag & ~CSIZE) | size;
  if (stop == 2) {
    tio.c_cflag |= CSTOPB;
  } else {
    tio.c_cflag &= ~CSTOPB;
  }
  // Mark and space parity have no termios form; they go out without parity.
  tio.c_cflag &= ~(PARENB | PARODD);
  if (parity == 1) tio.c_cflag |= PARENB | PARODD;
  if (parity == 2) tio.c_cflag |= PARENB;
  return FT_OK;
}

Status TtyPort::set_data_characteristics(std::uint8_t bits, std::uint8_t stop, std::uint8_t parity) {
  termios tio{};
  if (tcgetattr(fd_, &tio) != 0) return FT_IO_ERROR;
  if (Status s = apply_data_characteristics(tio, bits, stop, parity); s != FT_OK) return s;
  return tcsetattr(fd_, TCSANOW, &tio) == 0 ? FT_OK : FT_IO_ERROR;
}

Status TtyPort::set_flow_control(std::uint16_t flow, std::uint8_t xon, std::uint8_t xoff) {
  termios tio{};
  if (tcgetattr(fd_, &tio) != 0) return FT_IO_ERROR;
  tio.c_cflag &= ~CRTSCTS;
  tio.c_iflag &= ~(IXON | IXOFF);
  if (flow & 0x0100) {
    tio.c_cflag |= CRTSCTS;
  } else if (flow == 0x0400) {
    tio.c_iflag |= IXON | IXOFF;
    tio.c_cc[VSTART] = xon;
    tio.c_cc[VSTOP] = xoff;
  }
  return tcsetattr(fd_, TCSANOW, &tio) == 0 ? FT_OK : FT_IO_ERROR;
}

Status TtyPort::set_dtr(bool on) { return modem_line(fd_, TIOCM_DTR, on); }

Status TtyPort::set_rts(bool on) { return modem_line(fd_, TIOCM_RTS, on); }

Status TtyPort::set_break(bool on) {
  return ioctl(fd_, on ? TIOCSBRK : TIOCCBRK) == 0 ? FT_OK : FT_IO_ERROR;
}

Status TtyPort::set_chars(std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t) { return FT_OK; }

Status TtyPort::set_latency(std::uint8_t ms) {
  if (ms == 0) return FT_INVALID_PARAMETER;
  latency_ = ms;
  return FT_OK;
}

Outcome<std::uint8_t> TtyPort::latency() { return Outcome<std::uint8_t>::of(latency_); }

Status TtyPort::set_bit_mode(std::uint8_t, std::uint8_t mode) {
  return mode == 0 ? FT_OK : FT_NOT_SUPPORTED;
}

Outcome<std::uint8_t> TtyPort::bit_mode() { return Outcome<std::uint8_t>::of(0); }

Status TtyPort::set_usb_parameters(std::uint32_t, std::uint32_t) { return FT_OK; }

Status TtyPort::set_timeouts(std::uint32_t, std::uint32_t write_ms) {
  // Capped as on the USB path: a write is bounded even when the device never drains.
  write_timeout_ms_ = std::min(write_ms, kMaxWriteTimeoutMs);
  return FT_OK;
}

Status TtyPort::purge(bool rx, bool tx) {
  if (!rx && !tx) return FT_OK;
  const int which = rx && tx ? TCIOFLUSH : rx ? TCIFLUSH : TCOFLUSH;
  return tcflush(fd_, which) == 0 ? FT_OK : FT_IO_ERROR;
}

Outcome<std::uint32_t> TtyPort::modem_status() {
  int bits = 0;
  if (ioctl(fd_, TIOCMGET, &bits) != 0) return Outcome<std::uint32_t>::failed(FT_IO_ERROR);
  std::uint32_t value = 0;
  if (bits & TIOCM_CTS) value |= 0x10;
  if (bits & TIOCM_DSR) value |= 0x20;
  if (bits & TIOCM_RI) value |= 0x40;
  if (bits & TIOCM_CD) value |= 0x80;
  return Outcome<std::uint32_t>::of(value);
}

Status TtyPort::reset() { return tcflush(fd_, TCIOFLUSH) == 0 ? FT_OK : FT_IO_ERROR; }

Outcome<std::uint16_t> TtyPort::read_ee(std::uint32_t) { return Outcome<std::uint16_t>::failed(FT_NOT_SUPPORTED); }

std::optional<OpenedTty> open_elite_tty(const std::string& serial, const DeviceRoot& root) {
  if (serial.empty()) return std::nullopt;
  for (const TtyNode& node : find_ecu_tty_nodes(root)) {
    if (node.vid != 0x0403 || node.pid != 0x6014 || node.serial != serial) continue;
    if (auto port = TtyPort::open_node(node.path)) return OpenedTty{node.path, std::move(port)};
  }
  return std::nullopt;
}

}  // namespace linkwell
