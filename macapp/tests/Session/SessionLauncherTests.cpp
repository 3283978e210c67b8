// The launch: the real linkwell and the scripted bridges, NSP's environment,
// the failure table, cancellation at its checks, and launches that meet each
// other or a stop.
#include "LauncherFixture.h"

#include "support/BridgeStandIns.h"
#include "support/RunTask.h"

#include "Foundation/Errors.h"
#include "Platform/LinuxWiFiInspector.h"
#include "Session/BridgeHelloProbe.h"
#include "WiFi/WiFiStateFileWriter.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QThread>

#include <csignal>

namespace {

using Kind = SessionLauncherError::Kind;
using BridgeStandIns::path;

// Adds nothing to the fixture; it gives these tests their own suite and a type that the rows of
// the failure table can take by reference to rearrange the setup.
class Launch : public LauncherFixture {};

TEST_F(Launch, StartsTheBridgeAndNSPAndReportsBothSteps)
{
    // launchAndWait hands back the launch's exception, so nullptr means that it succeeded.
    ASSERT_EQ(launchAndWait(), nullptr);

    const std::optional<int> port = SessionLauncherProbe::activeBridgePort(launcher());
    ASSERT_TRUE(port.has_value());
    ASSERT_EQ(m_events.size(), 2u);
    // The port is already known in the first event, before NSP exists, because NSP's environment
    // needs it. The updater goes from stopped to starting only with NSP's own start.
    EXPECT_EQ(m_events[0], (SessionStateEvent{false, true, *port, UpdaterServiceState::stopped, std::nullopt}));
    EXPECT_EQ(m_events[1], (SessionStateEvent{true, true, *port, UpdaterServiceState::starting, std::nullopt}));
    EXPECT_EQ(SessionLauncherProbe::launchGeneration(launcher()), 1u);
    EXPECT_FALSE(SessionLauncherProbe::isLaunching(launcher()));
    EXPECT_TRUE(SessionLauncherProbe::holdsUpdaterTask(launcher()));
    EXPECT_TRUE(launcher().currentNSPProcessID().has_value());
    EXPECT_EQ(m_sleepInhibitor->reasons(), QStringList{QStringLiteral("Haltech NSP is running")});

    // The bridge: one argument, loopback, the system's choice of port, and
    // a token that it accepts in the protocol's hello.
    const qint32 bridgePID = *pidFromLog(QStringLiteral("Started linkwell pid="));
    // Read from the running process and not from the launcher, so this is what the bridge really
    // received. Port 0 leaves the choice to the system, which is why the port in use has to be
    // learned from the bridge afterwards.
    const QMap<QString, QString> bridgeEnvironment = environmentOf(bridgePID);
    EXPECT_EQ(bridgeEnvironment.value(QStringLiteral("HALTECH_BRIDGE_BIND")), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(bridgeEnvironment.value(QStringLiteral("HALTECH_BRIDGE_PORT")), QStringLiteral("0"));
    const QString token = bridgeEnvironment.value(QStringLiteral("HALTECH_BRIDGE_TOKEN"));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(token).hasMatch()) << token.toStdString();
    // The second hello carries another token of the same length and must be refused; otherwise the
    // first would only show that something answers on the port.
    EXPECT_TRUE(testsupport::runTask(BridgeHelloProbe::acceptsToken(quint16(*port), token)));
    EXPECT_FALSE(testsupport::runTask(BridgeHelloProbe::acceptsToken(quint16(*port), QString(32, QLatin1Char('0')))));

    // NSP: every variable of the session over Wine's own, WINEDLLOVERRIDES
    // replaced, in the runtime's folder.
    ASSERT_TRUE(waitUntil([&] { return hasFlag(QStringLiteral("nsp-env")); }));
    const QMap<QString, QString> environment = nspEnvironment();
    // Asked of the machine running the test, so the expected value fits a host with no Wi-Fi
    // interface as well as one with several.
    const QString wifiNames = LinuxWiFiInspector::wifiBSDInterfaceNames().join(QLatin1Char(','));
    const QMap<QString, QString> expected = {
        {QStringLiteral("HALTECH_BRIDGE_HOST"), QStringLiteral("127.0.0.1")},
        {QStringLiteral("HALTECH_BRIDGE_PORT"), QString::number(*port)},
        {QStringLiteral("HALTECH_BRIDGE_TOKEN"), token},
        {QStringLiteral("WINEDLLOVERRIDES"), QStringLiteral("iphlpapi=n,b;mshtml=d;winemenubuilder.exe=d")},
        {QStringLiteral("CVN_WIFI_IFACES"), wifiNames},
        {QStringLiteral("CVN_WIFI_TARGET"), config().ecuWiFiAddress()},
        {QStringLiteral("CVN_WIFI_MODE"), QStringLiteral("auto")},
        {QStringLiteral("CVN_FILEDIALOG_HOST"), QStringLiteral("127.0.0.1")},
        {QStringLiteral("WINEDEBUG"), QStringLiteral("err+all,fixme-all")},
        {QStringLiteral("WINEPREFIX"), config().prefixDirectory()},
    };
    // Only the listed variables are compared. Others may be present, and the trace names the key
    // that differs.
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        EXPECT_EQ(environment.value(it.key()), it.value()) << it.key().toStdString();
    const QString fileDialogToken = environment.value(QStringLiteral("CVN_FILEDIALOG_TOKEN"));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(fileDialogToken).hasMatch());
    // The bridge and the file-dialog server each have their own token, so knowing one does not
    // open the other.
    EXPECT_NE(fileDialogToken, token);
    // Ties the port that NSP was given to the one the server logged; a fixed number could not be
    // expected here.
    EXPECT_TRUE(logHas(QStringLiteral("Native file dialog server ready on 127.0.0.1:")
                       + environment.value(QStringLiteral("CVN_FILEDIALOG_PORT"))));
    EXPECT_EQ(TempDir::readFile(statePath(QStringLiteral("nsp-args"))),
              QByteArrayLiteral("C:\\Program Files (x86)\\Haltech\\Haltech NSP\\NSP.exe\n"));
    EXPECT_EQ(TempDir::readFile(statePath(QStringLiteral("nsp-cwd"))).trimmed(), m_wineRoot.toUtf8());
    // The expected text is built by the writer itself from the same inputs, so this checks that
    // the launch passes on the right names, address and mode, not the format of the file.
    EXPECT_EQ(TempDir::readFile(WiFiStateFileWriter::stateFilePath(config().prefixDirectory())),
              WiFiStateFileWriter::render(LinuxWiFiInspector::wifiBSDInterfaceNames(), config().ecuWiFiAddress(),
                                          WiFiStateFileWriter::Mode::automatic, false, false)
                  .toUtf8());
    EXPECT_TRUE(waitUntil([&] { return logHas(QStringLiteral("stand-in NSP running"), SessionLauncher::kNSPLog); }));
    EXPECT_TRUE(logHas(QStringLiteral("linkwell ready on 127.0.0.1:%1").arg(*port)));
    EXPECT_TRUE(logHas(QStringLiteral("=== Launching Orvane session (gen=1, requestedPort=0, engine=bundled) ===")));

