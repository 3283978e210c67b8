/*
 * Models bindable state and a call log for view tests without doing any real work. A test writes a
 * property through its setter; a changed value is stored and signalled, the views read it again,
 * and the gates are recomputed from what is stored. In the other direction the views call the
 * actions, whose names go into one ordered log that calls() counts. Actions that are only logged
 * leave the state alone, so the test moves it on through the setters. The graceful close is the
 * one asynchronous path and needs finishClose() to end.
 */
#pragma once
// A stand-in for the application controller with the names the views bind
// to: every property a test sets notifies like the real one, every action
// the shell calls is counted (and, where the controller's own rule is plain,
// followed), and the graceful close waits until the test settles it.

#include "Controller/AppErrorInfo.h"
#include "Foundation/UpdaterServiceState.h"
#include "Session/ECUConnectionState.h"
#include "Setup/SetupStepModel.h"
#include "Updates/FirmwarePrewarmState.h"
#include "Updates/HaltechDataState.h"
#include "Views/Shell/ShellControllerLink.h"
#include "WiFi/WiFiECUStatus.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include <functional>
#include <map>
#include <optional>

// The properties come in three groups, for the shell, the settings window and the screens, each
// with its own accessors, signals and fields. moc reads Q_PROPERTY anywhere in the class body, so
// the later groups are not private although they stand under a private section.
class FakeAppController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isNSPRunning READ isNSPRunning WRITE setIsNSPRunning NOTIFY isNSPRunningChanged)
    Q_PROPERTY(bool isStartingNSP READ isStartingNSP WRITE setIsStartingNSP NOTIFY isStartingNSPChanged)
    Q_PROPERTY(bool isClosingNSP READ isClosingNSP WRITE setIsClosingNSP NOTIFY isClosingNSPChanged)
    Q_PROPERTY(bool orphanNSPDetected READ orphanNSPDetected WRITE setOrphanNSPDetected NOTIFY orphanNSPDetectedChanged)
    Q_PROPERTY(bool isResetting READ isResetting WRITE setIsResetting NOTIFY isResettingChanged)
    Q_PROPERTY(bool isRepairingLocalAuth READ isRepairingLocalAuth WRITE setIsRepairingLocalAuth NOTIFY isRepairingLocalAuthChanged)
    Q_PROPERTY(bool engineReady READ engineReady WRITE setEngineReady NOTIFY engineReadyChanged)
    Q_PROPERTY(bool hasDatalogViewer READ hasDatalogViewer WRITE setHasDatalogViewer NOTIFY hasDatalogViewerChanged)
    Q_PROPERTY(bool hasUpdaterTool READ hasUpdaterTool WRITE setHasUpdaterTool NOTIFY hasUpdaterToolChanged)
    Q_PROPERTY(bool isPrewarmRunning READ isPrewarmRunning WRITE setIsPrewarmRunning NOTIFY isPrewarmRunningChanged)
    Q_PROPERTY(bool isBackingUpMaps READ isBackingUpMaps WRITE setIsBackingUpMaps NOTIFY isBackingUpMapsChanged)
    Q_PROPERTY(bool showForceQuitConfirmation READ showForceQuitConfirmation WRITE setShowForceQuitConfirmation NOTIFY showForceQuitConfirmationChanged)
    Q_PROPERTY(bool showCancelDotNetConfirmation READ showCancelDotNetConfirmation WRITE setShowCancelDotNetConfirmation NOTIFY showCancelDotNetConfirmationChanged)
    Q_PROPERTY(bool showMoveToApplicationsPrompt READ showMoveToApplicationsPrompt WRITE setShowMoveToApplicationsPrompt NOTIFY showMoveToApplicationsPromptChanged)
    Q_PROPERTY(bool showResetConfirmation READ showResetConfirmation WRITE setShowResetConfirmation NOTIFY showResetConfirmationChanged)
    // "setup" or "ready".
    Q_PROPERTY(QString screen READ screen WRITE setScreen NOTIFY screenChanged)
    Q_PROPERTY(HaltechDataState haltechDataState READ haltechDataState WRITE setHaltechDataState NOTIFY haltechDataStateChanged)
    // {message, kind} or invalid for none.
    Q_PROPERTY(QVariant activeBanner READ activeBanner NOTIFY activeBannerChanged)
    Q_PROPERTY(std::optional<QString> mapsBackupMessage READ mapsBackupMessage WRITE setMapsBackupMessage NOTIFY mapsBackupMessageChanged)
    Q_PROPERTY(std::optional<QUrl> lastMapsBackupURL READ lastMapsBackupURL WRITE setLastMapsBackupURL NOTIFY lastMapsBackupURLChanged)
    Q_PROPERTY(bool isAnyNSPSessionActive READ isAnyNSPSessionActive NOTIFY derivedStateChanged)
    Q_PROPERTY(bool canLaunchNSP READ canLaunchNSP NOTIFY derivedStateChanged)
    Q_PROPERTY(bool canOpenDatalogViewer READ canOpenDatalogViewer NOTIFY derivedStateChanged)
    Q_PROPERTY(bool canCheckHaltechDataNow READ canCheckHaltechDataNow NOTIFY derivedStateChanged)

