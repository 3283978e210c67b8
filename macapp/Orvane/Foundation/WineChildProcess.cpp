/*
 * Starts a child process with its standard streams on pipes, delivers its output in chunks, and
 * follows the process through a pidfd until it is reaped. The pidfd turns readable when the child
 * ends, which leads the event loop to reapIfExited(), where the child is collected, the kill timer
 * stopped and exited() emitted. isRunning() only peeks at the child, so polling and the notifier
 * can work side by side. Once m_reaped is set the pidfd is closed, and later signals and checks do
 * nothing.
 */
#include "Foundation/WineChildProcess.h"

#include "Foundation/ChildProcessSpawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/pidfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace {

// One readability event reads at most this much, so a flood of output
// cannot keep the event loop from its other work.
constexpr qsizetype kMaxReadPerEventBytes = 256 * 1024;

void closeFd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    // With -1 left behind, a second close is a no-op and cannot hit a descriptor that has since
    // been given the same number.
    fd = -1;
}

} // namespace

ChildPipe::ChildPipe()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
        m_readFd = fds[0];
        m_writeFd = fds[1];
    }
}

ChildPipe::~ChildPipe()
{
    closeRead();
    closeWrite();
}

void ChildPipe::closeRead()
{
    closeFd(m_readFd);
}

void ChildPipe::closeWrite()
{
    closeFd(m_writeFd);
}

PipeReader::PipeReader(int fd, std::shared_ptr<PipeReadGate> gate, ChunkHandler onChunk, QObject *parent)
    : QObject(parent), m_fd(fd), m_gate(std::move(gate)), m_onChunk(std::move(onChunk))
{
    ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &PipeReader::readAvailable);
}

void PipeReader::remove()
{
    if (m_notifier)
        m_notifier->setEnabled(false);
}

void PipeReader::readAvailable()
{
    QByteArray data;
    bool endOfFile = false;
    {
        const std::lock_guard guard(m_gate->lock);
        // A notification may arrive after remove() or once the gate is closed; checking both under
        // the lock keeps it from reading then.
        if (m_gate->closed || !m_notifier->isEnabled())
            return;
        data = ProcessRunner::readAvailable(m_fd, kMaxReadPerEventBytes, endOfFile);
    }
    // A pipe at its end stays readable, so an enabled notifier would fire without pause; bytes
    // read along with the end are still delivered below.
    if (endOfFile)
        remove();
    if (!data.isEmpty())
        m_onChunk(data);
}

WineChildProcess *WineChildProcess::start(const Launch &launch, QObject *parent)
{
    for (ChildPipe *pipe : {launch.standardInput, launch.standardOutput, launch.standardError}) {
        if (pipe && !pipe->isValid())
            throw ProcessRunnerError::launchFailed(launch.executable, qt_error_string(EMFILE));
    }
    ChildProcessSpawn::Request request;
    request.executable = launch.executable;
    request.arguments = launch.arguments;
    request.environment = launch.environment;
    request.workingDirectory = launch.workingDirectory;
    request.standardInput = launch.standardInput ? launch.standardInput->readFd() : -1;
    request.standardOutput = launch.standardOutput ? launch.standardOutput->writeFd() : -1;
    if (launch.standardError)
        request.standardError = launch.standardError->writeFd();
    ChildProcessSpawn::Child child;
    const int error = ChildProcessSpawn::spawn(request, child);
    // The child's ends are the child's now; the host keeps only its own.
    if (launch.standardInput)
        launch.standardInput->closeRead();
    if (launch.standardOutput)
        launch.standardOutput->closeWrite();
    if (launch.standardError)
        launch.standardError->closeWrite();
    // Tested after the closes, so a failed spawn also leaves none of the child's ends open. A
    // write end kept here would stop the reader from ever seeing the end of output.
    if (error != 0)
        throw ProcessRunnerError::launchFailed(launch.executable, qt_error_string(error));
    return new WineChildProcess(child.pid, child.pidFd, parent);
}

WineChildProcess::WineChildProcess(qint32 pid, int pidFd, QObject *parent)
    : QObject(parent), m_pid(pid), m_pidFd(pidFd)
{
    m_killTimer.setSingleShot(true);
    connect(&m_killTimer, &QTimer::timeout, this, [this] { sendSignal(SIGKILL); });
    m_exitNotifier = new QSocketNotifier(m_pidFd, QSocketNotifier::Read, this);
    connect(m_exitNotifier, &QSocketNotifier::activated, this, &WineChildProcess::reapIfExited);
}

// Going away stops no process: ending the background work is the owner's
// decision, made before.
WineChildProcess::~WineChildProcess()
{
    m_exitNotifier->setEnabled(false);
    // A child that has already ended is reaped, so no zombie stays behind.
    if (!m_reaped && m_pidFd >= 0) {
        siginfo_t info{};
        ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(m_pidFd), &info, WEXITED | WNOHANG);
    }
    closeFd(m_pidFd);
}

bool WineChildProcess::isRunning() const
{
    if (m_reaped || m_pidFd < 0)
        return false;
    siginfo_t info{};
    // WNOWAIT leaves the child waitable, so reapIfExited() can still collect it; with WNOHANG, a
    // zero si_pid means it has not ended.
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(m_pidFd), &info, WEXITED | WNOHANG | WNOWAIT)
        != 0)
        return false;
    if (info.si_pid == 0)
        return true;
    m_status = info.si_status;
    return false;
}

void WineChildProcess::sendSignal(int signalNumber) const
{
    if (!m_reaped && m_pidFd >= 0)
        ::pidfd_send_signal(m_pidFd, signalNumber, nullptr, 0);
}

void WineChildProcess::terminateThenKill(int graceMs)
{
    if (m_reaped)
        return;
    sendSignal(SIGTERM);
    m_killTimer.start(graceMs);
}

void WineChildProcess::reapIfExited()
{
    if (m_reaped)
        return;
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(m_pidFd), &info, WEXITED | WNOHANG) != 0) {
        // The pidfd stays readable, so the notifier calls again after an interruption. Any other
        // failure counts as an end with status SIGKILL, so that exited() is still emitted.
        if (errno == EINTR)
            return;
        info.si_pid = m_pid;
        info.si_status = SIGKILL;
    }
    if (info.si_pid == 0)
        return;
    m_reaped = true;
    // Holds the exit code or the signal number without telling which: exit code 9 and death by
    // SIGKILL both give 9.
    m_status = info.si_status;
    m_killTimer.stop();
    m_exitNotifier->setEnabled(false);
    closeFd(m_pidFd);
    Q_EMIT exited(m_status);
}

QCoro::Task<void> sleepOnClock(std::shared_ptr<Clock> clock, double seconds)
{
    const auto duration = std::chrono::milliseconds(static_cast<qint64>(seconds * 1000));
    try {
        auto sleeping = clock->sleep(duration, CancellationToken::none());
        co_await std::move(sleeping);
    } catch (const CancelledError &) {
    }
}

QCoro::Task<bool> waitForChildExit(QPointer<WineChildProcess> process, std::shared_ptr<Clock> clock, double seconds,
                                   double pollSeconds)
{
    const auto deadline = clock->monotonicNow() + std::chrono::milliseconds(static_cast<qint64>(seconds * 1000));
    // The QPointer turns null if the process object is deleted during a pause, which counts as
    // ended. Running is tested before the deadline, so with 0 seconds a live child gives false at
    // once and an ended one true.
    while (process && process->isRunning()) {
        if (clock->monotonicNow() >= deadline)
            co_return false;
        auto pausing = sleepOnClock(clock, pollSeconds);
        co_await std::move(pausing);
    }
    co_return true;
}
