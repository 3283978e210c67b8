// The USB backend without hardware: list entries from raw devices through a
// fake enumerator, finding an entry again to open it, the device-event
// texts, and the parts of the libftdi port that need no device.

#include <gtest/gtest.h>

#include <map>

#include "backend/usb_enum.h"
#include "bridge_core/diag.h"
#include "events.h"
#include "test_device_support.h"

#ifndef LINKWELL_STUB_BACKEND
#include <ftdi.h>

#include "backend/libftdi.h"
#include "test_tty_support.h"
#endif

namespace linkwell {
namespace {

using bridge_core::DeviceInfo;

// Stands in for the USB and tty scans behind HaltechDriver and enumerate_entries. A test fills it
// through plug() and ttys, and afterwards reads in opened which specs the code under test chose.
class FakeEnumerator final : public UsbEnumerator {
 public:
  // Keyed by vendor and product id, because the code under test asks for one id pair at a time.
  // Within a pair the plug order is kept, which is what gives identical devices a stable index.
  std::map<std::pair<std::uint16_t, std::uint16_t>, std::vector<RawUsbDevice>> present;
  std::vector<TtyNode> ttys;
  std::vector<OpenSpec> opened;
  // Turns find_devices into a failed scan (nullopt), which is a different answer from a scan that
  // worked and found nothing (an empty vector).
  bool usb_fails = false;
  bool ttys_fail = false;

  void plug(std::uint16_t vid, std::uint16_t pid, std::string description, std::string serial) {
    present[{vid, pid}].push_back(RawUsbDevice{std::move(description), std::move(serial), vid, pid});
  }

  std::optional<std::vector<RawUsbDevice>> find_devices(std::uint16_t vid, std::uint16_t pid) override {
    if (usb_fails) return std::nullopt;
    auto it = present.find({vid, pid});
    return it == present.end() ? std::vector<RawUsbDevice>{} : it->second;
  }
  std::optional<std::vector<TtyNode>> find_tty_nodes() override {
    if (ttys_fail) return std::nullopt;
    return ttys;
  }
  // Records the spec before answering and hands out a new FakePort with state of its own, so a
  // non-null port in a test means the driver really got as far as opening something.
  OpenResult open_device(const OpenSpec& spec) override {
    opened.push_back(spec);
    return OpenResult{std::make_unique<testing::FakePort>(std::make_shared<testing::FakePortState>()), FT_OK};
  }
};

// Drops the specs so that a test can compare whole public entries without spelling out how each
// would be reopened.
std::vector<DeviceInfo> infos(const std::vector<Entry>& entries) {
  std::vector<DeviceInfo> out;
  for (const auto& e : entries) out.push_back(e.info);
  return out;
}

// One physical device yields two entries. The location is 16 times the device's number plus the
// interface, so the first device gives 17 and 18. The interface letter is appended to the serial
// ("X" becomes "XA"), and the empty description is replaced by "Haltech Nexus" before its letter
// is added.
TEST(UsbEntries, ADualInterfaceNexusListsAsInterfacesAAndB) {
  FakeEnumerator usb;
  usb.plug(0x16D0, 0x0EC7, "", "X");
  const auto entries = enumerate_entries(usb).value();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].info, (DeviceInfo{2, 6, 0x16D00EC7, 17, "XA", "Haltech Nexus A"}));
  EXPECT_EQ(entries[1].info, (DeviceInfo{2, 6, 0x16D00EC7, 18, "XB", "Haltech Nexus B"}));
  // The spec reopens the device by its own strings, never the listing's.
  EXPECT_EQ(entries[0].spec, (OpenSpec{"", "X", 1, 0, 0x16D0, 0x0EC7, ""}));
  EXPECT_EQ(entries[1].spec, (OpenSpec{"", "X", 2, 0, 0x16D0, 0x0EC7, ""}));
}

