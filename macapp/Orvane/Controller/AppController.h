#pragma once
// The host's one coordinator between the engines and the views. It owns the
// engines, publishes the state the interface shows (each property observed on
// its own through its NOTIFY signal) and turns the interface's actions into
// engine calls. It lives on the main thread; every action that starts work
// starts a coroutine there and returns at once, and every engine report
// reaches it on the main thread, whatever thread sent it.
//
// The members are implemented by area:
//   AppController.cpp         construction, gates, banner, ticker, refresh,
//                             start-up and shutdown;
//   AppControllerState.cpp    the setters of the observable properties;
//   AppControllerSession.cpp  opening NSP, the session's events and the ECU
//                             connection state, the window wait;
//   AppControllerClose.cpp    closing NSP, force quit, close and retry,
//                             orphans and the session's end;
//   AppControllerSetup.cpp    setup driving, the workspace update and their
//                             completion notices;
//   AppControllerReset.cpp    the workspace reset;
//   AppControllerMaintenance.cpp  the support file, the reveals, the maps
//                             backup and the move to the applications folder;
//   AppControllerBackground.cpp  data checks, their schedule, the power
//                             rule, the updater's events and the pre-warm.

#include "Controller/AppErrorInfo.h"
#include "Controller/AppErrorMapper.h"
#include "Controller/ControllerEngines.h"
#include "Controller/MaintenanceMapsBackup.h"
#include "Foundation/Cancellation.h"
#include "Foundation/EngineConfig.h"
#include "Foundation/PowerSourceMonitor.h"
#include "Foundation/UpdaterServiceState.h"
#include "Session/ECUConnectionState.h"
#include "Session/ECUDeviceTracker.h"
#include "Session/SessionStateEvent.h"
#include "Setup/SetupEngine.h"
#include "Setup/SetupSnapshot.h"
#include "Setup/SetupStepModel.h"
#include "Updates/FirmwarePrewarmState.h"
#include "Updates/HaltechDataState.h"
#include "WiFi/WiFiECUStatus.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <vector>
#include <optional>

class AppSettings;
class CompletionNotifier;
class LogStore;
class NSPWindowDetector;

// Which screen the main window shows.
enum class Screen { setup, ready };
// "setup", "ready".
QString screenName(Screen screen);

enum class BannerNoticeKind { info, warning, error };

// The main window's one transient banner.
struct BannerNotice {
    QString message;
    BannerNoticeKind kind = BannerNoticeKind::info;
    bool operator==(const BannerNotice &) const = default;
};

// The shell's hooks on the controller; callbacks without arguments.
using ControllerCallback = std::function<void()>;

