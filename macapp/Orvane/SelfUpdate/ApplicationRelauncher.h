#pragma once
// Starts the freshly installed program and ends this one.

#include <QString>
#include <QStringList>

class ApplicationRelauncher {
public:
    virtual ~ApplicationRelauncher() = default;
    virtual void relaunch(const QString &program, const QStringList &arguments) = 0;
};

// The real one: the new program is started detached, then this one quits.
class DetachedProcessRelauncher final : public ApplicationRelauncher {
public:
    void relaunch(const QString &program, const QStringList &arguments) override;
};
