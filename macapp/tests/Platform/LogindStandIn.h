#pragma once
// A stand-in of logind's Manager for a private bus: it records the last
// Inhibit call and hands out the writing end of a pipe as the lock, keeping
// the reading end, which reads end-of-file once every copy of the lock is
// closed.

#include <QDBusContext>
#include <QDBusUnixFileDescriptor>
#include <QMutex>
#include <QObject>
#include <QStringList>

#include <atomic>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

class FakeLogind : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    std::atomic<bool> refuses{false};

    QStringList lastCall() const { const QMutexLocker lock(&m_mutex); return m_lastCall; }
    int calls() const { const QMutexLocker lock(&m_mutex); return m_calls; }
    // Our end of the last lock handed out.
    int lastLockReadEnd() const { const QMutexLocker lock(&m_mutex); return m_readEnd; }

public Q_SLOTS:
    QDBusUnixFileDescriptor Inhibit(const QString &what, const QString &who, const QString &why, const QString &mode)
    {
        const QMutexLocker lock(&m_mutex);
        m_lastCall = {what, who, why, mode};
        ++m_calls;
        if (refuses) {
            sendErrorReply(QDBusError::AccessDenied, QStringLiteral("Permission denied"));
            return {};
        }
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return {};
        if (m_readEnd >= 0)
            ::close(m_readEnd);
        m_readEnd = fds[0];
        QDBusUnixFileDescriptor handed(fds[1]);
        ::close(fds[1]);
        return handed;
    }

private:
    mutable QMutex m_mutex;
    QStringList m_lastCall;
    int m_calls = 0;
    int m_readEnd = -1;
};

// Readable end-of-file within the time: the writer's every copy is closed.
inline bool readsEndOfFile(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0)
        return false;
    char byte;
    return ::read(fd, &byte, 1) == 0;
}
