/*
 * Turns a snapshot of the controller's state into the ready screen's texts, colours, visible parts
 * and permitted actions. The functions keep no state and change nothing, so the same snapshot
 * gives the same answer when the screen is drawn and when a button is pressed. Several flags can
 * be set at once, so the order of the tests decides which one wins. launchAreaState settles that
 * order for the launch area, and dataRowLook gathers the smaller data rules into one row.
 */
#include "Views/Ready/ReadyRules.h"

#include "Views/BrandTheme.h"

namespace ReadyRules {

QString headerSubtitle(const ReadyScreenState &state)
{
    // Closing is tested before starting, and starting before running, because the flags can
    // overlap: NSP may already be running while its start is still being waited for.
    if (state.isClosingNSP)
        return QStringLiteral("Waiting for Haltech NSP to close.");
    if (state.isStartingNSP)
        return QStringLiteral("Opening Haltech NSP…");
    if (state.isNSPRunning) {
        // Only a connected ECU adds its text to the subtitle; in its other states the subtitle
        // just says that NSP is open.
        if (std::holds_alternative<ECUConnectionState::Connected>(state.ecuState.value))
            return QStringLiteral("Haltech NSP is open · ") + state.ecuState.displayText();
        return QStringLiteral("Haltech NSP is open.");
    }
    // An empty version counts as none, which avoids a gap of two spaces in the sentence.
    if (state.nspVersion && !state.nspVersion->isEmpty())
        return QStringLiteral("Haltech NSP ") + *state.nspVersion + QStringLiteral(" is ready.");
    return QStringLiteral("Haltech NSP is ready.");
}

LaunchAreaState launchAreaState(const ReadyScreenState &state)
{
    // An orphan outranks starting and running but gives way to closing, so once a close has begun
    // the area shows its progress instead of the orphan choices.
    if (state.orphanNSPDetected && !state.isClosingNSP)
        return LaunchAreaState::orphan;
    if (state.isClosingNSP)
        return LaunchAreaState::closing;
    if (state.isStartingNSP)
        return LaunchAreaState::starting;
    if (state.isNSPRunning)
        return LaunchAreaState::running;
    return LaunchAreaState::idle;
}

QString launchAreaName(LaunchAreaState state)
{
    switch (state) {
    case LaunchAreaState::orphan:
        return QStringLiteral("orphan");
    case LaunchAreaState::closing:
        return QStringLiteral("closing");
    case LaunchAreaState::starting:
        return QStringLiteral("starting");
    case LaunchAreaState::running:
        return QStringLiteral("running");
    case LaunchAreaState::idle:
        break;
    }
    // Idle leaves the switch by its break, so this return serves it and gives a name for a value
    // outside the enum too. With no default case, a compiler can warn when a new state is not
    // handled.
    return QStringLiteral("idle");
}

QString closingTitle(bool closeTimedOut)
{
    return closeTimedOut ? QStringLiteral("Haltech NSP is still open.")
                         : QStringLiteral("Waiting for Haltech NSP to close…");
}

QString startingTitle(bool timedOut)
{
    return timedOut ? QStringLiteral("Haltech NSP hasn't opened yet.") : QStringLiteral("Starting Haltech NSP…");
}

QString startingDetail(bool timedOut)
{
    return timedOut ? QStringLiteral("It may be open on another desktop. Keep waiting, or close it and try again.")
                    : QStringLiteral("The first launch after a restart can take up to a minute.");
}

bool prewarmLineShown(const ReadyScreenState &state)
{
    // Asking launchAreaState, and not isNSPRunning alone, also hides the line while an orphan, a
    // start or a close occupies the area.
    return launchAreaState(state) == LaunchAreaState::idle
           && state.firmwarePrewarmState.is<FirmwarePrewarmState::Running>();
}

LaunchErrorAction primaryLaunchErrorAction(const AppErrorInfo &error, bool canLaunchNSP)
{
    if (!error.primaryActionTitle)
        return LaunchErrorAction::none;
    // The action is recognised by the exact title, including the single "…" character, so a title
    // reworded where the error is built must be changed here too or its button gets no action.
    if (*error.primaryActionTitle == QStringLiteral("Reinstall Haltech NSP…"))
        return LaunchErrorAction::reinstall;
    if (*error.primaryActionTitle == QLatin1String("Retry") && canLaunchNSP)
        return LaunchErrorAction::retry;
    return LaunchErrorAction::none;
}

bool signInRepairBoxShown(const ReadyScreenState &state)
{
    return state.isRepairingLocalAuth;
}

bool signInRepairCardShown(const ReadyScreenState &state)
{
    // The card waits while a repair runs, even if an earlier error is still stored, so the box and
    // the card are never both shown.
    return !state.isRepairingLocalAuth && state.localAuthRepairErrorInfo.has_value();
}

bool signInRepairAllowed(const ReadyScreenState &state)
{
    // The running repair blocks a second one, and an active NSP session blocks it as well.
    return !state.isRepairingLocalAuth && !state.isAnyNSPSessionActive;
}

bool updaterCardShown(const ReadyScreenState &state)
{
    // A failed updater is reported only while NSP runs, the same condition retryUpdater tests
    // before it acts.
    return state.isNSPRunning && state.updaterState == UpdaterServiceState::failed;
}

AppErrorInfo updaterServiceError()
{
    return {QStringLiteral("Haltech Updater service didn't start"),
            QStringLiteral("Firmware and base-map checks need the Haltech Updater service running. You can retry "
                           "starting it without closing NSP."),
            QStringLiteral("NexusUpdaterAWS did not reach RUNNING state after launch."), QStringLiteral("Retry Updater")};
}

std::optional<PrewarmNotice> prewarmNotice(const FirmwarePrewarmState &state)
{
    // Only a stalled or failed preparation gives a notice; the others return nullopt. The last
    // field accents the title for a stall but not for a failure.
    if (state.is<FirmwarePrewarmState::Stalled>())
        return PrewarmNotice{QStringLiteral("Firmware library preparation paused early"), state.detailText(), true};
    if (state.is<FirmwarePrewarmState::Failed>())
        return PrewarmNotice{QStringLiteral("Firmware library preparation skipped"), state.detailText(), false};
    return std::nullopt;
}

bool keepWaitingForWindowAllowed(const ReadyScreenState &state)
{
    // Both flags are needed: the start is still being waited for, and NSP itself is already
    // running.
    return state.isStartingNSP && state.isNSPRunning;
}

bool closeAllowed(const ReadyScreenState &state)
{
    return !state.isClosingNSP;
}

bool skipPrewarmAllowed(const FirmwarePrewarmState &state)
{
    return state.is<FirmwarePrewarmState::Running>();
}

bool dismissPrewarmNoticeAllowed(const FirmwarePrewarmState &state)
{
    // Dismissing overwrites the controller's preparation state, so it is refused while that state
    // says Running.
    return !state.is<FirmwarePrewarmState::Running>();
}

QColor toneColor(StatusTone tone)
{
    switch (tone) {
    case StatusTone::positive:
        return BrandColor::positive();
    case StatusTone::neutral:
        return BrandColor::accent();
    case StatusTone::muted:
        return BrandColor::textMuted();
    case StatusTone::warning:
        return BrandColor::warning();
    case StatusTone::error:
        break;
    }
    // Error shares this return with a value outside the enum, so an unknown tone shows as an
    // error.
    return BrandColor::error();
}

StatusTone haltechDataTone(const HaltechDataState &state)
{
    using S = HaltechDataState;
    if (state.is<S::UpToDate>())
        return StatusTone::positive;
    if (state.is<S::Error>())
        return StatusTone::error;
    if (state.is<S::Checking>() || state.is<S::Downloading>() || state.is<S::UpdatesAvailable>()
        || state.is<S::StartingService>())
        return StatusTone::neutral;
    // States not named above fall through to muted, so a new state needs its own test to get
    // another tone.
    return StatusTone::muted;
}

QString dataButtonTitle(const HaltechDataState &state)
{
    // Support updates alone decide the button: with only newer software available it stays "Check
    // Now", because that case is covered by the note from dataSecondLine. With both, the row has
    // "Get Updates" and the note.
    if (const auto *available = state.as<HaltechDataState::UpdatesAvailable>())
        return available->support ? QStringLiteral("Get Updates") : QStringLiteral("Check Now");
    if (state.is<HaltechDataState::Error>())
        return QStringLiteral("Try Again");
    return QStringLiteral("Check Now");
}

DataSecondLine dataSecondLine(const HaltechDataState &state)
{
    if (const auto *available = state.as<HaltechDataState::UpdatesAvailable>())
        return available->software ? DataSecondLine::newerVersionNote : DataSecondLine::none;
    if (state.is<HaltechDataState::Error>())
        return DataSecondLine::errorCard;
    return DataSecondLine::none;
}

DataRowLook dataRowLook(const HaltechDataState &state, bool hasUpdaterTool, const QDateTime &now)
{
    // Returning before the state is read keeps an Error state from showing its card when no
    // updater tool exists.
    if (!hasUpdaterTool)
        return {kDataUpdatesUnavailable, StatusTone::neutral, false, std::nullopt, DataSecondLine::unavailableNote};
    return {state.displayText(now), haltechDataTone(state), state.isBusy(), dataButtonTitle(state),
            dataSecondLine(state)};
}

ECURowStyle ecuRowStyle(const ECUConnectionState &state, bool increasedContrast)
{
    const QColor muted = BrandColor::mutedText(increasedContrast);
    // These values stand for states not handled below, and each branch overrides only what
    // differs. The initialisers follow the field order of ECURowStyle, so reordering its fields
    // would mix up the colours.
    ECURowStyle style{QStringLiteral("cable.connector"), muted, BrandColor::textMuted(), state.displayText(),
                      BrandColor::whiteLevel(0.86), false, false};
    if (const auto *connected = std::get_if<ECUConnectionState::Connected>(&state.value)) {
        style.symbol = connected->transport == ECUTransport::wifi ? QStringLiteral("wifi") : QStringLiteral("cable.connector");
        style.symbolColor = BrandColor::positive();
        style.dotColor = BrandColor::positive();
        style.valueColor = BrandColor::textPrimary();
        style.semibold = true;
        style.hintShown = true;
    } else if (std::holds_alternative<ECUConnectionState::Busy>(state.value)) {
        style.dotColor = BrandColor::warning();
        style.valueColor = BrandColor::warning();
    } else if (std::holds_alternative<ECUConnectionState::Error>(state.value)) {
        style.dotColor = BrandColor::error();
        style.valueColor = BrandColor::error();
    } else if (std::holds_alternative<ECUConnectionState::NSPClosed>(state.value)) {
        // A closed NSP changes only the text colour; symbol and dot keep their starting values.
        style.valueColor = muted;
    }
    return style;
}

} // namespace ReadyRules