class AppController : public QObject {
    Q_OBJECT
    Q_PROPERTY(EngineConfig config READ config CONSTANT)
    Q_PROPERTY(ControllerCallback onNSPDidExit READ onNSPDidExit WRITE setOnNSPDidExit NOTIFY onNSPDidExitChanged)
    Q_PROPERTY(ControllerCallback reopenMainWindow READ reopenMainWindow WRITE setReopenMainWindow NOTIFY reopenMainWindowChanged)
    Q_PROPERTY(Screen screen READ screen NOTIFY screenChanged)
    Q_PROPERTY(QList<SetupStepProgress> setupSteps READ setupSteps NOTIFY setupStepsChanged)
    Q_PROPERTY(bool isSettingUp READ isSettingUp NOTIFY isSettingUpChanged)
    Q_PROPERTY(bool isCancellingSetup READ isCancellingSetup NOTIFY isCancellingSetupChanged)
    Q_PROPERTY(bool showCancelDotNetConfirmation READ showCancelDotNetConfirmation WRITE setShowCancelDotNetConfirmation NOTIFY showCancelDotNetConfirmationChanged)
    Q_PROPERTY(std::optional<QString> setupError READ setupError WRITE setSetupError NOTIFY setupErrorChanged)
    Q_PROPERTY(std::optional<AppErrorInfo> setupErrorInfo READ setupErrorInfo WRITE setSetupErrorInfo NOTIFY setupErrorInfoChanged)
    Q_PROPERTY(bool hasCachedInstaller READ hasCachedInstaller NOTIFY hasCachedInstallerChanged)
    Q_PROPERTY(std::optional<qint64> savedPartialDownloadBytes READ savedPartialDownloadBytes NOTIFY savedPartialDownloadBytesChanged)
    Q_PROPERTY(bool engineReady READ engineReady NOTIFY engineReadyChanged)
    Q_PROPERTY(QStringList missingEngineComponents READ missingEngineComponents NOTIFY missingEngineComponentsChanged)
    Q_PROPERTY(std::optional<QString> nspVersion READ nspVersion NOTIFY nspVersionChanged)
    Q_PROPERTY(bool isNSPRunning READ isNSPRunning NOTIFY isNSPRunningChanged)
    Q_PROPERTY(bool isStartingNSP READ isStartingNSP NOTIFY isStartingNSPChanged)
    Q_PROPERTY(bool nspLaunchTimedOut READ nspLaunchTimedOut NOTIFY nspLaunchTimedOutChanged)
    Q_PROPERTY(bool isUSBHelperRunning READ isUSBHelperRunning NOTIFY isUSBHelperRunningChanged)
    Q_PROPERTY(std::optional<int> activeBridgePort READ activeBridgePort NOTIFY activeBridgePortChanged)
    Q_PROPERTY(UpdaterServiceState updaterState READ updaterState NOTIFY updaterStateChanged)
    Q_PROPERTY(std::optional<QString> launchError READ launchError NOTIFY launchErrorChanged)
    Q_PROPERTY(std::optional<AppErrorInfo> launchErrorInfo READ launchErrorInfo NOTIFY launchErrorInfoChanged)
    Q_PROPERTY(ECUConnectionState ecuState READ ecuState NOTIFY ecuStateChanged)
    Q_PROPERTY(WiFiECUStatus wifiStatus READ wifiStatus NOTIFY wifiStatusChanged)
    Q_PROPERTY(bool isCheckingWiFi READ isCheckingWiFi NOTIFY isCheckingWiFiChanged)
    Q_PROPERTY(bool showWiFiGuideSheet READ showWiFiGuideSheet WRITE setShowWiFiGuideSheet NOTIFY showWiFiGuideSheetChanged)
    Q_PROPERTY(bool wifiAlwaysExposeAdapter READ wifiAlwaysExposeAdapter NOTIFY wifiAlwaysExposeAdapterChanged)
    Q_PROPERTY(bool orphanNSPDetected READ orphanNSPDetected NOTIFY orphanNSPDetectedChanged)
    Q_PROPERTY(bool isAdoptedOrphanSession READ isAdoptedOrphanSession NOTIFY isAdoptedOrphanSessionChanged)
    Q_PROPERTY(std::optional<qint32> orphanNSPPID READ orphanNSPPID NOTIFY orphanNSPPIDChanged)
    Q_PROPERTY(bool isKeepAliveRunning READ isKeepAliveRunning NOTIFY isKeepAliveRunningChanged)
    Q_PROPERTY(HaltechDataState haltechDataState READ haltechDataState NOTIFY haltechDataStateChanged)
    Q_PROPERTY(std::optional<QDateTime> lastHaltechDataCheck READ lastHaltechDataCheck NOTIFY lastHaltechDataCheckChanged)
    Q_PROPERTY(PowerSource currentPowerSource READ currentPowerSource NOTIFY currentPowerSourceChanged)
    Q_PROPERTY(bool keepHaltechUpdatesReady READ keepHaltechUpdatesReady NOTIFY keepHaltechUpdatesReadyChanged)
    Q_PROPERTY(bool updatesOnlyOnPower READ updatesOnlyOnPower NOTIFY updatesOnlyOnPowerChanged)
    Q_PROPERTY(FirmwarePrewarmState firmwarePrewarmState READ firmwarePrewarmState WRITE setFirmwarePrewarmState NOTIFY firmwarePrewarmStateChanged)
    Q_PROPERTY(std::optional<QDateTime> lastFirmwarePrewarm READ lastFirmwarePrewarm NOTIFY lastFirmwarePrewarmChanged)
    // The sign-in package is installed and its self-check signed in on this
    // runtime; localAuthFailed: installed, but the self-check failed.
    Q_PROPERTY(bool localAuthReady READ localAuthReady NOTIFY localAuthReadyChanged)
    Q_PROPERTY(bool localAuthFailed READ localAuthFailed NOTIFY localAuthFailedChanged)
    Q_PROPERTY(bool fontsAndDisplayReady READ fontsAndDisplayReady NOTIFY fontsAndDisplayReadyChanged)
    // The LogPixels the workspace's display was set up with (offline inspection).
    Q_PROPERTY(std::optional<qint64> setupLogPixels READ setupLogPixels NOTIFY setupLogPixelsChanged)
    Q_PROPERTY(bool dialogPolicyReady READ dialogPolicyReady NOTIFY dialogPolicyReadyChanged)
    Q_PROPERTY(bool isRepairingLocalAuth READ isRepairingLocalAuth NOTIFY isRepairingLocalAuthChanged)
    Q_PROPERTY(std::optional<QString> localAuthRepairError READ localAuthRepairError NOTIFY localAuthRepairErrorChanged)
    Q_PROPERTY(std::optional<AppErrorInfo> localAuthRepairErrorInfo READ localAuthRepairErrorInfo NOTIFY localAuthRepairErrorInfoChanged)
    Q_PROPERTY(std::optional<BannerNotice> activeBanner READ activeBanner NOTIFY activeBannerChanged)
    Q_PROPERTY(bool showResetConfirmation READ showResetConfirmation WRITE setShowResetConfirmation NOTIFY showResetConfirmationChanged)
    Q_PROPERTY(bool showForceQuitConfirmation READ showForceQuitConfirmation WRITE setShowForceQuitConfirmation NOTIFY showForceQuitConfirmationChanged)
    Q_PROPERTY(bool showMoveToApplicationsPrompt READ showMoveToApplicationsPrompt WRITE setShowMoveToApplicationsPrompt NOTIFY showMoveToApplicationsPromptChanged)
    Q_PROPERTY(bool isResetting READ isResetting NOTIFY isResettingChanged)
    Q_PROPERTY(bool isBackingUpMaps READ isBackingUpMaps NOTIFY isBackingUpMapsChanged)
    Q_PROPERTY(std::optional<QString> mapsBackupMessage READ mapsBackupMessage NOTIFY mapsBackupMessageChanged)
    Q_PROPERTY(std::optional<QUrl> lastMapsBackupURL READ lastMapsBackupURL NOTIFY lastMapsBackupURLChanged)
    Q_PROPERTY(bool isClosingNSP READ isClosingNSP NOTIFY isClosingNSPChanged)
    Q_PROPERTY(bool closeTimedOut READ closeTimedOut NOTIFY closeTimedOutChanged)
    Q_PROPERTY(qint64 relativeTimeTick READ relativeTimeTick NOTIFY relativeTimeTickChanged)
    Q_PROPERTY(bool isAnyNSPSessionActive READ isAnyNSPSessionActive NOTIFY derivedStateChanged)
    Q_PROPERTY(bool canLaunchNSP READ canLaunchNSP NOTIFY derivedStateChanged)
    Q_PROPERTY(QString launchBlockedReason READ launchBlockedReason NOTIFY derivedStateChanged)
    Q_PROPERTY(bool canOpenDatalogViewer READ canOpenDatalogViewer NOTIFY derivedStateChanged)
    // The viewer's Windows path as the configuration finds it on disk; the
    // views read it since the configuration itself cannot travel in a QVariant.
    Q_PROPERTY(std::optional<QString> datalogViewerWindowsPath READ datalogViewerWindowsPath NOTIFY derivedStateChanged)
    Q_PROPERTY(bool canCheckHaltechDataNow READ canCheckHaltechDataNow NOTIFY derivedStateChanged)
    // The installation carries the maker's updater tool; without it there
    // are no data checks, and the views say so.
    Q_PROPERTY(bool hasUpdaterTool READ hasUpdaterTool CONSTANT)
    Q_PROPERTY(bool isCurrentlyInstallingDotNet READ isCurrentlyInstallingDotNet NOTIFY derivedStateChanged)

public:
    // Builds every engine (empty members of `engines` get the system's),
    // derives the first state from the settings, "install-metadata.json" and
    // the engine files, and starts one refresh of the workspace's state.
    // Monitors, timers and the start-up task begin with onAppear(). Never
    // fails.
    AppController(EngineConfig config, std::shared_ptr<AppSettings> defaults,
                  std::shared_ptr<PowerSourceProviding> powerSourceProvider, ControllerEngines engines = {},
                  QObject *parent = nullptr);
    // Releases what it holds; stops nothing (shutdownForTermination does).
    ~AppController() override;

