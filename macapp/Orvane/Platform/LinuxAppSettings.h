#pragma once

#include "Foundation/AppSettings.h"

#include <QString>
#include <QVariant>

#include <memory>
#include <optional>

// The real settings, in the application's settings file. The file is read
// when the first object for it is made; every object for the same file in
// this process shares what it holds, and each change replaces the file
// whole before it is kept.
class LinuxAppSettings final : public AppSettings {
public:
    LinuxAppSettings();
    // A settings file of its own (INI format), e.g. inside a temporary folder.
    explicit LinuxAppSettings(const QString &iniFilePath);
    ~LinuxAppSettings() override;

    std::optional<QVariant> value(const QString &key) const override;
    bool setValue(const QString &key, const QVariant &value) override;
    bool remove(const QString &key) override;

    struct Store;

private:
    // Writes the file with `key` set to `value` (absent: removed) and keeps
    // the change only once the file holds it; false, with a warning, when
    // the file cannot be written.
    bool change(const QString &key, const std::optional<QVariant> &value);

    std::shared_ptr<Store> m_store;
};
