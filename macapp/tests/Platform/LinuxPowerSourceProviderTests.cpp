// The system's sleep inhibitor and power reader against stand-ins of logind
// and UPower on a private bus that this test starts and names as the system
// bus, so the real D-Bus code runs without touching the machine's services.
// There is no session bus here, so no desktop answers and the sleep
// inhibitor falls back to logind.
#include "Foundation/PowerSourceMonitor.h"
#include "Foundation/SleepAssertion.h"
#include "Platform/LinuxSleepInhibitor.h"
#include "Foundation/PowerSupplyNotifier.h"
#include "Platform/LinuxPowerSourceProvider.h"
#include "Platform/LinuxPowerSupplyNotifier.h"
#include "LogindStandIn.h"
#include "support/PrivateBus.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>

class FakeUPower : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.UPower")
    Q_PROPERTY(bool OnBattery READ onBattery)
public:
    std::atomic<bool> onBatteryValue{false};
    bool onBattery() const { return onBatteryValue; }
};

namespace {

const QString kLogind = QStringLiteral("org.freedesktop.login1");
const QString kUPower = QStringLiteral("org.freedesktop.UPower");

class OnAPrivateSystemBus : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The bus comes first: a failed assertion here returns before s_logind is created, and
        // SetUp takes that null pointer as the sign to skip.
        s_bus = new PrivateBus;
        ASSERT_TRUE(s_bus->isRunning()) << s_bus->error().toStdString();
        // Read by the bus library when the process first asks for the system bus.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", s_bus->address().toUtf8());

        s_thread = new QThread;
        s_thread->start();
        s_logind = new FakeLogind;
        s_upower = new FakeUPower;
        // The stand-ins answer on their own thread while the code under test
        // blocks the main thread in its call.
        s_logind->moveToThread(s_thread);
        s_upower->moveToThread(s_thread);
        // The connection is registered under this name, by which services() finds it again and
        // TearDownTestSuite closes it.
        QDBusConnection services = s_bus->connect(QStringLiteral("stand-ins"));
        ASSERT_TRUE(services.isConnected()) << services.lastError().message().toStdString();
        ASSERT_TRUE(services.registerObject(QStringLiteral("/org/freedesktop/login1"), s_logind,
                                            QDBusConnection::ExportAllSlots));
        // Exporting properties is enough here: OnBattery is read through the standard Properties
        // interface, under the interface name given in Q_CLASSINFO.
        ASSERT_TRUE(services.registerObject(QStringLiteral("/org/freedesktop/UPower"), s_upower,
                                            QDBusConnection::ExportAllProperties));
        // The name is taken after the object is exported, so a caller that sees the service also
        // finds its object. UPower's name is left unowned on purpose of the sysfs tests.
        ASSERT_TRUE(services.registerService(kLogind));
    }

    static void TearDownTestSuite()
    {
        // Order matters: the connection goes first so that no new call is dispatched, then the
        // thread is joined, and only then are the objects that lived on it deleted from this
        // thread. The bus goes last.
        QDBusConnection::disconnectFromBus(QStringLiteral("stand-ins"));
        s_thread->quit();
        s_thread->wait();
        delete s_logind;
        delete s_upower;
        delete s_thread;
        delete s_bus;
    }

    void SetUp() override
    {
        if (!s_logind)
            GTEST_SKIP() << "the private bus did not start";
        s_logind->refuses = false;
    }

    // Also runs after tests that never called upowerRuns; giving up a name that is not owned
    // changes nothing.
    void TearDown() override { services().unregisterService(kUPower); }

    static QDBusConnection services() { return QDBusConnection(QStringLiteral("stand-ins")); }

    static void upowerRuns(bool onBattery)
    {
        // Set before the name appears, so that the first reader to find UPower already gets the
        // wanted value.
        s_upower->onBatteryValue = onBattery;
        ASSERT_TRUE(services().registerService(kUPower));
    }

    // The change comes from a battery device and carries only a percentage, which says nothing
    // about the power source. A correct reading after it therefore has to come from asking for
    // OnBattery again.
    static void upowerSignalsAChange()
    {
        QDBusMessage signal = QDBusMessage::createSignal(
            QStringLiteral("/org/freedesktop/UPower/devices/battery_BAT0"),
            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"));
        signal << QStringLiteral("org.freedesktop.UPower.Device")
               << QVariantMap{{QStringLiteral("Percentage"), 41.0}} << QStringList();
        ASSERT_TRUE(services().send(signal));
    }

    static inline PrivateBus *s_bus = nullptr;
    static inline QThread *s_thread = nullptr;
    static inline FakeLogind *s_logind = nullptr;
    static inline FakeUPower *s_upower = nullptr;
};

