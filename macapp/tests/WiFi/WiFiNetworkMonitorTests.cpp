// The Wi-Fi monitor's rules: when it probes, what status each answer gives,
// how the poll and path changes drive it, that an older refresh never
// overwrites a newer status, and the state file it keeps.

#include "FakeECU.h"
#include "MonitorHarness.h"
#include "Foundation/Errors.h"
#include "WiFi/WiFiStateFileWriter.h"
#include "support/FullDisk.h"
#include "support/RunTask.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using Status = WiFiECUStatus;
using Request = WiFiNetworkMonitor::ProbeRequest;

const QString kEcuNet = QStringLiteral("ECU-Net");
const QString kMask24 = QStringLiteral("255.255.255.0");

// The UID is fixed and the round-trip time defaults to 3.5, so two calls with the same model give
// equal outcomes. A test that needs a changed status has to pass another model or another rttMs.
WiFiProbeOutcome answering(std::optional<QString> model, double rttMs = 3.5)
{
    return {WiFiProbeOutcome::Answering{QStringLiteral("C0FFEE01"), std::move(model), rttMs}};
}
const WiFiProbeOutcome kNoReply{WiFiProbeOutcome::NoReply{}};
// Stands for a send refused with EPERM. The table below expects BlockedByLocalNetwork from it,
// where plain silence on the same network would give NotOnECUNetwork.
const WiFiProbeOutcome kDenied{WiFiProbeOutcome::LocalNetworkDenied{EPERM}};

// Builds the expected probe, which is compared as a whole. Target address and port are the same
// for every caller, so a test states just what the monitor decides: the source address and
// interface, the timeout, and whether the model is asked for.
Request request(const QString &localIP, const QString &interfaceName, int timeoutMs, bool identifyModel)
{
    return {QStringLiteral("192.168.5.2"), 54000, timeoutMs, identifyModel, {localIP, interfaceName}};
}

// Gives the complete expected file, compared as a whole, so key order, the heading line and the
// final newline count too. The three-string arg() fills %1 to %3 in one pass: interfaces, mode,
// then 1 or 0 for the answering flag.
QString stateFileText(bool ecuAnswering, const QString &mode = QStringLiteral("auto"),
                      const QString &ifaces = QStringLiteral("en0"))
{
    return QStringLiteral("# Managed by Orvane; reloaded dynamically by iphlpapi.dll\n"
                          "ifaces=%1\ntarget=192.168.5.2\nmode=%2\necu_answering=%3\nlog=0\n")
        .arg(ifaces, mode, ecuAnswering ? QStringLiteral("1") : QStringLiteral("0"));
}

} // namespace

