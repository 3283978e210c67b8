#include "Foundation/FileOperations.h"

#include "Foundation/Errors.h"
#include "Foundation/UniqueFd.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <utility>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// mkstemp's six letters or digits after the template's fixed part.
constexpr qsizetype kTemporarySuffixLength = 6;

bool isTemporarySuffix(QStringView suffix)
{
    return suffix.size() == kTemporarySuffixLength && std::all_of(suffix.begin(), suffix.end(), [](QChar c) {
               return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
                   || (c >= QLatin1Char('0') && c <= QLatin1Char('9'));
           });
}

// Removes the temporaries that writers of `fileName` in `folder` abandoned. A
// live writer holds a lock on its own temporary for as long as it lives, so a
// file whose lock can be taken belongs to no one any more.
void removeAbandonedTemporaries(const QString &folder, const QString &fileName)
{
    const QString prefix = QLatin1Char('.') + fileName + QLatin1Char('.');
    const QStringList names =
        QDir(folder).entryList({}, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        if (!name.startsWith(prefix) || !isTemporarySuffix(QStringView(name).mid(prefix.size())))
            continue;
        const QByteArray path = QFile::encodeName(folder + QLatin1Char('/') + name);
        // O_NOFOLLOW: a link at such a name is not ours and is left alone.
        const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat opened {};
        struct stat named {};
        const bool ours = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == ::geteuid();
        if (ours && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(path.constData(), &named) == 0
            && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino)
            ::unlink(path.constData());
        ::close(fd);
    }
}

} // namespace

QString joinPath(const QString &folder, const QString &relative)
{
    return folder + QLatin1Char('/') + relative;
}

QString makePrivateDirectory(const QString &parent, const QString &namePrefix)
{
    QByteArray pattern = QFile::encodeName(parent + QLatin1Char('/') + namePrefix + QStringLiteral("XXXXXX"));
    if (!::mkdtemp(pattern.data()))
        throw FileSystemError(QStringLiteral("create the folder"), QFile::decodeName(pattern), errno);
    return QFile::decodeName(pattern);
}

StagedFile::StagedFile(QString destination, mode_t newFileMode) : m_destination(std::move(destination))
{
    const QFileInfo target(m_destination);
    removeAbandonedTemporaries(target.absolutePath(), target.fileName());
    const QByteArray pattern = QFile::encodeName(target.absolutePath() + QStringLiteral("/.") + target.fileName() +
                                                 QStringLiteral(".XXXXXX"));
    // The lock marks the temporary as live for other writers' clean-up. One
    // of them may have removed it before the lock was taken; then it is
    // unlinked and a fresh one is made.
    for (;;) {
        m_temporary = pattern;
        m_fd = ::mkstemp(m_temporary.data());
        if (m_fd < 0)
            throw FileSystemError(QStringLiteral("create"), m_destination, errno);
        ::flock(m_fd, LOCK_EX);
        struct stat created {};
        if (::fstat(m_fd, &created) != 0 || created.st_nlink > 0)
            break;
        ::close(m_fd);
    }
    // The mode of the file being replaced (not of a link's target), else
    // the given mode of a new file.
    struct stat existing {};
    mode_t mode = newFileMode;
    if (::lstat(QFile::encodeName(m_destination).constData(), &existing) == 0 && S_ISREG(existing.st_mode))
        mode = existing.st_mode & 07777;
    if (::fchmod(m_fd, mode) != 0) {
        const int error = errno;
        ::close(m_fd);
        ::unlink(m_temporary.constData());
        m_fd = -1;
        throw FileSystemError(QStringLiteral("create"), m_destination, error);
    }
}

StagedFile::StagedFile(const Resumable &stage)
    : m_destination(stage.stagePath), m_temporary(QFile::encodeName(stage.stagePath)), m_resumable(true)
{
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (stage.keepBytes > 0 ? 0 : O_TRUNC);
    m_fd = ::open(m_temporary.constData(), flags, 0644);
    if (m_fd < 0)
        throw FileSystemError(QStringLiteral("open"), m_destination, errno);
    if (stage.keepBytes > 0 && (::ftruncate(m_fd, static_cast<off_t>(stage.keepBytes)) != 0 ||
                                ::lseek(m_fd, static_cast<off_t>(stage.keepBytes), SEEK_SET) < 0)) {
        const int error = errno;
        ::close(m_fd);
        m_fd = -1;
        throw FileSystemError(QStringLiteral("write"), m_destination, error);
    }
}

StagedFile::~StagedFile()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        if (!m_resumable)
            ::unlink(m_temporary.constData());
    }
}

