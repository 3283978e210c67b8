#pragma once
// logind's inhibitor locks over the system bus: the lock lasts while we hold
// the file descriptor that Inhibit returned, and closing it ends the lock.

#include "Foundation/SleepInhibitor.h"

#include <QDBusConnection>

class LogindSleepInhibitor final : public SleepInhibitor {
public:
    explicit LogindSleepInhibitor(QDBusConnection systemBus);

    std::optional<int> acquire(const QString &reason) override;
    void release(int id) override;

private:
    QDBusConnection m_bus;
};
