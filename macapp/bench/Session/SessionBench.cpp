// The NSP session's costs, one section at a time; `bench_session usb` runs
// one section, no argument runs them all. Each section is a function in
// kSections that prints its own figures and returns 0 when it could measure.
//
// usb: what FTD2XX.dll adds on NSP's side of the bridge. The stand-in NSP
// (ftdi mode) runs under Wine with the 32-bit DLL beside it; the C++
// protocol client does the same exchanges natively; both go through one
// linkwell to one pty-backed Elite: the median round trip of a small write
// and its echo, and bulk transfers each way.
//
// launch: what the launcher adds to NSP's start. From launch() to the
// stand-in NSP's window seen by the window detector, against the same
// stand-in started by hand with `wine` to its window, in one workspace on one
// private display, each from a cold wineserver, rounds alternating.

#include "FtdiStandIn.h"
#include "support/SessionWine.h"
#include "support/SetupStandIns.h"
#include "support/WineWorkspace.h"

#include "bridge_client/client.h"
#include "bridge_client/linkwell_process.h"
#include "test_tty_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using linkwell::testing::DeviceTree;
using linkwell::testing::UsbIds;

constexpr char kToken[] = "00112233445566778899aabbccddeeff";
constexpr char kSerial[] = "FT1234";
constexpr int kRoundTrips = 1000;
constexpr std::size_t kSmallBytes = 16;
constexpr std::size_t kBulkBytes = 16u << 20;
constexpr std::size_t kPieceBytes = 65536;
// The feeder sends its next piece only once the bridge holds less than this
// for the device, far below the bridge's 256 KiB receive queue, so nothing
// is dropped on the way whichever client reads.
constexpr std::uint32_t kFeedBelowBytes = 65536;
constexpr int kStandInTimeoutMs = 300000;
constexpr double kBulkGoalMBs = 5;
constexpr double kAddedRoundTripGoalMs = 0.5;
constexpr int kLaunchRounds = 3;
constexpr int kWindowTimeoutMs = 60000;
constexpr double kLaunchGoalRatio = 1.2;

struct UsbFigures {
    double rttMedianUs = 0;
    double rttP99Us = 0;
    double toDeviceMBs = 0;
    double fromDeviceMBs = 0;
    std::size_t toDeviceBytes = 0;
    std::size_t fromDeviceBytes = 0;
};

double seconds(Clock::duration elapsed)
{
    return std::chrono::duration<double>(elapsed).count();
}

double megabytesPerSecond(std::size_t bytes, double elapsedSeconds)
{
    return elapsedSeconds > 0 ? static_cast<double>(bytes) / 1e6 / elapsedSeconds : 0;
}

// Counts what reaches the device until `total` bytes have come or, once
// bytes have started to come, nothing more comes for two seconds. Before
// that the stand-in may still be starting, with the device closed, which
// the master end reads as hung up.
std::size_t drain(int master, std::size_t total)
{
    std::vector<std::uint8_t> buffer(kPieceBytes);
    const auto giveUp = Clock::now() + std::chrono::milliseconds(kStandInTimeoutMs);
    std::size_t got = 0;
    while (got < total) {
        pollfd ready{master, POLLIN, 0};
        const bool readable = ::poll(&ready, 1, 2000) > 0;
        const ssize_t n = readable ? ::read(master, buffer.data(), buffer.size()) : -1;
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (got || Clock::now() > giveUp)
            break;
        std::this_thread::sleep_for(10ms);
    }
    return got;
}

// Sends `total` bytes from the device, a piece at a time, asking the bridge
// on a connection of its own how much it still holds for handle `h`.
void feed(int master, std::uint16_t port, std::uint32_t h, std::size_t total)
{
    auto watcher = bridge_client::Client::connect(port);
    if (!watcher.ok() || !watcher->hello(kToken).ok())
        return;
    const std::vector<std::uint8_t> piece(kPieceBytes, 0x5A);
    for (std::size_t sent = 0; sent < total;) {
        auto queued = bridge_client::expect<bridge_core::resp::Queue>(watcher->call(bridge_core::req::GetQueueStatus{h}));
        if (!queued.ok() || queued->status != 0)
            return;
        if (queued->rx >= kFeedBelowBytes) {
            std::this_thread::sleep_for(200us);
            continue;
        }
        const std::size_t n = std::min(piece.size(), total - sent);
        if (!linkwell::testing::write_all(master, piece.data(), n))
            return;
        sent += n;
    }
}

