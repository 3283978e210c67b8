#include "LauncherFixture.h"

#include "Platform/LinuxWiFiInterfaceInspector.h"
#include "support/BridgeStandIns.h"
#include "support/RunTask.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTcpServer>
#include <QThread>

#include <algorithm>

namespace {

// A file that can't be opened gives an empty list, so a log that does not exist yet reads like one
// without lines.
QStringList readLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

bool isZombieOrGone(qint32 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    // The state letter follows the process name, which stands in parentheses and may itself
    // contain a ')', so the last one counts. In "7 (a) b) Z 1" that is index 7, and the letter is
    // at index 9.
    const qsizetype close = text.lastIndexOf(')');
    return close > 0 && close + 2 < text.size() && text.at(close + 2) == 'Z';
}

} // namespace

LauncherFixture::LauncherFixture()
{
    m_wineRoot = m_dir.makeDir(QStringLiteral("wine"));
    m_dir.makeDir(QStringLiteral("wine/state"));
    // Copies, not links: the orphan check looks at the running image's place.
    for (const QString &name : {QStringLiteral("wine"), QStringLiteral("wineserver")}) {
        const QString target = m_dir.filePath(QStringLiteral("wine/bin/") + name);
        QDir().mkpath(QFileInfo(target).absolutePath());
        EXPECT_TRUE(QFile::copy(QStringLiteral(ORVANE_STANDIN_WINE), target)) << target.toStdString();
        QFile::setPermissions(target, QFile::permissions(target) | QFileDevice::ExeOwner);
    }
    // Both recorders capture this and append in order of arrival; startLaunch hands them to the
    // launcher.
    m_onStateChange = [this](const SessionStateEvent &event) { m_events.push_back(event); };
    m_onDeviceEvent = [this](const BridgeDeviceEvent &event) { m_deviceEvents.push_back(event); };
    makeLauncher(QStringLiteral(ORVANE_BUILD_LINKWELL));
}

LauncherFixture::~LauncherFixture()
{
    // Whatever a test left running ends with the launcher's own stop.
    if (m_launcher) {
        // Cleared before the stop, so a hang flag that a test left set is gone when the teardown
        // begins.
        clearFlag(QStringLiteral("wineserver-hang"));
        auto stop = start(m_launcher->stopAll(false));
        finish(stop, 10000);
    }
    const QStringList pids = {QStringLiteral("Started linkwell pid="), QStringLiteral("Started NSP pid=")};
    for (const QString &prefix : pids) {
        // Goes through all matching lines, not just the last, since app.log may hold several
        // launches of one test.
        for (const QString &line : logLines()) {
            if (line.startsWith(prefix))
                processGone(line.mid(prefix.size()).section(QLatin1Char(' '), 0, 0).toInt(), 3000);
        }
    }
}

void LauncherFixture::makeLauncher(const QString &linkwell, std::optional<int> configuredPort,
                                   std::shared_ptr<Clock> clock)
{
    EngineConfig::Fields fields = EngineConfig::fieldsUnder(m_dir.path());
    fields.wineRoot = m_wineRoot;
    fields.linkwellBinary = linkwell;
    fields.configuredBridgePort = configuredPort;
    m_config = std::make_unique<EngineConfig>(fields);
    QDir().mkpath(m_config->nspDirectory());
    QFile nsp(QDir(m_config->nspDirectory()).filePath(QStringLiteral("NSP.exe")));
    // A second makeLauncher in the same folder finds the file and leaves it alone.
    if (!nsp.exists() && nsp.open(QIODevice::WriteOnly))
        nsp.write("MZ");
    m_logStore = std::make_shared<LogStore>(m_config->logsDirectory());
    // Null for an empty pointer or another type of clock, and waitUntil then moves no virtual
    // time. The cast must come before the pointer is moved into the options.
    m_manualClock = std::dynamic_pointer_cast<ManualClock>(clock);
    SessionLauncher::Options options;
    options.clock = std::move(clock);
    options.sleepInhibitor = m_sleepInhibitor;
    options.settings = m_settings;
    options.wifiInspector = std::make_shared<LinuxWiFiInterfaceInspector>();
    m_launcher = std::make_shared<SessionLauncher>(*m_config, m_logStore, options);
}

