/*
 * Keeps the state the views read and logs the actions they call. A setter that finds a new value
 * stores it first and then emits, so a slot that reads the property back sees the new value. The
 * gates are computed from the stored state on each read. Actions are logged before their guards,
 * so a refused call still counts. A graceful close spans two calls: closeNSPGracefully suspends,
 * and finishClose emits the signal that resumes it.
 */
#include "support/FakeAppController.h"

#include <QCoroSignal>
#include <QPointer>

FakeAppController::FakeAppController(QObject *parent)
    : QObject(parent)
{
}

// Shared by the bool setters: `changed` is the property's own signal, passed as a member pointer,
// and derivedStateChanged follows it even for a flag no gate reads. Writing the current value
// emits nothing.
void FakeAppController::setFlag(bool &stored, bool value, void (FakeAppController::*changed)())
{
    if (stored == value)
        return;
    stored = value;
    Q_EMIT(this->*changed)();
    Q_EMIT derivedStateChanged();
}

void FakeAppController::setScreen(const QString &value)
{
    if (m_screen == value)
        return;
    m_screen = value;
    Q_EMIT screenChanged();
}

void FakeAppController::setHaltechDataState(const QString &caseName)
{
    // A name that matches no case, a misspelt one included, gives idle rather than an error.
    if (caseName == QLatin1String("checking"))
        setHaltechDataState(HaltechDataState::checking(std::nullopt));
    else if (caseName == QLatin1String("downloading"))
        setHaltechDataState(HaltechDataState(HaltechDataState::Downloading{}));
    else if (caseName == QLatin1String("startingService"))
        setHaltechDataState(HaltechDataState::startingService());
    else
        setHaltechDataState(HaltechDataState::idle(std::nullopt));
}

void FakeAppController::setHaltechDataState(const HaltechDataState &value)
{
    if (m_haltechDataState == value)
        return;
    m_haltechDataState = value;
    Q_EMIT haltechDataStateChanged();
    Q_EMIT derivedStateChanged();
}

QVariant FakeAppController::activeBanner() const
{
    return m_banner ? QVariant(*m_banner) : QVariant();
}

void FakeAppController::setMapsBackupMessage(const std::optional<QString> &value)
{
    if (m_mapsBackupMessage == value)
        return;
    m_mapsBackupMessage = value;
    Q_EMIT mapsBackupMessageChanged();
}

void FakeAppController::setLastMapsBackupURL(const std::optional<QUrl> &value)
{
    if (m_lastMapsBackupURL == value)
        return;
    m_lastMapsBackupURL = value;
    Q_EMIT lastMapsBackupURLChanged();
}

bool FakeAppController::isAnyNSPSessionActive() const
{
    return m_isNSPRunning || m_isStartingNSP || m_isClosingNSP || m_orphanNSPDetected;
}

bool FakeAppController::canLaunchNSP() const
{
    // The session flags tested here one by one are the same four that isAnyNSPSessionActive joins,
    // so a new session flag belongs in both.
    return m_engineReady && !m_isResetting && !m_isRepairingLocalAuth && !m_isStartingNSP && !m_isClosingNSP
           && !m_isNSPRunning && !m_orphanNSPDetected;
}

bool FakeAppController::canOpenDatalogViewer() const
{
    return m_engineReady && !m_isResetting && !m_isRepairingLocalAuth && m_hasDatalogViewer;
}

bool FakeAppController::canCheckHaltechDataNow() const
{
    // False with the initial flags. It turns true once the engine is ready and the screen is
    // "ready", provided the data state is not busy.
    return m_hasUpdaterTool && m_screen == QLatin1String("ready") && m_engineReady && !m_isResetting
           && !m_isRepairingLocalAuth && !m_isPrewarmRunning && !isAnyNSPSessionActive()
           && !m_haltechDataState.isBusy();
}

int FakeAppController::calls(const QString &name) const
{
    return int(m_callLog.count(name));
}

void FakeAppController::requestResetWindowsEnvironment()
{
    record(QStringLiteral("requestResetWindowsEnvironment"));
    if (isAnyNSPSessionActive() || m_isResetting)
        return;
    // The window comes first, so the prompt is raised after the callback has run.
    if (reopenMainWindow)
        reopenMainWindow();
    setShowResetConfirmation(true);
}

void FakeAppController::confirmResetWindowsEnvironment()
{
    record(QStringLiteral("confirmResetWindowsEnvironment"));
    // During a backup the prompt stays up, so the confirmation can be given again later. Accepting
    // it only lowers the prompt; isResetting is left for the test to set.
    if (m_isBackingUpMaps)
        return;
    setShowResetConfirmation(false);
}

void FakeAppController::confirmForceQuitNSP()
{
    // Like the controller, only while its prompt is up.
    record(QStringLiteral("confirmForceQuitNSP"));
    if (!m_showForceQuitConfirmation)
        return;
    // A second entry marks an accepted confirmation: with the prompt up one call logs two names,
    // without it only the first.
    record(QStringLiteral("forceQuit"));
    setShowForceQuitConfirmation(false);
}

void FakeAppController::cancelSetup()
{
    record(QStringLiteral("cancelSetup"));
    setShowCancelDotNetConfirmation(false);
}

void FakeAppController::confirmMoveToApplications()
{
    record(QStringLiteral("confirmMoveToApplications"));
    setShowMoveToApplicationsPrompt(false);
}

void FakeAppController::dismissNotice()
{
    record(QStringLiteral("dismissNotice"));
    m_banner.reset();
    Q_EMIT activeBannerChanged();
}

