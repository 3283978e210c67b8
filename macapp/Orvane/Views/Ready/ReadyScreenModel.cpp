/*
 * Connects the ready screen to the controller. state() copies the controller's properties into a
 * plain struct, view() passes that struct through the ReadyRules and Wi-Fi rules and returns one
 * map for QML, and the remaining methods answer button presses. Most presses read the state again
 * and test a guard before calling the controller, because it may have changed since the screen was
 * drawn. Properties and methods are named by strings, so a rename in the controller must be
 * repeated here by hand; the compiler will not notice a mismatch.
 */
#include "Views/Ready/ReadyScreenModel.h"

#include "Controller/AppErrorMapper.h"
#include "Views/Setup/ScreenSupport.h"
#include "Views/Setup/SetupRules.h"
#include "Views/Setup/SetupScreenModel.h"
#include "Views/WiFi/ECUWiFiGuideCopy.h"
#include "Views/WiFi/WiFiRules.h"

#include <QDesktopServices>

namespace {

// These names are what QML compares with. None shares the final return with a value outside the
// enum, so an unknown hint reads as no hint.
QString hintName(WiFiHint hint)
{
    switch (hint) {
    case WiFiHint::waitingForECU:
        return QStringLiteral("waitingForECU");
    case WiFiHint::blocked:
        return QStringLiteral("blocked");
    case WiFiHint::notOnNetwork:
        return QStringLiteral("notOnNetwork");
    case WiFiHint::none:
        break;
    }
    return QStringLiteral("none");
}

} // namespace

// openURL starts as the desktop's own URL opener. openLocalNetworkSettings goes through it and
// does nothing if it has been left empty.
ReadyScreenModel::ReadyScreenModel(QObject *parent)
    : ScreenModel(parent)
    , openURL([](const QUrl &url) { QDesktopServices::openUrl(url); })
{
}

// Builds a new snapshot at each call and caches nothing, so a guard that calls it sees the
// controller's present values, not those last drawn.
ReadyScreenState ReadyScreenModel::state() const
{
    using namespace ScreenSupport;
    const QObject *c = controller();
    ReadyScreenState s;
    s.isClosingNSP = flag("isClosingNSP");
    s.isStartingNSP = flag("isStartingNSP");
    s.isNSPRunning = flag("isNSPRunning");
    s.orphanNSPDetected = flag("orphanNSPDetected");
    s.closeTimedOut = flag("closeTimedOut");
    s.nspLaunchTimedOut = flag("nspLaunchTimedOut");
    s.canLaunchNSP = flag("canLaunchNSP");
    s.canOpenDatalogViewer = flag("canOpenDatalogViewer");
    // The configuration itself cannot travel in a QVariant (it has no empty
    // form), so the controller publishes the viewer's path on its own.
    s.hasDatalogViewer = optional<QString>(read(c, "datalogViewerWindowsPath")).has_value();
    s.isRepairingLocalAuth = flag("isRepairingLocalAuth");
    s.isAnyNSPSessionActive = flag("isAnyNSPSessionActive");
    s.canCheckHaltechDataNow = flag("canCheckHaltechDataNow");
    s.hasUpdaterTool = flag("hasUpdaterTool");
    // typed() may yield no value; the default state then stands in, so the rules always have a
    // state to examine. The same holds for the preparation and data states below.
    s.ecuState = typed<ECUConnectionState>(read(c, "ecuState")).value_or(ECUConnectionState{});
    s.nspVersion = optional<QString>(read(c, "nspVersion"));
    s.missingEngineComponents = read(c, "missingEngineComponents").toStringList();
    s.localAuthRepairErrorInfo = optional<AppErrorInfo>(read(c, "localAuthRepairErrorInfo"));
    s.launchErrorInfo = optional<AppErrorInfo>(read(c, "launchErrorInfo"));
    // The fallback is unknown, not the struct's own notInstalled. Neither is failed, so a value
    // that could not be read does not raise the updater card.
    s.updaterState = typed<UpdaterServiceState>(read(c, "updaterState")).value_or(UpdaterServiceState::unknown);
    s.firmwarePrewarmState = typed<FirmwarePrewarmState>(read(c, "firmwarePrewarmState")).value_or(FirmwarePrewarmState{});
    s.haltechDataState = typed<HaltechDataState>(read(c, "haltechDataState")).value_or(HaltechDataState{});
    return s;
}

