#include "Controller/AppLocationChecker.h"

#include "Foundation/Errors.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <unistd.h>

namespace {

// Waits for the old process ($5 checks, 0.1 s apart), copies the folder to
// a hidden staging name beside the destination and only then replaces an
// existing copy: that one is renamed aside under its name and the date, the
// staging copy is renamed into place (the old one is put back if that
// fails), and the old one goes to the trash. The copied program then starts.
// Whatever stops the script early (a quit that never came, a failed copy)
// leaves the existing copy where it was; the staging copy goes with it.
// $1 the process to wait for, $2 the application's folder, $3 the
// destination, $4 the program to start inside the destination, relative to
// it, $5 how many checks to wait.
const char kMoveScript[] = R"sh(pid=$1
src=$2
dst=$3
exe=$4
limit=$5
staging="${dst%/*}/.${dst##*/}.cvn-moving-$$"
trap 'rm -rf -- "$staging"' EXIT
checks=0
while kill -0 "$pid" 2>/dev/null; do
  checks=$((checks + 1))
  if [ "$checks" -gt "$limit" ]; then exit 1; fi
  sleep 0.1
done
mkdir -p -- "${dst%/*}" || exit 1
cp -a -- "$src" "$staging" || exit 1
if [ -e "$dst" ] || [ -L "$dst" ]; then
  old="$dst $(date +%Y%m%d-%H%M%S)"
  while [ -e "$old" ] || [ -L "$old" ]; do old="$old-$$"; done
  mv -T -- "$dst" "$old" || exit 1
  if ! mv -T -- "$staging" "$dst"; then
    mv -T -- "$old" "$dst"
    exit 1
  fi
  trap - EXIT
  # A copy the trash refuses stays beside the new one under its dated name.
  gio trash -- "$old"
else
  mv -T -- "$staging" "$dst" || exit 1
  trap - EXIT
fi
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
                                   const QString &executable, pid_t waitForPid, int waitChecks)
{
    const QString source = cleanAbsolute(applicationFolder);
    const QString destination = cleanAbsolute(applicationsDirectory) + QLatin1Char('/') + QFileInfo(source).fileName();
    const QString program = QDir(source).relativeFilePath(cleanAbsolute(executable));
    if (program.startsWith(QStringLiteral("../")) || QDir::isAbsolutePath(program))
        throw FileSystemError(QStringLiteral("find the program inside"), source,
                              QStringLiteral("the program lies outside the application's folder"));

    QProcess script;
    script.setProgram(QStringLiteral("/bin/sh"));
    script.setArguments({QStringLiteral("-c"), QString::fromUtf8(kMoveScript), kScriptLabel,
                         QString::number(waitForPid > 0 ? waitForPid : ::getpid()), source, destination, program,
                         QString::number(waitChecks)});
    script.setStandardInputFile(QProcess::nullDevice());
    script.setStandardOutputFile(QProcess::nullDevice());
    script.setStandardErrorFile(QProcess::nullDevice());
    if (!script.startDetached())
        throw FileSystemError(QStringLiteral("start the move of"), source, script.errorString());
}

} // namespace AppLocationChecker
