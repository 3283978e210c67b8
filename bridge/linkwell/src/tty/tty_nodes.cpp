#include "tty/tty_nodes.h"

#include "bridge_core/utf8.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

namespace linkwell {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxParentHops = 8;

std::optional<std::string> read_attribute(const fs::path& dir, const char* name) {
  std::ifstream in(dir / name);
  if (!in) return std::nullopt;
  std::string value;
  std::getline(in, value);
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' '))
    value.pop_back();
  return value;
}

std::optional<std::uint16_t> read_hex_id(const fs::path& dir, const char* name) {
  auto text = read_attribute(dir, name);
  if (!text || text->empty() || text->size() > 4) return std::nullopt;
  char* end = nullptr;
  unsigned long v = std::strtoul(text->c_str(), &end, 16);
  if (end == text->c_str() || *end != '\0') return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

DeviceRoot DeviceRoot::from_environment() {
  const char* root = std::getenv("HALTECH_BRIDGE_DEVICE_ROOT");
  return DeviceRoot{root ? std::string(root) : std::string()};
}

bool is_ecu_usb_id(std::uint16_t vid, std::uint16_t pid) {
  return (vid == 0x0403 && pid == 0x6014) || (vid == 0x16D0 && (pid == 0x0EC7 || pid == 0x0F06));
}

std::vector<TtyNode> find_ecu_tty_nodes(const DeviceRoot& root) {
  std::vector<TtyNode> nodes;
  std::error_code ec;
  fs::directory_iterator it(root.sysfs_tty_dir(), ec);
  if (ec) return nodes;
  const fs::path sysfs_top = fs::weakly_canonical(fs::path(root.root + "/sys"), ec);

  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name[0] == '.' || !bridge_core::is_valid_utf8(name)) continue;

    std::error_code lec;
    fs::path dir = fs::canonical(entry.path() / "device", lec);
    if (lec) continue;  // virtual consoles and ptys have no device link

    // Walk up from the tty's device to the USB device that carries the ids,
    // noting the interface number on the way.
    TtyNode node;
    bool found = false;
    for (int hop = 0; hop < kMaxParentHops && !dir.empty() && dir != dir.root_path(); ++hop) {
      if (!sysfs_top.empty() && dir == sysfs_top) break;
      if (node.interface_number < 0) {
        if (auto n = read_attribute(dir, "bInterfaceNumber"))
          node.interface_number = static_cast<int>(std::strtol(n->c_str(), nullptr, 16));
      }
      auto vid = read_hex_id(dir, "idVendor");
      auto pid = read_hex_id(dir, "idProduct");
      if (vid && pid) {
        node.vid = *vid;
        node.pid = *pid;
        node.serial = read_attribute(dir, "serial").value_or("");
        node.description = read_attribute(dir, "product").value_or("");
        found = true;
        break;
      }
      dir = dir.parent_path();
    }
    if (!found || !is_ecu_usb_id(node.vid, node.pid)) continue;

    node.path = root.dev_dir() + "/" + name;
    if (!fs::exists(node.path, lec)) continue;
    nodes.push_back(std::move(node));
  }
  std::sort(nodes.begin(), nodes.end(), [](const TtyNode& a, const TtyNode& b) { return a.path < b.path; });
  return nodes;
}

}  // namespace linkwell