// The order of the list follows the scans (dual Nexus, single Nexus, FT232H) and not the order of
// plugging. N2 is device 1 (17 and 18), N1 is device 2 (32), FT1 is device 3 (48). FT2 uses up no
// number, so FT3 gets 64 and not 80.
TEST(UsbEntries, LocationsCountPhysicalDevicesAcrossTheThreeScans) {
  FakeEnumerator usb;
  usb.plug(0x0403, 0x6014, "Haltech Elite 2500", "FT1");
  usb.plug(0x0403, 0x6014, "FT232H Breakout", "FT2");  // not an ECU: skipped, not counted
  usb.plug(0x0403, 0x6014, "HALTECH Dash", "FT3");
  usb.plug(0x16D0, 0x0F06, "", "N1");
  usb.plug(0x16D0, 0x0EC7, "Nexus R5", "N2");
  const auto entries = infos(enumerate_entries(usb).value());
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0], (DeviceInfo{2, 6, 0x16D00EC7, 17, "N2A", "Nexus R5 A"}));
  EXPECT_EQ(entries[1], (DeviceInfo{2, 6, 0x16D00EC7, 18, "N2B", "Nexus R5 B"}));
  EXPECT_EQ(entries[2], (DeviceInfo{2, 8, 0x16D00F06, 32, "N1", "Haltech Nexus"}));
  EXPECT_EQ(entries[3], (DeviceInfo{2, 8, 0x04036014, 48, "FT1", "Haltech Elite 2500"}));
  EXPECT_EQ(entries[4], (DeviceInfo{2, 8, 0x04036014, 64, "FT3", "HALTECH Dash"}));
}

// The table pins two different matches: "haltech" counts in any letter case, while "Elite" counts
// only with its capital, so plain "elite" is refused.
TEST(UsbEntries, AnFt232hIsAnEliteOnlyByItsDescription) {
  const std::pair<const char*, bool> cases[] = {
      {"Haltech Elite 750", true}, {"Elite", true},       {"my haltech box", true}, {"HaLtEcH", true},
      {"elite", false},            {"FT232H", false},     {"", false},
  };
  for (const auto& [description, taken] : cases) EXPECT_EQ(is_elite_description(description), taken) << description;
}

// The index counts only earlier devices whose strings are the same. OTHER sits between the two
// SAME devices but does not raise their count, so the indexes are 0, 0 and 1 rather than 0, 1 and
// 2.
TEST(UsbEntries, IdenticalDevicesAreToldApartByTheirIndex) {
  FakeEnumerator usb;
  usb.plug(0x16D0, 0x0F06, "Haltech Nexus", "SAME");
  usb.plug(0x16D0, 0x0F06, "Haltech Nexus", "OTHER");
  usb.plug(0x16D0, 0x0F06, "Haltech Nexus", "SAME");
  const auto entries = enumerate_entries(usb).value();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].spec.index, 0u);
  EXPECT_EQ(entries[1].spec.index, 0u);
  EXPECT_EQ(entries[2].spec.index, 1u);
}

// The four nodes each meet a different rule. USBSEEN was already found over USB and is not listed
// twice, BREAKOUT fails the description check, and the Nexus node is not taken from the tty scan.
// Only TTYONLY is added, as the second device (location 32).
TEST(UsbEntries, AnEliteSeenOnlyThroughItsSerialNodeIsListedFromIt) {
  FakeEnumerator usb;
  usb.plug(0x0403, 0x6014, "Haltech Elite 2500", "USBSEEN");
  usb.ttys = {
      TtyNode{"/dev/ttyUSB0", 0x0403, 0x6014, "USBSEEN", "Haltech Elite 2500", 0},
      TtyNode{"/dev/ttyUSB1", 0x0403, 0x6014, "TTYONLY", "Haltech Elite 1500", 0},
      TtyNode{"/dev/ttyUSB2", 0x0403, 0x6014, "BREAKOUT", "FT232H", 0},
      TtyNode{"/dev/ttyACM0", 0x16D0, 0x0F06, "NX", "Haltech Nexus", 0},
  };
  const auto entries = enumerate_entries(usb).value();
  ASSERT_EQ(entries.size(), 2u);
  // An empty tty_path marks an entry that came from the USB scan, and a filled one names the node
  // to open instead.
  EXPECT_EQ(entries[0].spec.tty_path, "");
  EXPECT_EQ(entries[1].info, (DeviceInfo{2, 8, 0x04036014, 32, "TTYONLY", "Haltech Elite 1500"}));
  EXPECT_EQ(entries[1].spec.tty_path, "/dev/ttyUSB1");
}

