/*
 * Starts a child process with posix_spawn, connects its standard streams to pipes, and follows it
 * through a pidfd until it is reaped. start() builds the arguments, environment and file actions,
 * then hands the running child to a WineChildProcess. The Qt event loop drives the rest:
 * PipeReader takes output in chunks, and reapIfExited() collects the exit status once, closes the
 * pidfd and emits exited(). isRunning() only peeks at the child, so waitForChildExit() can poll it
 * without taking the status away from reapIfExited().
 */
#include "Updates/WineChildProcess.h"

#include <QFile>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/pidfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

namespace {

// One readability event reads at most this much, so a flood of output
// cannot keep the event loop from its other work.
constexpr qsizetype kMaxReadPerEventBytes = 256 * 1024;

// Resetting the descriptor to -1 makes a second close do nothing. ChildPipe relies on this:
// start() closes the child's end, and the destructor closes both ends again.
void closeFd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

ChildPipe::ChildPipe()
{
    int fds[2];
    // O_CLOEXEC keeps both ends out of programs started elsewhere. The child still gets its end,
    // because the dup2 copies made in start() do not carry the flag.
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

// The descriptor must be non-blocking, since readAvailable() reads until the pipe is empty; a
// blocking read at that point would stall the event loop.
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
        // The gate is checked and the pipe read under one lock, so code that sets closed under
        // that lock knows no read is still under way. The handler runs after the lock is released,
        // so it may take the lock itself.
        const std::lock_guard guard(m_gate->lock);
        if (m_gate->closed || !m_notifier->isEnabled())
            return;
        std::array<char, 65536> buffer;
        // The limit is tested before each read: four full reads of 65536 bytes reach 262144 and
        // stop the loop. Whatever is left in the pipe makes the notifier fire again.
        while (data.size() < kMaxReadPerEventBytes) {
            const ssize_t count = ::read(m_fd, buffer.data(), buffer.size());
            if (count > 0) {
                data.append(buffer.data(), count);
                continue;
            }
            if (count < 0 && errno == EINTR)
                continue;
            // Zero bytes means every write end is closed. EAGAIN only means the pipe is empty for
            // now, while other errors end the reading as end of file does.
            endOfFile = count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
            break;
        }
    }
    // The notifier goes off first, because a pipe at end of file stays readable and would fire
    // without pause. Data read before the end is still delivered below.
    if (endOfFile)
        remove();
    if (!data.isEmpty())
        m_onChunk(data);
}

namespace {

// Owns the strings behind a null-terminated char* array, the form posix_spawn takes for arguments
// and environment.
class CStringArray {
public:
    void append(QByteArray value) { m_storage.push_back(std::move(value)); }
    char **data()
    {
        // The pointers are rebuilt on each call, as append() may move the stored strings. The
        // result holds only until the next append() or data().
        m_pointers.clear();
        for (QByteArray &value : m_storage)
            m_pointers.push_back(value.data());
        m_pointers.push_back(nullptr);
        return m_pointers.data();
    }

private:
    std::vector<QByteArray> m_storage;
    std::vector<char *> m_pointers;
};

} // namespace

