// The setup screen in the main window with a fake controller: the fresh,
// running and failed screens (kept as screenshots), what accessibility reads
// of the phase and step rows, a running step's clock, and that each control
// calls its operation once and only while its guard holds.
#include "../ScreenFixture.h"

#include "Views/Setup/SetupScreenModel.h"

#include <gtest/gtest.h>

namespace {

// Walks from the named view item to its model, which findChild looks for among the item's QObject
// descendants. The result is null when the view is not on the screen or holds no such child. The
// tests below dereference it at once, so call it only on a screen that shows the setup view.
SetupScreenModel *modelOf(const ScreenFixture &screen)
{
    QQuickItem *view = screen.item(QStringLiteral("setupView"));
    return view ? view->findChild<SetupScreenModel *>() : nullptr;
}

} // namespace

TEST(SetupScreen, FreshScreenStartsSetupOnce)
{
    ScreenFixture screen(QStringLiteral("setup"));
    screen.controller.setSetupSteps(stepsWith({}));
    screen.controller.setEngineReady(true);
    // An old error is put in first so that the press has something to clear. Without it the later
    // check for an empty error would pass even if startSetup cleared nothing.
    screen.controller.setSetupError(QStringLiteral("old"));
    screen.settle();
    screen.grab(QStringLiteral("setup-fresh"));
    EXPECT_TRUE(screen.shows(QStringLiteral("setupIntroCard")));
    EXPECT_TRUE(screen.showsText(QStringLiteral("Orvane downloads Haltech's official NSP installer from haltech.com, "
                                                "checks Haltech's signature, and installs it in a private space on "
                                                "this computer.")));
    EXPECT_TRUE(screen.showsText(QStringLiteral("Downloads about 4 GB in total: 630 MB now, then about 3.3 GB of "
                                                "Haltech firmware and base maps in the background. Needs 10 GB free. "
                                                "Keep your computer plugged in; it stays awake until setup is done.")));
    EXPECT_FALSE(screen.shows(QStringLiteral("setupProgressCard")));
    EXPECT_FALSE(screen.shows(QStringLiteral("setupMissingFilesCard")));
    EXPECT_EQ(screen.textOf(QStringLiteral("setupPrimaryButton")), QStringLiteral("Download and Set Up"));
    // No step has been given a status, so no phase has begun and each of the three phase rows,
    // numbered 0 to 2, draws one dot.
    EXPECT_EQ(screen.items(QStringLiteral("pendingDot")).size(), 3) << "three pending phases";

    screen.click(QStringLiteral("setupPrimaryButton"));
    EXPECT_EQ(screen.controller.calls(QStringLiteral("startSetupNow")), 1);
    EXPECT_FALSE(screen.controller.setupError().has_value()) << "cleared before setup starts";
    EXPECT_EQ(screen.controller.setupErrorInfoWrites, 1);

    // A cached installer changes the label, as there is nothing left to fetch before setup can
    // begin. The short settle lets the button take the new text before it is read.
    screen.controller.setHasCachedInstaller(true);
    screen.settle(20);
    EXPECT_EQ(screen.textOf(QStringLiteral("setupPrimaryButton")), QStringLiteral("Start Setup"));
}

// Covers both layers that stop a start while engine files are missing: the button as drawn, and
// the model's own guard behind it.
TEST(SetupScreen, MissingFilesDisableThePrimaryButton)
{
    ScreenFixture screen(QStringLiteral("setup"));
    screen.controller.setSetupSteps(stepsWith({}));
    screen.controller.setMissingEngineComponents({QStringLiteral("Wine binary (/opt/wine/bin/wine)")});
    screen.settle();
    screen.grab(QStringLiteral("setup-missing-files"));
    ASSERT_TRUE(screen.shows(QStringLiteral("setupMissingFilesCard")));
    QQuickItem *primary = screen.item(QStringLiteral("setupPrimaryButton"));
    ASSERT_NE(primary, nullptr);
    EXPECT_FALSE(primary->isEnabled());
    // The dimming is checked apart from the enabled flag, since either could change without the
    // other and leave a dead button that looks live.
    EXPECT_DOUBLE_EQ(primary->opacity(), 0.45);
    // Calls the model past the button. A click on a disabled button would not get this far, so
    // only a direct call shows that startSetup itself refuses.
    modelOf(screen)->startSetup();
    EXPECT_EQ(screen.controller.calls(QStringLiteral("startSetupNow")), 0) << "the guard holds at the press";
    // The support file stays within reach while the start is blocked, so the user still has
    // something to do on this screen.
    screen.click(QStringLiteral("secondaryButton"));
    EXPECT_EQ(screen.controller.calls(QStringLiteral("createSupportFile")), 1);
}

