/*
 * Lays files into a workspace's prefix and then runs Wine to add the registry key and the service
 * that go with them. The wine helper turns a nonzero exit code into an exception, so lay stops at
 * the first failed command and leaves what it had already written. The wineserver is stopped only
 * when the earlier steps have succeeded.
 */
#include "support/CoreInstallation.h"

#include "support/SetupStandIns.h"
#include "support/TempDir.h"
#include "support/WineWorkspace.h"

#include "Foundation/EngineConfig.h"

#include <QFileInfo>

#include <stdexcept>

namespace {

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
    // Only NSP.exe is kept when present; the shim, the viewer and the service program are written
    // without such a check.
    const QString nsp = config.nspDirectory() + QStringLiteral("/NSP.exe");
    if (!QFileInfo::exists(nsp))
        TempDir::writeFileAt(nsp, QByteArrayLiteral("MZ stand-in"));
    TempDir::copyFileTo(config.ftd2xxShim(), config.nspDirectory() + QStringLiteral("/FTD2XX.dll"));
    TempDir::writeFileAt(config.dlvDirectoryCandidates().first() + QStringLiteral("/DataLogViewer.exe"),
                         QByteArrayLiteral("MZ stand-in"));
    // A session starts the service, so it has to be one that runs; its
    // folder has no spaces, so its command line needs no quotes.
    TempDir::copyFileTo(SetupStandIns::updaterServiceProgram(),
                        config.prefixDirectory() + QStringLiteral("/drive_c/NexusUpdater/NexusUpdater.exe"));

    wine(workspace, {QStringLiteral("reg"), QStringLiteral("add"),
                     QStringLiteral("HKLM\\Software\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full"),
                     QStringLiteral("/v"), QStringLiteral("Release"), QStringLiteral("/t"), QStringLiteral("REG_DWORD"),
                     QStringLiteral("/d"), QStringLiteral("528040"), QStringLiteral("/f")});
    // The service is registered by its Windows path; C:\NexusUpdater is the drive_c/NexusUpdater
    // folder filled above. The result is checked here because this call does not go through
    // wine().
    const ProcessResult created =
        workspace.createService(QStringLiteral("NexusUpdaterAWS"), QStringLiteral("C:\\NexusUpdater\\NexusUpdater.exe"));
    if (created.exitCode != 0)
        throw std::runtime_error("registering the updater service failed: " + created.output.toStdString());
    workspace.stopWineserver();
}

} // namespace CoreInstallation