    auto stop = start(launcher().stopAll(false));
    ASSERT_TRUE(finish(stop));
    expectNoSessionProcesses();
    // Comparing the whole list shows that the sleep inhibition was released exactly once and under
    // the id handed out last.
    EXPECT_EQ(m_sleepInhibitor->released(), std::vector<int>{m_sleepInhibitor->lastId()});
}

TEST_F(Launch, AConfiguredPortReachesTheBridgeAndTheAlwaysModeReachesNSP)
{
    const int configured = freePort();
    makeLauncher(QStringLiteral(ORVANE_BUILD_LINKWELL), configured);
    // Stored after the launcher was built, so the launch has to read the setting when it begins
    // and not at construction.
    m_settings->setValue(QStringLiteral("Orvane.wifiAlwaysExposeAdapter"), true);

    ASSERT_EQ(launchAndWait(), nullptr);

    EXPECT_EQ(SessionLauncherProbe::activeBridgePort(launcher()), configured);
    // The configured number must reach the bridge's environment in place of the 0 that stands for
    // a free choice.
    const qint32 bridgePID = *pidFromLog(QStringLiteral("Started linkwell pid="));
    EXPECT_EQ(environmentOf(bridgePID).value(QStringLiteral("HALTECH_BRIDGE_PORT")), QString::number(configured));
    ASSERT_TRUE(waitUntil([&] { return hasFlag(QStringLiteral("nsp-env")); }));
    EXPECT_EQ(nspEnvironment().value(QStringLiteral("CVN_WIFI_MODE")), QStringLiteral("always"));
    EXPECT_TRUE(logHas(QStringLiteral("=== Launching Orvane session (gen=1, requestedPort=%1, engine=bundled) ===")
                           .arg(configured)));
}

