// The serial fallback on a pty: finding the node through sysfs, line
// settings through termios and termios2, and bytes both ways.

#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "test_tty_support.h"
#include "tty/tty_port.h"
#include "tty/tty_speed.h"

namespace linkwell {
namespace {

using namespace std::chrono_literals;
using testing::DeviceTree;
using testing::UsbIds;
using Clock = std::chrono::steady_clock;

// Reads the settings back from the kernel through the port's own descriptor, so a test checks what
// the line took and not what the port was asked for. If tcgetattr fails, the failure is recorded
// and the zeroed struct still goes back to the caller.
termios attrs(const TtyPort& port) {
  termios tio{};
  EXPECT_EQ(tcgetattr(port.fd(), &tio), 0);
  return tio;
}

// Gives each test its own device tree with one pty behind ttyUSB0. Bytes written to master arrive
// at port, and what port writes is read from master. Members are destroyed in reverse order, so
// port goes before the tree it was opened from.
class TtyOnPty : public ::testing::Test {
 protected:
  void SetUp() override {
    master = tree.add_usb_tty("ttyUSB0", UsbIds{0x0403, 0x6014, "FT1234", "Haltech Elite 2500"});
    port = TtyPort::open_node(tree.node("ttyUSB0"));
    // A fatal failure in SetUp keeps the test body from running, so the tests use port without
    // checking it.
    ASSERT_NE(port, nullptr);
  }

  DeviceTree tree;
  int master = -1;
  std::unique_ptr<TtyPort> port;
};

TEST(TtyNodes, OnlyUsbTtysWithAnEcuIdAreFoundInPathOrder) {
  DeviceTree tree;
  // The nodes are added out of path order, so the sorted result cannot come from the order of
  // creation. Five go in and three come out: ttyUSB2 has the right vendor but product 0x6001, and
  // ttyS0 is no USB device.
  tree.add_usb_tty("ttyUSB1", UsbIds{0x0403, 0x6014, "FT9999", "Haltech Elite 750"});
  tree.add_usb_tty("ttyUSB0", UsbIds{0x0403, 0x6014, "FT1234", "Haltech Elite 2500"});
  tree.add_usb_tty("ttyUSB2", UsbIds{0x0403, 0x6001, "FTOTHER", "FT232R USB UART"});
  tree.add_usb_tty("ttyACM0", UsbIds{0x16D0, 0x0F06, "NX1", "Haltech Nexus"});
  tree.add_plain_tty("ttyS0");

  const auto nodes = find_ecu_tty_nodes(DeviceRoot{tree.root()});
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].path, tree.node("ttyACM0"));
  EXPECT_EQ(nodes[1].path, tree.node("ttyUSB0"));
  EXPECT_EQ(nodes[1].serial, "FT1234");
  EXPECT_EQ(nodes[1].description, "Haltech Elite 2500");
  EXPECT_EQ(nodes[1].vid, 0x0403);
  EXPECT_EQ(nodes[1].pid, 0x6014);
  EXPECT_EQ(nodes[1].interface_number, 0);
  EXPECT_EQ(nodes[2].path, tree.node("ttyUSB1"));
}

TEST(TtyNodes, EliteTtyIsChosenByItsExactSerial) {
  DeviceTree tree;
  // This serial starts with the wanted one and sits on the lower path, so a prefix match would
  // pick ttyUSB0 instead of ttyUSB1.
  tree.add_usb_tty("ttyUSB0", UsbIds{0x0403, 0x6014, "FT12345X", "Haltech Elite"});
  tree.add_usb_tty("ttyUSB1", UsbIds{0x0403, 0x6014, "FT1234", "Haltech Elite"});
  tree.add_usb_tty("ttyUSB2", UsbIds{0x16D0, 0x0F06, "NX1", "Haltech Nexus"});
  const DeviceRoot root{tree.root()};

  auto opened = open_elite_tty("FT1234", root);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->path, tree.node("ttyUSB1"));
  // An empty serial must not act as a wildcard. FT123 is a prefix of two serials here, and NX1
  // matches exactly but on a node with other USB ids.
  EXPECT_FALSE(open_elite_tty("", root));
  EXPECT_FALSE(open_elite_tty("FT123", root));
  EXPECT_FALSE(open_elite_tty("NX1", root)) << "only an Elite falls back to its tty";
  EXPECT_FALSE(open_elite_tty("FT1234", DeviceRoot{tree.root() + "/missing"}));
}

