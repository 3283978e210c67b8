/*
 * Creates folder trees and reports failure as one exception type carrying the path and the
 * system's error.
 */
#include "Platform/FileErrors.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <filesystem>

void createDirectories(const QString &path)
{
    std::error_code error;
    std::filesystem::create_directories(QFile::encodeName(path).toStdString(), error);
    if (error)
        throw FileSystemError(QStringLiteral("create the folder"), path, QString::fromLocal8Bit(error.message()),
                              error.value());
    // Catches a path that is not a folder even when the library reported no error.
    if (!QFileInfo(path).isDir())
        throw FileSystemError(QStringLiteral("create the folder"), path, ENOTDIR);
}
