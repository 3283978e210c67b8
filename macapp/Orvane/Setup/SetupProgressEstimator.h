#pragma once
// What the user sees of a whole setup run: one overall fraction, the seconds
// left, a sentence for the time left and the status of each phase. Every
// step is weighed by a fixed expected duration (the .NET installation alone
// is more than half of the run), not counted. Pure functions of their
// arguments; the current time is one, so a fixed time gives a fixed picture.

#include "Setup/SetupStepModel.h"

#include <QDateTime>
#include <QList>
#include <QString>

namespace SetupProgressEstimator {

struct OverallProgress {
    double fraction = 0;          // 0 to 1
    double remainingSeconds = 0;  // 0 or more
    bool operator==(const OverallProgress &) const = default;
};

// The seconds a step is expected to take.
double expectedSeconds(SetupStepID id);
// The sum over all nine steps: 900.
double totalExpectedSeconds();

// Completed steps count whole, running ones by their progress or, without
// one, by the time since they started (at most 90% of their expected time);
// failed and pending steps count nothing.
OverallProgress overallProgress(const QList<SetupStepProgress> &steps, const QDateTime &now);

// The three phases in the order download, install, prepareMac, each by the
// phase rule of the step model. Each step id at most once in `steps`.
QList<SetupPhaseProgress> phaseProgress(const QList<SetupStepProgress> &steps);

// "Less than a minute left", "About 1 minute left" or "About <m> minutes
// left". A number that is not finite reads as no time left.
QString formattedRemainingTime(double seconds);

} // namespace SetupProgressEstimator
