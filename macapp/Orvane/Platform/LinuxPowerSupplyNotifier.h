#pragma once
// The system's power-supply notifier: UPower's PropertiesChanged signals
// when UPower is on the system bus, else a poll of the kernel's power-supply
// folders.

#include "Foundation/PowerSupplyNotifier.h"
#include "Platform/PowerSupplySysfs.h"

#include <QString>

#include <memory>

class LinuxPowerSupplyNotifier final : public PowerSupplyNotifier {
public:
    enum class Bus { system, none };
    static constexpr int kDefaultPollIntervalMs = 5000;

    explicit LinuxPowerSupplyNotifier(QString sysfsRoot = QString::fromLatin1(kPowerSupplySysfsRoot),
                                      Bus bus = Bus::system, int pollIntervalMs = kDefaultPollIntervalMs);

    std::unique_ptr<PowerSupplyRegistration> registerForChanges(std::function<void()> handler) override;

    // The process-wide system implementation.
    static std::shared_ptr<PowerSupplyNotifier> system();

private:
    QString m_sysfsRoot;
    Bus m_bus;
    int m_pollIntervalMs;
};