// The caller's position is only a hint: it counts when the entry there matches the info passed
// along, so a list that has shifted since cannot lead to the wrong device.
TEST(UsbEntries, FindSpecPrefersThePositionThenAnExactEntryThenTheStrings) {
  FakeEnumerator usb;
  usb.plug(0x16D0, 0x0F06, "Haltech Nexus", "A1");
  usb.plug(0x16D0, 0x0F06, "Haltech Nexus", "B2");
  const auto entries = enumerate_entries(usb).value();

  EXPECT_EQ(find_spec(entries, 1, entries[1].info)->serial, "B2");
  EXPECT_EQ(find_spec(entries, 0, entries[1].info)->serial, "B2") << "a stale position falls back to the entry";
  // Position 9 is past the end of the two entries and must be passed over without being used as an
  // index.
  EXPECT_EQ(find_spec(entries, 9, entries[0].info)->serial, "A1");
  // Changing the location and flags defeats both the position and the exact match, which leaves
  // the comparison of id, serial and description as the only way to B2.
  DeviceInfo moved = entries[1].info;
  moved.loc_id = 99;
  moved.flags = 3;
  EXPECT_EQ(find_spec(entries, 1, moved)->serial, "B2") << "same id, serial and description";
  // Here position, id, location and description all still agree with entry 0. The different serial
  // alone must prevent a match, or another device would be opened in its place.
  DeviceInfo unknown = entries[0].info;
  unknown.serial = "ZZ";
  EXPECT_FALSE(find_spec(entries, 0, unknown));
}

// Covers the three ways through open(): a spec from the last listing, one found only by
// enumerating again, and none at all.
TEST(UsbDriver, OpenUsesTheListedSpecAndLooksAgainForANewDevice) {
  auto owned = std::make_unique<FakeEnumerator>();
  // The driver takes ownership of the fake, so this reference is taken before the move. It stays
  // usable for as long as the driver lives and lets the test plug devices in later.
  FakeEnumerator& usb = *owned;
  HaltechDriver driver(std::move(owned));
  usb.plug(0x16D0, 0x0EC7, "", "X");
  const auto listed = driver.list().value();
  ASSERT_EQ(listed.size(), 2u);

  auto port = driver.open(1, listed[1]);
  ASSERT_NE(port.port, nullptr);
  ASSERT_EQ(usb.opened.size(), 1u);
  // The second listed entry is the B half of the Nexus, so its spec must carry interface 2.
  EXPECT_EQ(usb.opened[0].interface, 2u);

  // Plugged in after the last listing: the driver enumerates again.
  usb.plug(0x0403, 0x6014, "Haltech Elite", "E1");
  // The location is 32 because the Nexus already counts as device 1, even though it fills two
  // places in the list.
  const DeviceInfo elite{2, 8, 0x04036014, 32, "E1", "Haltech Elite"};
  EXPECT_NE(driver.open(2, elite).port, nullptr);
  EXPECT_EQ(usb.opened.back().serial, "E1");

  // Even the fresh enumeration has no device with this serial, so the answer is a null port
  // together with a status, and the caller has to check for it.
  const DeviceInfo gone{2, 8, 0x04036014, 48, "NOPE", "Haltech Elite"};
  auto missing = driver.open(3, gone);
  EXPECT_EQ(missing.port, nullptr);
  EXPECT_EQ(missing.status, FT_DEVICE_NOT_FOUND);
}

// The ids decide first: 16D0:0EC7 stays a nexus though its description says "Elite?". Only for ids
// that settle nothing, such as 0403:6001 here, is the description searched, in any letter case for
// "NEXUS", and a text naming neither model gives "unknown".
TEST(DeviceEvents, KindModelAndSerialComeFromTheListedEntry) {
  struct Case {
    std::uint16_t vid, pid;
    const char* description;
    const char* kind;
  } kinds[] = {
      {0x0403, 0x6014, "anything", "elite"},      {0x16D0, 0x0F06, "", "nexus"},
      {0x16D0, 0x0EC7, "Elite?", "nexus"},        {0x0403, 0x6001, "HALTECH NEXUS R5", "nexus"},
      {0x0403, 0x6001, "My Elite box", "elite"},  {0x0403, 0x6001, "Haltech thing", "unknown"},
  };
  for (const auto& c : kinds) EXPECT_EQ(device_kind(c.vid, c.pid, c.description), c.kind) << c.description;

  // Both halves of a dual Nexus must report the same model and serial, so the interface letter
  // added by the listing is taken off again.
  const DeviceInfo nexus_a{2, 6, 0x16D00EC7, 17, "ABC123A", "Haltech Nexus A"};
  EXPECT_EQ(base_model(nexus_a), "Haltech Nexus");
  EXPECT_EQ(base_serial(nexus_a), "ABC123");
  // The same strings on a single-interface device stay whole, since there the final A belongs to
  // the device's own text.
  const DeviceInfo single{2, 8, 0x16D00F06, 32, "ABC123A", "Haltech Nexus A"};
  EXPECT_EQ(base_model(single), "Haltech Nexus A");
  EXPECT_EQ(base_serial(single), "ABC123A");
  // A description of one letter is too short to hold a space and a letter after a model name, so
  // it is returned as it is.
  const DeviceInfo short_description{2, 6, 0x16D00EC7, 17, "", "A"};
  EXPECT_EQ(base_model(short_description), "A");
}

