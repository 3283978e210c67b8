// The offline inspection of the workspace, its repair, the installed NSP
// version and the clean-up of the installers after a run.
//
// The inspection reads files, digests and the registry files only, never
// Wine: the controller calls it at start-up and on every refresh, and
// starting Wine to ask would cost seconds and might itself change the
// workspace.
#include "Setup/SetupEngine.h"

#include "Foundation/BackgroundWork.h"
#include "Foundation/FileOperations.h"
#include "Foundation/InstallMetadata.h"
#include "Foundation/LogStore.h"
#include "Foundation/NumberFormatting.h"
#include "Setup/InstallerExtractor.h"
#include "Setup/LocalSignInCheck.h"
#include "Setup/PEVersionReader.h"
#include "WiFi/WiFiShimInstaller.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <QtConcurrent/QtConcurrentRun>

#include <utility>

namespace {

const QString kAppLog = QStringLiteral("app.log");
const QString kSetupLog = QStringLiteral("setup.log");
const QString kShimFileName = QStringLiteral("FTD2XX.dll");
const QString kNSPProgram = QStringLiteral("NSP.exe");

std::optional<QString> nonEmpty(std::optional<QString> text)
{
    if (text && !text->isEmpty())
        return text;
    return std::nullopt;
}

// The version in NSP.exe's version resource, read memory-mapped.
std::optional<QString> programFileVersion(const QString &path)
{
    QFile file(path);
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const qint64 size = file.size();
    if (size <= 0)
        return std::nullopt;
    if (uchar *mapped = file.map(0, size)) {
        auto version = PEVersionReader::parseFixedFileInfoVersion(
            QByteArrayView(reinterpret_cast<const char *>(mapped), size));
        file.unmap(mapped);
        return version;
    }
    const QByteArray bytes = file.readAll();
    return PEVersionReader::parseFixedFileInfoVersion(bytes);
}

// Removes the installer files of one folder and answers the bytes freed.
qint64 removeInstallerFiles(const QString &folder)
{
    static const QStringList kExtensions = {QStringLiteral("exe"), QStringLiteral("msi"), QStringLiteral("part"),
                                            QStringLiteral("resume")};
    const QFileInfoList entries =
        QDir(folder).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    qint64 freed = 0;
    for (const QFileInfo &entry : entries) {
        if (!kExtensions.contains(entry.suffix().toLower()))
            continue;
        // Matched by name alone, whatever the entry is; only a file's own
        // bytes count as freed.
        const bool plainFile = entry.isFile() && !entry.isSymLink();
        const qint64 size = plainFile ? entry.size() : 0;
        const bool removed = entry.isDir() && !entry.isSymLink() ? QDir(entry.filePath()).removeRecursively()
                                                                 : QFile::remove(entry.filePath());
        if (removed)
            freed += size;
    }
    return freed;
}

} // namespace

SetupSnapshot SetupEngine::inspectOfflineState() const
{
    const QString prefix = config.prefixDirectory();
    SetupSnapshot snapshot;
    snapshot.prefixExists = QFileInfo::exists(joinPath(prefix, QStringLiteral("system.reg")))
                         && QFileInfo(joinPath(prefix, QStringLiteral("drive_c/windows/system32"))).isDir();

    // The hives and the files compared by digest are different files, and
    // each takes milliseconds to read: the files are checked on the thread
    // pool while this thread reads the hives, the longer part. On a busy
    // machine no pool thread may have begun the checks by then; this thread
    // then takes them back and does them itself.
    struct FileChecks {
        bool localAuthDLLsUpToDate = false;
        bool fontsUpToDate = false;
        bool fileDialogDLLsUpToDate = false;
        bool shimInstalled = false;
        bool wifiShimReady = false;
        bool msisExtracted = false;
        bool nspInstalled = false;
        bool dlvInstalled = false;
        bool shimFilePresent = false;
    };
    QFuture<FileChecks> checking = QtConcurrent::run([this] {
        FileChecks found;
        found.localAuthDLLsUpToDate = areLocalAuthDLLsUpToDate();
        found.fontsUpToDate = areBundledFontsUpToDate();
        found.fileDialogDLLsUpToDate = areNativeFileDialogDLLsUpToDate();
        found.shimInstalled = isShimUpToDate();
        found.wifiShimReady = WiFiShimInstaller(config, logStore).isUpToDate();
        found.msisExtracted = InstallerExtractor::findExistingExtractedMSIs(config.extractedDirectory()).has_value();
        found.nspInstalled = QFileInfo::exists(joinPath(config.nspDirectory(), kNSPProgram));
        found.dlvInstalled = isDLVInstalled();
        found.shimFilePresent = QFileInfo::exists(joinPath(config.nspDirectory(), kShimFileName));
        return found;
    });
    const OfflineRegistrySnapshot registry = wine.offlineRegistrySnapshot();
    const FileChecks files = checking.result();
    snapshot.shimInstalled = files.shimInstalled;
    snapshot.wifiShimReady = files.wifiShimReady;
    snapshot.msisExtracted = files.msisExtracted;
    snapshot.nspInstalled = files.nspInstalled;
    snapshot.dlvInstalled = files.dlvInstalled;
    snapshot.shimFilePresent = files.shimFilePresent;

    snapshot.dotNet48Ready = registry.dotNet48Release && *registry.dotNet48Release >= kRequiredDotNetRelease;
    snapshot.updaterInstalled = registry.updaterInstalled;
    snapshot.localAuthInstalled =
        files.localAuthDLLsUpToDate && registry.lsaPackageState.isReady() && registry.dotNetGcEnvState.isConfigured();
    if (snapshot.localAuthInstalled)
        snapshot.localSignInCheck = LocalSignInCheckRecord::read(prefix);

    // Judged against the scale the workspace was set up with, never the
    // desktop's now: another monitor is no reason to repair.
    snapshot.fontsAndDisplayReady = files.fontsUpToDate && registry.displayFontState.isReady();
    snapshot.setupLogPixels = registry.displayFontState.setupLogPixels;
    snapshot.dialogPolicyReady = registry.dialogPolicyState.isConfigured();
    snapshot.nativeFileDialogReady = files.fileDialogDLLsUpToDate && registry.nativeFileDialogState.isReady();
    return snapshot;
}

