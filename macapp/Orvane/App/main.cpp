// The program's entry: Orvane resolves its configuration, makes its folders,
// records its start and any missing engine parts in "app.log", then builds
// the application controller on the system's engines and opens the main
// window. A start while another instance runs brings that one forward and
// ends before any of this. SIGTERM, SIGINT and SIGHUP end it the way the
// session manager's quit does.

#include "App/FirstFrameReport.h"
#include "App/LinuxFacilities.h"
#include "Controller/AppController.h"
#include "Foundation/Announcer.h"
#include "Foundation/AppLocations.h"
#include "Foundation/AppSettings.h"
#include "Foundation/DesktopNotifications.h"
#include "Foundation/EngineConfig.h"
#include "Foundation/Errors.h"
#include "Foundation/LogStore.h"
#include "Platform/LinuxAppSettings.h"
#include "Platform/LinuxDesktopNotifications.h"
#include "Platform/LinuxPowerSourceProvider.h"
#include "Platform/SingleInstance.h"
#include "Platform/TerminationSignals.h"
#include "SelfUpdate/ApplicationRelauncher.h"
#include "SelfUpdate/FeedUpdater.h"
#include "SelfUpdate/InstallFolderMarker.h"
#include "SelfUpdate/UpdateController.h"
#include "Views/About/OpenSourceNotice.h"
#include "Views/Shell/ApplicationAppearance.h"
#include "Views/Shell/ControllerShellLink.h"
#include "Views/Shell/OrvaneApp.h"
#include "Views/Shell/ShellEngine.h"
#include "Views/Shell/ShellUpdaterDialogs.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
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

// Started from a desktop's menu, Orvane has no terminal to print to: a
// failure before its window exists is shown in a message box as well.
void showStartFailure(const OrvaneError &error)
{
    printLine(stderr, QStringLiteral("Orvane: ") + error.logDescription());
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Orvane"), QStringLiteral("Orvane can't start."),
                    QMessageBox::Ok);
    box.setObjectName(QStringLiteral("startFailure"));
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(error.userMessage());
    box.exec();
}