TEST_F(Launch, TheReadyLinesPortWinsOverTheConfiguredOne)
{
    qputenv("ORVANE_STANDIN_ANNOUNCED_PORT", "45873");
    makeLauncher(path(BridgeStandIns::Kind::ready), freePort());
    ASSERT_EQ(launchAndWait(), nullptr);
    EXPECT_EQ(SessionLauncherProbe::activeBridgePort(launcher()), 45873);
    EXPECT_FALSE(logHas(QStringLiteral("linkwell did not report its backend within 1 s.")));
}

// Without a ready line, the configured port is used only once a bridge with
// the session's token answers the hello there.
TEST_F(Launch, WithoutAReadyLineTheConfiguredPortNeedsTheBridgesHello)
{
    qputenv("ORVANE_STANDIN_LINKWELL", QByteArrayLiteral(ORVANE_BUILD_LINKWELL));
    const int configured = freePort();
    makeLauncher(path(BridgeStandIns::Kind::noReadyLine), configured);

    ASSERT_EQ(launchAndWait(), nullptr);

    EXPECT_EQ(SessionLauncherProbe::activeBridgePort(launcher()), configured);
    EXPECT_TRUE(logHas(QStringLiteral("linkwell ready on 127.0.0.1:%1").arg(configured)));
    ASSERT_EQ(m_events.size(), 2u);
    // The first event must already carry the port confirmed by the hello, just as it would carry
    // one from a ready line.
    EXPECT_EQ(m_events[0].activeBridgePort, configured);
}

TEST_F(Launch, ABridgeThatNamesNoBackendIsAcceptedAfterOneSecond)
{
    makeLauncher(path(BridgeStandIns::Kind::readyWithoutBackend));
    QElapsedTimer timer;
    timer.start();
    ASSERT_EQ(launchAndWait(), nullptr);
    // Measured in real time. The lower bound proves that the launch waited out the second for the
    // backend's name; a missing name is then tolerated, whereas a bridge that names the stub
    // backend is refused.
    EXPECT_GE(timer.elapsed(), 1000);
    EXPECT_TRUE(logHas(QStringLiteral("linkwell did not report its backend within 1 s.")));
    EXPECT_EQ(SessionLauncherProbe::activeBridgePort(launcher()), 45875);
}

TEST_F(Launch, ABridgeThatDiesBeforeNSPStartsIsReportedNotRunning)
{
    makeLauncher(path(BridgeStandIns::Kind::ready));
    // The handler runs inside the launch, which cannot go on until it returns. Blocking here
    // therefore places the bridge's death exactly between the first event and NSP's start.
    m_onStateChange = [this](const SessionStateEvent &event) {
        m_events.push_back(event);
        // Only the bridge-ready event triggers the kill; later events are just recorded.
        if (m_events.size() != 1)
            return;
        // Killed between the bridge's readiness and NSP's start, and dead
        // (not yet reaped) before the launch looks again.
        const qint32 bridgePID = *pidFromLog(QStringLiteral("Started linkwell pid="));
        ::kill(bridgePID, SIGKILL);
        QFile stat(QStringLiteral("/proc/%1/stat").arg(bridgePID));
        // The file is opened again on each pass to get the current state, and ten seconds bound
        // the loop should the process never reach it.
        for (const QDeadlineTimer dead(10000); !dead.hasExpired();) {
            stat.open(QIODevice::ReadOnly);
            const QByteArray text = stat.readAll();
            stat.close();
            // The state letter stands two characters after the last closing parenthesis. Searching
            // from the end matters because the process name, in parentheses, may contain some
            // itself: in "123 (linkwell) Z 1" the index of ")" plus 2 gives "Z", a dead process
            // not yet reaped.
            if (text.mid(text.lastIndexOf(')') + 2, 1) == "Z")
                break;
            QThread::msleep(2);
        }
    };
    ASSERT_EQ(launchAndWait(), nullptr);
    ASSERT_GE(m_events.size(), 2u);
    // Losing the bridge at this point does not fail the launch: NSP starts, and the event tells
    // the truth about the helper.
    EXPECT_TRUE(m_events[1].isNSPRunning);
    EXPECT_FALSE(m_events[1].isUSBHelperRunning);
    // Its exit report follows as the bridge's loss.
    EXPECT_TRUE(waitUntil([&] {
        return laterEvent([](const SessionStateEvent &event) { return event.errorMessage.has_value(); }).has_value();
    }));
}

// One way for a launch to fail. The arrange step breaks a setup that would otherwise work, and the
// other fields say how far the launch gets and what the user reads.
struct FailureRow {
    const char *name;
    std::function<void(Launch &)> arrange;
    Kind kind;
    // The start of the user's text.
    QString message;
    // Checked against the log: false means that no bridge pid may appear there, true that the
    // bridge was started and so has to be ended again.
    bool bridgeStarted;
    // Only NSP's failure comes after the bridge-ready event.
    bool bridgeReadyReported = false;
};

