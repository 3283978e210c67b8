/*
 * Reads UPower's state over the system bus and passes on its change signals. The two free
 * functions ask the bus anew on each call and keep nothing between calls. The listener subscribes
 * in its constructor and unsubscribes in its destructor; its handler gets no data, so one that
 * needs the new state has to ask, for example with upowerOnBattery().
 */
#include "Platform/UPowerChangeListener.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>

namespace {

const QString kService = QStringLiteral("org.freedesktop.UPower");
const QString kPath = QStringLiteral("/org/freedesktop/UPower");
const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kPropertiesChanged = QStringLiteral("PropertiesChanged");

// A reading is taken on the main thread; a daemon that is slow to answer
// counts as absent and the kernel's folders answer instead.
constexpr int kPropertyCallTimeoutMs = 1000;

} // namespace

bool upowerIsRunning()
{
    const QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    // A failed bus query yields the default value, false, and so counts as not running.
    return bus.interface()->isServiceRegistered(kService).value();
}

std::optional<bool> upowerOnBattery()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return std::nullopt;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kPropertiesInterface, QStringLiteral("Get"));
    // Get takes an interface name and a property name; UPower's main interface is spelled like its
    // service, so kService serves for both.
    call << kService << QStringLiteral("OnBattery");
    // No auto-start: a machine without UPower answers from sysfs.
    call.setAutoStartService(false);
    const QDBusMessage reply = bus.call(call, QDBus::Block, kPropertyCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    // Properties.Get wraps its result in a D-Bus variant, which has to be unwrapped before the
    // type can be checked.
    const QVariant value = qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant();
    // toBool() would also convert numbers and strings, turning a malformed answer into a definite
    // one.
    if (value.metaType().id() != QMetaType::Bool)
        return std::nullopt;
    return value.toBool();
}

UPowerChangeListener::UPowerChangeListener(std::function<void()> handler)
    : m_handler(std::move(handler))
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return;
    // An empty path matches every object of the service.
    m_connected = bus.connect(kService, QString(), kPropertiesInterface, kPropertiesChanged, this,
                              SLOT(propertiesChanged()));
}

UPowerChangeListener::~UPowerChangeListener()
{
    // The arguments must match those of connect(), or the subscription is not found.
    if (m_connected)
        QDBusConnection::systemBus().disconnect(kService, QString(), kPropertiesInterface, kPropertiesChanged, this,
                                                SLOT(propertiesChanged()));
}

// The slot takes no arguments, which Qt allows, so the signal's property map is dropped.
void UPowerChangeListener::propertiesChanged()
{
    // Calling an empty std::function would throw.
    if (m_handler)
        m_handler();
}
