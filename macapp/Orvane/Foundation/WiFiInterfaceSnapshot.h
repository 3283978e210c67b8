#pragma once
// One Wi-Fi interface of the host as seen at one moment.

#include <QList>
#include <QString>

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
