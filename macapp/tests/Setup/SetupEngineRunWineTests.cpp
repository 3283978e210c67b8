// The setup run over real Wine. The first test builds a complete workspace
// from an empty application-support folder, downloading the signed stand-in
// installer from a loopback endpoint; the later tests reuse it (copied where
// they change it): a second run over it, a run cancelled or killed during
// the .NET step and then resumed, steps whose installers leave the work
// undone, and the wineserver the run starts for its checks: how it ends with
// the run, however the run ends, unless a keep-alive holds it, and what it
// leaves for a display.

#include "SetupRunTesting.h"

#include "Foundation/AppLocations.h"
#include "Foundation/AppSettings.h"
#include "Foundation/ChildProcess.h"
#include "Foundation/InstallMetadata.h"
#include "Foundation/LogStore.h"
#include "Session/WorkspaceProcesses.h"
#include "support/InMemoryAppSettings.h"
#include "support/RunTask.h"
#include "support/SetupStandIns.h"
#include "support/TestEnginePackage.h"
#include "support/VirtualDisplay.h"
#include "support/WaitUntil.h"
#include "support/WindowManager.h"
#include "support/WineWorkspace.h"
#include "support/X11Probe.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <optional>

using namespace SetupRunTesting;
using SetupStandIns::DotNetBehaviour;

namespace {

const QString kGeneric =
    QStringLiteral("This step stopped unexpectedly. Click Resume Setup to retry, or open Show Logs for details.");
const QString kStartLine = QStringLiteral("=== Starting Orvane setup ===");
const QString kChildRootVariable = QStringLiteral("ORVANE_SETUPRUN_CHILD_ROOT");

QString basePath()
{
    static QTemporaryDir base(QDir::tempPath() + QStringLiteral("/orvane-setuprun-XXXXXX"));
    return base.path();
}

SetupStandIns::MakerEndpoint &endpoint()
{
    static SetupStandIns::MakerEndpoint server;
    return server;
}

QProcessEnvironment wineEnvironment(const QString &prefix)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("WINEPREFIX"), prefix);
    environment.insert(QStringLiteral("WINEDEBUG"), QStringLiteral("-all"));
    environment.insert(QStringLiteral("WINEDLLOVERRIDES"), QStringLiteral("mshtml=d;winemenubuilder.exe=d"));
    return environment;
}

int runIn(const QString &prefix, const QString &program, const QStringList &arguments, int timeoutMs = 120000)
{
    QProcess process;
    process.setProcessEnvironment(wineEnvironment(prefix));
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    return process.exitCode();
}

void stopWineserver(const QString &prefix)
{
    const QString wineserver = WineWorkspace::wineRoot() + QStringLiteral("/bin/wineserver");
    runIn(prefix, wineserver, {QStringLiteral("-k")}, 20000);
    runIn(prefix, wineserver, {QStringLiteral("-w")}, 60000);
}

// One application's folders under `root`: the package (engine/), the
// application-support folder and the logs, as the test engine package lays
// them out, with the stand-in winetricks and the loopback endpoint.
struct Site {
    QString root;

    EngineConfig::Fields fields(DotNetBehaviour dotNet) const
    {
        EngineConfig::Fields fields = EngineConfig::fieldsUnder(root);
        fields.wineRoot = WineWorkspace::wineRoot();
        fields.winetricksScript = SetupStandIns::writeWinetricks(winetricks(), dotNet);
        fields.haltechDownloadURL = endpoint().endpointURL();
        return fields;
    }
    SetupEngine engine(DotNetBehaviour dotNet = DotNetBehaviour::install) const
    {
        const EngineConfig config(fields(dotNet));
        auto logs = std::make_shared<LogStore>(config.logsDirectory());
        SetupEngine engine(config, logs, WineRunner(config, logs));
        // Many workspaces are copied side by side while these run, so the
        // machine's real free space says nothing about the run under test;
        // the free-space rule has tests of its own with given figures.
        engine.diskSpaceProbe = [](const QString &) { return std::optional<qint64>(qint64(1) << 40); };
        engine.downloadOptions = endpoint().downloadOptions();
        engine.installerTrust = SetupStandIns::trust();
        return engine;
    }
    QString winetricks() const { return root + QStringLiteral("/standin/winetricks"); }
    QString appSupport() const { return root + QStringLiteral("/appsupport"); }
    QString prefix() const { return appSupport() + QStringLiteral("/prefix"); }
    QString logs() const { return root + QStringLiteral("/logs"); }
    EngineConfig config() const { return EngineConfig(fields(DotNetBehaviour::install)); }
    QStringList lastRunLog() const { return messagesFromLast(logMessages(logs()), kStartLine); }

    int wine(const QStringList &arguments) const
    {
        return runIn(prefix(), WineWorkspace::wineRoot() + QStringLiteral("/bin/wine"), arguments);
    }
    int wine64(const QStringList &arguments) const
    {
        const WineRunner runner(config(), nullptr);
        return runIn(prefix(), runner.wine64Program(), arguments);
    }
    void stop() const { stopWineserver(prefix()); }

    // Takes the .NET Framework's release number out of the registry, as a
    // workspace looks before its .NET step.
    void removeDotNet() const
    {
        wine64({QStringLiteral("reg"), QStringLiteral("delete"),
                QStringLiteral("HKLM\\Software\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full"), QStringLiteral("/v"),
                QStringLiteral("Release"), QStringLiteral("/f")});
        stop();
    }
};

