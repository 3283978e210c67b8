/*
 * Turns the tty entries of sysfs into a sorted list of ECU device nodes. Each entry's device link
 * is resolved to its real directory, the climb from there looks for the USB ids, and an entry
 * stays only if its ids match and its file exists under the device folder. What is merely absent
 * drops one entry or moves the climb on, while other errors in reading an entry give up the whole
 * scan.
 */
#include "tty/tty_nodes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "bridge_core/utf8.h"

namespace linkwell {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxParentHops = 8;
constexpr std::size_t kMaxAttributeBytes = 4096;

// A sysfs attribute: its first line, absent, or unreadable for another reason.
struct Attribute {
  std::optional<std::string> value;
  bool failed = false;
};

bool means_absent(int err) { return err == ENOENT || err == ENOTDIR; }

Attribute read_attribute(const fs::path& dir, const char* name) {
  const int fd = ::open((dir / name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Attribute{std::nullopt, !means_absent(errno)};
  std::string value(kMaxAttributeBytes, '\0');
  ssize_t n;
  do {
    n = ::read(fd, value.data(), value.size());
  } while (n < 0 && errno == EINTR);
  // Kept before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (n < 0) return Attribute{std::nullopt, !means_absent(err)};
  value.resize(static_cast<std::size_t>(n));
  // Without a newline find gives npos, which min turns into the size, so nothing is erased;
  // "0403\n" becomes "0403".
  value.erase(std::min(value.size(), value.find('\n')));
  while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
  return Attribute{std::move(value), false};
}

std::optional<std::uint16_t> parse_hex_id(const std::optional<std::string>& text) {
  if (!text || text->empty() || text->size() > 4) return std::nullopt;
  char* end = nullptr;
  unsigned long v = std::strtoul(text->c_str(), &end, 16);
  if (end == text->c_str() || *end != '\0') return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// Walks up from a tty's device to the USB device that carries the ids, noting
// the interface number on the way. False when an attribute could not be read.
bool read_usb_parent(fs::path dir, const fs::path& sysfs_top, TtyNode& node, bool& found) {
  found = false;
  for (int hop = 0; hop < kMaxParentHops && !dir.empty() && dir != dir.root_path(); ++hop) {
    if (!sysfs_top.empty() && dir == sysfs_top) break;
    // The nearest directory that has the attribute wins; -1 means none has been seen yet.
    if (node.interface_number < 0) {
      const Attribute n = read_attribute(dir, "bInterfaceNumber");
      if (n.failed) return false;
      if (n.value) node.interface_number = static_cast<int>(std::strtol(n.value->c_str(), nullptr, 16));
    }
    const Attribute vid = read_attribute(dir, "idVendor");
    const Attribute pid = read_attribute(dir, "idProduct");
    if (vid.failed || pid.failed) return false;
    if (auto v = parse_hex_id(vid.value), p = parse_hex_id(pid.value); v && p) {
      const Attribute serial = read_attribute(dir, "serial");
      const Attribute product = read_attribute(dir, "product");
      if (serial.failed || product.failed) return false;
      // Ids and strings are stored only once all four attributes were read without failure.
      node.vid = *v;
      node.pid = *p;
      node.serial = serial.value.value_or("");
      node.description = product.value.value_or("");
      found = true;
      return true;
    }
    dir = dir.parent_path();
  }
  // Running out of parents is no failure: found stays false and the caller skips the tty.
  return true;
}

}  // namespace

DeviceRoot DeviceRoot::from_environment() {
  const char* root = std::getenv("HALTECH_BRIDGE_DEVICE_ROOT");
  return DeviceRoot{root ? std::string(root) : std::string()};
}

bool is_ecu_usb_id(std::uint16_t vid, std::uint16_t pid) {
  return (vid == 0x0403 && pid == 0x6014) || (vid == 0x16D0 && (pid == 0x0EC7 || pid == 0x0F06));
}

std::optional<std::vector<TtyNode>> scan_ecu_tty_nodes(const DeviceRoot& root) {
  std::vector<TtyNode> nodes;
  std::error_code ec;
  fs::directory_iterator it(root.sysfs_tty_dir(), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return nodes;
    return std::nullopt;
  }
  std::error_code top_ec;
  // Resolved like the device links, so the two paths compare equal even when the root contains
  // symlinks. On an error the path is empty, and the hop count and filesystem root alone bound the
  // climb.
  const fs::path sysfs_top = fs::weakly_canonical(fs::path(root.root + "/sys"), top_ec);

  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.' || !bridge_core::is_valid_utf8(name)) continue;

    std::error_code lec;
    // parent_path only trims text, so the link must be resolved first for the climb to follow the
    // device tree.
    fs::path dir = fs::canonical(it->path() / "device", lec);
    if (lec) {
      if (means_absent(lec.value())) continue;  // virtual consoles and ptys have no device link
      return std::nullopt;
    }
    TtyNode node;
    bool found = false;
    if (!read_usb_parent(dir, sysfs_top, node, found)) return std::nullopt;
    if (!found || !is_ecu_usb_id(node.vid, node.pid)) continue;

    node.path = root.dev_dir() + "/" + name;
    const bool present = fs::exists(node.path, lec);
    if (lec) return std::nullopt;
    if (!present) continue;
    nodes.push_back(std::move(node));
  }
  // A failed increment leaves the end iterator, so the loop stops as if finished and only ec tells
  // a partial list from a full one.
  if (ec) return std::nullopt;
  // Plain text order: ttyUSB10 comes before ttyUSB2.
  std::sort(nodes.begin(), nodes.end(), [](const TtyNode& a, const TtyNode& b) { return a.path < b.path; });
  return nodes;
}

std::vector<TtyNode> find_ecu_tty_nodes(const DeviceRoot& root) {
  return scan_ecu_tty_nodes(root).value_or(std::vector<TtyNode>{});
}

}  // namespace linkwell
