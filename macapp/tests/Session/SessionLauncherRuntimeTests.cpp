// The workspace's wineserver under a running session: the stand-in's
// "server" is found and watched, its death ends the session with whatever
// was left of the workspace, and no Wine command is run for a server that is
// gone, since it would only start a fresh one.
#include "LauncherFixture.h"

#include "support/TempDir.h"

#include <QDeadlineTimer>
#include <QProcess>

#include <csignal>

namespace {

class Runtime : public LauncherFixture {
protected:
    // A session whose NSP started the workspace's server and a Wine program
    // that hangs once the server is gone; the watch holds the server.
    void launchWithServer()
    {
        setFlag(QStringLiteral("start-server"));
        launchWithReadyBridge();
        ASSERT_TRUE(waitUntil([&] {
            return SessionLauncherProbe::watchedWineserver(launcher()).has_value() && recordedPID("linger-pid");
        })) << "the watch never found the stand-in's server";
        server = *SessionLauncherProbe::watchedWineserver(launcher());
        linger = *recordedPID("linger-pid");
        ASSERT_EQ(recordedPID("server-pid"), server);
    }

    std::optional<qint32> recordedPID(const QString &name) const
    {
        if (!hasFlag(name))
            return std::nullopt;
        bool valid = false;
        const qint32 pid = TempDir::readFile(statePath(name)).trimmed().toInt(&valid);
        return valid ? std::optional<qint32>(pid) : std::nullopt;
    }

    void kill(qint32 pid, int signalNumber) const { ASSERT_EQ(::kill(pid, signalNumber), 0); }

    bool anyTaskkill() const
    {
        return commands().filter(QStringLiteral("taskkill"), Qt::CaseInsensitive).size() > 0;
    }

    // The events a test looks for, found by what they say: on the real clock
    // the updater service's polls report beside them.
    static bool saysRuntimeStopped(const SessionStateEvent &event) { return event.runtimeStopped; }
    static bool saysNSPEnded(const SessionStateEvent &event) { return !event.isNSPRunning; }

