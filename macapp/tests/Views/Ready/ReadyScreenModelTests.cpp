// The ready screen in the main window with a fake controller: each launch
// state and each Wi-Fi status kept as screenshots, what accessibility reads
// of the rows, and that each control calls its operation once and tests its
// guard at the press.
#include "../ScreenFixture.h"

#include "Views/Ready/ReadyScreenModel.h"
#include "support/OffscreenPixels.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <optional>

namespace {

// Finds the model among the object children of the visible view "readyView". The result is null
// when that view is missing or hidden, and callers use it unchecked, so the ready screen must be
// showing. Tests take the model to call an operation without going through its control. That
// reaches the guard inside the operation even when the button is hidden or disabled and a mouse
// click could not.
ReadyScreenModel *modelOf(const ScreenFixture &screen)
{
    QQuickItem *view = screen.item(QStringLiteral("readyView"));
    return view ? view->findChild<ReadyScreenModel *>() : nullptr;
}

// The text item `name` inside `card` draws within the card's background.
::testing::AssertionResult drawsInside(QQuickItem *card, const char *name)
{
    // A null card takes the same path as a missing text item, so the caller gets a failed
    // assertion carrying the name and not a crash.
    auto *item = card ? qobject_cast<QQuickItem *>(testsupport::findByObjectName(card, QString::fromLatin1(name)))
                      : nullptr;
    if (!item)
        return ::testing::AssertionFailure() << name << " not found";
    // What the text draws, which may reach past the item's own height.
    const QRectF drawn = item->mapRectToItem(
        card, QRectF(0, 0, std::max(item->width(), item->property("contentWidth").toReal()),
                     std::max(item->height(), item->property("contentHeight").toReal())));
    // Edges may touch: text that ends exactly at the card's border passes. A drawn rectangle with
    // no width or no height does not count as contained, so an empty text fails here too. An item
    // without a content size reads as 0 there and is judged by its own size.
    if (QRectF(0, 0, card->width(), card->height()).contains(drawn))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << name << " at (" << drawn.x() << ", " << drawn.y() << ") " << drawn.width()
                                         << " x " << drawn.height() << " outside the card's " << card->width() << " x "
                                         << card->height();
}

// The starting point shared by the tests below: the engine is ready, NSP is closed and the data
// was checked five minutes ago by the fixture's clock. The base constructor has already started
// the app and shown the window, so these values reach a live screen as changes. Each test then
// alters just what it is about.
class ReadyScreen : public ScreenFixture {
public:
    ReadyScreen()
        : ScreenFixture(QStringLiteral("ready"))
    {
        controller.setEngineReady(true);
        controller.setNspVersion(QStringLiteral("1.27.4"));
        controller.setEcuState({ECUConnectionState::NSPClosed{}});
        // The time comes from the fixture's clock, which the screen also reads, so the age does
        // not depend on how long the test runs: 300 seconds back reads as "checked 5 min ago".
        controller.setHaltechDataState(HaltechDataState::upToDate(clock->wallNow().addSecs(-300)));
        settle();
    }
    // A real mouse click at the control's centre. It needs the control to be visible and adds a
    // test failure when it is not found.
    void press(const char *name) { click(QString::fromLatin1(name)); }
    // The running total since the fixture was made. Later expectations in a test therefore include
    // earlier presses, and a refused press shows as a total that stays the same.
    int calls(const char *name) const { return controller.calls(QString::fromLatin1(name)); }
};

} // namespace

