#pragma once
// The file manager over the session bus (org.freedesktop.FileManager1), with
// the desktop's default handler when none answers.

#include "Foundation/FileRevealer.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

class LinuxFileRevealer final : public QObject, public FileRevealer {
    Q_OBJECT
public:
    // `openUrl` opens a folder when the file manager cannot (by default the
    // desktop's default handler).
    explicit LinuxFileRevealer(QDBusConnection bus, std::function<bool(const QUrl &)> openUrl = {});

    void openFolder(const QString &folder) override;
    void revealItem(const QString &path) override;

    // The process-wide system implementation on the session bus.
    static std::shared_ptr<FileRevealer> system();

private:
    void ask(const QString &method, const QString &path, const QString &fallbackFolder);

    QDBusConnection m_bus;
    std::function<bool(const QUrl &)> m_openUrl;
};