// Runs one refresh per row and checks four results together: the probe sent, the status, its text
// and the remembered interfaces. Each row gets a new harness, because a status left by an earlier
// row could otherwise be kept or count as unchanged.
TEST(WiFiNetworkMonitor, RefreshDecidesWhetherToProbeAndWhatItMeans)
{
    const auto onEcuNet = snapshot(QStringLiteral("en0"), QStringLiteral("192.168.5.10"), kMask24, true, kEcuNet);
    const auto home = snapshot(QStringLiteral("en0"), QStringLiteral("10.0.0.5"), kMask24, true, QStringLiteral("Home"));
    // Rows fill this struct by position, so the three flags in a row read always-expose, forced,
    // probing allowed. For example "true, false, true" means always-expose on, an ordinary check,
    // and probing allowed. Inserting a member in between shifts every row.
    struct Case {
        const char *name;
        QList<WiFiInterfaceSnapshot> snapshots;
        bool alwaysExpose = false;
        bool forceProbe = false;
        bool allowProbe = true;
        WiFiProbeOutcome outcome;
        // An empty value means that no probe may go out. Several such rows still set an answering
        // outcome, so a probe sent by mistake would also show up as a wrong status.
        std::optional<Request> expectedProbe;
        Status expected;
        const char *expectedText;
    };
    const Case cases[] = {
        {"answering ECU on its network", {onEcuNet}, false, false, true, answering(QStringLiteral("Nexus R5")),
         request(QStringLiteral("192.168.5.10"), QStringLiteral("en0"), 200, true),
         {Status::ECUAnswering{kEcuNet, QStringLiteral("192.168.5.10"), QStringLiteral("Nexus R5"),
                               QStringLiteral("C0FFEE01"), 3.5}},
         "ECU answering (Nexus R5)"},
        {"silent ECU", {onEcuNet}, false, false, true, kNoReply,
         request(QStringLiteral("192.168.5.10"), QStringLiteral("en0"), 200, true),
         {Status::JoinedWaitingForECU{kEcuNet, QStringLiteral("192.168.5.10"), QStringLiteral("en0")}},
         "Joined ECU-Net, waiting for ECU"},
        {"silent ECU, no SSID", {snapshot(QStringLiteral("en0"), QStringLiteral("192.168.5.10"), kMask24)}, false,
         false, true, kNoReply, request(QStringLiteral("192.168.5.10"), QStringLiteral("en0"), 200, true),
         {Status::JoinedWaitingForECU{std::nullopt, QStringLiteral("192.168.5.10"), QStringLiteral("en0")}},
         "Joined ECU network (192.168.5.10), waiting for ECU"},
        {"other /24 is no match", {snapshot(QStringLiteral("en0"), QStringLiteral("192.168.6.10"), kMask24)}, false,
         false, true, answering(std::nullopt), std::nullopt, {Status::NotOnECUNetwork{}}, "Not on an ECU network"},
        {"other /24 in a /16 matches",
         {snapshot(QStringLiteral("en0"), QStringLiteral("192.168.6.10"), QStringLiteral("255.255.0.0"))}, false,
         false, true, kNoReply, request(QStringLiteral("192.168.6.10"), QStringLiteral("en0"), 200, true),
         {Status::JoinedWaitingForECU{std::nullopt, QStringLiteral("192.168.6.10"), QStringLiteral("en0")}},
         "Joined ECU network (192.168.6.10), waiting for ECU"},
        {"netmask 0.0.0.0 never matches",
         {snapshot(QStringLiteral("en0"), QStringLiteral("192.168.5.10"), QStringLiteral("0.0.0.0"))}, false, false,
         true, kNoReply, std::nullopt, {Status::NotOnECUNetwork{}}, "Not on an ECU network"},
        {"address 0.0.0.0 never matches", {snapshot(QStringLiteral("en0"), QStringLiteral("0.0.0.0"), kMask24)},
         false, false, true, kNoReply, std::nullopt, {Status::NotOnECUNetwork{}}, "Not on an ECU network"},
        {"down interface on the subnet is probed",
         {snapshot(QStringLiteral("en0"), QStringLiteral("192.168.5.10"), kMask24, false)}, false, false, true,
         answering(std::nullopt), request(QStringLiteral("192.168.5.10"), QStringLiteral("en0"), 200, true),
         {Status::ECUAnswering{std::nullopt, QStringLiteral("192.168.5.10"), std::nullopt,
                               QStringLiteral("C0FFEE01"), 3.5}},
         "ECU answering"},
        {"home network, always-expose off", {home}, false, false, true, answering(std::nullopt), std::nullopt,
         {Status::NotOnECUNetwork{}}, "Not on an ECU network"},
        {"home network, always-expose on, permission refused", {home}, true, false, true, kDenied,
         request(QStringLiteral("10.0.0.5"), QStringLiteral("en0"), 200, true),
         {Status::BlockedByLocalNetwork{QStringLiteral("en0"), QStringLiteral("10.0.0.5")}},
         "Blocked by a firewall"},
        {"home network, always-expose on, ECU answers", {home}, true, false, true, answering(std::nullopt),
         request(QStringLiteral("10.0.0.5"), QStringLiteral("en0"), 200, true),
         {Status::ECUAnswering{QStringLiteral("Home"), QStringLiteral("10.0.0.5"), std::nullopt,
                               QStringLiteral("C0FFEE01"), 3.5}},
         "ECU answering"},
        {"forced check probes the home network", {home}, false, true, true, kNoReply,
         request(QStringLiteral("10.0.0.5"), QStringLiteral("en0"), 400, true), {Status::NotOnECUNetwork{}},
         "Not on an ECU network"},
        {"forced check without an address has nothing to probe",
         {snapshot(QStringLiteral("en0"), QString(), QString())}, false, true, true, answering(std::nullopt),
         std::nullopt, {Status::NotOnECUNetwork{}}, "Not on an ECU network"},
        {"down interface off the subnet is no candidate",
         {snapshot(QStringLiteral("en0"), QStringLiteral("10.0.0.5"), kMask24, false)}, true, true, true,
         answering(std::nullopt), std::nullopt, {Status::NotOnECUNetwork{}}, "Not on an ECU network"},
        {"probing not allowed", {onEcuNet}, false, false, false, answering(std::nullopt), std::nullopt,
         {Status::JoinedWaitingForECU{kEcuNet, QStringLiteral("192.168.5.10"), QStringLiteral("en0")}},
         "Joined ECU-Net, waiting for ECU"},
        {"the subnet match wins over an earlier usable interface",
         {home, snapshot(QStringLiteral("en1"), QStringLiteral("192.168.5.20"), kMask24, true, kEcuNet)}, false,
         false, true, kNoReply, request(QStringLiteral("192.168.5.20"), QStringLiteral("en1"), 200, true),
         {Status::JoinedWaitingForECU{kEcuNet, QStringLiteral("192.168.5.20"), QStringLiteral("en1")}},
         "Joined ECU-Net, waiting for ECU"},
    };
    for (const Case &c : cases) {
        MonitorHarness harness;
        harness.inspector->setSnapshots(c.snapshots);
        harness.prober->answer(c.outcome);
        harness.monitor->setAlwaysExposeAdapter(c.alwaysExpose);
        // refreshNow takes allowProbe first and forceProbe second, the reverse of their order in
        // the table. Throughout these tests (true, false) is therefore an ordinary check, (true,
        // true) a forced one, and (false, false) reads the interfaces without probing.
        testsupport::runTask(harness.monitor->refreshNow(c.allowProbe, c.forceProbe));

        const QList<Request> probes = harness.prober->requests();
        if (c.expectedProbe) {
            // Must be an ASSERT: the next line reads probes[0], which does not exist when nothing
            // was sent. A failure here ends the whole test, so later rows do not run.
            ASSERT_EQ(probes.size(), 1) << c.name;
            EXPECT_EQ(probes[0], *c.expectedProbe) << c.name;
        } else {
            EXPECT_TRUE(probes.isEmpty()) << c.name;
        }
        EXPECT_EQ(harness.monitor->status(), c.expected) << c.name;
        EXPECT_EQ(harness.monitor->status().displayText(), QString::fromLatin1(c.expectedText)) << c.name;
        // The interfaces are remembered whatever the outcome, also when none of them matched or
        // nothing was probed.
        EXPECT_EQ(harness.monitor->lastInterfaces(), c.snapshots) << c.name;
    }
}

