// Power-source readings from the kernel's power-supply folders, the poll that
// notices their changes, and the monitor that turns notifications into
// readings on the main thread.
#include "Foundation/PowerSourceMonitor.h"
#include "Platform/LinuxPowerSupplyNotifier.h"
#include "support/FakePowerSourceProvider.h"
#include "Foundation/PowerSupplyNotifier.h"
#include "Platform/LinuxPowerSourceProvider.h"
#include "support/FakePowerSupplyNotifier.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <QCoreApplication>
#include <QFile>
#include <gtest/gtest.h>

#include <vector>

namespace {

// A supply folder as the kernel lays it out: one attribute per file.
void addSupply(const TempDir &dir, const QString &name, const QMap<QString, QByteArray> &attributes)
{
    // Each value gets a trailing newline, as sysfs attributes have, so the readers under test must
    // cope with "Mains\n" rather than a bare "Mains".
    for (auto it = attributes.begin(); it != attributes.end(); ++it)
        dir.writeFile("devices/" + name + "/" + it.key(), it.value() + "\n");
    // A second supply in the same directory, or a test that made the folder beforehand, reaches
    // this call with power_supply already there.
    dir.makeDir("power_supply");
    // /sys/class/power_supply holds links to the devices' folders.
    QFile::link(dir.filePath("devices/" + name), dir.filePath("power_supply/" + name));
}

const QMap<QString, QByteArray> kMainsOnline{{"type", "Mains"}, {"online", "1"}};
const QMap<QString, QByteArray> kMainsOffline{{"type", "Mains"}, {"online", "0"}};
const QMap<QString, QByteArray> kBatteryCharging{{"type", "Battery"}, {"status", "Charging"}, {"capacity", "80"}};
const QMap<QString, QByteArray> kBatteryDischarging{{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "79"}};
// "Not charging" is neither Charging nor Discharging, which lets a test show that a battery not
// being filled does not by itself count as running on battery.
const QMap<QString, QByteArray> kBatteryNotCharging{{"type", "Battery"}, {"status", "Not charging"}};
// The status is the same as a discharging battery's, so only the type can keep this supply from
// being read as battery power.
const QMap<QString, QByteArray> kUpsDischarging{{"type", "UPS"}, {"status", "Discharging"}, {"online", "0"}};
// Only the scope attribute sets this apart from a laptop's battery: Device marks a battery that
// feeds a peripheral, not the computer.
const QMap<QString, QByteArray> kMouseDischarging{{"type", "Battery"}, {"status", "Discharging"}, {"scope", "Device"}};

// The rows pin the order of precedence. An online mains supply wins whatever the batteries say,
// then a discharging system battery gives battery, and the rest falls to unknown. For example, AC
// at 0 with BAT0 "Not charging" satisfies neither rule and is unknown.
TEST(SysfsPowerSource, MainsOnlineIsAcADischargingBatteryAloneIsBatteryAnythingElseUnknown)
{
    using Supplies = std::vector<std::pair<QString, QMap<QString, QByteArray>>>;
    struct Case { const char *what; Supplies supplies; PowerSource expected; };
    const Case cases[] = {
        {"laptop on its adapter", {{"AC", kMainsOnline}, {"BAT0", kBatteryCharging}}, PowerSource::ac},
        {"laptop unplugged", {{"AC", kMainsOffline}, {"BAT0", kBatteryDischarging}}, PowerSource::battery},
        {"battery without a mains entry", {{"BAT0", kBatteryDischarging}}, PowerSource::battery},
        {"mains online beats a discharging battery", {{"BAT0", kBatteryDischarging}, {"AC", kMainsOnline}}, PowerSource::ac},
        {"full battery, adapter gone", {{"AC", kMainsOffline}, {"BAT0", kBatteryNotCharging}}, PowerSource::unknown},
        {"uninterruptible power supply", {{"ups", kUpsDischarging}}, PowerSource::unknown},
        {"only a mouse battery", {{"hidpp_battery_0", kMouseDischarging}}, PowerSource::unknown},
        {"desktop with a mouse battery", {{"AC", kMainsOnline}, {"hidpp_battery_0", kMouseDischarging}}, PowerSource::ac},
        {"no supplies at all", {}, PowerSource::unknown},
    };
    for (const Case &c : cases) {
        TempDir dir;
        // The row without supplies never calls addSupply, so the folder is made here; that row
        // then tests an empty folder, while the missing folder is checked after the loop.
        dir.makeDir("power_supply");
        for (const auto &[name, attributes] : c.supplies)
            addSupply(dir, name, attributes);
        // Bus::none keeps the system bus out of it, so the answer depends on the files just
        // written and not on the machine running the test.
        LinuxPowerSourceProvider provider(dir.filePath("power_supply"), LinuxPowerSourceProvider::Bus::none);
        EXPECT_EQ(powerSourceText(provider.currentPowerSource()), powerSourceText(c.expected)) << c.what;
    }

    LinuxPowerSourceProvider missing("/nonexistent/power_supply", LinuxPowerSourceProvider::Bus::none);
    EXPECT_EQ(missing.currentPowerSource(), PowerSource::unknown);
}

TEST(SysfsPowerSource, WithoutAReachableSystemBusTheSystemReaderFallsBackToSysfs)
{
    TempDir dir;
    addSupply(dir, "BAT1", kBatteryDischarging);
    // No bus argument is given here, so the constructor's default applies; with the bus out of
    // reach, the reading has to come from the folder.
    LinuxPowerSourceProvider provider(dir.filePath("power_supply"));
    EXPECT_EQ(provider.currentPowerSource(), PowerSource::battery);
}

TEST(SysfsPowerSupplyPoll, NotifiesWhenWhatTheKernelReportsChanges)
{
    TempDir dir;
    addSupply(dir, "AC", kMainsOnline);
    addSupply(dir, "BAT0", kBatteryCharging);
    LinuxPowerSupplyNotifier notifier(dir.filePath("power_supply"), LinuxPowerSupplyNotifier::Bus::none, 20);
    int notifications = 0;
    // The returned handle owns the registration and must be kept for as long as notifications are
    // wanted. It is declared after the counter and the notifier, so it is destroyed before both.
    auto registration = notifier.registerForChanges([&] { ++notifications; });
    ASSERT_TRUE(registration);

    testsupport::turnEventLoop(150);
    EXPECT_EQ(notifications, 0) << "nothing changed";

    // Only the capacity moves, from 80 to 81, and the source stays on mains. The poll must still
    // notify, since it compares what the files say and not the resulting power source.
    dir.writeFile("devices/BAT0/capacity", "81\n");
    ASSERT_TRUE(testsupport::waitUntil([&] { return notifications == 1; }));
    dir.writeFile("devices/AC/online", "0\n");
    dir.writeFile("devices/BAT0/status", "Discharging\n");
    // A poll may fall between the two writes above and see them as two changes, so the count can
    // go from 1 to 2 or to 3; an exact comparison would depend on timing.
    ASSERT_TRUE(testsupport::waitUntil([&] { return notifications >= 2; }));

    registration.reset();
    // Taken after the reset because the count may be 2 or 3 by now; the later check needs the
    // actual number.
    const int before = notifications;
    dir.writeFile("devices/AC/online", "1\n");
    testsupport::turnEventLoop(150);
    EXPECT_EQ(notifications, before) << "a removed registration stays quiet";
}

TEST(SysfsPowerSupplyPoll, NoPowerSupplyFolderMeansNoRegistration)
{
    LinuxPowerSupplyNotifier notifier("/nonexistent/power_supply", LinuxPowerSupplyNotifier::Bus::none, 20);
    EXPECT_FALSE(notifier.registerForChanges([] {}));
}

class PowerSourceMonitorTest : public ::testing::Test {
protected:
    std::shared_ptr<FakePowerSourceProvider> provider = std::make_shared<FakePowerSourceProvider>(PowerSource::ac);
    std::shared_ptr<FakePowerSupplyNotifier> notifier = std::make_shared<FakePowerSupplyNotifier>();
    // Members are initialised in declaration order, so the monitor must stay below the provider
    // and the notifier it is built from.
    PowerSourceMonitor monitor{provider, notifier};
    std::vector<PowerSource> readings;
};

TEST_F(PowerSourceMonitorTest, EveryNotificationGivesOneFreshReadingAfterTheHandlerReturns)
{
    monitor.start([this](PowerSource source) { readings.push_back(source); });
    EXPECT_EQ(notifier->liveRegistrations(), 1);

    notifier->notify();
    EXPECT_TRUE(readings.empty()) << "the callback must not run inside the notification handler";
    // The provider has not been asked yet either: the notification only queues work, and the
    // reading itself is taken when the event loop turns.
    EXPECT_EQ(provider->readings(), 0);
    QCoreApplication::processEvents();
    notifier->notify();
    QCoreApplication::processEvents();
    // The source was ac both times, yet two readings arrive: equal readings are passed on, not
    // filtered out.
    EXPECT_EQ(readings, (std::vector<PowerSource>{PowerSource::ac, PowerSource::ac}));

    provider->setSource(PowerSource::battery);
    notifier->notify();
    QCoreApplication::processEvents();
    EXPECT_EQ(readings.back(), PowerSource::battery);
}

TEST_F(PowerSourceMonitorTest, StopDropsAReadingAlreadyQueuedAndTheRegistration)
{
    monitor.start([this](PowerSource source) { readings.push_back(source); });
    notifier->notify();
    // Stopping between the notification and the event loop's turn is the case that matters, as the
    // reading is queued but not delivered.
    monitor.stop();
    QCoreApplication::processEvents();
    EXPECT_TRUE(readings.empty());
    EXPECT_EQ(notifier->liveRegistrations(), 0);
    // Stopping a monitor that is already stopped must be accepted.
    monitor.stop();
}

TEST_F(PowerSourceMonitorTest, StartingAgainKeepsOneRegistrationAndOnlyTheNewCallback)
{
    std::vector<PowerSource> first;
    monitor.start([&](PowerSource source) { first.push_back(source); });
    // There is no stop in between, so start itself has to replace the earlier registration and
    // callback; keeping both would give two live registrations.
    monitor.start([this](PowerSource source) { readings.push_back(source); });
    EXPECT_EQ(notifier->liveRegistrations(), 1);

    notifier->notify();
    QCoreApplication::processEvents();
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(readings.size(), 1u);
}

TEST_F(PowerSourceMonitorTest, ARefusedRegistrationLeavesTheMonitorSilent)
{
    notifier->setRefusesRegistration(true);
    monitor.start([this](PowerSource source) { readings.push_back(source); });
    EXPECT_FALSE(monitor.isRegistered());
    notifier->notify();
    QCoreApplication::processEvents();
    EXPECT_TRUE(readings.empty());
}

TEST_F(PowerSourceMonitorTest, ACallbackMayStopTheMonitor)
{
    monitor.start([this](PowerSource source) {
        readings.push_back(source);
        // The monitor is stopped while it is still running this callback, so stop must tolerate
        // being called from inside a delivery.
        monitor.stop();
    });
    notifier->notify();
    // Both notifications come before the event loop turns. The first reading stops the monitor, so
    // nothing may follow it, and the count is 1 rather than 2.
    notifier->notify();
    QCoreApplication::processEvents();
    EXPECT_EQ(readings.size(), 1u);
    EXPECT_EQ(notifier->liveRegistrations(), 0);
}

TEST(PowerSourceMonitorLifetime, DestroyingTheMonitorRemovesItsRegistration)
{
    auto notifier = std::make_shared<FakePowerSupplyNotifier>();
    int calls = 0;
    {
        PowerSourceMonitor monitor(std::make_shared<FakePowerSourceProvider>(), notifier);
        monitor.start([&](PowerSource) { ++calls; });
        // Leaves a reading pending when the scope ends, so the monitor is destroyed with work
        // still queued.
        notifier->notify();
    }
    EXPECT_EQ(notifier->liveRegistrations(), 0);
    // Turning the loop after the destruction gives the pending reading its chance to run; it must
    // neither reach the destroyed monitor nor call back.
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, 0);
}

TEST(PowerSource, TextForms)
{
    EXPECT_EQ(powerSourceText(PowerSource::ac), "ac");
    EXPECT_EQ(powerSourceText(PowerSource::battery), "battery");
    EXPECT_EQ(powerSourceText(PowerSource::unknown), "unknown");
}

} // namespace
