#pragma once
// Keeps the machine from idle sleep for as long as the object lives (or until
// release()). Holders keep one for the length of their work: setup, the NSP
// session, the background downloads and the firmware pre-warm. A refused
// request leaves the object inactive and the work goes on without it.

#include "Foundation/SleepInhibitor.h"

#include <QString>

#include <memory>
#include <mutex>

class SleepAssertion {
public:
    // Without an inhibitor the object stays inactive.
    SleepAssertion(const QString &reason, std::shared_ptr<SleepInhibitor> inhibitor);
    ~SleepAssertion();

    SleepAssertion(const SleepAssertion &) = delete;
    SleepAssertion &operator=(const SleepAssertion &) = delete;

    // Gives the hold back; later calls, and the destructor, do nothing more.
    // Safe from any thread.
    void release();
    // Whether the system granted the hold and it has not been released.
    bool isActive() const;

private:
    std::shared_ptr<SleepInhibitor> m_inhibitor;
    mutable std::mutex m_lock;
    int m_assertionID = 0;
    bool m_active = false;
};