TEST(TtyNodes, ANodeHeldExclusivelyIsSkipped) {
  DeviceTree tree;
  tree.add_usb_tty("ttyUSB0", UsbIds{0x0403, 0x6014, "FT1234", "Haltech Elite"});
  // Both nodes carry the same serial, so the second open can succeed only by passing over the node
  // the first one holds.
  tree.add_usb_tty("ttyUSB1", UsbIds{0x0403, 0x6014, "FT1234", "Haltech Elite"});
  const DeviceRoot root{tree.root()};

  auto first = open_elite_tty("FT1234", root);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path, tree.node("ttyUSB0"));
  auto second = open_elite_tty("FT1234", root);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->path, tree.node("ttyUSB1"));
  EXPECT_FALSE(open_elite_tty("FT1234", root));
  // Dropping the handle gives up the hold on ttyUSB0, while second still keeps ttyUSB1 busy.
  first.reset();
  EXPECT_TRUE(open_elite_tty("FT1234", root));
}

TEST_F(TtyOnPty, OpensRawWithoutFlowControl) {
  const termios tio = attrs(*port);
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_TRUE(tio.c_cflag & CREAD);
  EXPECT_TRUE(tio.c_cflag & CLOCAL);
  EXPECT_FALSE(tio.c_cflag & (CRTSCTS | PARENB | CSTOPB));
  EXPECT_FALSE(tio.c_lflag & (ICANON | ECHO));
  // With VMIN and VTIME both zero, a read returns at once with whatever is there, so sleeping for
  // input is left to wait_for_input.
  EXPECT_EQ(tio.c_cc[VMIN], 0);
  EXPECT_EQ(tio.c_cc[VTIME], 0);
  EXPECT_EQ(port->write_timeout_ms(), 300u);
}

TEST_F(TtyOnPty, ClassicRatesUseTermiosAndOthersTheExactRate) {
  EXPECT_EQ(port->set_baud_rate(115200), FT_OK);
  // The cast binds the returned temporary to a const reference, which allows its address to be
  // taken; it lives until the end of the statement.
  EXPECT_EQ(cfgetospeed(&static_cast<const termios&>(attrs(*port))), static_cast<speed_t>(B115200));
  EXPECT_EQ(tty_current_speed(port->fd()), 115200u);

  // Linux has no B constant for 250000, so this rate has to be set and read back as a plain
  // number.
  EXPECT_EQ(port->set_baud_rate(250000), FT_OK);
  EXPECT_EQ(tty_current_speed(port->fd()), 250000u);
  EXPECT_EQ(port->set_baud_rate(1'000'000), FT_OK);
  EXPECT_EQ(tty_current_speed(port->fd()), 1'000'000u);

  // In termios a speed of B0 means hang up, so zero is refused as a rate.
  EXPECT_EQ(port->set_baud_rate(0), FT_INVALID_BAUD_RATE);
}

TEST(TtyDataCharacteristics, MapToTermiosBits) {
  // Works on a bare struct without a line, which lets it check the data bits and parity that a pty
  // would not keep.
  termios tio{};
  tio.c_cflag = CS8 | CREAD | CLOCAL;
  EXPECT_EQ(apply_data_characteristics(tio, 6, 0, 0), FT_INVALID_PARAMETER);
  // A refused word length leaves the flags exactly as they were.
  EXPECT_EQ(tio.c_cflag, static_cast<tcflag_t>(CS8 | CREAD | CLOCAL));

  EXPECT_EQ(apply_data_characteristics(tio, 7, 2, 1), FT_OK);
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS7));
  EXPECT_TRUE(tio.c_cflag & CSTOPB);
  EXPECT_EQ(tio.c_cflag & (PARENB | PARODD), static_cast<tcflag_t>(PARENB | PARODD));

  // The same struct is used again, so the bits of 7 data bits, two stop bits and odd parity must
  // be cleared. Even parity keeps PARENB and drops only PARODD.
  EXPECT_EQ(apply_data_characteristics(tio, 8, 0, 2), FT_OK);
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_FALSE(tio.c_cflag & CSTOPB);
  EXPECT_EQ(tio.c_cflag & (PARENB | PARODD), static_cast<tcflag_t>(PARENB));

  for (std::uint8_t parity : {0, 3, 4}) {
    EXPECT_EQ(apply_data_characteristics(tio, 8, 0, parity), FT_OK);
    EXPECT_FALSE(tio.c_cflag & (PARENB | PARODD)) << "parity " << int(parity);
  }
  EXPECT_TRUE(tio.c_cflag & (CREAD | CLOCAL));
}

