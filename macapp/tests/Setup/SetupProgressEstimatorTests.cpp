/*
 * Checks how a list of step statuses turns into an overall fraction, a remaining time with its
 * sentence, and the status of the three phases. Small builders make statuses relative to the fixed
 * kNow, run() pads them to a full nine-step list, and the tests walk tables of such lists. Steps
 * weigh by their expected seconds out of 900, so a table row gives only the seconds counted, and
 * the checks derive both fraction and remainder from it. The statuses and the estimator call must
 * use the same kNow, otherwise elapsed times would not be fixed.
 */
#include "Setup/SetupProgressEstimator.h"

#include <QTimeZone>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

namespace Estimator = SetupProgressEstimator;
using ID = SetupStepID;

const QDateTime kNow = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);

// A skipped step carries no elapsed time, a performed one 12.5 s. The tables count both at full
// expected weight, so the measured time must not influence the result.
SetupStepStatus done(bool skipped = false)
{
    return SetupStepStatus::completed(skipped, skipped ? std::nullopt : std::optional<double>(12.5));
}

// Leaves progress empty, so only the elapsed time can drive the estimate. Negative seconds put the
// start in the future: -120 starts the step two minutes after kNow.
SetupStepStatus runningFor(double seconds, QString detail = QStringLiteral("Working\u2026"))
{
    return SetupStepStatus::running(std::move(detail), std::nullopt, kNow.addMSecs(qint64(-seconds * 1000)));
}

SetupStepStatus runningAt(double progress)
{
    // Starting at kNow makes the elapsed time zero, so whatever this step counts comes from its
    // progress alone.
    return SetupStepStatus::running(QStringLiteral("Downloading"), progress, kNow);
}

// The nine steps with the given statuses for the first ones, the rest pending.
QList<SetupStepProgress> run(const QList<SetupStepStatus> &leading)
{
    QList<SetupStepProgress> steps;
    for (SetupStepID id : SetupStepIDs::allCases) {
        // The size before the append is this step's position, so leading[0] goes to the first step
        // of allCases. Entries of leading beyond the last step would be ignored.
        const int index = int(steps.size());
        steps.append({id, index < leading.size() ? leading[index] : SetupStepStatus::pending()});
    }
    return steps;
}

TEST(SetupProgressEstimator, ExpectedDurationsAddUpToFifteenMinutes)
{
    // The sums in the tables below are written out by hand against this total and the single
    // weights, so a changed expected time means recalculating them.
    EXPECT_DOUBLE_EQ(Estimator::totalExpectedSeconds(), 900);
    EXPECT_DOUBLE_EQ(Estimator::expectedSeconds(ID::installDotNet48), 540);
    EXPECT_DOUBLE_EQ(Estimator::expectedSeconds(ID::installUSBShim), 10);
}

struct OverallCase {
    const char *story;
    QList<SetupStepProgress> steps;
    double countedSeconds;
};

TEST(SetupProgressEstimator, OverallProgressWeighsStepsByExpectedTime)
{
    // The weights used are 25 s for initializePrefix, 110 s for downloadAndExtract, 540 s for
    // installDotNet48 and 45 s for installDLV. Without progress a running step counts its elapsed
    // time up to 90% of its weight: .NET counts 54 after 54 s, but stops at 486 after 600 s, so it
    // does not look finished while it still runs. Known progress is clamped to 0..1 and
    // multiplied: 0.5 of the download gives 55, 1.7 gives 110. Steps absent from the list count
    // nothing, yet the total stays 900.
    const QList<OverallCase> cases = {
        {"nothing reported yet", {}, 0},
        {"every step pending", run({}), 0},
        {"all nine completed, some skipped",
         run({done(true), done(), done(true), done(), done(), done(true), done(), done(), done()}), 900},
        {".NET running without progress for 600 s counts at most 90%", run({done(), done(), runningFor(600)}),
         25 + 110 + 540 * 0.9},
        {".NET running without progress for 54 s counts its share", run({done(), done(), runningFor(54)}),
         25 + 110 + 54},
        {"download at half its progress", run({done(), runningAt(0.5)}), 25 + 55},
        {"a progress above 1 is clamped", run({done(), runningAt(1.7)}), 25 + 110},
        {"a progress below 0 is clamped", run({done(), runningAt(-0.3)}), 25},
        {"a start time in the future counts nothing", run({done(), runningFor(-120)}), 25},
        {"a failed step counts nothing", run({done(), done(), SetupStepStatus::failed(QStringLiteral("x"))}), 135},
        {"a list in any order", {{ID::installDLV, done()}, {ID::initializePrefix, done()}}, 45 + 25},
    };
    for (const OverallCase &c : cases) {
        SCOPED_TRACE(c.story);
        const Estimator::OverallProgress progress = Estimator::overallProgress(c.steps, kNow);
        // Both results must agree on the same counted seconds: 80 counted means 80 / 900 done and
        // 820 s left. The tolerance absorbs floating-point rounding in sums such as 540 * 0.9.
        EXPECT_NEAR(progress.fraction, c.countedSeconds / 900, 1e-9);
        EXPECT_NEAR(progress.remainingSeconds, 900 - c.countedSeconds, 1e-9);
    }
}

