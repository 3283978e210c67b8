/*
 * Lists the entries of a sysfs network folder that hold a wireless or phy80211 entry. They are
 * read in name order, so with eth0, wlan0 and wlan1, where only the last two have a marker, the
 * result is wlan0, wlan1.
 */
#include "Platform/MacWiFiInspector.h"

#include <QDir>
#include <QFileInfo>

QStringList MacWiFiInspector::wifiBSDInterfaceNames()
{
    return wifiBSDInterfaceNames(QStringLiteral("/sys/class/net"));
}

QStringList MacWiFiInspector::wifiBSDInterfaceNames(const QString &sysClassNet)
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