    const EngineConfig &config() const { return m_config; }
    std::optional<QString> datalogViewerWindowsPath() const { return m_config.datalogViewerWindowsPath(); }
    const std::shared_ptr<LogStore> &logStore() const { return m_logStore; }

    const ControllerCallback &onNSPDidExit() const { return m_onNSPDidExit; }
    const ControllerCallback &reopenMainWindow() const { return m_reopenMainWindow; }
    Screen screen() const { return m_screen; }
    const QList<SetupStepProgress> &setupSteps() const { return m_setupSteps; }
    bool isSettingUp() const { return m_isSettingUp; }
    bool isCancellingSetup() const { return m_isCancellingSetup; }
    bool showCancelDotNetConfirmation() const { return m_showCancelDotNetConfirmation; }
    const std::optional<QString> &setupError() const { return m_setupError; }
    const std::optional<AppErrorInfo> &setupErrorInfo() const { return m_setupErrorInfo; }
    bool hasCachedInstaller() const { return m_hasCachedInstaller; }
    const std::optional<qint64> &savedPartialDownloadBytes() const { return m_savedPartialDownloadBytes; }
    bool engineReady() const { return m_engineReady; }
    const QStringList &missingEngineComponents() const { return m_missingEngineComponents; }
    const std::optional<QString> &nspVersion() const { return m_nspVersion; }
    bool isNSPRunning() const { return m_isNSPRunning; }
    bool isStartingNSP() const { return m_isStartingNSP; }
    bool nspLaunchTimedOut() const { return m_nspLaunchTimedOut; }
    bool isUSBHelperRunning() const { return m_isUSBHelperRunning; }
    const std::optional<int> &activeBridgePort() const { return m_activeBridgePort; }
    UpdaterServiceState updaterState() const { return m_updaterState; }
    const std::optional<QString> &launchError() const { return m_launchError; }
    const std::optional<AppErrorInfo> &launchErrorInfo() const { return m_launchErrorInfo; }
    const ECUConnectionState &ecuState() const { return m_ecuState; }
    const WiFiECUStatus &wifiStatus() const { return m_wifiStatus; }
    bool isCheckingWiFi() const { return m_isCheckingWiFi; }
    bool showWiFiGuideSheet() const { return m_showWiFiGuideSheet; }
    bool wifiAlwaysExposeAdapter() const { return m_wifiAlwaysExposeAdapter; }
    bool orphanNSPDetected() const { return m_orphanNSPDetected; }
    bool isAdoptedOrphanSession() const { return m_isAdoptedOrphanSession; }
    const std::optional<qint32> &orphanNSPPID() const { return m_orphanNSPPID; }
    bool isKeepAliveRunning() const { return m_isKeepAliveRunning; }
    const HaltechDataState &haltechDataState() const { return m_haltechDataState; }
    const std::optional<QDateTime> &lastHaltechDataCheck() const { return m_lastHaltechDataCheck; }
    PowerSource currentPowerSource() const { return m_currentPowerSource; }
    bool keepHaltechUpdatesReady() const { return m_keepHaltechUpdatesReady; }
    bool hasUpdaterTool() const { return m_hasUpdaterTool; }
    bool updatesOnlyOnPower() const { return m_updatesOnlyOnPower; }
    const FirmwarePrewarmState &firmwarePrewarmState() const { return m_firmwarePrewarmState; }
    const std::optional<QDateTime> &lastFirmwarePrewarm() const { return m_lastFirmwarePrewarm; }
    bool localAuthReady() const { return m_localAuthReady; }
    bool localAuthFailed() const { return m_localAuthFailed; }
    bool fontsAndDisplayReady() const { return m_fontsAndDisplayReady; }
    const std::optional<qint64> &setupLogPixels() const { return m_setupLogPixels; }
    bool dialogPolicyReady() const { return m_dialogPolicyReady; }
    bool isRepairingLocalAuth() const { return m_isRepairingLocalAuth; }
    const std::optional<QString> &localAuthRepairError() const { return m_localAuthRepairError; }
    const std::optional<AppErrorInfo> &localAuthRepairErrorInfo() const { return m_localAuthRepairErrorInfo; }
    const std::optional<BannerNotice> &activeBanner() const { return m_activeBanner; }
    bool showResetConfirmation() const { return m_showResetConfirmation; }
    bool showForceQuitConfirmation() const { return m_showForceQuitConfirmation; }
    bool showMoveToApplicationsPrompt() const { return m_showMoveToApplicationsPrompt; }
    bool isResetting() const { return m_isResetting; }
    bool isBackingUpMaps() const { return m_isBackingUpMaps; }
    const std::optional<QString> &mapsBackupMessage() const { return m_mapsBackupMessage; }
    const std::optional<QUrl> &lastMapsBackupURL() const { return m_lastMapsBackupURL; }
    bool isClosingNSP() const { return m_isClosingNSP; }
    bool closeTimedOut() const { return m_closeTimedOut; }
    const ECUDeviceTracker &ecuTracker() const { return m_ecuTracker; }
    bool usbHelperLost() const { return m_usbHelperLost; }
    bool hasHandledLaunch() const { return m_hasHandledLaunch; }
    quint64 launchRequestID() const { return m_launchRequestID; }
    bool didHandleSessionExit() const { return m_didHandleSessionExit; }
    qint64 relativeTimeTick() const { return m_relativeTimeTick; }