// Every failure of the launch: its error, its text, no event, and nothing
// of the session left running.
TEST_F(Launch, EachFailureHasItsErrorAndLeavesNothingBehind)
{
    // The file has the executable bit but no format that the system can run. It therefore passes
    // the check for missing files and fails only when started, which gives launchFailed and not
    // missingBinary.
    const QString notAProgram = m_dir.writeExecutable(QStringLiteral("not-a-program"), "just text\n");
    const std::vector<FailureRow> rows = {
        {"linkwell missing", [](Launch &t) { t.makeLauncher(t.m_dir.filePath(QStringLiteral("gone/linkwell"))); },
         Kind::missingBinary, QStringLiteral("A required app file is missing (linkwell). Try reinstalling Orvane."),
         false},
        {"wine missing",
         [](Launch &t) { QFile::rename(t.m_wineRoot + "/bin/wine", t.m_wineRoot + "/bin/wine.away"); },
         Kind::missingBinary, QStringLiteral("A required app file is missing (wine). Try reinstalling Orvane."), false},
        {"NSP.exe missing", [](Launch &t) { QFile::remove(t.config().nspDirectory() + "/NSP.exe"); },
         Kind::missingBinary, QStringLiteral("A required app file is missing (NSP.exe). Try reinstalling Orvane."),
         false},
        {"bridge cannot start", [notAProgram](Launch &t) { t.makeLauncher(notAProgram); }, Kind::launchFailed,
         QStringLiteral("Could not launch Haltech NSP: USB connection helper failed to start: "), false},
        {"stub backend", [](Launch &t) { t.makeLauncher(path(BridgeStandIns::Kind::stubBackend)); },
         Kind::stubBridgeBackend,
         QStringLiteral("This build of Orvane was packaged without hardware USB support (backend: stub)."), true},
        {"bridge exits at once", [](Launch &t) { t.makeLauncher(path(BridgeStandIns::Kind::earlyExit)); },
         Kind::bridgeExitedImmediately,
         QStringLiteral("The USB connection helper stopped before Haltech NSP could start (code 3). Open Show Logs for "
                        "details."),
         true},
        {"port in use", [](Launch &t) { t.makeLauncher(path(BridgeStandIns::Kind::bindFailure)); },
         Kind::bridgeExitedImmediately,
         QStringLiteral("The USB helper couldn't start its connection. Try opening Haltech NSP again."), true},
        {"silent bridge", [](Launch &t) { t.makeLauncher(path(BridgeStandIns::Kind::silent)); },
         Kind::bridgeStartupTimedOut,
         QStringLiteral("The USB connection helper did not become ready in time. Try launching again, or open Show "
                        "Logs for details."),
         true},
        // Nothing answers the hello on the configured port.
        {"silent bridge with a configured port",
         [](Launch &t) { t.makeLauncher(path(BridgeStandIns::Kind::silent), freePort()); },
         Kind::bridgeStartupTimedOut, QStringLiteral("The USB connection helper did not become ready in time."), true},
        {"NSP cannot start",
         [notAProgram](Launch &t) {
             QFile::remove(t.m_wineRoot + "/bin/wine");
             QFile::copy(notAProgram, t.m_wineRoot + "/bin/wine");
         },
         Kind::launchFailed, QStringLiteral("Could not launch Haltech NSP: Haltech NSP failed to start: "), true,
         true},
    };
    for (const FailureRow &row : rows) {
        SCOPED_TRACE(row.name);
        // Every row begins with the real linkwell; rows about the bridge replace this launcher in
        // their arrange step.
        makeLauncher(QStringLiteral(ORVANE_BUILD_LINKWELL));
        // The pid checks below search this log, and a line from an earlier row would make them
        // find a bridge that this row never started.
        QFile::remove(QDir(config().logsDirectory()).filePath(SessionLauncher::kAppLog));
        m_events.clear();
        row.arrange(*this);

        const std::exception_ptr error = launchAndWait();

        EXPECT_EQ(kindOf(error), row.kind);
        // Only the beginning is compared, because some texts go on with the system's own reason
        // for the failure.
        EXPECT_TRUE(messageOf(error).startsWith(row.message)) << messageOf(error).toStdString();
        EXPECT_EQ(m_events.size(), row.bridgeReadyReported ? 1u : 0u);
        EXPECT_FALSE(SessionLauncherProbe::isLaunching(launcher()));
        EXPECT_EQ(pidFromLog(QStringLiteral("Started linkwell pid=")).has_value(), row.bridgeStarted);
        // Holds for the last row too: a start that failed must not be logged as a running NSP.
        EXPECT_FALSE(pidFromLog(QStringLiteral("Started NSP pid=")).has_value());
        expectNoSessionProcesses();
        if (row.kind == Kind::stubBridgeBackend) {
            EXPECT_TRUE(logHas(QStringLiteral("Refusing to launch: linkwell reported stub backend.")));
        }
        // Put the runtime back for the next row.
        QFile::remove(m_wineRoot + "/bin/wine");
        // The removal before this copy is needed because the row for NSP's failure leaves a broken
        // wine in place, and copy would refuse to replace it. In the row that renamed wine away
        // there is simply nothing to remove.
        QFile::copy(QStringLiteral(ORVANE_STANDIN_WINE), m_wineRoot + "/bin/wine");
        QDir().mkpath(config().nspDirectory());
        QFile nsp(config().nspDirectory() + "/NSP.exe");
        if (nsp.open(QIODevice::WriteOnly))
            nsp.write("MZ");
    }
}

