// The NSP session end to end: the real launcher starts the real linkwell and
// the stand-in NSP at NSP's place under real Wine on a private Xvfb; the
// window detector finds and raises its window, FTD2XX.dll inside it reaches a
// pty-backed ECU through the session's bridge, and closing, force-quitting
// and stopping leave no process of the session behind.
#include "support/SessionWine.h"
#include "support/WaitUntil.h"
#include "support/BridgeStandIns.h"
#include "support/SetupStandIns.h"
#include "support/TestEnginePackage.h"
#include "support/X11Probe.h"

#include "Session/ECUDeviceTracker.h"
#include "support/FakeFileDialogPresenter.h"
#include "Platform/LinuxWiFiInspector.h"
#include "Setup/SetupEngine.h"
#include "WiFi/WiFiStateFileWriter.h"

#include "test_tty_support.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>

namespace {

using namespace std::chrono_literals;

// Wine's start on a fresh workspace copy is in these waits.
constexpr int kWindowTimeoutMs = 60000;
constexpr int kExitTimeoutMs = 30000;
constexpr int kProcessesGoneMs = 20000;
constexpr char kSerial[] = "FT1234";

class SessionEndToEnd : public testing::Test {
protected:
    void SetUp() override
    {
        session = std::make_unique<SessionWine>(SessionWine::Paths{
            SetupStandIns::nspProgram(), QStringLiteral(FTD2XX_DLL_I686), QStringLiteral(ORVANE_BUILD_LINKWELL)});
        // The launcher must replace what the host has for Wine's DLL choices.
        session->setEnvironment("WINEDLLOVERRIDES", QByteArrayLiteral("mshtml=n"));
    }

    void useMode(const char *mode) { session->setEnvironment("ORVANE_STANDIN_NSP_MODE", QByteArray(mode)); }

    qint32 launchedNSP()
    {
        session->launch();
        const std::optional<qint32> pid = session->launcher().currentNSPProcessID();
        EXPECT_TRUE(pid.has_value());
        return pid.value_or(-1);
    }

    // The session's processes whose name is `name`.
    QStringList processesNamed(const QString &name) const
    {
        QStringList named;
        for (const QString &process : session->sessionProcesses()) {
            if (process.section(QLatin1Char(' '), 1) == name)
                named << process;
        }
        return named;
    }

    // The first event after the launch's two that has NSP no longer running.
    std::optional<SessionStateEvent> nspExitEvent() const
    {
        const std::vector<SessionStateEvent> events = session->events();
        const auto exit = std::find_if(events.begin() + std::min<size_t>(2, events.size()), events.end(),
                                       [](const SessionStateEvent &event) { return !event.isNSPRunning; });
        return exit == events.end() ? std::nullopt : std::optional(*exit);
    }

    void expectNothingLeft()
    {
        EXPECT_TRUE(session->waitForNoSessionProcesses(kProcessesGoneMs))
            << session->sessionProcesses().join(QStringLiteral(", ")).toStdString();
    }

    std::unique_ptr<SessionWine> session;
};

QMap<QString, QString> readEnvironment(const QString &path)
{
    QFile file(path);
    QMap<QString, QString> variables;
    if (!file.open(QIODevice::ReadOnly))
        return variables;
    for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const qsizetype equals = line.indexOf(QLatin1Char('='), 1);
        if (equals > 0)
            variables.insert(line.left(equals).toUpper(), line.mid(equals + 1).trimmed());
    }
    return variables;
}

// With and without a window manager: the two events, NSP's environment as
// the launch made it, its window found by both of the detector's passes,
// and the activation bringing it to the front.
class SessionWindows : public SessionEndToEnd, public testing::WithParamInterface<bool> {};

