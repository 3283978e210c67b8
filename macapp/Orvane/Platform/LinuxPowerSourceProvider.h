#pragma once
// The system's power-source reader: UPower over the system bus when it runs,
// else the kernel's power-supply folders.

#include "Foundation/PowerSourceMonitor.h"
#include "Platform/PowerSupplySysfs.h"

class LinuxPowerSourceProvider final : public PowerSourceProviding {
public:
    enum class Bus { system, none };

    explicit LinuxPowerSourceProvider(QString sysfsRoot = QString::fromLatin1(kPowerSupplySysfsRoot),
                                      Bus bus = Bus::system);

    PowerSource currentPowerSource() override;

private:
    QString m_sysfsRoot;
    Bus m_bus;
};