// Read apart from state(), since ReadyScreenState has no Wi-Fi fields; without a value, a default
// status is used.
WiFiECUStatus ReadyScreenModel::wifiStatus() const
{
    return ScreenSupport::typed<WiFiECUStatus>(ScreenSupport::read(controller(), "wifiStatus"))
        .value_or(WiFiECUStatus{});
}

bool ReadyScreenModel::isCheckingWiFi() const
{
    return flag("isCheckingWiFi");
}

QVariantMap ReadyScreenModel::view() const
{
    // One snapshot and one time serve the whole ready part of the map, so the subtitle, launch
    // area and cards cannot contradict each other. The Wi-Fi values are read separately further
    // down.
    const ReadyScreenState s = state();
    const QDateTime now = ScreenSupport::clock()->wallNow();
    QVariantMap v;
    v[QStringLiteral("subtitle")] = ReadyRules::headerSubtitle(s);
    v[QStringLiteral("launchArea")] = ReadyRules::launchAreaName(ReadyRules::launchAreaState(s));
    // The closing and starting texts are filled in whatever the launch area is; launchArea says
    // which of them apply.
    v[QStringLiteral("closingTitle")] = ReadyRules::closingTitle(s.closeTimedOut);
    v[QStringLiteral("closingDetail")] = ReadyRules::kClosingDetail;
    v[QStringLiteral("closingNote")] = ReadyRules::kClosingTimedOutNote;
    v[QStringLiteral("closeTimedOut")] = s.closeTimedOut;
    v[QStringLiteral("startingTitle")] = ReadyRules::startingTitle(s.nspLaunchTimedOut);
    v[QStringLiteral("startingDetail")] = ReadyRules::startingDetail(s.nspLaunchTimedOut);
    v[QStringLiteral("startTimedOut")] = s.nspLaunchTimedOut;
    v[QStringLiteral("canLaunchNSP")] = s.canLaunchNSP;
    v[QStringLiteral("hasDatalogViewer")] = s.hasDatalogViewer;
    v[QStringLiteral("canOpenDatalogViewer")] = s.canOpenDatalogViewer;
    v[QStringLiteral("prewarmLine")] = ReadyRules::prewarmLineShown(s);
    v[QStringLiteral("prewarmText")] = ReadyRules::kPrewarmLine;

    const ReadyRules::ECURowStyle ecu = ReadyRules::ecuRowStyle(s.ecuState, increasedContrast());
    // An invalid QVariant reaches QML as undefined, so hint carries text only when a connected ECU
    // calls for it.
    v[QStringLiteral("ecu")] = QVariantMap{
        {QStringLiteral("symbol"), ecu.symbol},         {QStringLiteral("symbolColor"), ecu.symbolColor},
        {QStringLiteral("dotColor"), ecu.dotColor},     {QStringLiteral("text"), ecu.text},
        {QStringLiteral("valueColor"), ecu.valueColor}, {QStringLiteral("semibold"), ecu.semibold},
        {QStringLiteral("hint"), ecu.hintShown ? QVariant(ReadyRules::kECUHint) : QVariant()},
        {QStringLiteral("accessibleName"), QStringLiteral("ECU: ") + ecu.text},
    };

    v[QStringLiteral("missingFilesError")] =
        SetupScreenModel::errorOrNull(SetupRules::missingFilesError(s.missingEngineComponents));
    v[QStringLiteral("repairBox")] = ReadyRules::signInRepairBoxShown(s);
    // A stored repair error is passed on only when the card may show, so it stays hidden while a
    // new repair runs.
    v[QStringLiteral("repairError")] =
        ReadyRules::signInRepairCardShown(s) ? SetupScreenModel::errorOrNull(s.localAuthRepairErrorInfo) : QVariant();
    v[QStringLiteral("repairActionShown")] = ReadyRules::signInRepairAllowed(s);
    v[QStringLiteral("launchError")] = SetupScreenModel::errorOrNull(s.launchErrorInfo);
    // The error must be tested before it is dereferenced. An error can be shown without an action,
    // for instance one titled "Retry" while NSP cannot be launched.
    v[QStringLiteral("launchErrorActionShown")] =
        s.launchErrorInfo && ReadyRules::primaryLaunchErrorAction(*s.launchErrorInfo, s.canLaunchNSP) != LaunchErrorAction::none;
    v[QStringLiteral("updaterError")] =
        ReadyRules::updaterCardShown(s) ? QVariant(SetupScreenModel::errorMap(ReadyRules::updaterServiceError())) : QVariant();
    // The key is added only when there is a notice; QML reads a missing key as undefined.
    if (const auto notice = ReadyRules::prewarmNotice(s.firmwarePrewarmState))
        v[QStringLiteral("prewarmNotice")] = QVariantMap{{QStringLiteral("title"), notice->title},
                                                         {QStringLiteral("detail"), notice->detail},
                                                         {QStringLiteral("accentTitle"), notice->accentTitle}};

    const HaltechDataState &data = s.haltechDataState;
    const ReadyRules::DataRowLook look = ReadyRules::dataRowLook(data, s.hasUpdaterTool, now);
    // The note stays invalid unless one of the two note kinds applies, so an error card and a note
    // do not appear together.
    QVariant note;
    if (look.second == DataSecondLine::newerVersionNote)
        note = ReadyRules::kNewerVersionNote;
    else if (look.second == DataSecondLine::unavailableNote)
        note = ReadyRules::kDataUpdatesUnavailableNote;
    QVariantMap dataRow{
        {QStringLiteral("value"), look.value},
        {QStringLiteral("toneColor"), ReadyRules::toneColor(look.tone)},
        {QStringLiteral("busy"), look.busy},
        {QStringLiteral("buttonShown"), look.buttonTitle.has_value()},
        {QStringLiteral("buttonTitle"), look.buttonTitle.value_or(QString())},
        {QStringLiteral("canCheck"), s.canCheckHaltechDataNow},
        {QStringLiteral("note"), note},
        {QStringLiteral("accessibleName"), QStringLiteral("Haltech data: ") + look.value},
    };
    // Both tests matter. Without the updater tool the second line is unavailableNote even if the
    // data state is Error, and then no card is built.
    if (const auto *failed = data.as<HaltechDataState::Error>(); failed && look.second == DataSecondLine::errorCard)
        dataRow[QStringLiteral("error")] = SetupScreenModel::errorMap(AppErrorMapper::fromUpdaterError(failed->message));
    v[QStringLiteral("data")] = dataRow;

    const WiFiECUStatus wifi = wifiStatus();
    const bool checking = isCheckingWiFi();
    const ECUWiFiRowStyle row = WiFiRules::rowStyle(wifi, increasedContrast());
    // Used twice: for the settings link and for the button of the blocked hint.
    const bool settingsKnown = ECUWiFiGuideCopy::localNetworkSettingsURL().has_value();
    // The hint button depends on the hint. The blocked one needs a known settings address, as
    // openLocalNetworkSettings can do nothing without it; other hints except none show their
    // button regardless.
    v[QStringLiteral("wifi")] = QVariantMap{
        {QStringLiteral("symbol"), row.symbol},
        {QStringLiteral("iconColor"), row.iconColor},
        {QStringLiteral("dotColor"), row.dotColor},
        {QStringLiteral("valueText"), row.valueText},
        {QStringLiteral("valueColor"), row.valueColor},
        {QStringLiteral("semibold"), row.semibold},
        {QStringLiteral("hint"), hintName(row.hint)},
        {QStringLiteral("hintText"), row.hintText},
        {QStringLiteral("hintColor"), row.hintColor},
        {QStringLiteral("hintButtonTitle"), row.hintButtonTitle},
        {QStringLiteral("hintButtonShown"), row.hint != WiFiHint::none && (row.hint != WiFiHint::blocked || settingsKnown)},
        {QStringLiteral("checking"), checking},
        {QStringLiteral("checkTextColor"), WiFiRules::checkButtonTextColor(checking, increasedContrast())},
        {QStringLiteral("checkFill"), WiFiRules::checkButtonFill(checking)},
        {QStringLiteral("accessibleName"), WiFiRules::accessibleLabel(wifi)},
    };
    v[QStringLiteral("showGuide")] = flag("showWiFiGuideSheet");
    v[QStringLiteral("settingsLinkShown")] = settingsKnown;
    // The guide's steps are sent whether or not the guide is open; showGuide alone tells its
    // visibility.
    QVariantList steps;
    for (const ECUWiFiGuideCopy::Step &step : ECUWiFiGuideCopy::steps())
        steps.append(QVariantMap{{QStringLiteral("number"), step.number},
                                 {QStringLiteral("title"), step.title},
                                 {QStringLiteral("detail"), step.detail}});
    v[QStringLiteral("guideSteps")] = steps;
    return v;
}