// Takes the datalog viewer out again, so the workspace needs the installer.
void uninstallViewer(const Site &site)
{
    site.wine({QStringLiteral("msiexec"), QStringLiteral("/x"),
               WineRunner::windowsPath(SetupStandIns::directory() + QStringLiteral("/good/DLVSetup_1.9.7.msi")),
               QStringLiteral("/qn")});
    site.stop();
    InstallMetadata::update(site.config().installMetadataFile(), [](InstallMetadata &record) {
        record.dlvInstalled = false;
    });
}

struct FirstRun {
    Site site;
    StepUpdates updates;
    std::exception_ptr error;
    double seconds = 0;
};

// The complete workspace every later test starts from, built by the first
// test that asks for it.
const FirstRun &completeWorkspace()
{
    static std::unique_ptr<FirstRun> built;
    if (!built) {
        built = std::make_unique<FirstRun>();
        built->site.root = basePath() + QStringLiteral("/complete");
        const TestEnginePackage package(built->site.root);
        QElapsedTimer clock;
        clock.start();
        built->error = runToEnd(built->site.engine(), built->updates);
        built->seconds = clock.elapsed() / 1000.0;
        built->site.stop();
    }
    return *built;
}

// A copy of the complete workspace for a test that changes it.
Site copyOfCompleteWorkspace(const QString &name)
{
    const Site &complete = completeWorkspace().site;
    complete.stop();
    Site copy{basePath() + QLatin1Char('/') + name};
    QProcess cp;
    cp.start(QStringLiteral("cp"), {QStringLiteral("-a"), QStringLiteral("--reflink=auto"), complete.root, copy.root});
    if (!cp.waitForFinished(300000) || cp.exitCode() != 0)
        throw std::runtime_error("copying the complete workspace failed");
    return copy;
}

int setupCode(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const SetupError &e) {
        return e.code();
    } catch (...) {
        return -1;
    }
}

QString describe(const std::exception_ptr &error)
{
    if (!error)
        return QStringLiteral("no error");
    try {
        std::rethrow_exception(error);
    } catch (const OrvaneError &e) {
        return e.domain() + QStringLiteral(": ") + e.logDescription();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
}

QList<SetupStepID> stepsFrom(SetupStepID first)
{
    QList<SetupStepID> steps;
    for (SetupStepID id : SetupStepIDs::allCases) {
        if (SetupStepIDs::rawValue(id) >= SetupStepIDs::rawValue(first))
            steps.append(id);
    }
    return steps;
}

// Cancels `cancel` once the .NET step has started installing.
struct CancelWhenDotNetInstalls {
    QTimer poll;
    CancelWhenDotNetInstalls(const StepUpdates &updates, CancellationToken cancel, const QString &marker)
    {
        QObject::connect(&poll, &QTimer::timeout, [updates, cancel, marker]() mutable {
            if (QFileInfo::exists(marker) &&
                updates.sawDetail(SetupStepID::installDotNet48,
                                  QStringLiteral("Installing .NET Framework 4.8. This takes 8 to 10 minutes and may "
                                                 "pause quietly\u2026")))
                cancel.cancel();
        });
        poll.start(100);
    }
};

// The error with the setup log after it, so a failure on a loaded machine
// shows what the commands answered.
QString describeWithLog(const FirstRun &run)
{
    return describe(run.error) + QStringLiteral("\n--- setup log ---\n") +
           logMessages(run.site.logs()).join(QLatin1Char('\n'));
}

// The workspace's Wine processes as the session's rules find them: its
// wineserver and every loader with the workspace as its prefix (a process
// that has ended but is not yet reaped is not among them).
std::vector<qint32> workspaceProcesses(const Site &site)
{
    return WorkspaceProcesses::workspaceProcessIDs(WorkspaceProcesses::ProcessTable(), WineWorkspace::wineRoot(),
                                                   site.prefix());
}

std::optional<qint32> workspaceWineserver(const Site &site)
{
    return WorkspaceProcesses::workspaceWineserverPID(WorkspaceProcesses::ProcessTable(), WineWorkspace::wineRoot(),
                                                      site.prefix());
}

// The parent of a process from /proc (0 when it cannot be read): the field
// after the command name, which may itself hold spaces and parentheses.
qint32 parentPID(qint32 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 1).simplified().split(' ');
    return fields.size() > 1 ? fields.at(1).toInt() : 0;
}

bool isWorkspaceProcess(const Site &site, qint32 pid)
{
    const std::vector<qint32> running = workspaceProcesses(site);
    return std::find(running.begin(), running.end(), pid) != running.end();
}

// Waits until nothing of the workspace runs any more, turning the event loop
// so that the run's own children are reaped; false when something is still
// there after `timeoutMs`.
bool workspaceStops(const Site &site, int timeoutMs = 60000)
{
    return testsupport::waitUntil([&site] { return workspaceProcesses(site).empty(); }, timeoutMs);
}

// The keep-alive that the run started to hold its wineserver, from the
// run's log line.
std::optional<qint32> holdPID(const QStringList &log)
{
    static const QRegularExpression started(
        QStringLiteral("^Holding the wineserver: started cvn-keepalive\\.exe pid=(\\d+)$"));
    for (const QString &message : log) {
        const QRegularExpressionMatch match = started.match(message);
        if (match.hasMatch())
            return match.captured(1).toInt();
    }
    return std::nullopt;
}

qsizetype indexOfPrefix(const QStringList &log, const QString &prefix, qsizetype from = 0)
{
    for (qsizetype i = from; i < log.size(); ++i) {
        if (log[i].startsWith(prefix))
            return i;
    }
    return -1;
}