TEST_F(Launch, ABridgeThatIgnoresTermIsKilledAfterItsGrace)
{
    makeLauncher(path(BridgeStandIns::Kind::ignoresTerm));
    // Real time is measured here; the next test follows the same grace on the virtual clock.
    QElapsedTimer timer;
    timer.start();
    const std::exception_ptr error = launchAndWait();
    EXPECT_EQ(kindOf(error), Kind::bridgeStartupTimedOut);
    // 3 s for the ready line, then 0.8 s of SIGTERM ignored before SIGKILL.
    EXPECT_GE(timer.elapsed(), 3800);
    expectNoSessionProcesses();
}

TEST_F(Launch, TheBridgesGraceRunsOnTheClockWithoutHoldingTheEventLoop)
{
    using namespace std::chrono_literals;
    // No port is configured, so the missing ready line alone decides that the launch fails and the
    // bridge has to be ended.
    makeLauncher(path(BridgeStandIns::Kind::ignoresTerm), std::nullopt, std::make_shared<ManualClock>());
    auto launch = startLaunch();
    // Virtual time runs through the ready line's 3 s, then stands still
    // while the bridge ignores its SIGTERM.
    ASSERT_TRUE(waitUntil([&] { return m_manualClock->monotonicNow().time_since_epoch() >= 3s; }));
    // From here virtual time stops, so the 0.8 s of grace cannot run out however long the test
    // waits.
    m_clockHeld = true;
    const std::optional<qint32> bridge = pidFromLog(QStringLiteral("Started linkwell pid="));
    ASSERT_TRUE(bridge.has_value());
    // Longer than the grace in real time: the loop turns all along, and the
    // bridge is still there, since on the clock the grace has not passed.
    waitUntil([] { return false; }, 1200);
    // The launch reports its failure only after the bridge is gone, so it must still be pending.
    EXPECT_FALSE(launch->done);
    // Signal 0 sends nothing; kill only reports whether the process still exists.
    EXPECT_EQ(::kill(*bridge, 0), 0) << "the bridge was killed before its grace had passed on the clock";
    // A later launch would wait for its end.
    EXPECT_TRUE(SessionLauncherProbe::isBridgeEnding(launcher()));

    m_clockHeld = false;
    ASSERT_TRUE(finish(launch));
    EXPECT_EQ(kindOf(launch->error), Kind::bridgeStartupTimedOut);
    // 3 s for the ready line and 0.8 s of grace make the 3.8 s that the clock must have reached at
    // least.
    EXPECT_GE(m_manualClock->monotonicNow().time_since_epoch(), 3800ms);
    expectNoSessionProcesses();
    EXPECT_FALSE(SessionLauncherProbe::isBridgeEnding(launcher()));
}

TEST_F(Launch, AWiFiShimThatCannotBeInstalledIsLoggedAndTheLaunchGoesOn)
{
    // A shim and Wine's IP Helper to install, and a folder where NSP's copy
    // of the library must go, so the install fails.
    m_dir.writeFile(QDir(m_dir.path()).relativeFilePath(config().wifiShimDLL()), "shim");
    m_dir.writeFile(QStringLiteral("wine/lib/wine/i386-windows/iphlpapi.dll"), QByteArray(128, 'w'));
    QDir().mkpath(config().prefixDirectory() + "/drive_c/windows/syswow64");
    // Creates a directory with the library's name and another one inside it. Being non-empty, it
    // can neither be overwritten by a file nor removed like one.
    QDir().mkpath(config().nspDirectory() + "/iphlpapi.dll/in-the-way");

    // The launch must succeed all the same: without the shim, only the Wi-Fi part is affected.
    ASSERT_EQ(launchAndWait(), nullptr);

    bool logged = false;
    // Only the beginning of the line is fixed, as the reason after it depends on the system.
    for (const QString &line : logLines())
        logged |= line.startsWith(QStringLiteral("Wi-Fi shim refresh failed: "));
    EXPECT_TRUE(logged) << logLines().join('\n').toStdString();
}