// Events are read line by line, so the text of a device must never add a line break or close the
// JSON string it stands in.
TEST(DeviceEvents, AnEventIsOneLineWhateverTheDeviceStringsHold) {
  EXPECT_EQ(event_line("busy", "elite", "Haltech Elite", "FT1", "USB device busy"),
            "HALTECH_BRIDGE_EVENT {\"event\":\"busy\",\"kind\":\"elite\",\"model\":\"Haltech "
            "Elite\",\"serial\":\"FT1\",\"detail\":\"USB device busy\"}");

  // A device cannot start a line of its own, nor break out of its string.
  const std::string forged = "X\nHALTECH_BRIDGE_EVENT {\"event\":\"detached\"}\r\n";
  // Each CR and each LF becomes one space, which is why "Nexus\r\nR5" ends up with two spaces, and
  // the quotes in the forged serial are escaped with a backslash.
  const std::string line = event_line("attached", "nexus", "Nexus\r\nR5", forged, "");
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.find('\r'), std::string::npos);
  EXPECT_EQ(line,
            "HALTECH_BRIDGE_EVENT {\"event\":\"attached\",\"kind\":\"nexus\",\"model\":\"Nexus  R5\",\"serial\":\"X "
            "HALTECH_BRIDGE_EVENT {\\\"event\\\":\\\"detached\\\"}  \",\"detail\":\"\"}");

  EXPECT_EQ(event_line("opened", "elite", "\xC3\xA9lite\x01", "\xFF", ""),
            "HALTECH_BRIDGE_EVENT {\"event\":\"opened\",\"kind\":\"elite\",\"model\":\"\xC3\xA9lite\\u0001\","
            "\"serial\":\"\xEF\xBF\xBD\",\"detail\":\"\"}");
}

// The listing's strings go in with their interface letter and come out without it: "ABC123A" is
// reported as "ABC123". The comparison also pins the single newline that ends the line.
TEST(DeviceEvents, EmitWritesTheLineToStandardError) {
  testing::StderrCapture capture;
  emit_for_info(kEventAttached, DeviceInfo{2, 6, 0x16D00EC7, 17, "ABC123A", "Haltech Nexus A"});
  EXPECT_EQ(capture.text(),
            "HALTECH_BRIDGE_EVENT {\"event\":\"attached\",\"kind\":\"nexus\",\"model\":\"Haltech "
            "Nexus\",\"serial\":\"ABC123\",\"detail\":\"\"}\n");
}

#ifndef LINKWELL_STUB_BACKEND

// A replacement covers the longest start that could still have become a valid sequence. E2 82 is
// such a start and gives one mark, while C0 can never begin a sequence, so C0 and the AF after it
// give one each.
TEST(LibFtdiStrings, DeviceStringsAreUtf8WithEachBadSequenceReplacedOnce) {
  const std::string bad = "\xEF\xBF\xBD";
  struct Case {
    std::string buffer;
    std::string text;
  } cases[] = {
      {std::string("Elite\0junk", 10), "Elite"},                        // up to the first NUL
      {"Caf\xC3\xA9 \xF0\x9F\x98\x80", "Caf\xC3\xA9 \xF0\x9F\x98\x80"},  // valid UTF-8 is kept
      {"\xC0\xAFx", bad + bad + "x"},                                   // overlong slash
      {"\xE0\x80\xAF", bad + bad + bad},                               // overlong three-byte form
      {"\xED\xA0\x80", bad + bad + bad},                               // a surrogate
      {"\xF4\x90\x80\x80", bad + bad + bad + bad},                    // past U+10FFFF
      {"\xE2\x82x", bad + "x"},                                         // a cut sequence is one replacement
      {"\x80\xFF", bad + bad},
  };
  for (const Case& c : cases) {
    // The size is passed along because the buffer may hold bytes after a NUL, or no NUL at all.
    EXPECT_EQ(device_string(c.buffer.data(), c.buffer.size()), c.text) << c.buffer;
  }
  // A full buffer without a NUL is taken whole.
  const std::string full(128, 'S');
  EXPECT_EQ(device_string(full.data(), full.size()), full);
}

