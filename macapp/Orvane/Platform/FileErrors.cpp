#include "Platform/FileErrors.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <filesystem>

OrvaneError fileSystemError(const QString &operation, const QString &path, int errorNumber)
{
    return fileSystemError(operation, path, QString::fromLocal8Bit(std::strerror(errorNumber)), errorNumber);
}

OrvaneError fileSystemError(const QString &operation, const QString &path, const QString &reason,
                            int errorNumber)
{
    return OrvaneError(kFileSystemErrorDomain, errorNumber,
                       QStringLiteral("Could not %1 \u201c%2\u201d: %3").arg(operation, path, reason));
}

void createDirectories(const QString &path)
{
    std::error_code error;
    std::filesystem::create_directories(QFile::encodeName(path).toStdString(), error);
    if (error)
        throw fileSystemError(QStringLiteral("create the folder"), path, QString::fromLocal8Bit(error.message()),
                              error.value());
    if (!QFileInfo(path).isDir())
        throw fileSystemError(QStringLiteral("create the folder"), path, ENOTDIR);
}
