// The application controller end to end: the real AppController with the
// system's engines on a complete workspace under real Wine, the stand-in NSP
// at NSP's place with the engine's FTD2XX.dll beside it, on a private Xvfb
// with openbox. The main window is drawn offscreen around the controller,
// bound the way the program binds it, and the ready screen's launch area is
// checked, and kept as screenshots, at each state the controller publishes.
#include "support/CoreInstallation.h"
#include "support/OffscreenPixels.h"
#include "support/PrivateBus.h"
#include "support/RunTask.h"
#include "support/SessionWine.h"
#include "support/WaitUntil.h"
#include "support/SetupStandIns.h"
#include "support/TestEnginePackage.h"
#include "support/X11Probe.h"

#include "App/LinuxFacilities.h"
#include "Controller/AppController.h"
#include "Foundation/AppSettings.h"
#include "Platform/LinuxAppSettings.h"
#include "Platform/LinuxPowerSourceProvider.h"
#include "Session/OrphanNSPDetector.h"
#include "Setup/SetupEngine.h"
#include "Views/Shell/ControllerShellLink.h"
#include "Views/Shell/OrvaneApp.h"

#include <QAccessible>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QElapsedTimer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include <csignal>

namespace {

// Wine's start on a fresh workspace copy is in these waits.
constexpr int kReadyTimeoutMs = 60000;
constexpr int kWindowTimeoutMs = 60000;
constexpr int kExitTimeoutMs = 30000;
constexpr int kProcessesGoneMs = 20000;

class ControllerEndToEnd : public testing::Test {
protected:
    void SetUp() override
    {
        session = std::make_unique<SessionWine>(SessionWine::Paths{
            SetupStandIns::nspProgram(), QStringLiteral(FTD2XX_DLL_I686), QStringLiteral(ORVANE_BUILD_LINKWELL)});
        ASSERT_TRUE(session->startWindowManager()) << "openbox did not take the display";
        ASSERT_TRUE(bus.isRunning()) << bus.error().toStdString();
        // The desktop's notifications and launcher entry reach a bus of the test's own.
        session->setEnvironment("DBUS_SESSION_BUS_ADDRESS", bus.address().toUtf8());

        // The package's files (sign-in DLLs, fonts, tools) beside the
        // workspace, so the engine is complete; the product's repair then
        // adds what setup's later steps would have.
        package = std::make_unique<TestEnginePackage>(session->workspace().root());
        config = std::make_unique<EngineConfig>(session->fields());
        CoreInstallation::lay(session->workspace(), *config);
        const SetupEngine setup(*config, session->workspace().logStore(),
                                WineRunner(*config, session->workspace().logStore()));
        testsupport::runTask(setup.repairPrefixIfNeeded());
        session->workspace().stopWineserver();
        const SetupSnapshot snapshot = setup.inspectOfflineState();
        ASSERT_TRUE(snapshot.nspInstalled && snapshot.shimInstalled && snapshot.updaterInstalled);
        ASSERT_FALSE(snapshot.needsPrefixRepair());

        settings = std::make_shared<LinuxAppSettings>(session->workspace().root() + QStringLiteral("/settings.ini"));
        // No updater service of the ECU maker's is kept running for this run.
        settings->setValue(AppSettingsKeys::kKeepHaltechUpdatesReady, false);
    }

    void TearDown() override
    {
        if (controller && !shutDown)
            controller->shutdownForTermination();
        app.reset();
        controller.reset();
        session.reset();
    }

    void useMode(const char *mode) { session->setEnvironment("ORVANE_STANDIN_NSP_MODE", QByteArray(mode)); }