    // Written by the shell and by the views' sheets, alerts and cards.
    void setOnNSPDidExit(const ControllerCallback &value);
    void setReopenMainWindow(const ControllerCallback &value);
    void setShowCancelDotNetConfirmation(bool value);
    void setSetupError(const std::optional<QString> &value);
    void setSetupErrorInfo(const std::optional<AppErrorInfo> &value);
    void setShowWiFiGuideSheet(bool value);
    void setFirmwarePrewarmState(const FirmwarePrewarmState &value);
    void setShowResetConfirmation(bool value);
    void setShowForceQuitConfirmation(bool value);
    void setShowMoveToApplicationsPrompt(bool value);

    bool isAnyNSPSessionActive() const;
    bool canLaunchNSP() const;
    // Why canLaunchNSP is false, for log lines; "screen=<name>" when nothing
    // blocks.
    QString launchBlockedReason() const;
    bool canOpenDatalogViewer() const;
    bool canCheckHaltechDataNow() const;
    bool isCurrentlyInstallingDotNet() const;

    // Life.
    Q_INVOKABLE void onAppear();
    Q_INVOKABLE void shutdownForTermination();
    // Recomputes the fast state, inspects the workspace off the main thread
    // and publishes the result; a later inspection always wins over an
    // earlier one that ends after it.
    QCoro::Task<SetupSnapshot> refreshStateAsync();
    void refreshFastState();

    // The banner and spoken announcements.
    Q_INVOKABLE void showNotice(const QString &message);
    Q_INVOKABLE void showNotice(const QString &message, BannerNoticeKind kind);
    void showNotice(const QString &message, std::optional<BannerNoticeKind> kind);
    Q_INVOKABLE void dismissNotice();
    void announceForVoiceOver(const QString &text);
    // The kind of a notice shown without one.
    static BannerNoticeKind inferNoticeKind(const QString &message);
    void startRelativeTimeTicker();

