/*
 * Builds one AppController on the fixture's fakes and drives it through real event-loop turns and
 * a virtual clock. A test changes the fakes, settings and files first, then calls make(), which
 * hands them over and waits for the controller's first refresh. Work the controller puts on the
 * thread pool comes back as events, so settle() turns the loop until both are quiet, while
 * advance() moves only the clock and the loop. The snapshot is shared with pool threads and is
 * touched only under its mutex.
 */
#include "ControllerFixture.h"

#include "Foundation/InstallMetadata.h"
#include "support/WaitUntil.h"

#include <QDir>
#include <QFile>
#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QThreadPool>

namespace {

// Takes the list by value, so the coroutine keeps its own copy and doesn't depend on the caller's
// vector.
QCoro::Task<std::vector<qint32>> found(std::vector<qint32> pids)
{
    co_return pids;
}

} // namespace

ControllerFixture::ControllerFixture()
{
    config = std::make_unique<EngineConfig>(EngineConfig::fieldsUnder(root.path()));
    // Runs on a pool thread and reads the snapshot anew at each call, so setSnapshot() also works
    // after make().
    inspect = [this] {
        std::lock_guard lock(m_snapshotMutex);
        return m_snapshot;
    };
}

ControllerFixture::~ControllerFixture()
{
    // The controller goes first. Pool work and queued events may still use the fixture's members,
    // so they are run out while those members exist.
    controller.reset();
    settle();
}

void ControllerFixture::setSnapshot(const SetupSnapshot &snapshot)
{
    std::lock_guard lock(m_snapshotMutex);
    m_snapshot = snapshot;
}

AppController &ControllerFixture::make()
{
    ControllerEngines engines;
    engines.session = session;
    engines.updater = updater;
    engines.prewarm = prewarm;
    engines.wifi = wifi;
    engines.windowDetector = windows;
    engines.powerNotifier = powerNotifier;
    engines.clock = clock;
    // Copies the function as it is now: a test that replaces `inspect` has to do so before make().
    engines.inspectWorkspace = [inspect = inspect] { return inspect(); };
    engines.findOrphanNSPPIDs = [this](QString, QString) -> QCoro::Task<std::vector<qint32>> { return found(orphans); };
    engines.announce = [this](const QString &text) { announcements.append(text); };
    engines.arguments = arguments;
    engines.setup = setup;
    engines.desktop = desktop;
    engines.fileRevealer = revealer;
    engines.applicationFolder = applicationFolder;
    // Looks the member up at the time of the call, so a replacement set after make() still counts.
    engines.moveToApplications = [this] { moveToApplications(); };
    engines.terminateApplication = [this] { ++terminations; };
    const std::shared_ptr<AppSettings> store = settingsStore ? settingsStore : settings;
    controller = std::make_unique<AppController>(*config, store, power, std::move(engines));
    // The initial refresh publishes before the test goes on.
    settle();
    return *controller;
}

void ControllerFixture::provideEngineFiles(const TempDir &folder)
{
    // The configuration gives absolute paths and TempDir's writers get relative ones, hence the
    // conversion for each file.
    const EngineConfig::Fields fields = EngineConfig::fieldsUnder(folder.path());
    const QDir base(folder.path());
    folder.writeExecutable(base.relativeFilePath(QDir(fields.wineRoot).filePath(QStringLiteral("bin/wine"))));
    folder.writeExecutable(base.relativeFilePath(QDir(fields.wineRoot).filePath(QStringLiteral("bin/wineserver"))));
    folder.writeExecutable(base.relativeFilePath(fields.linkwellBinary));
    for (const QString &file : {fields.ftd2xxShim, fields.cvnLocalAuthArm64x, fields.cvnLocalAuthI686,
                                fields.winetricksScript, fields.gnutlsPriorityFile,
                                QDir(fields.fontsDirectory).filePath(QStringLiteral("cvnsansui.ttf"))})
        folder.writeFile(base.relativeFilePath(file));
}

QString ControllerFixture::writeFileAt(const QString &absolutePath, const QByteArray &contents) const
{
    return root.writeFile(QDir(root.path()).relativeFilePath(absolutePath), contents);
}