    qint32 server = 0;
    qint32 linger = 0;
};

TEST_F(Runtime, AServerKilledUnderNSPEndsTheWorkspaceAndReportsTheInterruption)
{
    ASSERT_NO_FATAL_FAILURE(launchWithServer());
    const qint32 nsp = *launcher().currentNSPProcessID();
    const int killsBefore = countCommands(QStringLiteral("wineserver -k"));
    kill(server, SIGKILL);

    ASSERT_TRUE(waitUntil([&] { return laterEvent(saysNSPEnded).has_value(); })) << "no event after the server's death";
    const QString detail =
        QStringLiteral("The workspace's wineserver (pid %1) ended while Haltech NSP was running.").arg(server);
    SessionStateEvent expected{false, false, std::nullopt, UpdaterServiceState::notInstalled, detail};
    expected.runtimeStopped = true;
    EXPECT_EQ(laterEvent(saysNSPEnded), expected);
    // NSP and the hanging Wine program, ended by signal; the bridge by the tear-down.
    EXPECT_TRUE(processGone(nsp));
    EXPECT_TRUE(processGone(linger));
    expectNoSessionProcesses();
    EXPECT_FALSE(SessionLauncherProbe::holdsSleepAssertion(launcher()));
    EXPECT_FALSE(SessionLauncherProbe::holdsUpdaterTask(launcher()));
    EXPECT_FALSE(SessionLauncherProbe::holdsRuntimeWatch(launcher()));
    EXPECT_TRUE(logHas(detail + QStringLiteral(" Ending what is left of the workspace.")));
    EXPECT_TRUE(logHas(QStringLiteral("Ended 1 more process(es) of the workspace (%1).").arg(linger)))
        << logLines().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(countCommands(QStringLiteral("wineserver -k")) - killsBefore, 1);
    EXPECT_FALSE(anyTaskkill());

    // NSP's own exit, reported after the session had let it go, is only logged.
    ASSERT_TRUE(waitUntil([&] {
        return logHas(QStringLiteral("Ignoring NSP exit of a process the session let go (gen=1, pid=%1, code=9)")
                .arg(nsp));
    }));
    EXPECT_EQ(countLaterEvents(saysNSPEnded), 1u);
    // The next launch is a fresh session.
    clearFlag(QStringLiteral("start-server"));
    ASSERT_EQ(launchAndWait(2), nullptr);
    EXPECT_TRUE(launcher().currentNSPProcessID().has_value());
    EXPECT_TRUE(m_events.back().isNSPRunning);
}

// The server's end is seen before any report of it has been handled: no close
// or force quit runs Wine's taskkill, and the force quit ends the workspace.
TEST_F(Runtime, NoCloseRunsAWineCommandOnceTheServerIsGone)
{
    ASSERT_NO_FATAL_FAILURE(launchWithServer());
    kill(server, SIGKILL);
    // Without the event loop turning, so the watch's report waits.
    for (const QDeadlineTimer deadline(30000);
         !deadline.hasExpired() && !SessionLauncherProbe::runtimeHasStopped(launcher());)
        ::usleep(10000);
    ASSERT_TRUE(SessionLauncherProbe::runtimeHasStopped(launcher()));

    auto close = start(launcher().sendGracefulCloseRequest());
    auto restart = start(launcher().restartUpdaterService());
    ASSERT_TRUE(finish(close));
    ASSERT_TRUE(finish(restart));
    auto forceQuit = start(launcher().forceQuitNSP(false, std::nullopt));
    ASSERT_TRUE(finish(forceQuit));

    EXPECT_FALSE(anyTaskkill()) << commands().join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(countCommands(QStringLiteral("wine net stop NexusUpdaterAWS")), 0);
    EXPECT_TRUE(processGone(linger));
    expectNoSessionProcesses();
    // The force quit ended the session; the watch's report finds nothing left to do.
    waitUntil([] { return false; }, 300);
    for (const SessionStateEvent &event : m_events)
        EXPECT_FALSE(event.runtimeStopped);
}

TEST_F(Runtime, TheServersEndDuringAStopIsTheStopsOwn)
{
    ASSERT_NO_FATAL_FAILURE(launchWithServer());
    auto stop = start(launcher().stopAll(true));
    ASSERT_TRUE(finish(stop));
    EXPECT_TRUE(processGone(server));
    EXPECT_TRUE(processGone(linger));
    waitUntil([] { return false; }, 300);
    for (const SessionStateEvent &event : m_events)
        EXPECT_FALSE(event.runtimeStopped);
    EXPECT_FALSE(logHas(QStringLiteral("The workspace's wineserver (pid %1) ended while Haltech NSP was running. "
                                       "Ending what is left of the workspace.")
                            .arg(server)));
}

TEST_F(Runtime, AServerThatEndsAfterNSPsOwnExitIsNoInterruption)
{
    ASSERT_NO_FATAL_FAILURE(launchWithServer());
    setFlag(QStringLiteral("close-request"));
    ASSERT_TRUE(waitUntil([&] { return laterEvent(saysNSPEnded).has_value(); }));
    EXPECT_FALSE(laterEvent(saysNSPEnded)->runtimeStopped);
    EXPECT_FALSE(SessionLauncherProbe::holdsRuntimeWatch(launcher()));
    // The NSP exit's own wineserver -k ends the server.
    EXPECT_TRUE(processGone(server));
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(countLaterEvents(saysNSPEnded), 1u);
    EXPECT_EQ(countLaterEvents(saysRuntimeStopped), 0u);
}

// A server that was shutting down as NSP started is replaced by the one NSP
// then uses: its end is no interruption, and the watch moves to the new one.
TEST_F(Runtime, AServerReplacedByAnotherIsNoInterruption)
{
    ASSERT_NO_FATAL_FAILURE(launchWithServer());
    QProcess replacement;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("WINEPREFIX"), config().prefixDirectory());
    replacement.setProcessEnvironment(environment);
    replacement.start(m_wineRoot + QStringLiteral("/bin/wineserver"), {QStringLiteral("--serve")});
    ASSERT_TRUE(replacement.waitForStarted(5000));
    const qint32 next = static_cast<qint32>(replacement.processId());
    ASSERT_TRUE(waitUntil([&] { return recordedPID("server-pid") == next; }));

    kill(server, SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return SessionLauncherProbe::watchedWineserver(launcher()) == next; }));
    EXPECT_TRUE(logHas(QStringLiteral("wineserver pid=%1 of the workspace ended; pid=%2 serves it now.")
                           .arg(server)
                           .arg(next)));
    EXPECT_EQ(countLaterEvents(saysNSPEnded), 0u);
    EXPECT_TRUE(launcher().currentNSPProcessID().has_value());

    // Its death, with no other server left, is one.
    replacement.kill();
    ASSERT_TRUE(waitUntil([&] { return laterEvent(saysNSPEnded).has_value(); }));
    EXPECT_TRUE(laterEvent(saysNSPEnded)->runtimeStopped);
    replacement.waitForFinished(5000);
}

} // namespace