// Goes through three steps with NSP connected: an ordinary refresh that keeps the earlier status,
// a forced check that replaces it, and a move to another subnet that ends it.
TEST(WiFiNetworkMonitor, WhileNSPIsConnectedOnlyAForcedCheckProbesWithoutTheModelQuery)
{
    MonitorHarness harness;
    harness.inspector->setSnapshots({snapshot(QStringLiteral("en0"), QStringLiteral("192.168.5.10"), kMask24)});
    harness.prober->answer(answering(QStringLiteral("Nexus R5")));
    // Runs before nspActive is set, so that there is an answering status, model included, for the
    // next refresh to keep.
    testsupport::runTask(harness.monitor->refreshNow(true, false));
    const Status answeringStatus = harness.monitor->status();
    ASSERT_TRUE(answeringStatus.isECUAnswering());

    harness.nspActive = true;
    // The kept status renders to the same text as before, so comparing contents alone could not
    // show a new write. With the file removed, its presence after the refresh proves one.
    QFile::remove(harness.stateFile());
    testsupport::runTask(harness.monitor->refreshNow(true, false)); // a path change
    // Still the one request from the first refresh: the path change sent no probe of its own.
    EXPECT_EQ(harness.prober->requests().size(), 1);
    EXPECT_EQ(harness.monitor->status(), answeringStatus) << "kept while the subnet still matches";
    EXPECT_EQ(TempDir::readFile(harness.stateFile()), stateFileText(true).toUtf8()) << "rewritten all the same";

    // With identifyModel false the answer carries no model. The status is built from this answer
    // alone, so the earlier "Nexus R5" disappears from the text instead of being carried over.
    harness.prober->answer(answering(std::nullopt));
    testsupport::runTask(harness.monitor->refreshNow(true, true));
    ASSERT_EQ(harness.prober->requests().size(), 2);
    EXPECT_EQ(harness.prober->requests()[1], request(QStringLiteral("192.168.5.10"), QStringLiteral("en0"), 400, false));
    EXPECT_EQ(harness.monitor->status().displayText(), QStringLiteral("ECU answering"));

    // Off the subnet, the kept status gives way.
    harness.inspector->setSnapshots({snapshot(QStringLiteral("en0"), QStringLiteral("10.0.0.5"), kMask24)});
    testsupport::runTask(harness.monitor->refreshNow(true, false));
    EXPECT_EQ(harness.monitor->status(), Status{Status::NotOnECUNetwork{}});
}

