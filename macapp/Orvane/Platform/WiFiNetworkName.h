#pragma once
// The name (SSID) of the network a Wi-Fi interface has joined, from the
// kernel's nl80211 interface through libnl-genl. NetworkManager learns it the
// same way, so asking it as well would find nothing more.

#include <QString>

#include <optional>

// None when the interface has joined nothing, is not a Wi-Fi station, or
// nl80211 is not there. Blocking: two netlink exchanges of at most a second
// each.
std::optional<QString> wifiNetworkName(const QString &interfaceName);
