#pragma once

#include "Foundation/WiFiInterfaceInspecting.h"

#include <functional>
#include <memory>

// The system's inspector for the Wi-Fi monitor and the launch: the reads of
// LinuxWiFiInspector and the path changes from rtnetlink.
class LinuxWiFiInterfaceInspector final : public WiFiInterfaceInspecting {
public:
    QStringList wifiBSDInterfaceNames() override;
    QList<WiFiInterfaceSnapshot> currentWiFiSnapshots() override;
    std::unique_ptr<WiFiPathWatch> watchPathChanges(std::function<void()> handler) override;
};
