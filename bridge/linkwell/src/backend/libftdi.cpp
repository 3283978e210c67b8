/*
 * Lists FTDI devices and opens them as ports, over USB or through a serial node. The enumerator
 * scans with one long-lived libftdi context and caches device strings, while each USB port gets a
 * context of its own that LibFtdiPort then owns; a failed USB open goes through open_failure,
 * which may fall back to a serial node. In direct mode a port moves data by libusb bulk transfers,
 * strips the status bytes itself and keeps surplus payload in pending_ for the next read;
 * otherwise libftdi moves the data. Control requests go through libftdi in both modes.
 */
#include "backend/libftdi.h"

#ifndef LINKWELL_STUB_BACKEND

#include <ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>

#include "bridge_core/diag.h"
#include "bridge_core/utf8.h"
#include "events.h"
#include "tty/tty_port.h"

namespace linkwell {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kStringBufferBytes = 128;
constexpr std::size_t kMinBulkBytes = 4096;
constexpr std::uint32_t kFallbackPacketSize = 512;
constexpr std::size_t kWritePieceBytes = 512;
// Both timeouts of a new context must hold this value for open_device to choose direct mode.
constexpr int kLibFtdiDefaultTimeoutMs = 5000;
// Also the longest a direct read_chunk waits for data.
constexpr int kBulkReadTimeoutMs = 100;
constexpr int kBulkWriteTimeoutMs = 300;
constexpr std::uint32_t kZeroWriteTimeoutMeansMs = 5000;
constexpr std::uint32_t kMaxWriteTimeoutMs = 60000;
constexpr std::uint32_t kMaxBulkBytes = 65536;

}  // namespace

std::string device_string(const char* buf, std::size_t max) {
  const std::size_t len = static_cast<std::size_t>(std::find(buf, buf + max, '\0') - buf);
  return bridge_core::utf8_lossy(std::string_view(buf, len));
}

namespace {

std::string hex4(std::uint16_t v) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", v);
  return text;
}

std::string hex2(unsigned v) {
  char text[4];
  // The mask keeps the text to two digits, which with the NUL fit the buffer.
  std::snprintf(text, sizeof text, "%02x", v & 0xFF);
  return text;
}

// For calls that report failure as a negative number; zero and positive results count as success.
Status status_of(int rc) { return rc < 0 ? FT_IO_ERROR : FT_OK; }

}  // namespace

void strip_status_bytes(std::span<const std::uint8_t> transfer, std::uint32_t packet_size,
                        std::vector<std::uint8_t>& out) {
  // With 64-byte packets a transfer of 130 bytes splits at 0, 64 and 128 into 64, 64 and 2 bytes
  // and yields 62 + 62 + 0 = 124. The status bytes recur in every packet, so skipping only the
  // first two of the transfer would leave the others in the data.
  for (std::size_t at = 0; at < transfer.size(); at += packet_size) {
    const std::size_t len = std::min<std::size_t>(packet_size, transfer.size() - at);
    if (len > 2) out.insert(out.end(), transfer.begin() + at + 2, transfer.begin() + at + len);
  }
}

std::size_t bulk_buffer_length(std::uint32_t packet_size) {
  const std::size_t want = std::max<std::size_t>(kMinBulkBytes, packet_size);
  // Rounds up: a packet size of 512 gives 8 packets, 4096 bytes, and 3000 gives 2 packets, 6000
  // bytes. Whole packets matter because libusb reports an overflow when a packet does not fit the
  // room left in the request.
  return (want + packet_size - 1) / packet_size * packet_size;
}

