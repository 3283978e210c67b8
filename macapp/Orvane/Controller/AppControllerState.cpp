// The setters of the published and private observable properties: each runs
// the change test (AppController::publish), so an equal value notifies nobody.

#include "Controller/AppController.h"

void AppController::setOnNSPDidExit(const ControllerCallback &value)
{
    // Stored before the signals, so a slot that reads the property finds the new callback.
    m_onNSPDidExit = value;
    // A callback has no equality: every assignment counts as a change.
    Q_EMIT onNSPDidExitChanged();
    // This setter bypasses publish, so the signal for the derived state has to be raised by hand
    // as well.
    Q_EMIT derivedStateChanged();
}

// Works like setOnNSPDidExit: store first, then raise both signals, even when the same callback is
// set again.
void AppController::setReopenMainWindow(const ControllerCallback &value)
{
    m_reopenMainWindow = value;
    // A callback has no equality: every assignment counts as a change.
    Q_EMIT reopenMainWindowChanged();
    Q_EMIT derivedStateChanged();
}

// runSetupFlow moves to the setup screen at once, while runSetupTask waits for the state refresh
// before it moves to the ready screen.
void AppController::setScreen(Screen value)
{
    publish(m_screen, value, &AppController::screenChanged);
}

// The list is compared as a whole, so one changed step is enough to notify.
void AppController::setSetupSteps(const QList<SetupStepProgress> &value)
{
    publish(m_setupSteps, value, &AppController::setupStepsChanged);
}

// Marks the whole run, including the clean-up after a cancellation. Step reports test it before
// they draw progress.
void AppController::setIsSettingUp(bool value)
{
    publish(m_isSettingUp, value, &AppController::isSettingUpChanged);
}

// Up from the accepted cancel request until the run has ended. While it is up, startSetupNow and
// cancelSetup both return early.
void AppController::setIsCancellingSetup(bool value)
{
    publish(m_isCancellingSetup, value, &AppController::isCancellingSetupChanged);
}

void AppController::setShowCancelDotNetConfirmation(bool value)
{
    publish(m_showCancelDotNetConfirmation, value, &AppController::showCancelDotNetConfirmationChanged);
}

void AppController::setSetupError(const std::optional<QString> &value)
{
    publish(m_setupError, value, &AppController::setupErrorChanged);
}

// Goes together with setSetupError: the card carries title and action, the other only the message.
// Change or clear both, or the two will tell different stories.
void AppController::setSetupErrorInfo(const std::optional<AppErrorInfo> &value)
{
    publish(m_setupErrorInfo, value, &AppController::setupErrorInfoChanged);
}

void AppController::setHasCachedInstaller(bool value)
{
    publish(m_hasCachedInstaller, value, &AppController::hasCachedInstallerChanged);
}

// An empty value and 0 are different here, so a change from one to the other notifies.
void AppController::setSavedPartialDownloadBytes(const std::optional<qint64> &value)
{
    publish(m_savedPartialDownloadBytes, value, &AppController::savedPartialDownloadBytesChanged);
}

// Background work after setup or repair starts only while this is true.
void AppController::setEngineReady(bool value)
{
    publish(m_engineReady, value, &AppController::engineReadyChanged);
}

void AppController::setMissingEngineComponents(const QStringList &value)
{
    publish(m_missingEngineComponents, value, &AppController::missingEngineComponentsChanged);
}

void AppController::setNspVersion(const std::optional<QString> &value)
{
    publish(m_nspVersion, value, &AppController::nspVersionChanged);
}

// handleSessionStateEvent detects start and exit by comparing against the old value, so it has to
// read the member before it calls this.
void AppController::setIsNSPRunning(bool value)
{
    publish(m_isNSPRunning, value, &AppController::isNSPRunningChanged);
}

// Up from the open request until the window is found or the launch ends. Lowering it also ends the
// window wait and stops a launch that has not yet reached the session.
void AppController::setIsStartingNSP(bool value)
{
    publish(m_isStartingNSP, value, &AppController::isStartingNSPChanged);
}

// Tells that the window is late, not that the launch failed: the start flag stays up and the
// polling goes on.
void AppController::setNspLaunchTimedOut(bool value)
{
    publish(m_nspLaunchTimedOut, value, &AppController::nspLaunchTimedOutChanged);
}

void AppController::setIsUSBHelperRunning(bool value)
{
    publish(m_isUSBHelperRunning, value, &AppController::isUSBHelperRunningChanged);
}