std::exception_ptr runWith(const SetupEngine &engine, SetupEngine::StepUpdate observer,
                           CancellationToken cancel = CancellationToken::none())
{
    try {
        testsupport::runTask(engine.runAll(std::move(observer), cancel));
    } catch (...) {
        return std::current_exception();
    }
    return {};
}

// Sets an environment variable of this process, or removes it, until the
// object goes; the run's Wine programs start from this environment.
class EnvironmentOverride {
public:
    EnvironmentOverride(const char *name, const std::optional<QByteArray> &value)
        : m_name(name),
          m_saved(qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name)) : std::nullopt)
    {
        set(value);
    }
    ~EnvironmentOverride() { set(m_saved); }
    EnvironmentOverride(const EnvironmentOverride &) = delete;
    EnvironmentOverride &operator=(const EnvironmentOverride &) = delete;

private:
    void set(const std::optional<QByteArray> &value)
    {
        if (value)
            qputenv(m_name, *value);
        else
            qunsetenv(m_name);
    }

    const char *m_name;
    std::optional<QByteArray> m_saved;
};

} // namespace

TEST(SetupRunOnWine, AnEmptyFolderBecomesACompleteWorkspaceInNineSteps)
{
    const FirstRun &run = completeWorkspace();
    ASSERT_FALSE(run.error) << describeWithLog(run).toStdString();
    const StepUpdates &updates = run.updates;
    using S = SetupStepID;

    QList<SetupStepID> expectedOrder(SetupStepIDs::allCases.begin(), SetupStepIDs::allCases.end());
    EXPECT_EQ(updates.reportedSteps(), expectedOrder);
    for (SetupStepID id : SetupStepIDs::allCases)
        EXPECT_TRUE(isDoneSequence(updates.of(id))) << "step " << SetupStepIDs::rawValue(id);

    EXPECT_TRUE(updates.sawDetail(S::initializePrefix, QStringLiteral("Preparing Haltech workspace\u2026")));
    const QStringList download = updates.details(S::downloadAndExtract);
    EXPECT_TRUE(download.contains(QStringLiteral("Connecting to 127.0.0.1\u2026")));
    EXPECT_TRUE(download.contains(QStringLiteral("Extracting installers from ") + SetupStandIns::kInstallerName +
                                  QStringLiteral("\u2026")));
    EXPECT_TRUE(download.contains(QStringLiteral("Extracting NSPSetup_5.4.3.21.msi...")));
    bool sawProgress = false;
    for (const SetupStepStatus &status : updates.of(S::downloadAndExtract)) {
        if (const auto *running = std::get_if<SetupStepStatus::Running>(&status.value); running && running->progress) {
            sawProgress = true;
            EXPECT_GE(*running->progress, 0.0);
            EXPECT_LE(*running->progress, 1.0);
        }
    }
    EXPECT_TRUE(sawProgress);
    const QStringList dotNet = updates.details(S::installDotNet48);
    EXPECT_EQ(dotNet.mid(0, 3),
              (QStringList{QStringLiteral("Checking\u2026"), QStringLiteral("Checking for existing .NET Framework 4.8\u2026"),
                           QStringLiteral("Installing .NET Framework 4.8. This takes 8 to 10 minutes and may pause "
                                          "quietly\u2026")}));
    EXPECT_TRUE(dotNet.contains(QStringLiteral("Downloading Microsoft .NET Framework 4.8 installer\u2026")));
    EXPECT_TRUE(updates.sawDetail(S::installNSP, QStringLiteral("Installing Haltech NSP (1\u20132 minutes)\u2026")));
    EXPECT_TRUE(updates.sawDetail(S::installUpdater, QStringLiteral("Installing Haltech Nexus Updater service\u2026")));

    const QStringList log = logMessages(run.site.logs());
    for (const QString &line : {
             kStartLine,
             QStringLiteral("--- Step 1: Prepare Haltech workspace ---"),
             QStringLiteral("--- Step 2: Download Haltech software ---"),
             QStringLiteral("Downloading Haltech installer from ") + endpoint().endpointURL().toString(),
             QStringLiteral("Downloaded and verified Authenticode signature on ") + SetupStandIns::kInstallerName,
             QStringLiteral("Extracted MSIs: NSPSetup_5.4.3.21.msi, NexusUpdaterSetup_2.1.0.msi, DLVSetup_1.9.7.msi"),
             QStringLiteral("--- Step 3: Install .NET Framework 4.8 ---"),
             QStringLiteral(".NET 4.8 registry Release = 528040"),
             QStringLiteral("--- Step 4: Install Haltech NSP ---"),
             QStringLiteral("NexusUpdaterAWS state after install: Stopped"),
             QStringLiteral("--- Step 9: Configure HiDPI display & fonts ---"),
             QStringLiteral("=== Orvane setup completed successfully ==="),
         })
        EXPECT_TRUE(log.contains(line)) << line.toStdString();
    for (int n = 1; n <= 9; ++n)
        EXPECT_EQ(log.filter(QRegularExpression(QStringLiteral("^Step %1 done in \\d+\\.\\ds$").arg(n))).size(), 1) << n;
    // Without a workspace no Wine program starts before step 1: it would
    // make the workspace itself, without the creation's settings.
    EXPECT_FALSE(holdPID(log));

    const InstallMetadata record = InstallMetadata::load(run.site.config().installMetadataFile());
    EXPECT_EQ(record.installerFilename, SetupStandIns::kInstallerName);
    EXPECT_EQ(record.installerVersion, QStringLiteral("5.4.3.21"));
    EXPECT_EQ(record.nspMSIName, QStringLiteral("NSPSetup_5.4.3.21.msi"));
    EXPECT_EQ(record.updaterMSIName, QStringLiteral("NexusUpdaterSetup_2.1.0.msi"));
    EXPECT_EQ(record.dlvMSIName, QStringLiteral("DLVSetup_1.9.7.msi"));
    EXPECT_EQ(record.dlvInstalled, true);
    EXPECT_TRUE(record.lastUpdatedISO8601.has_value());

    // The installers are gone again; everything else the inspection checks
    // is in place.
    const SetupEngine engine = run.site.engine();
    const SetupSnapshot snapshot = engine.inspectOfflineState();
    EXPECT_TRUE(snapshot.prefixExists);
    EXPECT_FALSE(snapshot.msisExtracted);
    EXPECT_TRUE(snapshot.dotNet48Ready);
    EXPECT_TRUE(snapshot.nspInstalled);
    EXPECT_TRUE(snapshot.updaterInstalled);
    EXPECT_TRUE(snapshot.localAuthInstalled);
    EXPECT_TRUE(snapshot.dlvInstalled);
    EXPECT_TRUE(snapshot.shimInstalled);
    EXPECT_TRUE(snapshot.shimFilePresent);
    EXPECT_TRUE(snapshot.fontsAndDisplayReady);
    EXPECT_TRUE(snapshot.dialogPolicyReady);
    EXPECT_TRUE(snapshot.nativeFileDialogReady);
    EXPECT_TRUE(snapshot.wifiShimReady);
    EXPECT_EQ(engine.detectNSPVersion(), QStringLiteral("5.4.3.21"));
    EXPECT_TRUE(QDir(run.site.appSupport() + QStringLiteral("/downloads"))
                    .entryList({QStringLiteral("*.exe"), QStringLiteral("*.msi")}, QDir::Files)
                    .isEmpty());
    EXPECT_EQ(endpoint().installerDownloads(), 1);
    std::printf("first run: %.1f s\n", run.seconds);
}