public:
    // A parent, if given, deletes this object with itself, and the guarded pointers in the
    // callbacks of link() turn null then.
    explicit FakeAppController(QObject *parent = nullptr);

    bool isNSPRunning() const { return m_isNSPRunning; }
    // The setters built on setFlag emit two signals for a change, the property's own and then
    // derivedStateChanged. Going from false to false emits neither.
    void setIsNSPRunning(bool value) { setFlag(m_isNSPRunning, value, &FakeAppController::isNSPRunningChanged); }
    bool isStartingNSP() const { return m_isStartingNSP; }
    // Starting, closing, running and orphaned each count as a session by themselves. Nothing here
    // keeps them exclusive, so a test may set several at once.
    void setIsStartingNSP(bool value) { setFlag(m_isStartingNSP, value, &FakeAppController::isStartingNSPChanged); }
    bool isClosingNSP() const { return m_isClosingNSP; }
    // closeNSPGracefully also writes this flag: true before it waits, false after it is settled.
    void setIsClosingNSP(bool value) { setFlag(m_isClosingNSP, value, &FakeAppController::isClosingNSPChanged); }
    bool orphanNSPDetected() const { return m_orphanNSPDetected; }
    // An orphan closes the launch gate and the update check even when isNSPRunning is false.
    void setOrphanNSPDetected(bool value) { setFlag(m_orphanNSPDetected, value, &FakeAppController::orphanNSPDetectedChanged); }
    bool isResetting() const { return m_isResetting; }
    // A reset closes the launch, viewer and update gates and reduces
    // requestResetWindowsEnvironment to its log entry, but it does not count as a session.
    void setIsResetting(bool value) { setFlag(m_isResetting, value, &FakeAppController::isResettingChanged); }
    bool isRepairingLocalAuth() const { return m_isRepairingLocalAuth; }
    // Closes the same three gates as a reset, yet does not hold back a reset request.
    void setIsRepairingLocalAuth(bool value) { setFlag(m_isRepairingLocalAuth, value, &FakeAppController::isRepairingLocalAuthChanged); }
    bool engineReady() const { return m_engineReady; }
    // All three of the "can" gates need it and it starts false, so a fresh object refuses the
    // launch, the viewer and the update check.
    void setEngineReady(bool value) { setFlag(m_engineReady, value, &FakeAppController::engineReadyChanged); }
    bool hasDatalogViewer() const { return m_hasDatalogViewer; }
    // Read by canOpenDatalogViewer alone; launching NSP does not depend on the viewer.
    void setHasDatalogViewer(bool value) { setFlag(m_hasDatalogViewer, value, &FakeAppController::hasDatalogViewerChanged); }
    bool hasUpdaterTool() const { return m_hasUpdaterTool; }
    void setHasUpdaterTool(bool value) { setFlag(m_hasUpdaterTool, value, &FakeAppController::hasUpdaterToolChanged); }
    bool isPrewarmRunning() const { return m_isPrewarmRunning; }
    // Only the update check reads it. It is not tied to firmwarePrewarmState, so a test that shows
    // a running prewarm with the check disabled sets both.
    void setIsPrewarmRunning(bool value) { setFlag(m_isPrewarmRunning, value, &FakeAppController::isPrewarmRunningChanged); }
    bool isBackingUpMaps() const { return m_isBackingUpMaps; }
    // No gate reads it, but while it is true confirmResetWindowsEnvironment leaves the reset
    // prompt up.
    void setIsBackingUpMaps(bool value) { setFlag(m_isBackingUpMaps, value, &FakeAppController::isBackingUpMapsChanged); }
    bool showForceQuitConfirmation() const { return m_showForceQuitConfirmation; }
    // Has to be true before confirmForceQuitNSP does more than log its name; that call then lowers
    // it.
    void setShowForceQuitConfirmation(bool value) { setFlag(m_showForceQuitConfirmation, value, &FakeAppController::showForceQuitConfirmationChanged); }
    bool showCancelDotNetConfirmation() const { return m_showCancelDotNetConfirmation; }
    // cancelSetup lowers it. requestCancelSetup is only logged and does not raise it, so the test
    // does.
    void setShowCancelDotNetConfirmation(bool value) { setFlag(m_showCancelDotNetConfirmation, value, &FakeAppController::showCancelDotNetConfirmationChanged); }
    bool showMoveToApplicationsPrompt() const { return m_showMoveToApplicationsPrompt; }
    void setShowMoveToApplicationsPrompt(bool value) { setFlag(m_showMoveToApplicationsPrompt, value, &FakeAppController::showMoveToApplicationsPromptChanged); }
    bool showResetConfirmation() const { return m_showResetConfirmation; }
    // requestResetWindowsEnvironment raises it and confirmResetWindowsEnvironment lowers it; a
    // test can also set it directly to show the prompt without a request.
    void setShowResetConfirmation(bool value) { setFlag(m_showResetConfirmation, value, &FakeAppController::showResetConfirmationChanged); }

    const QString &screen() const { return m_screen; }
    // Any string is stored without a check, but canCheckHaltechDataNow asks for exactly "ready".
    void setScreen(const QString &value);
    const HaltechDataState &haltechDataState() const { return m_haltechDataState; }
    // The overload that takes a name ends in this one, so both compare, store and notify in the
    // same way.
    void setHaltechDataState(const HaltechDataState &value);
    // A payload-free case by name: "checking", "downloading", "startingService"; else idle.
    void setHaltechDataState(const QString &caseName);
    // Built from m_banner on each read, so the caller holds a copy that later notices do not
    // change.
    QVariant activeBanner() const;
    const std::optional<QString> &mapsBackupMessage() const { return m_mapsBackupMessage; }
    // This setter and setLastMapsBackupURL emit only their own signals, as no gate depends on the
    // backup's result. Nullopt and an empty string are different values, so changing from one to
    // the other notifies.
    void setMapsBackupMessage(const std::optional<QString> &value);
    const std::optional<QUrl> &lastMapsBackupURL() const { return m_lastMapsBackupURL; }
    void setLastMapsBackupURL(const std::optional<QUrl> &value);

    // The controller's computed gates.
    bool isAnyNSPSessionActive() const;
    // On a fresh object, setting engineReady alone makes it true; setting orphanNSPDetected as
    // well makes it false again.
    bool canLaunchNSP() const;
    // Reads no session flag, so the viewer stays available while NSP runs.
    bool canOpenDatalogViewer() const;
    bool canCheckHaltechDataNow() const;

    // The shell's calls, counted by name ("openNSP", "onAppear", ...).
    int calls(const QString &name) const;
    // Names in call order, refused calls included. Nothing clears the list, so a test that wants
    // the calls of one step compares the counts before and after it.
    const QStringList &callLog() const { return m_callLog; }

    // Logged only: canLaunchNSP is not consulted and isStartingNSP is not set, so the test plays
    // NSP's start through the setters.
    Q_INVOKABLE void openNSP() { record("openNSP"); }
    Q_INVOKABLE void stopSession() { record("stopSession"); }
    Q_INVOKABLE void openDatalogViewer() { record("openDatalogViewer"); }
    Q_INVOKABLE void checkHaltechDataNow() { record("checkHaltechDataNow"); }
    Q_INVOKABLE void showLogsInFinder() { record("showLogsInFinder"); }
    Q_INVOKABLE void createSupportFile() { record("createSupportFile"); }
    Q_INVOKABLE void requestResetWindowsEnvironment();
    Q_INVOKABLE void confirmResetWindowsEnvironment();
    // Does not set isBackingUpMaps; a test that needs a running backup sets that flag itself.
    Q_INVOKABLE void backUpMapsFirst() { record("backUpMapsFirst"); }
    Q_INVOKABLE void revealLastMapsBackup() { record("revealLastMapsBackup"); }
    Q_INVOKABLE void confirmForceQuitNSP();
    Q_INVOKABLE void cancelSetup();
    Q_INVOKABLE void confirmMoveToApplications();
    // Notifies even when no banner is up, since the banner is not compared first.
    Q_INVOKABLE void dismissNotice();

    // The controller's showNotice without its timer: the banner stays, and
    // its text is spoken to accessibility, as the real one does.
    void showNotice(const QString &message, const QString &kind);
    // The text of every notice in order, repeats included. Dismissing the banner removes nothing
    // here, while the banner itself holds only the latest notice.
    QStringList announcements;
    void onAppear() { record("onAppear"); }
    void shutdownForTermination() { record("shutdownForTermination"); }

    // The graceful close: pending until finishClose() settles it.
    QCoro::Task<bool> closeNSPGracefully();
    // True from the call of closeNSPGracefully until finishClose takes the callback out. It is
    // worth checking before settling, because finishClose does nothing when no close waits.
    bool isCloseWaiting() const { return bool(m_settleClose); }
    // `closed` becomes the task's result. With true both isClosingNSP and isNSPRunning drop; with
    // false only isClosingNSP does.
    void finishClose(bool closed);

    // The shell sets it through the link. Nothing in this class calls it, setIsNSPRunning(false)
    // included, so a test that plays NSP's exit calls it too.
    std::function<void()> onNSPDidExit;
    // May stay empty; requestResetWindowsEnvironment tests it before calling it.
    std::function<void()> reopenMainWindow;

    // The link the shell is built with.
    ShellControllerLink link();