TEST_F(OnAPrivateSystemBus, LogindGrantsAnIdleLockThatLastsUntilTheAssertionIsReleased)
{
    const QString reason = QStringLiteral("Haltech NSP is running");
    auto assertion = std::make_unique<SleepAssertion>(reason, LinuxSleepInhibitor::system());
    ASSERT_TRUE(assertion->isActive());
    EXPECT_EQ(s_logind->lastCall(), (QStringList{"idle", "Orvane", reason, "block"}));

    // End of file on this descriptor means that nobody holds the other end any more, which makes
    // the release visible from outside the assertion.
    const int lock = s_logind->lastLockReadEnd();
    EXPECT_FALSE(readsEndOfFile(lock, 200)) << "the lock must be held while the assertion lives";
    assertion->release();
    EXPECT_TRUE(readsEndOfFile(lock, 2000)) << "releasing must close the lock";
    // Destroying an assertion that was already released has to work too.
    assertion.reset();
}

TEST_F(OnAPrivateSystemBus, DestroyingTheAssertionClosesTheLock)
{
    {
        // The inner scope ends the assertion without a call to release(), so the destructor alone
        // must close the lock.
        SleepAssertion assertion(QStringLiteral("Orvane is preparing the Haltech firmware library"),
                                 LinuxSleepInhibitor::system());
        ASSERT_TRUE(assertion.isActive());
    }
    EXPECT_TRUE(readsEndOfFile(s_logind->lastLockReadEnd(), 2000));
}

TEST_F(OnAPrivateSystemBus, ARefusalOfLogindLeavesTheAssertionInactive)
{
    s_logind->refuses = true;
    SleepAssertion assertion(QStringLiteral("Orvane is downloading Haltech firmware and base-map updates"),
                             LinuxSleepInhibitor::system());
    EXPECT_FALSE(assertion.isActive());
}

TEST_F(OnAPrivateSystemBus, UPowerAnswersWhenItRunsAndSysfsWhenItDoesNot)
{
    TempDir sysfs;
    sysfs.writeFile("power_supply/BAT0/type", "Battery\n");
    sysfs.writeFile("power_supply/BAT0/status", "Discharging\n");
    LinuxPowerSourceProvider provider(sysfs.filePath("power_supply"));

    EXPECT_EQ(provider.currentPowerSource(), PowerSource::battery) << "no UPower: the kernel's folders answer";
    // The sysfs folder still says Discharging, so the answer ac can only come from UPower.
    upowerRuns(false);
    EXPECT_EQ(provider.currentPowerSource(), PowerSource::ac);
    // No signal is sent, so the provider passes only if it asks UPower again rather than repeating
    // its last answer.
    s_upower->onBatteryValue = true;
    EXPECT_EQ(provider.currentPowerSource(), PowerSource::battery);
}

TEST_F(OnAPrivateSystemBus, UPowerChangeSignalsReachTheMonitorAsReadings)
{
    upowerRuns(true);
    // No sysfs folder: only the UPower registration can serve the monitor.
    auto notifier = std::make_shared<LinuxPowerSupplyNotifier>("/nonexistent/power_supply");
    PowerSourceMonitor monitor(std::make_shared<LinuxPowerSourceProvider>("/nonexistent/power_supply"), notifier);
    std::vector<PowerSource> readings;
    monitor.start([&](PowerSource source) { readings.push_back(source); });
    ASSERT_TRUE(monitor.isRegistered());
    // The match rule reaches the bus daemon asynchronously, ahead of a call
    // made after it on the same connection.
    PrivateBus::roundTrip(QDBusConnection::systemBus());

    // OnBattery has been true since the start: the signal itself must bring a reading, even with
    // an unchanged value.
    upowerSignalsAChange();
    ASSERT_TRUE(testsupport::waitUntil([&] { return readings.size() == 1; }));
    EXPECT_EQ(readings.front(), PowerSource::battery);

    s_upower->onBatteryValue = false;
    upowerSignalsAChange();
    ASSERT_TRUE(testsupport::waitUntil([&] { return readings.size() == 2; }));
    EXPECT_EQ(readings.back(), PowerSource::ac);

    monitor.stop();
    upowerSignalsAChange();
    // Leaves time for a stray delivery to arrive, since an immediate check would pass even if the
    // monitor were still listening.
    testsupport::turnEventLoop(300);
    EXPECT_EQ(readings.size(), 2u);
}

TEST_F(OnAPrivateSystemBus, WithoutUPowerTheNotifierPollsSysfs)
{
    TempDir sysfs;
    sysfs.writeFile("power_supply/AC/type", "Mains\n");
    sysfs.writeFile("power_supply/AC/online", "1\n");
    LinuxPowerSupplyNotifier notifier(sysfs.filePath("power_supply"), LinuxPowerSupplyNotifier::Bus::system, 20);
    int notifications = 0;
    auto registration = notifier.registerForChanges([&] { ++notifications; });
    ASSERT_TRUE(registration);
    // Written after the registration, so a poll has to notice online going from 1 to 0; no D-Bus
    // signal is sent in this test.
    sysfs.writeFile("power_supply/AC/online", "0\n");
    EXPECT_TRUE(testsupport::waitUntil([&] { return notifications == 1; }));
}

} // namespace

#include "LinuxPowerSourceProviderTests.moc"
