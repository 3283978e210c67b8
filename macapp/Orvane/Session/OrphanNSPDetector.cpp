#include "Session/OrphanNSPDetector.h"

#include "Foundation/ChildProcessSpawn.h"
#include "Foundation/ProcessRunner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/pidfd.h>
#include <unistd.h>

namespace OrphanNSPDetector {

namespace {

// A command that runs NSP.exe, and not one that merely names it while
// killing or searching for it.
bool commandRunsNSP(const QString &command)
{
    const QString lowered = command.trimmed().toLower();
    return lowered.contains(QLatin1String("nsp.exe")) && !lowered.contains(QLatin1String("taskkill"))
        && !lowered.contains(QLatin1String("grep"));
}

QString executableOf(qint32 pid)
{
    // /proc/<pid>/exe is a link to the running image; readlink's answer is
    // already free of symbolic links.
    return QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
}

QString commandLineOf(qint32 pid)
{
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray bytes = file.readAll();
    bytes.replace('\0', ' ');
    return QString::fromUtf8(bytes);
}

} // namespace

std::vector<qint32> parseOrphanNSPPIDs(const QString &psOutput, const QSet<qint32> &excludePIDs)
{
    std::vector<qint32> pids;
    for (const QString &rawLine : ProcessRunner::splitAtLineSeparators(psOutput)) {
        const QString line = rawLine.trimmed();
        qsizetype split = 0;
        while (split < line.size() && !line.at(split).isSpace())
            ++split;
        if (line.isEmpty() || split == line.size())
            continue;
        bool valid = false;
        const qint32 pid = line.left(split).toInt(&valid, 10);
        if (!valid || pid < 1 || excludePIDs.contains(pid))
            continue;
        if (commandRunsNSP(line.mid(split)))
            pids.push_back(pid);
    }
    return pids;
}

bool isWineLoaderOf(const QString &executablePath, const QString &wineRoot)
{
    static const QStringList loaders = {QStringLiteral("wine"), QStringLiteral("wine64"),
                                        QStringLiteral("wine-preloader"),
                                        QStringLiteral("wine64-preloader")};
    const QString executable = QFileInfo(executablePath).canonicalFilePath();
    const QString root = QFileInfo(wineRoot).canonicalFilePath();
    if (executable.isEmpty() || root.isEmpty())
        return false;
    const QFileInfo info(executable);
    if (!loaders.contains(info.fileName()))
        return false;
    const QString folder = info.absolutePath();
    const QDir rootDir(root);
    return folder == QDir::cleanPath(rootDir.filePath(QStringLiteral("lib/wine")))
        || folder == QDir::cleanPath(rootDir.filePath(QStringLiteral("bin")));
}

bool isRuntimeNSPProcess(qint32 pid, const QString &wineRoot)
{
    return pid > 0 && isWineLoaderOf(executableOf(pid), wineRoot) && commandRunsNSP(commandLineOf(pid));
}

bool signalRuntimeNSPProcess(qint32 pid, const QString &wineRoot, int signalNumber)
{
    if (pid < 1)
        return false;
    const int pidfd = pidfd_open(pid, 0);
    if (pidfd < 0)
        return false;
    // With the pidfd open first, a check that passes can only have looked at
    // the held process: were it gone, its id reused, the signal below fails.
    bool sent = false;
    if (isRuntimeNSPProcess(pid, wineRoot))
        sent = pidfd_send_signal(pidfd, signalNumber, nullptr, 0) == 0;
    ::close(pidfd);
    return sent;
}

QCoro::Task<std::vector<qint32>> findRunningOrphanNSPPIDs(QString wineRoot, QSet<qint32> excludePIDs,
                                                         QString psProgram)
{
    const QStringList arguments = {QStringLiteral("-U"), QString::number(::getuid()), QStringLiteral("-o"),
                                   QStringLiteral("pid=,command=")};
    const QMap<QString, QString> environment = ChildProcessSpawn::hostEnvironment();
    const QString noLogFile;
    ProcessResult result;
    try {
        result = co_await ProcessRunner::run(psProgram, arguments, environment, std::nullopt, 3.0, nullptr,
                                             noLogFile);
    } catch (...) {
        co_return std::vector<qint32>{};
    }
    if (result.exitCode != 0)
        co_return std::vector<qint32>{};
    std::vector<qint32> orphans;
    for (const qint32 pid : parseOrphanNSPPIDs(result.output, excludePIDs)) {
        if (isWineLoaderOf(executableOf(pid), wineRoot))
            orphans.push_back(pid);
    }
    co_return orphans;
}

} // namespace OrphanNSPDetector
