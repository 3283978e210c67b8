#include "Platform/LinuxSleepInhibitor.h"

#include "Platform/LogindSleepInhibitor.h"

#include <QCoreApplication>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QThread>

#include <algorithm>
#include <atomic>

namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kPortalInhibit = QStringLiteral("org.freedesktop.portal.Inhibit");
const QString kPortalRequest = QStringLiteral("org.freedesktop.portal.Request");
const QString kPowerManagementService = QStringLiteral("org.freedesktop.PowerManagement");
const QString kPowerManagementPath = QStringLiteral("/org/freedesktop/PowerManagement/Inhibit");
const QString kPowerManagementInhibit = QStringLiteral("org.freedesktop.PowerManagement.Inhibit");
const QString kApplicationName = QStringLiteral("Orvane");

// The portal's "Suspend" flag: the machine is not suspended while the hold
// lasts. Its "Idle" flag (8) is left out on purpose: it would also keep the
// screen from blanking and locking, which keeping the computer awake does not ask.
constexpr uint kPortalInhibitSuspend = 4;

// Request tokens are unique in the process, whichever inhibitor asks.
std::atomic<unsigned> g_lastPortalToken{0};

// Where the portal puts the Request for `token` asked by this connection, so
// its answer can be listened for before the call and a late grant closed.
QString portalRequestPath(const QDBusConnection &bus, const QString &token)
{
    QString sender = bus.baseService();
    if (sender.startsWith(QLatin1Char(':')))
        sender.remove(0, 1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    return kPortalPath + QStringLiteral("/request/") + sender + QLatin1Char('/') + token;
}

bool timedOut(const QDBusMessage &reply)
{
    const QDBusError::ErrorType type = QDBusError(reply).type();
    return type == QDBusError::NoReply || type == QDBusError::Timeout || type == QDBusError::TimedOut;
}

} // namespace

std::shared_ptr<SleepInhibitor> LinuxSleepInhibitor::system()
{
    static const std::shared_ptr<SleepInhibitor> inhibitor = [] {
        auto desktop = std::make_shared<LinuxSleepInhibitor>(
            QDBusConnection::sessionBus(), std::make_shared<LogindSleepInhibitor>(QDBusConnection::systemBus()));
        // The portal's late answers arrive through the main thread's loop.
        if (QCoreApplication *app = QCoreApplication::instance())
            desktop->moveToThread(app->thread());
        return desktop;
    }();
    return inhibitor;
}

LinuxSleepInhibitor::LinuxSleepInhibitor(QDBusConnection sessionBus, std::shared_ptr<SleepInhibitor> fallback)
    : m_bus(std::move(sessionBus)), m_fallback(std::move(fallback))
{
}

std::optional<int> LinuxSleepInhibitor::acquire(const QString &reason)
{
    int id = 0;
    {
        const std::lock_guard guard(m_lock);
        id = ++m_lastId;
    }
    if (m_bus.isConnected()) {
        const QString token = QStringLiteral("orvane") + QString::number(++g_lastPortalToken);
        const QString expected = portalRequestPath(m_bus, token);
        {
            const std::lock_guard guard(m_lock);
            Hold &hold = m_holds[id];
            hold.service = Service::portal;
            hold.reason = reason;
            hold.portalRequest = expected;
            hold.portalPending = true;
        }
        // Listening before the call, so a refusal that follows the grant at
        // once is not missed.
        watchPortalRequest(expected, true);
        const std::optional<QString> granted = inhibitThroughPortal(reason, token, expected);
        if (granted && *granted != expected) {
            watchPortalRequest(expected, false);
            watchPortalRequest(*granted, true);
        }
        {
            const std::lock_guard guard(m_lock);
            Hold &hold = m_holds[id];
            // A refusal already heard leaves the hold without its service.
            if (granted && hold.service == Service::portal) {
                hold.portalRequest = *granted;
                hold.portalPending = false;
                return id;
            }
        }
        if (granted)
            watchPortalRequest(*granted, false);
        else
            watchPortalRequest(expected, false);
    }

    Hold next = holdAfterPortal(reason);
    const std::lock_guard guard(m_lock);
    if (next.service == Service::none) {
        m_holds.erase(id);
        return std::nullopt;
    }
    m_holds[id] = next;
    return id;
}

void LinuxSleepInhibitor::release(int id)
{
    Hold hold;
    {
        const std::lock_guard guard(m_lock);
        const auto found = m_holds.find(id);
        if (found == m_holds.end())
            return;
        hold = found->second;
        m_holds.erase(found);
    }
    end(hold);
}