    // The controller as the program builds it, the shell around it, and the
    // main window shown, which runs the controller's first appearance.
    void start()
    {
        ControllerEngines engines;
        // The system's orphan search as it is: the stand-in NSPs of other
        // tests run under the same Wine root, but each in a workspace of its own.
        engines.announce = [this](const QString &text) { announcements.append(text); };
        engines.arguments = QStringList{QStringLiteral("Orvane")};
        addLinuxFacilities(engines, *config);
        controller = std::make_unique<AppController>(*config, settings, std::make_shared<LinuxPowerSourceProvider>(),
                                                     std::move(engines));

        OrvaneApp::Options options;
        options.resources = UiKitResources::inEngineFolder(testsupport::launcherVariable("ORVANE_TEST_ENGINE_DIR"));
        options.instanceFolder = session->workspace().root() + QStringLiteral("/instance");
        options.endEventLoop = [] {};
        options.openExternal = [](const QUrl &) {};
        app = std::make_unique<OrvaneApp>(shellLink(*controller), nullptr, options);
        ASSERT_TRUE(app->start());
        window()->resize(540, 760);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window()));
        // In place of the shell's hook, which hands the exit to the update controller.
        controller->setOnNSPDidExit([this] { ++nspExits; });
        ASSERT_TRUE(testsupport::waitUntil([this] {
            return controller->screen() == Screen::ready && controller->engineReady() && shows("idleControls");
        }, kReadyTimeoutMs)) << "screen " << screenName(controller->screen()).toStdString() << ", engine ready "
                             << controller->engineReady();
    }

    QQuickWindow *window() const { return app->window(QStringLiteral("main")); }

    // The item named `name` below `within` (the window by default) while it
    // is shown; null otherwise.
    QQuickItem *shown(const QString &name, QObject *within = nullptr) const
    {
        QObject *from = within ? within : window()->contentItem();
        auto *item = qobject_cast<QQuickItem *>(testsupport::findByObjectName(from, name));
        return item && item->isVisible() ? item : nullptr;
    }
    bool shows(const QString &name) const { return shown(name) != nullptr; }
    QString textOf(const QString &name, QObject *within = nullptr) const
    {
        QQuickItem *item = shown(name, within);
        return item ? item->property("text").toString() : QStringLiteral("<not shown>");
    }
    static QString accessibleName(QObject *object)
    {
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(object);
        return face ? face->text(QAccessible::Name) : QString();
    }
    void click(QQuickItem *target)
    {
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    }
    void keep(const QString &name)
    {
        testsupport::turnEventLoop(60);
        testsupport::grabArtefact(*window(), QStringLiteral("ControllerEndToEnd"), name);
    }

    // NSP runs and the window wait has seen its window.
    bool waitForNSPWindow()
    {
        return testsupport::waitUntil([this] { return controller->isNSPRunning() && !controller->isStartingNSP(); },
                                      kWindowTimeoutMs);
    }

    void quitAndExpectNothingLeft()
    {
        controller->shutdownForTermination();
        shutDown = true;
        EXPECT_TRUE(session->waitForNoSessionProcesses(kProcessesGoneMs))
            << session->sessionProcesses().join(QStringLiteral(", ")).toStdString();
    }

    PrivateBus bus;
    std::unique_ptr<SessionWine> session;
    std::unique_ptr<TestEnginePackage> package;
    std::unique_ptr<EngineConfig> config;
    std::shared_ptr<LinuxAppSettings> settings;
    std::unique_ptr<AppController> controller;
    std::unique_ptr<OrvaneApp> app;
    QStringList announcements;
    int nspExits = 0;
    bool shutDown = false;
};