Q_SIGNALS:
    void isNSPRunningChanged();
    void isStartingNSPChanged();
    void isClosingNSPChanged();
    void orphanNSPDetectedChanged();
    void isResettingChanged();
    void isRepairingLocalAuthChanged();
    void engineReadyChanged();
    void hasDatalogViewerChanged();
    void hasUpdaterToolChanged();
    void isPrewarmRunningChanged();
    void isBackingUpMapsChanged();
    void showForceQuitConfirmationChanged();
    void showCancelDotNetConfirmationChanged();
    void showMoveToApplicationsPromptChanged();
    void showResetConfirmationChanged();
    void screenChanged();
    void haltechDataStateChanged();
    void activeBannerChanged();
    void mapsBackupMessageChanged();
    void lastMapsBackupURLChanged();
    // Shared by the computed gates. It is emitted whether or not a gate's result differs, so a
    // listener may read the same values again.
    void derivedStateChanged();
    // isClosingNSP and isCloseWaiting() are already true when this is emitted, so a slot can check
    // either of them.
    void closeRequested();
    // Ends the wait in closeNSPGracefully. If two closes wait at once, one emission reaches both.
    void closeSettled(bool closed);

private:
    // Appends without looking for duplicates, which is what lets calls() count repeats.
    void record(const QString &name) { m_callLog.append(name); }
    void setFlag(bool &stored, bool value, void (FakeAppController::*changed)());

    bool m_isNSPRunning = false;
    bool m_isStartingNSP = false;
    bool m_isClosingNSP = false;
    bool m_orphanNSPDetected = false;
    bool m_isResetting = false;
    bool m_isRepairingLocalAuth = false;
    bool m_engineReady = false;
    bool m_hasDatalogViewer = false;
    // The one flag in this group that starts true, so a test of a missing updater tool has to
    // clear it.
    bool m_hasUpdaterTool = true;
    bool m_isPrewarmRunning = false;
    bool m_isBackingUpMaps = false;
    bool m_showForceQuitConfirmation = false;
    bool m_showCancelDotNetConfirmation = false;
    bool m_showMoveToApplicationsPrompt = false;
    bool m_showResetConfirmation = false;

    // Keeps canCheckHaltechDataNow false until a test moves the screen on, even with the engine
    // ready.
    QString m_screen = QStringLiteral("setup");
    HaltechDataState m_haltechDataState;
    // Empty means no banner. showNotice replaces the whole map, so nothing of an earlier notice is
    // left in it.
    std::optional<QVariantMap> m_banner;
    std::optional<QString> m_mapsBackupMessage;
    std::optional<QUrl> m_lastMapsBackupURL;
    QStringList m_callLog;
    // Non-empty exactly while a close waits. It holds only the guarded emit of closeSettled, not
    // the coroutine, so clearing it without calling it would leave the task waiting.
    std::function<void(bool)> m_settleClose;
    // What the settings window reads, with the controller's own types. The
    // three options are published only through their setter operations.
    Q_PROPERTY(std::optional<QString> nspVersion READ nspVersion WRITE setNspVersion NOTIFY nspVersionChanged)
    Q_PROPERTY(UpdaterServiceState updaterState READ updaterState WRITE setUpdaterState NOTIFY updaterStateChanged)
    Q_PROPERTY(WiFiECUStatus wifiStatus READ wifiStatus WRITE setWifiStatus NOTIFY wifiStatusChanged)
    Q_PROPERTY(bool isKeepAliveRunning READ isKeepAliveRunning WRITE setIsKeepAliveRunning NOTIFY isKeepAliveRunningChanged)
    Q_PROPERTY(bool isUSBHelperRunning READ isUSBHelperRunning WRITE setIsUSBHelperRunning NOTIFY isUSBHelperRunningChanged)
    Q_PROPERTY(bool localAuthReady READ localAuthReady WRITE setLocalAuthReady NOTIFY localAuthReadyChanged)
    Q_PROPERTY(bool fontsAndDisplayReady READ fontsAndDisplayReady WRITE setFontsAndDisplayReady NOTIFY fontsAndDisplayReadyChanged)
    Q_PROPERTY(std::optional<qint64> setupLogPixels READ setupLogPixels WRITE setSetupLogPixels NOTIFY setupLogPixelsChanged)
    Q_PROPERTY(bool dialogPolicyReady READ dialogPolicyReady WRITE setDialogPolicyReady NOTIFY dialogPolicyReadyChanged)
    Q_PROPERTY(bool isCheckingWiFi READ isCheckingWiFi WRITE setIsCheckingWiFi NOTIFY isCheckingWiFiChanged)
    Q_PROPERTY(bool keepHaltechUpdatesReady READ keepHaltechUpdatesReady NOTIFY keepHaltechUpdatesReadyChanged)
    Q_PROPERTY(bool updatesOnlyOnPower READ updatesOnlyOnPower NOTIFY updatesOnlyOnPowerChanged)
    Q_PROPERTY(bool wifiAlwaysExposeAdapter READ wifiAlwaysExposeAdapter NOTIFY wifiAlwaysExposeAdapterChanged)
    Q_PROPERTY(qint64 relativeTimeTick READ relativeTimeTick WRITE setRelativeTimeTick NOTIFY relativeTimeTickChanged)

