#pragma once
// One controller on fake engines, a virtual clock, in-memory settings and a
// configuration rooted in a temporary folder, with the tests' view of its
// private state.

#include "ControllerFakes.h"

#include "Controller/AppController.h"
#include "Foundation/Clock.h"
#include "Foundation/AppSettings.h"
#include "support/FakeFileRevealer.h"
#include "support/FakeNSPWindowDetector.h"
#include "support/FakePowerSourceProvider.h"
#include "support/FakePowerSupplyNotifier.h"
#include "support/InMemoryAppSettings.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <functional>
#include <memory>
#include <mutex>

// The private state and operations the tests drive directly.
class AppControllerProbe {
public:
    explicit AppControllerProbe(AppController &controller) : c(controller) {}
    AppController &c;

    void setIsNSPRunning(bool v) { c.setIsNSPRunning(v); }
    void setIsStartingNSP(bool v) { c.setIsStartingNSP(v); }
    void setIsClosingNSP(bool v) { c.setIsClosingNSP(v); }
    void setCloseTimedOut(bool v) { c.setCloseTimedOut(v); }
    void setNspLaunchTimedOut(bool v) { c.setNspLaunchTimedOut(v); }
    void setIsUSBHelperRunning(bool v) { c.setIsUSBHelperRunning(v); }
    void setActiveBridgePort(std::optional<int> v) { c.setActiveBridgePort(v); }
    void setOrphanNSPDetected(bool v) { c.setOrphanNSPDetected(v); }
    void setOrphanNSPPID(std::optional<qint32> v) { c.setOrphanNSPPID(v); }
    void setIsAdoptedOrphanSession(bool v) { c.setIsAdoptedOrphanSession(v); }
    void setEngineReady(bool v) { c.setEngineReady(v); }
    void setIsResetting(bool v) { c.setIsResetting(v); }
    void setIsBackingUpMaps(bool v) { c.setIsBackingUpMaps(v); }
    void setIsRepairingLocalAuth(bool v) { c.setIsRepairingLocalAuth(v); }
    void setIsSettingUp(bool v) { c.setIsSettingUp(v); }
    void setIsKeepAliveRunning(bool v) { c.setIsKeepAliveRunning(v); }
    void setScreen(Screen v) { c.setScreen(v); }
    void setSetupSteps(const QList<SetupStepProgress> &v) { c.setSetupSteps(v); }
    void setHaltechDataState(const HaltechDataState &v) { c.setHaltechDataState(v); }
    void setLastHaltechDataCheck(std::optional<QDateTime> v) { c.setLastHaltechDataCheck(v); }
    void setKeepHaltechUpdatesReady(bool v) { c.setKeepHaltechUpdatesReadyValue(v); }
    void setUsbHelperLost(bool v) { c.setUsbHelperLost(v); }
    void setWifiStatus(const WiFiECUStatus &v) { c.setWifiStatus(v); }
    void setLaunchErrorInfo(std::optional<AppErrorInfo> v) { c.setLaunchErrorInfo(v); }
    void setDidHandleSessionExit(bool v) { c.setDidHandleSessionExit(v); }
    void setNspVersion(std::optional<QString> v) { c.setNspVersion(v); }
    void setLastFirmwarePrewarm(std::optional<QDateTime> v) { c.setLastFirmwarePrewarm(v); }
    void setLaunchRequestID(quint64 v) { c.setLaunchRequestID(v); }
    void setUpdaterState(UpdaterServiceState v) { c.setUpdaterState(v); }
    void setUpdatesOnlyOnPower(bool v) { c.setUpdatesOnlyOnPowerValue(v); }
    void setCurrentPowerSource(PowerSource v) { c.setCurrentPowerSource(v); }

    void startBackgroundUpdaterIfEnabled(bool triggerImmediateCheck)
    {
        c.startBackgroundUpdaterIfEnabled(triggerImmediateCheck);
    }
    void startFirmwarePrewarm(bool isFirstRun) { c.startFirmwarePrewarm(isFirstRun); }
    void triggerScheduledCheckIfAllowed() { c.triggerScheduledCheckIfAllowed(); }
    void reschedulePeriodicChecks() { c.reschedulePeriodicChecks(); }
    void evaluatePowerPolicyChange() { c.evaluatePowerPolicyChange(); }
    BackgroundUpdaterEventHandler makeBackgroundEventHandler() { return c.makeBackgroundEventHandler(); }
    bool hasUpdateSchedule() const { return c.m_updateScheduleTask.has_value(); }

    bool usbHelperLost() const { return c.m_usbHelperLost; }
    quint64 launchRequestID() const { return c.m_launchRequestID; }
    bool didHandleSessionExit() const { return c.m_didHandleSessionExit; }
    bool hasWindowWait() const { return c.m_windowWaitTask.has_value(); }
    bool hasOrphanMonitor() const { return c.m_orphanMonitorTask.has_value(); }
    const ECUDeviceTracker &ecuTracker() const { return c.m_ecuTracker; }

