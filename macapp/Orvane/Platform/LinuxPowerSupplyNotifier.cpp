/*
 * Calls a handler when the power supplies change, through a registration object that owns either a
 * UPower listener or a polling timer. The source is chosen once, at registration, so a poll
 * already running does not switch to UPower if that starts later.
 */
#include "Platform/LinuxPowerSupplyNotifier.h"

#include "Platform/UPowerChangeListener.h"

#include <QDir>
#include <QTimer>

namespace {

class UPowerRegistration final : public PowerSupplyRegistration {
public:
    explicit UPowerRegistration(std::unique_ptr<UPowerChangeListener> listener) : m_listener(std::move(listener)) {}

private:
    std::unique_ptr<UPowerChangeListener> m_listener;
};

// Without a power daemon the kernel's folders are read every few seconds; a
// notification goes out when anything read there differs from the last poll.
class SysfsPollRegistration final : public PowerSupplyRegistration {
public:
    // The first snapshot is taken before the timer starts, so only later changes are reported. It
    // reads m_root, which must therefore stay declared before m_last. The timer needs a running
    // event loop in the thread that creates the registration.
    SysfsPollRegistration(QString root, int intervalMs, std::function<void()> handler)
        : m_root(std::move(root))
        , m_handler(std::move(handler))
        , m_last(powerSupplySnapshot(readPowerSupplies(m_root)))
    {
        m_timer.setInterval(intervalMs);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { poll(); });
        m_timer.start();
    }

private:
    void poll()
    {
        QString now = powerSupplySnapshot(readPowerSupplies(m_root));
        if (now == m_last)
            return;
        // Stored before the handler runs, so a change is reported once: polls reading A, B, B
        // after a first A call it once. A change undone between two polls goes unseen.
        m_last = std::move(now);
        m_handler();
    }

    QString m_root;
    std::function<void()> m_handler;
    QString m_last;
    QTimer m_timer;
};

} // namespace

std::shared_ptr<PowerSupplyNotifier> LinuxPowerSupplyNotifier::system()
{
    static const std::shared_ptr<PowerSupplyNotifier> notifier = std::make_shared<LinuxPowerSupplyNotifier>();
    return notifier;
}

LinuxPowerSupplyNotifier::LinuxPowerSupplyNotifier(QString sysfsRoot, Bus bus, int pollIntervalMs)
    : m_sysfsRoot(std::move(sysfsRoot))
    , m_bus(bus)
    , m_pollIntervalMs(pollIntervalMs)
{
}

std::unique_ptr<PowerSupplyRegistration> LinuxPowerSupplyNotifier::registerForChanges(std::function<void()> handler)
{
    if (m_bus == Bus::system && upowerIsRunning()) {
        // The handler is copied, not moved, because the poll below still needs it if the listener
        // fails to connect.
        auto listener = std::make_unique<UPowerChangeListener>(handler);
        if (listener->isConnected())
            return std::make_unique<UPowerRegistration>(std::move(listener));
    }
    // No power-supply information at all: nothing will ever change.
    if (!QDir(m_sysfsRoot).exists())
        return nullptr;
    return std::make_unique<SysfsPollRegistration>(m_sysfsRoot, m_pollIntervalMs, std::move(handler));
}
