#pragma once
// The host's Wi-Fi interfaces, as the Wi-Fi link and the session launch need
// them. On Linux a Wi-Fi interface is one with /sys/class/net/<name>/wireless
// or /sys/class/net/<name>/phy80211.

#include <QString>
#include <QStringList>

class MacWiFiInspector {
public:
    // The interface names the system lists as Wi-Fi, in its order and without
    // repeats; "en0" when there is none or the list cannot be read. Never empty.
    static QStringList wifiBSDInterfaceNames();

    // The same, read from a sysfs tree of its own (tests).
    static QStringList wifiBSDInterfaceNames(const QString &sysClassNet);

    static inline const QString kFallbackInterfaceName = QStringLiteral("en0");
};