// Cancellation: the watermark only grows, request 0 is never cancelled, and
// a launch cancelled before its bridge starts starts nothing.
TEST_F(Launch, TheWatermarkOnlyGrowsAndCancelsRequestsUpToIt)
{
    launcher().cancelPendingLaunch(9);
    // The lower number arrives second and must leave the mark at 9; lowering it would revive
    // requests 8 and 9.
    launcher().cancelPendingLaunch(7);
    EXPECT_EQ(SessionLauncherProbe::cancelledThroughRequestID(launcher()), 9u);

    // 9 equals the mark and 3 lies below it, so the comparison includes the mark itself.
    for (const quint64 cancelled : {quint64(9), quint64(3)}) {
        EXPECT_EQ(kindOf(launchAndWait(cancelled)), Kind::launchCancelled);
        EXPECT_FALSE(SessionLauncherProbe::isLaunching(launcher()));
    }
    // Not a single Wine command may run, so the mark has to be looked at before the workspace is
    // touched.
    EXPECT_TRUE(commands().isEmpty()) << "a cancelled launch ran " << commands().join('|').toStdString();
    EXPECT_FALSE(pidFromLog(QStringLiteral("Started linkwell pid=")).has_value());

    // 0 is also below the mark of 9, yet this launch must pass: it stands for a request without a
    // number.
    ASSERT_EQ(launchAndWait(0), nullptr);
    // The session has to end first, or the next launch would be turned away as already running.
    auto stop = start(launcher().stopAll(false));
    ASSERT_TRUE(finish(stop));
    ASSERT_EQ(launchAndWait(10), nullptr);
    // The launches with 9, 3, 0 and 10 make four. Cancelled ones count as well, because they took
    // their generation before they looked at the mark.
    EXPECT_EQ(SessionLauncherProbe::launchGeneration(launcher()), 4u);
}

TEST_F(Launch, CancelledWhileTheWorkspaceIsBeingPreparedStartsNoBridge)
{
    // The wineserver the ownership check stops holds the launch before its
    // third check.
    setFlag(QStringLiteral("wineserver-hang"));
    auto launch = startLaunch(5);
    // Seeing the command proves that the launch has entered the ownership check and is held there.
    ASSERT_TRUE(waitUntil([&] { return countCommands(QStringLiteral("wineserver -k")) == 1; }));
    // Cancelled before the wineserver is released, so the mark is already set when the launch goes
    // on to its next check.
    launcher().cancelPendingLaunch(5);
    clearFlag(QStringLiteral("wineserver-hang"));
    ASSERT_TRUE(finish(launch));
    EXPECT_EQ(kindOf(launch->error), Kind::launchCancelled);
    EXPECT_FALSE(pidFromLog(QStringLiteral("Started linkwell pid=")).has_value());
}

struct CancelPoint {
    const char *name;
    BridgeStandIns::Kind bridge;
    // When the test cancels: after the bridge started, or at the first event.
    bool atFirstEvent;
};

