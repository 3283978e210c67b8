/*
 * Builds one snapshot per Wi-Fi interface from three sources. The names come from marker entries
 * in a sysfs folder, one getifaddrs pass gathers the flags and IPv4 addresses of those names in a
 * map, and the network name is then asked for interface by interface. The sources are read one
 * after another, so an interface that vanishes in between still gets a snapshot, in the order of
 * the names.
 */
#include "Platform/LinuxWiFiInspector.h"

#include "Platform/WiFiNetworkName.h"

#include <QDir>
#include <QFileInfo>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <map>

QStringList LinuxWiFiInspector::wifiBSDInterfaceNames()
{
    return wifiBSDInterfaceNames(QStringLiteral("/sys/class/net"));
}

QStringList LinuxWiFiInspector::wifiBSDInterfaceNames(const QString &sysClassNet)
{
    QStringList names;
    const QDir net(sysClassNet);
    const QStringList entries = net.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
    for (const QString &name : entries) {
        if (name.isEmpty() || names.contains(name))
            continue;
        const QString device = net.filePath(name);
        if (QFileInfo::exists(device + QStringLiteral("/wireless")) ||
            QFileInfo::exists(device + QStringLiteral("/phy80211")))
            names.append(name);
    }
    if (names.isEmpty())
        names.append(kFallbackInterfaceName);
    return names;
}

QList<WiFiInterfaceSnapshot> LinuxWiFiInspector::currentWiFiSnapshots()
{
    return snapshots(wifiBSDInterfaceNames(), &wifiNetworkName);
}

namespace {

// The null check lets the caller pass ifa_netmask as it stands, which getifaddrs may leave null.
std::optional<QString> dottedIPv4(const sockaddr *address)
{
    if (!address || address->sa_family != AF_INET)
        return std::nullopt;
    char text[INET_ADDRSTRLEN] = {};
    const auto *ipv4 = reinterpret_cast<const sockaddr_in *>(address);
    if (!::inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text))
        return std::nullopt;
    return QString::fromLatin1(text);
}

struct InterfaceAddresses {
    bool isUp = false;
    QList<WiFiIPv4Address> ipv4;
};

} // namespace

QList<WiFiInterfaceSnapshot> LinuxWiFiInspector::snapshots(const QStringList &names,
                                                         const NetworkNameReader &networkName)
{
    std::map<QString, InterfaceAddresses> found;
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (const ifaddrs *entry = list; entry; entry = entry->ifa_next) {
            const QString name = QString::fromLocal8Bit(entry->ifa_name);
            if (!names.contains(name))
                continue;
            InterfaceAddresses &addresses = found[name];
            if ((entry->ifa_flags & IFF_UP) && (entry->ifa_flags & IFF_RUNNING))
                addresses.isUp = true;
            if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
                continue;
            const std::optional<QString> address = dottedIPv4(entry->ifa_addr);
            if (!address)
                continue;
            // An address without a usable netmask is kept and takes 255.255.255.0.
            addresses.ipv4.append({*address, dottedIPv4(entry->ifa_netmask).value_or(kFallbackNetmask)});
        }
        ::freeifaddrs(list);
    }

    QList<WiFiInterfaceSnapshot> result;
    for (const QString &name : names) {
        WiFiInterfaceSnapshot snapshot;
        snapshot.bsdName = name;
        if (networkName) {
            const std::optional<QString> ssid = networkName(name);
            // A name of spaces alone counts as no name, and " Home " becomes "Home".
            if (ssid && !ssid->trimmed().isEmpty())
                snapshot.ssid = ssid->trimmed();
        }
        // A name getifaddrs did not report, or every name when the call failed, keeps the
        // snapshot's default values.
        if (const auto it = found.find(name); it != found.end()) {
            snapshot.ipv4Addresses = it->second.ipv4;
            snapshot.isUp = it->second.isUp;
        }
        result.append(snapshot);
    }
    return result;
}