TEST(SetupRunOnWine, ASecondRunSkipsEveryStepAndInstallsNothing)
{
    const FirstRun &first = completeWorkspace();
    ASSERT_FALSE(first.error) << describeWithLog(first).toStdString();
    const Site &site = first.site;
    SetupEngine engine = site.engine();
    int probeCalls = 0;
    engine.diskSpaceProbe = [&probeCalls](const QString &) {
        ++probeCalls;
        return std::optional<qint64>(1);
    };
    const int downloadsBefore = endpoint().installerDownloads();
    StepUpdates updates;

    const std::exception_ptr error = runToEnd(engine, updates);
    site.stop();

    ASSERT_FALSE(error) << describe(error).toStdString();
    for (SetupStepID id : SetupStepIDs::allCases)
        EXPECT_TRUE(isSkipSequence(updates.of(id))) << "step " << SetupStepIDs::rawValue(id);
    EXPECT_EQ(probeCalls, 0); // NSP is installed: no free-space rule
    EXPECT_EQ(endpoint().installerDownloads(), downloadsBefore);

    const QStringList log = site.lastRunLog();
    for (const QString &line : {
             QStringLiteral("Step 1 skipped: prefix already initialised."),
             // The installers were cleaned up after the first run; nothing
             // needs them.
             QStringLiteral("Step 2 skipped: Haltech software already installed."),
             QStringLiteral("Step 3 skipped: .NET 4.8 already installed (Release=528040)."),
             QStringLiteral("Step 4 skipped: NSP.exe already installed."),
             QStringLiteral("Step 5 skipped: NexusUpdaterAWS already registered (Stopped)."),
             QStringLiteral("=== Orvane setup completed successfully ==="),
         })
        EXPECT_TRUE(log.contains(line)) << line.toStdString();
    for (int n = 1; n <= 9; ++n)
        EXPECT_EQ(log.filter(QRegularExpression(QStringLiteral("^Step %1 skipped in \\d+\\.\\ds$").arg(n))).size(), 1) << n;
    // Only the two questions the skip checks of steps 3 and 5 ask of the
    // workspace reach Wine; nothing is created, installed or imported.
    const QStringList commands = log.filter(QRegularExpression(QStringLiteral("^RUN ")));
    EXPECT_LE(commands.size(), 3) << commands.join(QLatin1Char('\n')).toStdString();
    for (const QString &command : commands)
        EXPECT_TRUE(command.contains(QStringLiteral(" reg query ")) || command.contains(QStringLiteral(" sc query ")))
            << command.toStdString();
}

