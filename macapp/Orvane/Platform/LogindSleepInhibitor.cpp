/*
 * Takes a logind idle lock and hands out the number of the held file descriptor as the hold's id.
 * The object keeps no list of holds, so an id must be released exactly once: after that the same
 * number may belong to another open file.
 */
#include "Platform/LogindSleepInhibitor.h"

#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>

#include <fcntl.h>
#include <unistd.h>

LogindSleepInhibitor::LogindSleepInhibitor(QDBusConnection systemBus) : m_bus(std::move(systemBus)) {}

std::optional<int> LogindSleepInhibitor::acquire(const QString &reason)
{
    if (!m_bus.isConnected())
        return std::nullopt;

    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    call << QStringLiteral("idle") << QStringLiteral("Orvane") << reason << QStringLiteral("block");
    // This blocks the calling thread until logind answers or the timeout passes; an error reply
    // and a timeout both end as no hold.
    const QDBusMessage reply = m_bus.call(call, QDBus::Block, kSleepInhibitCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;

    const QDBusUnixFileDescriptor lock = qvariant_cast<QDBusUnixFileDescriptor>(reply.arguments().constFirst());
    if (!lock.isValid())
        return std::nullopt;
    // The reply's descriptor closes with the message; ours lives until release.
    const int fd = ::fcntl(lock.fileDescriptor(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    return fd;
}

void LogindSleepInhibitor::release(int id)
{
    ::close(id);
}
