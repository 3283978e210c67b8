#include "Foundation/SleepAssertion.h"

SleepAssertion::SleepAssertion(const QString &reason, std::shared_ptr<SleepInhibitor> inhibitor)
    : m_inhibitor(std::move(inhibitor))
{
    if (!m_inhibitor)
        return;
    if (const std::optional<int> id = m_inhibitor->acquire(reason)) {
        m_assertionID = *id;
        m_active = true;
    }
}

SleepAssertion::~SleepAssertion()
{
    release();
}

void SleepAssertion::release()
{
    int id = 0;
    {
        const std::lock_guard guard(m_lock);
        if (!m_active)
            return;
        m_active = false;
        id = m_assertionID;
    }
    // The system call is made outside the lock; clearing the flag under it
    // already makes this the only release of the hold.
    m_inhibitor->release(id);
}

bool SleepAssertion::isActive() const
{
    const std::lock_guard guard(m_lock);
    return m_active;
}