TEST(SetupProgressEstimator, DotNetStepRunningLongAfterTwoDoneStepsLeavesFiveMinutes)
{
    const auto progress = Estimator::overallProgress(run({done(), done(), runningFor(600)}), kNow);
    // Counted are 25 + 110 + 486 = 621 s, which is 0.69 of 900 and leaves 279 s. That is 4.65
    // minutes, rounded to 5 in the sentence.
    EXPECT_NEAR(progress.fraction, 0.69, 1e-9);
    EXPECT_NEAR(progress.remainingSeconds, 279, 1e-9);
    EXPECT_EQ(Estimator::formattedRemainingTime(progress.remainingSeconds), QStringLiteral("About 5 minutes left"));
}

TEST(SetupProgressEstimator, RemainingTimeSentences)
{
    // Seconds are rounded before minutes: 89.4 becomes 89 s, or 1.48 minutes, and gives 1, while
    // 90 s is 1.5 minutes and gives 2. Less than 45 rounded seconds gets the sentence without a
    // number, and so do negative and NaN input.
    const QList<std::pair<double, QString>> cases = {
        {900, QStringLiteral("About 15 minutes left")},
        {279, QStringLiteral("About 5 minutes left")},
        {150, QStringLiteral("About 3 minutes left")}, // 2.5 minutes round away from zero
        {90, QStringLiteral("About 2 minutes left")},
        {89.4, QStringLiteral("About 1 minute left")},
        {45, QStringLiteral("About 1 minute left")},
        {44.5, QStringLiteral("About 1 minute left")}, // rounds to 45 seconds
        {44.4, QStringLiteral("Less than a minute left")},
        {0, QStringLiteral("Less than a minute left")},
        {-30, QStringLiteral("Less than a minute left")},
        {std::numeric_limits<double>::quiet_NaN(), QStringLiteral("Less than a minute left")},
    };
    for (const auto &[seconds, sentence] : cases) {
        SCOPED_TRACE(seconds);
        EXPECT_EQ(Estimator::formattedRemainingTime(seconds), sentence);
    }
}

TEST(SetupProgressEstimator, EmptyListIsAllAheadAndEveryPhasePending)
{
    const auto progress = Estimator::overallProgress({}, kNow);
    EXPECT_EQ(progress, (Estimator::OverallProgress{0, 900}));
    EXPECT_EQ(Estimator::formattedRemainingTime(progress.remainingSeconds), QStringLiteral("About 15 minutes left"));
    // Phases without any step are still listed, and the list comparison also fixes their order.
    const QList<SetupPhaseProgress> expected = {{SetupPhaseID::download, SetupPhaseStatus::pending()},
                                                {SetupPhaseID::install, SetupPhaseStatus::pending()},
                                                {SetupPhaseID::prepareMac, SetupPhaseStatus::pending()}};
    EXPECT_EQ(Estimator::phaseProgress({}), expected);
}

struct PhaseCase {
    const char *story;
    QList<SetupStepProgress> steps;
    SetupPhaseStatus download, install, prepareMac;
};

TEST(SetupProgressEstimator, PhasesFollowTheirStepsByTheRule)
{
    const auto failed = [](const char *m) { return SetupStepStatus::failed(QString::fromUtf8(m)); };
    // In the viewer case the seventh step runs although sign-in, the sixth, is done: install is
    // running, while prepareMac is pending because its last two steps have not started. In the
    // final case initializePrefix supplies the detail although it stands second in the list,
    // because step order decides and not list order.
    const QList<PhaseCase> cases = {
        {"all nine completed",
         run({done(true), done(), done(), done(true), done(), done(), done(), done(), done()}),
         SetupPhaseStatus::completed(), SetupPhaseStatus::completed(), SetupPhaseStatus::completed()},
        {"a failure outweighs a running and a completed step",
         {{ID::installDotNet48, done()}, {ID::installNSP, runningFor(3, QStringLiteral("Installing\u2026"))},
          {ID::installUpdater, failed("x")}},
         SetupPhaseStatus::pending(), SetupPhaseStatus::failed(QStringLiteral("x")), SetupPhaseStatus::pending()},
        {"completed then pending is pending, not running", run({done()}), SetupPhaseStatus::pending(),
         SetupPhaseStatus::pending(), SetupPhaseStatus::pending()},
        {"the datalog viewer runs in the install phase while sign-in is done",
         run({done(), done(), done(), done(), done(), done(), runningFor(5, QStringLiteral("Viewer\u2026"))}),
         SetupPhaseStatus::completed(), SetupPhaseStatus::running(QStringLiteral("Viewer\u2026")),
         SetupPhaseStatus::pending()},
        {"a later failed step beats an earlier running one",
         {{ID::enableLocalSignIn, runningFor(1, QStringLiteral("Sign-in"))}, {ID::installUSBShim, failed("usb")}},
         SetupPhaseStatus::pending(), SetupPhaseStatus::pending(), SetupPhaseStatus::failed(QStringLiteral("usb"))},
        {"the first of two running steps gives the detail",
         {{ID::downloadAndExtract, runningFor(1, QStringLiteral("second"))},
          {ID::initializePrefix, runningFor(1, QStringLiteral("first"))}},
         SetupPhaseStatus::running(QStringLiteral("first")), SetupPhaseStatus::pending(),
         SetupPhaseStatus::pending()},
    };
    for (const PhaseCase &c : cases) {
        SCOPED_TRACE(c.story);
        const QList<SetupPhaseProgress> expected = {{SetupPhaseID::download, c.download},
                                                    {SetupPhaseID::install, c.install},
                                                    {SetupPhaseID::prepareMac, c.prepareMac}};
        EXPECT_EQ(Estimator::phaseProgress(c.steps), expected);
    }
}

} // namespace
