/*
 * Decides which processes belong to a Wine workspace by reading a /proc-style tree, and signals a
 * process only after such a test. ProcessTable reads afresh for each query, so an answer holds
 * only for that moment. The functions below build on it: a process belongs when its executable is
 * the loader or wineserver of the given root, its real user is ours and its WINEPREFIX names the
 * workspace. A process that has gone reads as empty and fails these tests instead of raising an
 * error.
 */
#include "Session/WorkspaceProcesses.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/pidfd.h>
#include <unistd.h>

namespace WorkspaceProcesses {

namespace {

// True when `executablePath` is one of `names` in the loader folder of
// `wineRoot`.
bool isProgramOf(const QString &executablePath, const QString &wineRoot, const QStringList &names)
{
    // Both paths are resolved, so a wineRoot reached through a link still matches.
    // canonicalFilePath gives an empty string for a path that does not exist, which ends the test
    // with false.
    const QString executable = QFileInfo(executablePath).canonicalFilePath();
    const QString root = QFileInfo(wineRoot).canonicalFilePath();
    if (executable.isEmpty() || root.isEmpty())
        return false;
    const QFileInfo info(executable);
    if (!names.contains(info.fileName()))
        return false;
    // With a root of /opt/w, only /opt/w/lib/wine and /opt/w/bin match; a subfolder of either does
    // not.
    const QString folder = info.absolutePath();
    const QDir rootDir(root);
    return folder == QDir::cleanPath(rootDir.filePath(QStringLiteral("lib/wine")))
        || folder == QDir::cleanPath(rootDir.filePath(QStringLiteral("bin")));
}

} // namespace

ProcessTable::ProcessTable(QString root)
    : m_root(std::move(root))
{
}

// Gives empty bytes when the file cannot be opened, whether the process has ended or we may not
// read it, so the callers need no error path of their own.
QByteArray ProcessTable::read(qint32 pid, const char *file) const
{
    QFile entry(QStringLiteral("%1/%2/%3").arg(m_root).arg(pid).arg(QLatin1String(file)));
    if (!entry.open(QIODevice::ReadOnly))
        return {};
    return entry.readAll();
}

std::vector<qint32> ProcessTable::processIDs() const
{
    std::vector<qint32> pids;
    for (const QString &name : QDir(m_root).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::NoSort)) {
        bool numeric = false;
        // Process folders are named by their id; names such as "self" fail the conversion and are
        // skipped.
        const qint32 pid = name.toInt(&numeric, 10);
        if (numeric && pid > 0)
            pids.push_back(pid);
    }
    return pids;
}

QString ProcessTable::executable(qint32 pid) const
{
    // The kernel's exe link already names the image without links.
    return QFile::symLinkTarget(QStringLiteral("%1/%2/exe").arg(m_root).arg(pid));
}

QString ProcessTable::commandLine(qint32 pid) const
{
    QByteArray bytes = read(pid, "cmdline");
    bytes.replace('\0', ' ');
    return QString::fromUtf8(bytes);
}

std::optional<QString> ProcessTable::environmentValue(qint32 pid, QByteArrayView name) const
{
    const QByteArray environment = read(pid, "environ");
    for (const QByteArray &entry : environment.split('\0')) {
        // The size test makes sure there is a character after the name, and the "=" keeps longer
        // names apart: asked for WINEPREFIX, "WINEPREFIX=/p" gives "/p" and "WINEPREFIXES=/q" is
        // passed over.
        if (entry.size() > name.size() && entry.startsWith(name) && entry.at(name.size()) == '=')
            return QString::fromLocal8Bit(entry.mid(name.size() + 1));
    }
    return std::nullopt;
}

std::optional<uid_t> ProcessTable::realUser(qint32 pid) const
{
    for (const QByteArray &line : read(pid, "status").split('\n')) {
        if (!line.startsWith("Uid:"))
            continue;
        // The line holds the real, effective, saved and file system ids in that order, so the
        // first is the one wanted; an id that does not parse gives nullopt.
        const QList<QByteArray> ids = line.mid(4).simplified().split(' ');
        bool valid = false;
        const uint uid = ids.value(0).toUInt(&valid, 10);
        if (valid)
            return static_cast<uid_t>(uid);
        return std::nullopt;
    }
    return std::nullopt;
}

