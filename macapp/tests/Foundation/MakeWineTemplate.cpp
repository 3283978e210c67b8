// Builds the test run's template Wine workspace with the product's own
// WineRunner::initializePrefix, so every Wine test starts from what setup
// makes. Usage: MakeWineTemplate <template prefix folder>. The workspace's
// application-support folder is the prefix's parent; the template counts as
// complete once the stamp beside the prefix names this recipe and this Wine,
// and a complete template is reused, which keeps repeated local runs fast.
// A rebuild removes the prefix's parent first, so it only ever removes a
// folder this program made (it leaves a marker there) and refuses any other
// folder that holds something. The user's shell folders, which Wine links
// into the home this program ran in, become real folders of the template.
#include "support/RunTask.h"

#include "Foundation/EngineConfig.h"
#include "Foundation/LogStore.h"
#include "Foundation/WineRunner.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <QCoro/QCoroTask>

#include <cstdio>
#include <memory>

namespace {

// Raise when the way the template is made changes, so old templates rebuild.
constexpr int kRecipeVersion = 2;
const QString kStampFileName = QStringLiteral(".template-complete");
const QString kOwnerFileName = QStringLiteral(".orvane-wine-template");

QString wineRoot()
{
    const QString configured = qEnvironmentVariable("ORVANE_TEST_WINE_ROOT");
    return configured.isEmpty() ? QStringLiteral("/usr") : configured;
}

QByteArray expectedStamp()
{
    QProcess version;
    version.start(wineRoot() + QStringLiteral("/bin/wine"), {QStringLiteral("--version")});
    version.waitForFinished(30000);
    return "recipe " + QByteArray::number(kRecipeVersion) + "\n" + version.readAllStandardOutput();
}

bool isComplete(const QString &prefix, const QString &stampPath, const QByteArray &stamp)
{
    QFile file(stampPath);
    if (!file.open(QIODevice::ReadOnly) || file.readAll() != stamp)
        return false;
    return QFileInfo(prefix + QStringLiteral("/system.reg")).isFile() &&
           QFileInfo(prefix + QStringLiteral("/user.reg")).isFile() &&
           QFileInfo(prefix + QStringLiteral("/drive_c/windows/system32")).isDir();
}

// A folder this program made: it carries the marker (or the stamp of a
// template built before the marker existed).
bool isOwnFolder(const QString &appSupport)
{
    const QDir dir(appSupport);
    return QFileInfo(dir.filePath(kOwnerFileName)).isFile() || QFileInfo(dir.filePath(kStampFileName)).isFile();
}

bool isMissingOrEmpty(const QString &appSupport)
{
    const QDir dir(appSupport);
    return !dir.exists() || dir.isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
}

bool claim(const QString &appSupport)
{
    if (!QDir().mkpath(appSupport))
        return false;
    QFile marker(QDir(appSupport).filePath(kOwnerFileName));
    return marker.open(QIODevice::WriteOnly | QIODevice::Truncate)
           && marker.write("Made by MakeWineTemplate; it removes this folder when it rebuilds the template.\n") > 0;
}

// Wine links the user's Desktop, Documents and the like into the home it ran
// in; that home is a test's own and is gone once the template is built, and
// Wine's file dialog crashes on a shell folder that leads nowhere. Every
// link that leads out of the prefix becomes an empty folder of its own.
bool giveShellFoldersRealDirectories(const QString &prefix)
{
    const QString inside = QFileInfo(prefix).canonicalFilePath() + QLatin1Char('/');
    const QDir users(prefix + QStringLiteral("/drive_c/users"));
    for (const QString &user : users.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QDir profile(users.filePath(user));
        for (const QFileInfo &entry : profile.entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
            if (!entry.isSymLink() || QFileInfo(entry.symLinkTarget()).absoluteFilePath().startsWith(inside))
                continue;
            if (!QFile::remove(entry.filePath()) || !QDir().mkpath(entry.filePath())) {
                std::fprintf(stderr, "MakeWineTemplate: could not make %s a folder\n", qPrintable(entry.filePath()));
                return false;
            }
        }
    }
    return true;
}

void stopStaleWineserver(const QString &prefix)
{
    if (!QFileInfo(prefix).isDir())
        return;
    QProcess kill;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("WINEPREFIX"), prefix);
    kill.setProcessEnvironment(environment);
    kill.start(wineRoot() + QStringLiteral("/bin/wineserver"), {QStringLiteral("-k")});
    kill.waitForFinished(20000);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: MakeWineTemplate <template prefix folder>\n");
        return 2;
    }
    const QString prefix = QDir::cleanPath(QFileInfo(QString::fromLocal8Bit(argv[1])).absoluteFilePath());
    const QString appSupport = QFileInfo(prefix).path();
    const QString stampPath = QDir(appSupport).filePath(kStampFileName);
    const QByteArray stamp = expectedStamp();
    const bool forceRebuild = qEnvironmentVariableIsSet("ORVANE_TEST_REBUILD_WINE_TEMPLATE");

    if (!forceRebuild && isComplete(prefix, stampPath, stamp)) {
        std::printf("Template Wine workspace is complete, reusing %s\n", qPrintable(prefix));
        return 0;
    }

    const bool ownFolder = isOwnFolder(appSupport);
    if (!ownFolder && !isMissingOrEmpty(appSupport)) {
        std::fprintf(stderr,
                     "MakeWineTemplate: %s holds files this program did not make; it builds the template only in "
                     "a new or empty folder or in one of its own\n",
                     qPrintable(appSupport));
        return 2;
    }
    stopStaleWineserver(prefix);
    if ((ownFolder && !QDir(appSupport).removeRecursively()) || !claim(appSupport)) {
        std::fprintf(stderr, "MakeWineTemplate: could not prepare %s\n", qPrintable(appSupport));
        return 1;
    }

    EngineConfig::Fields fields = EngineConfig::fieldsUnder(appSupport + QStringLiteral("/unused"));
    fields.wineRoot = wineRoot();
    fields.appSupportDirectory = appSupport;
    fields.logsDirectory = appSupport + QStringLiteral("/logs");
    const EngineConfig config(fields);
    config.ensureDirectoriesExist();
    const auto logStore = std::make_shared<LogStore>(config.logsDirectory());
    const WineRunner runner(config, logStore);

    std::printf("Building template Wine workspace in %s\n", qPrintable(prefix));
    try {
        testsupport::runTask(runner.initializePrefix([](const QString &line) {
            std::printf("%s\n", qPrintable(line));
            std::fflush(stdout);
        }));
    } catch (const std::exception &error) {
        std::fprintf(stderr, "initializePrefix failed: %s\n", error.what());
        return 1;
    }
    if (!giveShellFoldersRealDirectories(prefix))
        return 1;

    QFile stampFile(stampPath);
    if (!stampFile.open(QIODevice::WriteOnly | QIODevice::Truncate) || stampFile.write(stamp) != stamp.size()) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(stampPath));
        return 1;
    }
    std::printf("Template Wine workspace ready\n");
    return 0;
}
