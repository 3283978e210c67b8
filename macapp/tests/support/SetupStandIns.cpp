/*
 * Gives setup tests their installer, package folders, winetricks script and download server. The
 * path functions go through directory(), so asking for any of them can trigger the build.
 * placePackages() mixes one variant folder with the good one, while writeWinetricks() joins a
 * common script head with one behaviour. MakerEndpoint reads the installer into memory once, then
 * answers requests from that copy and counts them.
 */
#include "support/SetupStandIns.h"

#include "support/FixtureScript.h"
#include "support/SignedInstallerFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>

namespace {

void copyReplacing(const QString &source, const QString &destination)
{
    // QFile::copy refuses to overwrite, so an old file has to go first. The result is ignored
    // because a missing file is normal; one that could not be removed makes the copy fail and
    // throw.
    QFile::remove(destination);
    if (!QFile::copy(source, destination))
        throw std::runtime_error("cannot copy " + source.toStdString() + " to " + destination.toStdString());
}

QString subfolder(SetupStandIns::PackageSet set)
{
    switch (set) {
    case SetupStandIns::PackageSet::good:
        return QStringLiteral("good");
    case SetupStandIns::PackageSet::nspWithoutProgram:
        return QStringLiteral("nsp-without-program");
    case SetupStandIns::PackageSet::updaterWithoutService:
        return QStringLiteral("updater-without-service");
    case SetupStandIns::PackageSet::viewerRemovesNSP:
        return QStringLiteral("viewer-removes-nsp");
    }
    return QStringLiteral("good");
}

} // namespace

namespace SetupStandIns {

QString directory()
{
    // The stand-ins are signed under the installer fixtures' authority.
    const QString installerFixtures = SignedInstallerFixture::directory();
    return testsupport::buildOnce(testsupport::sourcePath(QStringLiteral("macapp/tests/Setup/make-setup-standins.sh")),
                                  testsupport::fixtureFolder(QStringLiteral("setup-standins")), {installerFixtures},
                                  "the setup stand-ins");
}

QString installer()
{
    return directory() + QLatin1Char('/') + kInstallerName;
}

QString largeInstaller()
{
    return directory() + QStringLiteral("/large/") + kInstallerName;
}

QString nspProgram()
{
    return directory() + QStringLiteral("/NSP.exe");
}

QString updaterServiceProgram()
{
    return directory() + QStringLiteral("/NexusUpdater.exe");
}

void placePackages(PackageSet set, const QString &folder)
{
    QDir().mkpath(folder);
    const QDir target(folder);
    // Clears packages of an earlier set, which could carry another version in their names and so
    // would not be overwritten. Other files in the folder stay.
    for (const QString &name : target.entryList({QStringLiteral("*.msi")}, QDir::Files))
        QFile::remove(target.filePath(name));
    const QDir chosen(directory() + QLatin1Char('/') + subfolder(set));
    const QDir good(directory() + QStringLiteral("/good"));
    for (const QString &prefix : {QStringLiteral("NSPSetup"), QStringLiteral("NexusUpdaterSetup"), QStringLiteral("DLVSetup")}) {
        const QStringList own = chosen.entryList({prefix + QStringLiteral("*.msi")}, QDir::Files);
        // Chosen per prefix: a variant folder holding just a DLVSetup package supplies that one,
        // and the NSPSetup and NexusUpdaterSetup packages come from "good".
        const QDir &from = own.isEmpty() ? good : chosen;
        // Takes the first match by name. With no match in either folder the name is empty, and
        // copyReplacing() then throws.
        const QString name = from.entryList({prefix + QStringLiteral("*.msi")}, QDir::Files).value(0);
        copyReplacing(from.filePath(name), target.filePath(name));
    }
}

QString writeWinetricks(const QString &path, DotNetBehaviour behaviour)
{
    QByteArray body = QByteArrayLiteral("#!/bin/sh\n"
                                        "# Stand-in for winetricks: what the dotnet48 verb leaves in the workspace.\n"
                                        "[ \"$*\" = \"-q --force dotnet48\" ] || { echo \"unexpected arguments: $*\"; exit 9; }\n"
                                        "echo \"Executing w_do_call dotnet48\"\n"
                                        "echo \"Downloading https://download.invalid/ndp48-x86-x64-allos-enu.exe\"\n");
    switch (behaviour) {
    case DotNetBehaviour::install:
        // Needs WINE in the script's environment. Without "|| exit 3" a failed registry write
        // would be hidden by the final "exit 0"; /reg:64 selects the 64-bit registry view.
        body += QByteArrayLiteral("echo \"Running cabextract on ndp48\"\n"
                                  "\"$WINE\" reg add 'HKLM\\Software\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full' "
                                  "/v Release /t REG_DWORD /d 528040 /f /reg:64 || exit 3\n");
        break;
    case DotNetBehaviour::installNothing:
        body += QByteArrayLiteral("echo \"Running cabextract on ndp48\"\n");
        break;
    case DotNetBehaviour::hang:
        // exec keeps the shell's process ID, so the number written to the .started file is also
        // that of the sleep, and killing it leaves no child behind.
        body += QByteArrayLiteral("echo \"Running cabextract on ndp48\"\n"
                                  "echo $$ > \"$0.started\"\n"
                                  "exec sleep 600\n");
        break;
    }
    body += QByteArrayLiteral("exit 0\n");
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(body) != body.size())
        throw std::runtime_error("cannot write " + path.toStdString());
    // Closing flushes the script and drops the write handle; Linux refuses to execute a file that
    // is still open for writing.
    file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

AuthenticodeTrustSettings trust()
{
    return SignedInstallerFixture::trustSettings();
}

MakerEndpoint::MakerEndpoint()
    : m_server(std::make_unique<LoopbackHttpsServer>())
{
    QFile file(installer());
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read the stand-in installer");
    m_installer = file.readAll();
    m_server->handler = [this](const HttpRequest &request) {
        // A prefix match, because the target also carries the query that endpointURL() appends;
        // the file's path below is compared whole.
        if (request.target.startsWith("/wp-admin/admin-ajax.php"))
            return HttpResponse::redirect(302, m_server->url(QStringLiteral("/files/") + kInstallerName).toEncoded());
        if (request.target == "/files/" + kInstallerName.toUtf8()) {
            // Counts requests for the file as they are answered, so a repeated or broken-off
            // download counts too; the redirect does not.
            ++m_downloads;
            return HttpResponse::ok(m_installer);
        }
        HttpResponse missing;
        missing.status = 404;
        return missing;
    };
}

QUrl MakerEndpoint::endpointURL() const
{
    QUrl url = m_server->url(QStringLiteral("/wp-admin/admin-ajax.php"));
    url.setQuery(QStringLiteral("action=ht_latest_software"));
    return url;
}

DownloadOptions MakerEndpoint::downloadOptions() const
{
    DownloadOptions options;
    options.allowedDomains = {QStringLiteral("127.0.0.1")};
    options.additionalCaCertificates = {m_server->certificate()};
    options.requestTimeoutMs = 20'000;
    return options;
}

} // namespace SetupStandIns