TEST_F(TtyOnPty, DataCharacteristicsReachTheLine) {
  EXPECT_EQ(port->set_data_characteristics(6, 0, 0), FT_INVALID_PARAMETER);
  // A pty keeps only part of the line settings (it forces eight data bits
  // without parity), so only the stop bits show here.
  EXPECT_EQ(port->set_data_characteristics(8, 2, 0), FT_OK);
  EXPECT_TRUE(attrs(*port).c_cflag & CSTOPB);
  EXPECT_EQ(port->set_data_characteristics(8, 0, 0), FT_OK);
  EXPECT_FALSE(attrs(*port).c_cflag & CSTOPB);
}

TEST_F(TtyOnPty, FlowControlWordSelectsHardwareOrSoftwareFlow) {
  EXPECT_EQ(port->set_flow_control(0x0100, 0, 0), FT_OK);
  EXPECT_TRUE(attrs(*port).c_cflag & CRTSCTS);

  // Hardware flow is still on from the call before, so choosing software flow must also clear
  // CRTSCTS. The last two arguments become the start and stop characters.
  EXPECT_EQ(port->set_flow_control(0x0400, 0x11, 0x13), FT_OK);
  termios tio = attrs(*port);
  EXPECT_FALSE(tio.c_cflag & CRTSCTS);
  EXPECT_EQ(tio.c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXON | IXOFF));
  EXPECT_EQ(tio.c_cc[VSTART], 0x11);
  EXPECT_EQ(tio.c_cc[VSTOP], 0x13);

  EXPECT_EQ(port->set_flow_control(0x0200, 0, 0), FT_OK) << "DTR/DSR leaves flow control off";
  tio = attrs(*port);
  EXPECT_FALSE(tio.c_cflag & CRTSCTS);
  EXPECT_FALSE(tio.c_iflag & (IXON | IXOFF));
}

