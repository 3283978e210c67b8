/*
 * Folds device events into a list of present ECUs and derives one connection state from it. apply
 * finds the event's device by its key, updates the map, the key order and the busy and error
 * notes, and returns what currentState makes of them. record is the one place that adds a device,
 * and it keeps the map and the key list in step.
 */
#include "Session/ECUDeviceTracker.h"

namespace {

const QString kDefaultErrorDetail = QStringLiteral("USB connection error");

QString fallbackModel(BridgeDeviceEventKind kind)
{
    switch (kind) {
    case BridgeDeviceEventKind::elite: return QStringLiteral("Haltech Elite");
    case BridgeDeviceEventKind::nexus: return QStringLiteral("Haltech Nexus");
    case BridgeDeviceEventKind::unknown: break;
    }
    return QStringLiteral("Haltech ECU");
}

} // namespace

QString ECUDeviceTracker::deviceKey(const BridgeDeviceEvent &event)
{
    // Both interfaces of one ECU report the same serial and so make one device.
    QString identity = event.serial;
    // Without a serial the model stands in, then the kind, giving "usb:nexus r5" or "usb:elite".
    // Two such ECUs with the same model and transport therefore share one entry.
    if (identity.isEmpty())
        identity = event.model.toLower();
    if (identity.isEmpty())
        identity = rawValue(event.kind);
    return rawValue(event.transport) + QLatin1Char(':') + identity;
}

void ECUDeviceTracker::record(const BridgeDeviceEvent &event, bool isOpened)
{
    const QString key = deviceKey(event);
    TrackedDevice device;
    device.model = event.model.isEmpty() ? fallbackModel(event.kind) : event.model;
    if (!event.serial.isEmpty())
        device.serial = event.serial;
    device.transport = event.transport;
    device.isOpened = isOpened;
    m_devices[key] = device;
    // A device reported again keeps its place, so the order follows the first report since its
    // last detach.
    if (!m_orderedKeys.contains(key))
        m_orderedKeys.append(key);
    // A device that attaches or opens ends any earlier busy or error report, whichever device that
    // was about.
    m_busyState.reset();
    m_errorDetail.reset();
}

ECUConnectionState ECUDeviceTracker::apply(const BridgeDeviceEvent &event)
{
    const QString key = deviceKey(event);
    switch (event.event) {
    case BridgeDeviceEventType::attached: {
        // Looked up before record replaces the entry, so a repeated attach does not lose the fact
        // that the device is open.
        const auto previous = m_devices.find(key);
        record(event, previous != m_devices.end() && previous->second.isOpened);
        break;
    }
    case BridgeDeviceEventType::opened:
        record(event, true);
        break;
    case BridgeDeviceEventType::detached:
        // Both containers must drop the key together, because currentState looks up every ordered
        // key with at(), which throws for a missing one.
        m_devices.erase(key);
        m_orderedKeys.removeAll(key);
        if (m_devices.empty()) {
            m_busyState.reset();
            m_errorDetail.reset();
        }
        break;
    case BridgeDeviceEventType::closed:
        // A close for an unrecorded device is ignored; a recorded one stays listed as connected,
        // just not open.
        if (const auto found = m_devices.find(key); found != m_devices.end())
            found->second.isOpened = false;
        break;
    case BridgeDeviceEventType::busy:
        m_busyState = BusyInfo{event.model.isEmpty() ? std::nullopt : std::optional<QString>(event.model),
                               event.detail};
        break;
    case BridgeDeviceEventType::error:
        // Stored even while devices are recorded, but currentState shows it only when there are
        // none.
        m_errorDetail = event.detail.value_or(kDefaultErrorDetail);
        break;
    }
    return currentState();
}

ECUConnectionState ECUDeviceTracker::currentState() const
{
    if (m_busyState)
        return {ECUConnectionState::Busy{m_busyState->model, m_busyState->detail}};
    const auto connected = [this](const QString &key, bool isOpenedByNSP) {
        const TrackedDevice &device = m_devices.at(key);
        return ECUConnectionState{
            ECUConnectionState::Connected{device.model, device.serial, device.transport, isOpenedByNSP}};
    };
    // Walks the keys in recording order, since the map's own order is alphabetical. With A
    // recorded before B and only B open, B is chosen; once B closes, A is.
    for (const QString &key : m_orderedKeys) {
        if (m_devices.at(key).isOpened)
            return connected(key, true);
    }
    if (!m_orderedKeys.isEmpty())
        return connected(m_orderedKeys.first(), false);
    if (m_errorDetail)
        return {ECUConnectionState::Error{*m_errorDetail}};
    return {ECUConnectionState::NotConnected{}};
}
