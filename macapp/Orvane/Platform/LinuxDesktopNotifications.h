#pragma once
// The desktop's notifications over the session bus: freedesktop
// Notifications, the launcher's com.canonical.Unity.LauncherEntry signal and
// QWindow::alert for attention.

#include "Foundation/DesktopNotifications.h"

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class LinuxDesktopNotifications final : public QObject, public DesktopNotifications {
    Q_OBJECT
public:
    // `desktopEntry` is the program's desktop file name without ".desktop";
    // the launcher and the notification server find the program by it.
    LinuxDesktopNotifications(QDBusConnection bus, QString desktopEntry, QString applicationName);

    void requestPermission() override;
    void setLauncherProgress(std::optional<double> fraction) override;
    void requestAttention() override;
    void post(const QString &identifier, const QString &title, const QString &body) override;

    // The process-wide system implementation on the session bus.
    static std::shared_ptr<DesktopNotifications> system();

    // The path the launcher signal is sent from.
    static inline const QString kLauncherEntryPath = QStringLiteral("/org/orvane/Orvane/LauncherEntry");

private:
    QDBusConnection m_bus;
    QString m_desktopEntry;
    QString m_applicationName;
    // The server's id of the last notification of each identifier.
    QHash<QString, uint> m_serverIds;
};