TEST(ReadyScreenLaunch, IdleOpensNSPAndTheDatalogViewer)
{
    ReadyScreen screen;
    // Checked before the viewer is set, so that the later press proves the button appeared because
    // of the two setters below.
    EXPECT_FALSE(screen.shows(QStringLiteral("openDatalogViewerButton"))) << "no viewer, no button";
    screen.controller.setDatalogViewerWindowsPath(
        QStringLiteral("C:\\Program Files (x86)\\Haltech\\Haltech Datalog Viewer\\DataLogViewer.exe"));
    screen.controller.setHasDatalogViewer(true);
    // The pre-warm has to be running for its line and the Skip button to be on screen for the
    // press below.
    screen.controller.setFirmwarePrewarmState(FirmwarePrewarmState::Running{});
    screen.settle();
    screen.grab(QStringLiteral("ready-idle"));

    EXPECT_EQ(screen.textOf(QStringLiteral("subtitle")), QStringLiteral("Haltech NSP 1.27.4 is ready."));
    EXPECT_TRUE(screen.shows(QStringLiteral("prewarmLine")));
    EXPECT_EQ(ScreenFixture::accessibleName(screen.item(QStringLiteral("ecuRowCard"))),
              QStringLiteral("ECU: Plug in your ECU after opening Haltech NSP"));
    EXPECT_EQ(ScreenFixture::accessibleName(screen.item(QStringLiteral("haltechDataMainLine"))),
              QStringLiteral("Haltech data: Up to date, checked 5 min ago"));
    EXPECT_EQ(ScreenFixture::accessibleName(screen.item(QStringLiteral("readySettingsLink"))), QStringLiteral("Settings"));
    screen.press("openNSPButton");
    screen.press("openDatalogViewerButton");
    screen.press("skipPrewarmButton");
    screen.press("haltechDataCheckButton");
    EXPECT_EQ(screen.calls("openNSP"), 1);
    EXPECT_EQ(screen.calls("openDatalogViewer"), 1);
    EXPECT_EQ(screen.calls("cancelFirmwarePrewarm"), 1);
    EXPECT_EQ(screen.calls("checkHaltechDataNow"), 1);

    // The pre-warm finished before the press: Skip does nothing.
    screen.controller.setFirmwarePrewarmState(FirmwarePrewarmState::Completed{});
    // Called on the model, so the test does not depend on whether the Skip button is still
    // showing. The total stays at 1 from the earlier press.
    modelOf(screen)->skipPrewarm();
    EXPECT_EQ(screen.calls("cancelFirmwarePrewarm"), 1);

    // The relative time moves on with the controller's tick alone.
    screen.clock->advance(std::chrono::minutes(5));
    // The data state is not set again, so the row must work out its text anew from the stored
    // time: 5 minutes at the start plus the 5 just advanced gives 10. Advancing the clock by
    // itself notifies nobody in this test; the tick is what asks for the new text.
    screen.controller.setRelativeTimeTick(1);
    screen.settle(20);
    EXPECT_EQ(ScreenFixture::accessibleName(screen.item(QStringLiteral("haltechDataMainLine"))),
              QStringLiteral("Haltech data: Up to date, checked 10 min ago"));
}

TEST(ReadyScreenLaunch, TheSettingsLinksToolTipNamesTheShortcut)
{
    ReadyScreen screen;
    QQuickItem *link = screen.item(QStringLiteral("readySettingsLink"));
    ASSERT_NE(link, nullptr);
    // The text must be absent before the pointer moves, or the wait below would pass without any
    // tooltip having opened.
    EXPECT_FALSE(screen.showsText(QStringLiteral("Settings (Ctrl+,)")));
    const QPointF centre = link->mapToScene(QPointF(link->width() / 2, link->height() / 2));
    QTest::mouseMove(screen.window(), centre.toPoint());
    // The tooltip need not open at once, so this polls for up to 10 seconds and ends as soon as
    // the text shows.
    EXPECT_TRUE(testsupport::waitUntil([&] { return screen.showsText(QStringLiteral("Settings (Ctrl+,)")); }, 10000));
}

// Goes through a slow launch in order: starting, timed out with no process yet, then timed out
// with the process running. Both recovery buttons are pressed in the last state, and Keep Waiting
// in the one before it as well.
TEST(ReadyScreenLaunch, StartingAndItsTimedOutCard)
{
    ReadyScreen screen;
    screen.controller.setIsStartingNSP(true);
    screen.settle();
    screen.grab(QStringLiteral("ready-starting"));
    EXPECT_TRUE(screen.shows(QStringLiteral("startingCard")));
    EXPECT_EQ(screen.textOf(QStringLiteral("subtitle")), QStringLiteral("Opening Haltech NSP…"));
    EXPECT_FALSE(screen.shows(QStringLiteral("keepWaitingWindowButton")));

    screen.controller.setNspLaunchTimedOut(true);
    screen.settle();
    screen.grab(QStringLiteral("ready-starting-timed-out"));
    screen.press("keepWaitingWindowButton");
    // The button is on screen and takes the click, yet the operation is refused. What is offered
    // and what is allowed are separate checks, and this state tells them apart.
    EXPECT_EQ(screen.calls("keepWaitingForNSPWindow"), 0) << "NSP's process is not running yet";
    screen.controller.setIsNSPRunning(true);
    screen.settle(20);
    EXPECT_TRUE(screen.shows(QStringLiteral("startingCard"))) << "starting wins over running";
    screen.press("keepWaitingWindowButton");
    screen.press("closeAndRetryButton");
    EXPECT_EQ(screen.calls("keepWaitingForNSPWindow"), 1);
    EXPECT_EQ(screen.calls("closeAndRetryNSPStart"), 1);
}

