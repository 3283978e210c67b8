#pragma once
// The rules behind the ready screen: its subtitle, which notice cards show,
// the launch area's state, the launch error's action, the guards its buttons
// test at the press, the tones and looks of the ECU and data rows. Plain
// functions of the controller's state, tested without a window.

#include "Controller/AppErrorInfo.h"
#include "Foundation/UpdaterServiceState.h"
#include "Foundation/DesktopTexts.h"
#include "Session/ECUConnectionState.h"
#include "Updates/FirmwarePrewarmState.h"
#include "Updates/HaltechDataState.h"

#include <QColor>
#include <QString>
#include <QStringList>

#include <optional>

// What the ready screen reads of the controller.
struct ReadyScreenState {
    bool isClosingNSP = false;
    bool isStartingNSP = false;
    bool isNSPRunning = false;
    bool orphanNSPDetected = false;
    bool closeTimedOut = false;
    bool nspLaunchTimedOut = false;
    bool canLaunchNSP = false;
    bool canOpenDatalogViewer = false;
    bool hasDatalogViewer = false;
    bool isRepairingLocalAuth = false;
    bool isAnyNSPSessionActive = false;
    bool canCheckHaltechDataNow = false;
    // The installation carries the maker's updater tool.
    bool hasUpdaterTool = true;
    ECUConnectionState ecuState;
    std::optional<QString> nspVersion;
    QStringList missingEngineComponents;
    std::optional<AppErrorInfo> localAuthRepairErrorInfo;
    std::optional<AppErrorInfo> launchErrorInfo;
    UpdaterServiceState updaterState = UpdaterServiceState::notInstalled;
    FirmwarePrewarmState firmwarePrewarmState;
    HaltechDataState haltechDataState;
};

enum class LaunchAreaState { orphan, closing, starting, running, idle };
enum class LaunchErrorAction { none, reinstall, retry };
enum class StatusTone { positive, neutral, muted, warning, error };
enum class DataSecondLine { none, newerVersionNote, errorCard, unavailableNote };

namespace ReadyRules {

QString headerSubtitle(const ReadyScreenState &state);
LaunchAreaState launchAreaState(const ReadyScreenState &state);
// "orphan", "closing", "starting", "running", "idle".
QString launchAreaName(LaunchAreaState state);

QString closingTitle(bool closeTimedOut);
inline const QString kClosingDetail = QStringLiteral("If NSP asks to save your map, answer it in the NSP window.");
inline const QString kClosingTimedOutNote =
    QStringLiteral("If NSP says updates are in progress, Stop Haltech Update ends the check so NSP can close.");
QString startingTitle(bool timedOut);
QString startingDetail(bool timedOut);
inline const QString kPrewarmLine = QStringLiteral(
    "Getting New Map ready (first run only, about 5 min). You can open NSP now; it'll finish this itself.");
bool prewarmLineShown(const ReadyScreenState &state);

// The launch error card's primary action by its title; "Retry" only while NSP can be opened.
LaunchErrorAction primaryLaunchErrorAction(const AppErrorInfo &error, bool canLaunchNSP);

// Notice cards.
bool signInRepairBoxShown(const ReadyScreenState &state);
bool signInRepairCardShown(const ReadyScreenState &state);
bool signInRepairAllowed(const ReadyScreenState &state);
bool updaterCardShown(const ReadyScreenState &state);
AppErrorInfo updaterServiceError();
struct PrewarmNotice {
    QString title;
    QString detail;
    bool accentTitle = false;
    bool operator==(const PrewarmNotice &) const = default;
};
std::optional<PrewarmNotice> prewarmNotice(const FirmwarePrewarmState &state);

// Guards tested at the press.
bool keepWaitingForWindowAllowed(const ReadyScreenState &state);
bool closeAllowed(const ReadyScreenState &state);
bool skipPrewarmAllowed(const FirmwarePrewarmState &state);
bool dismissPrewarmNoticeAllowed(const FirmwarePrewarmState &state);

// Rows.
QColor toneColor(StatusTone tone);
StatusTone haltechDataTone(const HaltechDataState &state);
QString dataButtonTitle(const HaltechDataState &state);
DataSecondLine dataSecondLine(const HaltechDataState &state);
inline const QString kNewerVersionNote =
    QStringLiteral("A newer version of Haltech NSP is out. In-app upgrades are coming soon.");

// The whole data row. Without the updater tool no check can run, so the row
// says so in a neutral tone, with no button and no error card, whatever the
// data state.
struct DataRowLook {
    QString value;
    StatusTone tone = StatusTone::muted;
    bool busy = false;
    // The check button, with its title when shown.
    std::optional<QString> buttonTitle;
    DataSecondLine second = DataSecondLine::none;
    bool operator==(const DataRowLook &) const = default;
};
DataRowLook dataRowLook(const HaltechDataState &state, bool hasUpdaterTool, const QDateTime &now);
inline const QString kDataUpdatesUnavailable = QStringLiteral("Not available");
inline const QString kDataUpdatesUnavailableNote = QStringLiteral(
    "Haltech data updates are not available in this build: it does not include Haltech's updater tool.");

struct ECURowStyle {
    QString symbol;
    QColor symbolColor;
    QColor dotColor;
    QString text;
    QColor valueColor;
    bool semibold = false;
    bool hintShown = false;
    bool operator==(const ECURowStyle &) const = default;
};
ECURowStyle ecuRowStyle(const ECUConnectionState &state, bool increasedContrast);
inline const QString kECUHint = DesktopTexts::kECUConnectedHint;

} // namespace ReadyRules
