#include "Platform/AppSettings.h"

#include <QSettings>

namespace {

// A stored value that is not of the key's type is ignored, and said so.
void warnIgnored(const QString &key, const QVariant &stored, const char *expected)
{
    qWarning("Orvane settings: ignoring %s: the stored %s is not %s", qPrintable(key), stored.typeName(), expected);
}

} // namespace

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

SystemAppSettings::SystemAppSettings() : m_settings(open())
{
}

SystemAppSettings::SystemAppSettings(const QString &iniFilePath) : m_iniFilePath(iniFilePath), m_settings(open())
{
}

SystemAppSettings::~SystemAppSettings() = default;

std::unique_ptr<QSettings> SystemAppSettings::open() const
{
    if (m_iniFilePath)
        return std::make_unique<QSettings>(*m_iniFilePath, QSettings::IniFormat);
    return std::make_unique<QSettings>(QStringLiteral("Orvane"), QStringLiteral("Orvane"));
}

std::optional<QVariant> SystemAppSettings::value(const QString &key) const
{
    std::lock_guard lock(m_mutex);
    if (!m_settings->contains(key))
        return std::nullopt;
    return m_settings->value(key);
}

bool SystemAppSettings::setValue(const QString &key, const QVariant &value)
{
    std::lock_guard lock(m_mutex);
    reopenAfterError();
    const std::optional<QVariant> previous =
        m_settings->contains(key) ? std::optional(m_settings->value(key)) : std::nullopt;
    m_settings->setValue(key, value);
    return syncOrRestore(key, previous);
}

bool SystemAppSettings::remove(const QString &key)
{
    std::lock_guard lock(m_mutex);
    reopenAfterError();
    const std::optional<QVariant> previous =
        m_settings->contains(key) ? std::optional(m_settings->value(key)) : std::nullopt;
    m_settings->remove(key);
    return syncOrRestore(key, previous);
}

void SystemAppSettings::reopenAfterError()
{
    // A QSettings keeps reporting its first error; a fresh one (which shares
    // the store of unwritten changes) tells whether the file takes them now.
    if (m_settings->status() != QSettings::NoError)
        m_settings = open();
}

bool SystemAppSettings::syncOrRestore(const QString &key, const std::optional<QVariant> &previous)
{
    m_settings->sync();
    // A file Qt could not parse reads as a format error, yet is written.
    if (m_settings->status() != QSettings::AccessError)
        return true;
    qWarning("Orvane settings: could not save %s: %s cannot be written", qPrintable(key),
             qPrintable(m_settings->fileName()));
    // Undone in the store of unwritten changes, so reads give what the file holds.
    if (previous)
        m_settings->setValue(key, *previous);
    else
        m_settings->remove(key);
    return false;
}

std::optional<QVariant> InMemoryAppSettings::value(const QString &key) const
{
    std::lock_guard lock(m_mutex);
    const auto found = m_values.find(key);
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