// The feed updater for the program's own feed; it only starts when the build
// names a feed and its key (the update controller decides).
SelfUpdaterFactory feedUpdaterFactory(const UpdateBundleInfo &bundle, const EngineConfig &config,
                                      std::shared_ptr<LogStore> logStore, std::shared_ptr<UpdaterDialogs> dialogs)
{
    FeedUpdaterOptions options;
    options.feedUrl = QUrl(bundle.feedURL.value_or(QString()));
    options.publicKey = bundle.publicKey ? decodeUpdatePublicKey(*bundle.publicKey).value_or(QByteArray()) : QByteArray();
    options.currentVersion = bundle.shortVersion.value_or(QStringLiteral(ORVANE_VERSION));
    // The archive replaces the folder that holds the program's own folder,
    // and only when that is Orvane's own installed folder: never a build
    // tree, nor a shared prefix such as /usr.
    const QFileInfo program(QCoreApplication::applicationFilePath());
    const QDir installRoot(QDir::cleanPath(program.absolutePath() + QStringLiteral("/..")));
    options.bundleIdentifier = bundle.bundleIdentifier;
    if (!InstallFolderMarker::problem(installRoot.absolutePath(), bundle.bundleIdentifier)) {
        options.installRoot = installRoot.absolutePath();
        options.relaunchProgram = installRoot.relativeFilePath(program.absoluteFilePath());
    }
    options.downloadFolder = config.appSupportDirectory() + QStringLiteral("/updates");
    options.dialogs = std::move(dialogs);
    options.launcher = std::make_shared<DetachedProcessRelauncher>();
    options.log = std::move(logStore);
    return [options](UpdaterDelegate &delegate, SelfUpdaterFlags flags) -> std::unique_ptr<SelfUpdater> {
        return std::make_unique<FeedUpdater>(options, delegate, flags);
    };
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication::setOrganizationName(QStringLiteral("Orvane"));
    QCoreApplication::setApplicationName(QStringLiteral("Orvane"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ORVANE_VERSION));
    // The command line is read before the display is opened, so that --help
    // and a refused option work without one.
    {
        const QCoreApplication commandLine(argc, argv);
        if (!parseCommandLine(commandLine))
            return kUsageErrorStatus;
    }
    QApplication app(argc, argv);
    // The dark look before anything is drawn, the start-up failure's message
    // box included.
    ApplicationAppearance::apply();
    // Taken before anything runs that a signal would leave behind. Until the
    // shell is built a signal only ends what waits, such as the start-up
    // failure's message box.
    TerminationSignals terminationSignals;
    if (!terminationSignals.isActive())
        qWarning("Orvane: termination signals are not handled: %s", qPrintable(terminationSignals.problem()));
    QObject::connect(&terminationSignals, &TerminationSignals::received, &app, &QCoreApplication::quit);
    // A later start only brings the running instance forward, so it claims
    // the one instance before it resolves its configuration, writes a log
    // line or builds the controller and its engines.
    const auto instance = std::make_shared<SingleInstance>();
    if (instance->claim() == SingleInstance::Claim::activatedOther)
        return 0;
    // Qt's loader thread compiles the main window's QML while this thread
    // reads the configuration and builds the controller.
    const auto shellEngine = std::make_shared<ShellEngine>();
    shellEngine->preload(ShellEngine::mainWindowSource());

    const auto settings = std::make_shared<LinuxAppSettings>();
    const PackageLayout package = PackageLayout::current();
    const EngineConfig config = EngineConfig::defaultConfig(AppLocations::homeDirectory(), *settings, package,
                                                            QProcessEnvironment::systemEnvironment());
    try {
        config.ensureDirectoriesExist();
    } catch (const OrvaneError &error) {
        showStartFailure(error);
        return 1;
    }

    ShellEngine::serveLoader();
    const auto logStore = std::make_shared<LogStore>(config.logsDirectory(), LogStore::kDefaultMaxLogBytes);
    const QStringList missing = config.missingEngineComponents();
    logStore->log(QStringLiteral("Orvane started (mode=") + QStringLiteral(ORVANE_BUILD_MODE)
                      + QStringLiteral(", engine=") + engineSourceName(config.engineSource())
                      + QStringLiteral(", wineRoot=") + config.wineRoot() + QStringLiteral(", linkwell=")
                      + config.linkwellBinary() + QStringLiteral(", engineReady=") + boolText(missing.isEmpty())
                      + QStringLiteral(", keepUpdatesReady=")
                      + boolText(settings->boolValue(AppSettingsKeys::kKeepHaltechUpdatesReady, true))
                      + QStringLiteral(", onlyOnPower=")
                      + boolText(settings->boolValue(AppSettingsKeys::kUpdatesOnlyOnPower, false))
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
    // The program now runs until the user quits; what it printed is read at once.
    std::fflush(stdout);

    // The controller's own quit (after a move to Applications) goes through the
    // shell's quit guard, like the menu's Quit; the shell is built after it.
    ShellEngine::serveLoader();
    OrvaneApp *shellForQuit = nullptr;
    // The desktop's facilities, built in App/ only: the engines and the
    // controller see them through their interfaces.
    ControllerEngines engines;
    addLinuxFacilities(engines, config);
    engines.terminateApplication = [&shellForQuit] {
        if (shellForQuit)
            shellForQuit->quit();
        else
            QCoreApplication::quit();
    };
    AppController controller(config, settings, std::make_shared<LinuxPowerSourceProvider>(), std::move(engines));

    ShellEngine::serveLoader();
    const UpdateBundleInfo bundle = UpdateBundleInfo::fromBuildConfiguration();
    const auto updaterDialogs = std::make_shared<ShellUpdaterDialogs>();
    const QPointer<AppController> guardedController(&controller);
    UpdateController updates(
        bundle, *settings, [guardedController] { return guardedController && guardedController->isAnyNSPSessionActive(); },
        feedUpdaterFactory(bundle, config, controller.logStore(), updaterDialogs));

    ShellEngine::serveLoader();
    OrvaneApp::Options options;
    options.resources = UiKitResources::inEngineFolder(package.engineDirectory);
    options.licencesFolder = OpenSourceNotice::licencesFolderIn(package.engineDirectory);
    options.instance = instance;
    options.updaterDialogs = updaterDialogs;
    options.notifications = LinuxDesktopNotifications::system();
    options.engine = shellEngine;
    OrvaneApp shell(shellLink(controller), &updates, std::move(options));
    ShellEngine::serveLoader();
    shellForQuit = &shell;
    if (!shell.start())
        return 0;
    QObject::disconnect(&terminationSignals, nullptr, &app, nullptr);
    QObject::connect(&terminationSignals, &TerminationSignals::received, &shell,
                     [&shell, &controller, logStore](int number) {
                         // The session is named only when there is one to end.
                         const QString ending = controller.isAnyNSPSessionActive()
                             ? QStringLiteral("; quitting and ending Haltech NSP's session.")
                             : QStringLiteral("; quitting.");
                         logStore->log(QStringLiteral("Received ") + TerminationSignals::signalName(number) + ending,
                                       QStringLiteral("app.log"));
                         shell.delegate().terminateOnSignal();
                     });
    reportFirstFrameWhenAsked(shell.window(QStringLiteral("main")));
    return app.exec();
}
