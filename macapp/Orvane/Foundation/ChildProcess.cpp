/*
 * Runs child processes from the event loop and collects their output and exit. start() checks the
 * pipes, spawns the child and closes the host's copies of the child's ends; from then on one
 * notifier per read pipe delivers chunks and another watches the pidfd. Every way of noticing the
 * exit goes through reapIfExited(), which records the status once, wakes the waiting coroutines
 * and posts the exit handler. A started process holds itself alive until then, so callers may drop
 * their pointer.
 */
#include "Foundation/ChildProcess.h"

#include "Foundation/ChildProcessSpawn.h"
#include "Foundation/Errors.h"

#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/pidfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>

namespace {

constexpr qsizetype kReadBufferBytes = 65536;
constexpr qsizetype kDrainScratchBytes = 4096;

// Incremented before use, so identities start at 1. Unlike a pid, an identity is not handed out
// again after its child has gone.
std::atomic<quint64> g_lastIdentity{0};

} // namespace

// The notifier may be the very one whose signal is being handled, so it is not deleted on the
// spot. Disabling it first means its descriptor can be closed while the deletion is still pending.
void retireNotifier(QSocketNotifier *notifier)
{
    if (!notifier)
        return;
    notifier->setEnabled(false);
    notifier->deleteLater();
}

// Sets the caller's variable to -1, so closing twice cannot hit a descriptor that has since been
// reused.
void closeIgnoringErrors(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

ChildPipe::ChildPipe() : m_gate(std::make_shared<PipeReadGate>()), m_notifier(nullptr, &retireNotifier)
{
    int fds[2];
    // Without close-on-exec, another program started meanwhile could inherit the write end, and
    // the reader would see no end of file until that program ended too.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        // Kept for start(), which refuses a pipe that failed here and returns this number as its
        // error.
        m_creationError = errno;
        return;
    }
    m_readFd = fds[0];
    m_writeFd = fds[1];
}

ChildPipe::~ChildPipe()
{
    // The notifier goes before the descriptor it watches.
    m_notifier.reset();
    closeIgnoringErrors(m_readFd);
    closeIgnoringErrors(m_writeFd);
}

void ChildPipe::closeRead()
{
    stopReading();
    closeIgnoringErrors(m_readFd);
}

void ChildPipe::closeWrite()
{
    closeIgnoringErrors(m_writeFd);
}

void ChildPipe::startReading(ChunkHandler onChunk, std::shared_ptr<PipeReadGate> gate)
{
    if (m_readFd < 0)
        return;
    // A gate passed in may be shared: once its closed flag is set, readEvent() reads nothing more
    // from any pipe that uses it.
    if (gate)
        m_gate = std::move(gate);
    // The end is made non-blocking before the notifier exists, because readAvailable() reads until
    // the pipe is empty and its last read would otherwise stall the event loop.
    m_onChunk = std::move(onChunk);
    ::fcntl(m_readFd, F_SETFL, ::fcntl(m_readFd, F_GETFL) | O_NONBLOCK);
    m_notifier.reset(new QSocketNotifier(m_readFd, QSocketNotifier::Read));
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] { readEvent(); });
}

void ChildPipe::stopReading()
{
    m_notifier.reset();
    m_onChunk = {};
}

void ChildPipe::readAvailableNow()
{
    if (m_notifier)
        readEvent();
}

void ChildPipe::readEvent()
{
    QByteArray data;
    bool endOfFile = false;
    {
        // The lock covers the check and the read, and is released before the handler runs, so the
        // handler may call finishReading() without a deadlock.
        const std::lock_guard guard(m_gate->lock);
        if (m_gate->closed || !m_notifier)
            return;
        data = readAvailable(m_readFd, kMaxReadPerEventBytes, endOfFile);
    }
    // The handler may stop the reading or let the pipe go: a copy keeps it
    // alive for the call, and nothing of the pipe is touched after it.
    const ChunkHandler handler = m_onChunk;
    // A pipe at end of file stays readable, so its notifier would fire again and again. Bytes read
    // just before the end are still handed on below.
    if (endOfFile)
        stopReading();
    if (!data.isEmpty() && handler)
        handler(QByteArrayView(data));
}

QByteArray ChildPipe::finishReading(qsizetype maxBytes)
{
    QByteArray rest;
    {
        // With the gate closed and the rest drained under one lock, no readEvent() can take bytes
        // in between. The rest goes to the caller, not to the chunk handler.
        const std::lock_guard guard(m_gate->lock);
        m_gate->closed = true;
        stopReading();
        rest = drainAvailableNonBlocking(m_readFd, maxBytes);
    }
    closeRead();
    return rest;
}