void LauncherFixture::launchWithReadyBridge(std::shared_ptr<Clock> clock)
{
    // Emptied first so that the count of two below covers this launch alone.
    m_events.clear();
    makeLauncher(BridgeStandIns::path(BridgeStandIns::Kind::ready), std::nullopt, std::move(clock));
    ASSERT_EQ(launchAndWait(), nullptr);
    ASSERT_EQ(m_events.size(), 2u);
}

// A void task has no result, so a Done value marks success. The outcome is shared with the
// coroutine's frame, and done is set last: whoever sees it finds the value or the error in place.
QCoro::Task<void> LauncherFixture::captureVoid(QCoro::Task<void> task, std::shared_ptr<TaskOutcome<Done>> outcome)
{
    try {
        co_await std::move(task);
        outcome->value = Done{};
    } catch (...) {
        outcome->error = std::current_exception();
    }
    outcome->done = true;
}

std::shared_ptr<TaskOutcome<Done>> LauncherFixture::start(QCoro::Task<void> task)
{
    auto outcome = std::make_shared<TaskOutcome<Done>>();
    // QCoro tasks start eagerly, so the work has run to its first suspension by now and may
    // already be done. The wrapper is kept in m_running for the fixture's lifetime.
    m_running.push_back(captureVoid(std::move(task), outcome));
    return outcome;
}

std::shared_ptr<TaskOutcome<Done>> LauncherFixture::startLaunch(quint64 requestID, CancellationToken cancellation)
{
    return start(m_launcher->launch(requestID, m_onDeviceEvent, m_onStateChange, cancellation));
}

// The limit is real time even on a manual clock. The condition is tested before the deadline, so
// one that already holds succeeds with a limit of 0.
bool LauncherFixture::waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // Whatever is not a sleep (a child process, a socket) gets real time
        // to happen before virtual time moves on.
        QThread::msleep(1);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // The condition is asked again after the events ran, so virtual time does not jump past
        // the state a test waits for. Time moves by one sleeper per round.
        if (m_manualClock && !m_clockHeld && !condition() && m_manualClock->pendingSleepers() > 0)
            m_manualClock->advanceToNextSleeper();
    }
    return true;
}

std::exception_ptr LauncherFixture::launchAndWait(quint64 requestID, CancellationToken cancellation)
{
    const auto outcome = startLaunch(requestID, cancellation);
    EXPECT_TRUE(finish(outcome)) << "the launch did not end";
    return outcome->error;
}

std::optional<SessionLauncherError::Kind> LauncherFixture::kindOf(const std::exception_ptr &error)
{
    if (!error)
        return std::nullopt;
    // An exception_ptr can't be inspected directly; rethrowing it lets the catch clauses sort it
    // by type.
    try {
        std::rethrow_exception(error);
    } catch (const SessionLauncherError &launcherError) {
        return launcherError.kind();
    } catch (...) {
        return std::nullopt;
    }
}

QString LauncherFixture::messageOf(const std::exception_ptr &error)
{
    if (!error)
        return {};
    try {
        std::rethrow_exception(error);
    } catch (const OrvaneError &orvaneError) {
        return orvaneError.userMessage();
    } catch (const std::exception &other) {
        return QString::fromLocal8Bit(other.what());
    }
}

QString LauncherFixture::statePath(const QString &name) const
{
    return m_wineRoot + QStringLiteral("/state/") + name;
}

