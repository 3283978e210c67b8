/*
 * Turns scans of USB devices and serial nodes into the list of entries the bridge shows, and a
 * listed entry back into something that can be opened. enumerate_entries builds the list in a
 * fixed order: dual Nexus, single Nexus, Elite over USB, then Elite by serial node. An entry pairs
 * the info a client sees with the spec open_device needs. HaltechDriver keeps the entries of its
 * last good scan under entries_mutex_; scanning and opening run outside that lock.
 */
#include "backend/usb_enum.h"

#include <algorithm>
#include <utility>

namespace linkwell {
namespace {

// Location ids are position * 16 plus the interface number. If the first device is dual it gets 17
// and 18, and a single one after it gets 32, so interface numbers do not run into the next
// device's range.
constexpr std::uint32_t kLocStride = 16;
constexpr const char* kDefaultNexusDescription = "Haltech Nexus";

std::uint32_t usb_id(std::uint16_t vid, std::uint16_t pid) { return (std::uint32_t{vid} << 16) | pid; }

// Devices earlier in the same scan with the same description and serial.
std::uint32_t same_strings_before(const std::vector<RawUsbDevice>& scan, std::size_t i) {
  // Only the i devices ahead of this one count, so the first of two twins gets 0 and the second 1.
  return static_cast<std::uint32_t>(std::count_if(scan.begin(), scan.begin() + static_cast<std::ptrdiff_t>(i),
                                                  [&](const RawUsbDevice& d) {
                                                    return d.description == scan[i].description &&
                                                           d.serial == scan[i].serial;
                                                  }));
}

Entry make_entry(std::uint32_t dev_type, std::uint16_t vid, std::uint16_t pid, std::uint32_t loc_id,
                 std::string serial, std::string description, OpenSpec spec) {
  bridge_core::DeviceInfo info;
  info.flags = kFlagHighSpeed;
  info.dev_type = dev_type;
  info.id = usb_id(vid, pid);
  info.loc_id = loc_id;
  info.serial = std::move(serial);
  info.description = std::move(description);
  return Entry{std::move(info), std::move(spec)};
}

// Flags count too, so an info that carries the opened bit does not match here and is left to the
// last pass of find_spec.
bool same_six(const bridge_core::DeviceInfo& a, const bridge_core::DeviceInfo& b) {
  return a.flags == b.flags && a.dev_type == b.dev_type && a.id == b.id && a.loc_id == b.loc_id &&
         a.serial == b.serial && a.description == b.description;
}

}  // namespace

// "Elite" must appear in just this case, while "haltech" matches in any case. An empty description
// matches neither.
bool is_elite_description(const std::string& description) {
  if (description.find("Elite") != std::string::npos) return true;
  std::string lower = description;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find("haltech") != std::string::npos;
}

std::optional<std::vector<Entry>> enumerate_entries(UsbEnumerator& enumerator) {
  std::vector<Entry> entries;
  std::uint32_t position = 1;  // grows by one per physical device, across all scans

  const auto dual_found = enumerator.find_devices(kVidHaltech, kPidNexusDual);
  const auto single_found = enumerator.find_devices(kVidHaltech, kPidNexusSingle);
  const auto ftdi_found = enumerator.find_devices(kVidFtdi, kPidFt232h);
  const auto ttys = enumerator.find_tty_nodes();
  if (!dual_found || !single_found || !ftdi_found || !ttys) return std::nullopt;
  const auto& dual = *dual_found;
  const auto& single = *single_found;
  const auto& ftdi = *ftdi_found;

  for (std::size_t i = 0; i < dual.size(); ++i) {
    const RawUsbDevice& raw = dual[i];
    // The default name is for the list only; the spec keeps the device's own description, even
    // when empty.
    const std::string d = raw.description.empty() ? kDefaultNexusDescription : raw.description;
    const std::uint32_t n = same_strings_before(dual, i);
    // One physical device becomes two entries that share a position. With serial HT1 as the first
    // device they are HT1A at 17 and HT1B at 18, while both specs keep the bare HT1 and differ in
    // the interface number.
    for (std::uint32_t iface = 1; iface <= 2; ++iface) {
      const char letter = iface == 1 ? 'A' : 'B';
      OpenSpec spec{raw.description, raw.serial, iface, n, kVidHaltech, kPidNexusDual, {}};
      entries.push_back(make_entry(kDevTypeFt2232h, kVidHaltech, kPidNexusDual, position * kLocStride + iface,
                                   raw.serial + letter, d + ' ' + letter, std::move(spec)));
    }
    ++position;
  }

  for (std::size_t i = 0; i < single.size(); ++i) {
    const RawUsbDevice& raw = single[i];
    const std::string d = raw.description.empty() ? kDefaultNexusDescription : raw.description;
    OpenSpec spec{raw.description, raw.serial, 0, same_strings_before(single, i), kVidHaltech, kPidNexusSingle, {}};
    entries.push_back(make_entry(kDevTypeFt232h, kVidHaltech, kPidNexusSingle, position * kLocStride, raw.serial,
                                 d, std::move(spec)));
    ++position;
  }

  for (std::size_t i = 0; i < ftdi.size(); ++i) {
    const RawUsbDevice& raw = ftdi[i];
    // A skipped device takes no position, so other FT232H adapters leave no gaps in the location
    // ids.
    if (!is_elite_description(raw.description)) continue;
    OpenSpec spec{raw.description, raw.serial, 0, same_strings_before(ftdi, i), kVidFtdi, kPidFt232h, {}};
    entries.push_back(make_entry(kDevTypeFt232h, kVidFtdi, kPidFt232h, position * kLocStride, raw.serial,
                                 raw.description, std::move(spec)));
    ++position;
  }

  // An Elite whose USB device libusb cannot read (no udev rule, or the
  // kernel's serial driver holds it) is still reachable through its serial
  // node; list it from there unless the USB scan already has it.
  for (const TtyNode& node : *ttys) {
    if (node.vid != kVidFtdi || node.pid != kPidFt232h || !is_elite_description(node.description)) continue;
    const bool listed = std::any_of(entries.begin(), entries.end(), [&](const Entry& e) {
      return e.info.id == usb_id(kVidFtdi, kPidFt232h) && e.info.serial == node.serial;
    });
    if (listed) continue;
    OpenSpec spec{node.description, node.serial, 0, 0, kVidFtdi, kPidFt232h, node.path};
    entries.push_back(make_entry(kDevTypeFt232h, kVidFtdi, kPidFt232h, position * kLocStride, node.serial,
                                 node.description, std::move(spec)));
    ++position;
  }
  return entries;
}

// Looks from strict to loose: the entry at the given index if its six fields agree, then the six
// fields at another index, and last id, serial and description alone. The last pass matters
// because location ids follow scan positions: unplug a device at 16 and the one at 32 moves to 16.
std::optional<OpenSpec> find_spec(const std::vector<Entry>& entries, std::size_t index,
                                  const bridge_core::DeviceInfo& info) {
  if (index < entries.size() && same_six(entries[index].info, info)) return entries[index].spec;
  for (const Entry& e : entries)
    if (same_six(e.info, info)) return e.spec;
  for (const Entry& e : entries)
    if (e.info.id == info.id && e.info.serial == info.serial && e.info.description == info.description)
      return e.spec;
  return std::nullopt;
}

HaltechDriver::HaltechDriver(std::unique_ptr<UsbEnumerator> enumerator) : enumerator_(std::move(enumerator)) {}

std::optional<std::vector<bridge_core::DeviceInfo>> HaltechDriver::list() {
  std::optional<std::vector<Entry>> fresh = enumerate_entries(*enumerator_);
  if (!fresh) return std::nullopt;  // the entries of the last good scan stay
  std::vector<bridge_core::DeviceInfo> infos;
  infos.reserve(fresh->size());
  for (const Entry& e : *fresh) infos.push_back(e.info);
  // The lock covers only the swap, so a slow scan does not hold up an open that looks at the old
  // entries.
  std::lock_guard lock(entries_mutex_);
  entries_ = std::move(*fresh);
  return infos;
}

// Tries the entries of the last good scan first and scans again only when they have no match. The
// spec is copied out, so the device is opened without the lock.
OpenResult HaltechDriver::open(std::size_t index, const bridge_core::DeviceInfo& info) {
  std::optional<OpenSpec> spec;
  {
    std::lock_guard lock(entries_mutex_);
    spec = find_spec(entries_, index, info);
  }
  if (!spec) {
    if (std::optional<std::vector<Entry>> fresh = enumerate_entries(*enumerator_)) {
      std::lock_guard lock(entries_mutex_);
      entries_ = std::move(*fresh);
      spec = find_spec(entries_, index, info);
    }
  }
  if (!spec) return OpenResult::failed(FT_DEVICE_NOT_FOUND);
  return enumerator_->open_device(*spec);
}

}  // namespace linkwell
