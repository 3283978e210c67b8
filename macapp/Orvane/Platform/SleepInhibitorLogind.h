#pragma once
// logind's inhibitor locks over the system bus: the lock lasts while we hold
// the file descriptor that Inhibit returned, and closing it ends the lock.

#include "Platform/SleepInhibitor.h"

class LogindSleepInhibitor final : public SleepInhibitor {
public:
    std::optional<int> acquire(const QString &reason) override;
    void release(int id) override;
};
