/*
 * Wraps POSIX stat, open, fstat and pread, turning their failures into FileSystemError built from
 * errno. The read handle owns one descriptor from construction to destruction, and size() and
 * read() both go through it, so they keep to the file that was opened even if the path is replaced
 * later.
 */
#include "Setup/InstallerFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::uint64_t InstallerFiles::sizeAttribute(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        throw FileSystemError(QStringLiteral("stat"), path, errno);
    return static_cast<std::uint64_t>(st.st_size);
}

InstallerReadFile::InstallerReadFile(const QString &path) : m_path(path)
{
    m_fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0)
        throw FileSystemError(QStringLiteral("open"), path, errno);
}

InstallerReadFile::~InstallerReadFile()
{
    if (m_fd >= 0)
        ::close(m_fd);  // a failure to close a read handle changes nothing
}

std::uint64_t InstallerReadFile::size() const
{
    struct stat st {};
    if (::fstat(m_fd, &st) != 0)
        throw FileSystemError(QStringLiteral("fstat"), m_path, errno);
    return static_cast<std::uint64_t>(st.st_size);
}

std::size_t InstallerReadFile::read(std::uint64_t offset, void *buffer, std::size_t length)
{
    auto *out = static_cast<char *>(buffer);
    std::size_t done = 0;
    while (done < length) {
        // pread takes its offset explicitly, so the descriptor's own position plays no part. If 60
        // of 100 bytes wanted at 4096 arrive, the next round asks for 40 at 4156.
        const ssize_t n = ::pread(m_fd, out + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw FileSystemError(QStringLiteral("read"), m_path, errno);
        }
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}
