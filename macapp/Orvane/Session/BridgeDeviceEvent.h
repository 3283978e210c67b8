#pragma once
// One change in a Haltech ECU's USB presence or use, as linkwell reports it
// on an event line: "HALTECH_BRIDGE_EVENT " and one JSON object.

#include "Session/ECUConnectionState.h"

#include <QString>

#include <optional>

enum class BridgeDeviceEventType { attached, detached, opened, closed, busy, error };
enum class BridgeDeviceEventKind { elite, nexus, unknown };

QString rawValue(BridgeDeviceEventType type);
std::optional<BridgeDeviceEventType> bridgeDeviceEventTypeFromRawValue(const QString &text);
QString rawValue(BridgeDeviceEventKind kind);
std::optional<BridgeDeviceEventKind> bridgeDeviceEventKindFromRawValue(const QString &text);

struct BridgeDeviceEvent {
    BridgeDeviceEventType event = BridgeDeviceEventType::attached;
    BridgeDeviceEventKind kind = BridgeDeviceEventKind::unknown;
    QString model;
    QString serial;
    std::optional<QString> detail; // never empty when present
    ECUTransport transport = ECUTransport::usb;

    static inline const QString kLineMarker = QStringLiteral("HALTECH_BRIDGE_EVENT ");

    // The marker may follow other text on the line. Strict: a JSON error, a
    // missing or unknown "event" or a member of the wrong type gives nothing;
    // unknown members are ignored and null counts as absent.
    static std::optional<BridgeDeviceEvent> parse(const QString &logLine);

    bool operator==(const BridgeDeviceEvent &) const = default;
};