TEST_P(SessionWindows, LaunchHandsNSPItsEnvironmentAndTheDetectorFindsAndRaisesItsWindow)
{
    const bool withWindowManager = GetParam();
    if (withWindowManager) {
        ASSERT_TRUE(session->startWindowManager()) << "openbox did not take the display";
    }
    X11Probe x(session->display().name());
    ASSERT_TRUE(x.usable());
    useMode("env");
    session->setEnvironment("ORVANE_STANDIN_NSP_ENV_OUT", SessionWine::driveCPath(QStringLiteral("nsp-env.txt")).toUtf8());

    const qint32 nsp = launchedNSP();
    const std::vector<SessionStateEvent> events = session->events();
    ASSERT_EQ(events.size(), 2u);
    const int port = events[0].activeBridgePort.value_or(0);
    EXPECT_GT(port, 0);
    EXPECT_EQ(events[0], (SessionStateEvent{false, true, port, UpdaterServiceState::stopped, std::nullopt}));
    EXPECT_EQ(events[1], (SessionStateEvent{true, true, port, UpdaterServiceState::starting, std::nullopt}));
    EXPECT_TRUE(QFile::exists(session->nspFolder() + QStringLiteral("/FTD2XX.dll"))) << "the launch placed the USB shim";

    ASSERT_TRUE(session->waitForWindow(nsp, kWindowTimeoutMs)) << "no window of the launched NSP came on screen";
    // Preferring the wine process, by name alone, and by owner alone among all windows.
    EXPECT_EQ(session->detector().findNSPWindowPID(nsp), nsp);
    EXPECT_EQ(session->detector().findNSPWindowPID(std::nullopt), nsp);
    X11WindowList windows = session->windowList();
    EXPECT_EQ(NSPWindowDetector::scan(windows.windows(false), nsp, true), nsp);

    const std::vector<NSPWindowEntry> onScreen = windows.windows(true);
    const auto entry = std::find_if(onScreen.begin(), onScreen.end(),
                                    [&](const NSPWindowEntry &e) { return e.ownerPID == nsp; });
    ASSERT_NE(entry, onScreen.end());
    // A window of the test's own holds the front first.
    const xcb_window_t other = x.makeWindow();
    if (withWindowManager) {
        ASSERT_TRUE(testsupport::waitUntil([&] {
            x.requestActivation(other);
            return x.activeWindow() == other;
        }, 10000));
        EXPECT_TRUE(session->detector().activateNSP(nsp));
        EXPECT_TRUE(testsupport::waitUntil([&] { return x.activeWindow() == entry->window; }, 10000))
            << "active: " << x.activeWindow().value_or(0) << ", NSP: " << entry->window;
    } else {
        ASSERT_TRUE(testsupport::waitUntil([&] { return x.topmostViewable() == other; }, 10000));
        x.raiseAndFocus(other);
        EXPECT_TRUE(session->detector().activateNSP(nsp));
        EXPECT_TRUE(testsupport::waitUntil([&] { return x.topmostViewable() == entry->window; }, 10000));
        EXPECT_EQ(x.focus(), entry->window);
    }

    const QMap<QString, QString> environment = readEnvironment(session->driveCFile(QStringLiteral("nsp-env.txt")));
    const QMap<QString, QString> expected = {
        {QStringLiteral("HALTECH_BRIDGE_HOST"), QStringLiteral("127.0.0.1")},
        {QStringLiteral("HALTECH_BRIDGE_PORT"), QString::number(port)},
        {QStringLiteral("WINEDLLOVERRIDES"), SessionLauncher::kNSPDLLOverrides},
        // The tests' configuration puts the ECU on loopback.
        {QStringLiteral("CVN_WIFI_TARGET"), QStringLiteral("127.0.0.1")},
        {QStringLiteral("CVN_WIFI_MODE"), WiFiStateFileWriter::modeText(WiFiStateFileWriter::Mode::automatic)},
        {QStringLiteral("CVN_FILEDIALOG_HOST"), QStringLiteral("127.0.0.1")},
        {QStringLiteral("ORVANE_STANDIN_NSP_MODE"), QStringLiteral("env")},
    };
    for (auto it = expected.begin(); it != expected.end(); ++it)
        EXPECT_EQ(environment.value(it.key()), it.value()) << it.key().toStdString();
    // An empty list may not reach the Windows side as a variable at all.
    EXPECT_EQ(environment.value(QStringLiteral("CVN_WIFI_IFACES")),
              LinuxWiFiInspector::wifiBSDInterfaceNames().join(QLatin1Char(',')));
    // The bridge's token: the session's own, which the bridge was started with.
    const QString token = environment.value(QStringLiteral("HALTECH_BRIDGE_TOKEN"));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(token).hasMatch()) << token.toStdString();
    const QStringList bridges = processesNamed(QStringLiteral("linkwell"));
    ASSERT_EQ(bridges.size(), 1) << bridges.join(QStringLiteral(", ")).toStdString();
    QFile bridgeEnvironment(QStringLiteral("/proc/%1/environ").arg(bridges[0].section(QLatin1Char(' '), 0, 0)));
    ASSERT_TRUE(bridgeEnvironment.open(QIODevice::ReadOnly));
    EXPECT_TRUE(bridgeEnvironment.readAll().split('\0').contains("HALTECH_BRIDGE_TOKEN=" + token.toLatin1()));
    // The file-dialog server answers on the port NSP was given, with a token of its own.
    EXPECT_GT(environment.value(QStringLiteral("CVN_FILEDIALOG_PORT")).toInt(), 0);
    EXPECT_EQ(environment.value(QStringLiteral("CVN_FILEDIALOG_TOKEN")).size(), 32);
    EXPECT_NE(environment.value(QStringLiteral("CVN_FILEDIALOG_TOKEN")), token);
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, SessionWindows, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool> &info) {
                             return info.param ? "Openbox" : "NoWindowManager";
                         });