void FakeAppController::showNotice(const QString &message, const QString &kind)
{
    record(QStringLiteral("showNotice"));
    announcements.append(message);
    m_banner = QVariantMap{{QStringLiteral("message"), message}, {QStringLiteral("kind"), kind}};
    Q_EMIT activeBannerChanged();
}

QCoro::Task<bool> FakeAppController::closeNSPGracefully()
{
    record(QStringLiteral("closeNSPGracefully"));
    const QPointer<FakeAppController> self(this);
    // Set before closeRequested goes out, so a listener already finds isCloseWaiting() true.
    m_settleClose = [self](bool closed) {
        if (self)
            Q_EMIT self->closeSettled(closed);
    };
    setIsClosingNSP(true);
    Q_EMIT closeRequested();
    // The signal's argument becomes the result. finishClose has to run after this wait has begun:
    // a settle made directly in a closeRequested slot would emit closeSettled before anything
    // awaits it.
    const bool closed = co_await qCoro(this, &FakeAppController::closeSettled);
    // The object may have been destroyed during the wait. After a failed close isNSPRunning keeps
    // its value, so a running session still counts as active.
    if (self) {
        self->setIsClosingNSP(false);
        if (closed)
            self->setIsNSPRunning(false);
    }
    co_return closed;
}

void FakeAppController::finishClose(bool closed)
{
    // Taken out and cleared before the call, so code resumed by the signal sees no close waiting
    // and a second finishClose does nothing. The explicit null matters because a moved-from
    // std::function has an unspecified value.
    auto settle = std::move(m_settleClose);
    m_settleClose = nullptr;
    if (settle)
        settle(closed);
}

ShellControllerLink FakeAppController::link()
{
    // QPointer turns null when the controller is destroyed, which makes a late call to one of the
    // void callbacks a no-op.
    const QPointer<FakeAppController> self(this);
    ShellControllerLink link;
    link.object = this;
    link.onAppear = [self] {
        if (self)
            self->onAppear();
    };
    link.shutdownForTermination = [self] {
        if (self)
            self->shutdownForTermination();
    };
    link.closeNSPGracefully = [self]() -> QCoro::Task<bool> { return self->closeNSPGracefully(); };
    link.showNotice = [self](const QString &message, const QString &kind) {
        if (self)
            self->showNotice(message, kind);
    };
    link.setOnNSPDidExit = [self](std::function<void()> callback) {
        if (self)
            self->onNSPDidExit = std::move(callback);
    };
    link.setReopenMainWindow = [self](std::function<void()> callback) {
        if (self)
            self->reopenMainWindow = std::move(callback);
    };
    return link;
}

void FakeAppController::setNspVersion(const std::optional<QString> &value)
{
    if (m_nspVersion == value)
        return;
    m_nspVersion = value;
    Q_EMIT nspVersionChanged();
}

void FakeAppController::setUpdaterState(UpdaterServiceState value)
{
    if (m_updaterState == value)
        return;
    m_updaterState = value;
    Q_EMIT updaterStateChanged();
}

void FakeAppController::setWifiStatus(const WiFiECUStatus &value)
{
    if (m_wifiStatus == value)
        return;
    m_wifiStatus = value;
    Q_EMIT wifiStatusChanged();
}

void FakeAppController::tickRelativeTime()
{
    ++m_relativeTimeTick;
    Q_EMIT relativeTimeTickChanged();
}

void FakeAppController::callSetter(const QString &name, bool &stored, bool value,
                                   void (FakeAppController::*changed)())
{
    record(name);
    if (settersPublish)
        setFlag(stored, value, changed);
}

void FakeAppController::setKeepHaltechUpdatesReady(bool value)
{
    callSetter(QStringLiteral("setKeepHaltechUpdatesReady"), m_keepHaltechUpdatesReady, value,
               &FakeAppController::keepHaltechUpdatesReadyChanged);
}

void FakeAppController::setUpdatesOnlyOnPower(bool value)
{
    callSetter(QStringLiteral("setUpdatesOnlyOnPower"), m_updatesOnlyOnPower, value,
               &FakeAppController::updatesOnlyOnPowerChanged);
}

void FakeAppController::setWiFiAlwaysExposeAdapter(bool value)
{
    callSetter(QStringLiteral("setWiFiAlwaysExposeAdapter"), m_wifiAlwaysExposeAdapter, value,
               &FakeAppController::wifiAlwaysExposeAdapterChanged);
}

void FakeAppController::setRelativeTimeTick(qint64 value)
{
    if (m_relativeTimeTick == value)
        return;
    m_relativeTimeTick = value;
    Q_EMIT relativeTimeTickChanged();
}

void FakeAppController::setSetupError(const std::optional<QString> &value)
{
    // Counted before the comparison: writing nullopt twice to an empty error gives two writes and
    // no signal.
    ++setupErrorWrites;
    setScreenValue(m_setupError, value);
}

void FakeAppController::setSetupErrorInfo(const std::optional<AppErrorInfo> &value)
{
    ++setupErrorInfoWrites;
    setScreenValue(m_setupErrorInfo, value);
}

void FakeAppController::setFirmwarePrewarmState(const FirmwarePrewarmState &value)
{
    ++firmwarePrewarmStateWrites;
    if (m_firmwarePrewarmState == value)
        return;
    m_firmwarePrewarmState = value;
    Q_EMIT firmwarePrewarmStateChanged();
    Q_EMIT derivedStateChanged();
}

void FakeAppController::setShowWiFiGuideSheet(bool value)
{
    ++showWiFiGuideSheetWrites;
    if (m_showWiFiGuideSheet == value)
        return;
    m_showWiFiGuideSheet = value;
    Q_EMIT showWiFiGuideSheetChanged();
}
