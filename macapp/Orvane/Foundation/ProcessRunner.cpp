#include "Foundation/ProcessRunner.h"

#include "Foundation/ChildProcess.h"
#include "Foundation/LogStore.h"

#include <QCoro/QCoroSignal>
#include <QFileInfo>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>

#include <signal.h>
#include <sys/timerfd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <mutex>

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

namespace {
QString wholeSecondsText(double seconds)
{
    return QString::number(static_cast<qint64>(std::trunc(seconds)));
}
} // namespace

ProcessRunnerError ProcessRunnerError::timedOut(QString executable, double seconds)
{
    ProcessRunnerError error(Kind::timedOut, executable + QStringLiteral(" timed out after ")
                                                 + wholeSecondsText(seconds) + QStringLiteral("s."));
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

namespace {

using namespace std::chrono_literals;

// A child that ignores SIGTERM gets SIGKILL this long after it.
constexpr Clock::Duration kKillGrace = 1s;

bool isLineSeparator(QChar c)
{
    switch (c.unicode()) {
    case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0085: case 0x2028: case 0x2029:
        return true;
    default:
        return false;
    }
}

} // namespace

// A CR LF pair leaves only an empty piece between its halves, so it counts
// as one break.
QStringList ProcessRunner::splitAtLineSeparators(const QString &text)
{
    QStringList pieces;
    qsizetype start = 0;
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i == text.size() || isLineSeparator(text.at(i))) {
            if (i > start)
                pieces.append(text.mid(start, i - start));
            start = i + 1;
        }
    }
    return pieces;
}

namespace {

bool isSpaceOrTab(QChar c)
{
    return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
}

QString trimmedOfSpacesAndTabs(const QString &piece)
{
    qsizetype begin = 0;
    qsizetype end = piece.size();
    while (begin < end && isSpaceOrTab(piece.at(begin)))
        ++begin;
    while (end > begin && isSpaceOrTab(piece.at(end - 1)))
        --end;
    return piece.mid(begin, end - begin);
}

QString decodeUtf8(const QByteArray &bytes)
{
    return QString::fromUtf8(bytes);
}

// The captured share of one run's output: exactly the first
// kMaxCapturedBytes bytes, whatever the chunking.
class OutputAccumulator {
public:
    void append(const QByteArray &data)
    {
        std::lock_guard guard(m_lock);
        if (m_totalBytes >= ProcessRunner::kMaxCapturedBytes)
            return;
        const qsizetype room = ProcessRunner::kMaxCapturedBytes - m_totalBytes;
        if (data.size() > room) {
            m_chunks.append(data.left(room));
            m_totalBytes += room;
        } else {
            m_chunks.append(data);
            m_totalBytes += data.size();
        }
    }

    QString stringValue()
    {
        std::lock_guard guard(m_lock);
        QByteArray joined;
        joined.reserve(m_totalBytes);
        for (const QByteArray &chunk : std::as_const(m_chunks))
            joined.append(chunk);
        return decodeUtf8(joined);
    }

private:
    std::mutex m_lock;
    QList<QByteArray> m_chunks;
    qsizetype m_totalBytes = 0;
};

class LockedFlag {
public:
    void set()
    {
        std::lock_guard guard(m_lock);
        m_flag = true;
    }
    bool get()
    {
        std::lock_guard guard(m_lock);
        return m_flag;
    }

private:
    std::mutex m_lock;
    bool m_flag = false;
};

// Owns one run's child on the event loop: the child itself (held by its
// pidfd, so a signal can never reach a process id that was reused after it
// was reaped), the reading of its output, the time-out and the SIGKILL that
// follows a SIGTERM. Everything here runs on the thread of the event loop
// that started it.
class ChildWatch : public QObject {
    Q_OBJECT
public:
    ChildWatch(std::shared_ptr<LogStore> logStore, QString logFile, ProcessRunner::OutputLineCallback onOutputLine)
        : m_logStore(std::move(logStore)),
          m_logFile(std::move(logFile)),
          m_onOutputLine(std::move(onOutputLine))
    {
    }

    ~ChildWatch() override
    {
        // Normally the child is reaped by now; should the run be abandoned
        // while it is running, it is killed rather than left behind, and
        // reaps itself.
        if (m_child)
            m_child->sendSignal(SIGKILL);
        m_pipe->stopReading();
        releaseTimeout();
    }

