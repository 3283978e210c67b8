/*
 * Turns stored numbers into step and phase ids, names the steps, and reduces a step list to one
 * status per phase. The grouping of steps into phases is the link between the two halves: the
 * phase rule looks up just the steps that grouping names and ignores the rest of the list. No
 * state is held between calls.
 */
#include "Setup/SetupStepModel.h"

#include "Foundation/DesktopTexts.h"

#include <QHash>

namespace SetupStepIDs {

std::optional<SetupStepID> fromRawValue(int rawValue)
{
    // The cast itself checks nothing, so the bounds must match the enum's unbroken range: 0 and 10
    // give no value. A new step needs the upper bound raised.
    if (rawValue < 1 || rawValue > 9)
        return std::nullopt;
    return static_cast<SetupStepID>(rawValue);
}

QString title(SetupStepID id)
{
    switch (id) {
    case SetupStepID::initializePrefix: return QStringLiteral("Prepare Haltech workspace");
    case SetupStepID::downloadAndExtract: return QStringLiteral("Download Haltech software");
    case SetupStepID::installDotNet48: return QStringLiteral("Install .NET Framework 4.8");
    case SetupStepID::installNSP: return QStringLiteral("Install Haltech NSP");
    case SetupStepID::installUpdater: return QStringLiteral("Install Haltech Updater");
    case SetupStepID::enableLocalSignIn: return QStringLiteral("Configure updater sign-in");
    case SetupStepID::installDLV: return QStringLiteral("Install Datalog Viewer");
    case SetupStepID::installUSBShim: return QStringLiteral("Configure USB connection");
    case SetupStepID::configureFontsAndDisplay: return DesktopTexts::kDisplayStepTitle;
    }
    return {};
}

} // namespace SetupStepIDs

namespace SetupPhaseIDs {

std::optional<SetupPhaseID> fromRawValue(int rawValue)
{
    if (rawValue < 1 || rawValue > 3)
        return std::nullopt;
    return static_cast<SetupPhaseID>(rawValue);
}

QList<SetupStepID> stepIDs(SetupPhaseID id)
{
    // Step 6 belongs to the last phase although step 7 belongs to the second, so a phase cannot be
    // derived from a range of step numbers.
    switch (id) {
    case SetupPhaseID::download:
        return {SetupStepID::initializePrefix, SetupStepID::downloadAndExtract};
    case SetupPhaseID::install:
        return {SetupStepID::installDotNet48, SetupStepID::installNSP, SetupStepID::installUpdater,
                SetupStepID::installDLV};
    case SetupPhaseID::prepareMac:
        return {SetupStepID::enableLocalSignIn, SetupStepID::installUSBShim, SetupStepID::configureFontsAndDisplay};
    }
    return {};
}

} // namespace SetupPhaseIDs

namespace SetupPhaseRule {

SetupPhaseStatus statusOf(SetupPhaseID phase, const QList<SetupStepProgress> &steps)
{
    // A repeated id would overwrite the earlier entry.
    QHash<SetupStepID, SetupStepStatus> byStep;
    for (const SetupStepProgress &step : steps)
        byStep.insert(step.id, step.status);

    // Collected in the phase's order, not the caller's, so that order decides which failure or
    // running step is found first. Steps missing from the list are passed over.
    QList<SetupStepStatus> statuses;
    for (SetupStepID id : SetupPhaseIDs::stepIDs(phase)) {
        const auto it = byStep.constFind(id);
        if (it != byStep.constEnd())
            statuses.append(*it);
    }

    // Failures are searched through the whole phase before any running step: with installNSP
    // running and installUpdater failed, the phase shows the updater's message.
    for (const SetupStepStatus &s : statuses) {
        if (const auto *failed = std::get_if<SetupStepStatus::Failed>(&s.value))
            return SetupPhaseStatus::failed(failed->message);
    }
    for (const SetupStepStatus &s : statuses) {
        if (const auto *running = std::get_if<SetupStepStatus::Running>(&s.value))
            return SetupPhaseStatus::running(running->detail);
    }
    // std::all_of is true for an empty range, so without the first test a phase with no listed
    // steps would read as completed. One completed and one pending step give pending.
    const bool allCompleted = !statuses.isEmpty()
        && std::all_of(statuses.begin(), statuses.end(), [](const SetupStepStatus &s) { return s.isCompleted(); });
    return allCompleted ? SetupPhaseStatus::completed() : SetupPhaseStatus::pending();
}

} // namespace SetupPhaseRule
