// Ending a session: the graceful close and its wait, the force quit with its
// escalation (for NSP and for an orphan), stopAll and the sleep assertion.
#include "LauncherFixture.h"

#include "support/BridgeStandIns.h"
#include "support/RunTask.h"

#include <QElapsedTimer>
#include <QProcess>

#include <unistd.h>

namespace {

using BridgeStandIns::path;

const QString kCloseCommand = QStringLiteral("wine taskkill /im NSP.exe");
const QString kForceCommand = QStringLiteral("wine taskkill /f /im NSP.exe");

class Shutdown : public LauncherFixture {
protected:
    // A stand-in NSP of this runtime that the launcher did not start.
    // An NSP left by an earlier run: in the workspace, or with `winePrefix`
    // as its WINEPREFIX.
    void startOrphan(QProcess &orphan, std::optional<QString> winePrefix = std::nullopt)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("WINEPREFIX"), winePrefix.value_or(config().prefixDirectory()));
        orphan.setProcessEnvironment(environment);
        orphan.start(m_wineRoot + QStringLiteral("/bin/wine"), {SessionLauncher::kNSPWindowsPath});
        ASSERT_TRUE(orphan.waitForStarted(5000));
        ASSERT_TRUE(waitUntil([&] { return hasFlag(QStringLiteral("nsp-env")); }));
    }

    template <typename T>
    T await(QCoro::Task<T> task)
    {
        auto outcome = start(std::move(task));
        EXPECT_TRUE(finish(outcome, 30000));
        if (outcome->error)
            std::rethrow_exception(outcome->error);
        return *outcome->value;
    }
    void await(QCoro::Task<void> task)
    {
        auto outcome = start(std::move(task));
        EXPECT_TRUE(finish(outcome, 30000));
    }
};

TEST_F(Shutdown, AGracefulCloseWithNothingToCloseDoesNothing)
{
    EXPECT_TRUE(await(launcher().requestGracefulClose(20, std::nullopt)));
    EXPECT_TRUE(await(launcher().requestGracefulClose(20, 0)));
    EXPECT_TRUE(commands().isEmpty());
    EXPECT_TRUE(logLines().isEmpty());
}

TEST_F(Shutdown, AGracefulCloseAsksNSPAndWaitsForItsExit)
{
    launchWithReadyBridge();
    const qint32 pid = *launcher().currentNSPProcessID();
    EXPECT_TRUE(await(launcher().requestGracefulClose(10, std::nullopt)));
    EXPECT_EQ(countCommands(kCloseCommand), 1);
    EXPECT_TRUE(logHas(QStringLiteral("Asking NSP to close (WM_CLOSE) pid=%1").arg(pid)));
    EXPECT_TRUE(logHas(QStringLiteral("NSP closed.")));
    EXPECT_FALSE(launcher().currentNSPProcessID().has_value());
}

TEST_F(Shutdown, ACloseThatNSPIgnoresGivesUpAfterItsTimeAndLeavesNSPRunning)
{
    launchWithReadyBridge(std::make_shared<ManualClock>());
    setFlag(QStringLiteral("ignore-close"));
    const QDateTime before = m_manualClock->wallNow();
    EXPECT_FALSE(await(launcher().requestGracefulClose(20, std::nullopt)));
    EXPECT_GE(before.msecsTo(m_manualClock->wallNow()), 20000);
    EXPECT_TRUE(logHas(QStringLiteral("NSP still open after 20 s; leaving it running.")));
    EXPECT_TRUE(launcher().currentNSPProcessID().has_value());
    EXPECT_FALSE(SessionLauncherProbe::isStopping(launcher()));
}

TEST_F(Shutdown, WaitingForAnExitLooksAtNSPOrTheOrphan)
{
    makeLauncher(path(BridgeStandIns::Kind::ready), std::nullopt, std::make_shared<ManualClock>());
    // Ids below 1 and absent ids count as gone.
    for (const std::optional<qint32> gone : {std::optional<qint32>(), std::optional<qint32>(0), std::optional<qint32>(-4)})
        EXPECT_TRUE(await(launcher().waitForNSPExit(5, gone)));

    QProcess other;
    other.start(QStringLiteral("/bin/sleep"), {QStringLiteral("60")});
    ASSERT_TRUE(other.waitForStarted(5000));
    const auto slept = m_manualClock->totalSlept();
    // Zero seconds: one look, no polling.
    EXPECT_FALSE(await(launcher().waitForNSPExit(0, qint32(other.processId()))));
    EXPECT_EQ(m_manualClock->totalSlept(), slept);
    other.kill();
    other.waitForFinished(5000);
    EXPECT_TRUE(await(launcher().waitForNSPExit(0, qint32(other.processId()))));

    if (::getuid() != 0) {
        // A process of another user answers the null signal with EPERM: alive.
        EXPECT_FALSE(await(launcher().waitForNSPExit(0, 1)));
    }
}