TEST_F(SessionEndToEnd, NSPHasTheFocusBackWhenTheHostsFileDialogCloses)
{
    ASSERT_TRUE(session->startWindowManager()) << "openbox did not take the display";
    X11Probe x(session->display().name());
    ASSERT_TRUE(x.usable());
    // Setup registers cvnfiledialog in every workspace; windows then need a
    // wineserver started with the display.
    const TestEnginePackage package(session->workspace().root());
    SetupEngine setup(package.config(), session->workspace().logStore(),
                      WineRunner(package.config(), session->workspace().logStore()));
    SessionWine::run(setup.installNativeFileDialogIfNeeded(QStringLiteral("setup.log")));
    session->workspace().stopWineserver();

    // The panel opens once NSP's window is on screen and, as the host's own
    // dialog does when it closes, leaves the focus with a window of the host.
    FakeFileDialogPresenter panel;
    std::optional<xcb_window_t> hostWindow;
    panel.answerWith([&](const NativeFileDialogRequest &request, const WinePathMapper &) {
        const std::optional<qint32> nsp = session->launcher().currentNSPProcessID();
        if (nsp && session->waitForWindow(*nsp, kWindowTimeoutMs)) {
            const xcb_window_t host = x.makeWindow();
            if (testsupport::waitUntil([&] {
                    x.requestActivation(host);
                    return x.activeWindow() == host;
                }, 10000))
                hostWindow = host;
        }
        return NativeFileDialogResponse::ok({QStringLiteral("C:\\maps\\base.map")}, request.clampedFilterIndex());
    });
    session->setFileDialogPanel(panel.presenter());
    session->makeLauncher();
    useMode("window-filedialog");
    const QString report = QStringLiteral("dialog-choice.txt");
    session->setEnvironment("ORVANE_STANDIN_FILEDIALOG_OUT", SessionWine::driveCPath(report).toUtf8());

    const qint32 nsp = launchedNSP();
    // The stand-in writes its line once its dialog has its answer.
    ASSERT_TRUE(testsupport::waitUntil([&] { return QFileInfo(session->driveCFile(report)).size() > 0; },
                                       kWindowTimeoutMs));
    QFile choice(session->driveCFile(report));
    ASSERT_TRUE(choice.open(QIODevice::ReadOnly));
    EXPECT_EQ(choice.readAll(), "C:\\maps\\base.map\n");
    ASSERT_TRUE(hostWindow) << "the host's window never held the focus over NSP's";

    const std::vector<NSPWindowEntry> onScreen = session->windowList().windows(true);
    const auto entry = std::find_if(onScreen.begin(), onScreen.end(),
                                    [&](const NSPWindowEntry &e) { return e.ownerPID == nsp; });
    ASSERT_NE(entry, onScreen.end());
    EXPECT_TRUE(testsupport::waitUntil([&] { return x.activeWindow() == entry->window; }, 10000))
        << "active: " << x.activeWindow().value_or(0) << ", NSP: " << entry->window << ", host: " << *hostWindow;
}