    // Starts the child with the pipe's writing end as standard output and
    // error and /dev/null as standard input; 0, or the error number.
    int start(const QString &executable, const QStringList &arguments, const QMap<QString, QString> &environment,
              const std::optional<QString> &workingDirectory)
    {
        m_pipe->startReading([this](QByteArrayView chunk) { handleChunk(chunk.toByteArray()); });
        ChildProcess::Launch launch;
        launch.executable = executable;
        launch.arguments = arguments;
        launch.environment = environment;
        launch.workingDirectory = workingDirectory;
        launch.standardOutput = m_pipe;
        const QPointer<ChildWatch> watch(this);
        int error = 0;
        m_child = ChildProcess::start(
            launch,
            [watch](const ChildProcess &ended) {
                if (watch)
                    watch->childExited(ended.terminationStatus().value_or(-1));
            },
            error);
        if (!m_child)
            m_pipe->closeRead();
        return error;
    }

    // Arms the time-out on CLOCK_BOOTTIME, which keeps counting while the
    // computer sleeps.
    void startTimeout(double seconds)
    {
        if (!std::isfinite(seconds))
            return;
        m_timerFd = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
        if (m_timerFd < 0)
            m_timerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (m_timerFd < 0) {
            qWarning("ProcessRunner: no timer for the time-out: %s", qPrintable(qt_error_string(errno)));
            return;
        }
        const double clamped = std::max(seconds, 1e-9);
        itimerspec spec{};
        spec.it_value.tv_sec = static_cast<time_t>(std::floor(clamped));
        spec.it_value.tv_nsec = static_cast<long>((clamped - std::floor(clamped)) * 1e9);
        if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0)
            spec.it_value.tv_nsec = 1;
        ::timerfd_settime(m_timerFd, 0, &spec, nullptr);
        m_timeoutNotifier = new QSocketNotifier(m_timerFd, QSocketNotifier::Read, this);
        connect(m_timeoutNotifier, &QSocketNotifier::activated, this, &ChildWatch::timeoutFired);
    }

    // SIGTERM now and SIGKILL a second later if the child is still there.
    void terminate()
    {
        if (m_child)
            m_child->terminateThenKill(Clock::system(), kKillGrace);
    }

    // The cancellation handler may run on any thread: it only sets the flag
    // and asks the event loop's thread to end the child.
    void requestCancel()
    {
        m_cancelled.set();
        QMetaObject::invokeMethod(this, &ChildWatch::cancelRequested, Qt::QueuedConnection);
    }

    bool cancelled() { return m_cancelled.get(); }
    bool timedOut() { return m_timedOut.get(); }
    int status() const { return m_status; }
    QString capturedOutput() { return m_output.stringValue(); }

Q_SIGNALS:
    void exited();

private:
    void cancelRequested()
    {
        if (!m_child || !m_child->isRunning())
            return;
        terminate();
    }

    void timeoutFired()
    {
        m_timeoutNotifier->setEnabled(false);
        // A child that has already exited is reported as what it is: the
        // time-out only applies to a child that is still running.
        if (!m_child || !m_child->isRunning())
            return;
        m_timedOut.set();
        terminate();
    }

    void handleChunk(const QByteArray &data)
    {
        m_output.append(data);
        const QString text = decodeUtf8(data);
        if (m_logStore)
            m_logStore->appendRaw(text, m_logFile);
        if (!m_onOutputLine)
            return;
        for (const QString &piece : ProcessRunner::splitAtLineSeparators(text)) {
            const QString line = piece.trimmed();
            if (!line.isEmpty())
                m_onOutputLine(line);
        }
    }

    // Closes the pipe after one bounded drain: a descendant that keeps the
    // pipe open cannot hold the run, and what it writes later is not read.
    void childExited(int status)
    {
        m_status = status;
        const QByteArray remainder = m_pipe->finishReading(ProcessRunner::kMaxCapturedBytes);
        releaseTimeout();
        if (!remainder.isEmpty()) {
            m_output.append(remainder);
            if (m_logStore)
                m_logStore->appendRaw(decodeUtf8(remainder), m_logFile);
        }
        // QCoro's signal awaiter is connected queued: the waiting run goes on
        // from the event loop after this has returned, not inside the emit.
        Q_EMIT exited();
    }