// Both refreshes overlap, and the prober's delays decide which answer arrives first. What must
// count is the order in which the refreshes were called, not the order in which they end.
TEST(WiFiNetworkMonitor, AnOlderSlowerProbeNeverOverwritesANewerStatus)
{
    MonitorHarness harness;
    harness.inspector->setSnapshots({snapshot(QStringLiteral("en0"), QStringLiteral("192.168.5.10"), kMask24)});
    // The forced check (older) answers late; the path change (newer) at once.
    harness.prober->answerByTimeout({kNoReply, 0}, {answering(QStringLiteral("Nexus R5")), 300});
    // Age is settled by these two calls. The older task is awaited last on purpose, so its answer
    // arrives when the newer status is already in place.
    auto older = harness.monitor->refreshNow(true, true);
    auto newer = harness.monitor->refreshNow(true, false);
    testsupport::runTask(std::move(newer));
    const Status joined{Status::JoinedWaitingForECU{std::nullopt, QStringLiteral("192.168.5.10"), QStringLiteral("en0")}};
    EXPECT_EQ(harness.monitor->status(), joined);
    testsupport::runTask(std::move(older));
    // Two requests show that the older probe really went out and that its answer was dropped on
    // arrival, rather than the check having been skipped.
    EXPECT_EQ(harness.prober->requests().size(), 2);
    EXPECT_EQ(harness.monitor->status(), joined);
    // The dropped answer must not be published either: listeners see the joined status once and no
    // brief "answering" in between.
    EXPECT_EQ(harness.published, QList<Status>{joined});

    // In the other order the newer one simply comes last.
    harness.prober->answerByTimeout({kNoReply, 300}, {answering(QStringLiteral("Nexus R5")), 0});
    auto first = harness.monitor->refreshNow(true, false);
    auto second = harness.monitor->refreshNow(true, true);
    testsupport::runTask(std::move(second));
    testsupport::runTask(std::move(first));
    EXPECT_TRUE(harness.monitor->status().isECUAnswering());
}

TEST(WiFiNetworkMonitor, EveryChangedStatusIsPublishedAndLoggedOnce)
{
    MonitorHarness harness;
    harness.inspector->setSnapshots({snapshot(QStringLiteral("en0"), QStringLiteral("192.168.5.10"), kMask24)});
    harness.prober->answer(answering(QStringLiteral("Nexus R3"), 2.0));
    testsupport::runTask(harness.monitor->refreshNow(true, false));
    // Model, UID and addresses stay the same and just the round-trip time goes from 2.0 to 4.0.
    // That alone makes the status unequal to the last one, so it is published again.
    harness.prober->answer(answering(QStringLiteral("Nexus R3"), 4.0));
    testsupport::runTask(harness.monitor->refreshNow(true, false));
    EXPECT_EQ(harness.published.size(), 2) << "the round-trip time counts";

    harness.inspector->setSnapshots({});
    testsupport::runTask(harness.monitor->refreshNow(true, false));
    // Repeats a refresh with an unchanged result. The count goes from 2 to 3 for the first of the
    // two refreshes and must stay there for the second.
    testsupport::runTask(harness.monitor->refreshNow(true, false));
    ASSERT_EQ(harness.published.size(), 3);
    EXPECT_EQ(harness.published.last(), Status{Status::NotOnECUNetwork{}});
    // The log line holds the display text, which leaves out the round-trip time. Two different
    // statuses therefore produce the same line, and it has to be found twice.
    EXPECT_EQ(harness.appLog().count(QStringLiteral("ECU Wi-Fi status -> ECU answering (Nexus R3)")), 2);
    EXPECT_EQ(harness.appLog().count(QStringLiteral("ECU Wi-Fi status -> Not on an ECU network")), 1);
}