public:
    const std::optional<QString> &nspVersion() const { return m_nspVersion; }
    // This setter, setUpdaterState and setWifiStatus emit only their own signals, because no gate
    // reads these values.
    void setNspVersion(const std::optional<QString> &value);
    UpdaterServiceState updaterState() const { return m_updaterState; }
    void setUpdaterState(UpdaterServiceState value);
    const WiFiECUStatus &wifiStatus() const { return m_wifiStatus; }
    void setWifiStatus(const WiFiECUStatus &value);
    bool isKeepAliveRunning() const { return m_isKeepAliveRunning; }
    // The settings flags go through setFlag too, so they also emit derivedStateChanged although no
    // gate reads them. A test that counts that signal sees these changes as well.
    void setIsKeepAliveRunning(bool value) { setFlag(m_isKeepAliveRunning, value, &FakeAppController::isKeepAliveRunningChanged); }
    bool isUSBHelperRunning() const { return m_isUSBHelperRunning; }
    void setIsUSBHelperRunning(bool value) { setFlag(m_isUSBHelperRunning, value, &FakeAppController::isUSBHelperRunningChanged); }
    bool localAuthReady() const { return m_localAuthReady; }
    void setLocalAuthReady(bool value) { setFlag(m_localAuthReady, value, &FakeAppController::localAuthReadyChanged); }
    bool fontsAndDisplayReady() const { return m_fontsAndDisplayReady; }
    void setFontsAndDisplayReady(bool value) { setFlag(m_fontsAndDisplayReady, value, &FakeAppController::fontsAndDisplayReadyChanged); }
    const std::optional<qint64> &setupLogPixels() const { return m_setupLogPixels; }
    // Written out because setFlag takes only bools. Nullopt and 0 compare as different, so going
    // from one to the other notifies.
    void setSetupLogPixels(const std::optional<qint64> &value)
    {
        if (m_setupLogPixels == value)
            return;
        m_setupLogPixels = value;
        Q_EMIT setupLogPixelsChanged();
    }
    bool dialogPolicyReady() const { return m_dialogPolicyReady; }
    void setDialogPolicyReady(bool value) { setFlag(m_dialogPolicyReady, value, &FakeAppController::dialogPolicyReadyChanged); }
    bool isCheckingWiFi() const { return m_isCheckingWiFi; }
    void setIsCheckingWiFi(bool value) { setFlag(m_isCheckingWiFi, value, &FakeAppController::isCheckingWiFiChanged); }
    bool keepHaltechUpdatesReady() const { return m_keepHaltechUpdatesReady; }
    bool updatesOnlyOnPower() const { return m_updatesOnlyOnPower; }
    bool wifiAlwaysExposeAdapter() const { return m_wifiAlwaysExposeAdapter; }
    qint64 relativeTimeTick() const { return m_relativeTimeTick; }
    // Silent for an equal value, whereas tickRelativeTime adds one and notifies on each call.
    void setRelativeTimeTick(qint64 value);
    // The controller's 30-second tick.
    void tickRelativeTime();

    // The setter operations, counted; they publish the value like the
    // controller's unless `settersPublish` is false.
    Q_INVOKABLE void setKeepHaltechUpdatesReady(bool value);
    // Logged even when the value is the current one, because the comparison comes later, in
    // setFlag.
    Q_INVOKABLE void setUpdatesOnlyOnPower(bool value);
    Q_INVOKABLE void setWiFiAlwaysExposeAdapter(bool value);
    // Does not set isCheckingWiFi; the test sets that flag to show a check in progress.
    Q_INVOKABLE void checkECUWiFiNow() { record(QStringLiteral("checkECUWiFiNow")); }
    Q_INVOKABLE void revealWorkspaceInFinder() { record(QStringLiteral("revealWorkspaceInFinder")); }
    // Set it to false to play a controller that does not take the change: the call is logged, the
    // property keeps its old value and no signal is emitted.
    bool settersPublish = true;

