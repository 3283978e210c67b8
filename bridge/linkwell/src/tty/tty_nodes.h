#pragma once
// Finding an ECU's serial device node the Linux way: every tty in sysfs whose
// USB parent carries one of the ECU ids, with its serial and product strings.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace linkwell {

// Where sysfs and the device nodes live. The root is "" on a real system;
// tests build a small tree of their own (with a pty as the node) under a
// temporary folder and point HALTECH_BRIDGE_DEVICE_ROOT at it.
struct DeviceRoot {
  std::string root;

  std::string sysfs_tty_dir() const { return root + "/sys/class/tty"; }
  std::string dev_dir() const { return root + "/dev"; }

  static DeviceRoot from_environment();
};

struct TtyNode {
  std::string path;         // the device node, e.g. /dev/ttyUSB0
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::string serial;       // the USB device's serial string
  std::string description;  // the USB device's product string
  int interface_number = -1;
};

// Whether vid:pid is one of the three Haltech ECU ids.
bool is_ecu_usb_id(std::uint16_t vid, std::uint16_t pid);

// The ECU serial nodes present, sorted by path. Nodes whose tty has no USB
// parent, whose ids are not an ECU's or whose node file is missing are left out.
// None when the scan failed (the tty folder or an attribute could not be read,
// out of descriptors for instance): an incomplete list would look like
// devices unplugged. A device root without a tty folder has no nodes.
std::optional<std::vector<TtyNode>> scan_ecu_tty_nodes(const DeviceRoot& root);

// The same, with a failed scan as no nodes: for finding one node to open.
std::vector<TtyNode> find_ecu_tty_nodes(const DeviceRoot& root);

}  // namespace linkwell
