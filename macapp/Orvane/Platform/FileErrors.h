#pragma once
// Errors of the file system, in the domain "Orvane.FileSystem": what was
// done, to which path, and the system's reason. The code is the errno when
// one is known, else 0.

#include "Foundation/Errors.h"

#include <QString>

inline const QString kFileSystemErrorDomain = QStringLiteral("Orvane.FileSystem");

OrvaneError fileSystemError(const QString &operation, const QString &path, int errorNumber);
OrvaneError fileSystemError(const QString &operation, const QString &path, const QString &reason,
                            int errorNumber = 0);

// Creates the folder with any missing parents; throws the file-system error
// when it cannot be made (or a file stands in its place).
void createDirectories(const QString &path);