OpenResult open_failure(const OpenSpec& spec, int rc, const std::string& error, const DeviceRoot& root) {
  const std::string ids = hex4(spec.vid) + ":" + hex4(spec.pid);
  const std::string head = "linkwell: libftdi open failed for " + ids + " serial='" +
                           bridge_core::sanitize_single_line(spec.serial) + "' (rc=" + std::to_string(rc) + ": " +
                           bridge_core::sanitize_single_line(error) + ")";
  // Only these two codes count as busy. Any other, -3 for example, ends here with no serial
  // fallback and no event.
  if (rc != -5 && rc != -8) {
    bridge_core::write_stderr_line(head);
    return OpenResult::failed(FT_DEVICE_NOT_FOUND);
  }
  bridge_core::write_stderr_line(head + " \u2014 device busy/claimed by another driver or app");
  // Only this pair of ids has a serial fallback. When it works the caller gets FT_OK and no busy
  // event is emitted.
  if (spec.vid == kVidFtdi && spec.pid == kPidFt232h) {
    if (auto tty = open_elite_tty(spec.serial, root)) {
      bridge_core::write_stderr_line("linkwell: fell back to tty backend " +
                                     bridge_core::sanitize_single_line(tty->path) + " for " + ids);
      return OpenResult{std::move(tty->port), FT_OK};
    }
  }
  const std::string_view kind = device_kind(spec.vid, spec.pid, spec.description);
  // The device's own description wins; the kind decides the label only when that is empty.
  const std::string model = !spec.description.empty() ? spec.description
                            : kind == "nexus"          ? "Haltech Nexus"
                                                       : "Haltech Elite";
  emit(kEventBusy, kind, model, spec.serial,
       "USB device busy (claimed by the kernel's FTDI serial driver or another app; libftdi " +
           std::to_string(rc) + ")");
  return OpenResult::failed(FT_DEVICE_NOT_OPENED);
}

LibFtdiEnumerator::LibFtdiEnumerator(DeviceRoot root) : root_(std::move(root)) {}

LibFtdiEnumerator::~LibFtdiEnumerator() {
  // Each cache entry holds one reference, taken in find_devices. They are dropped before ftdi_free
  // shuts down the libusb context the devices belong to.
  for (auto& [key, raw] : cache_) libusb_unref_device(std::get<2>(key));
  if (ctx_) ftdi_free(ctx_);
}

// nullopt means the scan failed and the cache was left as it was; an empty list means nothing was
// found or no context could be made. The lock covers both ctx_ and cache_.
std::optional<std::vector<RawUsbDevice>> LibFtdiEnumerator::find_devices(std::uint16_t vid, std::uint16_t pid) {
  std::lock_guard lock(scan_mutex_);
  std::vector<RawUsbDevice> result;
  // Without libusb there is no USB to list; the context, once made, lasts.
  if (!ctx_) {
    ctx_ = ftdi_new();
    if (!ctx_) return result;
  }
  ftdi_device_list* list = nullptr;
  const int found = ftdi_usb_find_all(ctx_, &list, vid, pid);
  if (found < 0) {
    // libusb could not list the bus (out of memory or descriptors): the
    // cached devices are not gone, and the scan says so.
    if (list) ftdi_list_free(&list);
    return std::nullopt;
  }
  std::set<CacheKey> seen;
  if (found > 0) {
    for (ftdi_device_list* it = list; it; it = it->next) {
      if (!it->dev) continue;
      const CacheKey key{vid, pid, it->dev};
      seen.insert(key);
      // Reading the strings means opening the device, so a known one is answered from the cache
      // and left alone.
      if (auto cached = cache_.find(key); cached != cache_.end()) {
        result.push_back(cached->second);
        continue;
      }
      // Zeroed, so that a string that could not be read comes out empty.
      char description[kStringBufferBytes] = {};
      char serial[kStringBufferBytes] = {};
      const int rc = ftdi_usb_get_strings(ctx_, it->dev, nullptr, 0, description, sizeof description, serial,
                                          sizeof serial);
      RawUsbDevice raw{device_string(description, sizeof description), device_string(serial, sizeof serial), vid, pid};
      if (rc == 0) {
        // Holding a reference keeps libusb from handing the same address to
        // another device while the record is cached.
        libusb_ref_device(it->dev);
        cache_.emplace(key, raw);
        result.push_back(std::move(raw));
      } else if (!raw.description.empty() || !raw.serial.empty()) {
        result.push_back(std::move(raw));
      }
    }
  }
  for (auto it = cache_.begin(); it != cache_.end();) {
    const auto& [kvid, kpid, dev] = it->first;
    // Only entries of the pair just scanned may go: a scan for one pair says nothing of devices
    // with other ids.
    if (kvid == vid && kpid == pid && !seen.contains(it->first)) {
      // Must come before the erase, as dev refers into the entry being removed.
      libusb_unref_device(dev);
      it = cache_.erase(it);
    } else {
      ++it;
    }
  }
  // Drops the list's own references; cached devices live on through the one taken above.
  if (list) ftdi_list_free(&list);
  return result;
}

