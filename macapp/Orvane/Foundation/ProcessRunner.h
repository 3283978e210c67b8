#pragma once
// The host's one way to run an external program to completion: merged
// standard output and error on one pipe, standard input on /dev/null, the
// first 512 KiB of output kept, each output line handed to an optional
// callback, all output copied into a log file, an optional time-out, and
// cancellation through a CancellationToken.

#include "Foundation/Cancellation.h"
#include "Foundation/Errors.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class LogStore;

// A finished child: returned for every exit status, zero or not.
struct ProcessResult {
    // The exit code, or the number of the signal that ended the child.
    qint32 exitCode = 0;
    // The first 524,288 bytes of merged output, decoded as UTF-8 with every
    // invalid sequence replaced by U+FFFD.
    QString output;
};

class ProcessRunnerError : public OrvaneError {
public:
    enum class Kind { launchFailed = 1, timedOut = 2, nonZeroExit = 3 };

    static inline const QString kDomain = QStringLiteral("Orvane.ProcessRunner");

    // `executable` is the program's full path; `underlying` the system's
    // description of the start failure.
    static ProcessRunnerError launchFailed(QString executable, QString underlying);
    // `executable` is the program's file name; `seconds` the time-out given.
    static ProcessRunnerError timedOut(QString executable, double seconds);
    // Built by callers of run() when an exit code means failure; `command` is
    // a short label (not the real command line), `tail` the last output lines.
    static ProcessRunnerError nonZeroExit(QString command, qint32 exitCode, QString tail);

    Kind kind() const noexcept { return m_kind; }
    // launchFailed and timedOut.
    const QString &executable() const noexcept { return m_executable; }
    // launchFailed.
    const QString &underlying() const noexcept { return m_underlying; }
    // timedOut.
    double seconds() const noexcept { return m_seconds; }
    // nonZeroExit.
    const QString &command() const noexcept { return m_command; }
    qint32 exitCode() const noexcept { return m_exitCode; }
    const QString &tail() const noexcept { return m_tail; }

private:
    ProcessRunnerError(Kind kind, QString userMessage);

    Kind m_kind;
    QString m_executable;
    QString m_underlying;
    double m_seconds = 0;
    QString m_command;
    qint32 m_exitCode = 0;
    QString m_tail;
};

namespace ProcessRunner {

// The captured share of a run's output.
inline constexpr qsizetype kMaxCapturedBytes = 524288;

using OutputLineCallback = std::function<void(const QString &line)>;

// Starts `executable` (a full path; no shell) with exactly `environment` and,
// when given, `workingDirectory`, and waits for it on the event loop.
// Returns the result for every exit code. Throws ProcessRunnerError
// (launchFailed or timedOut) or, when `cancellation` fires, CancelledError
// after the child has been ended and reaped. With a log store the "RUN" line,
// all output and one outcome line go to `logFile`. `onOutputLine` receives
// each non-empty, trimmed output line in order.
QCoro::Task<ProcessResult> run(QString executable,
                               QStringList arguments,
                               QMap<QString, QString> environment,
                               std::optional<QString> workingDirectory,
                               std::optional<double> timeoutSeconds,
                               std::shared_ptr<LogStore> logStore,
                               QString logFile,
                               OutputLineCallback onOutputLine = {},
                               CancellationToken cancellation = CancellationToken::none());

// The lines of a command's output: the pieces between line separators (LF,
// VT, FF, CR, NEL, U+2028, U+2029), empty ones dropped.
QStringList splitAtLineSeparators(const QString &text);

// The last `count` non-empty lines of `output`, each trimmed of spaces and
// tabs, joined by line feeds.
QString lastLines(const QString &output, int count);

} // namespace ProcessRunner