// Acts only while the launch area is the orphan one, so a press that arrives after closing has
// begun is ignored. closeOrphan has the same guard.
void ReadyScreenModel::useOrphan()
{
    if (ReadyRules::launchAreaState(state()) == LaunchAreaState::orphan)
        ScreenSupport::call(controller(), "adoptOrphanNSP");
}

void ReadyScreenModel::closeOrphan()
{
    if (ReadyRules::launchAreaState(state()) == LaunchAreaState::orphan)
        ScreenSupport::call(controller(), "closeOrphanNSP");
}

void ReadyScreenModel::keepWaitingForClose()
{
    const ReadyScreenState s = state();
    // The choice belongs to a close that has run out of time, so both flags must still hold; if
    // NSP has closed meanwhile, the press does nothing. stopUpdateAndClose tests the same pair.
    if (s.isClosingNSP && s.closeTimedOut)
        ScreenSupport::call(controller(), "keepWaitingForNSPClose");
}

void ReadyScreenModel::stopUpdateAndClose()
{
    const ReadyScreenState s = state();
    if (s.isClosingNSP && s.closeTimedOut)
        ScreenSupport::call(controller(), "stopHaltechUpdateAndClose");
}

void ReadyScreenModel::forceQuit()
{
    // Written only when not already set, so observers hear of it once.
    if (!flag("showForceQuitConfirmation"))
        ScreenSupport::write(controller(), "showForceQuitConfirmation", true);
}