    // Opening NSP and the ECU connection.
    Q_INVOKABLE void openNSP();
    Q_INVOKABLE void beginWaitingForNSPWindow(double timeoutSeconds);
    Q_INVOKABLE void keepWaitingForNSPWindow();
    Q_INVOKABLE void checkECUWiFiNow();
    Q_INVOKABLE void setWiFiAlwaysExposeAdapter(bool alwaysExpose);
    Q_INVOKABLE void openDatalogViewer();
    Q_INVOKABLE void retryUpdaterService();
    void recomputeECUState();

    // Closing NSP and orphans.
    QCoro::Task<bool> closeNSPGracefully(double waitSeconds, std::optional<qint32> targetOrphanPID);
    Q_INVOKABLE void stopSession();
    Q_INVOKABLE void closeOrphanNSP();
    Q_INVOKABLE void adoptOrphanNSP();
    Q_INVOKABLE void keepWaitingForNSPClose();
    Q_INVOKABLE void stopHaltechUpdateAndClose();
    Q_INVOKABLE void confirmForceQuitNSP();
    Q_INVOKABLE void closeAndRetryNSPStart();

    // Setup, data checks and the reset.
    Q_INVOKABLE void startSetupNow();
    Q_INVOKABLE void requestCancelSetup();
    Q_INVOKABLE void cancelSetup();
    Q_INVOKABLE void retryLocalAuthRepair();
    Q_INVOKABLE void checkHaltechDataNow();
    Q_INVOKABLE void cancelFirmwarePrewarm();
    Q_INVOKABLE void setKeepHaltechUpdatesReady(bool keepReady);
    Q_INVOKABLE void setUpdatesOnlyOnPower(bool onlyOnPower);

    // Maintenance (AppControllerMaintenance.cpp).
    // The support file's summary of the state as it is now.
    Q_INVOKABLE QString buildDiagnosticsSummary() const;
    Q_INVOKABLE void createSupportFile();
    Q_INVOKABLE void backUpMapsFirst();
    Q_INVOKABLE void revealLastMapsBackup();
    Q_INVOKABLE void revealWorkspaceInFinder();
    Q_INVOKABLE void showLogsInFinder();
    Q_INVOKABLE void confirmMoveToApplications();

    Q_INVOKABLE void requestResetWindowsEnvironment();
    Q_INVOKABLE void confirmResetWindowsEnvironment();

    // How long the shutdown waits for the teardown at most.
    static constexpr int kShutdownWaitMs = 4000;
    static constexpr int kInfoBannerMs = 6000;
    static constexpr int kRelativeTimeTickMs = 30'000;
    static constexpr int kWindowPollMs = 500;
    static constexpr double kWindowWaitSeconds = 90;
    static constexpr int kOrphanPollMs = 1000;
    static constexpr double kGracefulCloseSeconds = 20;
    static constexpr double kRetryCloseSeconds = 10;
    static inline const QString kAppLog = QStringLiteral("app.log");
    // Where the support file's banner asks the user to send it: the ECU
    // maker's support, whose site the Help menu opens.
    static inline const QString kSupportAddress = QStringLiteral("support@haltech.com");
    static inline const QString kDeletingPrefix = QStringLiteral(".prefix-deleting-");
    static inline const QString &kSessionInterruptedTitle = AppErrorMapper::kSessionInterruptedTitle;
    static inline const QString kUSBConnectionLost =
        QStringLiteral("USB connection lost. Close Haltech NSP and open it again.");

Q_SIGNALS:
    void onNSPDidExitChanged();
    void reopenMainWindowChanged();
    void screenChanged();
    void setupStepsChanged();
    void isSettingUpChanged();
    void isCancellingSetupChanged();
    void showCancelDotNetConfirmationChanged();
    void setupErrorChanged();
    void setupErrorInfoChanged();
    void hasCachedInstallerChanged();
    void savedPartialDownloadBytesChanged();
    void engineReadyChanged();
    void missingEngineComponentsChanged();
    void nspVersionChanged();
    void isNSPRunningChanged();
    void isStartingNSPChanged();
    void nspLaunchTimedOutChanged();
    void isUSBHelperRunningChanged();
    void activeBridgePortChanged();
    void updaterStateChanged();
    void launchErrorChanged();
    void launchErrorInfoChanged();
    void ecuStateChanged();
    void wifiStatusChanged();
    void isCheckingWiFiChanged();
    void showWiFiGuideSheetChanged();
    void wifiAlwaysExposeAdapterChanged();
    void orphanNSPDetectedChanged();
    void isAdoptedOrphanSessionChanged();
    void orphanNSPPIDChanged();
    void isKeepAliveRunningChanged();
    void haltechDataStateChanged();
    void lastHaltechDataCheckChanged();
    void currentPowerSourceChanged();
    void keepHaltechUpdatesReadyChanged();
    void updatesOnlyOnPowerChanged();
    void firmwarePrewarmStateChanged();
    void lastFirmwarePrewarmChanged();
    void localAuthReadyChanged();
    void localAuthFailedChanged();
    void fontsAndDisplayReadyChanged();
    void setupLogPixelsChanged();
    void dialogPolicyReadyChanged();
    void isRepairingLocalAuthChanged();
    void localAuthRepairErrorChanged();
    void localAuthRepairErrorInfoChanged();
    void activeBannerChanged();
    void showResetConfirmationChanged();
    void showForceQuitConfirmationChanged();
    void showMoveToApplicationsPromptChanged();
    void isResettingChanged();
    void isBackingUpMapsChanged();
    void mapsBackupMessageChanged();
    void lastMapsBackupURLChanged();
    void isClosingNSPChanged();
    void closeTimedOutChanged();
    void ecuTrackerChanged();
    void usbHelperLostChanged();
    void hasHandledLaunchChanged();
    void launchRequestIDChanged();
    void didHandleSessionExitChanged();
    void relativeTimeTickChanged();
    // Any published property changed: the derived gates may read differently.
    void derivedStateChanged();

private:
    friend class AppControllerProbe; // the tests' view of the private state