// Uses the number of interface readings as the count of refreshes, and a manual clock so that poll
// intervals pass without real waiting.
TEST(WiFiNetworkMonitor, PollRefreshesOnlyWhenSomethingCanChange)
{
    MonitorHarness harness;
    harness.monitor->start();
    ASSERT_TRUE(waitUntil([&] { return harness.inspector->readings() == 1; })) << "one refresh at start";
    EXPECT_EQ(harness.inspector->liveWatches(), 1);
    // The poll has to be asleep on the manual clock before time is advanced. Otherwise the step
    // would pass with no sleeper to wake, and the check for "no refresh" would hold for the wrong
    // reason.
    waitUntil([&] { return harness.clock->pendingSleepers() == 1; });

    // Not on an ECU network and always-expose off: the poll leaves it alone,
    // a path change does not.
    harness.clock->advance(std::chrono::milliseconds(WiFiNetworkMonitor::kPollIntervalMs));
    // Gives a woken poll the chance to run. Without it the unchanged count would merely show that
    // the event loop had not turned yet.
    QCoreApplication::processEvents();
    EXPECT_EQ(harness.inspector->readings(), 1);
    harness.inspector->notifyPathChange();
    ASSERT_TRUE(waitUntil([&] { return harness.inspector->readings() == 2; }));

    // The interface still matches no ECU network, so always-expose is the one thing that now gives
    // the poll a reason to refresh. Setting and poll together add exactly one reading: the count
    // is still 3 further down.
    harness.monitor->setAlwaysExposeAdapter(true);
    harness.clock->advance(std::chrono::milliseconds(WiFiNetworkMonitor::kPollIntervalMs));
    ASSERT_TRUE(waitUntil([&] { return harness.inspector->readings() == 3; }));

    harness.nspActive = true;
    // After its refresh the poll must have gone back to sleep before the clock moves again, for
    // the same reason as after the start.
    waitUntil([&] { return harness.clock->pendingSleepers() == 1; });
    harness.clock->advance(std::chrono::milliseconds(WiFiNetworkMonitor::kPollIntervalMs));
    QCoreApplication::processEvents();
    EXPECT_EQ(harness.inspector->readings(), 3) << "nothing while NSP is connected";

    harness.monitor->stop();
    // The watch is gone as soon as stop() returns, while the sleeping poll is given turns of the
    // event loop to end, hence the waitUntil below.
    EXPECT_EQ(harness.inspector->liveWatches(), 0);
    // With NSP disconnected and always-expose still on, a poll that was still running would
    // refresh. The ten intervals that follow without a reading therefore prove that it has ended.
    harness.nspActive = false;
    ASSERT_TRUE(waitUntil([&] { return harness.clock->pendingSleepers() == 0; }));
    harness.clock->advance(std::chrono::milliseconds(10 * WiFiNetworkMonitor::kPollIntervalMs));
    QCoreApplication::processEvents();
    EXPECT_EQ(harness.inspector->readings(), 3);

    // Started again, it refreshes at once and watches again.
    harness.monitor->start();
    // A second start on a running monitor must not register a second watch, or each path change
    // would be reported twice.
    harness.monitor->start();
    ASSERT_TRUE(waitUntil([&] { return harness.inspector->readings() == 4; }));
    EXPECT_EQ(harness.inspector->liveWatches(), 1);
}

// Destroys the monitor between sending the probe and receiving its answer, the point where a
// suspended refresh would resume with its monitor gone.
TEST(WiFiNetworkMonitor, ARefreshUnderWayOutlivesItsMonitorHarmlessly)
{
    MonitorHarness harness;
    harness.inspector->setSnapshots({snapshot(QStringLiteral("en0"), QStringLiteral("192.168.5.10"), kMask24)});
    harness.prober->answer(answering(std::nullopt));
    // Holds the answer back, so the refresh stays suspended in the probe until release(). The wait
    // for the request below makes sure that it has got that far before the monitor is destroyed.
    harness.prober->hold();
    auto refresh = harness.monitor->refreshNow(true, false);
    ASSERT_TRUE(waitUntil([&] { return harness.prober->requests().size() == 1; }));
    harness.monitor.reset();
    harness.prober->release();
    // The task must still run to its end, without using the destroyed monitor. An answer that has
    // no monitor left to go to is not published.
    testsupport::runTask(std::move(refresh));
    EXPECT_TRUE(harness.published.isEmpty());
}

