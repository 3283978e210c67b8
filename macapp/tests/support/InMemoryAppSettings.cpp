/*
 * Keeps settings in a map, with each method holding the one mutex for its whole run. Writing and
 * removing report success in every case, even for a missing key.
 */
#include "support/InMemoryAppSettings.h"

std::optional<QVariant> InMemoryAppSettings::value(const QString &key) const
{
    std::lock_guard lock(m_mutex);
    const auto found = m_values.find(key);
    // A missing key gives nullopt, which differs from a key stored with an invalid QVariant.
    if (found == m_values.end())
        return std::nullopt;
    return found->second;
}

bool InMemoryAppSettings::setValue(const QString &key, const QVariant &value)
{
    std::lock_guard lock(m_mutex);
    m_values[key] = value;
    return true;
}

bool InMemoryAppSettings::remove(const QString &key)
{
    std::lock_guard lock(m_mutex);
    m_values.erase(key);
    return true;
}
