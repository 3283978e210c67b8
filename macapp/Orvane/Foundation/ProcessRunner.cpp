#include "Foundation/ProcessRunner.h"

#include "Foundation/ChildProcessSpawn.h"
#include "Foundation/LogStore.h"

#include <QCoro/QCoroSignal>
#include <QFileInfo>
#include <QList>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/pidfd.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

// A child that ignores SIGTERM gets SIGKILL this long after it.
constexpr int kKillGraceMs = 1000;
// One readability event reads at most this much, so a flood of output
// cannot keep the event loop from its other work.
constexpr qsizetype kMaxReadPerEventBytes = 1024 * 1024;
constexpr qsizetype kReadBufferBytes = 65536;
constexpr qsizetype kDrainScratchBytes = 4096;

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

void closeIgnoringErrors(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Owns one started child on the event loop: its pidfd (so a signal can never
// reach a process id that was reused after the child was reaped), the pipe's
// reading end, the time-out timer and the SIGKILL that follows a SIGTERM.
// Everything here runs on the thread of the event loop that started it.
class ChildWatch : public QObject {
    Q_OBJECT
public:
    ChildWatch(std::shared_ptr<LogStore> logStore, QString logFile, ProcessRunner::OutputLineCallback onOutputLine)
        : m_logStore(std::move(logStore)),
          m_logFile(std::move(logFile)),
          m_onOutputLine(std::move(onOutputLine))
    {
        m_killTimer.setSingleShot(true);
        m_killTimer.setInterval(kKillGraceMs);
        connect(&m_killTimer, &QTimer::timeout, this, [this] { sendSignal(SIGKILL); });
    }

    ~ChildWatch() override
    {
        // Normally the child is reaped by now; should the run be abandoned
        // while it is running, it is killed rather than left behind.
        if (m_pidFd >= 0 && !m_reaped) {
            ::pidfd_send_signal(m_pidFd, SIGKILL, nullptr, 0);
            siginfo_t info{};
            while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(m_pidFd), &info, WEXITED) != 0
                   && errno == EINTR) {
            }
        }
        releaseDescriptors();
    }

    void watch(pid_t pid, int pidFd, int readFd)
    {
        m_pid = pid;
        m_pidFd = pidFd;
        m_readFd = readFd;
        ::fcntl(m_readFd, F_SETFL, ::fcntl(m_readFd, F_GETFL) | O_NONBLOCK);
        m_readNotifier = new QSocketNotifier(m_readFd, QSocketNotifier::Read, this);
        connect(m_readNotifier, &QSocketNotifier::activated, this, &ChildWatch::readAvailableOutput);
        m_exitNotifier = new QSocketNotifier(m_pidFd, QSocketNotifier::Read, this);
        connect(m_exitNotifier, &QSocketNotifier::activated, this, &ChildWatch::reapIfExited);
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
        if (m_reaped)
            return;
        sendSignal(SIGTERM);
        if (!m_killTimer.isActive())
            m_killTimer.start();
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
    bool started() const { return m_pid > 0; }
    int status() const { return m_status; }
    QString capturedOutput() { return m_output.stringValue(); }

Q_SIGNALS:
    void exited();

private:
    void cancelRequested()
    {
        if (!started() || reapIfExited())
            return;
        terminate();
    }

    void timeoutFired()
    {
        m_timeoutNotifier->setEnabled(false);
        // A child that has already exited is reaped and reported as what it
        // is: the time-out only applies to a child that is still running.
        if (reapIfExited())
            return;
        m_timedOut.set();
        terminate();
    }

    void sendSignal(int signal)
    {
        // A pidfd names exactly our child: once it has exited the call fails
        // with ESRCH instead of reaching a process that reused its id.
        if (!m_reaped && m_pidFd >= 0)
            ::pidfd_send_signal(m_pidFd, signal, nullptr, 0);
    }

    void readAvailableOutput()
    {
        QByteArray data;
        bool endOfFile = false;
        {
            std::lock_guard guard(m_gate->lock);
            if (m_gate->closed)
                return;
            data = ProcessRunner::readAvailable(m_readFd, kMaxReadPerEventBytes, endOfFile);
        }
        if (!data.isEmpty())
            handleChunk(data);
        if (endOfFile)
            m_readNotifier->setEnabled(false);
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

    // Reaps the child when it has exited, then closes the pipe after one
    // bounded drain: a descendant that keeps the pipe open cannot hold the
    // run, and what it writes later is not read.
    bool reapIfExited()
    {
        if (m_reaped)
            return true;
        siginfo_t info{};
        if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(m_pidFd), &info, WEXITED | WNOHANG) != 0) {
            if (errno == EINTR)
                return false;
            // ECHILD: someone else reaped our child; nothing more will come.
            qWarning("ProcessRunner: waiting for %d failed: %s", int(m_pid), qPrintable(qt_error_string(errno)));
            info.si_pid = m_pid;
            info.si_code = CLD_KILLED;
            info.si_status = SIGKILL;
        }
        if (info.si_pid == 0)
            return false;
        m_reaped = true;
        m_status = info.si_status;
        m_killTimer.stop();

        QByteArray remainder;
        {
            std::lock_guard guard(m_gate->lock);
            m_gate->closed = true;
            m_readNotifier->setEnabled(false);
            remainder = ProcessRunner::drainAvailableNonBlocking(m_readFd, ProcessRunner::kMaxCapturedBytes);
        }
        releaseDescriptors();
        if (!remainder.isEmpty()) {
            m_output.append(remainder);
            if (m_logStore)
                m_logStore->appendRaw(decodeUtf8(remainder), m_logFile);
        }
        // QCoro's signal awaiter is connected queued: the waiting run goes on
        // from the event loop after this has returned, not inside the emit.
        Q_EMIT exited();
        return true;
    }

    // Notifiers are switched off before their descriptors close, so the event
    // dispatcher never watches a number that may be reused.
    void releaseDescriptors()
    {
        for (QSocketNotifier *notifier : {m_readNotifier, m_exitNotifier, m_timeoutNotifier}) {
            if (notifier)
                notifier->setEnabled(false);
        }
        closeIgnoringErrors(m_readFd);
        closeIgnoringErrors(m_pidFd);
        closeIgnoringErrors(m_timerFd);
    }

    std::shared_ptr<LogStore> m_logStore;
    QString m_logFile;
    ProcessRunner::OutputLineCallback m_onOutputLine;
    std::shared_ptr<PipeReadGate> m_gate = std::make_shared<PipeReadGate>();
    OutputAccumulator m_output;
    LockedFlag m_timedOut;
    LockedFlag m_cancelled;
    pid_t m_pid = -1;
    int m_pidFd = -1;
    int m_readFd = -1;
    int m_timerFd = -1;
    bool m_reaped = false;
    int m_status = 0;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_exitNotifier = nullptr;
    QSocketNotifier *m_timeoutNotifier = nullptr;
    QTimer m_killTimer;
};

