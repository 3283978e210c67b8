/*
 * Finds orphans in two passes: the text of a ps listing yields candidate ids by their command,
 * then the process table tells which of them run this Wine root's loader in this prefix.
 * Signalling trusts no earlier listing; it repeats the checks on the one id at the moment of
 * sending.
 */
#include "Session/OrphanNSPDetector.h"

#include "Foundation/ChildProcessSpawn.h"
#include "Foundation/ProcessRunner.h"

#include <unistd.h>

namespace OrphanNSPDetector {

using WorkspaceProcesses::ProcessTable;

namespace {

// A command that runs NSP.exe, and not one that merely names it while
// killing or searching for it.
bool commandRunsNSP(const QString &command)
{
    // Windows file names ignore case, so "NSP.EXE" has to match too.
    const QString lowered = command.trimmed().toLower();
    return lowered.contains(QLatin1String("nsp.exe")) && !lowered.contains(QLatin1String("taskkill"))
        && !lowered.contains(QLatin1String("grep"));
}

} // namespace

// The line "  412 wine NSP.exe" is trimmed, the split stops at 3, "412" becomes the id and the
// rest is tested as the command.
std::vector<qint32> parseOrphanNSPPIDs(const QString &psOutput, const QSet<qint32> &excludePIDs)
{
    std::vector<qint32> pids;
    for (const QString &rawLine : ProcessRunner::splitAtLineSeparators(psOutput)) {
        const QString line = rawLine.trimmed();
        qsizetype split = 0;
        while (split < line.size() && !line.at(split).isSpace())
            ++split;
        // An id without a command, such as "412", puts the split at the end of the line.
        if (line.isEmpty() || split == line.size())
            continue;
        bool valid = false;
        // The conversion also fails for numbers beyond 32 bits, so no wrapped id gets through.
        const qint32 pid = line.left(split).toInt(&valid, 10);
        if (!valid || pid < 1 || excludePIDs.contains(pid))
            continue;
        if (commandRunsNSP(line.mid(split)))
            pids.push_back(pid);
    }
    return pids;
}

bool isRuntimeNSPProcess(qint32 pid, const QString &wineRoot, const QString &prefixDirectory,
                         const ProcessTable &table)
{
    // Ownership is tested here because the id may come from anywhere; the listing below gets it
    // from ps's -U.
    return pid > 0 && WorkspaceProcesses::isWineLoaderOf(table.executable(pid), wineRoot)
        && commandRunsNSP(table.commandLine(pid)) && WorkspaceProcesses::isOwnProcess(table, pid)
        && WorkspaceProcesses::runsInWorkspace(table, pid, prefixDirectory);
}

bool signalRuntimeNSPProcess(qint32 pid, const QString &wineRoot, const QString &prefixDirectory, int signalNumber)
{
    const ProcessTable table;
    // Passed as a function so that it runs while the process is pinned; a result computed
    // beforehand could describe an earlier holder of a reused id.
    return WorkspaceProcesses::signalWhile(
        pid, [&] { return isRuntimeNSPProcess(pid, wineRoot, prefixDirectory, table); }, signalNumber);
}

// The parameters are taken by value because references could dangle once the coroutine suspends.
QCoro::Task<std::vector<qint32>> findRunningOrphanNSPPIDs(QString wineRoot, QString prefixDirectory,
                                                         QSet<qint32> excludePIDs, QString psProgram,
                                                         QString procRoot)
{
    // The empty titles after "=" suppress the header line.
    const QStringList arguments = {QStringLiteral("-U"), QString::number(::getuid()), QStringLiteral("-o"),
                                   QStringLiteral("pid=,command=")};
    const QMap<QString, QString> environment = ChildProcessSpawn::hostEnvironment();
    const QString noLogFile;
    ProcessResult result;
    try {
        result = co_await ProcessRunner::run(psProgram, arguments, environment, std::nullopt, 3.0, nullptr,
                                             noLogFile);
    } catch (...) {
        co_return std::vector<qint32>{};
    }
    if (result.exitCode != 0)
        co_return std::vector<qint32>{};
    const ProcessTable table(procRoot);
    std::vector<qint32> orphans;
    for (const qint32 pid : parseOrphanNSPPIDs(result.output, excludePIDs)) {
        if (WorkspaceProcesses::isWineLoaderOf(table.executable(pid), wineRoot)
            && WorkspaceProcesses::runsInWorkspace(table, pid, prefixDirectory))
            orphans.push_back(pid);
    }
    co_return orphans;
}

} // namespace OrphanNSPDetector