std::optional<std::vector<TtyNode>> LibFtdiEnumerator::find_tty_nodes() { return scan_ecu_tty_nodes(root_); }

OpenResult LibFtdiEnumerator::open_device(const OpenSpec& spec) {
  const std::string ids = hex4(spec.vid) + ":" + hex4(spec.pid);
  // A spec with a serial path is opened through that node alone; USB is not tried if it fails.
  if (!spec.tty_path.empty()) {
    if (auto port = TtyPort::open_node(spec.tty_path)) return OpenResult{std::move(port), FT_OK};
    bridge_core::write_stderr_line("linkwell: could not open serial device " +
                                   bridge_core::sanitize_single_line(spec.tty_path) + " for " + ids);
    return OpenResult::failed(FT_DEVICE_NOT_OPENED);
  }

  ftdi_context* ctx = ftdi_new();
  if (!ctx) return OpenResult::failed(FT_INSUFFICIENT_RESOURCES);
  // The interface has to be chosen before the device is opened. 0 keeps libftdi's default.
  if (spec.interface != 0 && ftdi_set_interface(ctx, static_cast<ftdi_interface>(spec.interface)) < 0) {
    ftdi_free(ctx);
    return OpenResult::failed(FT_DEVICE_NOT_OPENED);
  }
  // A null string matches any device, so empty fields do not narrow the search; spec.index then
  // picks among the matches, counting from 0.
  const int rc = ftdi_usb_open_desc_index(ctx, spec.vid, spec.pid,
                                          spec.description.empty() ? nullptr : spec.description.c_str(),
                                          spec.serial.empty() ? nullptr : spec.serial.c_str(), spec.index);
  if (rc != 0) {
    const char* error = ftdi_get_error_string(ctx);
    // Copied now, because the text may belong to the context freed on the next line.
    const std::string error_text(error ? error : "");
    ftdi_free(ctx);
    return open_failure(spec, rc, error_text, root_);
  }

  std::uint32_t packet_size = kFallbackPacketSize;
  bool direct = false;
  if (ctx->usb_read_timeout == kLibFtdiDefaultTimeoutMs && ctx->usb_write_timeout == kLibFtdiDefaultTimeoutMs) {
    ctx->usb_read_timeout = kBulkReadTimeoutMs;
    ctx->usb_write_timeout = kBulkWriteTimeoutMs;
    // Must agree with the endpoint the LibFtdiPort constructor picks, since the packet size read
    // here is used to split that endpoint's data.
    const unsigned char ep_in = spec.interface == 2 ? 0x83 : 0x81;
    const int size = libusb_get_max_packet_size(libusb_get_device(ctx->usb_dev), ep_in);
    // Negative values are libusb errors, and a packet under 3 bytes would have no room for payload
    // after its two status bytes.
    if (size < 3) {
      bridge_core::write_stderr_line("linkwell: warning: wMaxPacketSize of IN 0x" + hex2(ep_in) + " unreadable (" +
                                     std::to_string(size) + "); assuming 512");
    } else {
      packet_size = static_cast<std::uint32_t>(size);
    }
    direct = true;
  } else {
    bridge_core::write_stderr_line(
        "linkwell: warning: unexpected ftdi_context timeout defaults; leaving libftdi timeouts unchanged");
  }
  return OpenResult{std::make_unique<LibFtdiPort>(ctx, spec.interface, packet_size, direct), FT_OK};
}