// The native side: the same exchanges through the C++ protocol client.
std::optional<UsbFigures> measureClient(std::uint16_t port, int master)
{
    auto client = bridge_client::Client::connect(port);
    if (!client.ok() || !client->hello(kToken).ok())
        return std::nullopt;
    auto opened = client->open(bridge_core::open_by::Serial{kSerial});
    if (!opened.ok() || opened->status != 0)
        return std::nullopt;
    const std::uint32_t h = opened->h;
    UsbFigures f;
    {
        linkwell::testing::Echo echo(master);
        const std::vector<std::uint8_t> out(kSmallBytes, 0x42);
        std::vector<double> samples;
        for (int i = 0; i < kRoundTrips; ++i) {
            const auto start = Clock::now();
            client->write(h, out);
            for (std::size_t got = 0; got < kSmallBytes;) {
                auto data = client->read(h, static_cast<std::uint32_t>(kSmallBytes - got), 1000);
                if (!data.ok() || data->status != 0 || data->data.empty())
                    return std::nullopt;
                got += data->data.size();
            }
            samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        std::sort(samples.begin(), samples.end());
        f.rttMedianUs = samples[samples.size() / 2];
        f.rttP99Us = samples[samples.size() * 99 / 100];
    }
    {
        std::size_t arrived = 0;
        std::thread device([&] { arrived = drain(master, kBulkBytes); });
        const std::vector<std::uint8_t> piece(kPieceBytes, 0x5A);
        const auto start = Clock::now();
        std::size_t sent = 0;
        while (sent < kBulkBytes) {
            auto wrote = client->write(h, piece);
            if (!wrote.ok() || wrote->status != 0 || wrote->n == 0)
                break;
            sent += wrote->n;
        }
        const double elapsed = seconds(Clock::now() - start);
        device.join();
        f.toDeviceBytes = arrived;
        f.toDeviceMBs = megabytesPerSecond(sent, elapsed);
    }
    {
        std::thread device([&] { feed(master, port, h, kBulkBytes); });
        const auto start = Clock::now();
        std::size_t got = 0;
        while (got < kBulkBytes) {
            auto data = client->read(h, kPieceBytes, 1000);
            if (!data.ok() || data->status != 0 || data->data.empty())
                break;
            got += data->data.size();
        }
        const double elapsed = seconds(Clock::now() - start);
        device.join();
        f.fromDeviceBytes = got;
        f.fromDeviceMBs = megabytesPerSecond(got, elapsed);
    }
    client->close_handle(h);
    return f;
}

// The words of the stand-in's result line that begins with `verb`.
QStringList resultOf(const QStringList &lines, const QString &verb)
{
    for (const QString &line : lines) {
        const QStringList words = line.split(QLatin1Char(' '));
        if (words.value(0) == verb)
            return words;
    }
    return {};
}

// NSP's side: the same exchanges by the stand-in through FTD2XX.dll, whose
// own clock times them.
std::optional<UsbFigures> measureStandIn(std::uint16_t port, int master, FtdiStandIn &nsp)
{
    const QString open = QStringLiteral("open %1; ").arg(QLatin1String(kSerial));
    UsbFigures f;
    {
        linkwell::testing::Echo echo(master);
        nsp.start(port, kToken, open + QStringLiteral("echo %1 %2; close").arg(kRoundTrips).arg(kSmallBytes));
        nsp.finish(kStandInTimeoutMs);
        const QStringList echoed = resultOf(nsp.lines(), QStringLiteral("echo"));
        if (echoed.value(1) != QLatin1String("0")) {
            std::fprintf(stderr, "bench_session: the stand-in's echo failed: %s\n", qPrintable(nsp.lines().join('|')));
            return std::nullopt;
        }
        f.rttMedianUs = echoed.value(2).toDouble();
        f.rttP99Us = echoed.value(3).toDouble();
    }
    {
        std::size_t arrived = 0;
        std::thread device([&] { arrived = drain(master, kBulkBytes); });
        nsp.start(port, kToken, open + QStringLiteral("send %1; close").arg(kBulkBytes));
        nsp.finish(kStandInTimeoutMs);
        device.join();
        const QStringList sent = resultOf(nsp.lines(), QStringLiteral("send"));
        f.toDeviceBytes = arrived;
        f.toDeviceMBs = megabytesPerSecond(sent.value(2).toULongLong(), sent.value(3).toDouble() / 1e6);
    }
    {
        nsp.start(port, kToken, open + QStringLiteral("handle; receive %1; close").arg(kBulkBytes));
        std::optional<std::thread> device;
        if (nsp.waitForLines(2, kStandInTimeoutMs)) {
            const std::uint32_t h = resultOf(nsp.lines(), QStringLiteral("handle")).value(1).toUInt();
            device.emplace([&, h] { feed(master, port, h, kBulkBytes); });
        }
        nsp.finish(kStandInTimeoutMs);
        if (device)
            device->join();
        const QStringList received = resultOf(nsp.lines(), QStringLiteral("receive"));
        f.fromDeviceBytes = received.value(2).toULongLong();
        f.fromDeviceMBs = megabytesPerSecond(f.fromDeviceBytes, received.value(3).toDouble() / 1e6);
    }
    return f;
}

void printUsb(const UsbFigures &client, const UsbFigures &dll)
{
    const double addedMs = (dll.rttMedianUs - client.rttMedianUs) / 1000;
    std::printf("usb: FTD2XX.dll in the stand-in NSP under Wine beside the C++ client, one linkwell, one pty\n");
    std::printf("  round trip of %zu bytes, %d samples\n", kSmallBytes, kRoundTrips);
    std::printf("    C++ client:  median %8.1f us  p99 %8.1f us\n", client.rttMedianUs, client.rttP99Us);
    std::printf("    FTD2XX.dll:  median %8.1f us  p99 %8.1f us  (median ratio %.2fx)\n", dll.rttMedianUs,
                dll.rttP99Us, client.rttMedianUs > 0 ? dll.rttMedianUs / client.rttMedianUs : 0);
    std::printf("    the DLL adds %.3f ms to the median (goal: at most %.3f ms) %s\n", addedMs,
                kAddedRoundTripGoalMs, addedMs <= kAddedRoundTripGoalMs ? "met" : "MISSED");
    std::printf("  bulk, %zu MiB each way\n", kBulkBytes >> 20);
    const auto bulkLine = [](const char *name, double clientMBs, double dllMBs, std::size_t clientBytes,
                             std::size_t dllBytes) {
        std::printf("    %-12s C++ client %7.1f MB/s  FTD2XX.dll %7.1f MB/s  (ratio %.2f; goal at least %.0f MB/s) %s\n",
                    name, clientMBs, dllMBs, clientMBs > 0 ? dllMBs / clientMBs : 0, kBulkGoalMBs,
                    dllMBs >= kBulkGoalMBs ? "met" : "MISSED");
        if (clientBytes != kBulkBytes || dllBytes != kBulkBytes)
            std::printf("    %-12s incomplete: %zu and %zu of %zu bytes arrived\n", "", clientBytes, dllBytes,
                        kBulkBytes);
    };
    bulkLine("to device:", client.toDeviceMBs, dll.toDeviceMBs, client.toDeviceBytes, dll.toDeviceBytes);
    bulkLine("from device:", client.fromDeviceMBs, dll.fromDeviceMBs, client.fromDeviceBytes, dll.fromDeviceBytes);
}

// The workspace the stand-in runs in: the one the Wine tests made in this
// build, else a new one in `scratch`, made once (about a minute).
QString workspaceFor(const QTemporaryDir &scratch)
{
    QString prefix = qEnvironmentVariable("ORVANE_TEST_WINE_TEMPLATE");
    if (prefix.isEmpty() || !QFileInfo::exists(prefix + QStringLiteral("/system.reg")))
        prefix = QStringLiteral(ORVANE_BENCH_TEMPLATE_PREFIX);
    if (!QFileInfo::exists(prefix + QStringLiteral("/system.reg"))) {
        prefix = scratch.filePath(QStringLiteral("prefix"));
        std::fprintf(stderr, "bench_session: making a Wine workspace (about a minute)...\n");
        qputenv("ORVANE_TEST_WINE_TEMPLATE", prefix.toLocal8Bit());
        QProcessEnvironment environment = WineWorkspace::templateProgramEnvironment();
        environment.insert(QStringLiteral("WINEARCH"), QStringLiteral("win64"));
        QProcess boot;
        boot.setProcessEnvironment(environment);
        boot.start(WineWorkspace::wineRoot() + QStringLiteral("/bin/wineboot"), {QStringLiteral("--init")});
        if (!boot.waitForFinished(300000) || boot.exitCode() != 0)
            return {};
    }
    qputenv("ORVANE_TEST_WINE_TEMPLATE", prefix.toLocal8Bit());
    return prefix;
}

// The scratch folder of one section and the workspace it runs in; a
// workspace of its own goes with the scratch folder, its wineserver first.
class BenchWorkspace {
public:
    BenchWorkspace()
        : m_scratch((qEnvironmentVariableIsEmpty("ORVANE_BENCH_DIR") ? QDir::tempPath()
                                                                      : qEnvironmentVariable("ORVANE_BENCH_DIR"))
                    + QStringLiteral("/orvane-bench-session-XXXXXX"))
        , m_prefix(workspaceFor(m_scratch))
    {
        if (m_prefix.isEmpty())
            std::fprintf(stderr, "bench_session: no Wine workspace could be made\n");
    }
    ~BenchWorkspace()
    {
        if (m_prefix.isEmpty() || !m_prefix.startsWith(m_scratch.path()))
            return;
        QProcess wineserver;
        wineserver.setProcessEnvironment(WineWorkspace::templateProgramEnvironment());
        wineserver.start(WineWorkspace::wineRoot() + QStringLiteral("/bin/wineserver"), {QStringLiteral("-k")});
        wineserver.waitForFinished(30000);
    }
    bool usable() const { return !m_prefix.isEmpty(); }

private:
    QTemporaryDir m_scratch;
    QString m_prefix;
};

int usbSection()
{
    const BenchWorkspace workspace;
    if (!workspace.usable())
        return 1;
    DeviceTree tree;
    const int master = tree.add_usb_tty("ttyUSB0", UsbIds{0x0403, 0x6014, kSerial, "Haltech Elite 2500"});
    bridge_client::LinkwellProcess bridge;
    bridge_client::LaunchOptions options;
    options.env = {{"HALTECH_BRIDGE_TOKEN", kToken},
                   {"HALTECH_BRIDGE_PORT", "0"},
                   {"HALTECH_BRIDGE_BIND", "127.0.0.1"},
                   {"HALTECH_BRIDGE_DEVICE_ROOT", tree.root()},
                   {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket"}};
    const auto port = bridge.start(LINKWELL_BINARY, options) ? bridge.wait_ready() : std::nullopt;
    if (!port) {
        std::fprintf(stderr, "bench_session: linkwell did not start\n");
        return 1;
    }
    FtdiStandIn nsp(SetupStandIns::nspProgram(), QStringLiteral(FTD2XX_DLL_I686));
    // A first run starts Wine's services, which no figure should carry.
    nsp.start(*port, kToken, QStringLiteral("list"));
    nsp.finish(kStandInTimeoutMs);

    const auto client = measureClient(*port, master);
    const auto dll = client ? measureStandIn(*port, master, nsp) : std::nullopt;
    if (!client || !dll) {
        std::fprintf(stderr, "bench_session: the %s side could not be measured\n", client ? "stand-in's" : "client's");
        return 1;
    }
    printUsb(*client, *dll);
    return 0;
}

double median(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return samples.empty() ? 0 : samples[samples.size() / 2];
}

// Seconds from `started` until the detector sees a window of `pid`; none
// when it does not within the time-out.
std::optional<double> secondsToWindow(SessionWine &session, qint32 pid, const QElapsedTimer &started)
{
    if (!session.waitForWindow(pid, kWindowTimeoutMs)) {
        // What was there instead, for telling a slow start from a window of another process.
        std::fprintf(stderr, "bench_session: no window of pid %d on screen; the display has:\n", pid);
        for (const NSPWindowEntry &entry : session.windowList().windows(false))
            std::fprintf(stderr, "  0x%x pid %d \"%s\" %gx%g\n", entry.window, entry.ownerPID.value_or(-1),
                         qPrintable(entry.windowName), entry.width.value_or(0), entry.height.value_or(0));
        return std::nullopt;
    }
    return started.nsecsElapsed() / 1e9;
}

// The stand-in started at NSP's place as the launcher starts it, by hand.
std::optional<double> launchByHand(SessionWine &session)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const auto base = session.workspace().runner().baseEnvironment(WineOverridesMode::standard, WineRunner::kDebugErrors);
    for (auto it = base.begin(); it != base.end(); ++it)
        environment.insert(it.key(), it.value());
    QProcess nsp;
    nsp.setProcessEnvironment(environment);
    // The launcher writes NSP's output to its log; here it goes nowhere.
    nsp.setStandardOutputFile(QProcess::nullDevice());
    nsp.setStandardErrorFile(QProcess::nullDevice());
    nsp.setWorkingDirectory(WineWorkspace::wineRoot());
    QElapsedTimer started;
    started.start();
    nsp.start(WineWorkspace::wineRoot() + QStringLiteral("/bin/wine"), {SessionLauncher::kNSPWindowsPath});
    const std::optional<double> elapsed =
        nsp.waitForStarted(10000) ? secondsToWindow(session, static_cast<qint32>(nsp.processId()), started) : std::nullopt;
    session.workspace().stopWineserver();
    nsp.waitForFinished(10000);
    return elapsed;
}

// The same through the launcher, bridge and all.
std::optional<double> launchThroughTheLauncher(SessionWine &session)
{
    session.makeLauncher();
    QElapsedTimer started;
    started.start();
    std::optional<double> elapsed;
    try {
        session.launch();
        if (const std::optional<qint32> pid = session.launcher().currentNSPProcessID())
            elapsed = secondsToWindow(session, *pid, started);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "bench_session: the launch failed: %s\n", error.what());
    }
    SessionWine::run(session.launcher().stopAll(true));
    session.workspace().stopWineserver();
    return elapsed;
}

int launchSection()
{
    const BenchWorkspace workspace;
    if (!workspace.usable())
        return 1;
    std::optional<SessionWine> session;
    try {
        session.emplace(SessionWine::Paths{SetupStandIns::nspProgram(), QStringLiteral(FTD2XX_DLL_I686),
                                           QStringLiteral(LINKWELL_BINARY)});
    } catch (const std::exception &error) {
        std::fprintf(stderr, "bench_session: %s\n", error.what());
        return 1;
    }
    session->setEnvironment("ORVANE_STANDIN_NSP_MODE", QByteArrayLiteral("window"));
    // A first start settles the copied workspace (Wine's first look at it),
    // which no figure should carry.
    if (!launchByHand(*session)) {
        std::fprintf(stderr, "bench_session: the stand-in's window never appeared\n");
        return 1;
    }
    std::vector<double> byHand;
    std::vector<double> launched;
    for (int round = 0; round < kLaunchRounds; ++round) {
        const std::optional<double> hand = launchByHand(*session);
        const std::optional<double> launcher = launchThroughTheLauncher(*session);
        if (!hand || !launcher) {
            std::fprintf(stderr, "bench_session: round %d: %s did not show its window\n", round + 1,
                         hand ? "the launched stand-in" : "the stand-in started by hand");
            return 1;
        }
        byHand.push_back(*hand);
        launched.push_back(*launcher);
    }
    const double hand = median(byHand);
    const double launcher = median(launched);
    const double ratio = hand > 0 ? launcher / hand : 0;
    std::printf("launch: to the stand-in NSP's window, cold wineserver, median of %d rounds\n", kLaunchRounds);
    std::printf("  wine by hand:  %6.2f s  (", hand);
    for (double sample : byHand)
        std::printf(" %.2f", sample);
    std::printf(" )\n  the launcher:  %6.2f s  (", launcher);
    for (double sample : launched)
        std::printf(" %.2f", sample);
    std::printf(" )\n  ratio %.2f (goal: at most %.1f) %s\n", ratio, kLaunchGoalRatio,
                ratio <= kLaunchGoalRatio ? "met" : "MISSED");
    return 0;
}

struct Section {
    const char *name;
    int (*run)();
};
const Section kSections[] = {
    {"usb", usbSection},
    {"launch", launchSection},
};

} // namespace

int main(int argc, char **argv)
{
    // Where the stand-ins are built, as the tests find them, unless set.
    for (const auto &[name, value] : {std::pair{"ORVANE_SOURCE_DIR", ORVANE_BENCH_SOURCE_DIR},
                                      std::pair{"ORVANE_BINARY_DIR", ORVANE_BENCH_BINARY_DIR}}) {
        if (qEnvironmentVariableIsEmpty(name))
            qputenv(name, value);
    }
    QCoreApplication app(argc, argv);
    const QStringList chosen = app.arguments().mid(1);
    int result = 0;
    for (const QString &name : chosen) {
        if (std::none_of(std::begin(kSections), std::end(kSections),
                         [&](const Section &section) { return name == QLatin1String(section.name); })) {
            std::fprintf(stderr, "bench_session: no section named %s\n", qPrintable(name));
            return 2;
        }
    }
    for (const Section &section : kSections) {
        if (chosen.isEmpty() || chosen.contains(QLatin1String(section.name)))
            result = std::max(result, section.run());
    }
    return result;
}