Q_SIGNALS:
    void nspVersionChanged();
    void updaterStateChanged();
    void wifiStatusChanged();
    void isKeepAliveRunningChanged();
    void isUSBHelperRunningChanged();
    void localAuthReadyChanged();
    void fontsAndDisplayReadyChanged();
    void setupLogPixelsChanged();
    void dialogPolicyReadyChanged();
    void isCheckingWiFiChanged();
    void keepHaltechUpdatesReadyChanged();
    void updatesOnlyOnPowerChanged();
    void wifiAlwaysExposeAdapterChanged();
    void relativeTimeTickChanged();

private:
    // Records the setter's call and, when allowed, publishes the value.
    void callSetter(const QString &name, bool &stored, bool value, void (FakeAppController::*changed)());

    std::optional<QString> m_nspVersion;
    UpdaterServiceState m_updaterState = UpdaterServiceState::unknown;
    WiFiECUStatus m_wifiStatus;
    bool m_isKeepAliveRunning = false;
    bool m_isUSBHelperRunning = false;
    bool m_localAuthReady = false;
    bool m_fontsAndDisplayReady = false;
    std::optional<qint64> m_setupLogPixels;
    bool m_dialogPolicyReady = false;
    bool m_isCheckingWiFi = false;
    // Starts true, so setKeepHaltechUpdatesReady(true) on a fresh object is logged but emits
    // nothing. A test of the signal has to write false first.
    bool m_keepHaltechUpdatesReady = true;
    bool m_updatesOnlyOnPower = false;
    bool m_wifiAlwaysExposeAdapter = false;
    qint64 m_relativeTimeTick = 0;

    // The setup and ready screens' state, with the real controller's types.
    Q_PROPERTY(bool isSettingUp READ isSettingUp WRITE setIsSettingUp NOTIFY screenStateChanged)
    Q_PROPERTY(bool isCancellingSetup READ isCancellingSetup WRITE setIsCancellingSetup NOTIFY screenStateChanged)
    Q_PROPERTY(QList<SetupStepProgress> setupSteps READ setupSteps WRITE setSetupSteps NOTIFY screenStateChanged)
    Q_PROPERTY(std::optional<QString> setupError READ setupError WRITE setSetupError NOTIFY screenStateChanged)
    Q_PROPERTY(std::optional<AppErrorInfo> setupErrorInfo READ setupErrorInfo WRITE setSetupErrorInfo NOTIFY screenStateChanged)
    Q_PROPERTY(std::optional<qint64> savedPartialDownloadBytes READ savedPartialDownloadBytes WRITE setSavedPartialDownloadBytes NOTIFY screenStateChanged)
    Q_PROPERTY(bool hasCachedInstaller READ hasCachedInstaller WRITE setHasCachedInstaller NOTIFY screenStateChanged)
    Q_PROPERTY(QStringList missingEngineComponents READ missingEngineComponents WRITE setMissingEngineComponents NOTIFY screenStateChanged)
    Q_PROPERTY(bool nspLaunchTimedOut READ nspLaunchTimedOut WRITE setNspLaunchTimedOut NOTIFY screenStateChanged)
    Q_PROPERTY(bool closeTimedOut READ closeTimedOut WRITE setCloseTimedOut NOTIFY screenStateChanged)
    Q_PROPERTY(ECUConnectionState ecuState READ ecuState WRITE setEcuState NOTIFY screenStateChanged)
    Q_PROPERTY(std::optional<AppErrorInfo> launchErrorInfo READ launchErrorInfo WRITE setLaunchErrorInfo NOTIFY screenStateChanged)
    Q_PROPERTY(std::optional<AppErrorInfo> localAuthRepairErrorInfo READ localAuthRepairErrorInfo WRITE setLocalAuthRepairErrorInfo NOTIFY screenStateChanged)
    Q_PROPERTY(FirmwarePrewarmState firmwarePrewarmState READ firmwarePrewarmState WRITE setFirmwarePrewarmState NOTIFY firmwarePrewarmStateChanged)
    Q_PROPERTY(bool showWiFiGuideSheet READ showWiFiGuideSheet WRITE setShowWiFiGuideSheet NOTIFY showWiFiGuideSheetChanged)
    // What the real controller's configuration says of the Datalog Viewer.
    Q_PROPERTY(std::optional<QString> datalogViewerWindowsPath READ datalogViewerWindowsPath WRITE setDatalogViewerWindowsPath NOTIFY screenStateChanged)