    // The notifier is switched off before its descriptor closes, so the
    // event dispatcher never watches a number that may be reused.
    void releaseTimeout()
    {
        if (m_timeoutNotifier)
            m_timeoutNotifier->setEnabled(false);
        closeIgnoringErrors(m_timerFd);
    }

    std::shared_ptr<LogStore> m_logStore;
    QString m_logFile;
    ProcessRunner::OutputLineCallback m_onOutputLine;
    OutputAccumulator m_output;
    LockedFlag m_timedOut;
    LockedFlag m_cancelled;
    const std::shared_ptr<ChildPipe> m_pipe = std::make_shared<ChildPipe>();
    std::shared_ptr<ChildProcess> m_child;
    int m_timerFd = -1;
    int m_status = 0;
    QSocketNotifier *m_timeoutNotifier = nullptr;
};

} // namespace

namespace ProcessRunner {

QCoro::Task<ProcessResult> run(QString executable,
                               QStringList arguments,
                               QMap<QString, QString> environment,
                               std::optional<QString> workingDirectory,
                               std::optional<double> timeoutSeconds,
                               std::shared_ptr<LogStore> logStore,
                               QString logFile,
                               OutputLineCallback onOutputLine,
                               CancellationToken cancellation)
{
    const QString name = QFileInfo(executable).fileName();
    if (logStore)
        logStore->log(QStringLiteral("RUN ") + executable + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')),
                      logFile);

    // On the heap and deleted later: QCoro resumes the run from a queued call
    // that the event loop delivers to the watch itself, so the run may end
    // while the watch is still handling that event and must not destroy it.
    auto *watch = new ChildWatch(logStore, logFile, std::move(onOutputLine));
    const std::unique_ptr<ChildWatch, void (*)(ChildWatch *)> watchOwner(
        watch, [](ChildWatch *object) { object->deleteLater(); });
    // Installed before the start, so a cancellation at any moment from here
    // on is seen: at once by the flag, and by the child once it runs.
    CancellationToken::Registration registration =
        cancellation.onCancel([watch] { watch->requestCancel(); });

    if (const int error = watch->start(executable, arguments, environment, workingDirectory); error != 0) {
        registration.reset();
        throw ProcessRunnerError::launchFailed(executable, qt_error_string(error));
    }
    if (timeoutSeconds)
        watch->startTimeout(*timeoutSeconds);
    // A cancellation that came before the child existed ends it now.
    if (watch->cancelled() || cancellation.isCancelled())
        watch->terminate();

    co_await qCoro(watch, &ChildWatch::exited);
    registration.reset();

    const int status = watch->status();
    if (watch->cancelled() || cancellation.isCancelled()) {
        if (logStore)
            logStore->log(QStringLiteral("CANCELLED ") + name + QStringLiteral(" (exit ") + QString::number(status)
                              + QLatin1Char(')'),
                          logFile);
        throw CancelledError();
    }
    if (timeoutSeconds && watch->timedOut()) {
        if (logStore)
            logStore->log(QStringLiteral("TIMEOUT ") + name + QStringLiteral(" after ")
                              + wholeSecondsText(*timeoutSeconds) + QLatin1Char('s'),
                          logFile);
        throw ProcessRunnerError::timedOut(name, *timeoutSeconds);
    }
    if (logStore)
        logStore->log(QStringLiteral("EXIT ") + name + QStringLiteral(" -> ") + QString::number(status), logFile);
    co_return ProcessResult{status, watch->capturedOutput()};
}

QString lastLines(const QString &output, int count)
{
    if (count <= 0)
        return {};
    QStringList kept;
    for (const QString &piece : splitAtLineSeparators(output)) {
        QString line = trimmedOfSpacesAndTabs(piece);
        if (!line.isEmpty())
            kept.append(std::move(line));
    }
    if (kept.size() > count)
        kept = kept.mid(kept.size() - count);
    return kept.join(QLatin1Char('\n'));
}

} // namespace ProcessRunner

#include "ProcessRunner.moc"