TEST_F(Shutdown, AForceQuitThatTaskkillSettlesSendsNoSignal)
{
    launchWithReadyBridge();
    const qint32 pid = *launcher().currentNSPProcessID();
    await(launcher().forceQuitNSP(false, std::nullopt));
    EXPECT_EQ(countCommands(kForceCommand), 1);
    EXPECT_TRUE(logHas(QStringLiteral("Force quitting Haltech NSP by user confirmation.")));
    // NSP ended by itself (code 0), its report handled or, once the force
    // quit had dropped it, ignored.
    EXPECT_TRUE(waitUntil([&] {
        return logHas(QStringLiteral("NSP exited with code 0"))
            || logHas(QStringLiteral("Ignoring NSP exit of a process the session let go (gen=1, pid=%1, code=0)")
                    .arg(pid));
    }));
    expectNoSessionProcesses();
    EXPECT_EQ(SessionLauncherProbe::teardownsInFlight(launcher()), 0);
    EXPECT_TRUE(SessionLauncherProbe::isStopping(launcher()));
}

TEST_F(Shutdown, AForceQuitEscalatesFromTermToKill)
{
    // Set before NSP starts: it settles its signal handling at once.
    setFlag(QStringLiteral("ignore-force"));
    setFlag(QStringLiteral("ignore-term"));
    launchWithReadyBridge();
    const qint32 pid = *launcher().currentNSPProcessID();
    QElapsedTimer timer;
    timer.start();
    await(launcher().forceQuitNSP(false, std::nullopt));
    // 3 s for taskkill /f to work, then 0.5 s after SIGTERM.
    EXPECT_GE(timer.elapsed(), 3500);
    EXPECT_TRUE(hasFlag(QStringLiteral("got-term")));
    EXPECT_TRUE(waitUntil([&] {
        return logHas(QStringLiteral("Ignoring NSP exit of a process the session let go (gen=1, pid=%1, code=9)")
                .arg(pid));
    }));
    expectNoSessionProcesses();
}

TEST_F(Shutdown, AForceQuitSignalsAnOrphanOnlyWhileItIsNSP)
{
    setFlag(QStringLiteral("ignore-force"));
    QProcess orphan;
    startOrphan(orphan);
    await(launcher().forceQuitNSP(false, qint32(orphan.processId())));
    // The test's event loop ran during the force quit, so the orphan may
    // already be reaped.
    EXPECT_TRUE(orphan.state() == QProcess::NotRunning || orphan.waitForFinished(5000));
    EXPECT_EQ(orphan.exitStatus(), QProcess::CrashExit);

    // An id that now names some other program is never signalled.
    QProcess other;
    other.start(QStringLiteral("/bin/sleep"), {QStringLiteral("60")});
    ASSERT_TRUE(other.waitForStarted(5000));
    await(launcher().forceQuitNSP(false, qint32(other.processId())));
    EXPECT_EQ(other.state(), QProcess::Running);
    other.kill();
    other.waitForFinished(5000);

    // Nor is an NSP of the user's own Wine prefix.
    clearFlag(QStringLiteral("nsp-env"));
    QProcess users;
    startOrphan(users, m_dir.makeDir(QStringLiteral("home/.wine")));
    await(launcher().forceQuitNSP(false, qint32(users.processId())));
    EXPECT_EQ(users.state(), QProcess::Running);
    users.kill();
    users.waitForFinished(5000);
}

TEST_F(Shutdown, AForceQuitWithNothingToQuitStillTearsDown)
{
    QElapsedTimer timer;
    timer.start();
    await(launcher().forceQuitNSP(true, std::nullopt));
    EXPECT_LT(timer.elapsed(), 3000);
    EXPECT_EQ(countCommands(kForceCommand), 1);
    EXPECT_EQ(countCommands(QStringLiteral("wineserver -k")), 1);
}

TEST_F(Shutdown, StopAllStopsTheWineserverOnlyWhenAsked)
{
    for (const bool killWineserver : {false, true}) {
        SCOPED_TRACE(killWineserver);
        launchWithReadyBridge();
        const int before = countCommands(QStringLiteral("wineserver -k"));
        const qint32 pid = *launcher().currentNSPProcessID();
        await(launcher().stopAll(killWineserver));
        EXPECT_TRUE(logHas(QStringLiteral("Stopping NSP pid=%1").arg(pid)));
        EXPECT_EQ(countCommands(QStringLiteral("wineserver -k")) - before, killWineserver ? 1 : 0);
        expectNoSessionProcesses();
        EXPECT_FALSE(SessionLauncherProbe::holdsSleepAssertion(launcher()));
        EXPECT_FALSE(SessionLauncherProbe::holdsUpdaterTask(launcher()));
        EXPECT_FALSE(SessionLauncherProbe::activeBridgePort(launcher()).has_value());
    }
}

TEST_F(Shutdown, TheSleepAssertionIsReleasedOnce)
{
    launchWithReadyBridge();
    SessionLauncherProbe::releaseSessionSleepAssertion(launcher());
    SessionLauncherProbe::releaseSessionSleepAssertion(launcher());
    EXPECT_EQ(m_sleepInhibitor->released(), std::vector<int>{m_sleepInhibitor->lastId()});
    EXPECT_FALSE(SessionLauncherProbe::holdsSleepAssertion(launcher()));
}

} // namespace
