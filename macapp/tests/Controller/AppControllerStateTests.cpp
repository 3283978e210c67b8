// The published state: the change test, the gates, the banner with its
// timer and the relative-time ticker, on virtual time.

#include "ControllerFixture.h"

#include <QSignalSpy>

namespace {

using ControllerState = ControllerFixture;

// Setters compare before they signal. The optional date follows the same rule: of the last three
// assignments the repeated date is silent, so setting and clearing it give a count of 2.
TEST_F(ControllerState, AnEqualAssignmentIsSilentAndADifferentOneNotifies)
{
    make();
    QSignalSpy running(controller.get(), &AppController::isNSPRunningChanged);
    QSignalSpy lastCheck(controller.get(), &AppController::lastHaltechDataCheckChanged);
    probe().setIsNSPRunning(false);
    EXPECT_EQ(running.count(), 0);
    probe().setIsNSPRunning(true);
    EXPECT_EQ(running.count(), 1);

    probe().setLastHaltechDataCheck(std::nullopt);
    EXPECT_EQ(lastCheck.count(), 0);
    probe().setLastHaltechDataCheck(QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC));
    probe().setLastHaltechDataCheck(QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC));
    probe().setLastHaltechDataCheck(std::nullopt);
    EXPECT_EQ(lastCheck.count(), 2);
}

// Assigning the whole list goes through the comparison and is silent when nothing differs. The
// update of a single step changes the list in place and signals by itself.
TEST_F(ControllerState, AStepUpdatedInPlaceAlwaysNotifies)
{
    make();
    QSignalSpy steps(controller.get(), &AppController::setupStepsChanged);
    probe().setSetupSteps(controller->setupSteps());
    EXPECT_EQ(steps.count(), 0);
    probe().updateSetupStep(SetupStepID::installNSP, SetupStepStatus::pending());
    EXPECT_EQ(steps.count(), 1);
}

// The same callback is set twice and counted twice: unlike the plain values, it is not compared
// with the one already held.
TEST_F(ControllerState, EveryCallbackAssignmentNotifies)
{
    make();
    QSignalSpy hook(controller.get(), &AppController::onNSPDidExitChanged);
    const ControllerCallback callback = [] {};
    controller->setOnNSPDidExit(callback);
    controller->setOnNSPDidExit(callback);
    EXPECT_EQ(hook.count(), 2);
}

// The reasons have a fixed order of precedence. When no flag blocks, the text names the current
// screen instead, and canLaunchNSP() is then true even on the setup screen.
TEST_F(ControllerState, LaunchBlockedReasonNamesTheFirstBlockingFlag)
{
    make();
    struct Case {
        std::function<void(AppControllerProbe &)> arrange;
        QString reason;
    };
    // The first five rows with a blocking flag also raise the next one in the order, so each shows
    // that its own flag wins. For example, resetting together with repairing must say "reinstall
    // in progress".
    const std::vector<Case> cases = {
        {[](AppControllerProbe &p) { p.setEngineReady(false); p.setIsResetting(true); }, "engine not ready"},
        {[](AppControllerProbe &p) { p.setIsResetting(true); p.setIsRepairingLocalAuth(true); }, "reinstall in progress"},
        {[](AppControllerProbe &p) { p.setIsRepairingLocalAuth(true); p.setIsStartingNSP(true); }, "sign-in repair in progress"},
        {[](AppControllerProbe &p) { p.setIsStartingNSP(true); p.setIsClosingNSP(true); }, "NSP already starting"},
        {[](AppControllerProbe &p) { p.setIsClosingNSP(true); p.setIsNSPRunning(true); }, "NSP closing"},
        {[](AppControllerProbe &p) { p.setIsNSPRunning(true); p.setOrphanNSPDetected(true); }, "NSP already running"},
        {[](AppControllerProbe &p) { p.setOrphanNSPDetected(true); }, "orphan NSP running"},
        {[](AppControllerProbe &) {}, "screen=setup"},
        {[](AppControllerProbe &p) { p.setScreen(Screen::ready); }, "screen=ready"},
    };
    for (const Case &item : cases) {
        // Every row needs a controller without flags from the row before. The old one is held here
        // until the end of the pass, while the new one takes its place.
        std::unique_ptr<AppController> previous = std::move(controller);
        make();
        AppControllerProbe p = probe();
        // The engine counts as ready by default in this table, so that it does not mask the later
        // reasons; the first row turns it off again.
        p.setEngineReady(true);
        item.arrange(p);
        EXPECT_EQ(controller->launchBlockedReason(), item.reason);
        EXPECT_EQ(controller->canLaunchNSP(), item.reason.startsWith(QStringLiteral("screen=")))
            << item.reason.toStdString();
    }
}

