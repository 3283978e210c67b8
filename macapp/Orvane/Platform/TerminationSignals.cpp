/*
 * Turns three termination signals into Qt signals through a non-blocking pipe whose ends sit in
 * file-scope variables, since a signal handler is given no object pointer. The constructor claims
 * that shared state, opens the pipe, installs the handler and then attaches the notifier. From
 * then on a byte written by the handler wakes the notifier, and readPipe() empties the pipe and
 * emits received() for each byte. The destructor undoes the steps in an order that keeps the
 * handler away from a closed descriptor.
 */
#include "Platform/TerminationSignals.h"

#include <QSocketNotifier>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

constexpr std::array<int, 3> kTerminationSignals = {SIGTERM, SIGINT, SIGHUP};

// Shared with the handler, which may touch nothing else.
std::atomic<int> s_writeEnd{-1};
int s_readEnd = -1;
std::atomic<bool> s_taken{false};
// Same index order as kTerminationSignals; the destructor relies on it to put each disposition
// back.
std::array<struct sigaction, kTerminationSignals.size()> s_previous{};

extern "C" void writeSignalNumber(int number)
{
    // write() is async-signal-safe; errno is the interrupted code's.
    const int savedErrno = errno;
    // The number travels as one byte: SIGTERM, 15, arrives in readPipe() as 15.
    const unsigned char byte = static_cast<unsigned char>(number);
    const int fd = s_writeEnd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        // A full pipe already holds a request to end; this one adds nothing.
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = savedErrno;
}

QString errnoText(const char *what)
{
    return QString::fromLatin1(what) + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

TerminationSignals::TerminationSignals(QObject *parent) : QObject(parent)
{
    // Tests and sets in one step. A refused object keeps m_active false, so its destructor leaves
    // the first object's handler and pipe alone.
    if (s_taken.exchange(true)) {
        m_problem = QStringLiteral("another object already takes the termination signals");
        return;
    }
    int ends[2];
    // O_NONBLOCK matters at both ends: the handler must not block on a full pipe, and readPipe()
    // must get an error instead of waiting once the pipe is empty.
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        m_problem = errnoText("pipe2");
        // Gives the claim back, so that a later object can try again.
        s_taken = false;
        return;
    }
    s_readEnd = ends[0];
    // Set before the handler is installed, so the first signal already finds a descriptor.
    s_writeEnd = ends[1];

    struct sigaction action {};
    action.sa_handler = writeSignalNumber;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls of the main thread carry on.
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < kTerminationSignals.size(); ++i)
        ::sigaction(kTerminationSignals[i], &action, &s_previous[i]);

    m_notifier = new QSocketNotifier(s_readEnd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminationSignals::readPipe);
    m_active = true;
}

TerminationSignals::~TerminationSignals()
{
    if (!m_active)
        return;
    // The handler goes first; after this loop no new signal can start a write to the pipe closed
    // below.
    for (std::size_t i = 0; i < kTerminationSignals.size(); ++i)
        ::sigaction(kTerminationSignals[i], &s_previous[i], nullptr);
    delete m_notifier;
    const int writeEnd = s_writeEnd.exchange(-1);
    ::close(writeEnd);
    ::close(s_readEnd);
    s_readEnd = -1;
    s_taken = false;
}

void TerminationSignals::readPipe()
{
    unsigned char numbers[16];
    // Reads until the pipe is empty; 16 is only the batch size, so 20 waiting bytes take two reads
    // and a third that ends the loop.
    for (;;) {
        const ssize_t count = ::read(s_readEnd, numbers, sizeof numbers);
        if (count <= 0)
            return;
        for (ssize_t i = 0; i < count; ++i)
            Q_EMIT received(numbers[i]);
    }
}

QString TerminationSignals::signalName(int signalNumber)
{
    switch (signalNumber) {
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    case SIGINT:
        return QStringLiteral("SIGINT");
    case SIGHUP:
        return QStringLiteral("SIGHUP");
    default:
        return QStringLiteral("signal ") + QString::number(signalNumber);
    }
}