TEST(SetupScreen, RunningSetupShowsProgressStepsAndTheirClocks)
{
    ScreenFixture screen(QStringLiteral("setup"));
    // The start is taken from the fixture's own clock and not from the system's, which makes the
    // elapsed time exactly 42 seconds however slowly the test runs.
    const QDateTime started = screen.clock->wallNow().addSecs(-42);
    screen.controller.setEngineReady(true);
    screen.controller.setIsSettingUp(true);
    // Only two steps get a status. The first is row 0 and its 12.4 seconds read as "12s"; the
    // second is row 1 and its 0.19 reads as "19 percent". The third phase has none of these steps
    // and stays waiting.
    screen.controller.setSetupSteps(stepsWith({
        {SetupStepID::initializePrefix, SetupStepStatus::completed(false, 12.4)},
        {SetupStepID::downloadAndExtract, SetupStepStatus::running(QStringLiteral("Downloading 120 MB of 630 MB"),
                                                                   0.19, started)},
    }));
    screen.settle();
    // The details are opened before the picture is taken and before the step rows below are looked
    // up.
    screen.click(QStringLiteral("setupShowDetails"));
    screen.grab(QStringLiteral("setup-running"));

    EXPECT_FALSE(screen.shows(QStringLiteral("setupIntroCard")));
    EXPECT_TRUE(screen.shows(QStringLiteral("setupProgressCard")));
    EXPECT_EQ(screen.textOf(QStringLiteral("setupProgressTitle")), QStringLiteral("Setting up Haltech NSP"));
    EXPECT_FALSE(screen.shows(QStringLiteral("setupPrimaryButton")));
    EXPECT_EQ(screen.textOf(QStringLiteral("setupCancelButton")), QStringLiteral("Cancel Setup"));
    EXPECT_TRUE(screen.showsText(QStringLiteral("Your computer stays awake until setup is done.")));

    // A phase row reads its title, its state and then the message of the step running inside it.
    // The phase title carries the download size, while the title of step row 1 leaves it out.
    EXPECT_EQ(ScreenFixture::accessibleName(screen.item(QStringLiteral("setupPhaseRow0"))),
              QStringLiteral("Download Haltech software (630 MB), in progress: Downloading 120 MB of 630 MB"));
    EXPECT_EQ(ScreenFixture::accessibleName(screen.item(QStringLiteral("setupPhaseRow2"))),
              QStringLiteral("Get it ready for your computer, waiting"));
    QQuickItem *download = screen.item(QStringLiteral("setupStepRow1"));
    ASSERT_NE(download, nullptr);
    EXPECT_EQ(ScreenFixture::accessibleName(download),
              QStringLiteral("Download Haltech software, in progress: Downloading 120 MB of 630 MB"));
    EXPECT_EQ(ScreenFixture::accessibleValue(download), QStringLiteral("19 percent"));
    EXPECT_EQ(ScreenFixture::accessibleName(screen.item(QStringLiteral("setupStepRow0"))),
              QStringLiteral("Prepare Haltech workspace, done"));
    EXPECT_EQ(download->property("timeText").toString(), QStringLiteral("42s"));
    EXPECT_EQ(screen.item(QStringLiteral("setupStepRow0"))->property("timeText").toString(), QStringLiteral("12s"));

    // The clock counts from the step's start, not from the row's first showing.
    screen.clock->advance(std::chrono::seconds(20));
    // The redraw is asked for by hand, so the test need not wait for real time to pass. The row
    // then reads 42 + 20 = 62 seconds, which is shown as "1m 2s".
    modelOf(screen)->redrawStepTimes();
    screen.settle(20);
    EXPECT_EQ(download->property("timeText").toString(), QStringLiteral("1m 2s"));

    screen.click(QStringLiteral("setupCancelButton"));
    // The fake only counts the request, so the test sets the stopping state itself, as a
    // controller that had taken the request would.
    screen.controller.setIsCancellingSetup(true);
    screen.settle(20);
    EXPECT_EQ(screen.textOf(QStringLiteral("setupCancelButton")), QStringLiteral("Stopping Setup…"));
    EXPECT_FALSE(screen.item(QStringLiteral("setupCancelButton"))->isEnabled());
    // Goes round the disabled button to reach the model's guard. The count stays at the one call
    // made by the click.
    modelOf(screen)->cancelSetup();
    EXPECT_EQ(screen.controller.calls(QStringLiteral("requestCancelSetup")), 1) << "a stop already asked is not asked again";
}

