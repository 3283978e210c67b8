/*
 * Writes and checks the JSON marker that lets a folder be replaced by an update. Both directions
 * share one key, so problem() accepts what contents() produces for the same identifier. problem()
 * opens the file once, judges and reads it through that descriptor, and only then parses it; the
 * first test that fails gives the returned text.
 */
#include "SelfUpdate/InstallFolderMarker.h"

#include "Foundation/FileOperations.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kIdentifierKey = QStringLiteral("bundleIdentifier");

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

QByteArray InstallFolderMarker::contents(const QString &bundleIdentifier)
{
    return QJsonDocument(QJsonObject{{kIdentifierKey, bundleIdentifier}}).toJson(QJsonDocument::Indented);
}

std::optional<QString> InstallFolderMarker::problem(const QString &folder, const QString &bundleIdentifier)
{
    if (folder.isEmpty())
        return QStringLiteral("no install folder is known");
    const QString path = joinPath(folder, kFileName);
    // Not through a link, and never waiting on a pipe put in its place.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, since building the strings below may change errno.
        const int error = errno;
        if (error == ELOOP)
            return path + QStringLiteral(" is a link");
        return path + QStringLiteral(": ") + systemError(error);
    }
    struct stat info{};
    QByteArray bytes;
    // Holds the reason instead of returning it, so that each branch reaches the close below.
    std::optional<QString> refused;
    if (::fstat(fd, &info) != 0)
        refused = path + QStringLiteral(": ") + systemError(errno);
    else if (!S_ISREG(info.st_mode))
        refused = path + QStringLiteral(" is not a regular file");
    else if (info.st_size > kMaxBytes)
        refused = path + QStringLiteral(" is larger than a marker");
    else {
        // The size test above caps this buffer at 4096 bytes; an empty file passes here and fails
        // as JSON below.
        bytes.resize(qsizetype(info.st_size));
        const ssize_t got = ::read(fd, bytes.data(), size_t(bytes.size()));
        // A failed read gives -1 and a file cut short since fstat gives fewer bytes; both are
        // refused.
        if (got != ssize_t(bytes.size()))
            refused = path + QStringLiteral(" could not be read");
    }
    ::close(fd);
    if (refused)
        return refused;

    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    const QJsonValue identifier = document.object().value(kIdentifierKey);
    if (parseError.error != QJsonParseError::NoError || !document.isObject() || !identifier.isString())
        return path + QStringLiteral(" is not an install marker");
    if (identifier.toString() != bundleIdentifier)
        return path + QStringLiteral(" names another program, ") + identifier.toString();
    return std::nullopt;
}