TEST_F(SessionEndToEnd, FTD2XXInsideNSPReachesThePtyDeviceThroughTheSessionsBridge)
{
    linkwell::testing::DeviceTree tree;
    const int master = tree.add_usb_tty("ttyUSB0", {0x0403, 0x6014, kSerial, "Haltech Elite 2500"});
    session->setEnvironment("HALTECH_BRIDGE_DEVICE_ROOT", QByteArray::fromStdString(tree.root()));
    useMode("ftdi");
    const QString report = QStringLiteral("ftdi-report.txt");
    session->setEnvironment("ORVANE_STANDIN_FTDI_OUT", SessionWine::driveCPath(report).toUtf8());
    // The last read holds the device open until the test has seen NSP's use of it.
    session->setEnvironment("ORVANE_STANDIN_FTDI_SCRIPT",
                            QByteArrayLiteral("open FT1234 30000; write 70696e67; read 4 10000; read 1 60000; close"));
    auto ecu = std::async(std::launch::async, [master] {
        const auto heard = linkwell::testing::read_exact(master, 4, 60s);
        const std::string got(heard.begin(), heard.end());
        if (got == "ping")
            linkwell::testing::write_all(master, "pong", 4);
        return got;
    });

    launchedNSP();
    EXPECT_EQ(ecu.get(), "ping");
    ECUDeviceTracker tracker;
    const ECUConnectionState openedByNSP{ECUConnectionState::Connected{
        QStringLiteral("Haltech Elite 2500"), QString::fromLatin1(kSerial), ECUTransport::usb, true}};
    std::size_t applied = 0;
    const bool connected = testsupport::waitUntil([&] {
        const std::vector<BridgeDeviceEvent> events = session->deviceEvents();
        for (; applied < events.size(); ++applied)
            tracker.apply(events[applied]);
        return tracker.currentState() == openedByNSP;
    }, 30000);
    EXPECT_TRUE(connected) << "device events: " << session->deviceEvents().size();

    linkwell::testing::write_all(master, "!", 1);
    ASSERT_TRUE(testsupport::waitUntil([&] { return !session->launcher().currentNSPProcessID(); }, kExitTimeoutMs));
    QFile lines(session->driveCFile(report));
    ASSERT_TRUE(lines.open(QIODevice::ReadOnly));
    const QStringList steps = QString::fromUtf8(lines.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(steps.size(), 5) << steps.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(steps[0], QStringLiteral("open 0"));
    EXPECT_EQ(steps[1], QStringLiteral("write 0 4"));
    EXPECT_TRUE(steps[2].startsWith(QStringLiteral("read 0 706f6e67"))) << steps[2].toStdString();
    EXPECT_TRUE(steps[3].startsWith(QStringLiteral("read 0 21"))) << steps[3].toStdString();
    EXPECT_EQ(steps[4], QStringLiteral("close 0"));
}

TEST_F(SessionEndToEnd, AGracefulCloseEndsNSPAndTheBridgeAndStopAllLeavesNothing)
{
    useMode("window");
    const qint32 nsp = launchedNSP();
    ASSERT_TRUE(session->waitForWindow(nsp, kWindowTimeoutMs));
    // The marker reaches Wine's own processes, so the check below sees them.
    const QStringList running = session->sessionProcesses();
    EXPECT_TRUE(running.filter(QRegularExpression(QStringLiteral(" wineserver(64)?$"))).size() == 1)
        << running.join(QStringLiteral(", ")).toStdString();

    QElapsedTimer elapsed;
    elapsed.start();
    EXPECT_TRUE(SessionWine::run(session->launcher().requestGracefulClose(20, std::nullopt)));
    EXPECT_LT(elapsed.elapsed(), 20000);
    // The updater service's polls report beside it, so NSP's exit is the
    // event that says NSP no longer runs, wherever it comes.
    std::optional<SessionStateEvent> exit;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        exit = nspExitEvent();
        return exit.has_value();
    }, kExitTimeoutMs));
    EXPECT_FALSE(exit->isUSBHelperRunning);
    EXPECT_FALSE(session->launcher().currentNSPProcessID().has_value());
    EXPECT_TRUE(
        testsupport::waitUntil([&] { return processesNamed(QStringLiteral("linkwell")).isEmpty(); }, kProcessesGoneMs));

    SessionWine::run(session->launcher().stopAll(true));
    expectNothingLeft();
}