WineChildProcess *WineChildProcess::start(const Launch &launch, QObject *parent)
{
    for (ChildPipe *pipe : {launch.standardInput, launch.standardOutput, launch.standardError}) {
        if (pipe && !pipe->isValid())
            throw ProcessRunnerError::launchFailed(launch.executable, qt_error_string(EMFILE));
    }
    const QByteArray path = QFile::encodeName(launch.executable);
    CStringArray argv;
    argv.append(path);
    for (const QString &argument : launch.arguments)
        argv.append(argument.toLocal8Bit());
    CStringArray envp;
    // This is the child's whole environment; nothing is inherited from the host beyond what
    // launch.environment lists.
    for (auto it = launch.environment.cbegin(); it != launch.environment.cend(); ++it)
        envp.append(it.key().toLocal8Bit() + '=' + it.value().toLocal8Bit());
    const QByteArray directory = QFile::encodeName(launch.workingDirectory);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (launch.standardInput)
        posix_spawn_file_actions_adddup2(&actions, launch.standardInput->readFd(), STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (launch.standardOutput) {
        posix_spawn_file_actions_adddup2(&actions, launch.standardOutput->writeFd(), STDOUT_FILENO);
        // Without a pipe of its own, standard error shares the output pipe, and both streams
        // arrive interleaved.
        ChildPipe *errors = launch.standardError ? launch.standardError : launch.standardOutput;
        posix_spawn_file_actions_adddup2(&actions, errors->writeFd(), STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    // File actions run in the order they were added. This one must follow the dup2 calls, or the
    // pipe ends would be closed before they were copied to 0, 1 and 2.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    if (!directory.isEmpty())
        posix_spawn_file_actions_addchdir_np(&actions, directory.constData());

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    // Ignored signals and the blocked mask survive exec, so both are reset; otherwise a SIGTERM
    // blocked in the host would stay blocked in the child.
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    int error = ::posix_spawn(&pid, path.constData(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends are the child's now; the host keeps only its own.
    if (launch.standardInput)
        launch.standardInput->closeRead();
    // A write end left open in the host would keep PipeReader from ever seeing end of file. The
    // ends are closed before the error check, so a failed spawn releases them too.
    if (launch.standardOutput)
        launch.standardOutput->closeWrite();
    if (launch.standardError)
        launch.standardError->closeWrite();
    if (error != 0)
        throw ProcessRunnerError::launchFailed(launch.executable, qt_error_string(error));

    // Ours and not yet reaped, so the id cannot have been reused before the
    // pidfd pins it.
    const int pidFd = static_cast<int>(::pidfd_open(pid, 0));
    if (pidFd < 0) {
        // errno is saved before kill and waitpid can overwrite it. The child is killed and reaped
        // here because no object exists yet to look after it.
        error = errno;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        throw ProcessRunnerError::launchFailed(launch.executable, qt_error_string(error));
    }
    return new WineChildProcess(pid, pidFd, parent);
}

WineChildProcess::WineChildProcess(qint32 pid, int pidFd, QObject *parent)
    : QObject(parent), m_pid(pid), m_pidFd(pidFd)
{
    m_killTimer.setSingleShot(true);
    connect(&m_killTimer, &QTimer::timeout, this, [this] { sendSignal(SIGKILL); });
    // A pidfd becomes readable when its process ends, which is what triggers reapIfExited().
    m_exitNotifier = new QSocketNotifier(m_pidFd, QSocketNotifier::Read, this);
    connect(m_exitNotifier, &QSocketNotifier::activated, this, &WineChildProcess::reapIfExited);
}

// Going away stops no process: ending the background work is the owner's
// decision, made before.
WineChildProcess::~WineChildProcess()
{
    // The notifier is a child object and outlives this destructor's body, so it must stop watching
    // before the descriptor is closed.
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
    // WNOWAIT leaves the ended child waitable, so reapIfExited() can still collect it and emit
    // exited(). With WNOHANG, a si_pid still at 0 means the child has not ended.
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

// Returns at once. With graceMs at 5000, SIGKILL follows five seconds after SIGTERM unless
// reapIfExited() stops the timer first; a second call starts the grace period again.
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
        // After an interruption the pidfd is still readable, so the notifier calls again. For
        // other errors no status can be had, and the child is reported as ended with SIGKILL's
        // number.
        if (errno == EINTR)
            return;
        info.si_pid = m_pid;
        info.si_status = SIGKILL;
    }
    if (info.si_pid == 0)
        return;
    m_reaped = true;
    // si_status is the exit code after a normal exit and the signal number after death by a
    // signal.
    m_status = info.si_status;
    m_killTimer.stop();
    m_exitNotifier->setEnabled(false);
    closeFd(m_pidFd);
    // Emitted last, so handlers find the child marked reaped, the kill timer stopped and the pidfd
    // closed.
    Q_EMIT exited(m_status);
}

// A cancelled sleep simply ends early. Fractions of a millisecond are cut off: 0.25 seconds gives
// 250 ms.
QCoro::Task<void> sleepOnClock(std::shared_ptr<Clock> clock, double seconds)
{
    const auto duration = std::chrono::milliseconds(static_cast<qint64>(seconds * 1000));
    try {
        auto sleeping = clock->sleep(duration, CancellationToken::none());
        co_await std::move(sleeping);
    } catch (const CancelledError &) {
    }
}

// True when the child has ended or its object is gone, false at the deadline. The child is checked
// before the time, so an exit during the last pause still counts. With 5 seconds and a poll of 2,
// checks fall at about 0, 2, 4 and 6, and a child still running at 6 gives false.
QCoro::Task<bool> waitForChildExit(QPointer<WineChildProcess> process, std::shared_ptr<Clock> clock, double seconds,
                                   double pollSeconds)
{
    const auto deadline = clock->monotonicNow() + std::chrono::milliseconds(static_cast<qint64>(seconds * 1000));
    while (process && process->isRunning()) {
        if (clock->monotonicNow() >= deadline)
            co_return false;
        auto pausing = sleepOnClock(clock, pollSeconds);
        co_await std::move(pausing);
    }
    co_return true;
}