struct SpawnedChild {
    pid_t pid = -1;
    int pidFd = -1;
    int readFd = -1;
};

// Starts the child with the pipe's writing end as standard output and error
// and /dev/null as standard input. Returns the error number on failure; the
// host's copy of the writing end is closed either way.
int spawnChild(const QString &executable, const QStringList &arguments, const QMap<QString, QString> &environment,
               const std::optional<QString> &workingDirectory, SpawnedChild &child)
{
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return errno;
    int readFd = pipeFds[0];
    int writeFd = pipeFds[1];

    ChildProcessSpawn::Request request;
    request.executable = executable;
    request.arguments = arguments;
    request.environment = environment;
    request.workingDirectory = workingDirectory;
    request.standardOutput = writeFd;
    ChildProcessSpawn::Child started;
    const int error = ChildProcessSpawn::spawn(request, started);
    closeIgnoringErrors(writeFd);
    if (error != 0) {
        closeIgnoringErrors(readFd);
        return error;
    }
    child = {started.pid, started.pidFd, readFd};
    return 0;
}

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

    SpawnedChild child;
    if (const int error = spawnChild(executable, arguments, environment, workingDirectory, child); error != 0) {
        registration.reset();
        throw ProcessRunnerError::launchFailed(executable, qt_error_string(error));
    }
    if (timeoutSeconds)
        watch->startTimeout(*timeoutSeconds);
    watch->watch(child.pid, child.pidFd, child.readFd);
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

QByteArray readAvailable(int fileDescriptor, qsizetype maxBytes, bool &endOfFile)
{
    QByteArray data;
    endOfFile = false;
    std::array<char, kReadBufferBytes> buffer;
    while (data.size() < maxBytes) {
        const ssize_t count = ::read(fileDescriptor, buffer.data(), buffer.size());
        if (count > 0) {
            data.append(buffer.data(), count);
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        endOfFile = count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
    }
    return data;
}

QByteArray drainAvailableNonBlocking(int fileDescriptor, qsizetype maxBytes)
{
    QByteArray collected;
    if (fileDescriptor < 0)
        return collected;
    char scratch[kDrainScratchBytes];
    while (collected.size() < maxBytes) {
        pollfd descriptor{fileDescriptor, POLLIN, 0};
        const int ready = ::poll(&descriptor, 1, 0);
        if (ready <= 0 || !(descriptor.revents & POLLIN))
            break;
        const auto wanted = static_cast<size_t>(std::min<qsizetype>(maxBytes - collected.size(), kDrainScratchBytes));
        const ssize_t count = ::read(fileDescriptor, scratch, wanted);
        if (count <= 0)
            break;
        collected.append(scratch, count);
    }
    return collected;
}

} // namespace ProcessRunner

#include "ProcessRunner.moc"