TEST_F(ControllerEndToEnd, TheReadyScreenOpensNSPShowsItOpenClosesItAndTheQuitLeavesNothing)
{
    useMode("window");
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_FALSE(controller->orphanNSPDetected());
    QQuickItem *open = shown(QStringLiteral("openNSPButton"));
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->property("text").toString(), QStringLiteral("Open Haltech NSP"));
    EXPECT_TRUE(open->isEnabled());
    keep(QStringLiteral("idle"));

    // The press goes through the screen's model to the controller.
    click(open);
    EXPECT_TRUE(controller->isStartingNSP());
    testsupport::turnEventLoop(60);
    QQuickItem *starting = shown(QStringLiteral("startingCard"));
    ASSERT_NE(starting, nullptr);
    EXPECT_EQ(textOf(QStringLiteral("statusTitle"), starting), QStringLiteral("Starting Haltech NSP\u2026"));
    EXPECT_FALSE(shows(QStringLiteral("idleControls")));
    keep(QStringLiteral("starting"));

    ASSERT_TRUE(waitForNSPWindow()) << "running " << controller->isNSPRunning() << ", starting "
                                    << controller->isStartingNSP();
    EXPECT_FALSE(controller->nspLaunchTimedOut());
    EXPECT_TRUE(controller->isUSBHelperRunning());
    EXPECT_GT(controller->activeBridgePort().value_or(0), 0);
    // The wait brought the window it found to the front: the stand-in's.
    X11Probe x(session->display().name());
    X11WindowList list = session->windowList();
    EXPECT_TRUE(testsupport::waitUntil([&] {
        const std::vector<NSPWindowEntry> windows = list.windows(true);
        const std::optional<xcb_window_t> active = x.activeWindow();
        return std::any_of(windows.begin(), windows.end(), [&](const NSPWindowEntry &entry) {
            return active && entry.window == *active && entry.ownerPID
                && session->isSessionProcess(*entry.ownerPID) && entry.windowName.contains(QStringLiteral("NSP"));
        });
    }, 10000)) << "the active window is not the stand-in's";

    ASSERT_TRUE(testsupport::waitUntil([this] { return shows(QStringLiteral("runningRow")); }, 20000));
    EXPECT_EQ(accessibleName(shown(QStringLiteral("runningPill"))), QStringLiteral("Haltech NSP is open"));
    EXPECT_EQ(textOf(QStringLiteral("closeNSPButton")), QStringLiteral("Close Haltech NSP"));
    EXPECT_FALSE(shows(QStringLiteral("openNSPButton")));
    keep(QStringLiteral("running"));

    QElapsedTimer elapsed;
    elapsed.start();
    EXPECT_TRUE(testsupport::runTask(controller->closeNSPGracefully(20, std::nullopt)));
    EXPECT_LT(elapsed.elapsed(), 20000);
    // The launcher's own exit report may still be on its way: the exit counts once either way.
    ASSERT_TRUE(testsupport::waitUntil([this] { return shows(QStringLiteral("idleControls")); }, 20000));
    EXPECT_TRUE(testsupport::waitUntil([this] { return nspExits > 0; }, kExitTimeoutMs));
    testsupport::turnEventLoop(1500);
    EXPECT_EQ(nspExits, 1);
    EXPECT_FALSE(controller->isNSPRunning());
    EXPECT_FALSE(controller->isClosingNSP());
    EXPECT_FALSE(controller->isUSBHelperRunning());
    EXPECT_FALSE(controller->activeBridgePort().has_value());
    EXPECT_EQ(textOf(QStringLiteral("openNSPButton")), QStringLiteral("Open Haltech NSP"));
    keep(QStringLiteral("after-close"));

    quitAndExpectNothingLeft();
}

TEST_F(ControllerEndToEnd, AnNSPThatIgnoresTheCloseTimesOutAndIsForceQuit)
{
    useMode("ignore-close");
    ASSERT_NO_FATAL_FAILURE(start());
    controller->openNSP();
    ASSERT_TRUE(waitForNSPWindow());

    EXPECT_FALSE(testsupport::runTask(controller->closeNSPGracefully(3, std::nullopt)));
    EXPECT_TRUE(controller->closeTimedOut());
    EXPECT_TRUE(controller->isClosingNSP());
    EXPECT_TRUE(controller->isNSPRunning());
    EXPECT_TRUE(announcements.contains(
        QStringLiteral("Haltech NSP is still open. Save or close your map in NSP, or choose Force Quit NSP.")))
        << announcements.join(QLatin1Char('|')).toStdString();
    testsupport::turnEventLoop(60);
    QQuickItem *closing = shown(QStringLiteral("closingCard"));
    ASSERT_NE(closing, nullptr);
    EXPECT_EQ(textOf(QStringLiteral("statusTitle"), closing), QStringLiteral("Haltech NSP is still open."));
    QQuickItem *forceQuit = shown(QStringLiteral("forceQuitButton"));
    ASSERT_NE(forceQuit, nullptr);
    keep(QStringLiteral("close-timed-out"));

    click(forceQuit);
    EXPECT_TRUE(controller->showForceQuitConfirmation());
    controller->confirmForceQuitNSP();
    ASSERT_TRUE(testsupport::waitUntil([this] {
        return !controller->isNSPRunning() && !controller->isClosingNSP() && shows(QStringLiteral("idleControls"));
    }, kExitTimeoutMs));
    EXPECT_TRUE(testsupport::waitUntil([this] { return nspExits > 0; }, kExitTimeoutMs));
    testsupport::turnEventLoop(1500);
    EXPECT_FALSE(controller->closeTimedOut());
    EXPECT_FALSE(controller->showForceQuitConfirmation());
    EXPECT_FALSE(controller->isUSBHelperRunning());
    EXPECT_EQ(nspExits, 1);
    ASSERT_TRUE(controller->activeBanner().has_value());
    EXPECT_EQ(controller->activeBanner()->message, QStringLiteral("Haltech NSP was force quit."));
    keep(QStringLiteral("after-force-quit"));

    quitAndExpectNothingLeft();
}