public:
    bool isSettingUp() const { return m_isSettingUp; }
    // Setters built on setScreenValue emit screenStateChanged, which several properties share, so
    // a change to one makes bindings on the others read again.
    void setIsSettingUp(bool value) { setScreenValue(m_isSettingUp, value); }
    bool isCancellingSetup() const { return m_isCancellingSetup; }
    void setIsCancellingSetup(bool value) { setScreenValue(m_isCancellingSetup, value); }
    const QList<SetupStepProgress> &setupSteps() const { return m_setupSteps; }
    // The list is compared and replaced as a whole, so a test moves one step on by setting a new
    // list.
    void setSetupSteps(const QList<SetupStepProgress> &value) { setScreenValue(m_setupSteps, value); }
    const std::optional<QString> &setupError() const { return m_setupError; }
    // Counts its writes, so it is defined apart from the one-line setters. It leaves
    // setupErrorInfo as it was; a test that needs both sets both.
    void setSetupError(const std::optional<QString> &value);
    const std::optional<AppErrorInfo> &setupErrorInfo() const { return m_setupErrorInfo; }
    void setSetupErrorInfo(const std::optional<AppErrorInfo> &value);
    const std::optional<qint64> &savedPartialDownloadBytes() const { return m_savedPartialDownloadBytes; }
    void setSavedPartialDownloadBytes(const std::optional<qint64> &value) { setScreenValue(m_savedPartialDownloadBytes, value); }
    bool hasCachedInstaller() const { return m_hasCachedInstaller; }
    void setHasCachedInstaller(bool value) { setScreenValue(m_hasCachedInstaller, value); }
    const QStringList &missingEngineComponents() const { return m_missingEngineComponents; }
    void setMissingEngineComponents(const QStringList &value) { setScreenValue(m_missingEngineComponents, value); }
    bool nspLaunchTimedOut() const { return m_nspLaunchTimedOut; }
    void setNspLaunchTimedOut(bool value) { setScreenValue(m_nspLaunchTimedOut, value); }
    bool closeTimedOut() const { return m_closeTimedOut; }
    // closeNSPGracefully has no timer and does not touch this flag, so a test sets it to show a
    // close that timed out.
    void setCloseTimedOut(bool value) { setScreenValue(m_closeTimedOut, value); }
    const ECUConnectionState &ecuState() const { return m_ecuState; }
    // Independent of isNSPRunning; a test that needs the two to agree sets both.
    void setEcuState(const ECUConnectionState &value) { setScreenValue(m_ecuState, value); }
    const std::optional<AppErrorInfo> &launchErrorInfo() const { return m_launchErrorInfo; }
    void setLaunchErrorInfo(const std::optional<AppErrorInfo> &value) { setScreenValue(m_launchErrorInfo, value); }
    const std::optional<AppErrorInfo> &localAuthRepairErrorInfo() const { return m_localAuthRepairErrorInfo; }
    void setLocalAuthRepairErrorInfo(const std::optional<AppErrorInfo> &value) { setScreenValue(m_localAuthRepairErrorInfo, value); }
    const FirmwarePrewarmState &firmwarePrewarmState() const { return m_firmwarePrewarmState; }
    // Emits its own signal in place of screenStateChanged, so bindings on the other screen
    // properties are not read again, and then derivedStateChanged.
    void setFirmwarePrewarmState(const FirmwarePrewarmState &value);
    bool showWiFiGuideSheet() const { return m_showWiFiGuideSheet; }
    // The only setter in the screens' group that does not emit derivedStateChanged, since no gate
    // reads the sheet.
    void setShowWiFiGuideSheet(bool value);
    const std::optional<QString> &datalogViewerWindowsPath() const { return m_datalogViewerWindowsPath; }
    void setDatalogViewerWindowsPath(const std::optional<QString> &value) { setScreenValue(m_datalogViewerWindowsPath, value); }

    // The screens' calls, counted like the shell's.
    Q_INVOKABLE void startSetupNow() { record(QStringLiteral("startSetupNow")); }
    Q_INVOKABLE void requestCancelSetup() { record(QStringLiteral("requestCancelSetup")); }
    Q_INVOKABLE void adoptOrphanNSP() { record(QStringLiteral("adoptOrphanNSP")); }
    // Leaves orphanNSPDetected set, so the launch gate stays closed until the test clears the
    // flag.
    Q_INVOKABLE void closeOrphanNSP() { record(QStringLiteral("closeOrphanNSP")); }
    Q_INVOKABLE void keepWaitingForNSPClose() { record(QStringLiteral("keepWaitingForNSPClose")); }
    Q_INVOKABLE void stopHaltechUpdateAndClose() { record(QStringLiteral("stopHaltechUpdateAndClose")); }
    Q_INVOKABLE void keepWaitingForNSPWindow() { record(QStringLiteral("keepWaitingForNSPWindow")); }
    // Neither clears nspLaunchTimedOut nor starts a close, so the screen keeps its timed-out state
    // until the test changes it.
    Q_INVOKABLE void closeAndRetryNSPStart() { record(QStringLiteral("closeAndRetryNSPStart")); }
    Q_INVOKABLE void cancelFirmwarePrewarm() { record(QStringLiteral("cancelFirmwarePrewarm")); }
    Q_INVOKABLE void retryLocalAuthRepair() { record(QStringLiteral("retryLocalAuthRepair")); }
    Q_INVOKABLE void retryUpdaterService() { record(QStringLiteral("retryUpdaterService")); }

    // How often each written property notified.
    int setupErrorWrites = 0;
    // Goes up by one per setter call, equal values included, so a redundant write shows here
    // although no signal is emitted. Nothing in the class resets it.
    int setupErrorInfoWrites = 0;
    int firmwarePrewarmStateWrites = 0;
    int showWiFiGuideSheetWrites = 0;

