#include "SelfUpdate/UpdateArchiveInstaller.h"

#include "Foundation/FileOperations.h"
#include "SelfUpdate/InstallFolderMarker.h"
#include "SelfUpdate/SelfUpdateError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kInstallMessage = QStringLiteral("The Orvane update could not be installed.");

[[noreturn]] void fail(const QString &cause)
{
    throw SelfUpdateError(SelfUpdateError::Kind::installFailed, kInstallMessage, cause);
}

struct ZipClose {
    void operator()(zip_t *archive) const { zip_discard(archive); }
};
struct ZipFileClose {
    void operator()(zip_file_t *file) const { zip_fclose(file); }
};

// `name` as a path inside `root`, or none when it would leave it.
std::optional<QString> containedPath(const QString &root, const QString &name)
{
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.contains(QLatin1Char('\\')))
        return std::nullopt;
    const QString cleaned = QDir::cleanPath(name);
    if (cleaned == QLatin1String("..") || cleaned.startsWith(QLatin1String("../")))
        return std::nullopt;
    return joinPath(root, cleaned);
}

void writeEntry(zip_t *archive, zip_uint64_t index, const QString &path, mode_t mode)
{
    std::unique_ptr<zip_file_t, ZipFileClose> entry(zip_fopen_index(archive, index, 0));
    if (!entry)
        fail(QStringLiteral("cannot read entry %1: %2").arg(index).arg(QString::fromUtf8(zip_strerror(archive))));
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        fail(QStringLiteral("cannot create %1: %2").arg(path, out.errorString()));
    char buffer[64 * 1024];
    for (;;) {
        const zip_int64_t got = zip_fread(entry.get(), buffer, sizeof buffer);
        if (got < 0)
            fail(QStringLiteral("cannot read entry %1").arg(path));
        if (got == 0)
            break;
        if (out.write(buffer, got) != got)
            fail(QStringLiteral("cannot write %1: %2").arg(path, out.errorString()));
    }
    out.close();
    ::chmod(QFile::encodeName(path).constData(), mode & 0777);
}

void unpack(const QString &archivePath, const QString &root)
{
    int openError = 0;
    std::unique_ptr<zip_t, ZipClose> archive(
        zip_open(QFile::encodeName(archivePath).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &openError));
    if (!archive)
        fail(QStringLiteral("cannot open the archive %1 (libzip error %2)").arg(archivePath).arg(openError));
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char *rawName = zip_get_name(archive.get(), i, ZIP_FL_ENC_GUESS);
        const QString name = QString::fromUtf8(rawName ? rawName : "");
        const auto path = containedPath(root, name);
        if (!path)
            fail(QStringLiteral("the archive's entry \"%1\" lies outside its folder").arg(name));
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(archive.get(), i, 0, &system, &attributes);
        mode_t mode = system == ZIP_OPSYS_UNIX ? mode_t(attributes >> 16) : mode_t(0);
        if (name.endsWith(QLatin1Char('/'))) {
            if (!QDir().mkpath(*path))
                fail(QStringLiteral("cannot create the folder %1").arg(*path));
            continue;
        }
        if (S_ISLNK(mode)) {
            // A link's target is the entry's content; it must resolve inside.
            zip_stat_t stat;
            zip_stat_index(archive.get(), i, 0, &stat);
            std::unique_ptr<zip_file_t, ZipFileClose> entry(zip_fopen_index(archive.get(), i, 0));
            QByteArray target(qsizetype(stat.size), '\0');
            if (!entry || zip_fread(entry.get(), target.data(), stat.size) != zip_int64_t(stat.size))
                fail(QStringLiteral("cannot read the link %1").arg(name));
            const QString relative = QFileInfo(name).path() + QLatin1Char('/') + QString::fromUtf8(target);
            if (target.startsWith('/') || !containedPath(root, relative))
                fail(QStringLiteral("the archive's link \"%1\" points outside its folder").arg(name));
            QDir().mkpath(QFileInfo(*path).absolutePath());
            if (::symlink(target.constData(), QFile::encodeName(*path).constData()) != 0)
                fail(QStringLiteral("cannot create the link %1").arg(*path));
            continue;
        }
        if (mode == 0 || !S_ISREG(mode))
            mode = S_IFREG | 0644;
        writeEntry(archive.get(), zip_uint64_t(i), *path, mode);
    }
}

void renameOrFail(const QString &from, const QString &to)
{
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
        throw FileSystemError(QStringLiteral("rename"), from, errno);
}

} // namespace

void installUpdateArchive(const QString &archive, const QString &installRoot, const QString &bundleIdentifier)
{
    // Checked here too, right before the swap: only Orvane's own folder is replaced.
    if (const auto problem = InstallFolderMarker::problem(installRoot, bundleIdentifier))
        throw SelfUpdateError(SelfUpdateError::Kind::installFailed, SelfUpdateError::kNotOwnFolderMessage, *problem);
    const QFileInfo rootInfo(installRoot);
    const QString parent = rootInfo.absolutePath();
    const QString name = rootInfo.fileName();
    QString fresh;
    try {
        fresh = makePrivateDirectory(parent, QStringLiteral(".%1-update-").arg(name));
    } catch (const FileSystemError &error) {
        fail(error.logDescription());
    }
    try {
        unpack(archive, fresh);
        ::chmod(QFile::encodeName(fresh).constData(), 0755);
    } catch (...) {
        QDir(fresh).removeRecursively();
        throw;
    }

    // The old folder moves aside under a fresh name so a failed second rename
    // can put it back.
    QString aside;
    try {
        aside = makePrivateDirectory(parent, QStringLiteral(".%1-previous-").arg(name));
        QDir().rmdir(aside);
        renameOrFail(installRoot, aside);
    } catch (const FileSystemError &error) {
        QDir(fresh).removeRecursively();
        fail(error.logDescription());
    }
    try {
        renameOrFail(fresh, installRoot);
    } catch (const FileSystemError &error) {
        ::rename(QFile::encodeName(aside).constData(), QFile::encodeName(installRoot).constData());
        QDir(fresh).removeRecursively();
        fail(error.logDescription());
    }
    QDir(aside).removeRecursively();
}