// A packet of 64 bytes carries 2 status bytes and 62 of payload. The transfer here is 64 + 64 + 4
// = 132 bytes, of which 126 must remain. Stripping only the front of the transfer would leave
// status bytes in the middle of the data.
TEST(LibFtdiPort, PacketStatusBytesAreStrippedFromEveryPacket) {
  std::vector<std::uint8_t> transfer;
  auto packet = [&](std::vector<std::uint8_t> payload) {
    transfer.push_back(0x31);
    transfer.push_back(0x60);
    transfer.insert(transfer.end(), payload.begin(), payload.end());
  };
  packet(std::vector<std::uint8_t>(62, 'a'));
  packet(std::vector<std::uint8_t>(62, 'b'));
  packet({'c', 'd'});  // the last packet may be short
  std::vector<std::uint8_t> out;
  strip_status_bytes(transfer, 64, out);
  std::vector<std::uint8_t> want(62, 'a');
  want.insert(want.end(), 62, 'b');
  want.push_back('c');
  want.push_back('d');
  EXPECT_EQ(out, want);

  // With a packet size of 2 each packet is nothing but status, as when the device has no data to
  // send, and the output must stay empty.
  std::vector<std::uint8_t> only_status{0x31, 0x60, 0x31, 0x60, 0x31, 0x60};
  std::vector<std::uint8_t> none;
  strip_status_bytes(only_status, 2, none);
  EXPECT_TRUE(none.empty());
}

// The length is the smallest multiple of the packet size that reaches 4096: five packets of 1000
// give 5000, and a packet of 8192 is already enough by itself.
TEST(LibFtdiPort, StagingBufferHoldsWholePackets) {
  EXPECT_EQ(bulk_buffer_length(512), 4096u);
  EXPECT_EQ(bulk_buffer_length(64), 4096u);
  EXPECT_EQ(bulk_buffer_length(1000), 5000u);
  EXPECT_EQ(bulk_buffer_length(8192), 8192u);
}

TEST(LibFtdiPort, ArgumentChecksAnswerWithoutADevice) {
  // The context is created but no device is opened on it, so each call below has to be answered
  // from its arguments and the port's own state.
  ftdi_context* ctx = ftdi_new();
  if (!ctx) GTEST_SKIP() << "libftdi has no USB context here";
  LibFtdiPort port(ctx, 0, 512, true);
  EXPECT_EQ(port.bulk_length(), 4096u);
  EXPECT_EQ(port.set_latency(0), FT_INVALID_PARAMETER);
  // Zero is refused, and so is 0x80000000, the first value that no longer fits the signed int
  // libftdi takes as a baud rate.
  EXPECT_EQ(port.set_baud_rate(0), FT_INVALID_BAUD_RATE);
  EXPECT_EQ(port.set_baud_rate(0x80000000u), FT_INVALID_BAUD_RATE);

  EXPECT_EQ(port.write_timeout_ms(), 300u);
  // Pairs of the write time-out asked for and the one kept: 0 becomes the default of 5000 ms,
  // 100000 is capped at 60000, and a value in between is kept as it is.
  const std::pair<std::uint32_t, std::uint32_t> timeouts[] = {{0, 5000}, {100'000, 60'000}, {1234, 1234}};
  for (auto [asked, stored] : timeouts) {
    EXPECT_EQ(port.set_timeouts(0, asked), FT_OK);
    EXPECT_EQ(port.write_timeout_ms(), stored) << asked;
  }

  // A large request is capped at 65536 bytes, and 100 is raised to one whole packet of 512. A size
  // of zero is an error that leaves the earlier length in place.
  EXPECT_EQ(port.set_usb_parameters(100'000, 0), FT_OK);
  EXPECT_EQ(port.bulk_length(), 65'536u);
  EXPECT_EQ(port.set_usb_parameters(100, 0), FT_OK);
  EXPECT_EQ(port.bulk_length(), 512u);
  EXPECT_EQ(port.set_usb_parameters(0, 0), FT_IO_ERROR);
  EXPECT_EQ(port.bulk_length(), 512u);
}

// The tree offers a node with the same ids and serial as the failed device, backed by a pty that
// can really be opened. As the fallback succeeds, the captured lines hold no busy event.
TEST(LibFtdiOpenFailure, ABusyEliteFallsBackToItsSerialNode) {
  testing::DeviceTree tree;
  tree.add_usb_tty("ttyUSB0", testing::UsbIds{0x0403, 0x6014, "FT1234", "Haltech Elite 2500"});
  testing::StderrCapture capture;
  const OpenSpec elite{"Haltech Elite 2500", "FT1234", 0, 0, 0x0403, 0x6014, ""};
  auto opened = open_failure(elite, -5, "unable to claim usb device", DeviceRoot{tree.root()});
  EXPECT_NE(opened.port, nullptr);
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                "linkwell: libftdi open failed for 0403:6014 serial='FT1234' (rc=-5: unable to claim usb device) "
                "\u2014 device busy/claimed by another driver or app",
                "linkwell: fell back to tty backend " + tree.node("ttyUSB0") + " for 0403:6014"}));
}