// Cancelled once the bridge runs: the bridge is ended and a file-dialog
// server is stopped, whether the watermark or the calling task cancels.
TEST_F(Launch, CancelledAfterTheBridgeStartedEndsIt)
{
    const std::vector<CancelPoint> points = {
        {"waiting for the ready line", BridgeStandIns::Kind::silent, false},
        {"waiting for the backend's name", BridgeStandIns::Kind::readyWithoutBackend, false},
        {"before NSP starts", BridgeStandIns::Kind::ready, true},
    };
    // Raised before each case that runs, so the five cases use 101 to 105 and no two share a
    // number.
    quint64 requestID = 100;
    for (const CancelPoint &point : points) {
        for (const bool byToken : {false, true}) {
            if (point.atFirstEvent && byToken)
                continue; // no wait of the caller's between the first event and NSP's start
            SCOPED_TRACE(std::string(point.name) + (byToken ? " (token)" : " (watermark)"));
            makeLauncher(path(point.bridge));
            // The wait for the bridge's pid below would otherwise be satisfied at once by the line
            // of the case before.
            QFile::remove(QDir(config().logsDirectory()).filePath(SessionLauncher::kAppLog));
            const quint64 id = ++requestID;
            CancellationToken token;
            // Needed for the last point only. In the other two the launch is cancelled before it
            // has sent an event, so the handler's own cancellation does not come into play.
            m_onStateChange = [this, id](const SessionStateEvent &event) {
                m_events.push_back(event);
                launcher().cancelPendingLaunch(id);
            };
            auto launch = startLaunch(id, token);
            if (!point.atFirstEvent) {
                ASSERT_TRUE(waitUntil([&] { return pidFromLog(QStringLiteral("Started linkwell pid=")).has_value(); }));
                // Lets the launch settle into the wait under test; 200 ms is well inside both the
                // 3 s and the 1 s limit.
                waitUntil([] { return false; }, 200);
                if (byToken)
                    token.cancel();
                else
                    launcher().cancelPendingLaunch(id);
            }
            ASSERT_TRUE(finish(launch));
            // The two ways stay distinguishable for the caller: its own token raises
            // CancelledError, the mark a SessionLauncherError of kind launchCancelled.
            if (byToken)
                EXPECT_THROW(std::rethrow_exception(launch->error), CancelledError);
            else
                EXPECT_EQ(kindOf(launch->error), Kind::launchCancelled);
            EXPECT_FALSE(SessionLauncherProbe::isLaunching(launcher()));
            expectNoSessionProcesses();
            // Puts the plain recorder back, so the cancelling handler with this case's number does
            // not serve a later launch.
            m_onStateChange = [this](const SessionStateEvent &event) { m_events.push_back(event); };
        }
    }
}

TEST_F(Launch, OfTwoLaunchesAtOnceOnePasses)
{
    // startLaunch runs the launch up to its first wait before it returns, so the first one has
    // already claimed the launcher when the second begins.
    auto first = startLaunch(1);
    auto second = startLaunch(2);
    // The loser is turned away before it waits for anything.
    ASSERT_TRUE(second->done);
    EXPECT_EQ(kindOf(second->error), Kind::alreadyRunning);
    // A launch that is turned away takes no generation, unlike a cancelled one. Otherwise it would
    // make the reports of the live session look stale.
    EXPECT_EQ(SessionLauncherProbe::launchGeneration(launcher()), 1u);
    ASSERT_TRUE(finish(first));
    EXPECT_EQ(first->error, nullptr);
    // The same refusal applies once the first launch is over and its session runs.
    EXPECT_EQ(kindOf(launchAndWait(3)), Kind::alreadyRunning);
    EXPECT_EQ(SessionLauncherProbe::launchGeneration(launcher()), 1u);
}

TEST_F(Launch, WaitsForAStopUnderWayAndGoesOnWhenItEnds)
{
    ASSERT_EQ(launchAndWait(1), nullptr);
    // Holds the stop open until the flag is cleared, so the test decides when it ends.
    setFlag(QStringLiteral("wineserver-hang"));
    auto stop = start(launcher().stopAll(true));
    // Counted as soon as stopAll has been started, so a launch that begins right after it cannot
    // miss the stop.
    EXPECT_EQ(SessionLauncherProbe::teardownsInFlight(launcher()), 1);
    // Once NSP's exit is handled, nothing but the stop holds the launch.
    ASSERT_TRUE(waitUntil([&] { return logHas(QStringLiteral("NSP exited with code 15")); }));
    auto launch = startLaunch(2);
    // Long enough for a launch that ignored the stop to finish or fail; it has to be waiting
    // still.
    waitUntil([] { return false; }, 300);
    EXPECT_FALSE(launch->done);
    clearFlag(QStringLiteral("wineserver-hang"));
    ASSERT_TRUE(finish(stop));
    ASSERT_TRUE(finish(launch));
    EXPECT_EQ(launch->error, nullptr);
    EXPECT_FALSE(SessionLauncherProbe::isStopping(launcher()));
    // The waiting launch takes the next generation after the stopped session's.
    EXPECT_EQ(SessionLauncherProbe::launchGeneration(launcher()), 2u);
}