// Truncating makes a second call replace the contents. Empty contents still create the file, which
// is what hasFlag looks for.
void LauncherFixture::setFlag(const QString &name, const QByteArray &contents) const
{
    QFile file(statePath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(contents);
}

void LauncherFixture::clearFlag(const QString &name) const
{
    QFile::remove(statePath(name));
}

bool LauncherFixture::hasFlag(const QString &name) const
{
    return QFileInfo::exists(statePath(name));
}

std::optional<SessionStateEvent>
LauncherFixture::laterEvent(const std::function<bool(const SessionStateEvent &)> &matches) const
{
    // The min keeps the start within the vector: with one event recorded, the search begins at the
    // end and finds nothing.
    const auto found = std::find_if(m_events.begin() + std::min<size_t>(2, m_events.size()), m_events.end(), matches);
    return found == m_events.end() ? std::nullopt : std::optional(*found);
}

size_t LauncherFixture::countLaterEvents(const std::function<bool(const SessionStateEvent &)> &matches) const
{
    return size_t(std::count_if(m_events.begin() + std::min<size_t>(2, m_events.size()), m_events.end(), matches));
}

QStringList LauncherFixture::logLines(const QString &file) const
{
    // Takes off the leading bracket and its space alone: "[10:00] a [b] c" becomes "a [b] c".
    static const QRegularExpression stamp(QStringLiteral("^\\[[^\\]]*\\] "));
    QStringList lines = readLines(QDir(m_config->logsDirectory()).filePath(file));
    for (QString &line : lines)
        line.remove(stamp);
    return lines;
}

bool LauncherFixture::logHas(const QString &line, const QString &file) const
{
    return logLines(file).contains(line);
}

QStringList LauncherFixture::commands() const
{
    return readLines(statePath(QStringLiteral("commands.log")));
}

int LauncherFixture::countCommands(const QString &command) const
{
    return static_cast<int>(commands().count(command));
}

QMap<QString, QString> LauncherFixture::nspEnvironment() const
{
    QMap<QString, QString> environment;
    for (const QString &line : readLines(statePath(QStringLiteral("nsp-env"))))
        environment.insert(line.section(QLatin1Char('='), 0, 0), line.section(QLatin1Char('='), 1));
    return environment;
}

QMap<QString, QString> LauncherFixture::environmentOf(qint32 pid)
{
    QMap<QString, QString> environment;
    QFile file(QStringLiteral("/proc/%1/environ").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return environment;
    // Entries end with a NUL byte, so the split leaves an empty last piece; it has no '=' and is
    // skipped.
    for (const QByteArray &entry : file.readAll().split('\0')) {
        const qsizetype equals = entry.indexOf('=');
        if (equals > 0)
            environment.insert(QString::fromLocal8Bit(entry.left(equals)), QString::fromLocal8Bit(entry.mid(equals + 1)));
    }
    return environment;
}

std::optional<qint32> LauncherFixture::pidFromLog(const QString &prefix) const
{
    std::optional<qint32> pid;
    for (const QString &line : logLines()) {
        if (line.startsWith(prefix))
            pid = line.mid(prefix.size()).section(QLatin1Char(' '), 0, 0).toInt();
    }
    return pid;
}

bool LauncherFixture::processGone(qint32 pid, int timeoutMs)
{
    // The /proc entry stays until the parent has reaped the process, so a zombie uses up the whole
    // timeout and is then still accepted as gone.
    return waitUntil([pid] { return !QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)); }, timeoutMs)
        || isZombieOrGone(pid);
}

void LauncherFixture::expectNoSessionProcesses()
{
    for (const QString &prefix : {QStringLiteral("Started linkwell pid="), QStringLiteral("Started NSP pid=")}) {
        // A process that was never logged as started has no id here and nothing to wait for.
        if (const std::optional<qint32> pid = pidFromLog(prefix)) {
            EXPECT_TRUE(processGone(*pid)) << prefix.toStdString() << *pid << " is still there";
        }
    }
    EXPECT_FALSE(SessionLauncherProbe::holdsBridge(*m_launcher));
    EXPECT_FALSE(SessionLauncherProbe::holdsNSP(*m_launcher));
    EXPECT_FALSE(SessionLauncherProbe::holdsFileDialogServer(*m_launcher));
}

int LauncherFixture::freePort()
{
    // Port 0 lets the system choose. The number is read before the server's destructor releases
    // the port, so the caller can then bind it.
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}
