#include "SelfUpdate/UpdateArchiveInstaller.h"

#include "Foundation/FileOperations.h"
#include "Foundation/UniqueFd.h"
#include "SelfUpdate/InstallFolderMarker.h"
#include "SelfUpdate/SelfUpdateError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <zip.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <memory>
#include <sys/stat.h>
#include <sys/syscall.h>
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

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Resolves `path` beneath `root`, never above it, through no magic link
// such as /proc/self/fd, and through no absolute link; a link met on the way
// is followed only while it stays beneath. -1 with errno set otherwise
// (EXDEV: it would leave).
int openBeneath(int root, const QByteArray &path, int flags)
{
    open_how how{};
    how.flags = quint64(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // EAGAIN: a rename elsewhere raced the lookup, which is tried again.
    long fd = -1;
    for (int attempt = 0; attempt < 8; ++attempt) {
        fd = ::syscall(SYS_openat2, root, path.constData(), &how, sizeof how);
        if (fd >= 0 || (errno != EINTR && errno != EAGAIN))
            break;
    }
    return int(fd);
}

// One archive unpacked beneath the fresh folder `root`.
class Unpacker {
public:
    Unpacker(zip_t *archive, int root, const UpdateArchiveLimits &limits)
        : m_archive(archive), m_root(root), m_limits(limits)
    {
    }

    void unpackAll()
    {
        const zip_int64_t count = zip_get_num_entries(m_archive, 0);
        if (count > m_limits.maxEntries)
            fail(QStringLiteral("the archive holds %1 entries, more than the %2 an update may hold")
                     .arg(count)
                     .arg(m_limits.maxEntries));
        checkDeclaredSize(count);
        for (zip_int64_t i = 0; i < count; ++i)
            unpackEntry(zip_uint64_t(i));
        // Only now, with every entry in place, does a link lead where it
        // will lead in the installed program.
        for (const QByteArray &link : m_links) {
            const UniqueFd target(openBeneath(m_root, link, O_PATH));
            if (!target.isValid())
                fail(QStringLiteral("the archive's link \"%1\" does not lead to an entry inside its folder (%2)")
                         .arg(QString::fromUtf8(link), systemError(errno)));
        }
    }

private:
    // What the archive says it unpacks to, summed before anything is
    // written; the bytes actually read are counted again as they come.
    void checkDeclaredSize(zip_int64_t count) const
    {
        quint64 total = 0;
        for (zip_int64_t i = 0; i < count; ++i) {
            zip_stat_t stat;
            if (zip_stat_index(m_archive, zip_uint64_t(i), 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE))
                fail(QStringLiteral("cannot read the size of entry %1").arg(i));
            addWithinCap(total, stat.size);
        }
    }

    void countBytes(zip_uint64_t bytes) { addWithinCap(m_unpackedBytes, bytes); }

    void addWithinCap(quint64 &total, quint64 bytes) const
    {
        if (bytes > m_limits.maxUnpackedBytes - total)
            fail(QStringLiteral("the archive unpacks to more than the %1 bytes an update may hold")
                     .arg(m_limits.maxUnpackedBytes));
        total += bytes;
    }

    void unpackEntry(zip_uint64_t index)
    {
        const char *rawName = zip_get_name(m_archive, index, ZIP_FL_ENC_GUESS);
        const QByteArray name(rawName ? rawName : "");
        const bool isFolder = name.endsWith('/');
        // The text is checked first; the disk has the last word below.
        bool inside = !name.isEmpty() && !name.startsWith('/') && !name.contains('\\');
        QList<QByteArray> parts;
        for (const QByteArray &part : name.split('/')) {
            if (part == "..")
                inside = false;
            else if (!part.isEmpty() && part != ".")
                parts.append(part);
        }
        if (!inside)
            fail(QStringLiteral("the archive's entry \"%1\" lies outside its folder").arg(QString::fromUtf8(name)));
        if (parts.isEmpty()) {
            if (isFolder)
                return; // the top folder itself, as "./"
            fail(QStringLiteral("the archive's entry %1 has no name").arg(index));
        }
        const QByteArray leaf = parts.takeLast();
        const QByteArray path = parts.isEmpty() ? leaf : parts.join('/') + '/' + leaf;
        const UniqueFd folder = makeFolders(parts, name);

        if (isFolder) {
            makeFolder(folder.get(), leaf, path);
            return;
        }
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(m_archive, index, 0, &system, &attributes);
        const mode_t mode = system == ZIP_OPSYS_UNIX ? mode_t(attributes >> 16) : mode_t(0);
        if (S_ISLNK(mode))
            makeLink(index, folder.get(), leaf, path);
        else
            writeFile(index, folder.get(), leaf, path, S_ISREG(mode) ? mode & 0755 : mode_t(0644));
    }

    // The folder `parts` beneath the root, made where missing, resolved on
    // disk at each step so that a link on the way cannot lead out.
    UniqueFd makeFolders(const QList<QByteArray> &parts, const QByteArray &name)
    {
        UniqueFd current(::fcntl(m_root, F_DUPFD_CLOEXEC, 0));
        QByteArray prefix;
        for (const QByteArray &part : parts) {
            prefix += prefix.isEmpty() ? part : '/' + part;
            UniqueFd next(openBeneath(m_root, prefix, O_PATH | O_DIRECTORY));
            if (!next.isValid() && errno == ENOENT) {
                // mkdirat never follows a link in the new name's place.
                if (::mkdirat(current.get(), part.constData(), 0755) != 0 && errno != EEXIST)
                    fail(QStringLiteral("cannot create the folder %1: %2")
                             .arg(QString::fromUtf8(prefix), systemError(errno)));
                next.reset(openBeneath(m_root, prefix, O_PATH | O_DIRECTORY));
            }
            if (!next.isValid())
                fail(QStringLiteral("the archive's entry \"%1\" has no folder beneath the new one (%2: %3)")
                         .arg(QString::fromUtf8(name), QString::fromUtf8(prefix), systemError(errno)));
            current = std::move(next);
        }
        return current;
    }

    void makeFolder(int parent, const QByteArray &leaf, const QByteArray &path)
    {
        if (::mkdirat(parent, leaf.constData(), 0755) == 0)
            return;
        struct stat existing {};
        if (errno == EEXIST && ::fstatat(parent, leaf.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0
            && S_ISDIR(existing.st_mode))
            return;
        fail(QStringLiteral("cannot create the folder %1: %2").arg(QString::fromUtf8(path), systemError(errno)));
    }

    // A link is made with its text as it stands; where it leads is checked
    // once the whole archive is unpacked.
    void makeLink(zip_uint64_t index, int parent, const QByteArray &leaf, const QByteArray &path)
    {
        zip_stat_t stat;
        zip_stat_index(m_archive, index, 0, &stat);
        if (stat.size == 0 || stat.size > kMaxLinkTextBytes)
            fail(QStringLiteral("the archive's link \"%1\" has a text of %2 bytes")
                     .arg(QString::fromUtf8(path))
                     .arg(stat.size));
        countBytes(stat.size);
        std::unique_ptr<zip_file_t, ZipFileClose> entry(zip_fopen_index(m_archive, index, 0));
        QByteArray target(qsizetype(stat.size), '\0');
        if (!entry || zip_fread(entry.get(), target.data(), stat.size) != zip_int64_t(stat.size))
            fail(QStringLiteral("cannot read the link %1").arg(QString::fromUtf8(path)));
        // The system would end the text at a NUL, so the link would lead
        // somewhere other than its text says.
        if (target.contains('\0') || target.startsWith('/'))
            fail(QStringLiteral("the archive's link \"%1\" points outside its folder").arg(QString::fromUtf8(path)));
        if (::symlinkat(target.constData(), parent, leaf.constData()) != 0)
            fail(QStringLiteral("cannot create the link %1: %2").arg(QString::fromUtf8(path), systemError(errno)));
        m_links.append(path);
    }

    void writeFile(zip_uint64_t index, int parent, const QByteArray &leaf, const QByteArray &path, mode_t mode)
    {
        const QString shown = QString::fromUtf8(path);
        std::unique_ptr<zip_file_t, ZipFileClose> entry(zip_fopen_index(m_archive, index, 0));
        if (!entry)
            fail(QStringLiteral("cannot read entry %1: %2").arg(shown, QString::fromUtf8(zip_strerror(m_archive))));
        // A new file only: whatever already stands there, a link included,
        // is neither followed nor replaced.
        UniqueFd out(::openat(parent, leaf.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out.isValid())
            fail(QStringLiteral("cannot create %1: %2").arg(shown, systemError(errno)));
        char buffer[64 * 1024];
        for (;;) {
            const zip_int64_t got = zip_fread(entry.get(), buffer, sizeof buffer);
            if (got < 0)
                fail(QStringLiteral("cannot read entry %1: %2")
                         .arg(shown, QString::fromUtf8(zip_file_strerror(entry.get()))));
            if (got == 0)
                break;
            countBytes(zip_uint64_t(got));
            if (!writeAll(out.get(), buffer, got))
                fail(QStringLiteral("cannot write %1: %2").arg(shown, systemError(errno)));
        }
        if (::fchmod(out.get(), mode) != 0 || !out.close())
            fail(QStringLiteral("cannot write %1: %2").arg(shown, systemError(errno)));
    }

    // The longest link text the system takes (PATH_MAX less its NUL).
    static constexpr zip_uint64_t kMaxLinkTextBytes = PATH_MAX - 1;

    zip_t *const m_archive;
    const int m_root;
    const UpdateArchiveLimits m_limits;
    quint64 m_unpackedBytes = 0;
    QList<QByteArray> m_links;
};

void unpack(const QString &archivePath, const QString &root, const UpdateArchiveLimits &limits)
{
    int openError = 0;
    std::unique_ptr<zip_t, ZipClose> archive(
        zip_open(QFile::encodeName(archivePath).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &openError));
    if (!archive)
        fail(QStringLiteral("cannot open the archive %1 (libzip error %2)").arg(archivePath).arg(openError));
    const UniqueFd rootFolder(::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!rootFolder.isValid())
        fail(QStringLiteral("cannot open the folder %1: %2").arg(root, systemError(errno)));
    Unpacker(archive.get(), rootFolder.get(), limits).unpackAll();
    if (::fchmod(rootFolder.get(), 0755) != 0)
        fail(QStringLiteral("cannot open up the folder %1: %2").arg(root, systemError(errno)));
}

void renameOrFail(const QString &from, const QString &to)
{
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
        throw FileSystemError(QStringLiteral("rename"), from, errno);
}

} // namespace

void installUpdateArchive(const QString &archive, const QString &installRoot, const QString &bundleIdentifier,
                          UpdateArchiveLimits limits)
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
        unpack(archive, fresh, limits);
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
