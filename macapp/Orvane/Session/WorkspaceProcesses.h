#pragma once
// Which running processes belong to the workspace: processes of this user
// that run a program of the Wine root (a loader or the wineserver) with the
// workspace as their WINEPREFIX. The orphan search, the end of a session
// whose runtime died and every signal to a process the host did not start
// go by these rules, so a user's own Wine programs (in ~/.wine or any other
// prefix) and another Orvane's are never taken for the workspace's.

#include <QByteArrayView>
#include <QString>

#include <sys/types.h>

#include <functional>
#include <optional>
#include <vector>

namespace WorkspaceProcesses {

// What the kernel says of its processes under `root`: /proc, or in tests a
// folder laid out like it (<pid>/exe a link, <pid>/cmdline, <pid>/environ
// and <pid>/status files).
class ProcessTable {
public:
    static inline const QString kKernelRoot = QStringLiteral("/proc");

    explicit ProcessTable(QString root = kKernelRoot);

    // Every process id listed, in the table's order.
    std::vector<qint32> processIDs() const;
    // The running image, links resolved; empty when it cannot be read (a
    // zombie, another user's process).
    QString executable(qint32 pid) const;
    // The arguments joined by blanks; empty when unreadable.
    QString commandLine(qint32 pid) const;
    // The first value of `name` in the process's environment, as the C
    // library's getenv would find it; none when the variable is missing or
    // the environment cannot be read.
    std::optional<QString> environmentValue(qint32 pid, QByteArrayView name) const;
    // The real user id from the status file; none when unreadable.
    std::optional<uid_t> realUser(qint32 pid) const;

private:
    QByteArray read(qint32 pid, const char *file) const;

    QString m_root;
};

// True when `executablePath` is one of the Wine loaders (wine, wine64,
// wine-preloader, wine64-preloader) in the loader folder of `wineRoot`:
// lib/wine as Debian lays it out, or bin as Wine's own install does.
// Symbolic links of both are resolved first.
bool isWineLoaderOf(const QString &executablePath, const QString &wineRoot);
// The same for the root's wineserver (wineserver, wineserver32,
// wineserver64).
bool isWineserverOf(const QString &executablePath, const QString &wineRoot);

// True when the process's WINEPREFIX names `prefixDirectory`: the same
// folder once links are resolved. An environment that cannot be read
// (another user's process, one that is gone), a missing WINEPREFIX (Wine's
// default ~/.wine) and a relative one all mean another prefix.
bool runsInWorkspace(const ProcessTable &table, qint32 pid, const QString &prefixDirectory);
// True when the process's real user is the one this process runs as.
bool isOwnProcess(const ProcessTable &table, qint32 pid);
// This user's, a loader or the wineserver of `wineRoot`, in the workspace.
bool isWorkspaceProcess(const ProcessTable &table, qint32 pid, const QString &wineRoot,
                        const QString &prefixDirectory);

// isWorkspaceProcess over the kernel's table, as one question of a pid: the
// rule by which a window's owner counts as the workspace's NSP.
std::function<bool(qint32)> workspaceProcessRule(const QString &wineRoot, const QString &prefixDirectory);

// Every workspace process but this one, in the table's order.
std::vector<qint32> workspaceProcessIDs(const ProcessTable &table, const QString &wineRoot,
                                        const QString &prefixDirectory);
// The workspace's wineserver, when one runs.
std::optional<qint32> workspaceWineserverPID(const ProcessTable &table, const QString &wineRoot,
                                             const QString &prefixDirectory);

// Sends `signalNumber` to `pid` only while `stillTheProcess` holds. The
// process is pinned by a pidfd before the check, so an id that the kernel
// hands to another process meanwhile is never signalled. False when the
// check fails or the signal does.
bool signalWhile(qint32 pid, const std::function<bool()> &stillTheProcess, int signalNumber);
// signalWhile with isWorkspaceProcess as the check.
bool signalWorkspaceProcess(qint32 pid, const QString &wineRoot, const QString &prefixDirectory, int signalNumber);

} // namespace WorkspaceProcesses
