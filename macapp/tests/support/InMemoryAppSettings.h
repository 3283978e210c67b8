/*
 * Declares a settings store backed by a map and a mutex, so values last only as long as the object
 * and separate instances share nothing.
 */
#pragma once

#include "Foundation/AppSettings.h"

#include <QString>
#include <QVariant>

#include <map>
#include <mutex>
#include <optional>

// Settings held in memory only: the fake for tests.
class InMemoryAppSettings final : public AppSettings {
public:
    InMemoryAppSettings() = default;

    std::optional<QVariant> value(const QString &key) const override;
    bool setValue(const QString &key, const QVariant &value) override;
    bool remove(const QString &key) override;

private:
    // Mutable because the const value() has to lock it too.
    mutable std::mutex m_mutex;
    std::map<QString, QVariant> m_values;
};