TEST(SetupRunOnWine, ACancelledOrFailedDotNetStepIsResumedByTheNextRun)
{
    const Site site = copyOfCompleteWorkspace(QStringLiteral("cancelled"));
    site.removeDotNet();

    // Cancelled while the installer runs: earlier steps completed, the .NET
    // step back to pending, the later ones untouched.
    {
        const SetupEngine engine = site.engine(DotNetBehaviour::hang);
        StepUpdates updates;
        CancellationToken cancel;
        const CancelWhenDotNetInstalls canceller(updates, cancel, site.winetricks() + QStringLiteral(".started"));
        const std::exception_ptr error = runToEnd(engine, updates, cancel);
        ASSERT_TRUE(error);
        EXPECT_THROW(std::rethrow_exception(error), CancelledError);
        EXPECT_TRUE(isSkipSequence(updates.of(SetupStepID::initializePrefix)));
        // The installers were cleaned up, but what they install is there.
        EXPECT_TRUE(isSkipSequence(updates.of(SetupStepID::downloadAndExtract)));
        EXPECT_EQ(updates.of(SetupStepID::installDotNet48).last(), SetupStepStatus::pending());
        EXPECT_EQ(updates.reportedSteps().size(), 3);
        EXPECT_TRUE(site.lastRunLog().contains(QStringLiteral("Step 3 cancelled.")));
        EXPECT_FALSE(site.lastRunLog().contains(QStringLiteral("=== Orvane setup completed successfully ===")));
    }

    // An installer that ends well but leaves no release number fails the step.
    {
        const SetupEngine engine = site.engine(DotNetBehaviour::installNothing);
        StepUpdates updates;
        const std::exception_ptr error = runToEnd(engine, updates);
        ASSERT_TRUE(error);
        EXPECT_EQ(setupCode(error), 103) << describe(error).toStdString();
        EXPECT_TRUE(isSkipSequence(updates.of(SetupStepID::downloadAndExtract)));
        EXPECT_EQ(updates.of(SetupStepID::installDotNet48).last(), SetupStepStatus::failed(kGeneric));
        EXPECT_EQ(updates.reportedSteps().size(), 3);
        const QStringList log = site.lastRunLog();
        EXPECT_TRUE(log.contains(QStringLiteral(".NET 4.8 registry Release = 0")));
        EXPECT_TRUE(log.contains(QStringLiteral(
            "Step 3 FAILED: .NET 4.8 did not finish installing properly. Click Resume Setup to retry.")));
    }

    // The next run installs .NET and finds everything after it done. The
    // installer waits for the wineserver to end, so the run has let its hold
    // go before it.
    {
        const SetupEngine engine = site.engine(DotNetBehaviour::install);
        StepUpdates updates;
        const std::exception_ptr error = runToEnd(engine, updates);
        site.stop();
        ASSERT_FALSE(error) << describe(error).toStdString();
        const QStringList log = site.lastRunLog();
        const qsizetype released = log.indexOf(QStringLiteral("Released the wineserver hold (cvn-keepalive.exe pid=") +
                                               QString::number(holdPID(log).value_or(-1)) + QLatin1Char(')'));
        EXPECT_GE(released, 0) << log.join(QLatin1Char('\n')).toStdString();
        const qsizetype installed = log.indexOf(QStringLiteral(".NET 4.8 registry Release = 528040"));
        EXPECT_LT(released, installed);
        // Step 5 asks again after the installation rather than take the
        // answer asked as the run began.
        EXPECT_GT(indexOfPrefix(log, QStringLiteral("RUN ") + WineWorkspace::wineRoot() +
                                         QStringLiteral("/bin/wine sc query NexusUpdaterAWS"),
                                installed),
                  installed)
            << log.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(logMessages(site.logs(), QStringLiteral("dotnet48.log"))
                        .filter(QStringLiteral("wineserver -w timed out"))
                        .isEmpty());
        EXPECT_TRUE(isSkipSequence(updates.of(SetupStepID::downloadAndExtract)));
        EXPECT_TRUE(isDoneSequence(updates.of(SetupStepID::installDotNet48)));
        for (SetupStepID id : stepsFrom(SetupStepID::installNSP))
            EXPECT_TRUE(isSkipSequence(updates.of(id))) << "step " << SetupStepIDs::rawValue(id);
    }
}

// Run only as the child of the next test, which kills it.
TEST(SetupRunChild, RunsSetupUntilKilled)
{
    const QString root = qEnvironmentVariable(kChildRootVariable.toUtf8().constData());
    if (root.isEmpty())
        GTEST_SKIP() << "runs only as a child of KilledHostIsResumedByTheNextRun";
    const Site site{root};
    StepUpdates updates;
    runToEnd(site.engine(DotNetBehaviour::hang), updates);
}

TEST(SetupRunOnWine, AKilledHostIsResumedByTheNextRun)
{
    const Site site = copyOfCompleteWorkspace(QStringLiteral("killed"));
    site.removeDotNet();
    const QString marker = site.winetricks() + QStringLiteral(".started");
    QFile::remove(marker);

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(kChildRootVariable, site.root);
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=SetupRunChild.*")});
    ASSERT_TRUE(child.waitForStarted());
    QElapsedTimer clock;
    clock.start();
    while (!QFileInfo::exists(marker) && clock.elapsed() < 180000 && child.state() == QProcess::Running)
        QThread::msleep(100);
    ASSERT_TRUE(QFileInfo::exists(marker)) << "the child never reached the .NET installer";
    QThread::msleep(200);
    child.kill();
    child.waitForFinished();
    // The installer the child started outlives it; end it by its id.
    QFile pidFile(marker);
    if (pidFile.open(QIODevice::ReadOnly)) {
        const qint64 pid = pidFile.readAll().trimmed().toLongLong();
        if (pid > 1)
            ::kill(pid_t(pid), SIGKILL);
    }
    site.stop();
    const QStringList killedRun = site.lastRunLog();
    EXPECT_TRUE(killedRun.contains(QStringLiteral("--- Step 3: Install .NET Framework 4.8 ---")));
    EXPECT_FALSE(killedRun.filter(QRegularExpression(QStringLiteral("^Step 3 "))).size());

    const SetupEngine engine = site.engine(DotNetBehaviour::install);
    StepUpdates updates;
    const std::exception_ptr error = runToEnd(engine, updates);
    site.stop();
    ASSERT_FALSE(error) << describe(error).toStdString();
    EXPECT_TRUE(isSkipSequence(updates.of(SetupStepID::initializePrefix)));
    EXPECT_TRUE(isSkipSequence(updates.of(SetupStepID::downloadAndExtract)));
    EXPECT_TRUE(isDoneSequence(updates.of(SetupStepID::installDotNet48)));
    for (SetupStepID id : stepsFrom(SetupStepID::installNSP))
        EXPECT_TRUE(isSkipSequence(updates.of(id))) << "step " << SetupStepIDs::rawValue(id);
}

