#include "support/CoreInstallation.h"

#include "support/SetupStandIns.h"
#include "support/WineWorkspace.h"

#include "Foundation/EngineConfig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>

namespace {

void write(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        throw std::runtime_error("could not write " + path.toStdString());
}

void copy(const QString &source, const QString &destination)
{
    QDir().mkpath(QFileInfo(destination).absolutePath());
    QFile::remove(destination);
    if (!QFile::copy(source, destination))
        throw std::runtime_error("could not copy " + source.toStdString() + " to " + destination.toStdString());
}

void wine(const WineWorkspace &workspace, const QStringList &arguments)
{
    const ProcessResult result = workspace.runWine(arguments);
    if (result.exitCode != 0)
        throw std::runtime_error("wine " + arguments.join(QLatin1Char(' ')).toStdString() + " failed: "
                                 + result.output.toStdString());
}

} // namespace

namespace CoreInstallation {

void lay(const WineWorkspace &workspace, const EngineConfig &config)
{
    const QString nsp = config.nspDirectory() + QStringLiteral("/NSP.exe");
    if (!QFileInfo::exists(nsp))
        write(nsp, QByteArrayLiteral("MZ stand-in"));
    copy(config.ftd2xxShim(), config.nspDirectory() + QStringLiteral("/FTD2XX.dll"));
    write(config.dlvDirectoryCandidates().first() + QStringLiteral("/DataLogViewer.exe"),
          QByteArrayLiteral("MZ stand-in"));
    // A session starts the service, so it has to be one that runs; its
    // folder has no spaces, so its command line needs no quotes.
    copy(SetupStandIns::updaterServiceProgram(),
         config.prefixDirectory() + QStringLiteral("/drive_c/NexusUpdater/NexusUpdater.exe"));

    wine(workspace, {QStringLiteral("reg"), QStringLiteral("add"),
                     QStringLiteral("HKLM\\Software\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full"),
                     QStringLiteral("/v"), QStringLiteral("Release"), QStringLiteral("/t"), QStringLiteral("REG_DWORD"),
                     QStringLiteral("/d"), QStringLiteral("528040"), QStringLiteral("/f")});
    wine(workspace, {QStringLiteral("sc"), QStringLiteral("create"), QStringLiteral("NexusUpdaterAWS"),
                     QStringLiteral("binPath="), QStringLiteral("C:\\NexusUpdater\\NexusUpdater.exe")});
    workspace.stopWineserver();
}

} // namespace CoreInstallation
