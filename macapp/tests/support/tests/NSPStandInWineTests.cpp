// The stand-in NSP under Wine on a display of its own: it hands its
// environment over to a file, the X11 window detector finds and raises its
// window, and a graceful task kill (WM_CLOSE) ends it, unless it is the
// variant that ignores closing.
#include "support/SetupStandIns.h"
#include "support/VirtualDisplay.h"
#include "support/WineWorkspace.h"

#include "Platform/LinuxNSPWindowDetector.h"
#include "Session/WorkspaceProcesses.h"
#include "support/WaitUntil.h"
#include "support/WindowManager.h"
#include "support/X11Probe.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace {

constexpr int kWindowTimeoutMs = 60000;
constexpr char kMarkerName[] = "ORVANE_TEST_MARKER";
constexpr char kMarkerValue[] = "set-by-the-test 42";

class NSPStandInUnderWine : public testing::Test {
protected:
    void SetUp() override
    {
        workspace = std::make_unique<WineWorkspace>();
        display = std::make_unique<VirtualDisplay>();
        const QString folder = workspace->config().nspDirectory();
        ASSERT_TRUE(QDir().mkpath(folder));
        program = folder + QStringLiteral("/NSP.exe");
        ASSERT_TRUE(QFile::copy(SetupStandIns::nspProgram(), program));
    }

    void TearDown() override
    {
        if (workspace)
            workspace->stopWineserver();
        nsp.waitForFinished(10000);
        display.reset();
    }

    void startNSP(const QString &mode) { startStandIn(nsp, *workspace, program, mode); }

    // The stand-in as `process`, in `prefix`, on the test's display.
    void startStandIn(QProcess &process, const WineWorkspace &prefix, const QString &path, const QString &mode)
    {
        const WineRunner runner = prefix.runner();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        const auto base = runner.baseEnvironment(
            WineOverridesMode::standard, QStringLiteral("-all"),
            {{QStringLiteral("ORVANE_STANDIN_NSP_MODE"), mode},
             {QStringLiteral("ORVANE_STANDIN_NSP_ENV_OUT"), QStringLiteral("C:\\nsp-environment.txt")},
             {QString::fromLatin1(kMarkerName), QString::fromLatin1(kMarkerValue)}});
        for (auto it = base.begin(); it != base.end(); ++it)
            environment.insert(it.key(), it.value());
        environment.insert(QStringLiteral("DISPLAY"), display->name());
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.setWorkingDirectory(WineWorkspace::wineRoot());
        process.start(WineWorkspace::wineRoot() + QStringLiteral("/bin/wine"), {path});
        ASSERT_TRUE(process.waitForStarted(10000));
    }

    // The owner of NSP's window once the detector sees it.
    std::optional<qint32> waitForWindow(LinuxNSPWindowDetector &detector)
    {
        const QDeadlineTimer deadline(kWindowTimeoutMs);
        while (!deadline.hasExpired() && nsp.state() == QProcess::Running) {
            if (const auto owner = detector.findNSPWindowPID(std::nullopt))
                return owner;
            nsp.waitForFinished(200);
        }
        return std::nullopt;
    }

    // A graceful task kill, as the launcher's close asks: WM_CLOSE to the
    // program's windows; its exit code.
    int requestClose() const
    {
        return workspace->runWine({QStringLiteral("taskkill"), QStringLiteral("/im"), QStringLiteral("NSP.exe")}, 30000)
            .exitCode;
    }

