/*
 * Serves settings from memory and saves each change to the file at once. Objects for the same
 * absolute path share a Store found through a process-wide registry, so a change made through one
 * is seen by the others. The registry lock and a store's lock are never held together here.
 */
#include "Platform/LinuxAppSettings.h"

#include "Foundation/Errors.h"
#include "Platform/SettingsFile.h"

#include <QFileInfo>

#include <iterator>
#include <map>
#include <mutex>

// What a settings file holds, shared by every object for it.
struct LinuxAppSettings::Store {
    QString path;
    std::mutex mutex;
    SettingsFile::Values values;
};

namespace {

// Searching, reading and registering happen under one lock, so a file has at most one live store
// in the process.
std::shared_ptr<LinuxAppSettings::Store> storeFor(const QString &path)
{
    static std::mutex registryMutex;
    static std::map<QString, std::weak_ptr<LinuxAppSettings::Store>> registry;
    const QString key = QFileInfo(path).absoluteFilePath();
    std::lock_guard lock(registryMutex);
    for (auto it = registry.begin(); it != registry.end();)
        it = it->second.expired() ? registry.erase(it) : std::next(it);
    if (auto live = registry[key].lock())
        return live;
    auto store = std::make_shared<LinuxAppSettings::Store>();
    store->path = key;
    store->values = SettingsFile::read(key);
    registry[key] = store;
    return store;
}

} // namespace

LinuxAppSettings::LinuxAppSettings() : m_store(storeFor(SettingsFile::applicationSettingsPath()))
{
}

LinuxAppSettings::LinuxAppSettings(const QString &iniFilePath) : m_store(storeFor(iniFilePath))
{
}

LinuxAppSettings::~LinuxAppSettings() = default;

// Returns a copy, which stays valid after the lock is let go and another thread changes the map.
std::optional<QVariant> LinuxAppSettings::value(const QString &key) const
{
    std::lock_guard lock(m_store->mutex);
    const auto found = m_store->values.find(key);
    if (found == m_store->values.end())
        return std::nullopt;
    return found->second;
}

bool LinuxAppSettings::setValue(const QString &key, const QVariant &value)
{
    return change(key, value);
}

bool LinuxAppSettings::remove(const QString &key)
{
    return change(key, std::nullopt);
}

bool LinuxAppSettings::change(const QString &key, const std::optional<QVariant> &value)
{
    std::lock_guard lock(m_store->mutex);
    // The edit is made on a copy: if the write throws, the shared values still match what was last
    // loaded or saved.
    SettingsFile::Values changed = m_store->values;
    if (value)
        changed[key] = *value;
    else
        changed.erase(key);
    try {
        SettingsFile::write(m_store->path, changed);
    } catch (const OrvaneError &error) {
        qWarning("Orvane settings: could not save %s: %s", qPrintable(key), qPrintable(error.userMessage()));
        return false;
    }
    m_store->values = std::move(changed);
    return true;
}