    void setScreen(Screen value);
    void setSetupSteps(const QList<SetupStepProgress> &value);
    void setIsSettingUp(bool value);
    void setIsCancellingSetup(bool value);
    void setHasCachedInstaller(bool value);
    void setSavedPartialDownloadBytes(const std::optional<qint64> &value);
    void setEngineReady(bool value);
    void setMissingEngineComponents(const QStringList &value);
    void setNspVersion(const std::optional<QString> &value);
    void setIsNSPRunning(bool value);
    void setIsStartingNSP(bool value);
    void setNspLaunchTimedOut(bool value);
    void setIsUSBHelperRunning(bool value);
    void setActiveBridgePort(const std::optional<int> &value);
    void setUpdaterState(UpdaterServiceState value);
    void setLaunchError(const std::optional<QString> &value);
    void setLaunchErrorInfo(const std::optional<AppErrorInfo> &value);
    void setEcuState(const ECUConnectionState &value);
    void setWifiStatus(const WiFiECUStatus &value);
    void setIsCheckingWiFi(bool value);
    void setWifiAlwaysExposeAdapterValue(bool value);
    void setOrphanNSPDetected(bool value);
    void setIsAdoptedOrphanSession(bool value);
    void setOrphanNSPPID(const std::optional<qint32> &value);
    void setIsKeepAliveRunning(bool value);
    void setHaltechDataState(const HaltechDataState &value);
    void setLastHaltechDataCheck(const std::optional<QDateTime> &value);
    void setCurrentPowerSource(PowerSource value);
    void setKeepHaltechUpdatesReadyValue(bool value);
    void setUpdatesOnlyOnPowerValue(bool value);
    void setLastFirmwarePrewarm(const std::optional<QDateTime> &value);
    void setLocalAuthReady(bool value);
    void setLocalAuthFailed(bool value);
    void setFontsAndDisplayReady(bool value);
    void setSetupLogPixels(const std::optional<qint64> &value);
    void setDialogPolicyReady(bool value);
    void setIsRepairingLocalAuth(bool value);
    void setLocalAuthRepairError(const std::optional<QString> &value);
    void setLocalAuthRepairErrorInfo(const std::optional<AppErrorInfo> &value);
    void setActiveBanner(const std::optional<BannerNotice> &value);
    void setIsResetting(bool value);
    void setIsBackingUpMaps(bool value);
    void setMapsBackupMessage(const std::optional<QString> &value);
    void setLastMapsBackupURL(const std::optional<QUrl> &value);
    void setIsClosingNSP(bool value);
    void setCloseTimedOut(bool value);
    void setEcuTracker(const ECUDeviceTracker &value);
    void setUsbHelperLost(bool value);
    void setHasHandledLaunch(bool value);
    void setLaunchRequestID(quint64 value);
    void setDidHandleSessionExit(bool value);
    void setRelativeTimeTick(qint64 value);

    // The change test: an equal value is stored silently, a different one
    // notifies the property's observers.
    template <typename T>
    void publish(T &stored, const T &value, void (AppController::*changed)())
    {
        if (stored == value)
            return;
        stored = value;
        Q_EMIT(this->*changed)();
        Q_EMIT derivedStateChanged();
    }
    // A change in place, which always notifies.
    void notifyChangedInPlace(void (AppController::*changed)());
    // One step's status changed in place: observers of the list hear of it
    // even when the status is what it was.
    void updateSetupStep(SetupStepID id, const SetupStepStatus &status);

    // Construction and refresh (AppController.cpp).
    void loadInstallMetadata();
    void applyOfflineSnapshot(const SetupSnapshot &snapshot, std::optional<bool> hasCachedInstallerOverride,
                              std::optional<qint64> savedPartialBytes, std::optional<QString> nspVersion);
    void applySnapshotToSteps(const SetupSnapshot &snapshot);
    void handlePowerSourceChange(PowerSource source);
    static QCoro::Task<void> runStartup(QPointer<AppController> self, QStringList arguments);
    static void removeStaleWorkspaces(const QString &folder);
    // Deletes a moved-aside workspace; links in it, and the entry itself when
    // it is a link, are unlinked and what they point at is left alone.
    static void removeWorkspaceEntry(const QString &path);
    // The nine steps in order, each pending.
    static QList<SetupStepProgress> pendingSetupSteps();
    bool wineserverBelongsToThisRun() const;
    bool isBusyForShutdown() const;
    void logLine(const QString &message, const QString &file = kAppLog) const;
    // Stores a setting the user changed; when it cannot be saved, a warning
    // banner says so and false tells the setter to keep the stored value.
    bool saveSetting(const QString &key, bool value);
    // Posts `work` to the main thread, where it runs only while the
    // controller exists; safe to call from any thread.
    static void onMainThread(QPointer<AppController> self, std::function<void(AppController &)> work);