TEST(SetupRunOnWine, InstallersThatLeaveTheirWorkUndoneFailTheirSteps)
{
    const Site site = copyOfCompleteWorkspace(QStringLiteral("undone"));
    const QString extracted = site.appSupport() + QStringLiteral("/downloads/extracted");
    // NSP and the updater service taken out again, the way their own
    // uninstallers leave the workspace.
    site.wine({QStringLiteral("msiexec"), QStringLiteral("/x"),
               WineRunner::windowsPath(SetupStandIns::directory() + QStringLiteral("/good/NSPSetup_5.4.3.21.msi")),
               QStringLiteral("/qn")});
    site.wine({QStringLiteral("sc"), QStringLiteral("delete"), QStringLiteral("NexusUpdaterAWS")});
    site.stop();
    ASSERT_FALSE(QFileInfo::exists(site.config().nspDirectory() + QStringLiteral("/NSP.exe")));

    // An NSP package without NSP.exe.
    {
        SetupStandIns::placePackages(SetupStandIns::PackageSet::nspWithoutProgram, extracted);
        StepUpdates updates;
        const std::exception_ptr error = runToEnd(site.engine(), updates);
        ASSERT_TRUE(error);
        EXPECT_EQ(setupCode(error), 104) << describe(error).toStdString();
        EXPECT_EQ(updates.of(SetupStepID::installNSP).last(), SetupStepStatus::failed(kGeneric));
        EXPECT_EQ(updates.reportedSteps().size(), 4);
        EXPECT_TRUE(site.lastRunLog().contains(
            QStringLiteral("Step 4 FAILED: NSP installer finished, but NSP.exe was not found.")));
    }

    // NSP installs; the updater's package registers no service.
    {
        SetupStandIns::placePackages(SetupStandIns::PackageSet::updaterWithoutService, extracted);
        StepUpdates updates;
        const std::exception_ptr error = runToEnd(site.engine(), updates);
        site.stop();
        ASSERT_TRUE(error);
        EXPECT_EQ(setupCode(error), 105) << describe(error).toStdString();
        EXPECT_TRUE(isDoneSequence(updates.of(SetupStepID::installNSP)));
        EXPECT_EQ(updates.of(SetupStepID::installUpdater).last(), SetupStepStatus::failed(kGeneric));
        EXPECT_EQ(updates.reportedSteps().size(), 5);
        const QStringList log = site.lastRunLog();
        EXPECT_TRUE(log.contains(QStringLiteral("NexusUpdaterAWS state after install: Not installed")));
        EXPECT_TRUE(log.contains(QStringLiteral(
            "Step 5 FAILED: NexusUpdater installer finished, but the NexusUpdaterAWS service is not registered.")));
    }
}

TEST(SetupRunOnWine, AViewerInstallerThatTakesNSPsFolderAwayFailsTheUSBStep)
{
    const Site site = copyOfCompleteWorkspace(QStringLiteral("viewer"));
    uninstallViewer(site);
    ASSERT_FALSE(site.engine().isDLVInstalled());
    SetupStandIns::placePackages(SetupStandIns::PackageSet::viewerRemovesNSP,
                                 site.appSupport() + QStringLiteral("/downloads/extracted"));

    StepUpdates updates;
    const std::exception_ptr error = runToEnd(site.engine(), updates);
    site.stop();

    ASSERT_TRUE(error);
    EXPECT_EQ(setupCode(error), 108) << describe(error).toStdString();
    EXPECT_TRUE(isDoneSequence(updates.of(SetupStepID::installDLV)));
    EXPECT_EQ(updates.of(SetupStepID::installUSBShim).last(), SetupStepStatus::failed(kGeneric));
    EXPECT_EQ(updates.reportedSteps().size(), 8);
    EXPECT_TRUE(site.lastRunLog().contains(QStringLiteral(
        "Step 8 FAILED: Haltech NSP installation folder was not found. Click Resume Setup to retry.")));
}

TEST(SetupRunOnWine, ACachedInstallerIsUsedWhileItsSignatureHolds)
{
    const Site site = copyOfCompleteWorkspace(QStringLiteral("cached"));
    const QString cached = site.appSupport() + QStringLiteral("/downloads/") + SetupStandIns::kInstallerName;
    const QString verifying = QStringLiteral("Verifying cached Haltech installer signature\u2026");
    const QString connecting = QStringLiteral("Connecting to 127.0.0.1\u2026");

    // A sound copy is unpacked without a download.
    {
        uninstallViewer(site);
        ASSERT_TRUE(QFile::copy(SetupStandIns::largeInstaller(), cached));
        const int downloadsBefore = endpoint().installerDownloads();
        StepUpdates updates;
        const std::exception_ptr error = runToEnd(site.engine(), updates);
        site.stop();
        ASSERT_FALSE(error) << describe(error).toStdString();
        EXPECT_EQ(endpoint().installerDownloads(), downloadsBefore);
        EXPECT_TRUE(updates.sawDetail(SetupStepID::downloadAndExtract, verifying));
        EXPECT_FALSE(updates.sawDetail(SetupStepID::downloadAndExtract, connecting));
        EXPECT_TRUE(isDoneSequence(updates.of(SetupStepID::installDLV)));
        EXPECT_TRUE(site.lastRunLog().contains(QStringLiteral("Using cached Haltech installer: ") +
                                               SetupStandIns::kInstallerName));
        EXPECT_FALSE(QFileInfo::exists(cached)); // cleaned up after the run
    }

    // A copy changed after signing is removed and downloaded afresh.
    {
        uninstallViewer(site);
        ASSERT_TRUE(QFile::copy(SetupStandIns::largeInstaller(), cached));
        QFile file(cached);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        file.seek(50'000'000);
        file.write("tampered");
        file.close();
        const int downloadsBefore = endpoint().installerDownloads();
        StepUpdates updates;
        const std::exception_ptr error = runToEnd(site.engine(), updates);
        site.stop();
        ASSERT_FALSE(error) << describe(error).toStdString();
        EXPECT_EQ(endpoint().installerDownloads(), downloadsBefore + 1);
        const QStringList details = updates.details(SetupStepID::downloadAndExtract);
        ASSERT_TRUE(details.contains(verifying) && details.contains(connecting));
        EXPECT_LT(details.indexOf(verifying), details.indexOf(connecting));
        const QStringList rejected = site.lastRunLog().filter(
            QRegularExpression(QStringLiteral("^Cached installer ") + QRegularExpression::escape(SetupStandIns::kInstallerName) +
                               QStringLiteral(" failed signature verification \\(.+\\); removing and re-downloading\\.$")));
        EXPECT_EQ(rejected.size(), 1);
        EXPECT_TRUE(isDoneSequence(updates.of(SetupStepID::installDLV)));
    }
}

