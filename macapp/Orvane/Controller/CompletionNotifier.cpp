/*
 * Passes setup progress and completion to a shared desktop object, with two flags that keep
 * permission from being requested twice and a bar from being removed when none is shown.
 */
#include "Controller/CompletionNotifier.h"

#include <algorithm>

CompletionNotifier::CompletionNotifier(std::shared_ptr<DesktopNotifications> desktop, QString applicationIdentifier)
    : m_desktop(std::move(desktop)), m_applicationIdentifier(std::move(applicationIdentifier))
{
}

void CompletionNotifier::requestPermissionIfNeeded()
{
    if (m_hasRequestedNotificationAuth)
        return;
    // Set before the request, so a call arriving during it does not ask again.
    m_hasRequestedNotificationAuth = true;
    m_desktop->requestPermission();
}

void CompletionNotifier::updateDockProgress(std::optional<double> fraction)
{
    if (!fraction) {
        if (!m_progressShown)
            return;
        m_progressShown = false;
        m_desktop->setLauncherProgress(std::nullopt);
        return;
    }
    m_progressShown = true;
    m_desktop->setLauncherProgress(std::clamp(*fraction, 0.0, 1.0));
}

void CompletionNotifier::notifySetupCompleted()
{
    // Goes through the shared path, so the flag is cleared as well.
    updateDockProgress(std::nullopt);
    m_desktop->requestAttention();
    m_desktop->post(setupReadyIdentifier(), QStringLiteral("Setup finished"),
                    QStringLiteral("Haltech NSP is installed. Open Orvane to start it."));
}