LibFtdiPort::LibFtdiPort(ftdi_context* ctx, std::uint32_t interface, std::uint32_t packet_size, bool direct)
    : ctx_(ctx),
      bulk_(bulk_buffer_length(packet_size), 0),
      packet_size_(packet_size),
      direct_(direct),
      ep_out_(interface == 2 ? 0x04 : 0x02),
      ep_in_(interface == 2 ? 0x83 : 0x81) {}

LibFtdiPort::~LibFtdiPort() {
  // usb_dev is null when the context was never opened.
  if (ctx_->usb_dev) ftdi_usb_close(ctx_);
  ftdi_free(ctx_);
}

// Copies out what fits and keeps the rest: 124 pending bytes read into a 100-byte buffer give 100
// now and 24 on the next call. Once drained, the vector is cleared so that it does not grow from
// read to read.
std::size_t LibFtdiPort::hand_out_pending(std::span<std::uint8_t> buf) {
  const std::size_t n = std::min(buf.size(), pending_.size() - pending_pos_);
  std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(pending_pos_), n, buf.begin());
  pending_pos_ += n;
  if (pending_pos_ == pending_.size()) {
    pending_.clear();
    pending_pos_ = 0;
  }
  return n;
}

Outcome<std::size_t> LibFtdiPort::read_chunk(std::span<std::uint8_t> buf) {
  // ftdi_read_data removes the status bytes itself, so pending_ is not used on this path.
  if (!direct_) {
    const int n = ftdi_read_data(ctx_, buf.data(), static_cast<int>(buf.size()));
    return n < 0 ? Outcome<std::size_t>::failed(FT_IO_ERROR) : Outcome<std::size_t>::of(static_cast<std::size_t>(n));
  }
  // Leftovers go out before any new transfer, which keeps the bytes in order.
  if (pending_pos_ < pending_.size()) return Outcome<std::size_t>::of(hand_out_pending(buf));
  int transferred = 0;
  const int rc = libusb_bulk_transfer(ctx_->usb_dev, ep_in_, bulk_.data(), static_cast<int>(bulk_.size()),
                                      &transferred, kBulkReadTimeoutMs);
  const std::size_t before = pending_.size();
  if (transferred > 0)
    strip_status_bytes(std::span(bulk_.data(), static_cast<std::size_t>(transferred)), packet_size_, pending_);
  // Payload that arrived ahead of an error is still delivered. A timeout is no failure either:
  // with no payload it yields 0 bytes, meaning nothing has come yet.
  if (rc < 0 && rc != LIBUSB_ERROR_TIMEOUT && pending_.size() == before) return Outcome<std::size_t>::failed(FT_IO_ERROR);
  return Outcome<std::size_t>::of(pending_pos_ < pending_.size() ? hand_out_pending(buf) : 0);
}

Outcome<std::size_t> LibFtdiPort::write(std::span<const std::uint8_t> data) {
  if (!direct_) {
    const int n = ftdi_write_data(ctx_, data.data(), static_cast<int>(data.size()));
    return n < 0 ? Outcome<std::size_t>::failed(FT_IO_ERROR) : Outcome<std::size_t>::of(static_cast<std::size_t>(n));
  }
  // One deadline covers the whole call, not each piece, so many slow pieces cannot add up to more
  // than about the set timeout.
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max<std::uint32_t>(write_timeout_ms_, 1));
  std::size_t total = 0;
  while (total < data.size()) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    // Cut to whole milliseconds, so 0.4 ms left becomes 0. libusb takes 0 as no limit, hence the
    // minimum of 1 below.
    const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    const std::size_t piece = std::min(kWritePieceBytes, data.size() - total);
    int sent = 0;
    const int rc = libusb_bulk_transfer(ctx_->usb_dev, ep_out_, const_cast<std::uint8_t*>(data.data() + total),
                                        static_cast<int>(piece), &sent,
                                        static_cast<unsigned>(std::max<long long>(left_ms, 1)));
    // Counted before rc is examined, because a transfer that timed out or failed may have sent
    // part of its piece.
    total += static_cast<std::size_t>(std::max(sent, 0));
    if (rc == LIBUSB_ERROR_TIMEOUT) break;
    if (rc < 0) {
      // Bytes already sent are reported as a short write; the error is returned only when nothing
      // went out.
      if (total > 0) break;
      return Outcome<std::size_t>::failed(FT_IO_ERROR);
    }
    if (static_cast<std::size_t>(sent) < piece) break;
  }
  return Outcome<std::size_t>::of(total);
}

