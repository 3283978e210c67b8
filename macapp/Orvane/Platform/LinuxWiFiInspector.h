#pragma once
// The host's Wi-Fi interfaces, as the Wi-Fi link and the session launch need
// them. On Linux a Wi-Fi interface is one with /sys/class/net/<name>/wireless
// or /sys/class/net/<name>/phy80211; its addresses come from getifaddrs, the
// joined network's name from nl80211, and changes of links and addresses from
// rtnetlink.

#include "Foundation/WiFiInterfaceInspecting.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class LinuxWiFiInspector {
public:
    // The interface names the system lists as Wi-Fi, in its order and without
    // repeats; "en0" when there is none or the list cannot be read. Never empty.
    static QStringList wifiBSDInterfaceNames();

    // The same, read from a sysfs tree of its own (tests).
    static QStringList wifiBSDInterfaceNames(const QString &sysClassNet);

    // One snapshot per name of wifiBSDInterfaceNames(), in that order.
    // Blocking (an nl80211 query per interface): call off the main thread.
    static QList<WiFiInterfaceSnapshot> currentWiFiSnapshots();

    // Snapshots of the named interfaces, with the network names from
    // `networkName` (tests give their own). An interface the system does not
    // list is down and has no addresses.
    using NetworkNameReader = std::function<std::optional<QString>(const QString &interfaceName)>;
    static QList<WiFiInterfaceSnapshot> snapshots(const QStringList &names, const NetworkNameReader &networkName);

    static inline const QString &kFallbackInterfaceName = WiFiInterfaceInspecting::kFallbackInterfaceName;
    static inline const QString kFallbackNetmask = QStringLiteral("255.255.255.0");
};