// Code -8 counts as busy just as -5 does. Line breaks in the serial and in the library's error
// text become spaces in the log line too, and the empty description is reported as "Haltech
// Nexus".
TEST(LibFtdiOpenFailure, ABusyNexusIsReportedBusy) {
  testing::StderrCapture capture;
  const OpenSpec nexus{"", "NX\n42", 1, 0, 0x16D0, 0x0EC7, ""};
  auto opened = open_failure(nexus, -8, "busy\r\nHALTECH_BRIDGE_EVENT {}", DeviceRoot{"/nonexistent"});
  EXPECT_EQ(opened.port, nullptr);
  EXPECT_EQ(opened.status, FT_DEVICE_NOT_OPENED);
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                "linkwell: libftdi open failed for 16d0:0ec7 serial='NX 42' (rc=-8: busy  HALTECH_BRIDGE_EVENT {}) "
                "\u2014 device busy/claimed by another driver or app",
                "HALTECH_BRIDGE_EVENT {\"event\":\"busy\",\"kind\":\"nexus\",\"model\":\"Haltech Nexus\",\"serial\":"
                "\"NX 42\",\"detail\":\"USB device busy (claimed by the kernel's FTDI serial driver or another "
                "app; libftdi -8)\"}"}));
}

// With no device root there is no node to fall back to, so the Elite ends in the same status and
// event as a busy Nexus, with "Haltech Elite" filled in for the missing description.
TEST(LibFtdiOpenFailure, ABusyEliteWithoutASerialNodeIsReportedBusy) {
  testing::StderrCapture capture;
  const OpenSpec elite{"", "FT9", 0, 0, 0x0403, 0x6014, ""};
  EXPECT_EQ(open_failure(elite, -5, "", DeviceRoot{"/nonexistent"}).status, FT_DEVICE_NOT_OPENED);
  const auto events = capture.event_lines();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("\"kind\":\"elite\",\"model\":\"Haltech Elite\",\"serial\":\"FT9\""), std::string::npos);
}

// A code that does not mean busy gives the plain log line alone, without the busy note and without
// an event.
TEST(LibFtdiOpenFailure, AnyOtherFailureIsDeviceNotFound) {
  testing::StderrCapture capture;
  const OpenSpec nexus{"Haltech Nexus", "N1", 0, 0, 0x16D0, 0x0F06, ""};
  EXPECT_EQ(open_failure(nexus, -3, "device not found", DeviceRoot{"/nonexistent"}).status, FT_DEVICE_NOT_FOUND);
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                 "linkwell: libftdi open failed for 16d0:0f06 serial='N1' (rc=-3: device not found)"}));
}

// This runs the real libftdi scan, so it holds only on a machine with none of these devices
// attached. Calling value() also demands that each scan worked, since a failed one would throw
// instead of looking empty.
TEST(LibFtdiBackend, WithoutAnEcuNothingIsListed) {
  // An empty device root: no serial nodes either.
  LibFtdiEnumerator usb(DeviceRoot{"/nonexistent-device-root"});
  HaltechDriver driver(std::make_unique<LibFtdiEnumerator>(DeviceRoot{"/nonexistent-device-root"}));
  for (auto [vid, pid] : {std::pair{kVidHaltech, kPidNexusDual}, {kVidHaltech, kPidNexusSingle}, {kVidFtdi, kPidFt232h}})
    EXPECT_TRUE(usb.find_devices(vid, pid).value().empty());
  EXPECT_TRUE(driver.list().value().empty());
  auto open = driver.open(0, DeviceInfo{2, 8, 0x04036014, 16, "FT1", "Haltech Elite"});
  EXPECT_EQ(open.status, FT_DEVICE_NOT_FOUND);
  EXPECT_EQ(backend_name(), "libftdi");
}

#endif  // LINKWELL_STUB_BACKEND

}  // namespace
}  // namespace linkwell
