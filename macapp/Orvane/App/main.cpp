// The program's entry: Orvane resolves its configuration, makes its folders,
// records its start and any missing engine parts in "app.log", then builds
// the application controller on the system's engines and opens the main
// window, or brings forward the instance that already runs.

#include "App/FirstFrameReport.h"
#include "Controller/AppController.h"
#include "Foundation/EngineConfig.h"
#include "Foundation/Errors.h"
#include "Foundation/LogStore.h"
#include "Platform/Announcer.h"
#include "Platform/AppLocations.h"
#include "Platform/AppSettings.h"
#include "Platform/PowerSupplyProvider.h"
#include "SelfUpdate/ApplicationRelauncher.h"
#include "SelfUpdate/FeedUpdater.h"
#include "SelfUpdate/UpdateController.h"
#include "SelfUpdate/UpdaterDialogs.h"
#include "Views/Shell/ControllerShellLink.h"
#include "Views/Shell/OrvaneApp.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QCoro/QCoroSignal>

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

// The self-update's questions as message boxes over the program's windows.
class MessageBoxUpdaterDialogs final : public UpdaterDialogs {
public:
    QCoro::Task<bool> offerUpdate(UpdateItem item, QString currentVersion) override
    {
        auto *box = new QMessageBox(QMessageBox::Information, QStringLiteral("Software Update"),
                                    QStringLiteral("Orvane %1 is available.").arg(item.displayVersion));
        box->setInformativeText(QStringLiteral("You have %1. Install the new version now?").arg(currentVersion));
        box->setTextFormat(Qt::PlainText);
        QPushButton *install = box->addButton(QStringLiteral("Install Update"), QMessageBox::AcceptRole);
        QPushButton *later = box->addButton(QStringLiteral("Not Now"), QMessageBox::RejectRole);
        box->setDefaultButton(install);
        box->setEscapeButton(later);
        QPointer<QMessageBox> guarded(box);
        QPointer<QPushButton> installButton(install);
        box->open();
        co_await qCoro(box, &QMessageBox::finished);
        const bool wanted = guarded && installButton && guarded->clickedButton() == installButton;
        if (guarded)
            guarded->deleteLater();
        co_return wanted;
    }

    void showUpToDate(const QString &currentVersion) override
    {
        show(QMessageBox::Information, QStringLiteral("You're up to date"),
             QStringLiteral("Orvane %1 is the newest version.").arg(currentVersion));
    }

    void showUpdateError(const QString &message) override
    {
        show(QMessageBox::Warning, QStringLiteral("Update failed"), message);
    }

private:
    static void show(QMessageBox::Icon icon, const QString &title, const QString &text)
    {
        auto *box = new QMessageBox(icon, title, text);
        box->setTextFormat(Qt::PlainText);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    }
};

// The feed updater for the program's own feed; it only starts when the build
// names a feed and its key (the update controller decides).
SelfUpdaterFactory feedUpdaterFactory(const UpdateBundleInfo &bundle, const EngineConfig &config,
                                      std::shared_ptr<LogStore> logStore)
{
    FeedUpdaterOptions options;
    options.feedUrl = QUrl(bundle.feedURL.value_or(QString()));
    options.publicKey = bundle.publicKey ? decodeUpdatePublicKey(bundle.publicKey->trimmed()).value_or(QByteArray())
                                         : QByteArray();
    options.currentVersion = bundle.shortVersion.value_or(QStringLiteral(ORVANE_VERSION));
    // The archive replaces the folder that holds the program's own folder.
    const QFileInfo program(QCoreApplication::applicationFilePath());
    const QDir installRoot(program.absolutePath() + QStringLiteral("/.."));
    options.installRoot = installRoot.absolutePath();
    options.relaunchProgram = installRoot.relativeFilePath(program.absoluteFilePath());
    options.downloadFolder = config.appSupportDirectory() + QStringLiteral("/updates");
    options.dialogs = std::make_shared<MessageBoxUpdaterDialogs>();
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

    const auto settings = std::make_shared<SystemAppSettings>();
    const EngineConfig config = EngineConfig::defaultConfig(AppLocations::homeDirectory(), *settings,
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

    ControllerEngines engines;
    engines.announce = [announcer = Announcer::system()](const QString &text) { announcer->announce(text); };
    AppController controller(config, settings, std::make_shared<LinuxPowerSourceProvider>(), std::move(engines));

    const UpdateBundleInfo bundle = UpdateBundleInfo::fromBuildConfiguration();
    const QPointer<AppController> guardedController(&controller);
    UpdateController updates(
        bundle, *settings, [guardedController] { return guardedController && guardedController->isAnyNSPSessionActive(); },
        feedUpdaterFactory(bundle, config, controller.logStore()));

    OrvaneApp::Options options;
    options.resources = UiKitResources::inEngineFolder(PackageLayout::current().engineDirectory);
    OrvaneApp shell(shellLink(controller), &updates, std::move(options));
    // Another instance of this user was brought forward instead.
    if (!shell.start())
        return 0;
    reportFirstFrameWhenAsked(shell.window(QStringLiteral("main")));
    return app.exec();
}
