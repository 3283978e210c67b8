// The running session: exit reports of the bridge and NSP, stale ones, and
// the updater service's watch in virtual time.
#include "LauncherFixture.h"

#include "support/BridgeStandIns.h"
#include "support/RunTask.h"

#include <QDir>

#include <csignal>

namespace {

using namespace std::chrono_literals;
using BridgeStandIns::path;

constexpr int kReadyPort = 45873; // what the ready stand-in announces
// Written to the service-state flag to make the watch find the service running; a test that leaves
// the flag unset sees it reported as stopped.
const QString kRunningState = QStringLiteral("SERVICE_NAME: NexusUpdaterAWS\n        STATE              : 4  RUNNING\n");
// Queries and starts are counted separately: the first count shows how often the watch looked, the
// second whether it asked the service to run.
const QString kServiceQuery = QStringLiteral("wine sc query NexusUpdaterAWS");
const QString kServiceStart = QStringLiteral("wine net start NexusUpdaterAWS");

// Adds to the launcher fixture what the tests after a launch need: a view of the events without
// the launch's own, a prefix in which the updater counts as installed, and the event that a poll
// of the service should produce.
class Supervision : public LauncherFixture {
protected:
    // The events after the launch's two.
    std::vector<SessionStateEvent> laterEvents() const
    {
        // The offset is capped at the number of events, since begin() + 2 would pass the end when
        // the launch has sent fewer than two. With one event it gives begin() + 1, which is end(),
        // and so an empty list. The result is a copy, so it stays valid while m_events grows.
        return std::vector<SessionStateEvent>(m_events.begin() + std::min<size_t>(2, m_events.size()), m_events.end());
    }

    void writeUpdaterInstalled()
    {
        // The prefix directory is turned into a path relative to the temporary directory because
        // writeFile is called on that directory. The registry section alone makes the updater
        // count as installed; no service has to exist behind it.
        m_dir.writeFile(QDir(m_dir.path()).relativeFilePath(config().prefixDirectory() + "/system.reg"),
                        "WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n"
                        "[System\\\\CurrentControlSet\\\\Services\\\\NexusUpdaterAWS] 1\n\"Start\"=dword:00000002\n");
    }