TEST(SetupRunOnWine, TheWineserverStartedForTheChecksStopsAsTheRunEnds)
{
    const FirstRun &first = completeWorkspace();
    ASSERT_FALSE(first.error) << describeWithLog(first).toStdString();
    const Site &site = first.site;
    site.stop();
    ASSERT_TRUE(workspaceProcesses(site).empty());

    // Whether the run's keep-alive still ran as step 5 began to check, after
    // step 3's query.
    std::optional<bool> heldAtStep5;
    const StepUpdates updates;
    SetupEngine::StepUpdate observer = [&site, &heldAtStep5, record = updates.observer()](SetupStepID id,
                                                                                          SetupStepStatus status) {
        if (id == SetupStepID::installUpdater && !heldAtStep5) {
            const std::optional<qint32> pid = holdPID(site.lastRunLog());
            heldAtStep5 = pid && isWorkspaceProcess(site, *pid);
        }
        record(id, std::move(status));
    };
    const std::exception_ptr error = runWith(site.engine(), observer);
    ASSERT_FALSE(error) << describe(error).toStdString();
    EXPECT_EQ(heldAtStep5, true);

    // Held from before the first query to the end of step 5's check.
    const QStringList log = site.lastRunLog();
    const std::optional<qint32> pid = holdPID(log);
    ASSERT_TRUE(pid) << log.join(QLatin1Char('\n')).toStdString();
    const qsizetype held = indexOfPrefix(log, QStringLiteral("Holding the wineserver: "));
    const qsizetype released =
        log.indexOf(QStringLiteral("Released the wineserver hold (cvn-keepalive.exe pid=%1)").arg(*pid));
    const qsizetype serviceQuery = indexOfPrefix(log, QStringLiteral("RUN ") + WineWorkspace::wineRoot() +
                                                          QStringLiteral("/bin/wine sc query NexusUpdaterAWS"));
    EXPECT_LT(held, indexOfPrefix(log, QStringLiteral("RUN ")));
    EXPECT_LT(serviceQuery, released);
    // Step 5's question was asked beside step 3's, and only once.
    EXPECT_GE(serviceQuery, 0);
    EXPECT_LT(serviceQuery, log.indexOf(QStringLiteral("Step 3 skipped: .NET 4.8 already installed (Release=528040).")));
    EXPECT_EQ(log.filter(QStringLiteral(" sc query ")).size(), 1) << log.join(QLatin1Char('\n')).toStdString();
    EXPECT_LT(released, log.indexOf(QStringLiteral("--- Step 6: Configure updater sign-in ---")));

    // Nothing else holds the server, so it goes with the keep-alive.
    EXPECT_TRUE(workspaceStops(site)) << "still running: " << workspaceProcesses(site).size();
}

TEST(SetupRunOnWine, TheWineserverStaysUpForAKeepAliveThatHoldsIt)
{
    const FirstRun &first = completeWorkspace();
    ASSERT_FALSE(first.error) << describeWithLog(first).toStdString();
    const Site &site = first.site;
    site.stop();

    // The host's background keep-alive, as the updater work starts it.
    const WineRunner runner(site.config(), nullptr);
    const auto input = std::make_shared<ChildPipe>();
    ChildProcess::Launch launch = runner.keepAliveLaunch();
    launch.standardInput = input;
    int startError = 0;
    const std::shared_ptr<ChildProcess> keepAlive = ChildProcess::start(launch, nullptr, startError);
    ASSERT_TRUE(keepAlive) << qPrintable(qt_error_string(startError));
    // The server is the process the launcher forks off and leaves: while its
    // parent is still of the workspace (the loader that started the launcher,
    // or the launcher itself), the process found may be the launcher.
    std::optional<qint32> server;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            server = workspaceWineserver(site);
            return server.has_value() && !isWorkspaceProcess(site, parentPID(*server));
        },
        60000));

    const StepUpdates updates;
    const std::exception_ptr error = runToEnd(site.engine(), updates);
    ASSERT_FALSE(error) << describe(error).toStdString();
    const std::optional<qint32> hold = holdPID(site.lastRunLog());
    ASSERT_TRUE(hold);
    ASSERT_NE(*hold, keepAlive->pid());
    // The run's own keep-alive ends; the server outlives it by far longer
    // than a server without clients lasts (about a second here).
    EXPECT_TRUE(testsupport::waitUntil([&] { return !isWorkspaceProcess(site, *hold); }, 60000));
    testsupport::turnEventLoop(5000);
    EXPECT_EQ(workspaceWineserver(site), server);
    EXPECT_TRUE(keepAlive->isRunning());

    // Once the keep-alive lets go, nothing is left.
    input->closeWrite();
    EXPECT_TRUE(workspaceStops(site));
}

