#pragma once
// Showing files and folders in the desktop's file manager. The system's
// implementation asks org.freedesktop.FileManager1 on the session bus
// (ShowFolders to open a folder, ShowItems to select an item in its folder)
// and, when no file manager answers, opens the folder with the desktop's
// default handler: Qt's launcher (xdg-open), else `gio open`. Tests use
// FakeFileRevealer.

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

class FileRevealer {
public:
    virtual ~FileRevealer() = default;
    // Opens the folder.
    virtual void openFolder(const QString &folder) = 0;
    // Opens the item's folder with the item selected.
    virtual void revealItem(const QString &path) = 0;

    // The process-wide system implementation on the session bus.
    static std::shared_ptr<FileRevealer> system();
};

class LinuxFileRevealer final : public QObject, public FileRevealer {
    Q_OBJECT
public:
    // `openUrl` opens a folder when the file manager cannot (by default the
    // desktop's default handler).
    explicit LinuxFileRevealer(QDBusConnection bus, std::function<bool(const QUrl &)> openUrl = {});

    void openFolder(const QString &folder) override;
    void revealItem(const QString &path) override;

private:
    void ask(const QString &method, const QString &path, const QString &fallbackFolder);

    QDBusConnection m_bus;
    std::function<bool(const QUrl &)> m_openUrl;
};
