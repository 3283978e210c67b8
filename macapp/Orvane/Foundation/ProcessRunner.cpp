#include "Foundation/ProcessRunner.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

ProcessRunnerError::ProcessRunnerError(Kind kind, QString userMessage)
    : OrvaneError(kDomain, static_cast<int>(kind), std::move(userMessage)), m_kind(kind)
{
}

ProcessRunnerError ProcessRunnerError::launchFailed(QString executable, QString underlying)
{
    ProcessRunnerError error(Kind::launchFailed,
                             QStringLiteral("Could not start ") + executable + QStringLiteral(": ") + underlying);
    error.m_executable = std::move(executable);
    error.m_underlying = std::move(underlying);
    return error;
}

ProcessRunnerError ProcessRunnerError::timedOut(QString executable, double seconds)
{
    const auto whole = static_cast<qint64>(std::trunc(seconds));
    ProcessRunnerError error(Kind::timedOut, executable + QStringLiteral(" timed out after ")
                                                 + QString::number(whole) + QStringLiteral("s."));
    error.m_executable = std::move(executable);
    error.m_seconds = seconds;
    return error;
}

ProcessRunnerError ProcessRunnerError::nonZeroExit(QString command, qint32 exitCode, QString tail)
{
    QString message = command + QStringLiteral(" failed with exit code ") + QString::number(exitCode)
        + QStringLiteral(".");
    if (!tail.isEmpty())
        message += QLatin1Char('\n') + tail;
    ProcessRunnerError error(Kind::nonZeroExit, std::move(message));
    error.m_command = std::move(command);
    error.m_exitCode = exitCode;
    error.m_tail = std::move(tail);
    return error;
}

namespace ProcessRunner {

QCoro::Task<ProcessResult> run(QString executable,
                               QStringList,
                               QMap<QString, QString>,
                               std::optional<QString>,
                               std::optional<double>,
                               std::shared_ptr<LogStore>,
                               QString,
                               OutputLineCallback,
                               CancellationToken)
{
    throw ProcessRunnerError::launchFailed(executable, QStringLiteral("not available yet"));
    co_return ProcessResult{};
}

QString lastLines(const QString &output, int count)
{
    Q_UNUSED(output);
    Q_UNUSED(count);
    return {};
}

QByteArray drainAvailableNonBlocking(int fileDescriptor, qsizetype maxBytes)
{
    Q_UNUSED(fileDescriptor);
    Q_UNUSED(maxBytes);
    return {};
}

} // namespace ProcessRunner
