// The system's interface inspector: Wi-Fi names from sysfs, addresses from
// getifaddrs, and a refresh of the monitor within a second of an rtnetlink
// address change (made inside a private network namespace).

#include "../WiFi/MonitorHarness.h"
#include "Platform/LinuxWiFiInspector.h"
#include "Platform/LinuxWiFiInterfaceInspector.h"
#include "support/PrivateNetworkNamespace.h"

#include <QElapsedTimer>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

const char kInnerTest[] = "WiFiInterfaceInspectorInNamespace.*";

ino_t inodeOf(const QString &path)
{
    struct stat status {};
    return ::stat(path.toLocal8Bit().constData(), &status) == 0 ? status.st_ino : 0;
}

// The Linux inspector's path changes with fixed snapshots, so only the
// netlink messages decide when the monitor refreshes.
class NetlinkOnlyInspector final : public WiFiInterfaceInspecting {
public:
    QStringList wifiBSDInterfaceNames() override { return {QStringLiteral("lo")}; }
    QList<WiFiInterfaceSnapshot> currentWiFiSnapshots() override
    {
        return LinuxWiFiInspector::snapshots({QStringLiteral("lo")}, nullptr);
    }
    std::unique_ptr<WiFiPathWatch> watchPathChanges(std::function<void()> handler) override
    {
        return m_system.watchPathChanges(std::move(handler));
    }

private:
    LinuxWiFiInterfaceInspector m_system;
};

} // namespace

TEST(LinuxWiFiInspector, WiFiNamesComeFromSysfsWithEn0AsFallback)
{
    TempDir sysfs;
    EXPECT_EQ(LinuxWiFiInspector::wifiBSDInterfaceNames(sysfs.path()), QStringList{QStringLiteral("en0")});
    EXPECT_EQ(LinuxWiFiInspector::wifiBSDInterfaceNames(sysfs.filePath(QStringLiteral("missing"))),
              QStringList{QStringLiteral("en0")});
    sysfs.makeDir(QStringLiteral("eth0/statistics"));
    sysfs.makeDir(QStringLiteral("wlp2s0/wireless"));
    sysfs.writeFile(QStringLiteral("wlan1/phy80211"), "");
    EXPECT_EQ(LinuxWiFiInspector::wifiBSDInterfaceNames(sysfs.path()),
              (QStringList{QStringLiteral("wlan1"), QStringLiteral("wlp2s0")}));
}

TEST(LinuxWiFiInspector, SnapshotsReadTheSystemsAddresses)
{
    int asked = 0;
    const auto networkName = [&asked](const QString &name) -> std::optional<QString> {
        ++asked;
        return name == QLatin1String("lo") ? std::optional<QString>(QStringLiteral("  Loop Net \n")) : QString();
    };
    const QList<WiFiInterfaceSnapshot> snapshots =
        LinuxWiFiInspector::snapshots({QStringLiteral("lo"), QStringLiteral("orvane-none0")}, networkName);
    ASSERT_EQ(snapshots.size(), 2);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(snapshots[0].bsdName, QStringLiteral("lo"));
    EXPECT_EQ(snapshots[0].ssid, QStringLiteral("Loop Net"));
    EXPECT_TRUE(snapshots[0].isUp);
    EXPECT_TRUE(snapshots[0].ipv4Addresses.contains(WiFiIPv4Address{QStringLiteral("127.0.0.1"), QStringLiteral("255.0.0.0")}));
    EXPECT_EQ(snapshots[1], (WiFiInterfaceSnapshot{QStringLiteral("orvane-none0"), std::nullopt, {}, false}))
        << "an interface the system does not list";
    // The system's reader answers for a name that has no Wi-Fi behind it.
    EXPECT_EQ(LinuxWiFiInspector::currentWiFiSnapshots().size(), LinuxWiFiInspector::wifiBSDInterfaceNames().size());
}

TEST(WiFiInterfaceInspector, AddressChangeRefreshesTheMonitorWithoutWaitingForThePoll)
{
    if (const std::optional<QString> reason = privatenetns::unavailableReason())
        GTEST_SKIP() << "Skipped: " << reason->toStdString();
    const privatenetns::Run run =
        privatenetns::runSelfInside({QStringLiteral("--gtest_filter=") + QString::fromLatin1(kInnerTest)}, 60000);
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(QLatin1String("[  PASSED  ] 1 test"))) << run.output.toStdString();
}

// Runs only inside the namespace that the test above makes.
TEST(WiFiInterfaceInspectorInNamespace, AddressChangeRefreshesTheMonitorWithoutWaitingForThePoll)
{
    if (!privatenetns::inside())
        GTEST_SKIP() << "Skipped: part of WiFiInterfaceInspector.AddressChangeRefreshesTheMonitorWithoutWaitingForThePoll";
    MonitorHarness harness;
    WiFiNetworkMonitor::Options options;
    options.inspector = std::make_shared<NetlinkOnlyInspector>();
    options.prober = [prober = harness.prober](const WiFiNetworkMonitor::ProbeRequest &request) {
        return prober->probe(request);
    };
    options.clock = harness.clock; // the poll never fires on its own
    WiFiNetworkMonitor monitor(harness.config, harness.logStore, options);
    monitor.start();
    ASSERT_TRUE(waitUntil([&] { return inodeOf(monitor.stateFilePath()) != 0; })) << "first refresh";

    // The refresh shows in the interfaces the monitor last read (the state
    // file's text does not change with an address, so it is not rewritten).
    const WiFiIPv4Address added{QStringLiteral("10.77.0.1"), QStringLiteral("255.255.255.0")};
    QElapsedTimer sinceChange;
    sinceChange.start();
    ASSERT_TRUE(privatenetns::addLoopbackAddress(QStringLiteral("10.77.0.1"), 24));
    // Only the change can bring the refresh: the poll's clock never moves.
    ASSERT_TRUE(waitUntil([&] { return monitor.lastInterfaces().value(0).ipv4Addresses.contains(added); }, 10000))
        << "no refresh after the address change";
    EXPECT_LT(sinceChange.elapsed(), WiFiNetworkMonitor::kPollIntervalMs) << "sooner than the poll would come";
    EXPECT_TRUE(harness.prober->requests().isEmpty());
}
