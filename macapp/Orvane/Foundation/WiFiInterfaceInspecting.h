#pragma once
// What the Wi-Fi monitor reads the host's Wi-Fi interfaces from: the names,
// a snapshot of each, and notice of path changes. The system's inspector is
// Platform/LinuxWiFiInterfaceInspector; tests use FakeWiFiInterfaceInspector.

#include "Foundation/WiFiInterfaceSnapshot.h"

#include <QStringList>

#include <functional>
#include <memory>

// A registration for path changes; destroying it ends the watch.
class WiFiPathWatch {
public:
    virtual ~WiFiPathWatch() = default;
};

class WiFiInterfaceInspecting {
public:
    virtual ~WiFiInterfaceInspecting() = default;

    // The name given when the system lists no Wi-Fi interface.
    static inline const QString kFallbackInterfaceName = QStringLiteral("en0");

    // The Wi-Fi interface names, never empty.
    virtual QStringList wifiBSDInterfaceNames() = 0;
    // One snapshot per name of wifiBSDInterfaceNames(), in that order.
    // Blocking; may be called from any thread.
    virtual QList<WiFiInterfaceSnapshot> currentWiFiSnapshots() = 0;
    // Calls `handler` on the calling thread's event loop whenever the
    // system's links or IPv4 addresses change, while the watch lives. None
    // when the system offers no such notice (the poll still runs). Call on
    // the main thread.
    virtual std::unique_ptr<WiFiPathWatch> watchPathChanges(std::function<void()> handler) = 0;
};
