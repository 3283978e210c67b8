/*
 * Adds up the finished share of a fixed table of expected seconds; the overall fraction and the
 * seconds left both follow from that one sum. The seconds left are in the form the wording
 * function takes, which rounds them to whole minutes. Phase status goes a separate way, through
 * the rule of the step model, and uses no weights. Nothing is kept between calls, so their order
 * is free.
 */
#include "Setup/SetupProgressEstimator.h"

#include <algorithm>
#include <cmath>

namespace SetupProgressEstimator {

namespace {

// A step without a progress value never counts more than this share of its
// expected time, however long it runs.
constexpr double kUnmeasuredStepCap = 0.9;

} // namespace

double expectedSeconds(SetupStepID id)
{
    switch (id) {
    case SetupStepID::initializePrefix:
        return 25;
    case SetupStepID::downloadAndExtract:
        return 110;
    case SetupStepID::installDotNet48:
        return 540;
    case SetupStepID::installNSP:
        return 90;
    case SetupStepID::installUpdater:
        return 45;
    case SetupStepID::enableLocalSignIn:
        return 20;
    case SetupStepID::installDLV:
        return 45;
    case SetupStepID::installUSBShim:
        return 10;
    case SetupStepID::configureFontsAndDisplay:
        return 15;
    }
    // Reached only by a value outside the enum, which then weighs nothing.
    return 0;
}

double totalExpectedSeconds()
{
    double total = 0;
    for (SetupStepID id : SetupStepIDs::allCases)
        total += expectedSeconds(id);
    return total;
}

OverallProgress overallProgress(const QList<SetupStepProgress> &steps, const QDateTime &now)
{
    const double total = totalExpectedSeconds();
    // Guards the division at the end; written as a negation so that NaN would be caught too.
    if (!(total > 0))
        return {};

    double counted = 0;
    for (const SetupStepProgress &step : steps) {
        const double expected = expectedSeconds(step.id);
        if (step.status.isCompleted()) {
            counted += expected;
        } else if (const auto *running = std::get_if<SetupStepStatus::Running>(&step.status.value)) {
            if (running->progress) {
                counted += expected * std::clamp(*running->progress, 0.0, 1.0);
            } else if (expected > 0) {
                // A start time later than now gives a negative difference, held at 0. A 45-second
                // step counts 30 after 30 seconds, but stays at 40.5 from then on once it passes
                // that.
                const double elapsed = std::max(0.0, running->startedAt.msecsTo(now) / 1000.0);
                counted += expected * std::min(elapsed / expected, kUnmeasuredStepCap);
            }
        }
    }
    // The total covers steps absent from the list too, so a partial list cannot reach 1. A step
    // listed twice counts twice; the clamps keep both results in range.
    return {std::clamp(counted / total, 0.0, 1.0), std::max(0.0, total - counted)};
}

QList<SetupPhaseProgress> phaseProgress(const QList<SetupStepProgress> &steps)
{
    QList<SetupPhaseProgress> phases;
    for (SetupPhaseID phase : SetupPhaseIDs::allCases)
        phases.append({phase, SetupPhaseRule::statusOf(phase, steps)});
    return phases;
}

QString formattedRemainingTime(double seconds)
{
    if (!std::isfinite(seconds))
        seconds = 0;
    // std::round takes halves away from zero.
    const double wholeSeconds = std::round(seconds);
    // Negative values end here as well. From 45 on, minutes are rounded: 89 seconds give 1 minute,
    // 90 give 2.
    if (wholeSeconds <= 44)
        return QStringLiteral("Less than a minute left");
    const double minutes = std::round(wholeSeconds / 60);
    if (minutes <= 1)
        return QStringLiteral("About 1 minute left");
    return QStringLiteral("About %1 minutes left").arg(static_cast<qint64>(minutes));
}

} // namespace SetupProgressEstimator