QByteArray ChildPipe::readAvailable(int fileDescriptor, qsizetype maxBytes, bool &endOfFile)
{
    QByteArray data;
    endOfFile = false;
    std::array<char, kReadBufferBytes> buffer;
    // The limit is checked before a read, not within it, so the result can exceed it: with
    // maxBytes at 100000, two full reads return 131072 bytes.
    while (data.size() < maxBytes) {
        const ssize_t count = ::read(fileDescriptor, buffer.data(), buffer.size());
        if (count > 0) {
            data.append(buffer.data(), count);
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        // An empty pipe is not the end. Any other error counts as the end, so a broken descriptor
        // stops the reading instead of being retried.
        endOfFile = count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
    }
    return data;
}

QByteArray ChildPipe::drainAvailableNonBlocking(int fileDescriptor, qsizetype maxBytes)
{
    QByteArray collected;
    if (fileDescriptor < 0)
        return collected;
    char scratch[kDrainScratchBytes];
    while (collected.size() < maxBytes) {
        // Polling without a wait keeps the read from blocking even if startReading() never made
        // the end non-blocking. It also means that a write end still open elsewhere does not hold
        // up the drain.
        pollfd descriptor{fileDescriptor, POLLIN, 0};
        const int ready = ::poll(&descriptor, 1, 0);
        if (ready <= 0 || !(descriptor.revents & POLLIN))
            break;
        // Here the limit is exact: for 5000 bytes the reads ask for at most 4096 and then 904.
        const auto wanted = static_cast<size_t>(std::min<qsizetype>(maxBytes - collected.size(), kDrainScratchBytes));
        const ssize_t count = ::read(fileDescriptor, scratch, wanted);
        if (count <= 0)
            break;
        collected.append(scratch, count);
    }
    return collected;
}

std::shared_ptr<ChildProcess> ChildProcess::start(const Launch &launch, ExitHandler onExit, int &errorNumber)
{
    // The child's ends are the child's once it runs; the host keeps only its
    // own, or the output would never reach end of file.
    const auto closeChildEnds = [&launch] {
        if (launch.standardInput)
            launch.standardInput->closeRead();
        if (launch.standardOutput)
            launch.standardOutput->closeWrite();
        if (launch.standardError)
            launch.standardError->closeWrite();
    };
    // A failed pipe is found before anything is spawned. The child's ends are closed on this path
    // too, as they are after a failed spawn.
    for (const ChildPipe *pipe : {launch.standardInput.get(), launch.standardOutput.get(), launch.standardError.get()}) {
        if (pipe && !pipe->isValid()) {
            errorNumber = pipe->creationError();
            closeChildEnds();
            return nullptr;
        }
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
    closeChildEnds();
    if (error != 0) {
        errorNumber = error;
        return nullptr;
    }

    std::shared_ptr<ChildProcess> process(new ChildProcess());
    process->m_identity = ++g_lastIdentity;
    process->m_pid = child.pid;
    process->m_pidFd = child.pidFd;
    // Held so that the output pipes keep being read while the child runs, even if the caller lets
    // go of the launch.
    for (const std::shared_ptr<ChildPipe> &pipe : {launch.standardOutput, launch.standardError}) {
        if (pipe)
            process->m_outputPipes.push_back(pipe);
    }
    process->m_onExit = std::move(onExit);
    // A deliberate cycle that keeps the object alive until reapIfExited() moves it out; without
    // it, dropping the last outside pointer would leave the child unreaped.
    process->m_self = process;
    // A pidfd turns readable when its child exits and stays so, which means a child that ended
    // before this line is still noticed.
    process->m_exitNotifier = {new QSocketNotifier(child.pidFd, QSocketNotifier::Read), &retireNotifier};
    // A plain pointer is enough, since the process owns the notifier and retires it in its
    // destructor.
    ChildProcess *raw = process.get();
    QObject::connect(process->m_exitNotifier.get(), &QSocketNotifier::activated, process->m_exitNotifier.get(),
                     [raw] { raw->reapIfExited(); });
    return process;
}

ChildProcess::~ChildProcess()
{
    m_exitNotifier.reset();
    closeIgnoringErrors(m_pidFd);
}

// Not a mere query: it reaps a child that has ended and so may post the exit handler.
bool ChildProcess::isRunning()
{
    return !reapIfExited();
}

bool ChildProcess::sendSignal(int signalNumber)
{
    // A pidfd names exactly this child: once it is reaped, nothing is sent.
    if (m_status || m_pidFd < 0)
        return false;
    return ::pidfd_send_signal(m_pidFd, signalNumber, nullptr, 0) == 0;
}

void ChildProcess::terminateThenKill(std::shared_ptr<Clock> clock, Clock::Duration grace)
{
    if (!isRunning())
        return;
    sendSignal(SIGTERM);
    // A repeated call sends SIGTERM again but neither starts a second wait nor extends the first.
    if (m_killScheduled)
        return;
    m_killScheduled = true;
    // Runs on by itself; the reaping cuts its wait short.
    QCoro::Task<void> killing = killAfter(weak_from_this(), std::move(clock), grace, m_reaped);
}

QCoro::Task<void> ChildProcess::killAfter(std::weak_ptr<ChildProcess> weakProcess, std::shared_ptr<Clock> clock,
                                          Clock::Duration grace, CancellationToken reaped)
{
    try {
        co_await clock->sleep(grace, reaped);
    } catch (const CancelledError &) {
        co_return;
    }
    // Only a weak reference is held during the wait, so a pending kill does not prolong the
    // object's life.
    if (const std::shared_ptr<ChildProcess> process = weakProcess.lock())
        process->sendSignal(SIGKILL);
}

QCoro::Task<bool> ChildProcess::waitForExit(std::shared_ptr<ChildProcess> process, std::shared_ptr<Clock> clock,
                                            Clock::Duration timeout, Clock::Duration pollInterval)
{
    const Clock::TimePoint deadline = clock->monotonicNow() + timeout;
    // The child is looked at before the deadline, so even a timeout of zero looks once, and an
    // exit during the last sleep still counts. The wait can overrun by about one interval: with a
    // timeout of 1000 ms and polls every 300 ms, it gives up at about 1200 ms. A null process
    // counts as ended.
    while (process && process->isRunning()) {
        if (clock->monotonicNow() >= deadline)
            co_return false;
        try {
            co_await clock->sleep(pollInterval, process->m_reaped);
        } catch (const CancelledError &) {
            // The child was reaped meanwhile: the next look says so.
        }
    }
    co_return true;
}

QCoro::Task<bool> ChildProcess::terminateWithin(std::shared_ptr<ChildProcess> process, std::shared_ptr<Clock> clock,
                                                Clock::Duration grace, Clock::Duration pollInterval)
{
    if (!process || !process->isRunning())
        co_return true;
    process->sendSignal(SIGTERM);
    QCoro::Task<bool> waiting = waitForExit(process, std::move(clock), grace, pollInterval);
    const bool ended = co_await std::move(waiting);
    // The result says whether the child ended within the grace period. After SIGKILL it returns
    // false at once, without waiting for the reaping.
    if (!ended)
        process->sendSignal(SIGKILL);
    co_return ended;
}

bool ChildProcess::reapIfExited()
{
    if (m_status)
        return true;
    // Zeroed because, with WNOHANG, a child that is still running leaves si_pid at 0, which is
    // what the check below relies on.
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(m_pidFd), &info, WEXITED | WNOHANG) != 0) {
        if (errno == EINTR)
            return false;
        // ECHILD: someone else reaped it; all that can be said is that it is gone.
        qWarning("ChildProcess: waiting for %d failed: %s", int(m_pid), qPrintable(qt_error_string(errno)));
        // Filled in so that the failed wait passes the check below as an exit; the real status is
        // unknown, so SIGKILL stands for it.
        info.si_pid = m_pid;
        info.si_status = SIGKILL;
    }
    if (info.si_pid == 0)
        return false;
    // Set before the waiters are woken, so that their next look at the child finds it ended.
    m_status = info.si_status;
    m_exitNotifier.reset();
    closeIgnoringErrors(m_pidFd);
    // Cuts short the sleeps of killAfter() and waitForExit().
    m_reaped.cancel();
    // Handed to the event loop, never inside whatever call found the child
    // gone. The posted call holds the object, which lets itself go with it.
    std::shared_ptr<ChildProcess> self = std::move(m_self);
    QTimer::singleShot(0, [self] {
        self->m_outputPipes.clear();
        // Moved out, so the handler runs once and whatever it captured is released after the call.
        // The process has already let go of its output pipes, so a handler that wants their
        // remaining bytes needs its own hold on them.
        if (const ExitHandler handler = std::move(self->m_onExit))
            handler(*self);
    });
    return true;
}
