/*
 * Works out the power source anew on each call; Bus::none skips UPower, so the answer then rests
 * on the given sysfs root alone.
 */
#include "Platform/LinuxPowerSourceProvider.h"

#include "Platform/UPowerChangeListener.h"

LinuxPowerSourceProvider::LinuxPowerSourceProvider(QString sysfsRoot, Bus bus)
    : m_sysfsRoot(std::move(sysfsRoot))
    , m_bus(bus)
{
}

PowerSource LinuxPowerSourceProvider::currentPowerSource()
{
    if (m_bus == Bus::system) {
        if (const std::optional<bool> onBattery = upowerOnBattery())
            return *onBattery ? PowerSource::battery : PowerSource::ac;
    }
    return powerSourceFromSupplies(readPowerSupplies(m_sysfsRoot));
}