Status LibFtdiPort::set_baud_rate(std::uint32_t baud) {
  // Refuses 0 and, through the signed cast, values from 0x80000000 up, which would reach libftdi
  // as negative numbers.
  if (static_cast<std::int32_t>(baud) < 1) return FT_INVALID_BAUD_RATE;
  const int rc = ftdi_set_baudrate(ctx_, static_cast<int>(baud));
  // libftdi answers -1 for a rate it cannot produce; other negative codes are USB failures.
  if (rc == -1) return FT_INVALID_BAUD_RATE;
  return status_of(rc);
}

Status LibFtdiPort::set_data_characteristics(std::uint8_t bits, std::uint8_t stop, std::uint8_t parity) {
  // Kept for set_break, since one request carries both the line format and the break state. For
  // the same reason a call here ends a break in progress.
  bits_ = bits;
  stop_ = stop;
  parity_ = parity;
  return status_of(ftdi_set_line_property2(ctx_, static_cast<ftdi_bits_type>(bits), static_cast<ftdi_stopbits_type>(stop),
                                           static_cast<ftdi_parity_type>(parity), BREAK_OFF));
}

Status LibFtdiPort::set_flow_control(std::uint16_t flow, std::uint8_t xon, std::uint8_t xoff) {
  // Only this value uses xon and xoff; for any other they are ignored.
  if (flow == 0x0400) return status_of(ftdi_setflowctrl_xonxoff(ctx_, xon, xoff));
  return status_of(ftdi_setflowctrl(ctx_, flow));
}

Status LibFtdiPort::set_dtr(bool on) { return status_of(ftdi_setdtr(ctx_, on ? 1 : 0)); }

Status LibFtdiPort::set_rts(bool on) { return status_of(ftdi_setrts(ctx_, on ? 1 : 0)); }

Status LibFtdiPort::set_break(bool on) {
  // Repeats the last format given, or the initial 8, 0, 0, so that only the break state changes.
  return status_of(ftdi_set_line_property2(ctx_, static_cast<ftdi_bits_type>(bits_), static_cast<ftdi_stopbits_type>(stop_),
                                           static_cast<ftdi_parity_type>(parity_), on ? BREAK_ON : BREAK_OFF));
}

Status LibFtdiPort::set_chars(std::uint8_t event_ch, std::uint8_t event_en, std::uint8_t error_ch,
                              std::uint8_t error_en) {
  // If this fails the error character is not tried; if only the second request fails, the event
  // character stays changed.
  if (ftdi_set_event_char(ctx_, event_ch, event_en) < 0) return FT_IO_ERROR;
  return status_of(ftdi_set_error_char(ctx_, error_ch, error_en));
}

Status LibFtdiPort::set_latency(std::uint8_t ms) {
  if (ms == 0) return FT_INVALID_PARAMETER;
  return status_of(ftdi_set_latency_timer(ctx_, ms));
}

Outcome<std::uint8_t> LibFtdiPort::latency() {
  unsigned char value = 0;
  if (ftdi_get_latency_timer(ctx_, &value) < 0) return Outcome<std::uint8_t>::failed(FT_IO_ERROR);
  return Outcome<std::uint8_t>::of(value);
}

Status LibFtdiPort::set_bit_mode(std::uint8_t mask, std::uint8_t mode) {
  return status_of(ftdi_set_bitmode(ctx_, mask, mode));
}

