#pragma once
// Which power source the machine runs on, and a monitor that reports a fresh
// reading on every power-supply notification of the system. The controller
// pauses the ECU maker's background downloads on battery when asked to.
//
// The system's reader is LinuxPowerSourceProvider (Platform/LinuxPowerSourceProvider.h).

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class PowerSupplyNotifier;
class PowerSupplyRegistration;

enum class PowerSource { ac, battery, unknown };

// "ac", "battery" or "unknown", as the diagnostics summary shows it.
QString powerSourceText(PowerSource source);

class PowerSourceProviding {
public:
    virtual ~PowerSourceProviding() = default;
    // One reading; never fails (no information gives unknown).
    virtual PowerSource currentPowerSource() = 0;
};

class PowerSourceMonitor : public QObject {
    Q_OBJECT
public:
    using ChangeHandler = std::function<void(PowerSource)>;

    // A stopped monitor; without a notifier it reports no changes.
    explicit PowerSourceMonitor(std::shared_ptr<PowerSourceProviding> provider,
                                std::shared_ptr<PowerSupplyNotifier> notifier = nullptr,
                                QObject *parent = nullptr);
    ~PowerSourceMonitor() override;

    // Replaces any earlier registration and callback. On each notification the
    // callback gets a fresh reading on the main thread, after the notification
    // handler has returned; equal readings in a row are reported too. When the
    // system refuses the registration, the callback is kept but never called.
    void start(ChangeHandler onChange);
    // Removes the registration and forgets the callback, so a reading already
    // queued is dropped. Harmless when not started.
    void stop();

    bool isRegistered() const { return m_registration != nullptr; }

private:
    void handleNotification();

    std::shared_ptr<PowerSourceProviding> m_provider;
    std::shared_ptr<PowerSupplyNotifier> m_notifier;
    std::unique_ptr<PowerSupplyRegistration> m_registration;
    ChangeHandler m_onChange;
};