bool isWineLoaderOf(const QString &executablePath, const QString &wineRoot)
{
    static const QStringList loaders = {QStringLiteral("wine"), QStringLiteral("wine64"),
                                        QStringLiteral("wine-preloader"), QStringLiteral("wine64-preloader")};
    return isProgramOf(executablePath, wineRoot, loaders);
}

bool isWineserverOf(const QString &executablePath, const QString &wineRoot)
{
    static const QStringList servers = {QStringLiteral("wineserver"), QStringLiteral("wineserver32"),
                                        QStringLiteral("wineserver64")};
    return isProgramOf(executablePath, wineRoot, servers);
}

bool runsInWorkspace(const ProcessTable &table, qint32 pid, const QString &prefixDirectory)
{
    const std::optional<QString> prefix = table.environmentValue(pid, "WINEPREFIX");
    // Wine would take a relative prefix from wherever the process started,
    // which nothing here can know.
    if (!prefix || !prefix->startsWith(QLatin1Char('/')))
        return false;
    // Both sides are resolved so that different spellings of one folder compare equal. A prefix
    // that does not exist resolves to empty and must not match an equally missing prefixDirectory.
    const QString named = QFileInfo(*prefix).canonicalFilePath();
    return !named.isEmpty() && named == QFileInfo(prefixDirectory).canonicalFilePath();
}

bool isOwnProcess(const ProcessTable &table, qint32 pid)
{
    // An unreadable process gives no user, and an empty optional never equals a uid.
    return table.realUser(pid) == ::getuid();
}

bool isWorkspaceProcess(const ProcessTable &table, qint32 pid, const QString &wineRoot,
                        const QString &prefixDirectory)
{
    // The prefix alone is not enough: a shell started with the same WINEPREFIX fails the
    // executable test.
    const QString executable = table.executable(pid);
    return (isWineLoaderOf(executable, wineRoot) || isWineserverOf(executable, wineRoot))
        && isOwnProcess(table, pid) && runsInWorkspace(table, pid, prefixDirectory);
}

std::function<bool(qint32)> workspaceProcessRule(const QString &wineRoot, const QString &prefixDirectory)
{
    return [wineRoot, prefixDirectory](qint32 pid) {
        return isWorkspaceProcess(ProcessTable(), pid, wineRoot, prefixDirectory);
    };
}

std::vector<qint32> workspaceProcessIDs(const ProcessTable &table, const QString &wineRoot,
                                        const QString &prefixDirectory)
{
    const qint32 self = static_cast<qint32>(::getpid());
    std::vector<qint32> found;
    for (const qint32 pid : table.processIDs()) {
        if (pid != self && isWorkspaceProcess(table, pid, wineRoot, prefixDirectory))
            found.push_back(pid);
    }
    return found;
}

std::optional<qint32> workspaceWineserverPID(const ProcessTable &table, const QString &wineRoot,
                                             const QString &prefixDirectory)
{
    for (const qint32 pid : table.processIDs()) {
        // The cheap test first: most processes are no wineserver at all.
        if (isWineserverOf(table.executable(pid), wineRoot) && isOwnProcess(table, pid)
            && runsInWorkspace(table, pid, prefixDirectory))
            return pid;
    }
    return std::nullopt;
}

// False comes back alike for an id below 1, a failed open, a check that says no and a failed send,
// so the caller cannot tell these apart.
bool signalWhile(qint32 pid, const std::function<bool()> &stillTheProcess, int signalNumber)
{
    if (pid < 1)
        return false;
    const int pidfd = static_cast<int>(::pidfd_open(pid, 0));
    if (pidfd < 0)
        return false;
    // With the pidfd open first, a check that passes can only have looked at
    // the held process: were it gone, its id reused, the signal below fails.
    bool sent = false;
    if (stillTheProcess())
        sent = ::pidfd_send_signal(pidfd, signalNumber, nullptr, 0) == 0;
    ::close(pidfd);
    return sent;
}

bool signalWorkspaceProcess(qint32 pid, const QString &wineRoot, const QString &prefixDirectory, int signalNumber)
{
    const ProcessTable table;
    // The closure may capture by reference because signalWhile calls it before returning and does
    // not keep it.
    return signalWhile(pid, [&] { return isWorkspaceProcess(table, pid, wineRoot, prefixDirectory); },
                       signalNumber);
}

} // namespace WorkspaceProcesses
