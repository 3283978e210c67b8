#include "Foundation/PowerSourceMonitor.h"

#include "Foundation/PowerSupplyNotifier.h"

#include <QMetaObject>

QString powerSourceText(PowerSource source)
{
    switch (source) {
    case PowerSource::ac:
        return QStringLiteral("ac");
    case PowerSource::battery:
        return QStringLiteral("battery");
    case PowerSource::unknown:
        break;
    }
    return QStringLiteral("unknown");
}

PowerSourceMonitor::PowerSourceMonitor(std::shared_ptr<PowerSourceProviding> provider,
                                       std::shared_ptr<PowerSupplyNotifier> notifier, QObject *parent)
    : QObject(parent)
    , m_provider(std::move(provider))
    , m_notifier(std::move(notifier))
{
}

// The registration refers to this object, so it goes first.
PowerSourceMonitor::~PowerSourceMonitor()
{
    stop();
}

void PowerSourceMonitor::start(ChangeHandler onChange)
{
    stop();
    m_onChange = std::move(onChange);
    if (!m_notifier)
        return;
    m_registration = m_notifier->registerForChanges([this] { handleNotification(); });
}

void PowerSourceMonitor::stop()
{
    m_registration.reset();
    m_onChange = nullptr;
}

void PowerSourceMonitor::handleNotification()
{
    // A queued task, so the reading and the callback run after the
    // notification handler has returned; the callback is looked up only then.
    QMetaObject::invokeMethod(this, [this] {
        if (!m_onChange)
            return;
        const PowerSource source = m_provider ? m_provider->currentPowerSource() : PowerSource::unknown;
        // A copy: the callback may stop or restart the monitor.
        const ChangeHandler onChange = m_onChange;
        if (onChange)
            onChange(source);
    }, Qt::QueuedConnection);
}