// The workspace's wineserver killed under a running NSP: the ready screen
// shows the session interrupted, NSP and every Wine program of the workspace
// end, and nothing starts a fresh wineserver afterwards.
TEST_F(ControllerEndToEnd, AWineserverKilledUnderNSPShowsTheInterruptionAndLeavesNothingOfTheWorkspace)
{
    useMode("window");
    ASSERT_NO_FATAL_FAILURE(start());
    controller->openNSP();
    ASSERT_TRUE(waitForNSPWindow());
    ASSERT_TRUE(testsupport::waitUntil([this] {
        return !session->logLines().filter(QStringLiteral("Watching wineserver pid=")).isEmpty();
    }, kWindowTimeoutMs)) << "the session never watched its wineserver";
    const std::optional<qint64> server = session->wineserverPID();
    ASSERT_TRUE(server.has_value()) << session->sessionProcesses().join(QStringLiteral(", ")).toStdString();
    // The server the watch holds: the one it found, or the one that replaced
    // a server that was shutting down as NSP started.
    const QRegularExpression watched(
        QStringLiteral("(Watching wineserver pid=%1 |pid=%1 serves it now)").arg(*server));
    EXPECT_EQ(session->logLines().filter(watched).size(), 1)
        << session->logLines().filter(QStringLiteral("wineserver pid=")).join(QLatin1Char('|')).toStdString();
    const QStringList before = session->sessionProcesses();
    ASSERT_EQ(::kill(static_cast<pid_t>(*server), SIGKILL), 0);

    ASSERT_TRUE(testsupport::waitUntil([this] { return !controller->isNSPRunning(); }, kExitTimeoutMs))
        << "the screen still says NSP is open";
    ASSERT_TRUE(controller->launchErrorInfo().has_value());
    const AppErrorInfo card = *controller->launchErrorInfo();
    EXPECT_EQ(card.title, QStringLiteral("Haltech NSP session interrupted"));
    EXPECT_EQ(card.message, QStringLiteral("Haltech NSP's Windows runtime stopped unexpectedly, so Haltech NSP was "
                                           "closed. Open Haltech NSP again to carry on."));
    EXPECT_EQ(card.primaryActionTitle, QStringLiteral("Retry"));
    EXPECT_EQ(nspExits, 1);
    EXPECT_FALSE(controller->isUSBHelperRunning());

    ASSERT_TRUE(testsupport::waitUntil([this] { return shows(QStringLiteral("launchErrorCard")); }, 5000));
    QQuickItem *shownCard = shown(QStringLiteral("launchErrorCard"));
    EXPECT_EQ(textOf(QStringLiteral("errorTitle"), shownCard), card.title);
    EXPECT_EQ(textOf(QStringLiteral("errorMessage"), shownCard), card.message);
    EXPECT_TRUE(shown(QStringLiteral("primaryButton"), shownCard)) << "no Retry on the card";
    EXPECT_EQ(textOf(QStringLiteral("openNSPButton")), QStringLiteral("Open Haltech NSP"));
    keep(QStringLiteral("runtime-stopped"));

    EXPECT_TRUE(session->waitForNoSessionProcesses(kProcessesGoneMs))
        << "left: " << session->sessionProcesses().join(QStringLiteral(", ")).toStdString() << "; before the kill: "
        << before.join(QStringLiteral(", ")).toStdString();
    // Nothing comes back: no close or query started a fresh wineserver.
    testsupport::turnEventLoop(3000);
    EXPECT_TRUE(session->sessionProcesses().isEmpty())
        << session->sessionProcesses().join(QStringLiteral(", ")).toStdString();
    EXPECT_TRUE(session->logLines().filter(QStringLiteral("taskkill")).isEmpty());
    // Wine's own programs hang without their server: they were ended by signal.
    const QStringList ended = session->logLines().filter(QStringLiteral("more process(es) of the workspace"));
    ASSERT_EQ(ended.size(), 1);
    EXPECT_FALSE(ended[0].contains(QStringLiteral("Ended 0 more"))) << ended[0].toStdString();
    quitAndExpectNothingLeft();
}