    QByteArray dumpedEnvironment() const
    {
        QFile file(workspace->prefixDirectory() + QStringLiteral("/drive_c/nsp-environment.txt"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    std::unique_ptr<WineWorkspace> workspace;
    std::unique_ptr<VirtualDisplay> display;
    QString program;
    QProcess nsp;
};

TEST_F(NSPStandInUnderWine, HandsOverItsEnvironmentShowsItsWindowAndClosesOnRequest)
{
    startNSP(QStringLiteral("env"));
    LinuxNSPWindowDetector detector(display->name().toLatin1());
    const std::optional<qint32> owner = waitForWindow(detector);
    ASSERT_TRUE(owner.has_value()) << "no NSP window appeared";
    EXPECT_EQ(*owner, nsp.processId()) << "the window belongs to the process started";
    EXPECT_EQ(detector.findNSPWindowPID(*owner), owner);
    EXPECT_TRUE(detector.activateNSP(*owner));

    const QList<QByteArray> lines = dumpedEnvironment().split('\n');
    EXPECT_TRUE(lines.contains(QByteArray(kMarkerName) + '=' + kMarkerValue));
    EXPECT_TRUE(lines.contains("ORVANE_STANDIN_NSP_MODE=env"));

    EXPECT_EQ(requestClose(), 0);
    ASSERT_TRUE(nsp.waitForFinished(20000));
    EXPECT_EQ(nsp.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(nsp.exitCode(), 0);
}

// The user's own NSP, in a prefix of its own, shows a window titled just
// like the workspace's on the same desktop: the session's detector never
// takes it for NSP's, and brings the workspace's forward in front of it.
TEST_F(NSPStandInUnderWine, AnotherPrefixsNSPWindowIsNeverTakenForTheWorkspaces)
{
    WindowManager windowManager;
    ASSERT_TRUE(windowManager.start(display->name()));
    WineWorkspace users;
    QProcess usersNSP;
    ASSERT_NO_FATAL_FAILURE(startStandIn(usersNSP, users, SetupStandIns::nspProgram(), QStringLiteral("window")));
    const qint32 usersPID = static_cast<qint32>(usersNSP.processId());

    struct Lister : LinuxNSPWindowDetector {
        using LinuxNSPWindowDetector::LinuxNSPWindowDetector;
        using LinuxNSPWindowDetector::windowList;
    };
    const QByteArray displayName = display->name().toLatin1();
    Lister byName(displayName);
    LinuxNSPWindowDetector detector(displayName, WorkspaceProcesses::workspaceProcessRule(
                                                   WineWorkspace::wineRoot(), workspace->prefixDirectory()));
    // The name rule alone takes the user's window: the owner rule, not a
    // window not shown yet, decides below.
    const QDeadlineTimer usersDeadline(kWindowTimeoutMs);
    while (byName.findNSPWindowPID(std::nullopt) != usersPID && !usersDeadline.hasExpired())
        usersNSP.waitForFinished(200);
    ASSERT_EQ(byName.findNSPWindowPID(std::nullopt), usersPID) << "the user's NSP showed no window";
    EXPECT_EQ(detector.findNSPWindowPID(std::nullopt), std::nullopt);
    EXPECT_FALSE(detector.activateNSP(std::nullopt));

    startNSP(QStringLiteral("window"));
    const std::optional<qint32> owner = waitForWindow(detector);
    ASSERT_EQ(owner, std::optional<qint32>(nsp.processId()));
    std::optional<quint32> ours;
    std::optional<quint32> theUsers;
    for (const NSPWindowEntry &entry : byName.windowList(true).value_or(std::vector<NSPWindowEntry>())) {
        if (entry.windowName != QLatin1String("Haltech NSP"))
            continue;
        if (entry.ownerPID == owner)
            ours = entry.window;
        else if (entry.ownerPID == usersPID)
            theUsers = entry.window;
    }
    ASSERT_TRUE(ours && theUsers);
    // The user's window in front, as a click on it would put it.
    X11Probe probe(display->name());
    probe.requestActivation(*theUsers);
    ASSERT_TRUE(testsupport::waitUntil([&] { return probe.activeWindow() == theUsers; }, 10000));
    // The window manager raises the window it activated a moment later: wait
    // for the stacking to say the user's window is in front.
    EXPECT_TRUE(testsupport::waitUntil([&] { return byName.findNSPWindowPID(std::nullopt) == usersPID; }, 10000))
        << "the name rule alone takes the front window";
    EXPECT_EQ(detector.findNSPWindowPID(std::nullopt), owner) << "the user's window in front is passed over";
    ASSERT_TRUE(detector.activateNSP(std::nullopt));
    EXPECT_TRUE(testsupport::waitUntil([&] { return probe.activeWindow() == ours; }, 10000));

    usersNSP.kill();
    users.stopWineserver();
    usersNSP.waitForFinished(10000);
}

TEST_F(NSPStandInUnderWine, IgnoresCloseRequestsInTheStubbornVariant)
{
    startNSP(QStringLiteral("ignore-close"));
    LinuxNSPWindowDetector detector(display->name().toLatin1());
    ASSERT_TRUE(waitForWindow(detector).has_value()) << "no NSP window appeared";
    EXPECT_TRUE(dumpedEnvironment().isEmpty());

    EXPECT_EQ(requestClose(), 0);
    EXPECT_FALSE(nsp.waitForFinished(3000));
    EXPECT_TRUE(detector.findNSPWindowPID(std::nullopt).has_value());
    workspace->stopWineserver();
    EXPECT_TRUE(nsp.waitForFinished(20000));
}

} // namespace
