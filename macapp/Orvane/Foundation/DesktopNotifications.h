#pragma once
// What the setup's completion notices need of the desktop: a progress bar on
// the program's launcher icon, a hint that asks for the user's attention and
// a notification. The system's implementation (LinuxDesktopNotifications) speaks the freedesktop
// Notifications interface and the launcher's com.canonical.Unity.LauncherEntry
// signal on the session bus and asks for attention through QWindow::alert;
// tests use FakeDesktopNotifications.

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
};
