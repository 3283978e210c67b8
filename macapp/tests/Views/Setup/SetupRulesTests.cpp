// The setup screen's rules: which cards show and what the buttons say for
// each controller state, the progress card's texts, and how the phase and
// step rows read, look and are spoken.
#include "Views/BrandTheme.h"
#include "Views/Setup/SetupRules.h"

#include <gtest/gtest.h>

namespace {

// Builds one entry for each step id in the order of allCases, so the list follows when a step is
// added.
QList<SetupStepProgress> allPending()
{
    QList<SetupStepProgress> steps;
    for (SetupStepID id : SetupStepIDs::allCases)
        steps.append({id, SetupStepStatus::pending()});
    return steps;
}

// Changes the first step and leaves the rest pending, which is the smallest amount of progress a
// state can have.
QList<SetupStepProgress> withFirst(SetupStepStatus status)
{
    QList<SetupStepProgress> steps = allPending();
    steps[0].status = std::move(status);
    return steps;
}

// The rules tested with it depend on an error being present; its words are not compared.
AppErrorInfo failure()
{
    return {QStringLiteral("Setup paused"), QStringLiteral("The download stopped."), std::nullopt,
            QStringLiteral("Retry")};
}

} // namespace

TEST(SetupScreenRules, CardsAndPrimaryButtonFollowTheControllerState)
{
    // `fresh` and `progress` are separate fields because both can be false, as the failed case
    // shows: neither card is there when nothing was done and setup has failed.
    struct Case {
        const char *name;
        SetupScreenState state;
        bool fresh, progress;
        const char *title;
    };
    // The states build on one another by copying, so each differs from its base in one field, and
    // a changed result can be traced to that field.
    SetupScreenState fresh;
    fresh.steps = allPending();
    SetupScreenState cached = fresh;
    cached.hasCachedInstaller = true;
    SetupScreenState partial = fresh;
    partial.savedPartialDownloadBytes = 1;
    // Set but zero, which is different from not set at all. It must count as no download, so the
    // title stays "Download and Set Up", while 1 byte is enough for "Resume Setup".
    SetupScreenState zeroPartial = fresh;
    zeroPartial.savedPartialDownloadBytes = 0;
    // The step is completed with its skipped flag on and no time. It still ends the fresh state
    // and brings up the progress card.
    SetupScreenState someDone = cached;
    someDone.steps = withFirst(SetupStepStatus::completed(true, std::nullopt));
    SetupScreenState failedNothingDone = cached;
    failedNothingDone.setupErrorInfo = failure();
    // Running alone shows the progress card, although every step is still pending. It does not
    // change the title, which stays as for a fresh state.
    SetupScreenState running = fresh;
    running.isSettingUp = true;
    const Case cases[] = {
        {"fresh, nothing cached", fresh, true, false, "Download and Set Up"},
        {"fresh, installer cached", cached, true, false, "Start Setup"},
        {"a partial download of 1 byte", partial, false, true, "Resume Setup"},
        {"a partial download of 0 bytes counts as none", zeroPartial, true, false, "Download and Set Up"},
        {"a skipped step counts as completed", someDone, false, true, "Resume Setup"},
        {"failed with nothing done", failedNothingDone, false, false, "Resume Setup"},
        {"running", running, false, true, "Download and Set Up"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(SetupRules::isFresh(c.state), c.fresh) << c.name;
        EXPECT_EQ(SetupRules::isProgressShown(c.state), c.progress) << c.name;
        EXPECT_EQ(SetupRules::primaryButtonTitle(c.state), QString::fromUtf8(c.title)) << c.name;
    }
}

TEST(SetupScreenRules, PrimaryButtonNeedsTheEngineAndNoStop)
{
    // A default state has no engine ready, so the button starts out disabled.
    SetupScreenState state;
    EXPECT_FALSE(SetupRules::primaryButtonEnabled(state)) << "missing files";
    state.engineReady = true;
    EXPECT_TRUE(SetupRules::primaryButtonEnabled(state));
    // The engine is still ready here, so stopping alone is enough to disable the button.
    state.isCancellingSetup = true;
    EXPECT_FALSE(SetupRules::primaryButtonEnabled(state)) << "setup is still stopping";
    // Either argument being true blocks the action; it is allowed when both are false.
    EXPECT_FALSE(SetupRules::primaryActionAllowed(false, true));
    EXPECT_FALSE(SetupRules::primaryActionAllowed(true, false));
    EXPECT_TRUE(SetupRules::primaryActionAllowed(false, false));
    EXPECT_EQ(SetupRules::cancelButtonTitle(false), QStringLiteral("Cancel Setup"));
    EXPECT_EQ(SetupRules::cancelButtonTitle(true), QStringLiteral("Stopping Setup…"));
    EXPECT_EQ(SetupRules::headerSubtitle(true), SetupRules::kRunningSubtitle);
    EXPECT_EQ(SetupRules::headerSubtitle(false), SetupRules::kIdleSubtitle);
}

TEST(SetupScreenRules, MissingFilesCardListsOneComponentPerLine)
{
    // No missing component means no card at all, so the result is an absent value and not an error
    // with empty details.
    EXPECT_FALSE(SetupRules::missingFilesError({}).has_value());
    const auto two = SetupRules::missingFilesError(
        {QStringLiteral("Wine binary (/usr/bin/wine)"), QStringLiteral("USB helper (/x/linkwell)")});
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(two->title, QStringLiteral("Missing application files"));
    EXPECT_EQ(two->details, QStringLiteral("Wine binary (/usr/bin/wine)\nUSB helper (/x/linkwell)"));
    // There is no action title, so the card offers no button of its own.
    EXPECT_FALSE(two->primaryActionTitle.has_value());
    // Entries of spaces or line breaks are left out of the details. With none remaining, the
    // details are absent and not an empty string, but the card itself stays, because files are
    // still missing.
    const auto blank = SetupRules::missingFilesError({QStringLiteral("  "), QStringLiteral("\n")});
    ASSERT_TRUE(blank.has_value()) << "the card shows even when its entries are blank";
    EXPECT_FALSE(blank->details.has_value());
}

TEST(SetupScreenRules, ProgressCardTexts)
{
    // Percentages round to the nearest whole number with halves going up: 0.125 is 12.5 and reads
    // 13%, 0.994 reads 99% and 0.995 already 100%. Values past the end are held at 100%.
    const struct {
        double fraction;
        const char *text;
    } percents[] = {{0.37, "37%"}, {0.125, "13%"}, {0.994, "99%"}, {0.995, "100%"}, {0, "0%"}, {1.2, "100%"}};
    for (const auto &p : percents)
        EXPECT_EQ(SetupRules::percentText(p.fraction), QString::fromLatin1(p.text)) << p.fraction;
    EXPECT_EQ(SetupRules::progressTitle(true), QStringLiteral("Setting up Haltech NSP"));
    EXPECT_EQ(SetupRules::progressTitle(false), QStringLiteral("Setup progress"));
    // Below 45 seconds no number is given. From there minutes are rounded: 45 / 60 = 0.75 and 89 /
    // 60 = 1.48 both give 1, while 90 / 60 = 1.5 gives 2. The two texts also cover the singular
    // and the plural.
    const struct {
        double seconds;
        const char *text;
    } remaining[] = {{44, "Less than a minute left"}, {45, "About 1 minute left"}, {89, "About 1 minute left"},
                     {90, "About 2 minutes left"}};
    for (const auto &r : remaining)
        EXPECT_EQ(SetupRules::progressTrailingText(true, {0.5, r.seconds}), QString::fromLatin1(r.text)) << r.seconds;
    // With the first argument false, the same card shows the percentage, even though an estimate
    // of 44 seconds is at hand.
    EXPECT_EQ(SetupRules::progressTrailingText(false, {0.5, 44}), QStringLiteral("50%"));
}

TEST(SetupStepRows, FormatElapsed)
{
    // Under a minute the seconds are rounded, so 59.7 reads "60s" and not "1m 0s". From 60 on the
    // fraction is dropped: 125.9 leaves 5.9 after two minutes and reads "2m 5s". There is no hour
    // unit, so 3600 seconds read "60m 0s".
    const struct {
        double seconds;
        const char *text;
    } cases[] = {{0, "0s"},        {42.3, "42s"},    {59.4, "59s"},       {59.7, "60s"},
                 {60, "1m 0s"},    {125.9, "2m 5s"}, {3600, "60m 0s"},    {3725, "62m 5s"}};
    for (const auto &c : cases)
        EXPECT_EQ(SetupRules::formatElapsed(c.seconds), QString::fromLatin1(c.text)) << c.seconds;
}

TEST(SetupStepRows, TimeTextComesFromTheStepsOwnStart)
{
    // A fixed moment that the loop passes as the current time. The running cases place their own
    // start before or after it, so the results do not depend on the real clock.
    const QDateTime start = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
    const struct {
        const char *name;
        SetupStepStatus status;
        std::optional<QString> text;
    } cases[] = {
        {"skipped with a time", SetupStepStatus::completed(true, 12.0), QStringLiteral("Done")},
        {"completed without a time", SetupStepStatus::completed(false, std::nullopt), QStringLiteral("Done")},
        {"completed in 125.9 s", SetupStepStatus::completed(false, 125.9), QStringLiteral("2m 5s")},
        {"running for 61.5 s", SetupStepStatus::running(QStringLiteral("x"), std::nullopt, start.addMSecs(-61'500)),
         QStringLiteral("1m 1s")},
        {"running, started after now", SetupStepStatus::running(QString(), std::nullopt, start.addSecs(5)),
         QStringLiteral("0s")},
        {"failed", SetupStepStatus::failed(QStringLiteral("no")), std::nullopt},
        {"pending", SetupStepStatus::pending(), std::nullopt},
    };
    // 61.5 seconds before now gives "1m 1s", and a start 5 seconds ahead is held at "0s" instead
    // of going negative. A skipped step says "Done" even when it has a time. Failed and pending
    // steps have no text at all, which differs from an empty one.
    for (const auto &c : cases)
        EXPECT_EQ(SetupRules::stepTimeText(c.status, start), c.text) << c.name;
}

TEST(SetupStepRows, SpokenStatusAndProgressValue)
{
    const QDateTime t = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
    // `spoken` is the status and `value` the progress. The progress is empty when the step has
    // none to report, as with the running step whose fraction is absent.
    const struct {
        const char *name;
        SetupStepStatus status;
        const char *spoken;
        const char *value;
    } cases[] = {
        {"running with a detail", SetupStepStatus::running(QStringLiteral("Copying files"), 0.425, t),
         "in progress: Copying files", "43 percent"},
        {"running with an empty detail", SetupStepStatus::running(QString(), std::nullopt, t), "in progress", ""},
        {"progress past the end", SetupStepStatus::running(QStringLiteral("a"), 1.2, t), "in progress: a",
         "100 percent"},
        {"progress below zero", SetupStepStatus::running(QStringLiteral("a"), -0.1, t), "in progress: a", "0 percent"},
        {"completed", SetupStepStatus::completed(false, 3.0), "done", ""},
        {"failed", SetupStepStatus::failed(QStringLiteral("Disk full")), "failed: Disk full", ""},
        {"pending", SetupStepStatus::pending(), "waiting", ""},
    };
    // 0.425 is 42.5 and is spoken as 43 percent. Fractions outside 0 to 1 are held at the ends, so
    // 1.2 gives 100 and -0.1 gives 0. An empty detail also drops the colon after "in progress".
    for (const auto &c : cases) {
        EXPECT_EQ(SetupRules::stepAccessibleStatus(c.status), QString::fromUtf8(c.spoken)) << c.name;
        EXPECT_EQ(SetupRules::stepAccessibleProgressValue(c.status), QString::fromLatin1(c.value)) << c.name;
    }
    EXPECT_EQ(SetupRules::accessibleLabel(QStringLiteral("Install Haltech NSP"), QStringLiteral("waiting")),
              QStringLiteral("Install Haltech NSP, waiting"));
}

TEST(SetupPhaseRows, DetailSpokenStatusAndColours)
{
    // An empty detail and an absent one must give the same result: no detail line, and "in
    // progress" without a colon. A failure shows its message as the detail and speaks it after
    // "failed".
    const struct {
        const char *name;
        SetupPhaseStatus status;
        std::optional<QString> detail;
        const char *spoken;
        SetupIndicator indicator;
    } cases[] = {
        {"running with a detail", SetupPhaseStatus::running(QStringLiteral("Downloading")),
         QStringLiteral("Downloading"), "in progress: Downloading", SetupIndicator::running},
        {"running with an empty detail", SetupPhaseStatus::running(QString()), std::nullopt, "in progress",
         SetupIndicator::running},
        {"running without a detail", SetupPhaseStatus::running(std::nullopt), std::nullopt, "in progress",
         SetupIndicator::running},
        {"failed", SetupPhaseStatus::failed(QStringLiteral("No space")), QStringLiteral("No space"),
         "failed: No space", SetupIndicator::failed},
        {"completed", SetupPhaseStatus::completed(), std::nullopt, "done", SetupIndicator::completed},
        {"pending", SetupPhaseStatus::pending(), std::nullopt, "waiting", SetupIndicator::pending},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(SetupRules::phaseDetail(c.status), c.detail) << c.name;
        EXPECT_EQ(SetupRules::phaseAccessibleStatus(c.status), QString::fromLatin1(c.spoken)) << c.name;
        EXPECT_EQ(SetupRules::phaseIndicator(c.status), c.indicator) << c.name;
    }
    EXPECT_EQ(SetupRules::phaseTitle(SetupPhaseID::download), QStringLiteral("Download Haltech software (630 MB)"));
    // The flag changes the colour of a pending title from the muted colour to white level 0.72,
    // the same value the about window's muted texts take under increased contrast.
    EXPECT_EQ(SetupRules::phaseTitleColor(SetupPhaseStatus::completed(), false), BrandColor::whiteLevel(0.88));
    EXPECT_EQ(SetupRules::phaseTitleColor(SetupPhaseStatus::pending(), false), BrandColor::textMuted());
    EXPECT_EQ(SetupRules::phaseTitleColor(SetupPhaseStatus::pending(), true), BrandColor::whiteLevel(0.72));
    EXPECT_EQ(SetupRules::stepTitleColor(SetupStepStatus::completed(false, 1.0), true), BrandColor::whiteLevel(0.86));
    // A failed step's title takes the error colour, while its detail below has a lighter red of
    // its own, so the two are checked separately.
    EXPECT_EQ(SetupRules::stepTitleColor(SetupStepStatus::failed(QString()), false), BrandColor::error());
    EXPECT_EQ(SetupRules::stepDetailColor(SetupStepStatus::failed(QString()), false),
              QColor::fromRgbF(1.0f, 0.65f, 0.62f));
    EXPECT_EQ(SetupRules::stepDetailColor(SetupStepStatus::pending(), true), BrandColor::whiteLevel(0.78));
}