TEST(SetupRunOnWine, AFailedOrCancelledRunLetsTheWineserverGoToo)
{
    const Site site = copyOfCompleteWorkspace(QStringLiteral("hold-ends"));

    // Cancelled as soon as the run reports, while its keep-alive is still
    // starting.
    {
        site.stop();
        CancellationToken cancel;
        SetupEngine::StepUpdate observer = [cancel](SetupStepID, SetupStepStatus) mutable { cancel.cancel(); };
        const std::exception_ptr error = runWith(site.engine(), observer, cancel);
        ASSERT_TRUE(error);
        EXPECT_THROW(std::rethrow_exception(error), CancelledError);
        const QStringList log = site.lastRunLog();
        const std::optional<qint32> pid = holdPID(log);
        ASSERT_TRUE(pid) << log.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(log.contains(QStringLiteral("Released the wineserver hold (cvn-keepalive.exe pid=%1)").arg(*pid)));
        EXPECT_TRUE(workspaceStops(site)) << "still running: " << workspaceProcesses(site).size();
    }

    // Failed in step 2: NSP is gone, its installer with it, and no download
    // address is set.
    {
        site.stop();
        ASSERT_TRUE(QFile::remove(site.config().nspDirectory() + QStringLiteral("/NSP.exe")));
        const EngineConfig shipped = EngineConfig::defaultConfig(QStringLiteral("/home/nobody"), InMemoryAppSettings(),
                                                                 PackageLayout{}, QProcessEnvironment());
        EngineConfig::Fields fields = site.fields(DotNetBehaviour::install);
        fields.haltechDownloadURL = shipped.haltechDownloadURL();
        fields.downloadAllowedDomains = shipped.downloadAllowedDomains();
        const EngineConfig config(fields);
        auto logs = std::make_shared<LogStore>(config.logsDirectory());
        SetupEngine engine(config, logs, WineRunner(config, logs));
        engine.diskSpaceProbe = [](const QString &) { return std::optional<qint64>(qint64(1) << 40); };
        const StepUpdates updates;
        const std::exception_ptr error = runToEnd(engine, updates);
        ASSERT_TRUE(error);
        EXPECT_THROW(std::rethrow_exception(error), InstallerDownloaderError);
        const QStringList log = site.lastRunLog();
        EXPECT_TRUE(holdPID(log)) << log.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(workspaceStops(site)) << "still running: " << workspaceProcesses(site).size();
    }
}

TEST(SetupRunOnWine, TheWineserversPreStartLeavesWindowsToTheDisplay)
{
    const FirstRun &first = completeWorkspace();
    ASSERT_FALSE(first.error) << describeWithLog(first).toStdString();
    const Site &site = first.site;
    site.stop();
    VirtualDisplay display;
    WindowManager windowManager;
    ASSERT_TRUE(windowManager.start(display.name()));
    X11Probe x(display.name());
    ASSERT_TRUE(x.usable());

    // With a display, the keep-alive runs on it, as every Wine program the
    // host starts.
    {
        const EnvironmentOverride onDisplay("DISPLAY", display.name().toLatin1());
        std::optional<QString> holdDisplay;
        SetupEngine::StepUpdate observer = [&site, &holdDisplay](SetupStepID id, SetupStepStatus) {
            if (id != SetupStepID::installDotNet48 || holdDisplay)
                return;
            if (const std::optional<qint32> pid = holdPID(site.lastRunLog()))
                holdDisplay = WorkspaceProcesses::ProcessTable().environmentValue(*pid, "DISPLAY");
        };
        const std::exception_ptr error = runWith(site.engine(), observer);
        ASSERT_FALSE(error) << describe(error).toStdString();
        EXPECT_EQ(holdDisplay, display.name());
        ASSERT_TRUE(workspaceStops(site));
    }

    // Without one, the keep-alive opens no desktop of its own that could
    // keep windows off the display later: NSP started the moment the run
    // ends, on the display, shows its window.
    {
        const EnvironmentOverride noDisplay("DISPLAY", std::nullopt);
        const StepUpdates updates;
        const std::exception_ptr error = runToEnd(site.engine(), updates);
        ASSERT_FALSE(error) << describe(error).toStdString();
    }
    QProcessEnvironment environment = wineEnvironment(site.prefix());
    environment.insert(QStringLiteral("DISPLAY"), display.name());
    QProcess nsp;
    nsp.setProcessEnvironment(environment);
    nsp.setProcessChannelMode(QProcess::ForwardedChannels);
    nsp.start(WineWorkspace::wineRoot() + QStringLiteral("/bin/wine"),
              {WineRunner::windowsPath(site.config().nspDirectory() + QStringLiteral("/NSP.exe")),
               QStringLiteral("--mode=window")});
    ASSERT_TRUE(nsp.waitForStarted());
    EXPECT_TRUE(testsupport::waitUntil([&x] { return !x.clientsTitled(QStringLiteral("Haltech NSP")).empty(); },
                                       120000));
    site.stop();
    nsp.waitForFinished(20000);
}
