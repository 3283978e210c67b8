/*
 * Builds the maps archive in two passes: the source folders are first copied into a private
 * staging folder, and the zip is then made from those copies. runMapsBackup moves the blocking
 * work to a background thread and turns its three results (archive, nothing found, exception) into
 * a banner. Failures below it travel as exceptions, which performMapsBackup lets through only
 * after removing the staging folder. Links are resolved for the source folders themselves but kept
 * as links inside them.
 */
#include "Controller/MaintenanceMapsBackup.h"

#include "Foundation/BackgroundWork.h"
#include "Foundation/FileOperations.h"
#include "Foundation/LogStore.h"
#include "Foundation/StagedZipArchive.h"
#include "Foundation/FileOperations.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kMapsFolderName = QStringLiteral("Haltech");
const QString kBackupsFolderName = QStringLiteral("Orvane Backups");
// 5 March 2024, 14:07:09 gives "20240305-140709", so the archives' names sort by time.
const QString kStampPattern = QStringLiteral("yyyyMMdd-HHmmss");

// The bytes POSIX calls expect, in the file system's encoding. The result is a temporary in the
// calls below, so its constData() is valid only within the same full expression.
QByteArray nativePath(const QString &path)
{
    return QFile::encodeName(path);
}

// The path with every link resolved, when something exists there.
std::optional<QString> resolvedExisting(const QString &path)
{
    // Empty for a missing path and for a link whose target is gone, so both count as no folder.
    const QString resolved = QFileInfo(path).canonicalFilePath();
    if (resolved.isEmpty())
        return std::nullopt;
    return resolved;
}

// Returns the target as stored, without resolving it. A relative link between two maps therefore
// still fits after the tree has been copied or unpacked elsewhere.
QString readLinkText(const QString &link)
{
    QByteArray buffer(4096, '\0');
    const ssize_t length = ::readlink(nativePath(link).constData(), buffer.data(), buffer.size());
    if (length < 0)
        throw FileSystemError(QStringLiteral("read the link"), link, errno);
    // readlink writes no terminating zero; its return value is the only mark of where the target
    // ends.
    buffer.truncate(length);
    return QFile::decodeName(buffer);
}

// Copies a file or a folder tree. Links inside are copied as links, as the
// archive keeps them; sockets, pipes and devices are left out, since reading
// one could block or never end.
void copyItem(const QString &source, const QString &destination)
{
    struct stat info {};
    // lstat describes a link itself. With stat, a link would be taken for its target, and one
    // pointing to a parent folder would make the recursion go round in circles.
    if (::lstat(nativePath(source).constData(), &info) != 0)
        throw FileSystemError(QStringLiteral("read"), source, errno);
    if (S_ISLNK(info.st_mode)) {
        if (::symlink(nativePath(readLinkText(source)).constData(), nativePath(destination).constData()) != 0)
            throw FileSystemError(QStringLiteral("copy the link"), destination, errno);
    } else if (S_ISDIR(info.st_mode)) {
        // Created with 0700 and given the source's mode only after its contents are in: a source
        // folder with mode 0555 would otherwise refuse its own children.
        if (::mkdir(nativePath(destination).constData(), 0700) != 0)
            throw FileSystemError(QStringLiteral("create the folder"), destination, errno);
        // Hidden brings in dot files, and System brings in links whose target is missing, which
        // QDir otherwise leaves out.
        const QStringList names = QDir(source).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                                             QDir::NoDotAndDotDot,
                                                         QDir::Name);
        for (const QString &name : names)
            copyItem(source + QLatin1Char('/') + name, destination + QLatin1Char('/') + name);
        ::chmod(nativePath(destination).constData(), info.st_mode & 07777);
    } else if (S_ISREG(info.st_mode)) {
        // Through the one staged writer, like every file the host writes.
        replaceFileAtomically(source, destination);
        ::chmod(nativePath(destination).constData(), info.st_mode & 07777);
    }
}