// Empty means that no bridge port is in use, as after a failed launch.
void AppController::setActiveBridgePort(const std::optional<int> &value)
{
    publish(m_activeBridgePort, value, &AppController::activeBridgePortChanged);
}

void AppController::setUpdaterState(UpdaterServiceState value)
{
    publish(m_updaterState, value, &AppController::updaterStateChanged);
}

void AppController::setLaunchError(const std::optional<QString> &value)
{
    publish(m_launchError, value, &AppController::launchErrorChanged);
}

// Goes together with setLaunchError, as the setup pair does. openNSP clears both before a new
// launch.
void AppController::setLaunchErrorInfo(const std::optional<AppErrorInfo> &value)
{
    publish(m_launchErrorInfo, value, &AppController::launchErrorInfoChanged);
}

// The state is derived, so a value set here lasts only until the next recomputeECUState. For a
// lasting change, alter what that method reads.
void AppController::setEcuState(const ECUConnectionState &value)
{
    publish(m_ecuState, value, &AppController::ecuStateChanged);
}

// recomputeECUState reads this status, but the setter does not call it.
void AppController::setWifiStatus(const WiFiECUStatus &value)
{
    publish(m_wifiStatus, value, &AppController::wifiStatusChanged);
}

void AppController::setIsCheckingWiFi(bool value)
{
    publish(m_isCheckingWiFi, value, &AppController::isCheckingWiFiChanged);
}

void AppController::setShowWiFiGuideSheet(bool value)
{
    publish(m_showWiFiGuideSheet, value, &AppController::showWiFiGuideSheetChanged);
}

// Changes the property alone. setWiFiAlwaysExposeAdapter is the one that also saves the setting
// and passes it to the Wi-Fi engine.
void AppController::setWifiAlwaysExposeAdapterValue(bool value)
{
    publish(m_wifiAlwaysExposeAdapter, value, &AppController::wifiAlwaysExposeAdapterChanged);
}

// While this is true openNSP refuses to start, so a second NSP is not launched beside the one
// found.
void AppController::setOrphanNSPDetected(bool value)
{
    publish(m_orphanNSPDetected, value, &AppController::orphanNSPDetectedChanged);
}

// Turns a running session with no known device into StatusUnavailable instead of NotConnected.
// openNSP lowers it, since a session it starts is not an adopted one.
void AppController::setIsAdoptedOrphanSession(bool value)
{
    publish(m_isAdoptedOrphanSession, value, &AppController::isAdoptedOrphanSessionChanged);
}

void AppController::setOrphanNSPPID(const std::optional<qint32> &value)
{
    publish(m_orphanNSPPID, value, &AppController::orphanNSPPIDChanged);
}

void AppController::setIsKeepAliveRunning(bool value)
{
    publish(m_isKeepAliveRunning, value, &AppController::isKeepAliveRunningChanged);
}

// The deferred state carries the time of the last check, so that time is not lost while NSP has
// priority.
void AppController::setHaltechDataState(const HaltechDataState &value)
{
    publish(m_haltechDataState, value, &AppController::haltechDataStateChanged);
}

void AppController::setLastHaltechDataCheck(const std::optional<QDateTime> &value)
{
    publish(m_lastHaltechDataCheck, value, &AppController::lastHaltechDataCheckChanged);
}

void AppController::setCurrentPowerSource(PowerSource value)
{
    publish(m_currentPowerSource, value, &AppController::currentPowerSourceChanged);
}

// runOpenTask reads this at launch and hands it to the session; the setter itself does not reach a
// session already running.
void AppController::setKeepHaltechUpdatesReadyValue(bool value)
{
    publish(m_keepHaltechUpdatesReady, value, &AppController::keepHaltechUpdatesReadyChanged);
}

void AppController::setUpdatesOnlyOnPowerValue(bool value)
{
    publish(m_updatesOnlyOnPower, value, &AppController::updatesOnlyOnPowerChanged);
}

// A default-constructed value ends the running state, which is how runOpenTask resets it after the
// cancel.
void AppController::setFirmwarePrewarmState(const FirmwarePrewarmState &value)
{
    publish(m_firmwarePrewarmState, value, &AppController::firmwarePrewarmStateChanged);
}

void AppController::setLastFirmwarePrewarm(const std::optional<QDateTime> &value)
{
    publish(m_lastFirmwarePrewarm, value, &AppController::lastFirmwarePrewarmChanged);
}

// One of three flags, with those for fonts and display and for the dialog policy, that
// runPrefixRepair logs before it starts.
void AppController::setLocalAuthReady(bool value)
{
    publish(m_localAuthReady, value, &AppController::localAuthReadyChanged);
}

