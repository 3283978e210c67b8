#pragma once
// What the setup's completion notices need of the desktop: a progress bar on
// the program's launcher icon, a hint that asks for the user's attention and
// a notification. The system's implementation speaks the freedesktop
// Notifications interface and the launcher's com.canonical.Unity.LauncherEntry
// signal on the session bus and asks for attention through QWindow::alert;
// tests use FakeDesktopNotifications.

#include <QObject>
#include <QDBusConnection>
#include <QHash>
#include <QString>

#include <memory>
#include <optional>

class DesktopNotifications {
public:
    virtual ~DesktopNotifications() = default;

    // Asks for permission to show notifications where the desktop wants one.
    virtual void requestPermission() = 0;
    // Shows `fraction` (0 to 1) on the launcher icon; none removes the bar.
    virtual void setLauncherProgress(std::optional<double> fraction) = 0;
    // Asks for the user's attention once, without insisting.
    virtual void requestAttention() = 0;
    // Shows a notification at once with the desktop's default sound. A later
    // one with the same identifier replaces it. The outcome is not reported.
    virtual void post(const QString &identifier, const QString &title, const QString &body) = 0;

    // The process-wide system implementation on the session bus.
    static std::shared_ptr<DesktopNotifications> system();
};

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

    // The path the launcher signal is sent from.
    static inline const QString kLauncherEntryPath = QStringLiteral("/org/orvane/Orvane/LauncherEntry");

private:
    QDBusConnection m_bus;
    QString m_desktopEntry;
    QString m_applicationName;
    // The server's id of the last notification of each identifier.
    QHash<QString, uint> m_serverIds;
};