[[noreturn]] void throwZipFailure(zip_t *archive)
{
    // libzip's code can be 0 when the archive holds no recorded error; the fallback keeps a thrown
    // error from carrying the code for success.
    const int code = zip_error_code_zip(zip_get_error(archive));
    throw MapsBackupError(code ? code : ZIP_ER_INTERNAL, QString::fromUtf8(zip_strerror(archive)));
}

// Adds everything below `folder` to the archive as `prefix` + its path.
void addTree(zip_t *archive, const QString &folder, const QByteArray &prefix)
{
    const QFileInfoList entries = QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                                                 QDir::NoDotAndDotDot,
                                                             QDir::Name);
    for (const QFileInfo &entry : entries) {
        const QString path = entry.filePath();
        // Entry names are built by prefix: with the prefix "Haltech/", the file "a.map" becomes
        // "Haltech/a.map". They are UTF-8, as the ZIP_FL_ENC_UTF_8 flag declares, while disk
        // access goes through nativePath.
        const QByteArray name = prefix + entry.fileName().toUtf8();
        struct stat info {};
        if (::lstat(nativePath(path).constData(), &info) != 0)
            continue;
        if (S_ISDIR(info.st_mode)) {
            // The name with its slash serves twice, as the folder's own entry, which keeps empty
            // folders in the archive, and as the prefix for its children.
            const QByteArray directory = name + '/';
            if (zip_dir_add(archive, directory.constData(), ZIP_FL_ENC_UTF_8) < 0)
                throwZipFailure(archive);
            addTree(archive, path, directory);
            continue;
        }
        zip_source_t *source = nullptr;
        if (S_ISLNK(info.st_mode)) {
            // A link's entry holds its target; the archive frees the copy.
            const QByteArray target = nativePath(readLinkText(path));
            // Allocated with malloc because libzip releases the buffer with free. Once the source
            // exists the buffer belongs to it; only when creating the source fails is it freed
            // here.
            void *copy = std::malloc(size_t(target.size()));
            if (!copy)
                throw std::bad_alloc();
            std::memcpy(copy, target.constData(), size_t(target.size()));
            source = zip_source_buffer(archive, copy, zip_uint64_t(target.size()), 1);
            if (!source)
                std::free(copy);
        } else if (S_ISREG(info.st_mode)) {
            // Only registers the path; libzip reads the contents when the archive is closed. The
            // staged file must stay in place until then.
            source = zip_source_file(archive, nativePath(path).constData(), 0, 0);
        } else {
            continue;
        }
        if (!source)
            throwZipFailure(archive);
        // On success the archive takes over the source. On failure it remains the caller's, hence
        // the zip_source_free before throwing.
        const zip_int64_t index = zip_file_add(archive, name.constData(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(source);
            throwZipFailure(archive);
        }
        // The Unix mode travels in the entry's external attributes, which is
        // how a link is told from a file when the archive is opened.
        if (zip_file_set_external_attributes(archive, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX,
                                             zip_uint32_t(info.st_mode) << 16) < 0)
            throwZipFailure(archive);
    }
}

// Zips `staging` with its own name as the archive's top entry into
// `archivePath`, which appears only once the archive is complete.
void zipStaging(const QString &staging, const QString &archivePath)
{
    StagedZipArchive staged(archivePath);
    zip_t *archive = staged.archive();
    const QByteArray top = QFileInfo(staging).fileName().toUtf8() + '/';
    if (zip_dir_add(archive, top.constData(), ZIP_FL_ENC_UTF_8) < 0)
        throwZipFailure(archive);
    addTree(archive, staging, top);
    // The contents are read and compressed here, so a staged file that cannot be read may surface
    // as an error only at this point.
    if (!staged.close())
        throwZipFailure(archive);
}

} // namespace

MapsBackupError::MapsBackupError(int code, QString cause)
    : OrvaneError(kDomain, code, QStringLiteral("Failed to archive maps (exit %1).").arg(code), std::move(cause))
{
}

