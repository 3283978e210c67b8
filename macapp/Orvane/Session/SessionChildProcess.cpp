#include "Session/SessionChildProcess.h"

#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <sys/pidfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

namespace {

constexpr qsizetype kReadBufferBytes = 65536;
// One activation reads at most this much, so a child that writes without a
// pause cannot hold the event loop.
constexpr qsizetype kMaxReadPerActivationBytes = 1024 * 1024;

std::atomic<quint64> g_lastIdentity{0};

} // namespace

void retireNotifier(QSocketNotifier *notifier)
{
    if (!notifier)
        return;
    notifier->setEnabled(false);
    notifier->deleteLater();
}

void closeIgnoringErrors(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

std::shared_ptr<SessionPipe> SessionPipe::create(int &errorNumber)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        errorNumber = errno;
        return nullptr;
    }
    return std::shared_ptr<SessionPipe>(new SessionPipe(fds[0], fds[1]));
}

SessionPipe::SessionPipe(int readFD, int writeFD)
    : m_readFD(readFD)
    , m_writeFD(writeFD)
    , m_notifier(nullptr, &retireNotifier)
{
}

SessionPipe::~SessionPipe()
{
    // The notifier goes before the descriptor it watches.
    m_notifier.reset();
    closeIgnoringErrors(m_readFD);
    closeIgnoringErrors(m_writeFD);
}

void SessionPipe::closeReadEnd()
{
    m_notifier.reset();
    closeIgnoringErrors(m_readFD);
}

void SessionPipe::closeWriteEnd()
{
    closeIgnoringErrors(m_writeFD);
}

void SessionPipe::attachReader(ChunkHandler onChunk)
{
    if (m_readFD < 0)
        return;
    m_onChunk = std::move(onChunk);
    ::fcntl(m_readFD, F_SETFL, ::fcntl(m_readFD, F_GETFL) | O_NONBLOCK);
    m_notifier.reset(new QSocketNotifier(m_readFD, QSocketNotifier::Read));
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] { readAvailable(); });
}

void SessionPipe::removeReadHandler()
{
    m_notifier.reset();
    m_onChunk = {};
}

void SessionPipe::readAvailableNow()
{
    if (m_notifier)
        readAvailable();
}

void SessionPipe::readAvailable()
{
    std::array<char, kReadBufferBytes> buffer;
    qsizetype total = 0;
    while (total < kMaxReadPerActivationBytes) {
        const ssize_t count = ::read(m_readFD, buffer.data(), buffer.size());
        if (count > 0) {
            total += count;
            // The handler may remove itself; a copy keeps it alive for the call.
            const ChunkHandler handler = m_onChunk;
            if (handler)
                handler(QByteArrayView(buffer.data(), count));
            if (!m_notifier)
                return;
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // End of file (or an error that will not go away): the pump is done,
        // and what the line buffer holds unfinished is dropped with it.
        removeReadHandler();
        return;
    }
}

std::shared_ptr<SessionChildProcess> SessionChildProcess::start(const ChildProcessSpawn::Request &request,
                                                                std::vector<std::shared_ptr<SessionPipe>> pipes,
                                                                TerminationHandler onTermination, int &errorNumber)
{
    ChildProcessSpawn::Child child;
    if (const int error = ChildProcessSpawn::spawn(request, child); error != 0) {
        errorNumber = error;
        return nullptr;
    }
    std::shared_ptr<SessionChildProcess> process(new SessionChildProcess());
    process->m_identity = ++g_lastIdentity;
    process->m_pid = child.pid;
    process->m_pidFD = child.pidFd;
    process->m_pipes = std::move(pipes);
    process->m_onTermination = std::move(onTermination);
    process->m_self = process;
    process->m_exitNotifier = {new QSocketNotifier(child.pidFd, QSocketNotifier::Read), &retireNotifier};
    SessionChildProcess *raw = process.get();
    QObject::connect(process->m_exitNotifier.get(), &QSocketNotifier::activated, process->m_exitNotifier.get(),
                     [raw] { raw->reapIfExited(); });
    return process;
}

SessionChildProcess::~SessionChildProcess()
{
    m_exitNotifier.reset();
    closeIgnoringErrors(m_pidFD);
}

bool SessionChildProcess::isRunning()
{
    return !reapIfExited();
}

bool SessionChildProcess::sendSignal(int signalNumber)
{
    if (m_status || m_pidFD < 0)
        return false;
    return ::pidfd_send_signal(m_pidFD, signalNumber, nullptr, 0) == 0;
}

bool SessionChildProcess::reapIfExited()
{
    if (m_status)
        return true;
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(m_pidFD), &info, WEXITED | WNOHANG) != 0) {
        if (errno == EINTR)
            return false;
        // ECHILD: someone else reaped it; all that can be said is that it is gone.
        info.si_pid = m_pid;
        info.si_status = SIGKILL;
    }
    if (info.si_pid == 0)
        return false;
    m_status = info.si_status;
    m_exitNotifier.reset();
    closeIgnoringErrors(m_pidFD);
    // Handed to the event loop, as a platform reports a termination on a
    // thread of its own: never inside whatever call found the child gone.
    // The posted call holds the object, which lets itself go with it.
    std::shared_ptr<SessionChildProcess> self = std::move(m_self);
    QTimer::singleShot(0, [self] {
        self->m_pipes.clear();
        if (const TerminationHandler handler = std::move(self->m_onTermination))
            handler(self->m_identity, self->m_pid, *self->m_status);
    });
    return true;
}
