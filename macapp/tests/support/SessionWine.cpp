#include "support/SessionWine.h"
#include "support/WaitUntil.h"

#include "Foundation/AppSettings.h"
#include "Foundation/LogStore.h"
#include "Platform/LinuxWiFiInterfaceInspector.h"
#include "support/FakeSleepInhibitor.h"
#include "support/InMemoryAppSettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <unistd.h>

#include <stdexcept>

namespace {

constexpr char kMarkerName[] = "ORVANE_TEST_SESSION_MARKER";

// A process that is gone or may not be read gives an empty array, which callers take as having no
// marker.
QByteArray readProcFile(qint64 pid, const char *name)
{
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

SessionWine::SessionWine(const Paths &paths)
    : m_paths(paths)
    , m_workspace(std::make_unique<WineWorkspace>())
    , m_display(std::make_unique<VirtualDisplay>())
    , m_marker(QByteArray::number(QRandomGenerator::global()->generate64(), 16))
{
    // QFile::copy does not overwrite, so the folder must not hold an NSP.exe yet. A throw here
    // comes before the first change to the environment and leaves it untouched.
    if (!QDir().mkpath(nspFolder()) || !QFile::copy(paths.standInNSP, nspFolder() + QStringLiteral("/NSP.exe")))
        throw std::runtime_error("cannot place NSP.exe in " + nspFolder().toStdString());
    setEnvironment("DISPLAY", m_display->name().toLatin1());
    setEnvironment(kMarkerName, m_marker);
    // No system bus: linkwell simply takes no idle inhibitor.
    setEnvironment("DBUS_SYSTEM_BUS_ADDRESS", QByteArrayLiteral("unix:path=/nonexistent/system_bus_socket"));
    makeLauncher();
}

SessionWine::~SessionWine()
{
    if (m_launcher) {
        // An exception leaving a destructor would end the whole test program.
        try {
            run(m_launcher->stopAll(true));
        } catch (...) {
            // The workspace's wineserver is stopped below either way.
        }
    }
    m_launcher.reset();
    m_workspace->stopWineserver();
    // Restored last, so everything stopped above still ran with the session's values. An empty
    // optional means the variable was not set before, which differs from set but empty.
    for (const auto &[name, value] : m_savedEnvironment) {
        if (value)
            qputenv(name.constData(), *value);
        else
            qunsetenv(name.constData());
    }
}

void SessionWine::setEnvironment(const QByteArray &name, const std::optional<QByteArray> &value)
{
    // Only the first change saves the old value. If a variable was unset and is set to 1 and then
    // 2, the destructor unsets it rather than restoring 1.
    if (!m_savedEnvironment.contains(name))
        m_savedEnvironment[name] =
            qEnvironmentVariableIsSet(name.constData()) ? std::optional(qgetenv(name.constData())) : std::nullopt;
    if (value)
        qputenv(name.constData(), *value);
    else
        qunsetenv(name.constData());
}

// With the marker, the window manager would count as a session process and
// waitForNoSessionProcesses() would wait for it in vain.
bool SessionWine::startWindowManager()
{
    // The window manager is the test's, not the session's: it goes without the marker.
    return m_windowManager.start(m_display->name(), {QString::fromLatin1(kMarkerName)});
}

EngineConfig::Fields SessionWine::fields() const
{
    EngineConfig::Fields fields = m_workspace->fields();
    fields.linkwellBinary = m_paths.linkwell;
    fields.ftd2xxShim = m_paths.ftd2xxDLL;
    return fields;
}

// Replaces the current launcher, so a reference from an earlier call must not be used afterwards.
// Without `linkwell` the path given to the constructor is used.
SessionLauncher &SessionWine::makeLauncher(std::optional<QString> linkwell, std::optional<int> configuredPort)
{
    EngineConfig::Fields fields = this->fields();
    if (linkwell)
        fields.linkwellBinary = *linkwell;
    fields.configuredBridgePort = configuredPort;
    SessionLauncher::Options options;
    options.sleepInhibitor = std::make_shared<FakeSleepInhibitor>();
    // New with each launcher, so settings changed under one do not carry over to the next.
    options.settings = std::make_shared<InMemoryAppSettings>();
    options.windowDetector = std::make_shared<LinuxNSPWindowDetector>(m_display->name().toLatin1());
    options.fileDialogPanel = m_fileDialogPanel;
    options.wifiInspector = std::make_shared<LinuxWiFiInterfaceInspector>();
    m_launcher = std::make_shared<SessionLauncher>(EngineConfig(fields), m_workspace->logStore(), options);
    return *m_launcher;
}

// Blocks while the event loop turns, and rethrows what the task throws.
void SessionWine::run(QCoro::Task<void> task)
{
    testsupport::runTask(std::move(task));
}

// Returns when the launch task has ended, or throws its exception. The handlers keep `this`, so
// this object must outlive their use.
void SessionWine::launch(quint64 requestID)
{
    SessionLauncher::DeviceEventHandler onDevice = [this](const BridgeDeviceEvent &event) {
        // The lock allows a handler to run on another thread than the test that reads the list.
        const std::lock_guard lock(m_eventsLock);
        m_deviceEvents.push_back(event);
    };
    SessionStateHandler onState = [this](const SessionStateEvent &event) {
        const std::lock_guard lock(m_eventsLock);
        m_events.push_back(event);
    };
    run(m_launcher->launch(requestID, std::move(onDevice), std::move(onState)));
}

bool SessionWine::waitForWindow(qint32 pid, int timeoutMs)
{
    // One window list serves the whole wait and is asked again on each try.
    X11WindowList list = windowList();
    return testsupport::waitUntil([&] { return NSPWindowDetector::scan(list.windows(true), pid, true) == pid; }, timeoutMs);
}

std::vector<SessionStateEvent> SessionWine::events() const
{
    // The copy is made before the lock is released, so later events do not change what the caller
    // holds.
    const std::lock_guard lock(m_eventsLock);
    return m_events;
}

std::vector<BridgeDeviceEvent> SessionWine::deviceEvents() const
{
    const std::lock_guard lock(m_eventsLock);
    return m_deviceEvents;
}

// Compares a whole NAME=value entry between NUL bytes. The random value keeps processes of another
// session with the same variable name from matching.
bool SessionWine::isSessionProcess(qint64 pid) const
{
    // A zombie has no environment left to read, and a reaped one no entry.
    return readProcFile(pid, "environ").split('\0').contains(QByteArray(kMarkerName) + '=' + m_marker);
}

// Each entry is the process ID, a space and the process name, such as "812 wineserver";
// wineserverPID() relies on this form.
QStringList SessionWine::sessionProcesses() const
{
    QStringList found;
    for (const QString &name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool isPID = false;
        const qint64 pid = name.toLongLong(&isPID);
        // Entries of /proc without a numeric name are not processes. The test set the marker
        // itself and is not part of the session.
        if (!isPID || pid == ::getpid())
            continue;
        // The kernel cuts this name to 15 characters and ends it with a newline, which is trimmed.
        if (isSessionProcess(pid))
            found << QStringLiteral("%1 %2").arg(pid).arg(QString::fromLocal8Bit(readProcFile(pid, "comm").trimmed()));
    }
    return found;
}

bool SessionWine::waitForNoSessionProcesses(int timeoutMs)
{
    return testsupport::waitUntil([this] { return sessionProcesses().isEmpty(); }, timeoutMs);
}

std::optional<qint64> SessionWine::wineserverPID() const
{
    // Accepts "812 wineserver" and "812 wineserver64", and the first group gives 812. The anchors
    // reject longer names that merely begin this way.
    static const QRegularExpression server(QStringLiteral("^(\\d+) wineserver(32|64)?$"));
    for (const QString &process : sessionProcesses()) {
        if (const QRegularExpressionMatch match = server.match(process); match.hasMatch())
            return match.captured(1).toLongLong();
    }
    return std::nullopt;
}

// A file that cannot be opened gives an empty list. Empty lines are dropped, so an index here is
// not a line number in the file.
QStringList SessionWine::logLines(const QString &file) const
{
    QFile log(QDir(m_workspace->logsDirectory()).filePath(file));
    if (!log.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QString SessionWine::nspFolder() const
{
    return m_workspace->config().nspDirectory();
}

QString SessionWine::driveCFile(const QString &name) const
{
    return m_workspace->prefixDirectory() + QStringLiteral("/drive_c/") + name;
}

// The Windows view of the file that driveCFile() names on the host: "a.txt" becomes C:\a.txt.
// Slashes within `name` are not converted.
QString SessionWine::driveCPath(const QString &name)
{
    return QStringLiteral("C:\\") + name;
}