TEST_F(Launch, CancelledWhileWaitingForAStopStartsNothing)
{
    for (const bool byToken : {false, true}) {
        SCOPED_TRACE(byToken ? "token" : "watermark");
        // A new launcher for each pass, so the mark set in one does not reach the other. Nothing
        // has been launched on it; the stop alone, held by the wineserver, is what the launch
        // waits for.
        makeLauncher(path(BridgeStandIns::Kind::ready));
        setFlag(QStringLiteral("wineserver-hang"));
        auto stop = start(launcher().stopAll(true));
        const quint64 id = byToken ? 21 : 22;
        CancellationToken token;
        auto launch = startLaunch(id, token);
        waitUntil([] { return false; }, 200);
        ASSERT_FALSE(launch->done);
        if (byToken) {
            // The caller's cancellation ends the wait at once.
            token.cancel();
            // The wineserver still hangs at this point, so the launch can only have ended because
            // of the token and not because the stop finished.
            ASSERT_TRUE(waitUntil([&] { return launch->done; }, 10000)) << "the launch still waits for the stop";
            EXPECT_THROW(std::rethrow_exception(launch->error), CancelledError);
        } else {
            // The watermark is looked at once the stop is over.
            launcher().cancelPendingLaunch(id);
            // Shows the difference from the token: the mark does not wake the launch, which stays
            // pending until the stop has ended.
            waitUntil([] { return false; }, 200);
            EXPECT_FALSE(launch->done);
            clearFlag(QStringLiteral("wineserver-hang"));
            ASSERT_TRUE(finish(launch));
            EXPECT_EQ(kindOf(launch->error), Kind::launchCancelled);
        }
        // The token's pass has not cleared the flag yet, and its stop could not finish otherwise;
        // after the other pass this changes nothing.
        clearFlag(QStringLiteral("wineserver-hang"));
        ASSERT_TRUE(finish(stop));
        EXPECT_FALSE(SessionLauncherProbe::isLaunching(launcher()));
        // Neither way of cancelling may let a bridge start, not even once the stop is over.
        EXPECT_FALSE(pidFromLog(QStringLiteral("Started linkwell pid=")).has_value());
    }
}

TEST_F(Launch, AStopThatOutlastsFifteenSecondsTurnsTheLaunchAway)
{
    makeLauncher(path(BridgeStandIns::Kind::ready), std::nullopt, std::make_shared<ManualClock>());
    setFlag(QStringLiteral("wineserver-hang"));
    auto stop = start(launcher().stopAll(true));
    // Read after the stop has begun, so that only what is slept from here on counts as the
    // launch's wait.
    const auto before = m_manualClock->totalSlept();
    auto launch = startLaunch(1);
    ASSERT_TRUE(finish(launch));
    EXPECT_EQ(kindOf(launch->error), Kind::alreadyRunning);
    // The wait consists of 300 steps of 50 ms, 15 s in all. The exact comparison also shows that
    // the launch did nothing else on the clock before giving up.
    EXPECT_EQ(m_manualClock->totalSlept() - before, std::chrono::milliseconds(300 * 50));
    EXPECT_FALSE(SessionLauncherProbe::isLaunching(launcher()));
    // The launch gave up, but the stop is still going on; it has to be released and finished
    // before the fixture goes away.
    clearFlag(QStringLiteral("wineserver-hang"));
    ASSERT_TRUE(finish(stop));
}

TEST_F(Launch, ANewLauncherHoldsNothing)
{
    // Generations start at 0, so the first launch is number 1, which the log texts and stale
    // reports of the other tests rely on.
    EXPECT_EQ(SessionLauncherProbe::launchGeneration(launcher()), 0u);
    // A mark of 0 cancels nothing, since the lowest numbered request is 1 and request 0 is exempt.
    EXPECT_EQ(SessionLauncherProbe::cancelledThroughRequestID(launcher()), 0u);
    EXPECT_EQ(SessionLauncherProbe::teardownsInFlight(launcher()), 0);
    EXPECT_FALSE(SessionLauncherProbe::isLaunching(launcher()));
    EXPECT_FALSE(SessionLauncherProbe::isStopping(launcher()));
    EXPECT_FALSE(launcher().keepPrefixAliveOnNSPExit());
    EXPECT_FALSE(launcher().isLaunchInProgressOrRunning());
    EXPECT_FALSE(launcher().currentNSPProcessID().has_value());
    EXPECT_FALSE(SessionLauncherProbe::holdsBridge(launcher()));
    EXPECT_FALSE(SessionLauncherProbe::holdsNSP(launcher()));
    EXPECT_FALSE(SessionLauncherProbe::holdsFileDialogServer(launcher()));
    EXPECT_FALSE(SessionLauncherProbe::holdsSleepAssertion(launcher()));
    EXPECT_FALSE(SessionLauncherProbe::holdsUpdaterTask(launcher()));
    EXPECT_FALSE(SessionLauncherProbe::hasStateHandler(launcher()));
}

} // namespace