void AppController::setLocalAuthFailed(bool value)
{
    publish(m_localAuthFailed, value, &AppController::localAuthFailedChanged);
}

void AppController::setFontsAndDisplayReady(bool value)
{
    publish(m_fontsAndDisplayReady, value, &AppController::fontsAndDisplayReadyChanged);
}

void AppController::setSetupLogPixels(const std::optional<qint64> &value)
{
    publish(m_setupLogPixels, value, &AppController::setupLogPixelsChanged);
}

void AppController::setDialogPolicyReady(bool value)
{
    publish(m_dialogPolicyReady, value, &AppController::dialogPolicyReadyChanged);
}

// Keeps retryLocalAuthRepair from starting a second repair while one is under way.
void AppController::setIsRepairingLocalAuth(bool value)
{
    publish(m_isRepairingLocalAuth, value, &AppController::isRepairingLocalAuthChanged);
}

void AppController::setLocalAuthRepairError(const std::optional<QString> &value)
{
    publish(m_localAuthRepairError, value, &AppController::localAuthRepairErrorChanged);
}

// Cleared with its message at the start of each repair, so an old failure is not shown beside a
// new attempt.
void AppController::setLocalAuthRepairErrorInfo(const std::optional<AppErrorInfo> &value)
{
    publish(m_localAuthRepairErrorInfo, value, &AppController::localAuthRepairErrorInfoChanged);
}

// There is room for one notice, so a new one replaces the one before it.
void AppController::setActiveBanner(const std::optional<BannerNotice> &value)
{
    publish(m_activeBanner, value, &AppController::activeBannerChanged);
}

void AppController::setShowResetConfirmation(bool value)
{
    publish(m_showResetConfirmation, value, &AppController::showResetConfirmationChanged);
}

void AppController::setShowForceQuitConfirmation(bool value)
{
    publish(m_showForceQuitConfirmation, value, &AppController::showForceQuitConfirmationChanged);
}

void AppController::setShowMoveToApplicationsPrompt(bool value)
{
    publish(m_showMoveToApplicationsPrompt, value, &AppController::showMoveToApplicationsPromptChanged);
}

void AppController::setIsResetting(bool value)
{
    publish(m_isResetting, value, &AppController::isResettingChanged);
}

void AppController::setIsBackingUpMaps(bool value)
{
    publish(m_isBackingUpMaps, value, &AppController::isBackingUpMapsChanged);
}

void AppController::setMapsBackupMessage(const std::optional<QString> &value)
{
    publish(m_mapsBackupMessage, value, &AppController::mapsBackupMessageChanged);
}

void AppController::setLastMapsBackupURL(const std::optional<QUrl> &value)
{
    publish(m_lastMapsBackupURL, value, &AppController::lastMapsBackupURLChanged);
}

// Blocks openNSP until the close is over; the exit seen in handleSessionStateEvent lowers it.
void AppController::setIsClosingNSP(bool value)
{
    publish(m_isClosingNSP, value, &AppController::isClosingNSPChanged);
}

void AppController::setCloseTimedOut(bool value)
{
    publish(m_closeTimedOut, value, &AppController::closeTimedOutChanged);
}

// For replacing the whole tracker. A tracker changed in place would be compared with itself and
// found equal, so handleBridgeDeviceEvent raises the signal another way.
void AppController::setEcuTracker(const ECUDeviceTracker &value)
{
    publish(m_ecuTracker, value, &AppController::ecuTrackerChanged);
}

// Outranks the tracked state while NSP runs, but takes effect only with the next
// recomputeECUState, so call that after the change.
void AppController::setUsbHelperLost(bool value)
{
    publish(m_usbHelperLost, value, &AppController::usbHelperLostChanged);
}

void AppController::setHasHandledLaunch(bool value)
{
    publish(m_hasHandledLaunch, value, &AppController::hasHandledLaunchChanged);
}

// The number must only grow. If an earlier one came back, a task left over from that launch would
// take itself for the current one.
void AppController::setLaunchRequestID(quint64 value)
{
    publish(m_launchRequestID, value, &AppController::launchRequestIDChanged);
}

// Lowered by openNSP, so each new session starts with its exit not yet handled.
void AppController::setDidHandleSessionExit(bool value)
{
    publish(m_didHandleSessionExit, value, &AppController::didHandleSessionExitChanged);
}

// Only a value that differs from the last one notifies, so each tick must change it.
void AppController::setRelativeTimeTick(qint64 value)
{
    publish(m_relativeTimeTick, value, &AppController::relativeTimeTickChanged);
}
