#include "Controller/AppLocationChecker.h"

#include "Foundation/Errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <unistd.h>

namespace {

// Waits for the old process (600 checks, 0.1 s apart), copies the folder to
// a hidden staging name beside the destination, renames it into place
// (refusing to land inside a folder that appeared meanwhile) and starts the
// copied program. The staging copy goes whenever the script stops early.
// $1 the process to wait for, $2 the application's folder, $3 the
// destination, $4 the program to start inside the destination, relative to it.
const char kMoveScript[] = R"sh(pid=$1
src=$2
dst=$3
exe=$4
staging="${dst%/*}/.${dst##*/}.cvn-moving-$$"
trap 'rm -rf -- "$staging"' EXIT
checks=0
while kill -0 "$pid" 2>/dev/null; do
  checks=$((checks + 1))
  if [ "$checks" -gt 600 ]; then exit 1; fi
  sleep 0.1
done
mkdir -p -- "${dst%/*}" || exit 1
cp -a -- "$src" "$staging" || exit 1
mv -T -- "$staging" "$dst" || exit 1
trap - EXIT
cd -- "$dst" || exit 1
exec "$dst/$exe"
)sh";

const QString kScriptLabel = QStringLiteral("orvane-move");

QString cleanAbsolute(const QString &path)
{
    return QDir::cleanPath(QDir::isAbsolutePath(path) ? path : QDir::current().absoluteFilePath(path));
}

} // namespace

namespace AppLocationChecker {

bool needsMoveToApplications(const QString &applicationFolder)
{
    const QString path = cleanAbsolute(applicationFolder);
    return path.startsWith(QStringLiteral("/media/")) || path.startsWith(QStringLiteral("/run/media/")) ||
           path.contains(QStringLiteral("/.mount_"));
}

QString applicationsDirectory(const QString &homeDirectory)
{
    return QDir(homeDirectory).filePath(QStringLiteral("Applications"));
}

void moveToApplicationsAndRelaunch(const QString &applicationFolder, const QString &applicationsDirectory,
                                   const QString &executable, pid_t waitForPid)
{
    const QString source = cleanAbsolute(applicationFolder);
    const QString destination = cleanAbsolute(applicationsDirectory) + QLatin1Char('/') + QFileInfo(source).fileName();
    const QString program = QDir(source).relativeFilePath(cleanAbsolute(executable));
    if (program.startsWith(QStringLiteral("../")) || QDir::isAbsolutePath(program))
        throw FileSystemError(QStringLiteral("find the program inside"), source,
                              QStringLiteral("the program lies outside the application's folder"));

    // Linux has no trash for a shell script to reach, so the old copy goes
    // there now, through the desktop's own trash folder.
    if (QFileInfo::exists(destination) || QFileInfo(destination).isSymLink()) {
        QFile existing(destination);
        if (!existing.moveToTrash())
            throw FileSystemError(QStringLiteral("move to the trash"), destination, existing.errorString());
    }

    QProcess script;
    script.setProgram(QStringLiteral("/bin/sh"));
    script.setArguments({QStringLiteral("-c"), QString::fromUtf8(kMoveScript), kScriptLabel,
                         QString::number(waitForPid > 0 ? waitForPid : ::getpid()), source, destination, program});
    script.setStandardInputFile(QProcess::nullDevice());
    script.setStandardOutputFile(QProcess::nullDevice());
    script.setStandardErrorFile(QProcess::nullDevice());
    if (!script.startDetached())
        throw FileSystemError(QStringLiteral("start the move of"), source, script.errorString());
}

} // namespace AppLocationChecker