void ControllerFixture::writeInstallMetadata(const QByteArray &json)
{
    writeFileAt(QDir(config->appSupportDirectory()).filePath(InstallMetadata::kFileName), json);
}

bool ControllerFixture::spinUntil(const std::function<bool()> &done, int timeoutMs)
{
    return testsupport::waitUntil(done, timeoutMs);
}

void ControllerFixture::settle()
{
    // The refresh's inspection runs on the thread pool and reports back
    // through the event loop, which may start more work there: settled once
    // the pool has stayed idle through twenty turns of the loop. A loaded
    // machine may keep the pool's work waiting for a long while.
    QThreadPool *pool = QThreadPool::globalInstance();
    // After 30 s the wait ends without failing the test; the checks that follow have to notice.
    const QDeadlineTimer deadline(30000);
    for (int idleTurns = 0; idleTurns < 20 && !deadline.hasExpired();) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (pool->activeThreadCount() == 0) {
            ++idleTurns;
        } else {
            // One busy moment starts the count again, because a finished task may have queued an
            // event that starts the next.
            idleTurns = 0;
            pool->waitForDone(100);
        }
    }
}

void ControllerFixture::advance(int totalMs, int stepMs)
{
    // The last step is cut to fit: 250 ms in steps of 100 advance by 100, 100 and 50. The step
    // must be above zero for the loop to end. Pool work isn't waited for between steps.
    for (int passed = 0; passed < totalMs; passed += stepMs) {
        clock->advance(std::chrono::milliseconds(std::min(stepMs, totalMs - passed)));
        QCoreApplication::processEvents();
    }
    QCoreApplication::processEvents();
}

QStringList ControllerFixture::appLogLines() const
{
    const QString text =
        QString::fromUtf8(TempDir::readFile(QDir(config->logsDirectory()).filePath(QStringLiteral("app.log"))));
    QStringList lines;
    // Anchored at the start, so only the leading bracket goes and later brackets in the message
    // stay.
    static const QRegularExpression stamp(QStringLiteral("^\\[[^\\]]*\\] "));
    for (QString line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        lines.append(line.remove(stamp));
    return lines;
}

bool ControllerFixture::appLogContains(const QString &text) const
{
    for (const QString &line : appLogLines()) {
        if (line.contains(text))
            return true;
    }
    return false;
}

SetupSnapshot ControllerFixture::completeSnapshot()
{
    SetupSnapshot snapshot;
    snapshot.prefixExists = true;
    snapshot.dotNet48Ready = true;
    snapshot.nspInstalled = true;
    snapshot.updaterInstalled = true;
    snapshot.dlvInstalled = true;
    snapshot.shimInstalled = true;
    snapshot.localAuthInstalled = true;
    snapshot.localSignInCheck = LocalSignInCheck::works;
    snapshot.fontsAndDisplayReady = true;
    snapshot.dialogPolicyReady = true;
    snapshot.nativeFileDialogReady = true;
    snapshot.wifiShimReady = true;
    return snapshot;
}

void ControllerFixture::runNSPSession(std::optional<qint32> nspPID)
{
    // Needs make() first. The pid is set before the launch, so the controller finds it whenever it
    // asks.
    session->nspPID = nspPID;
    controller->openNSP();
    // The launch stores the state handler that sendStateFromWorker() calls, so the event can't be
    // sent earlier. A failed assertion here leaves only this helper; the test itself goes on.
    ASSERT_TRUE(spinUntil([this] { return !session->launches.empty(); }));
    settle();
    SessionStateEvent running;
    running.isNSPRunning = true;
    running.isUSBHelperRunning = true;
    running.activeBridgePort = 7001;
    running.updaterState = UpdaterServiceState::starting;
    session->sendStateFromWorker(running);
    ASSERT_TRUE(spinUntil([this] { return controller->isNSPRunning(); }));
}

FakeNSPWindowDetector::Window nspWindow(qint32 pid, quint32 handle)
{
    FakeNSPWindowDetector::Window window;
    window.entry.window = handle;
    window.entry.width = 800;
    window.entry.height = 600;
    window.entry.ownerPID = pid;
    window.entry.ownerName = QStringLiteral("NSP.exe");
    window.entry.windowName = QStringLiteral("Haltech NSP");
    return window;
}
