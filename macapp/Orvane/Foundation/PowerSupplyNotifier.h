#pragma once
// Notifications of changes in the machine's power-supply information: UPower's
// PropertiesChanged signals when UPower is on the system bus, else a poll of
// the kernel's power-supply folders that notifies when anything read there
// changed. Tests use FakePowerSupplyNotifier.

#include <QString>

#include <functional>
#include <memory>

// One registration; destroying it removes it.
class PowerSupplyRegistration {
public:
    virtual ~PowerSupplyRegistration() = default;
};

class PowerSupplyNotifier {
public:
    virtual ~PowerSupplyNotifier() = default;

    // Calls handler on the main thread for every notification while the
    // registration lives; none when no registration can be made. Call on the
    // main thread.
    virtual std::unique_ptr<PowerSupplyRegistration> registerForChanges(std::function<void()> handler) = 0;
};