QCoro::Task<SetupSnapshot> SetupEngine::inspectOfflineStateAsync() const
{
    const SetupEngine engine = *this;
    auto work = [engine] { return engine.inspectOfflineState(); };
    auto task = runInBackground<SetupSnapshot>(std::move(work));
    co_return co_await std::move(task);
}

std::optional<QString> SetupEngine::detectNSPVersion() const
{
    if (auto version = nonEmpty(programFileVersion(joinPath(config.nspDirectory(), kNSPProgram))))
        return version;

    // A missing or undecodable record reads with every field absent.
    const InstallMetadata record = InstallMetadata::load(config.installMetadataFile());
    if (auto version = nonEmpty(record.installerVersion))
        return version;
    if (record.nspMSIName)
        return PEVersionReader::parseVersion(*record.nspMSIName);
    return std::nullopt;
}

QCoro::Task<bool> SetupEngine::repairPrefixIfNeeded(CancellationToken cancel) const
{
    const SetupEngine engine = *this;
    engine.config.ensureDirectoriesExist();

    auto localAuth = engine.installLocalAuthIfNeeded(kAppLog, {}, cancel);
    const bool localAuthInPlace = co_await std::move(localAuth);
    auto dotNetEnvironment = engine.installDotNetGcEnvIfNeeded(kAppLog, {}, cancel);
    const bool environmentInPlace = co_await std::move(dotNetEnvironment);
    auto fonts = engine.installFontsAndDisplayIfNeeded(kAppLog, {}, cancel);
    const bool fontsInPlace = co_await std::move(fonts);
    auto dialogPolicy = engine.configureDialogSuppressionIfNeeded(kAppLog, cancel);
    const bool dialogPolicyInPlace = co_await std::move(dialogPolicy);
    auto fileDialogs = engine.installNativeFileDialogIfNeeded(kAppLog, {}, cancel);
    const bool fileDialogsInPlace = co_await std::move(fileDialogs);

    cancel.throwIfCancelled();
    auto usbShim = engine.ensureUSBShimUpToDate(kAppLog, cancel);
    const bool usbShimReplaced = co_await std::move(usbShim);

    cancel.throwIfCancelled();
    const WiFiShimInstaller wifiShim(engine.config, engine.logStore);
    auto wifi = wifiShim.ensureInstalled(kAppLog);
    const bool wifiShimInstalled = co_await std::move(wifi);

    co_return usbShimReplaced || wifiShimInstalled || !localAuthInPlace || !environmentInPlace || !fontsInPlace
        || !dialogPolicyInPlace || !fileDialogsInPlace;
}

QCoro::Task<bool> SetupEngine::ensureUSBShimUpToDate(QString logFile, CancellationToken cancel) const
{
    const SetupEngine engine = *this;
    const QString shim = engine.config.ftd2xxShim();
    const QString nspFolder = engine.config.nspDirectory();
    const QString target = joinPath(nspFolder, kShimFileName);

    // Hashing and copying run on the thread pool: the launcher calls this
    // from the event loop before every session.
    auto work = [engine, shim, nspFolder, target] {
        if (engine.isShimUpToDate())
            return false;
        if (!QFileInfo::exists(shim) || !QFileInfo(nspFolder).isDir())
            return false;
        replaceFile(target, shim);
        return true;
    };
    cancel.throwIfCancelled();
    auto task = runInBackground<bool>(std::move(work));
    const bool replaced = co_await std::move(task);
    if (replaced)
        engine.logStore->log(QStringLiteral("Restored FTD2XX.dll USB shim to ") + target, logFile);
    co_return replaced;
}

QCoro::Task<qint64> SetupEngine::cleanupInstallers() const
{
    const SetupEngine engine = *this;
    const QString extracted = engine.config.extractedDirectory();
    const QString downloads = engine.config.downloadsDirectory();
    auto work = [extracted, downloads] { return removeInstallerFiles(extracted) + removeInstallerFiles(downloads); };
    auto task = runInBackground<qint64>(std::move(work));
    const qint64 freed = co_await std::move(task);
    if (freed > 0)
        engine.logStore->log(QStringLiteral("Cleaned up temporary setup installers (freed ~") +
                                 printfFixed(static_cast<double>(freed) / 1'000'000.0, 0) + QStringLiteral(" MB)."),
                             kSetupLog);
    co_return freed;
}