// The order matters to performMapsBackup, which numbers the copies by position: the user's own
// folder, when present, comes first and keeps its plain name.
QStringList mapsBackupSources(const MapsBackupLocations &locations)
{
    QStringList sources;
    const auto add = [&sources](const QString &path) {
        const std::optional<QString> resolved = resolvedExisting(path);
        // Comparing resolved paths catches folders reached twice. If a workspace user's Documents
        // is a link to the user's own Documents, both lead to the same Haltech folder, and it is
        // backed up once.
        if (resolved && !sources.contains(*resolved))
            sources.append(*resolved);
    };
    add(locations.documentsDirectory + QLatin1Char('/') + kMapsFolderName);
    const QDir users(locations.prefixDirectory + QStringLiteral("/drive_c/users"));
    for (const QString &user : users.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name)) {
        add(users.filePath(user) + QStringLiteral("/Documents/") + kMapsFolderName);
        add(users.filePath(user) + QStringLiteral("/My Documents/") + kMapsFolderName);
    }
    return sources;
}

std::optional<QString> performMapsBackup(const MapsBackupLocations &locations, const QDateTime &now)
{
    const QStringList sources = mapsBackupSources(locations);
    if (sources.isEmpty())
        return std::nullopt;

    // A sibling of the Haltech folder rather than a child, so earlier archives are not copied into
    // the next one.
    const QString backups = locations.documentsDirectory + QLatin1Char('/') + kBackupsFolderName;
    createDirectories(backups);
    const QString stamp = now.toString(kStampPattern);
    const QString archive = backups + QStringLiteral("/Haltech-Maps-") + stamp + QStringLiteral(".zip");

    // The temporary folder is shared: the staging folder lies inside a folder
    // only this user can enter, so no one can place anything under its name.
    const QString privateFolder =
        makePrivateDirectory(locations.temporaryDirectory, QStringLiteral("Orvane-MapsBackup-"));
    const QString staging = privateFolder + QStringLiteral("/Orvane-MapsBackup-") + stamp;
    try {
        createDirectories(staging);
        for (qsizetype i = 0; i < sources.size(); ++i) {
            // Sources often share the name "Haltech", and mkdir refuses an existing folder. With
            // three of them the copies are "Haltech", "Haltech-2" and "Haltech-3".
            QString name = QFileInfo(sources[i]).fileName();
            if (i > 0)
                name += QLatin1Char('-') + QString::number(i + 1);
            copyItem(sources[i], staging + QLatin1Char('/') + name);
        }
        // Must come before the private folder is removed, since closing the archive still reads
        // the staged copies.
        zipStaging(staging, archive);
    } catch (...) {
        QDir(privateFolder).removeRecursively();
        throw;
    }
    QDir(privateFolder).removeRecursively();
    return archive;
}

// The parameters are taken by value because the coroutine outlives the call that starts it; the
// worker gets its own copy of the locations too.
QCoro::Task<MapsBackupOutcome> runMapsBackup(MapsBackupLocations locations, std::shared_ptr<LogStore> logStore)
{
    // Named before it is awaited: GCC 12 destroys a co_await's temporaries twice.
    auto work = [locations] { return performMapsBackup(locations); };
    auto backup = runInBackground<std::optional<QString>>(std::move(work));
    std::exception_ptr failure;
    std::optional<QString> archive;
    try {
        archive = co_await std::move(backup);
    } catch (...) {
        failure = std::current_exception();
    }
    // The log receives the error's details, while the banner tells the user what to do instead.
    if (failure) {
        if (logStore)
            logStore->log(QStringLiteral("Maps backup failed: ") + logDescription(failure), QStringLiteral("app.log"));
        co_return MapsBackupOutcome{std::nullopt,
                                    QStringLiteral("Couldn't back up your maps. Copy your Haltech folder from "
                                                   "Documents yourself before reinstalling."),
                                    MaintenanceNoticeKind::error};
    }
    // No archive without an exception means that no source folder was found, so this is a warning
    // and is not logged.
    if (!archive)
        co_return MapsBackupOutcome{std::nullopt,
                                    QStringLiteral("No Haltech maps folder was found in Documents. If you saved maps "
                                                   "somewhere else, copy them yourself before reinstalling."),
                                    MaintenanceNoticeKind::warning};
    co_return MapsBackupOutcome{archive, QStringLiteral("Maps backed up to Documents \u203A Orvane Backups."),
                                MaintenanceNoticeKind::info};
}
