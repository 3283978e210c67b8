/*
 * Answers each layout and directory query with a default-constructed result and ignores the
 * arguments, so callers receive empty paths whatever home or environment they pass.
 */
#include "Platform/AppLocations.h"

PackageLayout PackageLayout::current() { return {}; }
PackageLayout PackageLayout::installed() { return {}; }
PackageLayout PackageLayout::buildTree() { return {}; }
QString AppLocations::homeDirectory() { return {}; }
QString AppLocations::appSupportDirectory(const QString &, const QProcessEnvironment &) { return {}; }
QString AppLocations::logsDirectory(const QString &, const QProcessEnvironment &) { return {}; }
QString AppLocations::documentsDirectory() { return {}; }
