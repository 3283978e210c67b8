// The workspace reset: everything in the workspace stopped, the folder moved
// aside and deleted in the background, the install record trimmed and the
// controller back at a fresh setup.

#include "Controller/AppController.h"

#include "Foundation/BackgroundWork.h"
#include "Foundation/Errors.h"
#include "Foundation/InstallMetadata.h"
#include "Foundation/LogStore.h"

#include <QCoro/QCoroSignal>
#include <QDir>
#include <QFileInfo>
#include <QThreadPool>
#include <QUuid>

#include <cerrno>
#include <cstdio>
#include <cstring>

void AppController::requestResetWindowsEnvironment()
{
    // Only opens the confirmation. Nothing is stopped or deleted until
    // confirmResetWindowsEnvironment().
    if (isAnyNSPSessionActive() || m_isResetting)
        return;
    if (m_reopenMainWindow)
        m_reopenMainWindow();
    // The result of an earlier backup is cleared so the sheet starts without it. A backup still
    // running keeps its fields, which it fills when it ends.
    if (!m_isBackingUpMaps) {
        setMapsBackupMessage(std::nullopt);
        setLastMapsBackupURL(std::nullopt);
    }
    setShowResetConfirmation(true);
}

void AppController::confirmResetWindowsEnvironment()
{
    // Returns before closing the sheet, so it stays open while a backup still reads the workspace
    // that the reset would move away.
    if (m_isBackingUpMaps)
        return;
    setShowResetConfirmation(false);
    // Tested again because a session may have started while the sheet was open.
    if (m_isResetting || isAnyNSPSessionActive())
        return;
    // Set before the coroutine starts, so a second confirmation or a new maps backup is refused
    // from here on.
    setIsResetting(true);
    setLaunchError(std::nullopt);
    setLaunchErrorInfo(std::nullopt);
    setSetupError(std::nullopt);
    setSetupErrorInfo(std::nullopt);
    setLocalAuthRepairError(std::nullopt);
    setLocalAuthRepairErrorInfo(std::nullopt);
    auto reset = runWorkspaceReset(this);
    Q_UNUSED(reset);
}

QCoro::Task<void> AppController::runWorkspaceReset(AppController *self)
{
    const QPointer<AppController> alive(self);
    if (self->m_setupTask) {
        // The signal only says that the flag changed, so the loop reads it again after each
        // wake-up. Moving the workspace before setup has ended would pull the folder from under
        // it.
        self->m_setupTask->cancel();
        // The cancelled run ends through its pause path, which clears the flag.
        while (alive && alive->m_isSettingUp)
            co_await qCoro(alive.data(), &AppController::isSettingUpChanged);
        if (!alive)
            co_return;
        self->m_setupTask.reset();
    }
    if (self->m_updateScheduleTask) {
        self->m_updateScheduleTask->cancel();
        self->m_updateScheduleTask.reset();
    }
    self->setIsSettingUp(false);
    self->setIsCancellingSetup(false);

    // A copy of the engines lets all three stops finish even if the controller goes away, so one
    // test of alive after them is enough.
    const ControllerEngines engines = self->m_engines;
    auto prewarm = engines.prewarm->cancel();
    co_await std::move(prewarm);
    auto updater = engines.updater->stopAll(false);
    co_await std::move(updater);
    // Passes true whatever m_keepHaltechUpdatesReady says, unlike the ordinary closes, since no
    // wineserver may keep using the folder about to be moved.
    auto session = engines.session->stopAll(true);
    co_await std::move(session);
    if (!alive)
        co_return;

    const QString workspace = self->m_config.prefixDirectory();
    self->logLine(QStringLiteral("Reinstalling Haltech NSP workspace at ") + workspace);
    const QFileInfo existing(workspace);
    // exists() follows links and is false for a dangling one, so isSymLink() is needed to catch
    // that case.
    if (existing.exists() || existing.isSymLink()) {
        // The new name lies in the same parent folder, which keeps the rename on one volume. The
        // UUID avoids a clash with remains of an earlier reset.
        const QString aside = QDir(existing.absolutePath())
                                  .filePath(kDeletingPrefix + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
        // rename(2) moves a link as the link, never what it points at.
        if (std::rename(QFile::encodeName(workspace).constData(), QFile::encodeName(aside).constData()) != 0) {
            self->logLine(QStringLiteral("Reinstall: could not remove workspace: ")
                          + QString::fromLocal8Bit(std::strerror(errno)));
            // The install record and the published setup state are still untouched here, so the
            // user can simply try again.
            self->setIsResetting(false);
            self->showNotice(QStringLiteral("Couldn't remove the Haltech NSP workspace. Quit Orvane, then try again."),
                             BannerNoticeKind::error);
            co_return;
        }
        // The lambda owns its copy of the path and needs no controller. Priority -1 puts the
        // deletion behind queued work of default priority, and setup need not wait for it because
        // the original path is already free.
        QThreadPool::globalInstance()->start([aside] { removeWorkspaceEntry(aside); }, -1);
    }

    try {
        // Reached only once the old folder is out of the way or was not there, so the record never
        // loses these entries for a workspace that could not be moved.
        InstallMetadata::update(self->m_config.installMetadataFile(), [](InstallMetadata &record) {
            record.dlvInstalled = false;
            record.lastHaltechDataCheckISO8601.reset();
            record.lastFirmwarePrewarmISO8601.reset();
        });
    } catch (const std::exception &) {
        // The record is advisory; a fresh setup writes it again.
    }

    // The flags are set directly rather than through resetSession(), so the session-exit callback
    // does not run for a reset.
    self->setIsNSPRunning(false);
    self->setIsStartingNSP(false);
    self->setIsClosingNSP(false);
    self->setCloseTimedOut(false);
    self->setIsUSBHelperRunning(false);
    self->setIsKeepAliveRunning(false);
    self->setEcuTracker(ECUDeviceTracker());
    self->setEcuState(ECUConnectionState{ECUConnectionState::NSPClosed{}});
    self->setLastHaltechDataCheck(std::nullopt);
    // The results of the workspace's checks went with it.
    self->m_engines.updater->setLastCheckedDate(std::nullopt);
    self->setLastFirmwarePrewarm(std::nullopt);
    self->setFirmwarePrewarmState(FirmwarePrewarmState());
    self->setHaltechDataState(HaltechDataState::idle(std::nullopt));
    self->setIsResetting(false);
    self->setSetupSteps(pendingSetupSteps());

    auto refresh = self->refreshStateAsync();
    co_await std::move(refresh);
    if (!alive)
        co_return;
    // Set after the refresh, so the setup screen is the final choice whatever the refresh
    // published.
    self->setScreen(Screen::setup);
    self->showNotice(QStringLiteral("Haltech NSP workspace removed. Run setup to reinstall Haltech NSP."),
                     BannerNoticeKind::info);
}
