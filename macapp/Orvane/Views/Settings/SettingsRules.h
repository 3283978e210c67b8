#pragma once
// The rules behind the settings window: the Advanced tab's status rows and
// their values, the General tab's version text, update status row and web
// site title, and the enable conditions. Plain functions of the controllers'
// state, tested without a window.

#include "Foundation/UpdaterServiceState.h"
#include "WiFi/WiFiECUStatus.h"

#include <QList>
#include <QString>

#include <optional>

// What the Advanced tab's status section reads of the controller.
struct AdvancedStatusState {
    bool engineReady = false;
    std::optional<QString> nspVersion;
    // Setup has installed NSP (the ready screen is shown); without it and
    // without a version the row says so instead of "Installed".
    bool nspInstalled = true;
    UpdaterServiceState updaterState = UpdaterServiceState::unknown;
    bool isKeepAliveRunning = false;
    bool isNSPRunning = false;
    bool isUSBHelperRunning = false;
    bool localAuthReady = false;
    bool localAuthFailed = false;
    bool isRepairingLocalAuth = false;
    bool fontsAndDisplayReady = false;
    // The LogPixels the workspace's display was set up with.
    std::optional<qint64> setupLogPixels;
    bool dialogPolicyReady = false;
    WiFiECUStatus wifiStatus;
};

struct SettingsStatusRow {
    QString label;
    QString value;
    bool monospacedDigits = false;
    bool operator==(const SettingsStatusRow &) const = default;
};

// The General tab's update status row; absent when there is no message.
struct UpdateStatusRow {
    QString message;
    // "arrow.down.circle.fill" while an installation waits, else "info.circle.fill".
    QString symbol;
    bool relaunchVisible = false;
    bool operator==(const UpdateStatusRow &) const = default;
};

namespace SettingsRules {

// The eight rows of the "Status" section, top to bottom.
QList<SettingsStatusRow> advancedStatusRows(const AdvancedStatusState &state);
// The "Display and fonts" row's value once the workspace is ready: the
// scale NSP is drawn at, "HiDPI scale: 200 % (LogPixels 192)".
QString displayScaleText(const std::optional<qint64> &setupLogPixels);
// The "Haltech updater" row's value.
QString updaterStatusText(UpdaterServiceState state, bool isNSPRunning, bool isKeepAliveRunning);

// "Reinstall Haltech NSP…" is refused during a reset and any NSP session.
bool reinstallEnabled(bool isResetting, bool isAnyNSPSessionActive);

// "<version> (<build>)".
QString currentVersionText(const QString &version, const QString &build);
// The postponed-update notice wins over the tab's own last message.
std::optional<UpdateStatusRow> updateStatusRow(const std::optional<QString> &deferredNotice,
                                               const std::optional<QString> &updateStatusMessage,
                                               bool hasDeferredInstall, bool isAnyNSPSessionActive);
// The web site's address without its scheme ("www.example.com/support/").
QString websiteTitle(const QString &address);

} // namespace SettingsRules
