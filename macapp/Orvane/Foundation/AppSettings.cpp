/*
 * Reads typed settings on top of the untyped value() that a concrete store supplies. Each reader
 * follows the same path: an absent key gives the default or nothing without a word, a fitting type
 * is returned, and anything else is logged through warnIgnored() and then treated as absent. Text
 * gets a second chance where an INI file would have stored the value that way.
 */
#include "Foundation/AppSettings.h"

#include <QStringList>

namespace {

// A stored value that is not of the key's type is ignored, and said so.
void warnIgnored(const QString &key, const QVariant &stored, const char *expected)
{
    // Logs the key and the stored type but not the stored value.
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
        // The comparison is exact and case-sensitive: "True", "1" or "yes" falls through to the
        // warning and gives the default.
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
    // Other numeric types, such as a double, are refused rather than rounded.
    switch (stored->typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
        return stored->toLongLong();
    case QMetaType::QString: {
        bool ok = false;
        // The whole text must be a decimal number that fits 64 bits: "8080" gives 8080, while
        // "80a" leaves ok false and ends at the warning.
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
    // Plain text is not split: the text "a,b" becomes one item, not two.
    if (stored->typeId() == QMetaType::QStringList)
        return stored->toStringList();
    // An INI file writes a list of one item as that item's text.
    if (stored->typeId() == QMetaType::QString)
        return QStringList{stored->toString()};
    warnIgnored(key, *stored, "a list of texts");
    return std::nullopt;
}
