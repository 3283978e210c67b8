/*
 * Turns plain state values into the texts and enable conditions of the settings window. The
 * functions keep no state and change nothing, so the same input gives the same answer and the
 * order of calls doesn't matter. advancedStatusRows() draws on the helpers for the updater,
 * sign-in and display values, while the General tab's functions stand alone.
 */
#include "Views/Settings/SettingsRules.h"

#include "Foundation/DesktopTexts.h"

#include <QUrl>

namespace SettingsRules {

namespace {

const QString kUpdating = QStringLiteral("Updating…");
const QString kPending = QStringLiteral("Pending");

// A readiness row that reads "Updating…" only while its own flag is still false.
QString readinessText(bool ready, const QString &readyText, bool isRepairing)
{
    // Ready is tested first, so a repair that is still running doesn't hide a part that already
    // works.
    if (ready)
        return readyText;
    return isRepairing ? kUpdating : kPending;
}

// "Enabled" only once the installed package signed in on this runtime; an
// installed package whose self-check failed reads "Not working" (the reason
// is in the log).
QString localSignInText(const AdvancedStatusState &s)
{
    // A failure shows only when no repair is running. With the failed flag still set, a new repair
    // turns "Not working" into "Updating…", and success turns it into "Enabled".
    if (!s.localAuthReady && !s.isRepairingLocalAuth && s.localAuthFailed)
        return QStringLiteral("Not working");
    return readinessText(s.localAuthReady, QStringLiteral("Enabled"), s.isRepairingLocalAuth);
}

} // namespace

// Computed in floating point and then rounded, so odd values don't lose their fraction: 120 gives
// 125 %, and 110 gives 114.58, shown as 115 %. A missing, zero or negative value gives the text
// without a scale.
QString displayScaleText(const std::optional<qint64> &setupLogPixels)
{
    if (!setupLogPixels || *setupLogPixels <= 0)
        return DesktopTexts::kDisplayReady;
    // Windows draws at 100 % with 96 dots per inch.
    const qint64 percent = qRound64(double(*setupLogPixels) * 100 / 96);
    return DesktopTexts::displayScaleReady(percent, *setupLogPixels);
}

QString updaterStatusText(UpdaterServiceState state, bool isNSPRunning, bool isKeepAliveRunning)
{
    // There is no default case, so the compiler can warn when a new state is left out; `unknown`
    // leaves the switch for the "Checking…" below.
    switch (state) {
    case UpdaterServiceState::notInstalled:
        return QStringLiteral("Not installed");
    case UpdaterServiceState::stopped:
        // A stopped updater counts as plain standby until NSP runs.
        return isNSPRunning ? QStringLiteral("Stopped") : QStringLiteral("Standby");
    case UpdaterServiceState::starting:
        return QStringLiteral("Starting…");
    case UpdaterServiceState::running:
        // "Ready" needs the keep-alive running and NSP closed; once NSP is open the same service
        // reads "Running".
        return isKeepAliveRunning && !isNSPRunning ? QStringLiteral("Ready") : QStringLiteral("Running");
    case UpdaterServiceState::failed:
        return QStringLiteral("Unavailable");
    case UpdaterServiceState::unknown:
        break;
    }
    return QStringLiteral("Checking…");
}

QList<SettingsStatusRow> advancedStatusRows(const AdvancedStatusState &s)
{
    // An empty version counts as none, so the row falls back to the installed text rather than
    // staying blank.
    const bool hasVersion = s.nspVersion && !s.nspVersion->isEmpty();
    // The list order is the order on screen. The trailing `true` on the NSP and USB rows asks for
    // monospaced digits. The crash filter row picks its text directly and so, unlike the sign-in
    // and display rows, does not say "Updating…" during a repair.
    return {
        {QStringLiteral("Engine"), s.engineReady ? QStringLiteral("Bundled runtime") : QStringLiteral("Missing files")},
        {QStringLiteral("Haltech NSP"),
         hasVersion ? *s.nspVersion : (s.nspInstalled ? QStringLiteral("Installed") : QStringLiteral("Not installed")),
         true},
        {QStringLiteral("Haltech updater"), updaterStatusText(s.updaterState, s.isNSPRunning, s.isKeepAliveRunning)},
        {QStringLiteral("USB connection"),
         s.isUSBHelperRunning ? QStringLiteral("Running") : QStringLiteral("Starts when you open Haltech NSP"), true},
        {QStringLiteral("Local sign-in"), localSignInText(s)},
        {QStringLiteral("Display and fonts"),
         readinessText(s.fontsAndDisplayReady, displayScaleText(s.setupLogPixels), s.isRepairingLocalAuth)},
        {QStringLiteral("Crash message filter"), s.dialogPolicyReady ? QStringLiteral("On") : kPending},
        {QStringLiteral("ECU Wi-Fi"), s.wifiStatus.displayText()},
    };
}

bool reinstallEnabled(bool isResetting, bool isAnyNSPSessionActive)
{
    return !isResetting && !isAnyNSPSessionActive;
}

QString currentVersionText(const QString &version, const QString &build)
{
    return version + QStringLiteral(" (") + build + QLatin1Char(')');
}

std::optional<UpdateStatusRow> updateStatusRow(const std::optional<QString> &deferredNotice,
                                               const std::optional<QString> &updateStatusMessage,
                                               bool hasDeferredInstall, bool isAnyNSPSessionActive)
{
    // With no text from either source there is no row, even while an installation waits.
    const std::optional<QString> message = deferredNotice ? deferredNotice : updateStatusMessage;
    if (!message)
        return std::nullopt;
    // The symbol follows the waiting installation and not the source of the message. The relaunch
    // button also needs every NSP session closed, so a waiting update during a session shows the
    // arrow without the button.
    return UpdateStatusRow{*message,
                           hasDeferredInstall ? QStringLiteral("arrow.down.circle.fill")
                                              : QStringLiteral("info.circle.fill"),
                           hasDeferredInstall && !isAnyNSPSessionActive};
}

QString websiteTitle(const QString &address)
{
    // Removing the scheme leaves the slashes before the host, so "//host/support/" loses one per
    // pass and ends as "host/support/". The trailing slash stays.
    const QUrl url(address);
    QString withoutScheme = url.toString(QUrl::RemoveScheme);
    while (withoutScheme.startsWith(QLatin1Char('/')))
        withoutScheme.remove(0, 1);
    return withoutScheme;
}

} // namespace SettingsRules
