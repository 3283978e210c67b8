// The built program with an NSP session, on a desktop of the test's own
// (Xvfb with openbox) and a private session bus: the stand-in NSP in a
// complete workspace under real Wine, opened at start with --auto-open, and
// the real linkwell. A termination signal ends NSP, its runtime and linkwell
// with the program; Quit asks first and Cancel keeps the session; the main
// window closed during the session leaves the
// program running with a notification that says so, and NSP's own close then
// ends the program and everything of the workspace.
#include "DesktopProgram.h"

#include "Foundation/EngineConfig.h"
#include "Foundation/AppLocations.h"
#include "Foundation/AppSettings.h"
#include "Platform/LinuxAppSettings.h"
#include "Setup/SetupEngine.h"
#include "Views/Shell/ShellRules.h"
#include "support/CoreInstallation.h"
#include "support/PrivateBus.h"
#include "support/RecordingNotificationServer.h"
#include "support/RunTask.h"
#include "support/SessionWine.h"
#include "support/SetupStandIns.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <QDBusConnection>
#include <QElapsedTimer>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <signal.h>

namespace {

using testsupport::waitUntil;

// Wine's start on a fresh workspace copy is inside this wait.
constexpr int kNSPWindowTimeoutMs = 90000;
// What the shutdown may take: its 4 s wait for the teardown, and the exit.
constexpr int kSignalEndMs = 5000;
constexpr int kSessionEndTimeoutMs = 30000;

class ProgramSession : public testing::Test {
protected:
    void SetUp() override
    {
        const QString engine = PackageLayout::buildTree().engineDirectory;
        session = std::make_unique<SessionWine>(SessionWine::Paths{
            SetupStandIns::nspProgram(), engine + QStringLiteral("/shims/FTD2XX.dll"),
            PackageLayout::buildTree().linkwellBinary});
        ASSERT_TRUE(session->startWindowManager()) << "openbox did not take the display";
        session->setEnvironment("ORVANE_STANDIN_NSP_MODE", QByteArrayLiteral("window"));
        ASSERT_TRUE(bus.isRunning()) << bus.error().toStdString();
        // The .NET step's tool, which a complete workspace never runs, from the PATH.
        const QString tools = scratch.makeDir(QStringLiteral("bin"));
        SetupStandIns::writeWinetricks(tools + QStringLiteral("/winetricks"), SetupStandIns::DotNetBehaviour::install);
        session->setEnvironment("PATH", (tools + QLatin1Char(':') + qEnvironmentVariable("PATH")).toUtf8());

        // The program's application-data folder is the session's workspace.
        const QString dataFolder = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Orvane");
        ASSERT_TRUE(QFile::link(session->workspace().appSupportDirectory(), dataFolder));
        QStringList settingLines = {QStringLiteral("Orvane.keepHaltechUpdatesReady=")
                                    + QLatin1String(keepUpdatesReady ? "true" : "false")};
        if (WineWorkspace::wineRoot() != QLatin1String("/usr"))
            settingLines << QStringLiteral("Orvane.wineRoot=") + WineWorkspace::wineRoot();
        DesktopProgram::writeSettings(settingLines);

        // The workspace as setup leaves it for the configuration the program
        // resolves, so its start finds nothing to repair.
        const LinuxAppSettings settings(DesktopProgram::settingsFile());
        const EngineConfig config = EngineConfig::defaultConfig(AppLocations::homeDirectory(), settings,
                                                                PackageLayout::buildTree(),
                                                                QProcessEnvironment::systemEnvironment());
        ASSERT_EQ(QFileInfo(config.prefixDirectory()).canonicalFilePath(),
                  QFileInfo(session->workspace().prefixDirectory()).canonicalFilePath());
        ASSERT_EQ(config.missingEngineComponents(), QStringList());
        CoreInstallation::lay(session->workspace(), config);
        const SetupEngine setup(config, session->workspace().logStore(),
                                WineRunner(config, session->workspace().logStore()));
        testsupport::runTask(setup.repairPrefixIfNeeded());
        session->workspace().stopWineserver();
        ASSERT_FALSE(setup.inspectOfflineState().needsPrefixRepair());
    }

    void TearDown() override { program.reset(); }

    // Starts the program, which opens NSP at once, and waits for NSP's
    // window and the session's bridge.
    void startWithNSPOpen()
    {
        program = std::make_unique<DesktopProgram>(session->display().name());
        program->start({QStringLiteral("--auto-open")}, {{QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address()}});
        const std::optional<xcb_window_t> nsp = program->waitForWindow(QStringLiteral("Haltech NSP"), kNSPWindowTimeoutMs);
        ASSERT_TRUE(nsp) << "NSP did not open; app.log:\n" << appLog().toStdString();
        nspWindow = *nsp;
        ASSERT_TRUE(waitUntil([this] { return runs("linkwell") && runs("wineserver"); }, kSessionEndTimeoutMs))
            << session->sessionProcesses().join(QStringLiteral(", ")).toStdString();
        EXPECT_TRUE(program->keepScreen(QStringLiteral("session-open"), {nspWindow})) << "NSP's window was never drawn";
    }

    // A process of the session whose name begins with `name` ("wineserver"
    // runs as wineserver64).
    bool runs(const char *name) const
    {
        const QString prefix = QString::fromLatin1(name);
        for (const QString &process : session->sessionProcesses())
            if (process.section(QLatin1Char(' '), 1).startsWith(prefix))
                return true;
        return false;
    }

