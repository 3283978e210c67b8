#pragma once
// The ECUs seen in the current NSP session, fed one bridge device event at a
// time, and the connection state they give. A plain value that its owner
// changes in place; a new session starts with a new tracker.

#include "Session/BridgeDeviceEvent.h"
#include "Session/ECUConnectionState.h"

#include <QString>
#include <QStringList>

#include <map>
#include <optional>

class ECUDeviceTracker {
public:
    ECUConnectionState apply(const BridgeDeviceEvent &event);
    // A busy report first, then the first device NSP holds open, then the
    // earliest recorded device, then an error report.
    ECUConnectionState currentState() const;

    bool operator==(const ECUDeviceTracker &) const = default;

private:
    struct TrackedDevice {
        QString model;
        std::optional<QString> serial;
        ECUTransport transport = ECUTransport::usb;
        bool isOpened = false;
        bool operator==(const TrackedDevice &) const = default;
    };
    struct BusyInfo {
        std::optional<QString> model;
        std::optional<QString> detail;
        bool operator==(const BusyInfo &) const = default;
    };

    static QString deviceKey(const BridgeDeviceEvent &event);
    void record(const BridgeDeviceEvent &event, bool isOpened);

    std::map<QString, TrackedDevice> m_devices;
    QStringList m_orderedKeys; // exactly the keys of m_devices, in recording order
    std::optional<BusyInfo> m_busyState;
    std::optional<QString> m_errorDetail;
};