    void applySnapshot(const SetupSnapshot &snapshot) { c.applyOfflineSnapshot(snapshot, false, std::nullopt, std::nullopt); }
    void handleDeviceEvent(const BridgeDeviceEvent &event) { c.handleBridgeDeviceEvent(event); }
    void finalizeNSPExitIfNeeded() { c.finalizeNSPExitIfNeeded(); }
    void startOrphanMonitor(qint32 pid) { c.startOrphanMonitor(pid); }
    void updateSetupStep(SetupStepID id, const SetupStepStatus &status) { c.updateSetupStep(id, status); }
    void handlePowerSourceChange(PowerSource source) { c.handlePowerSourceChange(source); }
    static void removeStaleWorkspaces(const QString &folder) { AppController::removeStaleWorkspaces(folder); }
    static QList<SetupStepProgress> pendingSetupSteps() { return AppController::pendingSetupSteps(); }
};

class ControllerFixture : public ::testing::Test {
public:
    // Turns the event loop until `done` holds or 5 s have passed.
    static bool spinUntil(const std::function<bool()> &done, int timeoutMs = 5000);
    // Lets queued work and coroutines that need no time run.
    static void settle();

protected:
    ControllerFixture();
    ~ControllerFixture() override;

    // Builds the controller; tests change the fakes, settings and files first.
    AppController &make();
    AppControllerProbe probe() { return AppControllerProbe(*controller); }

    // Every engine file the configuration names, so that engineReady holds.
    void provideEngineFiles() { provideEngineFiles(root); }
    static void provideEngineFiles(const TempDir &folder);
    // Writes a file at an absolute path inside the temporary folder.
    QString writeFileAt(const QString &absolutePath, const QByteArray &contents = {}) const;
    void writeInstallMetadata(const QByteArray &json);
    // Advances virtual time in steps of `stepMs`, settling after each.
    void advance(int totalMs, int stepMs = 100);
    // The lines of "app.log" without their time stamps.
    QStringList appLogLines() const;
    bool appLogContains(const QString &text) const;

    // The nine steps with the snapshot's flags; a complete core installation.
    static SetupSnapshot completeSnapshot();
    // NSP running as a launch reported it: the controller's open request
    // accepted and the session's running event handled.
    void runNSPSession(std::optional<qint32> nspPID = 4100);

    TempDir root;
    std::unique_ptr<EngineConfig> config;
    std::shared_ptr<InMemoryAppSettings> settings = std::make_shared<InMemoryAppSettings>();
    // The store the controller gets instead of `settings`, when a test sets one.
    std::shared_ptr<AppSettings> settingsStore;
    std::shared_ptr<FakePowerSourceProvider> power = std::make_shared<FakePowerSourceProvider>();
    std::shared_ptr<FakePowerSupplyNotifier> powerNotifier = std::make_shared<FakePowerSupplyNotifier>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<FakeSessionLauncher> session = std::make_shared<FakeSessionLauncher>();
    std::shared_ptr<FakeBackgroundUpdater> updater = std::make_shared<FakeBackgroundUpdater>();
    std::shared_ptr<FakeFirmwarePrewarm> prewarm = std::make_shared<FakeFirmwarePrewarm>();
    std::shared_ptr<FakeWiFiMonitor> wifi = std::make_shared<FakeWiFiMonitor>();
    std::shared_ptr<FakeNSPWindowDetector> windows = std::make_shared<FakeNSPWindowDetector>();
    QStringList arguments{QStringLiteral("Orvane")};
    std::vector<qint32> orphans;
    QStringList announcements;
    std::shared_ptr<FakeWorkspaceSetup> setup = std::make_shared<FakeWorkspaceSetup>();
    std::shared_ptr<FakeDesktopNotifications> desktop = std::make_shared<FakeDesktopNotifications>();
    std::shared_ptr<FakeFileRevealer> revealer = std::make_shared<FakeFileRevealer>();
    // Where the program seems to run from; the move only counts itself
    // unless a test puts a real one in its place, and quitting only counts.
    QString applicationFolder = root.filePath(QStringLiteral("install"));
    int moves = 0;
    std::function<void()> moveToApplications = [this] { ++moves; };
    int terminations = 0;

    // What the workspace inspection finds; read on the thread pool.
    void setSnapshot(const SetupSnapshot &snapshot);
    std::function<SetupSnapshot()> inspect;

    std::unique_ptr<AppController> controller;

private:
    mutable std::mutex m_snapshotMutex;
    SetupSnapshot m_snapshot;
};

// A window of the stand-in NSP owned by `pid`.
FakeNSPWindowDetector::Window nspWindow(qint32 pid, quint32 handle = 7);
