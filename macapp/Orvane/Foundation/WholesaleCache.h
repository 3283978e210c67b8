#pragma once
// Values kept for keys that name what they were computed from (a file's path
// and stamp), for any thread. The lock is held only for a lookup or a store,
// never while a value is computed; when full the cache is emptied wholesale,
// which keeps memory flat without any bookkeeping of use.

#include <QHash>

#include <mutex>
#include <optional>

template <typename Key, typename Value, int MaxEntries>
class WholesaleCache {
public:
    static constexpr int kMaxEntries = MaxEntries;

    std::optional<Value> get(const Key &key) const
    {
        const std::lock_guard guard(m_lock);
        const auto it = m_entries.constFind(key);
        if (it == m_entries.constEnd())
            return std::nullopt;
        return *it;
    }

    void set(const Value &value, const Key &key)
    {
        const std::lock_guard guard(m_lock);
        if (m_entries.size() >= kMaxEntries)
            m_entries.clear();
        m_entries.insert(key, value);
    }

    int size() const
    {
        const std::lock_guard guard(m_lock);
        return int(m_entries.size());
    }

    void clear()
    {
        const std::lock_guard guard(m_lock);
        m_entries.clear();
    }

private:
    mutable std::mutex m_lock;
    QHash<Key, Value> m_entries;
};
