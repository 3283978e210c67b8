// A device scan that cannot be made (the tty folder or an attribute
// unreadable, libusb unable to list the bus) says nothing about what is
// plugged in: it must not turn into a "detached" and then an "attached" for a
// device that never left, in the serial-node scan, the USB driver, the device
// table or the real linkwell.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "backend/usb_enum.h"
#include "bridge.h"
#include "bridge_client/client.h"
#include "bridge_client/linkwell_process.h"
#include "test_device_support.h"
#include "test_tty_support.h"
#include "tty/tty_nodes.h"

namespace linkwell {
namespace {

namespace fs = std::filesystem;
using namespace bridge_core;
using namespace std::chrono_literals;
using testing::DeviceTree;
using testing::UsbIds;

const UsbIds kElite{0x0403, 0x6014, "FT1234", "Haltech Elite 2500"};

// Puts a directory where a file is, or a file where a directory is: either
// way, reading it fails with an error other than "not there".
void make_unreadable(const fs::path& path) {
  const bool was_dir = fs::is_directory(path);
  fs::rename(path, path.string() + ".saved");
  if (was_dir) {
    std::ofstream(path) << "not a folder\n";
  } else {
    fs::create_directory(path);
  }
}

void restore(const fs::path& path) {
  fs::remove_all(path);
  fs::rename(path.string() + ".saved", path);
}

TEST(TtyNodeScan, AFolderOrAttributeThatCannotBeReadFailsTheScanButAMissingOneIsEmpty) {
  DeviceTree tree;
  tree.add_usb_tty("ttyUSB0", kElite);
  const DeviceRoot root{tree.root()};
  ASSERT_EQ(scan_ecu_tty_nodes(root).value().size(), 1u);

  const fs::path usb = fs::canonical(tree.root() + "/sys/class/tty/ttyUSB0/device").parent_path().parent_path();
  for (const fs::path& unreadable :
       {fs::path(tree.root() + "/sys/class/tty"), usb / "idVendor", usb / "serial", usb / "product"}) {
    SCOPED_TRACE(unreadable.string());
    make_unreadable(unreadable);
    EXPECT_FALSE(scan_ecu_tty_nodes(root).has_value());
    EXPECT_TRUE(find_ecu_tty_nodes(root).empty());
    restore(unreadable);
    EXPECT_EQ(scan_ecu_tty_nodes(root).value().size(), 1u);
  }

  // No tty folder at all is a machine without serial ports, not a failure.
  const auto none = scan_ecu_tty_nodes(DeviceRoot{tree.root() + "/nonexistent"});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

class ScriptedUsb final : public UsbEnumerator {
 public:
  explicit ScriptedUsb(std::map<std::string, bool>& fails) : fails_(fails) {}
  std::optional<std::vector<RawUsbDevice>> find_devices(std::uint16_t vid, std::uint16_t pid) override {
    if (fails_["usb"]) return std::nullopt;
    if (vid == kVidHaltech && pid == kPidNexusSingle) return std::vector<RawUsbDevice>{{"Haltech Nexus", "N1", vid, pid}};
    return std::vector<RawUsbDevice>{};
  }
  std::optional<std::vector<TtyNode>> find_tty_nodes() override {
    if (fails_["tty"]) return std::nullopt;
    return std::vector<TtyNode>{};
  }
  OpenResult open_device(const OpenSpec&) override {
    return OpenResult{std::make_unique<testing::FakePort>(std::make_shared<testing::FakePortState>()), FT_OK};
  }

 private:
  std::map<std::string, bool>& fails_;
};

TEST(UsbDriverScan, AFailedSearchListsNothingAndKeepsTheEntriesOfTheLastGoodScan) {
  std::map<std::string, bool> fails;
  HaltechDriver driver(std::make_unique<ScriptedUsb>(fails));
  const auto listed = driver.list();
  ASSERT_TRUE(listed && listed->size() == 1u);
  for (const char* part : {"usb", "tty"}) {
    SCOPED_TRACE(part);
    fails[part] = true;
    EXPECT_FALSE(driver.list().has_value());
    // The last good listing still opens: its entry was not thrown away.
    EXPECT_NE(driver.open(0, (*listed)[0]).port, nullptr);
    fails[part] = false;
  }
}

TEST(DeviceTableScan, AScanThatCouldNotBeMadeNeitherDetachesNorReattaches) {
  testing::StderrCapture capture;
  auto driver = std::make_shared<testing::FakeDriverState>();
  driver->set_devices({testing::elite_info("FT1234", 16), testing::elite_info("FT5678", 32)});
  Bridge bridge(std::make_unique<testing::FakeDriver>(driver), [](std::string_view) { return nullptr; });
  bridge.list_devices();  // both attached

  auto set_failing = [&](bool fails) {
    std::lock_guard lock(driver->mutex);
    driver->scan_fails = fails;
  };
  set_failing(true);
  EXPECT_TRUE(bridge.list_devices().empty());
  EXPECT_EQ(bridge.dispatch(req::ListDevices{}), Response(resp::Devices{}));
  set_failing(false);
  EXPECT_EQ(bridge.list_devices().size(), 2u);
  driver->set_devices({testing::elite_info("FT1234", 16)});
  bridge.list_devices();

  const auto events = capture.event_lines();
  ASSERT_EQ(events.size(), 3u) << "two attached, then the one that really left";
  EXPECT_NE(events[2].find("\"event\":\"detached\""), std::string::npos) << events[2];
  EXPECT_NE(events[2].find("FT5678"), std::string::npos) << events[2];
}

TEST(LinkwellScan, ScansThatFailForSecondsWriteNoEventForAnEcuThatStayed) {
  if (backend_name() == "stub") GTEST_SKIP() << "the stub backend lists no devices";
  DeviceTree tree;
  tree.add_usb_tty("ttyUSB0", kElite);
  bridge_client::LinkwellProcess process;
  bridge_client::LaunchOptions options;
  options.env = {{"HALTECH_BRIDGE_TOKEN", "0123456789abcdef0123456789abcdef"},
                 {"HALTECH_BRIDGE_PORT", "0"},
                 {"HALTECH_BRIDGE_BIND", "127.0.0.1"},
                 {"HALTECH_BRIDGE_DEVICE_ROOT", tree.root()},
                 {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket"}};
  ASSERT_TRUE(process.start(LINKWELL_BINARY, options));
  ASSERT_TRUE(process.wait_ready());
  ASSERT_TRUE(process.wait_stderr_line("\"event\":\"attached\"", 10s));

  const fs::path ttys = tree.root() + "/sys/class/tty";
  make_unreadable(ttys);
  std::this_thread::sleep_for(4500ms);  // two scans or more
  restore(ttys);
  std::this_thread::sleep_for(2500ms);  // and a good one after them
  EXPECT_EQ(process.count_stderr_lines("HALTECH_BRIDGE_EVENT "), 1u);

  // The scanner still sees a real unplug.
  tree.unplug("ttyUSB0");
  EXPECT_TRUE(process.wait_stderr_line("\"event\":\"detached\"", 10s));
  EXPECT_EQ(process.count_stderr_lines("HALTECH_BRIDGE_EVENT "), 2u);
}

}  // namespace
}  // namespace linkwell
