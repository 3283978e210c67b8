// The maintenance actions of the menus, the settings and the reset sheet:
// the support file, the file-manager reveals, the maps backup and the move
// to the applications folder. The work itself lies in the Maintenance
// pieces; here it meets the controller's state, banner and announcements.

#include "Controller/AppController.h"

#include "Controller/MaintenanceActions.h"
#include "Controller/MaintenanceSummary.h"
#include "Foundation/Errors.h"
#include "Foundation/AppLocations.h"
#include "Foundation/DesktopTexts.h"
#include "Foundation/FileRevealer.h"

#include <QDir>

namespace {

BannerNoticeKind bannerKind(MaintenanceNoticeKind kind)
{
    switch (kind) {
    case MaintenanceNoticeKind::info: return BannerNoticeKind::info;
    case MaintenanceNoticeKind::warning: return BannerNoticeKind::warning;
    case MaintenanceNoticeKind::error: return BannerNoticeKind::error;
    }
    return BannerNoticeKind::error;
}

} // namespace

QString AppController::buildDiagnosticsSummary() const
{
    DiagnosticsSummaryValues values;
    values.now = m_engines.clock->wallNow();
    values.osVersion = operatingSystemVersion();
    values.engineSource = engineSourceName(m_config.engineSource());
    values.wineRoot = m_config.wineRoot();
    values.linkwellBinary = m_config.linkwellBinary();
    values.prefixDirectory = m_config.prefixDirectory();
    values.engineReady = m_engineReady;
    values.localAuthReady = m_localAuthReady;
    values.localAuthFailed = m_localAuthFailed;
    values.fontsAndDisplayReady = m_fontsAndDisplayReady;
    values.dialogPolicyReady = m_dialogPolicyReady;
    values.gnutlsPriorityFile = m_config.gnutlsPriorityFile();
    values.missingEngineComponents = m_missingEngineComponents;
    values.nspVersion = m_nspVersion;
    values.isNSPRunning = m_isNSPRunning;
    values.isStartingNSP = m_isStartingNSP;
    values.isClosingNSP = m_isClosingNSP;
    values.orphanNSPDetected = m_orphanNSPDetected;
    values.ecuState = m_ecuState;
    values.isUSBHelperRunning = m_isUSBHelperRunning;
    values.activeBridgePort = m_activeBridgePort;
    values.updaterState = m_updaterState;
    values.isKeepAliveRunning = m_isKeepAliveRunning;
    values.keepHaltechUpdatesReady = m_keepHaltechUpdatesReady;
    values.updatesOnlyOnPower = m_updatesOnlyOnPower;
    values.currentPowerSource = m_currentPowerSource;
    values.haltechDataState = m_haltechDataState;
    values.firmwarePrewarmState = m_firmwarePrewarmState;
    values.lastFirmwarePrewarm = m_lastFirmwarePrewarm;
    values.wifiDiagnosticsLines = m_engines.wifi->diagnosticsLines();
    return ::buildDiagnosticsSummary(values);
}

void AppController::createSupportFile()
{
    // The summary is the state at the moment of asking, not when the
    // archive is done.
    auto task = runSupportFile(QPointer<AppController>(this), buildDiagnosticsSummary());
    Q_UNUSED(task);
}

QCoro::Task<void> AppController::runSupportFile(QPointer<AppController> self, QString summary)
{
    auto making = Maintenance::createSupportFile(self->m_logStore, std::move(summary), self->m_engines.fileRevealer,
                                                 kSupportAddress);
    const SupportFileOutcome outcome = co_await std::move(making);
    if (!self)
        co_return;
    self->showNotice(outcome.message, bannerKind(outcome.kind));
}

void AppController::showLogsInFinder()
{
    Maintenance::showLogsInFinder(m_config, *m_engines.fileRevealer);
}

void AppController::revealWorkspaceInFinder()
{
    Maintenance::revealWorkspaceInFinder(m_config, *m_engines.fileRevealer);
}

void AppController::backUpMapsFirst()
{
    if (m_isBackingUpMaps || m_isResetting)
        return;
    setIsBackingUpMaps(true);
    setMapsBackupMessage(std::nullopt);
    setLastMapsBackupURL(std::nullopt);
    MapsBackupLocations locations{AppLocations::documentsDirectory(), m_config.prefixDirectory(), QDir::tempPath()};
    auto task = runMapsBackupTask(QPointer<AppController>(this), std::move(locations));
    Q_UNUSED(task);
}

QCoro::Task<void> AppController::runMapsBackupTask(QPointer<AppController> self, MapsBackupLocations locations)
{
    // The copy and the zip run on the thread pool; only the outcome comes
    // back here, where the published state is written.
    auto backup = runMapsBackup(std::move(locations), self->m_logStore);
    const MapsBackupOutcome outcome = co_await std::move(backup);
    if (!self)
        co_return;
    if (outcome.archive)
        self->setLastMapsBackupURL(QUrl::fromLocalFile(*outcome.archive));
    self->setIsBackingUpMaps(false);
    self->setMapsBackupMessage(outcome.message);
    // The reset sheet shows the message itself; a banner behind it would
    // only repeat it.
    if (self->m_showResetConfirmation)
        self->announceForVoiceOver(outcome.message);
    else
        self->showNotice(outcome.message, bannerKind(outcome.kind));
}

void AppController::revealLastMapsBackup()
{
    const std::optional<QString> archive =
        m_lastMapsBackupURL ? std::optional<QString>(m_lastMapsBackupURL->toLocalFile()) : std::nullopt;
    Maintenance::revealLastMapsBackup(archive, *m_engines.fileRevealer);
}

void AppController::confirmMoveToApplications()
{
    setShowMoveToApplicationsPrompt(false);
    try {
        m_engines.moveToApplications();
    } catch (...) {
        showNotice(DesktopTexts::kMoveToApplicationsFailed + userDescription(std::current_exception()),
                   BannerNoticeKind::error);
        return;
    }
    // The move waits for this process to end before it copies anything.
    m_engines.terminateApplication();
}
