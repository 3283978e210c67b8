#pragma once
// The maps backup: the ECU maker's map folders of this user and of every
// user of the workspace, copied into one staging folder and zipped as
// "Haltech-Maps-<stamp>.zip" into "Orvane Backups" in the user's Documents.
// The archive is written beside its final name and renamed there only when
// it is complete, so a failed backup leaves nothing under that name.

#include "Controller/MaintenanceNotice.h"
#include "Foundation/Errors.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class LogStore;

// The archiver failed; the code is libzip's error code.
class MapsBackupError : public OrvaneError {
public:
    MapsBackupError(int code, QString cause);
    static inline const QString kDomain = QStringLiteral("Orvane.Backup");
};

struct MapsBackupLocations {
    // The user's Documents: it holds "Haltech" and receives "Orvane Backups".
    QString documentsDirectory;
    // The workspace, whose drive_c/users/* are searched too.
    QString prefixDirectory;
    // Where the private staging folder is made.
    QString temporaryDirectory;
};

// The folders to back up, each with its links resolved: the user's
// Documents/Haltech, then for each workspace user its Documents/Haltech and
// My Documents/Haltech, each only when it exists and is not already listed.
QStringList mapsBackupSources(const MapsBackupLocations &locations);

// Makes the archive and returns its path; none when there is nothing to back
// up (then nothing is created). Blocking: run it off the main thread. Throws
// FileSystemError for the folders and copies, MapsBackupError for the zip.
std::optional<QString> performMapsBackup(const MapsBackupLocations &locations,
                                         const QDateTime &now = QDateTime::currentDateTime());

// What a finished backup tells the user.
struct MapsBackupOutcome {
    std::optional<QString> archive;
    QString message;
    MaintenanceNoticeKind kind = MaintenanceNoticeKind::info;

    bool operator==(const MapsBackupOutcome &) const = default;
};

// Runs performMapsBackup on the thread pool and words its result; a failure
// is logged to "app.log" as "Maps backup failed: " and the error's text.
QCoro::Task<MapsBackupOutcome> runMapsBackup(MapsBackupLocations locations, std::shared_ptr<LogStore> logStore);