void StagedFile::fail(const QString &operation, int error)
{
    if (m_failure == 0)
        m_failure = error;
    throw FileSystemError(operation, m_destination, error);
}

void StagedFile::requireOpen() const
{
    if (m_fd < 0)
        throw FileSystemError(QStringLiteral("write"), m_destination, QStringLiteral("the file is already in place"),
                              EBADF);
}

void StagedFile::write(const char *data, qint64 size)
{
    requireOpen();
    if (!writeAll(m_fd, data, size))
        fail(QStringLiteral("write"), errno);
}

qint64 StagedFile::seek(qint64 offset, int whence)
{
    requireOpen();
    const off_t position = ::lseek(m_fd, static_cast<off_t>(offset), whence);
    if (position < 0)
        fail(QStringLiteral("write"), errno);
    return position;
}

qint64 StagedFile::position() const
{
    requireOpen();
    const off_t position = ::lseek(m_fd, 0, SEEK_CUR);
    if (position < 0)
        throw FileSystemError(QStringLiteral("write"), m_destination, errno);
    return position;
}

void StagedFile::truncate(qint64 length)
{
    requireOpen();
    if (::ftruncate(m_fd, static_cast<off_t>(length)) != 0 || ::lseek(m_fd, static_cast<off_t>(length), SEEK_SET) < 0)
        fail(QStringLiteral("write"), errno);
}

void StagedFile::commit()
{
    requireOpen();
    const auto discard = [this] {
        ::close(m_fd);
        m_fd = -1;
        if (!m_resumable)
            ::unlink(m_temporary.constData());
    };
    if (m_failure != 0) {
        const int error = m_failure;
        discard();
        throw FileSystemError(QStringLiteral("write"), m_destination, error);
    }
    // A write the kernel accepted may still fail on its way to the disk
    // (delayed allocation, a network file system): fsync and close are where
    // that shows, so their answers decide before anything is renamed.
    if (::fsync(m_fd) != 0) {
        const int error = errno;
        discard();
        throw FileSystemError(QStringLiteral("write"), m_destination, error);
    }
    const int fd = std::exchange(m_fd, -1);
    if (::close(fd) != 0) {
        const int error = errno;
        if (!m_resumable)
            ::unlink(m_temporary.constData());
        throw FileSystemError(QStringLiteral("write"), m_destination, error);
    }
    // rename(2) replaces the directory entry itself, so a link at the
    // destination is replaced and what it points to is left alone.
    const QByteArray destination = QFile::encodeName(m_destination);
    if (::rename(m_temporary.constData(), destination.constData()) != 0) {
        const int error = errno;
        if (!m_resumable)
            ::unlink(m_temporary.constData());
        throw FileSystemError(QStringLiteral("replace"), m_destination, error);
    }
    // The new name lasts through a power cut only once the folder is on the
    // disk too. The file is in place by now whatever this answers, so a
    // failure here is not reported as a failed write.
    const int folder = ::open(QFile::encodeName(QFileInfo(m_destination).absolutePath()).constData(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
}

void StagedFile::commitAs(const QString &destination)
{
    if (!m_resumable)
        throw std::logic_error("StagedFile::commitAs is for resumable stages");
    m_destination = destination;
    commit();
}

void replaceFileAtomically(const QString &source, const QString &destination)
{
    QFile input(source);
    if (!input.open(QIODevice::ReadOnly))
        throw FileSystemError(QStringLiteral("open"), source, input.errorString());
    StagedFile output(destination);
    constexpr qint64 kChunkBytes = 1 << 20;
    while (!input.atEnd()) {
        const QByteArray chunk = input.read(kChunkBytes);
        if (chunk.isEmpty() && input.error() != QFileDevice::NoError)
            throw FileSystemError(QStringLiteral("read"), source, input.errorString());
        output.write(chunk);
    }
    output.commit();
}

void writeFileAtomically(const QString &destination, const QByteArray &bytes)
{
    StagedFile output(destination);
    output.write(bytes);
    output.commit();
}

std::optional<QString> readUtf8File(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    auto decode = QStringDecoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    QString text = decode(bytes);
    if (decode.hasError())
        return std::nullopt;
    return text;
}

void createDirectories(const QString &path)
{
    std::error_code error;
    std::filesystem::create_directories(QFile::encodeName(path).toStdString(), error);
    if (error)
        throw FileSystemError(QStringLiteral("create the folder"), path, QString::fromLocal8Bit(error.message()),
                              error.value());
    if (!QFileInfo(path).isDir())
        throw FileSystemError(QStringLiteral("create the folder"), path, ENOTDIR);
}