TEST(WiFiNetworkMonitor, StateFileHasItsSixLines)
{
    MonitorHarness harness;
    // No refresh has read a snapshot yet, but the file already names en0. wifiInterfaceBSDNames
    // gives the same name without snapshots in DiagnosticsAndInterfaceNames.
    harness.monitor->syncStateFile();
    EXPECT_EQ(TempDir::readFile(harness.stateFile()), stateFileText(false).toUtf8()) << "before any refresh";

    // wlan1 has no address and so cannot match or be probed, but it is still listed under ifaces,
    // in the order of the snapshots.
    harness.inspector->setSnapshots({snapshot(QStringLiteral("en0"), QStringLiteral("192.168.5.10"), kMask24),
                                     snapshot(QStringLiteral("wlan1"), QString(), QString())});
    harness.prober->answer(answering(QStringLiteral("Nexus R5")));
    testsupport::runTask(harness.monitor->refreshNow(true, false));
    EXPECT_EQ(TempDir::readFile(harness.stateFile()),
              stateFileText(true, QStringLiteral("auto"), QStringLiteral("en0,wlan1")).toUtf8());

    harness.monitor->setAlwaysExposeAdapter(true);
    // Writes the new mode without another refresh. The answering flag and the interfaces come from
    // the last refresh and must stay as they were.
    harness.monitor->syncStateFile();
    EXPECT_EQ(TempDir::readFile(harness.stateFile()),
              stateFileText(true, QStringLiteral("always"), QStringLiteral("en0,wlan1")).toUtf8());
    EXPECT_EQ(QFileInfo(harness.stateFile()).absolutePath(),
              harness.temp.filePath(QStringLiteral("appsupport/prefix/drive_c/ProgramData/Orvane")));
}

// Covers both ways that lead to a write, the explicit sync and the one at the end of a refresh.
// The missing workspace must not be created, and must not keep the status from being determined.
TEST(WiFiNetworkMonitor, WithoutAWorkspaceNothingIsWritten)
{
    MonitorHarness harness(false);
    harness.inspector->setSnapshots({snapshot(QStringLiteral("en0"), QStringLiteral("192.168.5.10"), kMask24)});
    harness.prober->answer(answering(std::nullopt));
    harness.monitor->syncStateFile();
    testsupport::runTask(harness.monitor->refreshNow(true, true));
    EXPECT_TRUE(harness.monitor->status().isECUAnswering());
    EXPECT_FALSE(QFileInfo::exists(harness.temp.filePath(QStringLiteral("appsupport/prefix"))));
}

TEST(WiFiNetworkMonitor, DiagnosticsAndInterfaceNames)
{
    MonitorHarness harness;
    harness.inspector->setSnapshots({});
    // Asked before any refresh: the status starts as "Not on an ECU network" and the interface
    // list as "none", while the names below already fall back to the system's.
    EXPECT_EQ(harness.monitor->diagnosticsLines(),
              (QStringList{QStringLiteral("ECU Wi-Fi status: Not on an ECU network"),
                           QStringLiteral("ECU Wi-Fi always expose: false"),
                           QStringLiteral("Computer Wi-Fi interfaces: none")}));
    EXPECT_EQ(harness.monitor->wifiInterfaceBSDNames(), QStringList{QStringLiteral("en0")}) << "the system's names";

    WiFiInterfaceSnapshot two = snapshot(QStringLiteral("wlan1"), QStringLiteral("10.0.0.5"), kMask24, false);
    // A second address on the same interface, with a netmask of its own, shows that the
    // diagnostics list every address and pair each with its own mask.
    two.ipv4Addresses.append({QStringLiteral("10.0.1.5"), QStringLiteral("255.255.0.0")});
    harness.inspector->setSnapshots(
        {snapshot(QStringLiteral("wlan0"), QStringLiteral("192.168.5.10"), kMask24, true, kEcuNet), two});
    harness.prober->answer(kNoReply);
    harness.monitor->setAlwaysExposeAdapter(true);
    // Probing is not allowed here, so the "waiting" status follows from wlan0's subnet match
    // alone, although always-expose is on.
    testsupport::runTask(harness.monitor->refreshNow(false, false));
    // A missing SSID is printed as "hidden". Addresses are separated by commas inside the brackets
    // and interfaces by semicolons, in the order of the snapshots.
    EXPECT_EQ(harness.monitor->diagnosticsLines(),
              (QStringList{QStringLiteral("ECU Wi-Fi status: Joined ECU-Net, waiting for ECU"),
                           QStringLiteral("ECU Wi-Fi always expose: true"),
                           QStringLiteral("Computer Wi-Fi interfaces: wlan0(up=true, ssid=ECU-Net, "
                                          "ipv4=[192.168.5.10/255.255.255.0]); wlan1(up=false, ssid=hidden, "
                                          "ipv4=[10.0.0.5/255.255.255.0, 10.0.1.5/255.255.0.0])")}));
    // Once snapshots exist, their names replace the system's list: en0 is no longer among them.
    EXPECT_EQ(harness.monitor->wifiInterfaceBSDNames(), (QStringList{QStringLiteral("wlan0"), QStringLiteral("wlan1")}));
}