// One session is taken from running to closing to a close that timed out. Flags set earlier stay
// set, so each later state also shows that it wins over the ones before it.
TEST(ReadyScreenLaunch, RunningClosesOnceAndClosingTimesOut)
{
    ReadyScreen screen;
    screen.controller.setIsNSPRunning(true);
    // The name is given with its maker in front, while the subtitle expected below has the short
    // form: "Haltech Elite 2500" becomes "Elite 2500", followed by the transport.
    screen.controller.setEcuState(
        {ECUConnectionState::Connected{QStringLiteral("Haltech Elite 2500"), std::nullopt, ECUTransport::usb, true}});
    screen.settle();
    screen.grab(QStringLiteral("ready-running"));
    EXPECT_EQ(screen.textOf(QStringLiteral("subtitle")), QStringLiteral("Haltech NSP is open · Elite 2500 · USB"));
    EXPECT_TRUE(screen.shows(QStringLiteral("ecuHint")));
    EXPECT_EQ(ScreenFixture::accessibleName(screen.item(QStringLiteral("runningPill"))),
              QStringLiteral("Haltech NSP is open"));
    screen.press("closeNSPButton");
    EXPECT_EQ(screen.calls("stopSession"), 1);
    screen.controller.setIsClosingNSP(true);
    // Asked through the model, because the running card's button need not be there once closing
    // has begun. The guard must refuse it from the controller's flag, before the screen has had
    // time to settle.
    modelOf(screen)->closeNSP();
    EXPECT_EQ(screen.calls("stopSession"), 1) << "a close in progress is not asked again";
    screen.settle();
    screen.grab(QStringLiteral("ready-closing"));
    EXPECT_TRUE(screen.shows(QStringLiteral("closingCard")));
    EXPECT_FALSE(screen.shows(QStringLiteral("forceQuitButton")));

    screen.controller.setCloseTimedOut(true);
    screen.settle();
    screen.grab(QStringLiteral("ready-closing-timed-out"));
    // Created before the first press so that it counts from zero. The second press finds the flag
    // already true and must not cause another notification.
    QSignalSpy forceQuitNotices(&screen.controller, &FakeAppController::showForceQuitConfirmationChanged);
    screen.press("forceQuitButton");
    screen.press("forceQuitButton");
    EXPECT_TRUE(screen.controller.showForceQuitConfirmation());
    EXPECT_EQ(forceQuitNotices.count(), 1) << "pressed twice, observers hear once";
    screen.controller.setShowForceQuitConfirmation(false);
    screen.settle(20);
    screen.press("keepWaitingCloseButton");
    screen.press("stopUpdateButton");
    EXPECT_EQ(screen.calls("keepWaitingForNSPClose"), 1);
    EXPECT_EQ(screen.calls("stopHaltechUpdateAndClose"), 1);
}

TEST(ReadyScreenLaunch, OrphanCardGivesWayToClosing)
{
    ReadyScreen screen;
    screen.controller.setOrphanNSPDetected(true);
    screen.settle();
    screen.grab(QStringLiteral("ready-orphan"));
    screen.press("useOrphanButton");
    screen.press("closeOrphanButton");
    EXPECT_EQ(screen.calls("adoptOrphanNSP"), 1);
    EXPECT_EQ(screen.calls("closeOrphanNSP"), 1);
    // The orphan flag is left set, so both cards have a reason to show and the test settles which
    // one gives way.
    screen.controller.setIsClosingNSP(true);
    screen.settle(20);
    EXPECT_FALSE(screen.shows(QStringLiteral("orphanCard")));
    EXPECT_TRUE(screen.shows(QStringLiteral("closingCard")));
}