Outcome<std::uint8_t> LibFtdiPort::bit_mode() {
  unsigned char pins = 0;
  // Reads the present pin levels, not the mode last passed to set_bit_mode.
  if (ftdi_read_pins(ctx_, &pins) < 0) return Outcome<std::uint8_t>::failed(FT_IO_ERROR);
  return Outcome<std::uint8_t>::of(pins);
}

Status LibFtdiPort::set_usb_parameters(std::uint32_t in_size, std::uint32_t out_size) {
  Status result = FT_OK;
  if (in_size != 0) {
    // The outer max keeps the upper bound from falling below the lower one, which std::clamp
    // requires.
    const std::uint32_t c = std::clamp(in_size, packet_size_, std::max(kMaxBulkBytes, packet_size_));
    // Rounded up to whole packets: 5000 with 512-byte packets gives 10 packets, 5120 bytes.
    // libftdi is given the size as asked, not the rounded one.
    bulk_.resize(static_cast<std::size_t>(packet_size_) * ((c + packet_size_ - 1) / packet_size_), 0);
    if (ftdi_read_data_set_chunksize(ctx_, in_size) < 0) result = FT_IO_ERROR;
  } else {
    // libftdi reallocates its read buffer to the chunk size; a size of 0 would
    // free it and leave the context pointing at freed memory. The call would
    // fail anyway, so answer its failure without making it.
    result = FT_IO_ERROR;
  }
  // Tried even when the IN size failed. An out_size of 0 leaves the write chunk as it is and is no
  // error.
  if (out_size != 0 && ftdi_write_data_set_chunksize(ctx_, out_size) < 0) result = FT_IO_ERROR;
  return result;
}

Status LibFtdiPort::set_timeouts(std::uint32_t, std::uint32_t write_ms) {
  // 0 becomes 5000 ms and 90000 is cut to 60000. The read timeout is ignored: direct reads keep
  // their fixed wait.
  write_timeout_ms_ = write_ms == 0 ? kZeroWriteTimeoutMeansMs : std::min(write_ms, kMaxWriteTimeoutMs);
  if (direct_) ctx_->usb_write_timeout = static_cast<int>(write_timeout_ms_);
  return FT_OK;
}

Status LibFtdiPort::purge(bool rx, bool tx) {
  if (rx) {
    // Bytes already taken from the device must go too, or the next read would return data from
    // before the purge.
    pending_.clear();
    pending_pos_ = 0;
    // A failure here returns at once, leaving the transmit side unflushed.
    if (ftdi_tciflush(ctx_) < 0) return FT_IO_ERROR;
  }
  if (tx) return status_of(ftdi_tcoflush(ctx_));
  return FT_OK;
}

Outcome<std::uint32_t> LibFtdiPort::modem_status() {
  unsigned short value = 0;
  if (ftdi_poll_modem_status(ctx_, &value) < 0) return Outcome<std::uint32_t>::failed(FT_IO_ERROR);
  return Outcome<std::uint32_t>::of(value);
}

Status LibFtdiPort::reset() {
  // Dropped before the request, so pending data is gone even if the reset fails.
  pending_.clear();
  pending_pos_ = 0;
  return status_of(ftdi_usb_reset(ctx_));
}

Outcome<std::uint16_t> LibFtdiPort::read_ee(std::uint32_t offset) {
  unsigned short word = 0;
  // The offset counts 16-bit words, not bytes.
  if (ftdi_read_eeprom_location(ctx_, static_cast<int>(offset), &word) < 0)
    return Outcome<std::uint16_t>::failed(FT_EEPROM_READ_FAILED);
  return Outcome<std::uint16_t>::of(word);
}

std::unique_ptr<Driver> new_driver() {
  // The driver owns the enumerator, so the scan context and the cached device references last as
  // long as the driver.
  return std::make_unique<HaltechDriver>(std::make_unique<LibFtdiEnumerator>(DeviceRoot::from_environment()));
}

std::string_view backend_name() { return "libftdi"; }

}  // namespace linkwell

#endif  // LINKWELL_STUB_BACKEND
