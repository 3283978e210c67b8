#include "Platform/FileErrors.h"

#include <cstring>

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
