#include "WiFi/WiFiShimInstaller.h"

#include "Foundation/BackgroundWork.h"
#include "Foundation/Errors.h"
#include "Foundation/FileDigest.h"
#include "Foundation/FileOperations.h"
#include "Foundation/LogStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <memory>
#include <utility>
#include <vector>

namespace {

const QString kSuccessLine =
    QStringLiteral("Installed Wi-Fi network shim (iphlpapi.dll + iphlpwine.dll) into NSP folder and syswow64.");

QByteArray readOrThrow(const QString &path)
{
    QFile file(path);
    if (!QFileInfo(path).isFile())
        throw FileSystemError(QStringLiteral("read"), path, QStringLiteral("not a file"));
    if (!file.open(QIODevice::ReadOnly))
        throw FileSystemError(QStringLiteral("read"), path, file.errorString());
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw FileSystemError(QStringLiteral("read"), path, file.errorString());
    return bytes;
}

} // namespace

QString WiFiShimInstaller::defaultWineBuiltinIPHelper(const QString &wineRoot)
{
    const QDir root(wineRoot);
    const QString own = root.filePath(QStringLiteral("lib/wine/i386-windows/iphlpapi.dll"));
    if (QFileInfo::exists(own))
        return own;
    return root.filePath(QStringLiteral("lib/i386-linux-gnu/wine/i386-windows/iphlpapi.dll"));
}

WiFiShimInstaller::WiFiShimInstaller(EngineConfig config, std::shared_ptr<LogStore> logStore,
                                     QString wineBuiltinIPHelper)
    : config(std::move(config)),
      logStore(std::move(logStore)),
      wineBuiltinIPHelper(wineBuiltinIPHelper.isEmpty() ? defaultWineBuiltinIPHelper(this->config.wineRoot())
                                                        : std::move(wineBuiltinIPHelper))
{
}

const QByteArray &WiFiShimInstaller::wineBuiltinMarker()
{
    static const QByteArray marker = QByteArrayLiteral("Wine builtin DLL");
    return marker;
}

QString WiFiShimInstaller::nspDirectory() const
{
    return config.nspDirectory();
}

QString WiFiShimInstaller::syswow64Directory() const
{
    return joinPath(config.prefixDirectory(), QStringLiteral("drive_c/windows/syswow64"));
}

bool WiFiShimInstaller::isSourceAvailable() const
{
    return QFileInfo::exists(config.wifiShimDLL()) && QFileInfo::exists(wineBuiltinIPHelper);
}

QByteArray WiFiShimInstaller::makeNativeForwarderBytes(const QByteArray &wineBuiltin)
{
    const QByteArray &marker = wineBuiltinMarker();
    if (wineBuiltin.size() < kBuiltinMarkerOffset + marker.size()
        || wineBuiltin.mid(kBuiltinMarkerOffset, marker.size()) != marker)
        return wineBuiltin;
    QByteArray forwarder = wineBuiltin;
    std::fill_n(forwarder.begin() + kBuiltinMarkerOffset, marker.size(), '\0');
    return forwarder;
}

bool WiFiShimInstaller::isUpToDate() const
{
    if (!isSourceAvailable())
        return true;
    const QString nsp = nspDirectory();
    const QString syswow64 = syswow64Directory();
    if (!QFileInfo(nsp).isDir() || !QFileInfo(syswow64).isDir())
        return false;

    const std::optional<QString> shimDigest = sha256HexOfFile(config.wifiShimDLL());
    if (!shimDigest)
        return false;
    // Kept while Wine's library stays as it is: it is read and rewritten at
    // every inspection otherwise.
    const std::optional<QString> forwarderDigest =
        sha256HexOfRewrittenFile(wineBuiltinIPHelper, QStringLiteral("native forwarder"), &makeNativeForwarderBytes);
    if (!forwarderDigest)
        return false;

    const std::pair<QString, QString> expected[] = {
        {joinPath(nsp, kShimFileName), *shimDigest},
        {joinPath(syswow64, kShimFileName), *shimDigest},
        {joinPath(nsp, kForwarderFileName), *forwarderDigest},
        {joinPath(syswow64, kForwarderFileName), *forwarderDigest},
    };
    for (const auto &[path, digest] : expected) {
        if (sha256HexOfFile(path) != digest)
            return false;
    }
    return true;
}

QCoro::Task<bool> WiFiShimInstaller::ensureInstalled(QString logFile) const
{
    const WiFiShimInstaller installer = *this;
    auto work = [installer] { return installer.install(); };
    auto task = runInBackground<bool>(std::move(work));
    const bool installed = co_await std::move(task);
    if (installed && installer.logStore)
        installer.logStore->log(kSuccessLine, logFile);
    co_return installed;
}

bool WiFiShimInstaller::install() const
{
    if (!isSourceAvailable())
        return false;
    const QString nsp = nspDirectory();
    const QString syswow64 = syswow64Directory();
    if (!QFileInfo(nsp).isDir() || !QFileInfo(syswow64).isDir())
        return false;
    if (isUpToDate())
        return false;

    const QByteArray shim = readOrThrow(config.wifiShimDLL());
    const QByteArray forwarder = makeNativeForwarderBytes(readOrThrow(wineBuiltinIPHelper));

    // Every file is written beside its target first and renamed into place
    // only when all four are written, so a folder that cannot be written
    // leaves the installed set as it was.
    const std::pair<QString, const QByteArray *> targets[] = {
        {joinPath(nsp, kForwarderFileName), &forwarder},
        {joinPath(syswow64, kForwarderFileName), &forwarder},
        {joinPath(nsp, kShimFileName), &shim},
        {joinPath(syswow64, kShimFileName), &shim},
    };
    // The workspace's own library is kept once, and never when it already is
    // the shim; a backup that cannot be made does not stop the installation.
    const QString backup = joinPath(syswow64, kBackupFileName);
    const QString systemLibrary = joinPath(syswow64, kShimFileName);
    const auto keepBackup = [&] {
        if (!QFileInfo::exists(backup) && QFileInfo::exists(systemLibrary)) {
            if (sha256HexOfFile(systemLibrary) != sha256Hex(shim)) {
                // Staged like every file the host writes: the backup is
                // taken only once, so it takes its name only once it is
                // wholly on the disk.
                try {
                    replaceFileAtomically(systemLibrary, backup);
                } catch (const FileSystemError &) {
                }
            }
        }
    };

    // A staged file replaces a link in its place instead of writing through
    // it to the file it points to (Wine's own library, say).
    std::vector<std::unique_ptr<StagedFile>> staged;
    for (const auto &[path, bytes] : targets) {
        auto file = std::make_unique<StagedFile>(path);
        file->write(*bytes);
        staged.push_back(std::move(file));
    }
    // The backup is taken once all four are staged, so a folder that cannot
    // be written leaves no backup behind either.
    keepBackup();

    // Uncommitted files are discarded when `staged` goes away.
    for (const auto &file : staged)
        file->commit();
    return true;
}
