/*
 * Sends the program's progress, attention hint and notifications to the desktop without waiting
 * for an answer. Progress goes out as a broadcast signal, attention goes through the program's own
 * windows, and notifications are method calls. The id in each notification reply is remembered by
 * identifier, so the next post with that identifier can replace the earlier one.
 */
#include "Platform/LinuxDesktopNotifications.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <QPointer>
#include <QVariantMap>
#include <QWindow>

#include <algorithm>

namespace {

const QString kNotificationsService = QStringLiteral("org.freedesktop.Notifications");
const QString kNotificationsPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kLauncherEntryInterface = QStringLiteral("com.canonical.Unity.LauncherEntry");
// The server chooses how long a notification stays.
constexpr int kServerDefaultTimeout = -1;
// Urgency "normal" of the Notifications specification.
constexpr uchar kNormalUrgency = 1;

// The name is read once, when the shared instance is made; a desktop file name set on the
// application later is not picked up there.
QString desktopEntryName()
{
    const QString fromApplication = QGuiApplication::desktopFileName();
    return fromApplication.isEmpty() ? QStringLiteral(ORVANE_BUNDLE_IDENTIFIER) : fromApplication;
}

} // namespace

std::shared_ptr<DesktopNotifications> LinuxDesktopNotifications::system()
{
    static const std::shared_ptr<DesktopNotifications> instance = std::make_shared<LinuxDesktopNotifications>(
        QDBusConnection::sessionBus(), desktopEntryName(), QStringLiteral("Orvane"));
    return instance;
}

LinuxDesktopNotifications::LinuxDesktopNotifications(QDBusConnection bus, QString desktopEntry, QString applicationName)
    : m_bus(std::move(bus)), m_desktopEntry(std::move(desktopEntry)), m_applicationName(std::move(applicationName))
{
}

void LinuxDesktopNotifications::requestPermission()
{
    // Freedesktop notification servers ask no permission: every client may post.
}

void LinuxDesktopNotifications::setLauncherProgress(std::optional<double> fraction)
{
    QVariantMap properties;
    if (fraction) {
        // Values outside the range are pulled to its ends: 1.2 is sent as 1.0 and -0.1 as 0.0.
        properties.insert(QStringLiteral("progress"), std::clamp(*fraction, 0.0, 1.0));
        properties.insert(QStringLiteral("progress-visible"), true);
    } else {
        properties.insert(QStringLiteral("progress-visible"), false);
    }
    QDBusMessage update = QDBusMessage::createSignal(kLauncherEntryPath, kLauncherEntryInterface, QStringLiteral("Update"));
    update << QStringLiteral("application://") + m_desktopEntry + QStringLiteral(".desktop") << properties;
    m_bus.send(update);
}

void LinuxDesktopNotifications::requestAttention()
{
    // Without a GUI application there are no windows to mark.
    if (!qGuiApp)
        return;
    // The desktop drops the hint once the window is active again; a window
    // that is active already is not marked.
    for (QWindow *window : QGuiApplication::topLevelWindows())
        if (window->isVisible())
            window->alert(0);
}

void LinuxDesktopNotifications::post(const QString &identifier, const QString &title, const QString &body)
{
    QDBusMessage notify = QDBusMessage::createMethodCall(kNotificationsService, kNotificationsPath,
                                                         kNotificationsService, QStringLiteral("Notify"));
    // The urgency must travel as a D-Bus byte, which is why the constant is a uchar wrapped with
    // its type kept; a plain int would be sent as a 32-bit number.
    const QVariantMap hints = {
        {QStringLiteral("desktop-entry"), m_desktopEntry},
        {QStringLiteral("urgency"), QVariant::fromValue(kNormalUrgency)},
    };
    // The arguments follow the order and types of Notify. An identifier not seen before gives id
    // 0, which asks the server for a new notification; a known id asks it to replace that one.
    notify << m_applicationName << m_serverIds.value(identifier, 0u) << m_desktopEntry << title << body
           << QStringList() << hints << kServerDefaultTimeout;
    // Asynchronous: a missing or slow server must not hold up the main thread.
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(notify), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, identifier](QDBusPendingCallWatcher *call) {
        const QDBusPendingReply<uint> reply = *call;
        // An error reply leaves the id from an earlier post in place.
        if (reply.isValid())
            m_serverIds.insert(identifier, reply.value());
        // Deleted later because the watcher is still emitting its signal at this point.
        call->deleteLater();
    });
}
