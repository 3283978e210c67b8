#pragma once
// A package and a complete workspace built by hand on disk, with no Wine: the
// hives come from a real workspace that setup configured completely and every
// file lies where setup would have put it. For the inspection's tests and the
// controller's benchmark.

#include "support/TestEnginePackage.h"

#include "Setup/SetupEngine.h"

#include <QByteArray>
#include <QString>

#include <memory>

class LogStore;

// NSP.exe with a fixed version record of 5.4.3.21 and nothing else a real
// program needs; the version is found by a byte search.
QByteArray versionedProgram();

class OfflineWorkspace {
public:
    OfflineWorkspace();

    SetupEngine engine() const;
    // The prefix folder, or a path inside it.
    QString prefix(const QString &relative = {}) const;
    QString nsp(const QString &name) const;
    QString appLog() const;
    QString setupLog() const;

    // Lays every part of a finished workspace. Throws std::runtime_error
    // when a file cannot be made.
    void makeComplete();

    // Replaces `from` in a hive by `to`; throws when the hive lacks `from`.
    void editSystemHive(const QByteArray &from, const QByteArray &to);
    void editUserHive(const QByteArray &from, const QByteArray &to);

    TestEnginePackage package;
    std::shared_ptr<LogStore> logStore;

private:
    void editHive(const QString &name, const QByteArray &from, const QByteArray &to);
};