// Sets up the notice cards together, then calls the model's operations while NSP runs and again
// after it has stopped. The guards point in opposite directions: the launch and sign-in retries
// are refused while NSP runs, and the updater retry is refused when it does not.
TEST(ReadyScreenCards, LaunchErrorRetryTestsItsGuardAtThePress)
{
    ReadyScreen screen;
    screen.controller.setLaunchErrorInfo(
        AppErrorInfo{QStringLiteral("Haltech NSP didn't start"), QStringLiteral("Wine stopped before NSP opened."),
                     QStringLiteral("exit code 3"), QStringLiteral("Retry")});
    screen.controller.setIsNSPRunning(true);
    screen.controller.setUpdaterState(UpdaterServiceState::failed);
    screen.controller.setFirmwarePrewarmState(FirmwarePrewarmState::Stalled{12, 3, QStringLiteral("Indexing stopped")});
    screen.controller.setLocalAuthRepairErrorInfo(AppErrorInfo{QStringLiteral("Couldn't update Haltech NSP settings"),
                                                               QStringLiteral("The sign-in package was not applied."),
                                                               std::nullopt, QStringLiteral("Try Again")});
    screen.controller.setMissingEngineComponents({QStringLiteral("USB helper (/opt/orvane/linkwell)")});
    screen.settle();
    screen.grab(QStringLiteral("ready-notice-cards"));
    EXPECT_TRUE(drawsInside(screen.item(QStringLiteral("launchErrorCard")), "errorMessage"));
    EXPECT_TRUE(screen.shows(QStringLiteral("readyMissingFilesCard")));
    EXPECT_TRUE(screen.shows(QStringLiteral("updaterServiceCard")));
    EXPECT_TRUE(screen.shows(QStringLiteral("prewarmNoticeCard")));
    EXPECT_TRUE(screen.shows(QStringLiteral("signInRepairCard")));

    // The operations are called directly to reach guards that a disabled or hidden button would
    // keep a click from reaching. The same model serves the whole test because the view stays on
    // screen.
    ReadyScreenModel *model = modelOf(screen);
    model->launchErrorPrimary();
    model->retrySignInRepair();
    EXPECT_EQ(screen.calls("openNSP"), 0) << "NSP runs: Retry is refused at the press";
    EXPECT_EQ(screen.calls("retryLocalAuthRepair"), 0) << "an NSP session is active";
    model->retryUpdater();
    EXPECT_EQ(screen.calls("retryUpdaterService"), 1);

    screen.controller.setIsNSPRunning(false);
    // With the same error in place, the press can only succeed if the guard reads the running flag
    // at that moment. The total goes from 0 to 1 below.
    screen.controller.setLaunchErrorInfo(screen.controller.launchErrorInfo()); // unchanged: no notification
    screen.settle(20);
    model->launchErrorPrimary();
    EXPECT_EQ(screen.calls("openNSP"), 1);
    model->retryUpdater();
    EXPECT_EQ(screen.calls("retryUpdaterService"), 1) << "NSP no longer runs";

    // While the repair runs its box takes the card's place.
    screen.controller.setIsRepairingLocalAuth(true);
    screen.settle(20);
    EXPECT_FALSE(screen.shows(QStringLiteral("signInRepairCard")));
    EXPECT_TRUE(screen.shows(QStringLiteral("signInRepairBox")));
    EXPECT_TRUE(screen.showsText(QStringLiteral("Updating Haltech NSP settings (sign-in, fonts and HiDPI display)\u2026")));
    screen.controller.setIsRepairingLocalAuth(false);
    screen.settle(20);

    screen.press("dismissPrewarmButton");
    // Dismissing writes the pre-warm state itself back to idle in the controller, which is what
    // then removes the card.
    EXPECT_TRUE(screen.controller.firmwarePrewarmState().is<FirmwarePrewarmState::Idle>());
    screen.settle(20);
    EXPECT_FALSE(screen.shows(QStringLiteral("prewarmNoticeCard")));

    // The card's primary button acts by the action the error carries. The same call that opened
    // NSP for "Retry" must now ask for a reset of the Windows environment.
    screen.controller.setLaunchErrorInfo(AppErrorInfo{QStringLiteral("t"), QStringLiteral("m"), std::nullopt,
                                                      QStringLiteral("Reinstall Haltech NSP…")});
    screen.settle(20);
    model->launchErrorPrimary();
    EXPECT_EQ(screen.calls("requestResetWindowsEnvironment"), 1);
}

