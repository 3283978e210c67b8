#include "Platform/SleepInhibitorLogind.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>

#include <fcntl.h>
#include <unistd.h>

namespace {

// logind answers at once; a bus that does not is treated as a refusal so that
// the caller's work is never held up by sleep prevention.
constexpr int kInhibitCallTimeoutMs = 2000;

} // namespace

std::shared_ptr<SleepInhibitor> SleepInhibitor::system()
{
    static const std::shared_ptr<SleepInhibitor> inhibitor = std::make_shared<LogindSleepInhibitor>();
    return inhibitor;
}

std::optional<int> LogindSleepInhibitor::acquire(const QString &reason)
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return std::nullopt;

    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    call << QStringLiteral("idle") << QStringLiteral("Orvane") << reason << QStringLiteral("block");
    const QDBusMessage reply = bus.call(call, QDBus::Block, kInhibitCallTimeoutMs);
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
