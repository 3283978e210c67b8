// FTD2XX.dll of both builds under real Wine against the real linkwell, whose
// device is a pty that the test plays: ftd2xx-probe.exe loads the DLL and
// runs a scenario of D2XX calls, printing each status. The probe changes
// nothing in the workspace, so it runs in the template itself.
#include "support/WineWorkspace.h"
#include "test_tty_support.h"

#include "bridge_client/linkwell_process.h"
#include "bridge_core/frame.h"

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using linkwell::testing::DeviceTree;
using linkwell::testing::UsbIds;

constexpr int kProbeTimeoutMs = 90000;
const std::string kToken = "0123456789abcdef0123456789abcdef";
// Wine's start is in these waits; the calls themselves take milliseconds.
constexpr auto kPtyWait = 60s;

std::map<std::string, std::string> parseLines(const QByteArray &output)
{
    std::map<std::string, std::string> values;
    for (QByteArray line : output.split('\n')) {
        line = line.trimmed();
        const qsizetype eq = line.indexOf('=');
        if (eq > 0)
            values[line.left(eq).toStdString()] = line.mid(eq + 1).toStdString();
    }
    return values;
}

// The three settings; std::nullopt leaves a variable unset.
struct Settings {
    std::optional<QString> host = QStringLiteral("127.0.0.1");
    std::optional<QString> port;
    std::optional<QString> token = QString::fromStdString(kToken);
};

