#pragma once
// The controller's maintenance actions that touch files and the desktop: the
// support file, and showing the logs, the workspace and the last maps backup
// in the file manager.

#include "Controller/MaintenanceNotice.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>
#include <optional>

class EngineConfig;
class FileRevealer;
class LogStore;

struct SupportFileOutcome {
    // The diagnostics archive; none when it could not be made.
    std::optional<QString> archive;
    QString message;
    MaintenanceNoticeKind kind = MaintenanceNoticeKind::info;

    bool operator==(const SupportFileOutcome &) const = default;
};

namespace Maintenance {

// Zips the summary with the logs (LogStore::createDiagnosticsArchive), puts
// the archive's file URL on the clipboard, shows it in the file manager and
// words the banner, which names `supportAddress`. A failure only words the
// banner.
QCoro::Task<SupportFileOutcome> createSupportFile(std::shared_ptr<LogStore> logStore, QString summary,
                                                  std::shared_ptr<FileRevealer> revealer, QString supportAddress);

// Creates the logs folder (a failure is ignored) and opens it.
void showLogsInFinder(const EngineConfig &config, FileRevealer &revealer);

// Opens the application-support folder, which holds the workspace, or the
// logs folder while it does not exist; the folder is created first (a
// failure is ignored).
void revealWorkspaceInFinder(const EngineConfig &config, FileRevealer &revealer);

// Selects the last backup's archive; nothing without one.
void revealLastMapsBackup(const std::optional<QString> &archive, FileRevealer &revealer);

} // namespace Maintenance
