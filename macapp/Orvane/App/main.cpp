// The program's entry. Until the interface is built, Orvane resolves its
// configuration, makes its folders, records its start and any missing engine
// parts in "app.log", reports whether the engine is complete, and stops. It
// contacts no server.

#include "Foundation/EngineConfig.h"
#include "Foundation/Errors.h"
#include "Foundation/LogStore.h"
#include "Platform/AppLocations.h"
#include "Platform/AppSettings.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QProcessEnvironment>

#include <cstdio>
#include <memory>

namespace {

void printLine(std::FILE *stream, const QString &text)
{
    std::fprintf(stream, "%s\n", text.toLocal8Bit().constData());
}

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// A command line Orvane cannot follow is a usage error: status 2, as for
// other command-line programs.
constexpr int kUsageErrorStatus = 2;

// --help and --version print and exit here; any other option or argument is
// refused.
bool parseCommandLine(const QCoreApplication &app)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Runs NSP, the ECU maker's Windows tuning software, in a private Wine workspace."));
    parser.addHelpOption();
    parser.addVersionOption();
    // Start-up requests the controller reads from the command line when the
    // main window first appears.
    parser.addOptions({
        {QStringLiteral("auto-setup"), QStringLiteral("Start setting up the workspace when it is not ready.")},
        {QStringLiteral("auto-open"), QStringLiteral("Open NSP once the workspace is ready.")},
        {QStringLiteral("check-updates-now"), QStringLiteral("Check the ECU maker's data at start.")},
        {QStringLiteral("prewarm-now"), QStringLiteral("Prepare NSP's firmware library at start.")},
    });
    if (!parser.parse(app.arguments())) {
        printLine(stderr, QStringLiteral("Orvane: ") + parser.errorText());
        printLine(stderr, QStringLiteral("Try 'Orvane --help' for more information."));
        return false;
    }
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    if (parser.isSet(QStringLiteral("version")))
        parser.showVersion();
    if (!parser.positionalArguments().isEmpty()) {
        printLine(stderr, QStringLiteral("Orvane: unexpected argument '") + parser.positionalArguments().constFirst()
                              + QLatin1Char('\''));
        printLine(stderr, QStringLiteral("Try 'Orvane --help' for more information."));
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Orvane"));
    QCoreApplication::setApplicationName(QStringLiteral("Orvane"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ORVANE_VERSION));
    if (!parseCommandLine(app))
        return kUsageErrorStatus;

    SystemAppSettings settings;
    const EngineConfig config = EngineConfig::defaultConfig(AppLocations::homeDirectory(), settings,
                                                            PackageLayout::current(),
                                                            QProcessEnvironment::systemEnvironment());
    try {
        config.ensureDirectoriesExist();
    } catch (const OrvaneError &error) {
        printLine(stderr, QStringLiteral("Orvane: ") + error.logDescription());
        return 1;
    }

    const auto logStore = std::make_shared<LogStore>(config.logsDirectory(), LogStore::kDefaultMaxLogBytes);
    const QStringList missing = config.missingEngineComponents();
    logStore->log(QStringLiteral("Orvane started (mode=") + QStringLiteral(ORVANE_BUILD_MODE)
                      + QStringLiteral(", engine=") + engineSourceName(config.engineSource())
                      + QStringLiteral(", wineRoot=") + config.wineRoot() + QStringLiteral(", linkwell=")
                      + config.linkwellBinary() + QStringLiteral(", engineReady=") + boolText(missing.isEmpty())
                      + QStringLiteral(", keepUpdatesReady=")
                      + boolText(settings.boolValue(AppSettingsKeys::kKeepHaltechUpdatesReady, true))
                      + QStringLiteral(", onlyOnPower=")
                      + boolText(settings.boolValue(AppSettingsKeys::kUpdatesOnlyOnPower, false))
                      + QLatin1Char(')'),
                  QStringLiteral("app.log"));
    for (const QString &entry : missing)
        logStore->log(QStringLiteral("Missing engine component: ") + entry, QStringLiteral("app.log"));

    if (missing.isEmpty()) {
        printLine(stdout, QStringLiteral("The engine is complete."));
    } else {
        printLine(stdout, QStringLiteral("Missing engine components:"));
        for (const QString &entry : missing)
            printLine(stdout, QStringLiteral("  ") + entry);
    }
    printLine(stdout, QStringLiteral("Logs: ") + config.logsDirectory());
    printLine(stderr, QStringLiteral("Orvane: the user interface is not built yet; nothing more to do."));
    return 0;
}