// A check may start from any resting state, including an error, a pause on battery or a deferral.
// It may not start while the service is starting, checking or downloading, because one is then
// already under way.
TEST_F(ControllerState, DataCheckGateFollowsScreenSessionAndDataState)
{
    make();
    AppControllerProbe p = probe();
    p.setEngineReady(true);
    p.setScreen(Screen::ready);
    const QDateTime when = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
    struct Case {
        HaltechDataState state;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {HaltechDataState::idle(std::nullopt), true},
        {HaltechDataState::error(QStringLiteral("x"), when), true},
        {HaltechDataState::PausedOnBattery{when}, true},
        {HaltechDataState::DeferredForNSP{std::nullopt}, true},
        {HaltechDataState::startingService(), false},
        {HaltechDataState::checking(std::nullopt), false},
        {HaltechDataState::Downloading{}, false},
    };
    for (const Case &item : cases) {
        p.setHaltechDataState(item.state);
        EXPECT_EQ(controller->canCheckHaltechDataNow(), item.allowed) << debugText(item.state).toStdString();
    }
    // Back to a state that allows the check, so that the two refusals below come from the starting
    // flag and the screen alone.
    p.setHaltechDataState(HaltechDataState::idle(std::nullopt));
    p.setIsStartingNSP(true);
    EXPECT_FALSE(controller->canCheckHaltechDataNow());
    p.setIsStartingNSP(false);
    p.setScreen(Screen::setup);
    EXPECT_FALSE(controller->canCheckHaltechDataNow());
}

// The step at index 2 is the .NET one. A running status in the list is not enough, as it could be
// left from a run that has ended; the setup flag must be up as well.
TEST_F(ControllerState, InstallingDotNetNeedsARunningSetup)
{
    make();
    QList<SetupStepProgress> steps = controller->setupSteps();
    steps[2].status = SetupStepStatus::running(QStringLiteral("Installing"), std::nullopt, QDateTime());
    probe().setSetupSteps(steps);
    EXPECT_FALSE(controller->isCurrentlyInstallingDotNet());
    probe().setIsSettingUp(true);
    EXPECT_TRUE(controller->isCurrentlyInstallingDotNet());
}

// The words for an error are looked for before those for a warning: "Setup failed; NSP still open"
// has both and is an error. Case does not matter, and a text with neither is plain information.
TEST(ControllerNoticeKind, IsInferredFromTheWordsInOrder)
{
    const std::vector<std::pair<QString, BannerNoticeKind>> cases = {
        {"Could Not create support file", BannerNoticeKind::error},
        {"Setup failed; NSP still open", BannerNoticeKind::error},
        {"An ERROR happened", BannerNoticeKind::error},
        {"Haltech NSP was force quit.", BannerNoticeKind::warning},
        {"Haltech NSP is still open. Save or close your map in NSP, or choose Force Quit NSP.",
         BannerNoticeKind::warning},
        {"Warning: low disk", BannerNoticeKind::warning},
        {"Maps backed up.", BannerNoticeKind::info},
    };
    for (const auto &[message, kind] : cases)
        EXPECT_EQ(AppController::inferNoticeKind(message), kind) << message.toStdString();
}

