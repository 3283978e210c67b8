#pragma once
// The setup's companion on the desktop: the progress bar on the launcher icon
// while setup runs, and the attention hint and the notification when it has
// finished. Lives on the main thread.

#include "Foundation/DesktopNotifications.h"

#include <QString>

#include <memory>
#include <optional>

class CompletionNotifier {
public:
    // `applicationIdentifier` prefixes the notification's identifier.
    CompletionNotifier(std::shared_ptr<DesktopNotifications> desktop, QString applicationIdentifier);

    // Asks for permission to notify once per run.
    void requestPermissionIfNeeded();
    // Shows or updates the bar (the fraction clamped to 0 to 1); none removes
    // a shown bar and leaves the icon alone when none is shown.
    void updateDockProgress(std::optional<double> fraction);
    // Removes the bar, asks for attention and posts "Setup finished".
    void notifySetupCompleted();

    bool hasRequestedNotificationAuth() const { return m_hasRequestedNotificationAuth; }
    bool isProgressShown() const { return m_progressShown; }
    QString setupReadyIdentifier() const { return m_applicationIdentifier + QStringLiteral(".setup-ready"); }

private:
    std::shared_ptr<DesktopNotifications> m_desktop;
    QString m_applicationIdentifier;
    bool m_hasRequestedNotificationAuth = false;
    bool m_progressShown = false;
};
