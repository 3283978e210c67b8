#pragma once
// Finding NSP processes that run under this installation's Wine runtime but
// that the current run of the application did not start (orphans), and
// making sure a remembered process id still names such a process before
// anything signals it.

#include <QSet>
#include <QString>

#include <QCoro/QCoroTask>

#include <vector>

namespace OrphanNSPDetector {

// The ids of the user's processes whose command runs NSP.exe and whose
// executable is one of the Wine loaders of `wineRoot`, in the order of the
// process list, without `excludePIDs`. Lists the processes with
// `psProgram` (procps' ps, at most 3 s). Never throws: every failure leaves
// ids out, a failed listing gives none.
QCoro::Task<std::vector<qint32>> findRunningOrphanNSPPIDs(QString wineRoot, QSet<qint32> excludePIDs,
                                                         QString psProgram = QStringLiteral("/bin/ps"));

// The ids of the lines of "ps -o pid=,command=" output whose command runs
// NSP.exe and is neither a taskkill nor a grep for it, in line order,
// duplicates kept; invalid lines, ids below 1 and `excludePIDs` are left out.
std::vector<qint32> parseOrphanNSPPIDs(const QString &psOutput, const QSet<qint32> &excludePIDs);

// True when the running executable `executablePath` is one of the Wine
// loaders (wine, wine64, wine-preloader, wine64-preloader) in the loader
// folder of `wineRoot`: lib/wine as Debian lays it out, or bin as Wine's own
// install does. Symbolic links of both are resolved first.
bool isWineLoaderOf(const QString &executablePath, const QString &wineRoot);

// True when `pid` is, right now, an NSP process under `wineRoot`: its
// executable is one of the root's loaders and its command line runs NSP.exe.
bool isRuntimeNSPProcess(qint32 pid, const QString &wineRoot);

// Sends `signalNumber` to `pid` only while it is still an NSP process under
// `wineRoot`. The process is held through a pidfd across the check, so an id
// that the kernel hands to another process in the meantime is never
// signalled. False when it is not such a process or the signal failed.
bool signalRuntimeNSPProcess(qint32 pid, const QString &wineRoot, int signalNumber);

} // namespace OrphanNSPDetector