// The first notice would expire at 6000 ms. The check at 9900 ms, which is 5900 after the second
// notice, shows that its timer was replaced; 200 ms later the second one has run out.
TEST_F(ControllerState, AnInfoBannerGoesSixSecondsAfterTheLatestNotice)
{
    make();
    controller->showNotice(QStringLiteral("First"));
    advance(4000);
    controller->showNotice(QStringLiteral("Second"));
    advance(5900);
    ASSERT_TRUE(controller->activeBanner().has_value());
    EXPECT_EQ(controller->activeBanner()->message, QStringLiteral("Second"));
    advance(200);
    EXPECT_FALSE(controller->activeBanner().has_value());
    EXPECT_EQ(announcements, (QStringList{"First", "Second"}));
}

// Only information goes away by itself. The timer of "Saved." would fire five seconds after the
// warning appears and must not take the warning with it.
TEST_F(ControllerState, AnEarlierTimerNeverClearsAWarningOrAnExplicitKindWins)
{
    make();
    controller->showNotice(QStringLiteral("Saved."));
    advance(1000);
    controller->showNotice(QStringLiteral("Careful"), BannerNoticeKind::warning);
    advance(10'000);
    ASSERT_TRUE(controller->activeBanner().has_value());
    EXPECT_EQ(controller->activeBanner()->kind, BannerNoticeKind::warning);

    // By its words this would be an error and would stay. The kind given by the caller wins, so it
    // expires like any information; without a kind, the same text stays below.
    controller->showNotice(QStringLiteral("Could not do it"), BannerNoticeKind::info);
    advance(6100);
    EXPECT_FALSE(controller->activeBanner().has_value());

    controller->showNotice(QStringLiteral("Could not do it"));
    advance(10'000);
    EXPECT_TRUE(controller->activeBanner().has_value());
}

// An equal banner causes no change signal, but the user hears it again. Eight seconds after the
// first notice it is still there, as only four have passed since the second; at 6100 ms after the
// second it is gone.
TEST_F(ControllerState, TheSameNoticeAgainIsSilentButSpokenAndRestartsTheTimer)
{
    make();
    QSignalSpy banner(controller.get(), &AppController::activeBannerChanged);
    controller->showNotice(QStringLiteral("Saved."));
    advance(4000);
    controller->showNotice(QStringLiteral("Saved."));
    EXPECT_EQ(banner.count(), 1);
    EXPECT_EQ(announcements.size(), 2);
    advance(4000);
    EXPECT_TRUE(controller->activeBanner().has_value());
    advance(2100);
    EXPECT_FALSE(controller->activeBanner().has_value());
}

// Dismissing without a banner gives no signal. The count of 2 is one for showing and one for
// clearing.
TEST_F(ControllerState, DismissClearsTheBannerAndItsTimer)
{
    make();
    QSignalSpy banner(controller.get(), &AppController::activeBannerChanged);
    controller->dismissNotice();
    EXPECT_EQ(banner.count(), 0);
    controller->showNotice(QStringLiteral("Saved."));
    controller->dismissNotice();
    EXPECT_EQ(banner.count(), 2);
    // The cancelled timer leaves the clock only when its task has run on, so the sleepers are
    // counted after this.
    settle();
    EXPECT_EQ(clock->pendingSleepers(), 0);
}

// Ticks fall at 30, 60 and 90 seconds, and 29 + 61 makes exactly 90. A second ticker running
// beside the first would give 6 instead of 3.
TEST_F(ControllerState, TheTickerStartedTwiceTicksOnceEveryThirtySeconds)
{
    make();
    QSignalSpy tick(controller.get(), &AppController::relativeTimeTickChanged);
    controller->startRelativeTimeTicker();
    controller->startRelativeTimeTicker();
    advance(29'000, 1000);
    EXPECT_EQ(controller->relativeTimeTick(), 0);
    advance(61'000, 1000);
    EXPECT_EQ(controller->relativeTimeTick(), 3);
    EXPECT_EQ(tick.count(), 3);
}

} // namespace