TEST_F(TtyOnPty, OperationsATtyCannotDoHaveFixedAnswers) {
  EXPECT_EQ(port->read_ee(0).status, FT_NOT_SUPPORTED);
  // Mode 0 is accepted because it asks for nothing special; mode 1 is refused, and the reported
  // mode stays 0.
  EXPECT_EQ(port->set_bit_mode(0xFF, 0), FT_OK);
  EXPECT_EQ(port->set_bit_mode(0xFF, 1), FT_NOT_SUPPORTED);
  EXPECT_EQ(port->bit_mode().value, 0);
  EXPECT_EQ(port->set_latency(0), FT_INVALID_PARAMETER);
  // The refused zero did not replace the starting value of 16.
  EXPECT_EQ(port->latency().value, 16);
  EXPECT_EQ(port->set_latency(2), FT_OK);
  EXPECT_EQ(port->latency().value, 2);
  EXPECT_EQ(port->set_chars(1, 1, 2, 1), FT_OK);
  EXPECT_EQ(port->set_usb_parameters(64, 64), FT_OK);
  EXPECT_EQ(port->set_timeouts(10, 0), FT_OK);
  // Zero is kept as given and does not bring back the initial 300 ms.
  EXPECT_EQ(port->write_timeout_ms(), 0u);
  EXPECT_EQ(port->set_timeouts(10, 100'000), FT_OK);
  EXPECT_EQ(port->write_timeout_ms(), 60'000u) << "capped as on the USB path";
}

TEST_F(TtyOnPty, BytesMoveBothWays) {
  std::uint8_t buf[4096];
  auto start = Clock::now();
  auto idle = port->read_chunk(buf);
  EXPECT_EQ(idle.status, FT_OK);
  EXPECT_EQ(idle.value, 0u);
  EXPECT_LT(Clock::now() - start, 1000ms) << "a quiet line does not hold the read";

  ASSERT_TRUE(testing::write_all(master, "ping", 4));
  std::string got;
  // The bytes may arrive in pieces and an empty chunk is no error, so the loop gathers until it
  // has four or ten seconds have passed.
  for (const auto end = Clock::now() + 10s; Clock::now() < end && got.size() < 4;) {
    auto r = port->read_chunk(buf);
    ASSERT_EQ(r.status, FT_OK);
    got.append(reinterpret_cast<char*>(buf), r.value);
  }
  EXPECT_EQ(got, "ping");

  std::vector<std::uint8_t> out(2000);
  // The values wrap at 256, so every byte value crosses the line, including newline and 0x11 and
  // 0x13, which a line that is not raw could alter or swallow.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i);
  auto wrote = port->write(out);
  EXPECT_EQ(wrote.status, FT_OK);
  EXPECT_EQ(wrote.value, 2000u);
  EXPECT_EQ(testing::read_exact(master, 2000), out);
}

TEST_F(TtyOnPty, TheInputWaitHasNoLimitOfItsOwnAndEndsOnInputOrAWake) {
  auto waiting = std::async(std::launch::async, [&] { return port->wait_for_input(std::nullopt); });
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout) << "a quiet line leaves the wait asleep";
  ASSERT_TRUE(testing::write_all(master, "x", 1));
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waiting.get()) << "input ends it";
  std::uint8_t buf[64];
  // The wait only reports input and leaves the byte queued. It is read here because otherwise the
  // next wait would end at once.
  EXPECT_EQ(port->read_chunk(buf).value, 1u);

  waiting = std::async(std::launch::async, [&] { return port->wait_for_input(std::nullopt); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  port->wake();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waiting.get()) << "a wake ends it without input";

  // A wake with no wait in progress ends the next one, and only that one.
  port->wake();
  auto start = Clock::now();
  EXPECT_FALSE(port->wait_for_input(std::nullopt));
  EXPECT_LT(Clock::now() - start, 5s) << "the wait has no limit of its own";
  start = Clock::now();
  // The earlier wait used up the wake; if it were still pending, this one would return well before
  // its 50 ms.
  EXPECT_FALSE(port->wait_for_input(50ms));
  EXPECT_GE(Clock::now() - start, 45ms) << "a limit, when given, ends it";
}

TEST_F(TtyOnPty, AWriteThatStallsReturnsWhatWentOutWhenItsTimeIsUp) {
  ASSERT_EQ(port->set_timeouts(0, 100), FT_OK);
  // Nothing reads master during this test, so the pty's buffer fills and the write stalls partway.
  const std::vector<std::uint8_t> flood(1 << 20, 0xA5);  // far more than a pty buffers
  const auto start = Clock::now();
  auto wrote = port->write(flood);
  const auto took = Clock::now() - start;
  // A time-out is not reported as an error: the status is FT_OK, and only the count shows that the
  // write fell short.
  EXPECT_EQ(wrote.status, FT_OK);
  EXPECT_GT(wrote.value, 0u);
  EXPECT_LT(wrote.value, flood.size());
  EXPECT_GE(took, 90ms);
  EXPECT_LT(took, 5000ms) << "the 100 ms write time-out ends it";
}

TEST_F(TtyOnPty, PurgeDropsReceivedBytes) {
  ASSERT_TRUE(testing::write_all(master, "stale", 5));
  // The bytes must have arrived before the purge, or it would find nothing to drop and they could
  // turn up in the read after it.
  ASSERT_TRUE(port->wait_for_input(10s)) << "the bytes never crossed the pty";
  EXPECT_EQ(port->purge(true, false), FT_OK);
  std::uint8_t buf[64];
  EXPECT_EQ(port->read_chunk(buf).value, 0u);
  EXPECT_EQ(port->purge(false, false), FT_OK);
  EXPECT_EQ(port->reset(), FT_OK);
}

TEST_F(TtyOnPty, AHungUpLineFailsToRead) {
  tree.unplug("ttyUSB0");
  std::uint8_t buf[64];
  // A quiet line reads as FT_OK with zero bytes, so a lost one needs an error status for the
  // caller to tell them apart.
  EXPECT_EQ(port->read_chunk(buf).status, FT_IO_ERROR);
}

}  // namespace
}  // namespace linkwell