    // Opening NSP (AppControllerSession.cpp).
    static QCoro::Task<void> runOpenTask(QPointer<AppController> self, quint64 requestID);
    void handleLaunchFailure(quint64 requestID, const std::exception_ptr &error);
    void handleBridgeDeviceEvent(const BridgeDeviceEvent &event);
    void handleSessionStateEvent(const SessionStateEvent &event);
    static QCoro::Task<void> runWindowWait(QPointer<AppController> self, double timeoutSeconds,
                                           CancellationToken token);
    // A window of NSP's (the launcher's process or one named like NSP).
    std::optional<qint32> findNSPWindow(std::optional<qint32> nspPID) const;
    void cancelWindowWait();
    // The card of a launch that failed; stands in for the error mapper's.
    // The web sites the error cards name: the maker's download host from the
    // configuration, and the program's own site.
    AppErrorSites errorSites() const;

    // Closing and orphans (AppControllerClose.cpp).
    enum class SessionEndPath { gracefulClose, keepWaiting, forceQuit, adoptedOrphanGone, closeAndRetry };
    QCoro::Task<void> resetSession(SessionEndPath path);
    void startOrphanMonitor(qint32 pid);
    static QCoro::Task<void> runOrphanMonitor(QPointer<AppController> self, qint32 pid, CancellationToken token);
    void finalizeNSPExitIfNeeded();
    static QCoro::Task<void> runKeepWaitingForClose(QPointer<AppController> self, std::optional<qint32> orphanPID);
    static QCoro::Task<void> runStopUpdateAndClose(QPointer<AppController> self);
    static QCoro::Task<void> runForceQuit(QPointer<AppController> self, std::optional<qint32> orphanPID);
    static QCoro::Task<void> runCloseAndRetry(QPointer<AppController> self);
    // Alive: an id of at least 1 that a null signal reaches, or may not reach
    // only for want of permission.
    static bool isProcessAlive(qint32 pid);

    // Setup and the workspace update (AppControllerSetup.cpp).
    QCoro::Task<void> runPrefixRepair(bool autoOpenAfterward);
    QCoro::Task<void> runSetupFlow(bool autoOpenAfterward);
    static QCoro::Task<void> runSetupTask(AppController *self, std::shared_ptr<WorkspaceSetup> setup,
                                          CancellationToken token, bool autoOpenAfterward);
    // What follows a finished setup when NSP is not opened at once.
    void startBackgroundWorkAfterSetup(bool autoOpenAfterward);
    // Re-reads the saved download and ends the run's flags and bar.
    std::optional<qint64> endUnfinishedSetup();
    void updateSetupProgress();

    // The workspace reset (AppControllerReset.cpp).
    static QCoro::Task<void> runWorkspaceReset(AppController *self);

    // Maintenance (AppControllerMaintenance.cpp).
    static QCoro::Task<void> runSupportFile(QPointer<AppController> self, QString summary);
    static QCoro::Task<void> runMapsBackupTask(QPointer<AppController> self, MapsBackupLocations locations);

    // Data checks, the power rule and the pre-warm (AppControllerBackground.cpp).
    // One pre-warm run as the controller follows it: once its final state has
    // landed, or a cancel was asked for, its late progress reports are stale.
    struct PrewarmRun {
        bool ended = false;
        bool cancelled = false;
        bool completed = false;
    };
    void startBackgroundUpdaterIfEnabled(bool triggerImmediateCheck);
    void startFirmwarePrewarm(bool isFirstRun);
    void evaluatePowerPolicyChange();
    void triggerScheduledCheckIfAllowed();
    void reschedulePeriodicChecks();
    // Holds the controller weakly; each event is applied on the main thread.
    BackgroundUpdaterEventHandler makeBackgroundEventHandler();
    void applyBackgroundEvent(const BackgroundUpdaterEvent &event);
    // The data state to publish for one the updater reports.
    HaltechDataState shownDataState(const HaltechDataState &reported) const;
    void startDataCheck();
    void finishFirmwarePrewarm(PrewarmRun &run, const FirmwarePrewarmState &outcome);
    static QCoro::Task<void> runKeepAliveStart(QPointer<AppController> self, bool triggerImmediateCheck);
    static QCoro::Task<void> runDataCheck(QPointer<AppController> self);
    static QCoro::Task<void> runScheduleLoop(QPointer<AppController> self, std::shared_ptr<Clock> clock,
                                             CancellationToken token);
    static QCoro::Task<void> runKeepReadyOff(QPointer<AppController> self, bool killWineserver);
    static QCoro::Task<void> runPowerPause(QPointer<AppController> self, std::optional<QDateTime> lastChecked);
    static QCoro::Task<void> runFirmwarePrewarm(QPointer<AppController> self, bool isFirstRun,
                                                std::shared_ptr<PrewarmRun> run);
    static QCoro::Task<void> runPrewarmCancel(QPointer<AppController> self,
                                              std::vector<std::shared_ptr<PrewarmRun>> cancelled);

