#include "Platform/AppSettings.h"

#include <QSettings>

bool AppSettings::boolValue(const QString &, bool defaultValue) const { return defaultValue; }
std::optional<QString> AppSettings::stringValue(const QString &) const { return {}; }
std::optional<qint64> AppSettings::integerValue(const QString &) const { return {}; }
SystemAppSettings::SystemAppSettings() {}
SystemAppSettings::SystemAppSettings(const QString &) {}
SystemAppSettings::~SystemAppSettings() = default;
std::optional<QVariant> SystemAppSettings::value(const QString &) const { return {}; }
void SystemAppSettings::setValue(const QString &, const QVariant &) {}
void SystemAppSettings::remove(const QString &) {}
std::optional<QVariant> InMemoryAppSettings::value(const QString &) const { return {}; }
void InMemoryAppSettings::setValue(const QString &, const QVariant &) {}
void InMemoryAppSettings::remove(const QString &) {}