TEST(SetupScreen, FailedSetupShowsItsErrorAndResumes)
{
    ScreenFixture screen(QStringLiteral("setup"));
    screen.controller.setEngineReady(true);
    // Two finished steps and one failed step with no run going on. The finished ones keep the
    // progress card on screen, now titled "Setup progress".
    screen.controller.setSetupSteps(stepsWith({
        {SetupStepID::initializePrefix, SetupStepStatus::completed(false, 12.4)},
        {SetupStepID::downloadAndExtract, SetupStepStatus::completed(true, std::nullopt)},
        {SetupStepID::installDotNet48, SetupStepStatus::failed(QStringLiteral("The .NET installer exited with code 1603."))},
    }));
    screen.controller.setSetupErrorInfo(AppErrorInfo{QStringLiteral("Couldn't install .NET Framework 4.8"),
                                                     QStringLiteral("Setup stopped while installing .NET."),
                                                     QStringLiteral("exit code 1603"), QStringLiteral("Retry")});
    screen.controller.setupErrorInfoWrites = 0;
    screen.settle();
    screen.grab(QStringLiteral("setup-failed"));

    ASSERT_TRUE(screen.shows(QStringLiteral("setupErrorCard")));
    // This is the button name used inside cards, not setupPrimaryButton. The error carries the
    // label "Retry", yet the card offers no such button, because starting again belongs to the
    // screen's own "Resume Setup".
    EXPECT_FALSE(screen.shows(QStringLiteral("primaryButton"))) << "the setup error card has no primary button";
    EXPECT_TRUE(screen.shows(QStringLiteral("setupProgressCard"))) << "two steps completed";
    EXPECT_EQ(screen.textOf(QStringLiteral("setupProgressTitle")), QStringLiteral("Setup progress"));
    // The phase takes on the failure of its step and reads out the step's message, not the title
    // or text of the error card.
    EXPECT_EQ(ScreenFixture::accessibleName(screen.item(QStringLiteral("setupPhaseRow1"))),
              QStringLiteral("Install Haltech NSP and Datalog Viewer, failed: The .NET installer exited with code 1603."));
    EXPECT_EQ(screen.textOf(QStringLiteral("setupPrimaryButton")), QStringLiteral("Resume Setup"));

    // The name secondaryButton is shared between cards: here it shows the logs, while on the
    // missing files card it makes a support file. The checks that a card is shown tell which one
    // is pressed.
    screen.click(QStringLiteral("secondaryButton"));
    EXPECT_EQ(screen.controller.calls(QStringLiteral("showLogsInFinder")), 1);
    screen.click(QStringLiteral("setupPrimaryButton"));
    EXPECT_EQ(screen.controller.calls(QStringLiteral("startSetupNow")), 1);
    EXPECT_FALSE(screen.controller.setupErrorInfo().has_value());
    // The error is already gone from the controller, but the card leaves only once the view has
    // handled the change, so settle before asking what is shown.
    screen.settle(20);
    EXPECT_FALSE(screen.shows(QStringLiteral("setupErrorCard"))) << "the card goes at once";

    // A second failure makes the card again, with its own action.
    screen.controller.setSetupErrorInfo(AppErrorInfo{QStringLiteral("Couldn't install .NET Framework 4.8"),
                                                     QStringLiteral("Setup stopped while installing .NET."),
                                                     QStringLiteral("exit code 1603"), QStringLiteral("Retry")});
    screen.settle();
    ASSERT_TRUE(screen.shows(QStringLiteral("setupErrorCard"))) << "the card comes back with the error";
    screen.click(QStringLiteral("secondaryButton"));
    // The fake's counts add up over the whole test, so the second press gives 2.
    EXPECT_EQ(screen.controller.calls(QStringLiteral("showLogsInFinder")), 2);
}

// The stop flag is set although no setup is running. The flag alone must block a start, or a new
// run could begin while the old one is still being stopped.
TEST(SetupScreen, StoppingSetupWithNoRunLeavesThePrimaryButtonInert)
{
    ScreenFixture screen(QStringLiteral("setup"));
    screen.controller.setEngineReady(true);
    screen.controller.setSetupSteps(stepsWith({}));
    screen.controller.setIsCancellingSetup(true);
    screen.settle();
    QQuickItem *primary = screen.item(QStringLiteral("setupPrimaryButton"));
    ASSERT_NE(primary, nullptr);
    EXPECT_FALSE(primary->isEnabled());
    EXPECT_DOUBLE_EQ(primary->opacity(), 0.45);
    modelOf(screen)->startSetup();
    EXPECT_EQ(screen.controller.calls(QStringLiteral("startSetupNow")), 0);
    // startSetup clears the error before it starts, so zero writes shows that the guard comes
    // before the clearing and that a refused press leaves an error standing.
    EXPECT_EQ(screen.controller.setupErrorInfoWrites, 0) << "nothing is cleared either";
}
