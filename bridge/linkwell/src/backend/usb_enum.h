#pragma once
// From raw USB devices to D2XX-style list entries: the three ECU ids, the
// split of the dual-interface Nexus into its A and B interfaces, location
// ids, and finding an entry again to open it. Everything here runs without
// hardware behind the UsbEnumerator seam.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "tty/tty_nodes.h"

namespace linkwell {

inline constexpr std::uint16_t kVidHaltech = 0x16D0;
inline constexpr std::uint16_t kPidNexusDual = 0x0EC7;
inline constexpr std::uint16_t kPidNexusSingle = 0x0F06;
inline constexpr std::uint16_t kVidFtdi = 0x0403;
inline constexpr std::uint16_t kPidFt232h = 0x6014;

inline constexpr std::uint32_t kFlagOpened = 1;
inline constexpr std::uint32_t kFlagHighSpeed = 2;
inline constexpr std::uint32_t kDevTypeFt2232h = 6;
inline constexpr std::uint32_t kDevTypeFt232h = 8;

struct RawUsbDevice {
  std::string description;
  std::string serial;
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
};

// How to open one listed entry again.
struct OpenSpec {
  std::string description;  // the device's own strings, possibly empty
  std::string serial;
  std::uint32_t interface = 0;  // 0 the only one, 1 interface A, 2 interface B
  std::uint32_t index = 0;      // earlier devices of this id with the same strings
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  // Set for an Elite known only by its serial node (its USB device could not
  // be read, for instance without the udev rule): opened as a tty directly.
  std::string tty_path;

  bool operator==(const OpenSpec&) const = default;
};

class UsbEnumerator {
 public:
  virtual ~UsbEnumerator() = default;
  // Present devices of this id, in libusb's order; none when the search failed.
  virtual std::optional<std::vector<RawUsbDevice>> find_devices(std::uint16_t vid, std::uint16_t pid) = 0;
  // ECU serial nodes present, sorted by path; none when the scan failed.
  virtual std::optional<std::vector<TtyNode>> find_tty_nodes() = 0;
  virtual OpenResult open_device(const OpenSpec& spec) = 0;
};

struct Entry {
  bridge_core::DeviceInfo info;
  OpenSpec spec;
};

// Whether an FT232H with this description is a Haltech Elite.
bool is_elite_description(const std::string& description);

// None when any search of the enumerator failed: a partial list would read
// as devices gone.
std::optional<std::vector<Entry>> enumerate_entries(UsbEnumerator& enumerator);

std::optional<OpenSpec> find_spec(const std::vector<Entry>& entries, std::size_t index,
                                  const bridge_core::DeviceInfo& info);

class HaltechDriver final : public Driver {
 public:
  explicit HaltechDriver(std::unique_ptr<UsbEnumerator> enumerator);

  std::optional<std::vector<bridge_core::DeviceInfo>> list() override;
  OpenResult open(std::size_t index, const bridge_core::DeviceInfo& info) override;

 private:
  std::unique_ptr<UsbEnumerator> enumerator_;
  std::mutex entries_mutex_;
  std::vector<Entry> entries_;
};

}  // namespace linkwell