// Sets no prober in the options, so real datagrams travel between the monitor and the fake ECU.
// Just the interface list and the clock are replaced.
TEST(WiFiNetworkMonitor, ProbesThroughTheRealProberOnLoopback)
{
    const FakeECU ecu(FakeECU::answering(QByteArray::fromHex("0102"), 24, 19));
    TempDir temp;
    auto inspector = std::make_shared<FakeWiFiInterfaceInspector>();
    inspector->setSnapshots({snapshot(QStringLiteral("lo"), QStringLiteral("127.0.0.1"), QStringLiteral("255.0.0.0"))});
    WiFiNetworkMonitor::Options options;
    options.ecuAddress = QStringLiteral("127.0.0.1");
    options.ecuPort = ecu.port();
    options.inspector = inspector;
    options.clock = std::make_shared<ManualClock>();
    WiFiNetworkMonitor monitor(EngineConfig(EngineConfig::fieldsUnder(temp.path())), nullptr, options);
    testsupport::runTask(monitor.refreshNow(true, false));
    // The pointer leads into the monitor's own status, so no further refresh of this monitor may
    // run while it is in use.
    const auto *answeringStatus = std::get_if<Status::ECUAnswering>(&monitor.status().value);
    ASSERT_TRUE(answeringStatus) << monitor.status().displayText().toStdString();
    EXPECT_EQ(answeringStatus->ecuModel, QStringLiteral("Nexus R2"));
    EXPECT_EQ(answeringStatus->uidHex, QStringLiteral("0102"));
    EXPECT_EQ(answeringStatus->localIP, QStringLiteral("127.0.0.1"));

    // A send the kernel refuses (loopback's broadcast address, EACCES).
    options.ecuAddress = QStringLiteral("127.255.255.255");
    WiFiNetworkMonitor refused(EngineConfig(EngineConfig::fieldsUnder(temp.path())), nullptr, options);
    testsupport::runTask(refused.refreshNow(true, false));
    EXPECT_EQ(refused.status(),
              (Status{Status::BlockedByLocalNetwork{QStringLiteral("lo"), QStringLiteral("127.0.0.1")}}));
}

