#pragma once
// Folder creation with the host's file-system error.

#include "Foundation/Errors.h"

#include <QString>

// Creates the folder with any missing parents; throws FileSystemError when it
// cannot be made (or a file stands in its place).
void createDirectories(const QString &path);
