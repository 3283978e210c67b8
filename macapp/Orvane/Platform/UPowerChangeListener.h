#pragma once
// UPower, the desktop's power daemon, on the system bus.

#include <QObject>

#include <functional>
#include <optional>

// UPower's OnBattery property; none when there is no system bus, UPower does
// not run or the answer is not a boolean.
std::optional<bool> upowerOnBattery();

// Whether UPower is on the system bus right now (it is not started for asking).
bool upowerIsRunning();

// Calls the handler for every PropertiesChanged signal of any UPower object
// (the daemon's OnBattery, each device's state and charge) while it lives.
class UPowerChangeListener : public QObject {
    Q_OBJECT
public:
    explicit UPowerChangeListener(std::function<void()> handler);
    ~UPowerChangeListener() override;

    // False when the match rule could not be added to the bus.
    bool isConnected() const { return m_connected; }

private Q_SLOTS:
    void propertiesChanged();

private:
    std::function<void()> m_handler;
    bool m_connected = false;
};