    EngineConfig m_config;
    std::shared_ptr<AppSettings> m_defaults;
    std::shared_ptr<LogStore> m_logStore;
    ControllerEngines m_engines;
    std::unique_ptr<SetupEngine> m_setupEngine;
    std::unique_ptr<PowerSourceMonitor> m_powerMonitor;
    std::unique_ptr<CompletionNotifier> m_completionNotifier;

    ControllerCallback m_onNSPDidExit;
    ControllerCallback m_reopenMainWindow;
    Screen m_screen = Screen::setup;
    QList<SetupStepProgress> m_setupSteps;
    bool m_isSettingUp = false;
    bool m_isCancellingSetup = false;
    bool m_showCancelDotNetConfirmation = false;
    std::optional<QString> m_setupError;
    std::optional<AppErrorInfo> m_setupErrorInfo;
    bool m_hasCachedInstaller = false;
    std::optional<qint64> m_savedPartialDownloadBytes;
    bool m_engineReady = false;
    QStringList m_missingEngineComponents;
    std::optional<QString> m_nspVersion;
    bool m_isNSPRunning = false;
    bool m_isStartingNSP = false;
    bool m_nspLaunchTimedOut = false;
    bool m_isUSBHelperRunning = false;
    std::optional<int> m_activeBridgePort;
    UpdaterServiceState m_updaterState = UpdaterServiceState::notInstalled;
    std::optional<QString> m_launchError;
    std::optional<AppErrorInfo> m_launchErrorInfo;
    ECUConnectionState m_ecuState = ECUConnectionState{ECUConnectionState::NSPClosed{}};
    WiFiECUStatus m_wifiStatus;
    bool m_isCheckingWiFi = false;
    bool m_showWiFiGuideSheet = false;
    bool m_wifiAlwaysExposeAdapter = false;
    bool m_orphanNSPDetected = false;
    bool m_isAdoptedOrphanSession = false;
    std::optional<qint32> m_orphanNSPPID;
    bool m_isKeepAliveRunning = false;
    HaltechDataState m_haltechDataState = HaltechDataState::idle(std::nullopt);
    std::optional<QDateTime> m_lastHaltechDataCheck;
    PowerSource m_currentPowerSource = PowerSource::ac;
    bool m_keepHaltechUpdatesReady = true;
    bool m_updatesOnlyOnPower = false;
    // Read once: the installation does not change while the program runs.
    bool m_hasUpdaterTool = true;
    FirmwarePrewarmState m_firmwarePrewarmState;
    std::optional<QDateTime> m_lastFirmwarePrewarm;
    bool m_localAuthReady = false;
    bool m_localAuthFailed = false;
    bool m_fontsAndDisplayReady = false;
    std::optional<qint64> m_setupLogPixels;
    bool m_dialogPolicyReady = false;
    bool m_isRepairingLocalAuth = false;
    std::optional<QString> m_localAuthRepairError;
    std::optional<AppErrorInfo> m_localAuthRepairErrorInfo;
    std::optional<BannerNotice> m_activeBanner;
    bool m_showResetConfirmation = false;
    bool m_showForceQuitConfirmation = false;
    bool m_showMoveToApplicationsPrompt = false;
    bool m_isResetting = false;
    bool m_isBackingUpMaps = false;
    std::optional<QString> m_mapsBackupMessage;
    std::optional<QUrl> m_lastMapsBackupURL;
    bool m_isClosingNSP = false;
    bool m_closeTimedOut = false;
    ECUDeviceTracker m_ecuTracker;
    bool m_usbHelperLost = false;
    bool m_hasHandledLaunch = false;
    quint64 m_launchRequestID = 0;
    bool m_didHandleSessionExit = false;
    qint64 m_relativeTimeTick = 0;

    // The task handles: each timer or loop is ended by cancelling its token.
    std::optional<CancellationToken> m_setupTask;
    std::optional<CancellationToken> m_noticeTask;
    std::optional<CancellationToken> m_updateScheduleTask;
    std::optional<CancellationToken> m_relativeTimeRefreshTask;
    std::optional<CancellationToken> m_windowWaitTask;
    std::optional<CancellationToken> m_orphanMonitorTask;
    // The pre-warm runs started and not yet ended.
    std::vector<std::shared_ptr<PrewarmRun>> m_prewarmRuns;
    // Numbers the refreshes, so that only the latest inspection publishes.
    quint64 m_refreshGeneration = 0;
    quint64 m_publishedRefreshGeneration = 0;
};

Q_DECLARE_METATYPE(Screen)
Q_DECLARE_METATYPE(BannerNoticeKind)