void ReadyScreenModel::keepWaitingForWindow()
{
    // The start may have finished, or NSP may have exited, since the button was drawn; either
    // makes the guard fail.
    if (ReadyRules::keepWaitingForWindowAllowed(state()))
        ScreenSupport::call(controller(), "keepWaitingForNSPWindow");
}

void ReadyScreenModel::closeAndRetry()
{
    const ReadyScreenState s = state();
    // Restarting is limited to a start that has timed out, so one still within its time is not
    // interrupted.
    if (s.isStartingNSP && s.nspLaunchTimedOut)
        ScreenSupport::call(controller(), "closeAndRetryNSPStart");
}

void ReadyScreenModel::closeNSP()
{
    // Only a close already under way blocks this. NSP need not be running, so a start can be
    // stopped too.
    if (ReadyRules::closeAllowed(state()))
        ScreenSupport::call(controller(), "stopSession");
}

void ReadyScreenModel::openNSP()
{
    if (state().canLaunchNSP)
        ScreenSupport::call(controller(), "openNSP");
}

void ReadyScreenModel::openDatalogViewer()
{
    const ReadyScreenState s = state();
    // Having a viewer and being able to open it are separate facts, and both are required.
    if (s.hasDatalogViewer && s.canOpenDatalogViewer)
        ScreenSupport::call(controller(), "openDatalogViewer");
}