void LinuxSleepInhibitor::portalResponded(uint response, const QVariantMap &, const QDBusMessage &message)
{
    if (response == 0)
        return;
    int id = 0;
    QString reason;
    {
        const std::lock_guard guard(m_lock);
        auto found = std::find_if(m_holds.begin(), m_holds.end(), [&](const auto &entry) {
            return entry.second.service == Service::portal && entry.second.portalRequest == message.path();
        });
        if (found == m_holds.end())
            return;
        Hold &hold = found->second;
        hold.service = Service::none;
        // acquire() is still waiting for the grant: it moves on by itself.
        if (hold.portalPending)
            return;
        id = found->first;
        reason = hold.reason;
    }
    watchPortalRequest(message.path(), false);

    Hold next = holdAfterPortal(reason);
    {
        const std::lock_guard guard(m_lock);
        const auto found = m_holds.find(id);
        if (found != m_holds.end() && found->second.service == Service::none) {
            found->second = next;
            return;
        }
    }
    // Released while the next service was asked: that hold is not wanted.
    end(next);
}

std::optional<QString> LinuxSleepInhibitor::inhibitThroughPortal(const QString &reason, const QString &token,
                                                                   const QString &expectedRequest)
{
    QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kPortalInhibit,
                                                       QStringLiteral("Inhibit"));
    // No parent window: the hold is the program's, not one window's.
    const QVariantMap options{{QStringLiteral("handle_token"), token}, {QStringLiteral("reason"), reason}};
    call << QString() << kPortalInhibitSuspend << options;
    const QDBusMessage reply = m_bus.call(call, QDBus::Block, kSleepInhibitCallTimeoutMs);
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
        const QString request = qvariant_cast<QDBusObjectPath>(reply.arguments().constFirst()).path();
        if (!request.isEmpty())
            return request;
    }
    // A portal that is still starting may grant after we stopped waiting; the
    // Close queues behind the Inhibit, so such a grant ends at once.
    if (timedOut(reply))
        closePortalRequest(expectedRequest);
    return std::nullopt;
}

std::optional<uint> LinuxSleepInhibitor::inhibitThroughPowerManagement(const QString &reason)
{
    QDBusMessage call = QDBusMessage::createMethodCall(kPowerManagementService, kPowerManagementPath,
                                                       kPowerManagementInhibit, QStringLiteral("Inhibit"));
    call << kApplicationName << reason;
    const QDBusMessage reply = m_bus.call(call, QDBus::Block, kSleepInhibitCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()
        || reply.arguments().constFirst().metaType() != QMetaType::fromType<uint>())
        return std::nullopt;
    return reply.arguments().constFirst().toUInt();
}

LinuxSleepInhibitor::Hold LinuxSleepInhibitor::holdAfterPortal(const QString &reason)
{
    Hold hold;
    hold.reason = reason;
    if (m_bus.isConnected()) {
        if (const std::optional<uint> cookie = inhibitThroughPowerManagement(reason)) {
            hold.service = Service::powerManagement;
            hold.cookie = *cookie;
            return hold;
        }
    }
    if (m_fallback) {
        if (const std::optional<int> id = m_fallback->acquire(reason)) {
            hold.service = Service::fallback;
            hold.fallbackId = *id;
        }
    }
    return hold;
}

void LinuxSleepInhibitor::end(const Hold &hold)
{
    switch (hold.service) {
    case Service::portal:
        watchPortalRequest(hold.portalRequest, false);
        closePortalRequest(hold.portalRequest);
        break;
    case Service::powerManagement: {
        QDBusMessage call = QDBusMessage::createMethodCall(kPowerManagementService, kPowerManagementPath,
                                                           kPowerManagementInhibit, QStringLiteral("UnInhibit"));
        call << hold.cookie;
        m_bus.send(call);
        break;
    }
    case Service::fallback:
        m_fallback->release(hold.fallbackId);
        break;
    case Service::none:
        break;
    }
}

void LinuxSleepInhibitor::watchPortalRequest(const QString &path, bool watch)
{
    const char *slot = SLOT(portalResponded(uint, QVariantMap, QDBusMessage));
    if (watch)
        m_bus.connect(kPortalService, path, kPortalRequest, QStringLiteral("Response"), this, slot);
    else
        m_bus.disconnect(kPortalService, path, kPortalRequest, QStringLiteral("Response"), this, slot);
}

void LinuxSleepInhibitor::closePortalRequest(const QString &path)
{
    // Not waited for: the holder's work never waits on a release, and the
    // portal ends every hold of ours when our connection goes anyway.
    m_bus.send(QDBusMessage::createMethodCall(kPortalService, path, kPortalRequest, QStringLiteral("Close")));
}