// A message too long for one line wraps inside the card, which grows to
// hold it, whether or not the error has details to expand.
TEST(ReadyScreenCards, LaunchErrorCardGrowsWithItsMessage)
{
    ReadyScreen screen;
    const QString message = QStringLiteral(
        "Wine stopped before NSP opened. The workspace may be busy with an update, or a program left from an "
        "earlier session still holds it; close other Windows programs and try again.");
    // The round with details comes first and leaves them expanded, so the second round also shows
    // that the card returns to its plain form when an error without details replaces it.
    for (const bool withDetails : {true, false}) {
        const std::optional<QString> details =
            withDetails ? std::optional(QStringLiteral("wine exited with status 3\nlast line: err:module:import_dll"))
                        : std::nullopt;
        screen.controller.setLaunchErrorInfo(
            AppErrorInfo{QStringLiteral("Haltech NSP didn't start"), message, details, QStringLiteral("Retry")});
        screen.settle();
        screen.grab(withDetails ? QStringLiteral("ready-launch-error-long-details")
                                : QStringLiteral("ready-launch-error-long"));
        QQuickItem *card = screen.item(QStringLiteral("launchErrorCard"));
        ASSERT_NE(card, nullptr);
        EXPECT_TRUE(screen.shows(QStringLiteral("primaryButton")));
        // Guards the test itself: if the message fitted on one line, the check that it lies inside
        // the card would say nothing about growing.
        EXPECT_GE(testsupport::findByObjectName(card, QStringLiteral("errorMessage"))->property("lineCount").toInt(), 2)
            << "it wraps";
        EXPECT_TRUE(drawsInside(card, "errorMessage")) << "details: " << withDetails;
        EXPECT_EQ(screen.shows(QStringLiteral("detailsDisclosure")), withDetails);
        if (withDetails) {
            screen.press("detailsDisclosure");
            screen.settle();
            screen.grab(QStringLiteral("ready-launch-error-long-details-open"));
            // Checked again because opening the details changes the card's layout, and the message
            // must still fit along with the text that was added.
            EXPECT_TRUE(drawsInside(card, "errorMessage")) << "details open";
            EXPECT_TRUE(drawsInside(card, "detailsText"));
        }
    }
}

TEST(ReadyScreenStatus, WithoutTheUpdaterToolTheDataRowSaysUpdatesAreNotAvailable)
{
    ReadyScreen screen;
    // Even a state that would show a card and a Try Again button.
    screen.controller.setHaltechDataState(HaltechDataState::error(QStringLiteral("Updater helper missing."), std::nullopt));
    screen.settle();
    EXPECT_TRUE(screen.shows(QStringLiteral("haltechDataErrorCard")));
    EXPECT_TRUE(screen.shows(QStringLiteral("haltechDataCheckButton")));

    screen.controller.setHasUpdaterTool(false);
    screen.settle();
    screen.grab(QStringLiteral("ready-data-updates-unavailable"));
    EXPECT_EQ(screen.textOf(QStringLiteral("haltechDataValue")), QStringLiteral("Not available"));
    EXPECT_EQ(ScreenFixture::accessibleName(screen.item(QStringLiteral("haltechDataMainLine"))),
              QStringLiteral("Haltech data: Not available"));
    EXPECT_EQ(screen.textOf(QStringLiteral("haltechDataNote")),
              QStringLiteral("Haltech data updates are not available in this build: it does not include Haltech's "
                             "updater tool."));
    EXPECT_FALSE(screen.shows(QStringLiteral("haltechDataErrorCard")));
    EXPECT_FALSE(screen.shows(QStringLiteral("haltechDataCheckButton")));
    // The button is hidden by now, so the model is called to show that the operation refuses as
    // well.
    modelOf(screen)->checkData();
    EXPECT_EQ(screen.calls("checkHaltechDataNow"), 0);
}

