#pragma once
// A stand-in for USB serial hardware: a temporary device root with a sysfs
// tree of tty entries whose USB parents carry the ids and strings a test
// chooses, and a device node per tty that is the slave side of a pty. The
// test holds the pty's master end and plays the ECU on it.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace linkwell::testing {

struct UsbIds {
  std::uint16_t vid = 0x0403;
  std::uint16_t pid = 0x6014;
  std::string serial;
  std::string product;
};

class DeviceTree {
 public:
  DeviceTree() {
    char dir[] = "/tmp/linkwell-devroot-XXXXXX";
    if (!::mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
    root_ = dir;
    std::filesystem::create_directories(root_ + "/sys/class/tty");
    std::filesystem::create_directories(root_ + "/dev");
  }
  ~DeviceTree() {
    for (auto& [name, fd] : masters_)
      if (fd >= 0) ::close(fd);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  DeviceTree(const DeviceTree&) = delete;
  DeviceTree& operator=(const DeviceTree&) = delete;

  const std::string& root() const { return root_; }
  std::string node(const std::string& name) const { return root_ + "/dev/" + name; }
  int master(const std::string& name) const { return masters_.at(name); }

  // A USB serial tty with its node on a fresh pty; returns the master end.
  int add_usb_tty(const std::string& name, const UsbIds& ids) {
    const std::string usb = root_ + "/sys/devices/pci0000:00/usb1/1-" + std::to_string(++usb_count_);
    const std::string iface = usb + "/" + usb.substr(usb.rfind('/') + 1) + ":1.0";
    std::filesystem::create_directories(iface + "/" + name);
    write_file(usb + "/idVendor", hex4(ids.vid));
    write_file(usb + "/idProduct", hex4(ids.pid));
    write_file(usb + "/serial", ids.serial);
    write_file(usb + "/product", ids.product);
    write_file(iface + "/bInterfaceNumber", "00");
    const std::string entry = root_ + "/sys/class/tty/" + name;
    std::filesystem::create_directories(entry);
    std::filesystem::create_directory_symlink(iface + "/" + name, entry + "/device");
    return add_node(name);
  }

  // A tty without a USB parent (a built-in serial port).
  void add_plain_tty(const std::string& name) {
    const std::string platform = root_ + "/sys/devices/platform/serial8250/" + name;
    std::filesystem::create_directories(platform);
    const std::string entry = root_ + "/sys/class/tty/" + name;
    std::filesystem::create_directories(entry);
    std::filesystem::create_directory_symlink(platform, entry + "/device");
    add_node(name);
  }

  // The device goes away: its sysfs entry and node disappear, its pty hangs up.
  void unplug(const std::string& name) {
    std::error_code ec;
    std::filesystem::remove_all(root_ + "/sys/class/tty/" + name, ec);
    std::filesystem::remove(node(name), ec);
    auto it = masters_.find(name);
    if (it != masters_.end() && it->second >= 0) {
      ::close(it->second);
      it->second = -1;
    }
  }

 private:
  int add_node(const std::string& name) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
      throw std::runtime_error("no pty available");
    std::filesystem::create_symlink(::ptsname(master), node(name));
    masters_[name] = master;
    return master;
  }
  static std::string hex4(std::uint16_t v) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", v);
    return text;
  }
  static void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text << "\n"; }

  std::string root_;
  int usb_count_ = 0;
  std::map<std::string, int> masters_;
};

// The pty master side: whole writes and reads with a deadline.
inline bool write_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd pfd{fd, POLLOUT, 0};
        ::poll(&pfd, 1, 100);
        continue;
      }
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

inline std::vector<std::uint8_t> read_exact(int fd, std::size_t n,
                                            std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
  std::vector<std::uint8_t> out;
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (out.size() < n) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) break;
    std::uint8_t buf[65536];
    ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}

// The ECU side of a pty that sends back everything arriving, until dropped.
class Echo {
 public:
  explicit Echo(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~Echo() {
    stop_ = true;
    thread_.join();
  }
  Echo(const Echo&) = delete;
  Echo& operator=(const Echo&) = delete;

 private:
  void run() {
    std::uint8_t buf[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) write_all(fd_, buf, static_cast<std::size_t>(n));
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace linkwell::testing
