#pragma once
// One Wi-Fi interface of the host as seen at one moment, and the interface
// inspector that the Wi-Fi monitor reads them from (Platform/ holds the
// system's inspector and a fake).

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

struct WiFiIPv4Address {
    QString address; // dotted
    QString netmask; // dotted
    bool operator==(const WiFiIPv4Address &) const = default;
};

struct WiFiInterfaceSnapshot {
    QString bsdName;
    std::optional<QString> ssid;           // trimmed; none when unknown or empty
    QList<WiFiIPv4Address> ipv4Addresses;  // in the order the system lists them
    bool isUp = false;                     // up and running
    bool operator==(const WiFiInterfaceSnapshot &) const = default;
};

// A registration for path changes; destroying it ends the watch.
class WiFiPathWatch {
public:
    virtual ~WiFiPathWatch() = default;
};

class WiFiInterfaceInspecting {
public:
    virtual ~WiFiInterfaceInspecting() = default;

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
