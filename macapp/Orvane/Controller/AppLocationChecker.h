#pragma once
// Moving the program into the user's applications folder when it runs from
// removable media or from inside a mounted read-only image, where it can
// neither be updated nor be found again after the medium goes.
//
// The application's folder is its install prefix (the folder holding bin/).
// The copy waits for this process to end, so it runs in a fixed shell script
// that outlives the program; every path reaches the script as a positional
// argument and never becomes part of its text.

#include <QString>

#include <sys/types.h>

namespace AppLocationChecker {

// True when the folder, made absolute and cleaned of "." and "..", lies on
// removable media ("/media/", "/run/media/") or inside an image mount (a
// path holding "/.mount_").
bool needsMoveToApplications(const QString &applicationFolder);

// "~/Applications" of the given home folder.
QString applicationsDirectory(const QString &homeDirectory);

// How often the move checks whether the old process has ended, 0.1 s
// apart, before it gives up (60 s).
constexpr int kMoveWaitChecks = 600;

// Starts the move detached, with its input and output on the null device:
// once `waitForPid` (this process when 0) has ended, it copies the folder
// beside <applicationsDirectory>/<folder name>, puts the copy there and
// sends the copy that stood there to the trash, then starts the copied
// program. Until the new copy is complete the existing one stays in place,
// so a process that does not end within `waitChecks` checks, or a copy
// that fails, leaves it as it was. Returns once the script runs; throws
// FileSystemError when `executable` does not lie inside
// `applicationFolder`, or when the script cannot be started.
void moveToApplicationsAndRelaunch(const QString &applicationFolder, const QString &applicationsDirectory,
                                   const QString &executable, pid_t waitForPid = 0,
                                   int waitChecks = kMoveWaitChecks);

} // namespace AppLocationChecker