    static QString appLog() { return QString::fromUtf8(TempDir::readFile(DesktopProgram::appLogFile())); }

    // The setting that keeps the workspace's runtime, and the keep-alive,
    // running after NSP closes.
    bool keepUpdatesReady = false;
    PrivateBus bus;
    TempDir scratch;
    std::unique_ptr<SessionWine> session;
    std::unique_ptr<DesktopProgram> program;
    xcb_window_t nspWindow = XCB_WINDOW_NONE;
};

TEST_F(ProgramSession, SIGTERMEndsNSPItsRuntimeAndLinkwellWithTheProgram)
{
    ASSERT_NO_FATAL_FAILURE(startWithNSPOpen());
    QElapsedTimer elapsed;
    elapsed.start();
    ASSERT_EQ(::kill(static_cast<pid_t>(program->pid()), SIGTERM), 0);
    // The program itself carries the session's marker too.
    EXPECT_TRUE(session->waitForNoSessionProcesses(kSignalEndMs))
        << "after " << elapsed.elapsed() << " ms: " << session->sessionProcesses().join(QStringLiteral(", ")).toStdString();
    ASSERT_TRUE(program->waitForExit(kSignalEndMs)) << "the program still runs";
    EXPECT_LE(elapsed.elapsed(), kSignalEndMs);
    EXPECT_EQ(program->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program->exitCode(), 0) << program->standardError().toStdString();
    EXPECT_TRUE(appLog().contains(QStringLiteral("] Received SIGTERM; quitting and ending Haltech NSP's session.\n")))
        << appLog().toStdString();
}

class ProgramSessionKeepingUpdatesReady : public ProgramSession {
protected:
    ProgramSessionKeepingUpdatesReady() { keepUpdatesReady = true; }
};

TEST_F(ProgramSessionKeepingUpdatesReady, TheMainWindowClosedDuringTheSessionLeavesItRunningUntilNSPCloses)
{
    RecordingNotificationServer notifications;
    QDBusConnection services = bus.connect(QStringLiteral("services"));
    ASSERT_TRUE(services.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &notifications,
                                        QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(services.registerService(QStringLiteral("org.freedesktop.Notifications")));
    ASSERT_NO_FATAL_FAILURE(startWithNSPOpen());
    const std::optional<xcb_window_t> main = program->waitForWindow(QStringLiteral("Orvane"), kSessionEndTimeoutMs);
    ASSERT_TRUE(main);
    // The maker's updater service runs in the session's runtime too.
    ASSERT_TRUE(waitUntil([this] { return runs("NexusUpdater"); }, kSessionEndTimeoutMs))
        << session->sessionProcesses().join(QStringLiteral(", ")).toStdString();

    // Quit asked for during the session: the question comes up over the
    // main window, and Cancel (its default, Escape) keeps everything running.
    program->pressKeys(*main, {QStringLiteral("ctrl+q")});
    const std::optional<xcb_window_t> question = program->waitForWindow(QStringLiteral("Quit Orvane"), kSessionEndTimeoutMs);
    ASSERT_TRUE(question) << "no quit question";
    EXPECT_TRUE(program->keepScreen(QStringLiteral("session-quit-question"), {*question}))
        << "the quit question was never drawn";
    program->pressKeys(*question, {QStringLiteral("Escape")});
    ASSERT_TRUE(waitUntil([&] { return !program->x().isViewable(*question); }, kSessionEndTimeoutMs));
    EXPECT_TRUE(program->isRunning());

    // Closed from its title bar, as a user closes it.
    program->x().requestClose(*main);
    ASSERT_TRUE(waitUntil([&] { return !program->x().isViewable(*main); }, kSessionEndTimeoutMs));
    ASSERT_TRUE(waitUntil([&] { return !notifications.calls.isEmpty(); }, kSessionEndTimeoutMs))
        << "no notification says that Orvane stays open";
    EXPECT_EQ(notifications.calls.first().summary, ShellRules::kKeptRunningTitle);
    EXPECT_EQ(notifications.calls.first().body, ShellRules::kKeptRunningBody);
    testsupport::turnEventLoop(1500);
    EXPECT_TRUE(program->isRunning()) << "NSP's session keeps the program running";
    EXPECT_TRUE(runs("linkwell"));
    EXPECT_TRUE(program->keepScreen(QStringLiteral("session-without-window"), {nspWindow}))
        << "NSP's window was never drawn";

    // NSP closed by its user: the session ends, and with no window open so
    // does the program, through its normal quit. Kept ready, the runtime
    // outlives NSP for the keep-alive; the quit ends it, the keep-alive and
    // the updater service.
    program->x().requestClose(nspWindow);
    ASSERT_TRUE(program->waitForExit(kSessionEndTimeoutMs)) << "the program still runs; app.log:\n"
                                                            << appLog().toStdString();
    EXPECT_EQ(program->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program->exitCode(), 0) << program->standardError().toStdString();
    EXPECT_TRUE(session->waitForNoSessionProcesses(kSessionEndTimeoutMs))
        << session->sessionProcesses().join(QStringLiteral(", ")).toStdString();
    EXPECT_EQ(notifications.calls.size(), 1);
    QDBusConnection::disconnectFromBus(QStringLiteral("services"));
}

} // namespace
