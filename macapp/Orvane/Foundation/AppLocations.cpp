#include "Foundation/AppLocations.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

const QString kAppFolderName = QStringLiteral("Orvane");

// An XDG base folder: the variable when it holds an absolute path (the rules
// say to ignore a relative one), else the default below the home folder.
QString xdgBase(const QProcessEnvironment &environment, const QString &variable,
                const QString &homeDirectory, const QString &defaultRelative)
{
    const QString value = environment.value(variable);
    if (!value.isEmpty() && QDir::isAbsolutePath(value))
        return QDir::cleanPath(value);
    return QDir::cleanPath(homeDirectory + QLatin1Char('/') + defaultRelative);
}

QString canonicalOrClean(const QString &path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(QFileInfo(path).absoluteFilePath()) : canonical;
}

} // namespace

PackageLayout PackageLayout::installed()
{
    return {QStringLiteral(ORVANE_INSTALL_ENGINE_DIR), QStringLiteral(ORVANE_INSTALL_LINKWELL)};
}

PackageLayout PackageLayout::buildTree()
{
#ifdef ORVANE_BUILD_LINKWELL
    const QString linkwell = QStringLiteral(ORVANE_BUILD_LINKWELL);
#else
    // A build without the bridge still names where an installed one would be.
    const QString linkwell = QStringLiteral(ORVANE_INSTALL_LINKWELL);
#endif
    return {QStringLiteral(ORVANE_BUILD_ENGINE_DIR), linkwell};
}

PackageLayout PackageLayout::current()
{
    // The build tree's engine folder lies directly in the build folder, so a
    // program that runs from inside that folder is the one built there.
    const QString buildFolder = canonicalOrClean(QFileInfo(QStringLiteral(ORVANE_BUILD_ENGINE_DIR)).path());
    const QString executable = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    if (!executable.isEmpty() && executable.startsWith(buildFolder + QLatin1Char('/')))
        return buildTree();
    return installed();
}

QString AppLocations::homeDirectory()
{
    return QDir::homePath();
}

QString AppLocations::appSupportDirectory(const QString &homeDirectory, const QProcessEnvironment &environment)
{
    return xdgBase(environment, QStringLiteral("XDG_DATA_HOME"), homeDirectory, QStringLiteral(".local/share"))
           + QLatin1Char('/') + kAppFolderName;
}

QString AppLocations::logsDirectory(const QString &homeDirectory, const QProcessEnvironment &environment)
{
    return xdgBase(environment, QStringLiteral("XDG_STATE_HOME"), homeDirectory, QStringLiteral(".local/state"))
           + QLatin1Char('/') + kAppFolderName + QStringLiteral("/logs");
}

QString AppLocations::documentsDirectory()
{
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!documents.isEmpty())
        return documents;
    return QDir::homePath() + QStringLiteral("/Documents");
}