class Ftd2xxUnderWine : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QFile::exists(WineWorkspace::templatePrefix() + "/system.reg"))
            << "no Wine workspace at " << WineWorkspace::templatePrefix().toStdString();
        ASSERT_TRUE(QFile::exists(buildDir() + "/FTD2XX.dll")) << buildDir().toStdString();
        master = tree.add_usb_tty("ttyUSB0", UsbIds{0x0403, 0x6014, "FT1234", "Haltech Elite 2500"});
    }

    QString buildDir() const
    {
        return QString::fromUtf8(std::string(GetParam()) == "i686" ? FTD2XX_BUILD_I686 : FTD2XX_BUILD_X86_64);
    }

    // Starts linkwell on the pty's device root; `port` 0 lets it choose.
    uint16_t startBridge(bridge_client::LinkwellProcess &process, uint16_t port = 0)
    {
        bridge_client::LaunchOptions options;
        options.env = {{"HALTECH_BRIDGE_TOKEN", kToken},
                       {"HALTECH_BRIDGE_PORT", std::to_string(port)},
                       {"HALTECH_BRIDGE_BIND", "127.0.0.1"},
                       {"HALTECH_BRIDGE_DEVICE_ROOT", tree.root()},
                       // No system bus: the idle inhibitor is simply not taken.
                       {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket"}};
        EXPECT_TRUE(process.start(LINKWELL_BINARY, options));
        const auto ready = process.wait_ready();
        EXPECT_TRUE(ready) << "no ready line";
        return ready.value_or(0);
    }

    void startProbe(QProcess &probe, const char *scenario, const Settings &settings)
    {
        QProcessEnvironment env = WineWorkspace::templateProgramEnvironment({
            {"HALTECH_BRIDGE_HOST", settings.host},
            {"HALTECH_BRIDGE_PORT", settings.port},
            {"HALTECH_BRIDGE_TOKEN", settings.token},
        });
        const QString dll = QStringLiteral("Z:") + QString(buildDir() + "/FTD2XX.dll").replace('/', '\\');
        probe.setProcessEnvironment(env);
        probe.start(WineWorkspace::wineRoot() + "/bin/wine",
                    {buildDir() + "/ftd2xx-probe.exe", dll, QString::fromLatin1(scenario)});
    }

    std::map<std::string, std::string> finish(QProcess &probe, QByteArray output = {})
    {
        if (!probe.waitForFinished(kProbeTimeoutMs)) {
            probe.kill();
            probe.waitForFinished();
            ADD_FAILURE() << "the probe did not finish";
        }
        output += probe.readAllStandardOutput();
        EXPECT_EQ(probe.exitCode(), 0) << output.toStdString() << probe.readAllStandardError().toStdString();
        return parseLines(output);
    }

    // Reads the probe's output until `key` has appeared.
    static bool waitForKey(QProcess &probe, QByteArray &output, const char *key)
    {
        const auto end = std::chrono::steady_clock::now() + kPtyWait;
        while (!output.contains(QByteArray(key) + '=')) {
            if (std::chrono::steady_clock::now() > end || probe.state() == QProcess::NotRunning)
                return false;
            probe.waitForReadyRead(200);
            output += probe.readAllStandardOutput();
        }
        return true;
    }

    DeviceTree tree;
    int master = -1;
};

std::string bytesOf(const std::vector<std::uint8_t> &bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

TEST_P(Ftd2xxUnderWine, ListsOpensSetsAndMovesBytesThroughTheBridge)
{
    bridge_client::LinkwellProcess bridge;
    const uint16_t port = startBridge(bridge);
    // The device: answers the probe's six bytes, and sends four more that
    // the probe's purge drops.
    auto device = std::async(std::launch::async, [this] {
        const auto got = linkwell::testing::read_exact(master, 6, kPtyWait);
        if (got.size() == 6)
            linkwell::testing::write_all(master, "pong!junk", 9);
        return got;
    });

    QProcess probe;
    startProbe(probe, "session", {.port = QString::number(port)});
    const auto values = finish(probe);
    EXPECT_EQ(bytesOf(device.get()), std::string("ping\0\xff", 6));

    const std::map<std::string, std::string> expected = {
        {"create", "0"}, {"count", "1"}, {"nodes", "0"},
        {"node_serial", "FT1234"}, {"node_description", "Haltech Elite 2500"}, {"node_id", "4036014"},
        {"list_number", "0"}, {"list_count", "1"}, {"list_description", "Haltech Elite 2500"},
        {"open_serial", "0"}, {"open_twice", "3"},
        {"baud", "0"}, {"bad_baud", "7"}, {"characteristics", "0"}, {"bad_characteristics", "6"},
        {"latency", "0"}, {"get_latency", "0"}, {"latency_value", "4"}, {"timeouts", "0"},
        {"info", "0"}, {"info_serial", "FT1234"}, {"info_id", "4036014"},
        {"write", "0"}, {"written", "6"}, {"read", "0"}, {"read_data", "706f6e6721"},
        {"queued", "4"}, {"purge", "0"}, {"queued_after_purge", "0"},
        {"short_read", "0"}, {"short_read_got", "0"},
        {"threads_bad", "0"}, {"notify_without_event", "6"},
        {"close", "0"}, {"close_again", "1"},
        {"open_index", "0"}, {"close_index", "0"}, {"open_description", "0"}, {"close_description", "0"},
        {"open_missing", "2"}, {"open_index_beyond", "2"},
    };
    for (const auto &[key, value] : expected) {
        const auto it = values.find(key);
        EXPECT_TRUE(it != values.end() && it->second == value)
            << key << ": " << (it == values.end() ? std::string("missing") : it->second) << ", expected " << value;
    }
    // The 200 ms read time-out is the DLL's own: it neither returns at once
    // nor waits for bytes that do not come.
    const int shortReadMs = std::stoi(values.count("short_read_ms") ? values.at("short_read_ms") : "-1");
    EXPECT_GE(shortReadMs, 150);
    EXPECT_LT(shortReadMs, 1500);
}

// The number printed under `key`, or -1 when it is missing.
double number(const std::map<std::string, std::string> &values, const std::string &key)
{
    const auto it = values.find(key);
    return it == values.end() ? -1 : std::stod(it->second);
}

TEST_P(Ftd2xxUnderWine, EventNotificationSetsTheEventForReceivedBytesWithoutHoldingUpOtherCalls)
{
    bridge_client::LinkwellProcess bridge;
    const uint16_t port = startBridge(bridge);
    linkwell::testing::Echo echo(master);
    QProcess probe;
    startProbe(probe, "notify", {.port = QString::number(port)});
    const auto values = finish(probe);

    const std::map<std::string, std::string> expected = {
        {"open", "0"}, {"notify", "0"}, {"quiet", "1"}, {"sets", "20"}, {"quiet_after_read", "1"},
        {"clear", "0"}, {"cleared_quiet", "1"},
        {"waiting_notify", "0"}, {"waiting_set", "1"}, {"modem_quiet", "1"},
        {"close", "0"}, {"closed_quiet", "1"}, {"notify_closed", "1"}, {"unloaded", "1"},
    };
    for (const auto &[key, value] : expected) {
        const auto it = values.find(key);
        EXPECT_TRUE(it != values.end() && it->second == value)
            << key << ": " << (it == values.end() ? std::string("missing") : it->second) << ", expected " << value;
    }
    // The bounds leave room for a loaded machine and stay below what the
    // faults cost. An echo that did not wake the watch would set the event
    // only when its wait of up to a second ran out.
    EXPECT_GE(number(values, "set_max_ms"), 0);
    EXPECT_LT(number(values, "set_max_ms"), 500);
    // A wait held on the shared connection would hold each round trip for
    // up to a wait's length (250 ms and more).
    EXPECT_GE(number(values, "rtt_during_max_ms"), 0);
    EXPECT_LT(number(values, "rtt_during_max_ms"), 200) << "before the watch: " << number(values, "rtt_before_max_ms");
    // Ending a watch does not sit out a pending wait: it began some 300 ms
    // before and lasts a second.
    EXPECT_LT(number(values, "clear_ms"), 400);
    EXPECT_LT(number(values, "close_ms"), 400);
}

// A loopback listener; on its own it only counts connections.
class Listener {
public:
    Listener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(bound);
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&bound), sizeof(bound)) != 0 || ::listen(m_fd, 8) != 0
            || ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&bound), &size) != 0)
            throw std::runtime_error("cannot listen on the loopback address");
        m_port = ntohs(bound.sin_port);
    }
    ~Listener() { ::close(m_fd); }
    int fd() const { return m_fd; }
    int port() const { return m_port; }
    bool connected() const
    {
        pollfd pending{m_fd, POLLIN, 0};
        return ::poll(&pending, 1, 0) > 0;
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

TEST_P(Ftd2xxUnderWine, WithoutUsableSettingsTheCallsFailAndNothingConnects)
{
    Listener listener;
    const QString port = QString::number(listener.port());
    const struct {
        const char *why;
        Settings settings;
    } cases[] = {
        {"no host", {std::nullopt, port}},
        // 0.0.0.0 would reach this listener on Linux if it were let through.
        {"host not loopback", {"0.0.0.0", port}},
        {"host name", {"localhost", port}},
        {"octet with a leading zero", {"127.0.0.01", port}},
        {"no port", {"127.0.0.1", std::nullopt}},
        {"port 0", {"127.0.0.1", "0"}},
        {"no token", {"127.0.0.1", port, std::nullopt}},
        {"empty token", {"127.0.0.1", port, QString()}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        QProcess probe;
        startProbe(probe, "unconfigured", c.settings);
        const auto values = finish(probe);
        EXPECT_EQ(values, (std::map<std::string, std::string>{
                              {"create", "2"}, {"open_index", "2"}, {"open_serial", "2"}, {"queue", "1"}}));
        EXPECT_FALSE(listener.connected());
    }
}

TEST_P(Ftd2xxUnderWine, ALostBridgeAnswersIoErrorAndTheNextOpenReconnects)
{
    auto bridge = std::make_unique<bridge_client::LinkwellProcess>();
    const uint16_t port = startBridge(*bridge);
    QProcess probe;
    startProbe(probe, "lost", {.port = QString::number(port)});
    QByteArray output;
    ASSERT_TRUE(waitForKey(probe, output, "opened")) << output.toStdString();
    bridge->kill_now();
    ASSERT_TRUE(waitForKey(probe, output, "write_lost")) << output.toStdString();
    // The same ECU on a fresh pty: the old one stays in exclusive mode as long
    // as its master end is open.
    tree.unplug("ttyUSB0");
    master = tree.add_usb_tty("ttyUSB1", UsbIds{0x0403, 0x6014, "FT1234", "Haltech Elite 2500"});

    bridge = std::make_unique<bridge_client::LinkwellProcess>();
    ASSERT_EQ(startBridge(*bridge, port), port);
    const auto back = linkwell::testing::read_exact(master, 4, kPtyWait);
    const auto values = finish(probe, output);
    EXPECT_EQ(bytesOf(back), "back");
    EXPECT_EQ(values, (std::map<std::string, std::string>{{"opened", "0"},
                                                          {"notify", "0"},
                                                          {"lost", "4"},
                                                          {"lost_set", "1"},
                                                          {"write_lost", "4"},
                                                          {"reopened", "0"},
                                                          {"write_back", "0"},
                                                          {"close", "0"}}));
}

// A bridge of the test's own on 127.0.0.1, serving one connection at a time:
// every listing reports one device more than the one before (as when ECUs are
// plugged in between a count and a listing), and each write is answered with
// the next of the written counts it was given.
class ScriptedBridge {
public:
    explicit ScriptedBridge(std::deque<uint32_t> writtenCounts) : m_writtenCounts(std::move(writtenCounts))
    {
        m_thread = std::thread([this] { acceptLoop(); });
    }
    ~ScriptedBridge()
    {
        {
            const std::lock_guard lock(m_lock);
            m_stopping = true;
            ::shutdown(m_listener.fd(), SHUT_RDWR);
            if (m_clientFD >= 0)
                ::shutdown(m_clientFD, SHUT_RDWR);
        }
        m_thread.join();
    }
    int port() const { return m_listener.port(); }

private:
    void acceptLoop()
    {
        for (;;) {
            const int fd = ::accept4(m_listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            {
                const std::lock_guard lock(m_lock);
                if (m_stopping) {
                    ::close(fd);
                    return;
                }
                m_clientFD = fd;
            }
            serve(fd);
            const std::lock_guard lock(m_lock);
            m_clientFD = -1;
            ::close(fd);
        }
    }

    void serve(int fd)
    {
        using namespace bridge_core;
        SocketStream stream(fd);
        for (;;) {
            IoResult<Request> request = read_frame_limited(stream, MAX_FRAME_BYTES);
            if (!request)
                return;
            const Response response = std::visit([this](const auto &r) { return answer(r); }, *request);
            if (!write_frame(stream, response))
                return;
        }
    }

    bridge_core::Response answer(const bridge_core::req::Hello &) { return bridge_core::resp::Hello{0}; }
    bridge_core::Response answer(const bridge_core::req::ListDevices &)
    {
        bridge_core::resp::Devices listed;
        ++m_listings;
        for (uint32_t i = 1; i <= m_listings; ++i) {
            char serial[16];
            std::snprintf(serial, sizeof serial, "FT%04u", i);
            listed.devices.push_back({0, 8, 0x04036014, 0x100 + i, serial, "Device " + std::to_string(i)});
        }
        return listed;
    }
    bridge_core::Response answer(const bridge_core::req::Open &) { return bridge_core::resp::Opened{0, 1}; }
    bridge_core::Response answer(const bridge_core::req::Write &)
    {
        uint32_t written = 0;
        if (!m_writtenCounts.empty()) {
            written = m_writtenCounts.front();
            m_writtenCounts.pop_front();
        }
        return bridge_core::resp::Wrote{0, written};
    }
    template <typename Other>
    bridge_core::Response answer(const Other &)
    {
        return bridge_core::resp::Status{0};
    }

    std::deque<uint32_t> m_writtenCounts;
    uint32_t m_listings = 0;
    Listener m_listener;
    std::mutex m_lock; // guards the two members below
    int m_clientFD = -1;
    bool m_stopping = false;
    std::thread m_thread;
};

TEST_P(Ftd2xxUnderWine, ListingsStopAtTheCallersArraysAndAWriteCountBeyondTheBytesSentIsAnIoError)
{
    ScriptedBridge bridge({4, 2, 5, 4294967295u});
    QProcess probe;
    startProbe(probe, "overrun", {.port = QString::number(bridge.port())});
    const auto values = finish(probe);

    const std::map<std::string, std::string> expected = {
        {"number", "0"}, {"number_count", "1"},
        // Two devices, room for the one counted.
        {"locations", "0"}, {"locations_count", "1"}, {"locations_values", "101"}, {"locations_canary", "1"},
        {"create", "0"}, {"create_count", "3"},
        {"locations3", "0"}, {"locations3_count", "3"}, {"locations3_values", "101,102,103"},
        {"locations3_canary", "1"},
        // Five and six devices, arrays of three and two names with their NULL end.
        {"serials", "0"}, {"serials_count", "3"}, {"serials_values", "FT0001,FT0002,FT0003"}, {"serials_canary", "1"},
        {"descriptions", "0"}, {"descriptions_count", "2"}, {"descriptions_values", "Device 1,Device 2"},
        {"descriptions_canary", "1"},
        {"open", "0"},
        // All sent, part of it, and two counts beyond the four bytes sent.
        {"write0", "0"}, {"write0_written", "4"}, {"write1", "0"}, {"write1_written", "2"},
        {"write2", "4"}, {"write2_written", "0"}, {"write3", "4"}, {"write3_written", "0"},
        {"close", "0"},
    };
    EXPECT_EQ(values, expected);
}

INSTANTIATE_TEST_SUITE_P(Builds, Ftd2xxUnderWine, ::testing::Values("i686", "x86_64"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