// Checks the texts without a monitor. An SSID or model that is present but empty must read like a
// missing one: the address takes the SSID's place, and the brackets for the model are dropped.
TEST(WiFiECUStatus, DisplayTexts)
{
    struct Case {
        Status status;
        const char *text;
    };
    const Case cases[] = {
        {{Status::JoinedWaitingForECU{kEcuNet, QStringLiteral("192.168.5.10"), QStringLiteral("en0")}},
         "Joined ECU-Net, waiting for ECU"},
        {{Status::JoinedWaitingForECU{QString(), QStringLiteral("192.168.5.10"), QStringLiteral("en0")}},
         "Joined ECU network (192.168.5.10), waiting for ECU"},
        {{Status::ECUAnswering{std::nullopt, QStringLiteral("192.168.5.10"), QStringLiteral("Nexus S3"),
                               QStringLiteral("01"), 1}},
         "ECU answering (Nexus S3)"},
        {{Status::ECUAnswering{std::nullopt, QStringLiteral("192.168.5.10"), QString(), QStringLiteral("01"), 1}},
         "ECU answering"},
        {{Status::BlockedByLocalNetwork{}}, "Blocked by a firewall"},
        {{Status::NotOnECUNetwork{}}, "Not on an ECU network"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.status.displayText(), QString::fromLatin1(c.text));
}

TEST(WiFiStateFileWriter, RenderDropsEmptyNamesAndWritesEveryMode)
{
    // The empty name in the middle must vanish together with its comma, giving "en0,en1" and not
    // "en0,,en1". The last two arguments are the answering flag and the log flag, here 1 and 0.
    EXPECT_EQ(WiFiStateFileWriter::render({QStringLiteral("en0"), QString(), QStringLiteral("en1")},
                                          QStringLiteral("192.168.5.2"), WiFiStateFileWriter::Mode::automatic, true,
                                          false),
              stateFileText(true, QStringLiteral("auto"), QStringLiteral("en0,en1")));
    // With no interfaces the ifaces key stays, with nothing after it, so the file keeps its six
    // lines.
    EXPECT_EQ(WiFiStateFileWriter::render({}, QStringLiteral("192.168.5.2"), WiFiStateFileWriter::Mode::never, false,
                                          true),
              QStringLiteral("# Managed by Orvane; reloaded dynamically by iphlpapi.dll\nifaces=\n"
                             "target=192.168.5.2\nmode=never\necu_answering=0\nlog=1\n"));
    EXPECT_EQ(WiFiStateFileWriter::modeText(WiFiStateFileWriter::Mode::always), QStringLiteral("always"));
}

TEST(WiFiStateFileWriter, WritesWholeFilesOnlyIntoAnExistingWorkspace)
{
    TempDir temp;
    const QString prefix = temp.filePath(QStringLiteral("prefix"));
    // A missing workspace is an ordinary result, reported by false and not by an exception, and
    // the folder is not created along the way.
    EXPECT_FALSE(WiFiStateFileWriter::writeAtomically(prefix, QStringLiteral("x\n")));
    EXPECT_FALSE(QFileInfo::exists(prefix));
    temp.makeDir(QStringLiteral("prefix"));
    ASSERT_TRUE(WiFiStateFileWriter::writeAtomically(prefix, QStringLiteral("first\n")));
    // The second text is shorter, 3 bytes against 6, so remains of the first would show if the
    // file were overwritten in place. It also settles the encoding: ü must be stored as the two
    // UTF-8 bytes C3 BC.
    ASSERT_TRUE(WiFiStateFileWriter::writeAtomically(prefix, QStringLiteral("ü\n")));
    EXPECT_EQ(TempDir::readFile(WiFiStateFileWriter::stateFilePath(prefix)), QByteArray("\xC3\xBC\n"));
    EXPECT_EQ(QDir(QFileInfo(WiFiStateFileWriter::stateFilePath(prefix)).absolutePath()).entryList(QDir::Files),
              QStringList{QStringLiteral("wifi-state.ini")})
        << "no temporary file left";
}

// The fault seen in the field: on a full disk the file was emptied while its
// write reported success.
TEST(WiFiStateFileWriter, OnAFullDiskTheOldFileStaysAndTheMonitorSaysSoOnce)
{
    ORVANE_RUN_INSIDE_PRIVATE_MOUNTS();
    MonitorHarness harness;
    testsupport::SmallDisk disk;
    // The workspace's drive lies on the small disk; the logs do not.
    ASSERT_TRUE(QFile::link(disk.path(), harness.temp.filePath(QStringLiteral("appsupport/prefix/drive_c"))));
    const QString prefix = harness.config.prefixDirectory();
    // Puts a good file with ecu_answering=0 in place while there is still room. Later attempts
    // write ecu_answering=1, so the comparison with "before" tells the old file from a new one.
    ASSERT_TRUE(WiFiStateFileWriter::writeAtomically(prefix, stateFileText(false)));
    const QByteArray before = TempDir::readFile(harness.stateFile());
    disk.fill();

    try {
        // Must throw. If it returns, the next line records the failure, because returning would
        // mean that the lost write went unnoticed.
        WiFiStateFileWriter::writeAtomically(prefix, stateFileText(true));
        ADD_FAILURE() << "the write reported success on a full disk";
    } catch (const FileSystemError &error) {
        EXPECT_EQ(error.code(), ENOSPC);
    }
    EXPECT_EQ(TempDir::readFile(harness.stateFile()), before);

    // The monitor rewrites the file at every refresh; a full disk is logged
    // once, not at every poll, and the file keeps what it held.
    harness.inspector->setSnapshots({snapshot(QStringLiteral("en0"), QStringLiteral("192.168.5.10"), kMask24)});
    harness.prober->answer(answering(QStringLiteral("Nexus R5")));
    testsupport::runTask(harness.monitor->refreshNow(true, false));
    // The status is the same as after the first refresh, but the write is tried and fails again.
    // The log line must still appear just once.
    testsupport::runTask(harness.monitor->refreshNow(true, false));
    EXPECT_EQ(harness.appLog().count(QStringLiteral("Wi-Fi state file not written: ")), 1)
        << harness.appLog().toStdString();
    EXPECT_TRUE(harness.appLog().contains(QStringLiteral("No space left on device")));
    EXPECT_EQ(TempDir::readFile(harness.stateFile()), before);
    // Looks at the whole small disk, so a temporary file left by one of the three failed writes
    // would be found in any folder.
    EXPECT_EQ(disk.entries().filter(QStringLiteral("wifi-state")),
              QStringList{QStringLiteral("ProgramData/Orvane/wifi-state.ini")});

    disk.release();
    // With space available again, the next ordinary refresh writes the file. The earlier failures
    // must not make the monitor give up writing.
    testsupport::runTask(harness.monitor->refreshNow(true, false));
    EXPECT_EQ(TempDir::readFile(harness.stateFile()), stateFileText(true).toUtf8());
}