    // The event of a healthy session in which only the updater's state varies. Tests compare whole
    // events with it, so a lost port or a stray error message fails them as well as a wrong state.
    static SessionStateEvent polled(UpdaterServiceState state)
    {
        return SessionStateEvent{true, true, kReadyPort, state, std::nullopt};
    }
};

TEST_F(Supervision, TheBridgesDeviceEventsReachTheHandlerAndItsOutputTheLog)
{
    launchWithReadyBridge();
    // The wait must succeed before element 0 is read, hence ASSERT and not EXPECT.
    ASSERT_TRUE(waitUntil([&] { return m_deviceEvents.size() == 1; }));
    EXPECT_EQ(m_deviceEvents[0].event, BridgeDeviceEventType::attached);
    EXPECT_EQ(m_deviceEvents[0].kind, BridgeDeviceEventKind::elite);
    EXPECT_EQ(m_deviceEvents[0].model, QStringLiteral("Haltech Elite 2500"));
    EXPECT_EQ(m_deviceEvents[0].serial, QStringLiteral("HT123"));
    // The log is polled too, so the test assumes no order between the device event and the output
    // line reaching the log.
    EXPECT_TRUE(waitUntil([&] {
        return logHas(QStringLiteral("HALTECH_BRIDGE_LISTENING_PORT=%1").arg(kReadyPort), SessionLauncher::kBridgeLog);
    }));
}

TEST_F(Supervision, TheBridgesDeathWhileNSPRunsIsReportedOnce)
{
    launchWithReadyBridge();
    // The pid comes from the launcher's own log line. SIGKILL cannot be caught, so the exit code
    // reported is the signal's number, 9, and both the message and the log line below carry it.
    const qint32 bridgePID = *pidFromLog(QStringLiteral("Started linkwell pid="));
    ::kill(bridgePID, SIGKILL);
    // The loss is recognised by its message, since updater polls may add events without one around
    // the same time.
    const auto reportsLoss = [](const SessionStateEvent &event) { return event.errorMessage.has_value(); };
    ASSERT_TRUE(waitUntil([&] { return laterEvent(reportsLoss).has_value(); }));
    // NSP still runs, but the helper is down, its port is withdrawn and the updater's state falls
    // back to unknown.
    EXPECT_EQ(laterEvent(reportsLoss),
              (SessionStateEvent{true, false, std::nullopt, UpdaterServiceState::unknown,
                                 QStringLiteral("The USB connection helper stopped unexpectedly (code 9). Close Haltech "
                                                "NSP and launch again, or open Show Logs for details.")}));
    EXPECT_TRUE(logHas(QStringLiteral("linkwell exited with code 9")));
    EXPECT_FALSE(SessionLauncherProbe::activeBridgePort(launcher()).has_value());
    EXPECT_FALSE(SessionLauncherProbe::holdsBridge(launcher()));
    EXPECT_TRUE(launcher().currentNSPProcessID().has_value());
    // The condition is never true, so this simply lets the event loop run for 200 ms, long enough
    // for a second report to show up in the count below.
    waitUntil([] { return false; }, 200);
    EXPECT_EQ(countLaterEvents(reportsLoss), 1u);
}

TEST_F(Supervision, StaleExitReportsAreOnlyLogged)
{
    launchWithReadyBridge();
    const quint64 bridge = SessionLauncherProbe::bridgeIdentity(launcher());
    const quint64 nsp = SessionLauncherProbe::nspIdentity(launcher());
    const qint32 nspPID = *launcher().currentNSPProcessID();

    // The handlers are called directly with made-up reports, each wrong in one respect. The first
    // and third name the process the session holds but generation 0, while the current one is 1;
    // the second and fourth have generation 1 but an identity shifted by 1000. Each check
    // therefore has to reject a report by itself.
    testsupport::runTask(SessionLauncherProbe::handleBridgeExit(launcher(), bridge, 11, 0, 5, m_onStateChange));
    testsupport::runTask(SessionLauncherProbe::handleBridgeExit(launcher(), bridge + 1000, 12, 1, 6, m_onStateChange));
    testsupport::runTask(SessionLauncherProbe::handleNSPExit(launcher(), nsp, nspPID, 0, 7, m_onStateChange));
    testsupport::runTask(SessionLauncherProbe::handleNSPExit(launcher(), nsp + 1000, 13, 1, 8, m_onStateChange));

    EXPECT_TRUE(logHas(
        QStringLiteral("Ignoring linkwell exit of an earlier session (gen=0, current=1, pid=11, code=5)")));
    EXPECT_TRUE(logHas(
        QStringLiteral("Ignoring linkwell exit of a process the session let go (gen=1, pid=12, code=6)")));
    EXPECT_TRUE(logHas(QStringLiteral("Ignoring NSP exit of an earlier session (gen=0, current=1, pid=%1, code=7)")
            .arg(nspPID)));
    EXPECT_TRUE(logHas(QStringLiteral("Ignoring NSP exit of a process the session let go (gen=1, pid=13, code=8)")));
    // An ignored report must not release what the live session holds: bridge, NSP and port are all
    // as before.
    EXPECT_TRUE(SessionLauncherProbe::holdsBridge(launcher()));
    EXPECT_TRUE(SessionLauncherProbe::holdsNSP(launcher()));
    EXPECT_EQ(SessionLauncherProbe::activeBridgePort(launcher()), kReadyPort);
    // The updater service's polls may report meanwhile; nothing says a child ended.
    EXPECT_EQ(countLaterEvents([](const SessionStateEvent &event) {
                  return !event.isNSPRunning || !event.isUSBHelperRunning;
              }), 0u);

    // The bridge a stop has ended is gone from the launcher when its own
    // report arrives.
    const qint32 bridgePID = *pidFromLog(QStringLiteral("Started linkwell pid="));
    // Here the report is genuine, not made up: the bridge ends with code 15, the number of
    // SIGTERM, and the stop has already let go of it. It therefore takes the same path as the
    // shifted identity above, and the pid shows which process is meant.
    auto stop = start(launcher().stopAll(false));
    ASSERT_TRUE(finish(stop));
    EXPECT_TRUE(waitUntil([&] {
        return logHas(QStringLiteral("Ignoring linkwell exit of a process the session let go (gen=1, pid=%1, code=15)")
                .arg(bridgePID));
    }));
}

// One way for NSP to end, and what the session's last event must then say.
struct NSPExitRow {
    const char *name;
    int exitCode;
    bool keepPrefixAlive;
    bool updaterInstalled;
    UpdaterServiceState reported;
    bool withMessage;
};

TEST_F(Supervision, NSPsExitEndsTheSessionAndReportsTheUpdatersState)
{
    const std::vector<NSPExitRow> rows = {
        {"clean exit, no updater", 0, false, false, UpdaterServiceState::notInstalled, false},
        {"exit code 1, updater installed", 1, false, true, UpdaterServiceState::stopped, true},
        {"workspace kept alive", 0, true, false, UpdaterServiceState::running, false},
    };
    for (const NSPExitRow &row : rows) {
        SCOPED_TRACE(row.name);
        m_events.clear();
        if (row.updaterInstalled)
            writeUpdaterInstalled();
        setFlag(QStringLiteral("service-state"), kRunningState.toUtf8());
        launchWithReadyBridge();
        // Set after the launch, so the row also shows that the choice is read when NSP exits and
        // not when the session starts.
        launcher().setKeepPrefixAliveOnNSPExit(row.keepPrefixAlive);
        // Preparing a launch can itself run wineserver -k, so only the difference from this point
        // belongs to NSP's exit.
        const int killsBefore = countCommands(QStringLiteral("wineserver -k"));
        setFlag(QStringLiteral("nsp-exit-code"), QByteArray::number(row.exitCode));
        setFlag(QStringLiteral("close-request"));

        // The last event is examined, not the first without NSP, because the launch's bridge-ready
        // event also has isNSPRunning false.
        ASSERT_TRUE(waitUntil([&] { return !m_events.empty() && !m_events.back().isNSPRunning; }));
        const std::optional<QString> message =
            row.withMessage ? std::optional<QString>(QStringLiteral(
                                  "Haltech NSP closed unexpectedly (exit code 1). You can open NSP again, or create a "
                                  "support file to see what happened."))
                            : std::nullopt;
        EXPECT_EQ(m_events.back(), (SessionStateEvent{false, false, std::nullopt, row.reported, message}));
        EXPECT_TRUE(logHas(QStringLiteral("NSP exited with code %1").arg(row.exitCode)));
        EXPECT_EQ(countCommands(QStringLiteral("wineserver -k")) - killsBefore, row.keepPrefixAlive ? 0 : 1);
        EXPECT_FALSE(launcher().currentNSPProcessID().has_value());
        expectNoSessionProcesses();
        EXPECT_FALSE(SessionLauncherProbe::holdsSleepAssertion(launcher()));
        EXPECT_FALSE(SessionLauncherProbe::holdsUpdaterTask(launcher()));
        // Without this the next row would find the updater installed, whatever its own flag says.
        QFile::remove(config().prefixDirectory() + "/system.reg");
    }
}

TEST_F(Supervision, NSPsExitDuringAStopCarriesNoMessageAndNoDelayedKill)
{
    launchWithReadyBridge();
    const int killsBefore = countCommands(QStringLiteral("wineserver -k"));
    // The hanging wineserver keeps the stop under way while NSP's exit is handled, which is the
    // overlap under test.
    setFlag(QStringLiteral("wineserver-hang"));
    auto stop = start(launcher().stopAll(true));
    const auto nspEnded = [](const SessionStateEvent &event) { return !event.isNSPRunning; };
    ASSERT_TRUE(waitUntil([&] { return laterEvent(nspEnded).has_value(); }));
    // Code 15 is nonzero, and outside a stop such a code brings the "closed unexpectedly" text;
    // here the user asked for the end, so the message stays empty.
    EXPECT_EQ(laterEvent(nspEnded),
              (SessionStateEvent{false, false, std::nullopt, UpdaterServiceState::notInstalled, std::nullopt}));
    EXPECT_TRUE(logHas(QStringLiteral("NSP exited with code 15")));
    clearFlag(QStringLiteral("wineserver-hang"));
    ASSERT_TRUE(finish(stop));
    // 700 ms outlasts the 0.5 s that an exit's work waits before it turns to the wineserver. A
    // kill of its own would have come by now; the one counted is the stop's.
    waitUntil([] { return false; }, 700);
    EXPECT_EQ(countCommands(QStringLiteral("wineserver -k")) - killsBefore, 1);
}

TEST_F(Supervision, AnExitHandledWhileTheNextLaunchRunsSendsNoEvent)
{
    launchWithReadyBridge();
    setFlag(QStringLiteral("close-request"));
    ASSERT_TRUE(waitUntil([&] { return logHas(QStringLiteral("NSP exited with code 0")); }));
    // The exit's work waits 0.5 s before the wineserver; a launch begins in it.
    auto next = startLaunch(2);
    ASSERT_TRUE(finish(next));
    EXPECT_EQ(next->error, nullptr);
    EXPECT_TRUE(waitUntil([&] { return logHas(QStringLiteral("Dropping stale NSP-exit state (a new session started).")); }));
    // An exit event has both flags false. The new launch's first event has NSP false but the
    // bridge true, so it passes this check.
    for (const SessionStateEvent &event : m_events)
        EXPECT_TRUE(event.isNSPRunning || event.isUSBHelperRunning) << "an exit event was sent";
}

TEST_F(Supervision, AServiceAlreadyRunningIsReportedOnceAndNotStarted)
{
    setFlag(QStringLiteral("service-state"), kRunningState.toUtf8());
    launchWithReadyBridge(std::make_shared<ManualClock>());
    // Either outcome ends the wait, so a watch that finished without an event is caught by the
    // comparison below and not by a timeout.
    ASSERT_TRUE(waitUntil([&] { return !SessionLauncherProbe::holdsUpdaterTask(launcher())
                                       || laterEvents().size() == 1; }));
    // Gives a watch that wrongly went on polling the time to send another event; finding the
    // service running has to end it.
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(laterEvents(), std::vector<SessionStateEvent>{polled(UpdaterServiceState::running)});
    EXPECT_EQ(countCommands(kServiceStart), 0);
    EXPECT_TRUE(logHas(QStringLiteral("NexusUpdaterAWS already RUNNING (kept warm by background keep-alive)."),
                       SessionLauncher::kNSPLog));
}

TEST_F(Supervision, AServiceThatNeverRunsIsStartedPolledEightTimesAndFails)
{
    launchWithReadyBridge(std::make_shared<ManualClock>());
    // The launch may sleep on the same clock, so its share is taken off the total below.
    const auto sleptByTheLaunch = m_manualClock->totalSlept();

    ASSERT_TRUE(waitUntil([&] {
        return !laterEvents().empty() && laterEvents().back().updaterState == UpdaterServiceState::failed;
    }, 30000));

    // An unchanged state is reported again, so eight equal events come before the failure and the
    // comparison fixes both their number and their order.
    std::vector<SessionStateEvent> expected(8, polled(UpdaterServiceState::stopped));
    expected.push_back(polled(UpdaterServiceState::failed));
    EXPECT_EQ(laterEvents(), expected);
    EXPECT_EQ(countCommands(kServiceStart), 1);
    // One query comes before the start and one after each of the eight later waits. Those waits
    // add up to 4 x 3 + 4 x 6 = 36 s, which with the first 4 s makes 40 s.
    EXPECT_EQ(countCommands(kServiceQuery), 9);
    // 4 s before the first query, then 3, 3, 3, 3, 6, 6, 6 and 6 s.
    EXPECT_EQ(m_manualClock->totalSlept() - sleptByTheLaunch, std::chrono::milliseconds(40s));
    const QStringList nspLog = logLines(SessionLauncher::kNSPLog);
    EXPECT_TRUE(nspLog.contains(QStringLiteral("Starting NexusUpdaterAWS service...")));
    EXPECT_TRUE(nspLog.contains(QStringLiteral("net start NexusUpdaterAWS exit=0")));
    EXPECT_TRUE(nspLog.contains(QStringLiteral("NexusUpdaterAWS did not reach RUNNING after polling.")));
}

TEST_F(Supervision, NSPsExitDuringThePollsEndsTheWatchWithoutAFailure)
{
    launchWithReadyBridge(std::make_shared<ManualClock>());
    // Three reports put NSP's exit in the middle of the eight polls, with the service already
    // started and the failure still to come.
    ASSERT_TRUE(waitUntil([&] { return laterEvents().size() == 3; }, 30000));
    // Virtual time stands still until NSP's exit has ended the watch.
    m_clockHeld = true;
    setFlag(QStringLiteral("close-request"));
    ASSERT_TRUE(waitUntil([&] { return logHas(QStringLiteral("NSP exited with code 0")); }));
    m_clockHeld = false;
    ASSERT_TRUE(waitUntil([&] { return !m_events.back().isNSPRunning; }));
    const size_t exitEvent = m_events.size();
    // 60 s is more than the whole 40 s watch, so a sleep left over from it would run out here and
    // lead to more events or a failure.
    m_manualClock->advance(60s);
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(m_events.size(), exitEvent);
    for (const SessionStateEvent &event : m_events)
        EXPECT_NE(event.updaterState, UpdaterServiceState::failed);
}

TEST_F(Supervision, ARetryReportsStartingAndWatchesAgainAtOnce)
{
    // Before the first launch there is neither a handler nor a running NSP, so a retry must do
    // nothing at all.
    launcher().retryUpdaterService();
    EXPECT_TRUE(m_events.empty());
    EXPECT_FALSE(SessionLauncherProbe::holdsUpdaterTask(launcher()));

    setFlag(QStringLiteral("service-state"), kRunningState.toUtf8());
    launchWithReadyBridge(std::make_shared<ManualClock>());
    ASSERT_TRUE(waitUntil([&] { return laterEvents().size() == 1; }));
    const int queries = countCommands(kServiceQuery);
    const auto slept = m_manualClock->totalSlept();

    launcher().retryUpdaterService();
    // Checked without waiting: the starting event has to be sent before retryUpdaterService
    // returns, so the user sees a reaction at once.
    ASSERT_EQ(laterEvents().size(), 2u);
    EXPECT_EQ(laterEvents()[1], polled(UpdaterServiceState::starting));
    ASSERT_TRUE(waitUntil([&] { return laterEvents().size() == 3; }));
    EXPECT_EQ(laterEvents()[2], polled(UpdaterServiceState::running));
    // One more query and no more virtual sleep: a retry skips the 4 s that the watch after a
    // launch waits before its first query.
    EXPECT_EQ(countCommands(kServiceQuery), queries + 1);
    EXPECT_EQ(m_manualClock->totalSlept(), slept);

    // A handler is known, but NSP no longer runs.
    auto stop = start(launcher().stopAll(false));
    ASSERT_TRUE(finish(stop));
    const size_t events = m_events.size();
    launcher().retryUpdaterService();
    EXPECT_EQ(m_events.size(), events);
    EXPECT_FALSE(SessionLauncherProbe::holdsUpdaterTask(launcher()));
}

TEST_F(Supervision, TheDatalogViewerStartsUnderWineAndIsReaped)
{
    const QString viewer = QStringLiteral("C:\\Program Files (x86)\\Haltech\\Haltech Datalog Viewer\\DataLogViewer.exe");
    // No session is launched first; the viewer needs none. The pid returned must match the log
    // line, and the process must then disappear, which a child that nobody reaped would not do.
    const qint32 pid = testsupport::runTask(launcher().launchDatalogViewer(viewer));
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(logHas(QStringLiteral("Started Datalog Viewer pid=%1").arg(pid)));
    EXPECT_TRUE(processGone(pid));
    // The path has spaces, parentheses and backslashes, and must reach Wine unchanged.
    EXPECT_EQ(countCommands(QStringLiteral("wine ") + viewer), 1);
}

TEST_F(Supervision, RestartingTheServiceStopsAndStartsIt)
{
    testsupport::runTask(launcher().restartUpdaterService());
    EXPECT_TRUE(logHas(QStringLiteral("Restarting NexusUpdaterAWS to end a stuck NSP update check."),
                       SessionLauncher::kNSPLog));
    // The full list is compared, so the stop must come before the start and no other command, such
    // as a query, may run.
    EXPECT_EQ(commands(), (QStringList{QStringLiteral("wine net stop NexusUpdaterAWS"), kServiceStart}));
}

} // namespace
