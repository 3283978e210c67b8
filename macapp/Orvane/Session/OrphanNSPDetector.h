#pragma once
// Finding NSP processes that run in this installation's workspace under its
// Wine runtime but that the current run of the application did not start
// (orphans), and making sure a remembered process id still names such a
// process before anything signals it. A process belongs to the workspace by
// the rules of WorkspaceProcesses: an NSP of the user's own Wine prefix, or
// of another Orvane's workspace, is never an orphan of this one.

#include "Session/WorkspaceProcesses.h"

#include <QSet>
#include <QString>

#include <QCoro/QCoroTask>

#include <vector>

namespace OrphanNSPDetector {

// The ids of the user's processes whose command runs NSP.exe, whose
// executable is one of the Wine loaders of `wineRoot` and whose WINEPREFIX
// is `prefixDirectory`, in the order of the process list, without
// `excludePIDs`. Lists the processes with `psProgram` (procps' ps, at most
// 3 s) and reads each one's executable and environment from `procRoot`.
// Never throws: every failure leaves ids out, a failed listing gives none.
QCoro::Task<std::vector<qint32>>
findRunningOrphanNSPPIDs(QString wineRoot, QString prefixDirectory, QSet<qint32> excludePIDs,
                         QString psProgram = QStringLiteral("/bin/ps"),
                         QString procRoot = WorkspaceProcesses::ProcessTable::kKernelRoot);

// The ids of the lines of "ps -o pid=,command=" output whose command runs
// NSP.exe and is neither a taskkill nor a grep for it, in line order,
// duplicates kept; invalid lines, ids below 1 and `excludePIDs` are left out.
std::vector<qint32> parseOrphanNSPPIDs(const QString &psOutput, const QSet<qint32> &excludePIDs);

// True when `pid` is, right now, an NSP process of this user in the
// workspace: its executable is one of the root's loaders, its command line
// runs NSP.exe and its WINEPREFIX is `prefixDirectory`.
bool isRuntimeNSPProcess(qint32 pid, const QString &wineRoot, const QString &prefixDirectory,
                         const WorkspaceProcesses::ProcessTable &table = WorkspaceProcesses::ProcessTable());

// Sends `signalNumber` to `pid` only while it is still such an NSP process,
// pinned by a pidfd across the check (WorkspaceProcesses::signalWhile).
// False when it is not such a process or the signal failed.
bool signalRuntimeNSPProcess(qint32 pid, const QString &wineRoot, const QString &prefixDirectory, int signalNumber);

} // namespace OrphanNSPDetector
