/*
 * Builds fixture paths from environment variables, with fallbacks, and runs a bash script until it
 * has succeeded once for an output folder. The two path functions only join strings and do not
 * check that the path exists. All callers of buildOnce() share its static mutex and folder set.
 */
#include "support/FixtureScript.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QProcess>

#include <set>
#include <stdexcept>
#include <string>

namespace testsupport {

QString sourcePath(const QString &relative)
{
    const QByteArray source = qgetenv("ORVANE_SOURCE_DIR");
    const QString root = source.isEmpty()
                             ? QFileInfo(QStringLiteral(__FILE__)).absolutePath() + QStringLiteral("/../../..")
                             : QString::fromLocal8Bit(source);
    return root + QLatin1Char('/') + relative;
}

QString fixtureFolder(const QString &name)
{
    const QByteArray binary = qgetenv("ORVANE_BINARY_DIR");
    const QString root = binary.isEmpty() ? QDir::tempPath() : QString::fromLocal8Bit(binary);
    return root + QStringLiteral("/test-fixtures/") + name;
}

QString buildOnce(const QString &script, const QString &folder, const QStringList &arguments, const char *what)
{
    static QMutex mutex;
    static std::set<QString> built;
    QMutexLocker lock(&mutex);
    // Only the folder is compared, so a later call with another script or other arguments still
    // gets the first build.
    if (built.count(folder) != 0)
        return folder;
    QProcess run;
    run.setProcessChannelMode(QProcess::MergedChannels);
    run.start(QStringLiteral("bash"), QStringList{script, folder} + arguments);
    if (!run.waitForFinished(120000) || run.exitStatus() != QProcess::NormalExit || run.exitCode() != 0)
        throw std::runtime_error(std::string("building ") + what + " failed: " + run.readAll().toStdString());
    // Reached only after exit code 0, so a failed build is tried again.
    built.insert(folder);
    return folder;
}

} // namespace testsupport
