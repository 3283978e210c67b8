#pragma once
// Stand-ins of the maker's software for the setup run's tests: a signed
// installer that carries three MSI packages (NSP with a versioned NSP.exe,
// the updater that registers the service "NexusUpdaterAWS", the datalog
// viewer), broken variants of two packages, a winetricks stand-in, and an
// HTTPS endpoint on 127.0.0.1 that serves the installer the way the maker's
// does (a redirect to the file).
//
// The files are built once per build tree (macapp/tests/Setup/
// make-setup-standins.sh, signed under the installer tests' authority).

#include "Setup/AuthenticodeVerifier.h"
#include "Setup/InstallerDownloader.h"
#include "support/LoopbackHttpsServer.h"

#include <QString>
#include <QUrl>

#include <atomic>
#include <memory>

namespace SetupStandIns {

// The stand-ins' folder, built first when it is missing.
QString directory();
// "NexusInstallPackageWeb_5.4.3.21.exe", signed, carrying the good packages.
QString installer();
inline const QString kInstallerName = QStringLiteral("NexusInstallPackageWeb_5.4.3.21.exe");
// The same installer above the size the downloader requires of a cached one.
QString largeInstaller();
// The NSP.exe the good NSP package installs.
QString nspProgram();
// The service program the good updater package installs.
QString updaterServiceProgram();

enum class PackageSet {
    good,                  // the three packages the installer carries
    nspWithoutProgram,     // NSP's package installs a read-me and no NSP.exe
    updaterWithoutService, // the updater's files without its service
    viewerRemovesNSP,      // the viewer's package takes NSP's folder away
};
// Copies the packages of the set into `folder` under the names the
// extractor looks for; the good packages fill what a set leaves out.
void placePackages(PackageSet set, const QString &folder);

enum class DotNetBehaviour {
    install,           // writes Release 528040, as the real verb leaves it
    installNothing,    // exits 0 and writes nothing
    hang,              // writes `<script>.started` and sleeps until killed
};
// Writes a winetricks stand-in at `path` and returns the path.
QString writeWinetricks(const QString &path, DotNetBehaviour behaviour);

// Trust of the test authority for the installer's signature.
AuthenticodeTrustSettings trust();

// The maker's endpoint on 127.0.0.1: "/wp-admin/admin-ajax.php" answers with
// a redirect to "/files/<installer>", which serves the installer.
class MakerEndpoint {
public:
    MakerEndpoint();
    QUrl endpointURL() const;
    // What the download step needs to reach and trust this server.
    DownloadOptions downloadOptions() const;
    int installerDownloads() const { return m_downloads.load(); }

private:
    std::unique_ptr<LoopbackHttpsServer> m_server;
    QByteArray m_installer;
    std::atomic<int> m_downloads{0};
};

} // namespace SetupStandIns
