// The stand-in NSP under Wine on a display of its own: it hands its
// environment over to a file, the X11 window detector finds and raises its
// window, and a graceful task kill (WM_CLOSE) ends it, unless it is the
// variant that ignores closing.
#include "support/SetupStandIns.h"
#include "support/VirtualDisplay.h"
#include "support/WineWorkspace.h"

#include "Platform/X11NSPWindowDetector.h"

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
        // QFile::copy refuses to overwrite, so this also fails if the folder already holds an
        // NSP.exe.
        ASSERT_TRUE(QFile::copy(SetupStandIns::nspProgram(), program));
    }

    void TearDown() override
    {
        // TearDown runs even after SetUp failed, so the workspace may not exist yet.
        if (workspace)
            workspace->stopWineserver();
        nsp.waitForFinished(10000);
        display.reset();
    }

    void startNSP(const QString &mode)
    {
        const WineRunner runner = workspace->runner();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        const auto base = runner.baseEnvironment(
            WineOverridesMode::standard, QStringLiteral("-all"),
            {{QStringLiteral("ORVANE_STANDIN_NSP_MODE"), mode},
             {QStringLiteral("ORVANE_STANDIN_NSP_ENV_OUT"), QStringLiteral("C:\\nsp-environment.txt")},
             {QString::fromLatin1(kMarkerName), QString::fromLatin1(kMarkerValue)}});
        // Entries from the runner replace inherited ones of the same name; DISPLAY goes in last so
        // that neither source can point NSP at another screen.
        for (auto it = base.begin(); it != base.end(); ++it)
            environment.insert(it.key(), it.value());
        environment.insert(QStringLiteral("DISPLAY"), display->name());
        nsp.setProcessEnvironment(environment);
        nsp.setProcessChannelMode(QProcess::ForwardedChannels);
        nsp.setWorkingDirectory(WineWorkspace::wineRoot());
        nsp.start(WineWorkspace::wineRoot() + QStringLiteral("/bin/wine"), {program});
        ASSERT_TRUE(nsp.waitForStarted(10000));
    }

    // The owner of NSP's window once the detector sees it.
    std::optional<qint32> waitForWindow(X11NSPWindowDetector &detector)
    {
        const QDeadlineTimer deadline(kWindowTimeoutMs);
        // Also ends when the process exits, so a crash at startup fails at once instead of after
        // the full 60 seconds.
        while (!deadline.hasExpired() && nsp.state() == QProcess::Running) {
            if (const auto owner = detector.findNSPWindowPID(std::nullopt))
                return owner;
            // Serves as the pause between polls and lets QProcess notice an exit; without an event
            // loop, state() would otherwise stay at Running.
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
        // The Windows path C:\nsp-environment.txt as seen from the host. A file that was not
        // written reads as empty, which the stubborn variant's test relies on.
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
    X11NSPWindowDetector detector(display->name().toLatin1());
    const std::optional<qint32> owner = waitForWindow(detector);
    ASSERT_TRUE(owner.has_value()) << "no NSP window appeared";
    EXPECT_EQ(*owner, nsp.processId()) << "the window belongs to the process started";
    // Asking for the known owner must give the same answer as asking for any.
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

TEST_F(NSPStandInUnderWine, IgnoresCloseRequestsInTheStubbornVariant)
{
    startNSP(QStringLiteral("ignore-close"));
    X11NSPWindowDetector detector(display->name().toLatin1());
    ASSERT_TRUE(waitForWindow(detector).has_value()) << "no NSP window appeared";
    EXPECT_TRUE(dumpedEnvironment().isEmpty());

    // The 0 is taskkill's own result: the request went out. Whether NSP obeyed shows only in the
    // checks that follow.
    EXPECT_EQ(requestClose(), 0);
    EXPECT_FALSE(nsp.waitForFinished(3000));
    EXPECT_TRUE(detector.findNSPWindowPID(std::nullopt).has_value());
    // Wine programs cannot outlive their wineserver, so this ends even a program that ignores
    // WM_CLOSE.
    workspace->stopWineserver();
    EXPECT_TRUE(nsp.waitForFinished(20000));
}

} // namespace
