/*
 * Carries out the maintenance actions that end on the desktop. The support file is the one with a
 * result: it waits for the log store's archive, then places it on the clipboard, reveals it and
 * returns the banner, while a failure skips those steps and becomes an error banner. The others
 * pick a path from the configuration or the caller and hand it to the file revealer.
 */
#include "Controller/MaintenanceActions.h"

#include "Foundation/EngineConfig.h"
#include "Foundation/Errors.h"
#include "Foundation/LogStore.h"
#include "Foundation/FileRevealer.h"

#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>
#include <QUrl>

namespace {

void createQuietly(const QString &folder)
{
    // An existing folder counts as success, and the result is dropped, so the folder is opened
    // either way.
    QDir().mkpath(folder);
}

void putFileOnClipboard(const QString &path)
{
    // The clipboard needs a running GUI application; without one this step is left out.
    if (!qGuiApp)
        return;
    auto *data = new QMimeData;
    data->setUrls({QUrl::fromLocalFile(path)});
    // The clipboard takes ownership of the data object, so it must not be deleted here.
    QGuiApplication::clipboard()->setMimeData(data);
}

} // namespace

namespace Maintenance {

QCoro::Task<SupportFileOutcome> createSupportFile(std::shared_ptr<LogStore> logStore, QString summary,
                                                  std::shared_ptr<FileRevealer> revealer, QString supportAddress)
{
    std::exception_ptr failure;
    QString archive;
    try {
        // Named before the await for the reason given in runMapsBackup.
        auto making = logStore->createDiagnosticsArchive(summary);
        archive = co_await std::move(making);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        co_return SupportFileOutcome{std::nullopt,
                                     QStringLiteral("Could not create support file: ") + userDescription(failure),
                                     MaintenanceNoticeKind::error};
    putFileOnClipboard(archive);
    if (revealer)
        revealer->revealItem(archive);
    co_return SupportFileOutcome{archive,
                                 QStringLiteral("Support file saved. Attach it to an email to ") + supportAddress +
                                     QStringLiteral(" so we can see what happened."),
                                 MaintenanceNoticeKind::info};
}

void showLogsInFinder(const EngineConfig &config, FileRevealer &revealer)
{
    createQuietly(config.logsDirectory());
    revealer.openFolder(config.logsDirectory());
}

void revealWorkspaceInFinder(const EngineConfig &config, FileRevealer &revealer)
{
    const QString folder =
        QFileInfo::exists(config.appSupportDirectory()) ? config.appSupportDirectory() : config.logsDirectory();
    // This matters for the logs folder; the support folder was just found to exist.
    createQuietly(folder);
    revealer.openFolder(folder);
}

void revealLastMapsBackup(const std::optional<QString> &archive, FileRevealer &revealer)
{
    if (archive)
        revealer.revealItem(*archive);
}

} // namespace Maintenance