TEST(ReadyScreenStatus, EachWiFiStatusAndTheGuide)
{
    ReadyScreen screen;
    using W = WiFiECUStatus;
    // One row per status: the suffix of the screenshot's name, the status, the full text
    // accessibility must read, and whether the hint link shows. A new status needs its row here to
    // be covered.
    const struct {
        const char *name;
        WiFiECUStatus status;
        const char *spoken;
        bool hintButton;
    } statuses[] = {
        {"not-on-network", {W::NotOnECUNetwork{}}, "ECU Wi-Fi: Not on an ECU network", true},
        {"joined", {W::JoinedWaitingForECU{QStringLiteral("NEXUS-R5-0042"), QStringLiteral("10.0.0.2"), QStringLiteral("wlan0")}},
         "ECU Wi-Fi: Joined NEXUS-R5-0042, waiting for ECU", true},
        {"answering", {W::ECUAnswering{QStringLiteral("NEXUS-R5-0042"), QStringLiteral("10.0.0.2"),
                                       QStringLiteral("Nexus R5"), QStringLiteral("00ab"), 3.2}},
         "ECU Wi-Fi: ECU answering (Nexus R5)", false},
        // No desktop offers a known address for its network settings: the link is hidden.
        {"blocked", {W::BlockedByLocalNetwork{}}, "ECU Wi-Fi: Blocked by a firewall", false},
    };
    // The rows run on one screen, so each status also has to clear what the one before it showed.
    // "joined" shows the link, for example, and "answering" must take it away.
    for (const auto &s : statuses) {
        screen.controller.setWifiStatus(s.status);
        screen.settle();
        screen.grab(QStringLiteral("wifi-") + QLatin1String(s.name));
        EXPECT_EQ(ScreenFixture::accessibleName(screen.item(QStringLiteral("ecuWiFiMainLine"))),
                  QString::fromUtf8(s.spoken))
            << s.name;
        EXPECT_EQ(screen.shows(QStringLiteral("ecuWiFiHintButton")), s.hintButton) << s.name;
    }
    screen.controller.setIsCheckingWiFi(true);
    screen.settle();
    screen.grab(QStringLiteral("wifi-checking"));
    EXPECT_TRUE(screen.shows(QStringLiteral("ecuWiFiSpinner")));
    // A disabled item is still visible, so the lookup finds it. Since it ignores clicks, the guard
    // is tried through the model on the next line.
    EXPECT_FALSE(screen.item(QStringLiteral("ecuWiFiCheckButton"))->isEnabled());
    modelOf(screen)->checkWiFi();
    EXPECT_EQ(screen.calls("checkECUWiFiNow"), 0) << "a check runs already";
    screen.controller.setIsCheckingWiFi(false);
    screen.settle(20);
    screen.press("ecuWiFiCheckButton");
    EXPECT_EQ(screen.calls("checkECUWiFiNow"), 1);

    // The table ended on the blocked status, which hides the hint link. This one brings it back
    // for the press below.
    screen.controller.setWifiStatus({W::NotOnECUNetwork{}});
    screen.settle(20);
    // Starts the count afresh, so that the expected 1 covers just the two requests that follow.
    // The flag's value could not show a second write of true; the counter can.
    screen.controller.showWiFiGuideSheetWrites = 0;
    screen.press("ecuWiFiHintButton");
    modelOf(screen)->showGuide();
    EXPECT_TRUE(screen.controller.showWiFiGuideSheet());
    EXPECT_EQ(screen.controller.showWiFiGuideSheetWrites, 1) << "pressed twice, written once";
    screen.settle();
    screen.grab(QStringLiteral("wifi-guide"));
    for (const char *number : {"guideStep1", "guideStep2", "guideStep3", "guideStep4"})
        EXPECT_TRUE(screen.shows(QString::fromLatin1(number))) << number;
    EXPECT_FALSE(screen.shows(QStringLiteral("guideSettingsButton")));
    screen.press("guideCheckNowButton");
    // One check came from the row's button earlier and one from the guide, which makes 2.
    EXPECT_EQ(screen.calls("checkECUWiFiNow"), 2);
    EXPECT_TRUE(screen.controller.showWiFiGuideSheet()) << "Check Now leaves the sheet open";
    screen.press("guideDoneButton");
    EXPECT_FALSE(screen.controller.showWiFiGuideSheet());
}
