#pragma once
// A SleepInhibitor for tests: grants or refuses as told and records every
// call, so a test can see which holds were taken and released.

#include "Foundation/SleepInhibitor.h"

#include <QStringList>

#include <mutex>
#include <vector>

class FakeSleepInhibitor final : public SleepInhibitor {
public:
    explicit FakeSleepInhibitor(bool grants = true) : m_grants(grants) {}

    std::optional<int> acquire(const QString &reason) override
    {
        const std::lock_guard guard(m_mutex);
        m_reasons.append(reason);
        if (!m_grants)
            return std::nullopt;
        return ++m_lastId;
    }

    void release(int id) override
    {
        const std::lock_guard guard(m_mutex);
        m_released.push_back(id);
    }

    QStringList reasons() const { const std::lock_guard guard(m_mutex); return m_reasons; }
    std::vector<int> released() const { const std::lock_guard guard(m_mutex); return m_released; }
    int lastId() const { const std::lock_guard guard(m_mutex); return m_lastId; }

private:
    mutable std::mutex m_mutex;
    bool m_grants;
    int m_lastId = 100;
    QStringList m_reasons;
    std::vector<int> m_released;
};