TEST_F(SessionEndToEnd, AnNSPThatIgnoresTheCloseIsForceQuit)
{
    useMode("ignore-close");
    const qint32 nsp = launchedNSP();
    ASSERT_TRUE(session->waitForWindow(nsp, kWindowTimeoutMs));

    EXPECT_FALSE(SessionWine::run(session->launcher().requestGracefulClose(3, std::nullopt)));
    EXPECT_EQ(session->launcher().currentNSPProcessID(), nsp);
    SessionWine::run(session->launcher().forceQuitNSP(true, std::nullopt));
    EXPECT_TRUE(testsupport::waitUntil([&] { return !session->launcher().currentNSPProcessID(); }, kExitTimeoutMs));
    expectNothingLeft();
}

TEST_F(SessionEndToEnd, StopAllWhileTheLaunchAwaitsTheBridgeLeavesNothingRunning)
{
    // The real linkwell without its ready line: the launch waits its 3 s for it.
    int port = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
        port = probe.serverPort();
    }
    session->setEnvironment("ORVANE_STANDIN_LINKWELL", QByteArrayLiteral(ORVANE_BUILD_LINKWELL));
    session->makeLauncher(BridgeStandIns::path(BridgeStandIns::Kind::noReadyLine), port);
    useMode("window");

    SessionLauncher::DeviceEventHandler onDevice = [](const BridgeDeviceEvent &) {};
    std::vector<SessionStateEvent> events;
    SessionStateHandler onState = [&events](const SessionStateEvent &event) { events.push_back(event); };
    QCoro::Task<void> steps = session->launcher().launch(1, onDevice, onState);
    QCoro::Task<testsupport::VoidOutcome> launch = testsupport::capturingVoidOutcome(std::move(steps));
    ASSERT_TRUE(testsupport::waitUntil([&] { return !processesNamed(QStringLiteral("linkwell")).isEmpty(); }, 10000));
    ASSERT_FALSE(launch.isReady());

    SessionWine::run(session->launcher().stopAll(true));
    ASSERT_TRUE(testsupport::waitUntil([&] { return launch.isReady(); }, 10000));
    const testsupport::VoidOutcome outcome = SessionWine::run(std::move(launch));
    EXPECT_NE(outcome.error, nullptr) << "the stopped launch did not fail";
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(session->launcher().currentNSPProcessID().has_value());
    expectNothingLeft();
}

} // namespace
