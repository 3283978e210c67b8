/*
 * Turns stored variants into typed settings and keeps them either in a settings file or in memory.
 * The typed readers all go through value(), and a stored value that does not fit the asked type
 * counts as unset after a warning. File-backed objects for one absolute path share a Store, whose
 * mutex guards its values. A change reaches the disk before it reaches the shared values, so a
 * failed save leaves what readers see as it was.
 */
#include "Platform/AppSettings.h"

#include "Foundation/Errors.h"
#include "Platform/SettingsFile.h"

#include <QFileInfo>

#include <iterator>

namespace {

// A stored value that is not of the key's type is ignored, and said so.
void warnIgnored(const QString &key, const QVariant &stored, const char *expected)
{
    qWarning("Orvane settings: ignoring %s: the stored %s is not %s", qPrintable(key), stored.typeName(), expected);
}

} // namespace

// Only a real Boolean or the exact lower-case words count: a stored "True", "1" or number 1 gives
// a warning and the default.
bool AppSettings::boolValue(const QString &key, bool defaultValue) const
{
    const std::optional<QVariant> stored = value(key);
    if (!stored)
        return defaultValue;
    if (stored->typeId() == QMetaType::Bool)
        return stored->toBool();
    // INI files keep every value as text.
    if (stored->typeId() == QMetaType::QString) {
        const QString text = stored->toString();
        if (text == QLatin1String("true"))
            return true;
        if (text == QLatin1String("false"))
            return false;
    }
    warnIgnored(key, *stored, "a Boolean");
    return defaultValue;
}

std::optional<QString> AppSettings::stringValue(const QString &key) const
{
    const std::optional<QVariant> stored = value(key);
    if (!stored)
        return std::nullopt;
    if (stored->typeId() != QMetaType::QString) {
        warnIgnored(key, *stored, "a text");
        return std::nullopt;
    }
    return stored->toString();
}

// Text is parsed as a whole decimal number, so "42" gives 42 while "4.2" or "42px" gives a warning
// and nothing. Variants of other types, doubles among them, are refused rather than rounded.
std::optional<qint64> AppSettings::integerValue(const QString &key) const
{
    const std::optional<QVariant> stored = value(key);
    if (!stored)
        return std::nullopt;
    switch (stored->typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
        return stored->toLongLong();
    case QMetaType::QString: {
        bool ok = false;
        const qint64 number = stored->toString().toLongLong(&ok);
        if (ok)
            return number;
        break;
    }
    default:
        break;
    }
    warnIgnored(key, *stored, "an integer");
    return std::nullopt;
}

std::optional<QStringList> AppSettings::stringListValue(const QString &key) const
{
    const std::optional<QVariant> stored = value(key);
    if (!stored)
        return std::nullopt;
    if (stored->typeId() == QMetaType::QStringList)
        return stored->toStringList();
    // An INI file writes a list of one item as that item's text.
    if (stored->typeId() == QMetaType::QString)
        return QStringList{stored->toString()};
    warnIgnored(key, *stored, "a list of texts");
    return std::nullopt;
}

// What a settings file holds, shared by every object for it.
struct LinuxAppSettings::Store {
    QString path;
    std::mutex mutex;
    SettingsFile::Values values;
};

namespace {

// Finds or loads the one Store for a path. Relative and absolute spellings of a path meet in the
// same key, but symbolic links are not resolved, so a link and its target get separate stores. The
// lock is held through the file read; otherwise two threads could each load a store for the same
// file and then overwrite each other's changes.
std::shared_ptr<LinuxAppSettings::Store> storeFor(const QString &path)
{
    static std::mutex registryMutex;
    static std::map<QString, std::weak_ptr<LinuxAppSettings::Store>> registry;
    const QString key = QFileInfo(path).absoluteFilePath();
    std::lock_guard lock(registryMutex);
    // The registry holds weak pointers, so a store is freed with its last settings object. This
    // sweep removes the dead entries left behind; the file is read afresh when it is next asked
    // for.
    for (auto it = registry.begin(); it != registry.end();)
        it = it->second.expired() ? registry.erase(it) : std::next(it);
    // The lookup adds an empty entry for a new key. If the read below throws, that entry stays
    // expired and the next call sweeps it away.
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

// The lock covers copying, writing and keeping, so changes made through two objects for the same
// file follow one another and neither is lost. Removing a key that is not there still rewrites the
// file.
bool LinuxAppSettings::change(const QString &key, const std::optional<QVariant> &value)
{
    std::lock_guard lock(m_store->mutex);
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

std::optional<QVariant> InMemoryAppSettings::value(const QString &key) const
{
    std::lock_guard lock(m_mutex);
    const auto found = m_values.find(key);
    if (found == m_values.end())
        return std::nullopt;
    return found->second;
}

// There is no file to fail on, so memory-only changes always report success.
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