Q_SIGNALS:
    void screenStateChanged();
    void firmwarePrewarmStateChanged();
    void showWiFiGuideSheetChanged();

private:
    // T is deduced from both arguments, so they must have the same type, and that type needs
    // operator== and copy assignment. The value is stored before the signals go out, so slots read
    // the new state.
    template <typename T>
    void setScreenValue(T &stored, const T &value)
    {
        if (stored == value)
            return;
        stored = value;
        Q_EMIT screenStateChanged();
        Q_EMIT derivedStateChanged();
    }

    bool m_isSettingUp = false;
    bool m_isCancellingSetup = false;
    QList<SetupStepProgress> m_setupSteps;
    std::optional<QString> m_setupError;
    std::optional<AppErrorInfo> m_setupErrorInfo;
    std::optional<qint64> m_savedPartialDownloadBytes;
    bool m_hasCachedInstaller = false;
    QStringList m_missingEngineComponents;
    bool m_nspLaunchTimedOut = false;
    bool m_closeTimedOut = false;
    // Given its case explicitly, so a fresh object shows NSP as closed, in line with
    // m_isNSPRunning being false.
    ECUConnectionState m_ecuState{ECUConnectionState::NSPClosed{}};
    std::optional<AppErrorInfo> m_launchErrorInfo;
    std::optional<AppErrorInfo> m_localAuthRepairErrorInfo;
    FirmwarePrewarmState m_firmwarePrewarmState;
    bool m_showWiFiGuideSheet = false;
    // Starts empty and is not derived from m_hasDatalogViewer, so a test can have a viewer without
    // a path, or a path while the gate is closed.
    std::optional<QString> m_datalogViewerWindowsPath;
};