void ReadyScreenModel::skipPrewarm()
{
    // Once the preparation has ended there is nothing to cancel, so a late press is dropped.
    if (ReadyRules::skipPrewarmAllowed(state().firmwarePrewarmState))
        ScreenSupport::call(controller(), "cancelFirmwarePrewarm");
}

void ReadyScreenModel::showLogs()
{
    // Unguarded, like createSupportFile: logs and a support file can be asked for in any state.
    ScreenSupport::call(controller(), "showLogsInFinder");
}

void ReadyScreenModel::createSupportFile()
{
    ScreenSupport::call(controller(), "createSupportFile");
}

void ReadyScreenModel::retrySignInRepair()
{
    // The same rule feeds repairActionShown, so the visible button and the press agree on when a
    // repair may begin.
    if (ReadyRules::signInRepairAllowed(state()))
        ScreenSupport::call(controller(), "retryLocalAuthRepair");
}

void ReadyScreenModel::launchErrorPrimary()
{
    const ReadyScreenState s = state();
    if (!s.launchErrorInfo)
        return;
    // The action is worked out again from the present state, by the rule that decided whether the
    // button shows. If NSP can no longer be launched, "Retry" gives none and nothing happens.
    switch (ReadyRules::primaryLaunchErrorAction(*s.launchErrorInfo, s.canLaunchNSP)) {
    case LaunchErrorAction::reinstall:
        ScreenSupport::call(controller(), "requestResetWindowsEnvironment");
        break;
    case LaunchErrorAction::retry:
        ScreenSupport::call(controller(), "openNSP");
        break;
    case LaunchErrorAction::none:
        break;
    }
}

void ReadyScreenModel::retryUpdater()
{
    if (state().isNSPRunning)
        ScreenSupport::call(controller(), "retryUpdaterService");
}

void ReadyScreenModel::dismissPrewarmNotice()
{
    // A notice is dismissed by replacing the whole state with a default one. Doing that during a
    // running preparation would lose its Running state, hence the guard.
    if (ReadyRules::dismissPrewarmNoticeAllowed(state().firmwarePrewarmState))
        ScreenSupport::write(controller(), "firmwarePrewarmState", QVariant::fromValue(FirmwarePrewarmState{}));
}

void ReadyScreenModel::checkData()
{
    if (state().canCheckHaltechDataNow)
        ScreenSupport::call(controller(), "checkHaltechDataNow");
}

void ReadyScreenModel::checkWiFi()
{
    // A check in progress blocks another, so repeated presses do not start overlapping checks.
    if (!isCheckingWiFi())
        ScreenSupport::call(controller(), "checkECUWiFiNow");
}

void ReadyScreenModel::openLocalNetworkSettings()
{
    // The address is optional and is tested before it is dereferenced; with no address known, the
    // press has no effect.
    if (const auto url = ECUWiFiGuideCopy::localNetworkSettingsURL(); url && openURL)
        openURL(*url);
}

void ReadyScreenModel::showGuide()
{
    // As with forceQuit, the flag is written only when it would change. closeGuide mirrors this,
    // so closing a guide that is already closed writes nothing.
    if (!flag("showWiFiGuideSheet"))
        ScreenSupport::write(controller(), "showWiFiGuideSheet", true);
}

void ReadyScreenModel::closeGuide()
{
    if (flag("showWiFiGuideSheet"))
        ScreenSupport::write(controller(), "showWiFiGuideSheet", false);
}
