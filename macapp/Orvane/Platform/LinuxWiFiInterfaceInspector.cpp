/*
 * Forwards each call to static code: names and snapshots come from LinuxWiFiInspector, the change
 * watch from NetlinkPathWatch, whose result is null when its socket cannot be opened.
 */
#include "Platform/LinuxWiFiInterfaceInspector.h"

#include "Platform/LinuxWiFiInspector.h"
#include "Platform/NetlinkPathWatch.h"

QStringList LinuxWiFiInterfaceInspector::wifiBSDInterfaceNames()
{
    return LinuxWiFiInspector::wifiBSDInterfaceNames();
}

QList<WiFiInterfaceSnapshot> LinuxWiFiInterfaceInspector::currentWiFiSnapshots()
{
    return LinuxWiFiInspector::currentWiFiSnapshots();
}

std::unique_ptr<WiFiPathWatch> LinuxWiFiInterfaceInspector::watchPathChanges(std::function<void()> handler)
{
    return NetlinkPathWatch::start(std::move(handler));
}