// The user's own NSP, in a prefix of its own under the same Wine and the
// same display, is none of the workspace's: it is not offered as an orphan
// and opening NSP goes ahead.
TEST_F(ControllerEndToEnd, AStandInNSPInAnotherPrefixOfTheSameUserIsNoOrphan)
{
    WineWorkspace users;
    const EngineConfig usersConfig = users.config();
    ASSERT_TRUE(QDir().mkpath(usersConfig.nspDirectory()));
    ASSERT_TRUE(QFile::copy(SetupStandIns::nspProgram(), usersConfig.nspDirectory() + QStringLiteral("/NSP.exe")));
    QProcess usersNSP;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The user's Wine programs carry nothing of this session's.
    environment.remove(QStringLiteral("ORVANE_TEST_SESSION_MARKER"));
    environment.insert(QStringLiteral("WINEPREFIX"), users.prefixDirectory());
    environment.insert(QStringLiteral("WINEDEBUG"), QStringLiteral("-all"));
    environment.insert(QStringLiteral("ORVANE_STANDIN_NSP_MODE"), QStringLiteral("window"));
    usersNSP.setProcessEnvironment(environment);
    usersNSP.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    usersNSP.setStandardOutputFile(QProcess::nullDevice());
    usersNSP.start(WineRunner(usersConfig, nullptr).wineProgram(), {EngineConfig::kNSPWindowsPath});
    ASSERT_TRUE(usersNSP.waitForStarted(10000));
    const qint32 usersPID = static_cast<qint32>(usersNSP.processId());
    const QString wineRoot = config->wineRoot();
    // The same search finds it from its own prefix, so the rule, not a miss, decides below.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        const std::vector<qint32> found = testsupport::runTask(
            OrphanNSPDetector::findRunningOrphanNSPPIDs(wineRoot, users.prefixDirectory(), {}));
        return std::find(found.begin(), found.end(), usersPID) != found.end();
    }, kWindowTimeoutMs)) << "the user's stand-in NSP never ran";

    useMode("window");
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_FALSE(controller->orphanNSPDetected());
    EXPECT_FALSE(controller->orphanNSPPID().has_value());
    EXPECT_TRUE(testsupport::runTask(
                    OrphanNSPDetector::findRunningOrphanNSPPIDs(wineRoot, config->prefixDirectory(), {}))
                    .empty());
    EXPECT_FALSE(OrphanNSPDetector::signalRuntimeNSPProcess(usersPID, wineRoot, config->prefixDirectory(), SIGTERM));
    QQuickItem *open = shown(QStringLiteral("openNSPButton"));
    ASSERT_NE(open, nullptr);
    EXPECT_TRUE(open->isEnabled());
    EXPECT_FALSE(shows(QStringLiteral("orphanCard")));
    keep(QStringLiteral("other-prefix-nsp"));

    // The window wait takes only this session's window, not the user's
    // titled the same; closing the session leaves the user's NSP alone.
    click(open);
    ASSERT_TRUE(waitForNSPWindow());
    std::optional<qint32> ours;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        for (const QString &process : session->sessionProcesses()) {
            const qint32 pid = process.section(QLatin1Char(' '), 0, 0).toInt();
            QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(pid));
            if (commandLine.open(QIODevice::ReadOnly) && commandLine.readAll().contains("NSP.exe"))
                ours = pid;
        }
        return ours.has_value();
    }, kWindowTimeoutMs));
    EXPECT_TRUE(session->waitForWindow(*ours, 2000)) << "the wait ended before the session's own window showed";
    EXPECT_TRUE(testsupport::runTask(controller->closeNSPGracefully(20, std::nullopt)));
    quitAndExpectNothingLeft();
    EXPECT_EQ(usersNSP.state(), QProcess::Running) << "the user's NSP was ended";
    usersNSP.kill();
    usersNSP.waitForFinished(10000);
}

} // namespace
