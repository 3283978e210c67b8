// How the main window's screens look as a user sees them, state by state:
// every busy state draws a spinner that turns, and at the window's minimum
// size every text lies inside its window or scroll area with the primary
// action in view. The binary runs a second time with the desktop's font DPI
// at 120, where the text grows and the layout does not.
#include "ScreenFixture.h"

#include "support/OffscreenPixels.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <functional>

namespace {

// One state of a screen: how to reach it from a fresh window, the spinner it
// shows ("<parent>/<name>" or "<name>"; none when it has none), its
// primary action, which must be in view without scrolling, and a text that
// must stand on one line.
struct ScreenState {
    // The name labels the failure trace and forms the screenshot names, "spinner-<name>" and
    // "<name>-minimum", so two states with one name would write over each other's pictures.
    const char *name;
    const char *screen;
    // Runs on a window that is already up, and in the minimum-size test after the resize. It may
    // settle and click by itself when the state lies behind a button.
    std::function<void(ScreenFixture &)> apply;
    // Null makes the spinner test pass over the state; it does not check that no spinner is shown.
    // The minimum-size test runs on every state either way.
    const char *spinner = nullptr;
    const char *primary = nullptr;
    const char *oneLine = nullptr;
};

// The common start of the "ready" states. It sets the ECU and data states too, so a state must
// call it first and override afterwards; called last, it would put the closed ECU and the fresh
// data back.
void readyBase(ScreenFixture &s)
{
    s.controller.setEngineReady(true);
    s.controller.setNspVersion(QStringLiteral("1.27.4"));
    s.controller.setEcuState({ECUConnectionState::NSPClosed{}});
    // The time comes from the fixture's manual clock, so the data is 300 s (five minutes) old on
    // that clock however slowly the test runs.
    s.controller.setHaltechDataState(HaltechDataState::upToDate(s.clock->wallNow().addSecs(-300)));
}

void runningSetup(ScreenFixture &s)
{
    s.controller.setEngineReady(true);
    s.controller.setIsSettingUp(true);
    // Two of the nine steps are given; the other seven stay pending. The running step is at 19 %,
    // which matches 120 of 630 MB, and began 42 s ago on the manual clock.
    s.controller.setSetupSteps(stepsWith({
        {SetupStepID::initializePrefix, SetupStepStatus::completed(false, 12.4)},
        {SetupStepID::downloadAndExtract,
         SetupStepStatus::running(QStringLiteral("Downloading 120 MB of 630 MB"), 0.19, s.clock->wallNow().addSecs(-42))},
    }));
    // The click finds its button by object name, so the window first gets time to take up the new
    // controller state.
    s.settle();
    s.click(QStringLiteral("setupShowDetails"));
}

// Only the title varies. The long message and the two-line detail give the minimum-size test text
// that is hard to fit, and the title is read as UTF-8.
AppErrorInfo longError(const char *title)
{
    return AppErrorInfo{QString::fromUtf8(title),
                        QStringLiteral("Wine stopped before NSP opened. The workspace may be busy with an update, or a "
                                       "program left from an earlier session still holds it."),
                        QStringLiteral("wine exited with status 3\nlast line: err:module:import_dll"),
                        QStringLiteral("Retry")};
}

const std::vector<ScreenState> &screenStates()
{
    using W = WiFiECUStatus;
    // Built once, on the first call, and then shared by the tests that walk it. The entries
    // capture nothing and work on the fixture handed to them, so they can be reordered or added to
    // freely.
    static const std::vector<ScreenState> states{
        {"setup-fresh", "setup", [](ScreenFixture &s) {
             // An empty change list leaves all nine steps pending.
             s.controller.setSetupSteps(stepsWith({}));
             s.controller.setEngineReady(true);
         }, nullptr, "setupPrimaryButton"},
        {"setup-running-phase", "setup", runningSetup, "setupPhaseRow0/activityIndicator", nullptr},
        {"setup-running-step", "setup", runningSetup, "setupStepRow1/activityIndicator", nullptr},
        {"setup-failed", "setup", [](ScreenFixture &s) {
             s.controller.setEngineReady(true);
             s.controller.setSetupSteps(stepsWith({
                 {SetupStepID::initializePrefix, SetupStepStatus::completed(false, 12.4)},
                 {SetupStepID::downloadAndExtract,
                  SetupStepStatus::failed(QStringLiteral("The download stopped: the connection was reset by the "
                                                         "server. Resume setup to continue where it stopped."))},
             }));
             s.controller.setSetupErrorInfo(longError("Setup paused"));
             s.controller.setMissingEngineComponents({QStringLiteral("USB helper (/opt/orvane/linkwell)")});
             // As in the running setup, the details are opened only after the window has settled,
             // so the long failure text is on screen when it is measured.
             s.settle();
             s.click(QStringLiteral("setupShowDetails"));
         }, nullptr, "setupPrimaryButton"},
        {"ready-idle", "ready", [](ScreenFixture &s) {
             readyBase(s);
             s.controller.setDatalogViewerWindowsPath(QStringLiteral("C:\\Haltech\\DataLogViewer.exe"));
             s.controller.setHasDatalogViewer(true);
             s.controller.setFirmwarePrewarmState(FirmwarePrewarmState::Running{});
         }, "prewarmIndicator", "openNSPButton"},
        {"ready-starting", "ready", [](ScreenFixture &s) {
             readyBase(s);
             s.controller.setIsStartingNSP(true);
         }, "startingCard/activityIndicator", nullptr},
        {"ready-starting-timed-out", "ready", [](ScreenFixture &s) {
             readyBase(s);
             s.controller.setIsStartingNSP(true);
             // The starting flag stays set and the time-out is added to it: the two together are
             // the state whose primary action is to close and retry.
             s.controller.setNspLaunchTimedOut(true);
         }, nullptr, "closeAndRetryButton"},
        {"ready-closing", "ready", [](ScreenFixture &s) {
             readyBase(s);
             // Closing is a phase of a running session, so both flags are set; with the closing
             // flag alone the controller would describe a different state.
             s.controller.setIsNSPRunning(true);
             s.controller.setIsClosingNSP(true);
         }, "closingCard/activityIndicator", nullptr},
        {"ready-closing-timed-out", "ready", [](ScreenFixture &s) {
             readyBase(s);
             s.controller.setIsNSPRunning(true);
             s.controller.setIsClosingNSP(true);
             s.controller.setCloseTimedOut(true);
         }, nullptr, "forceQuitButton"},
        {"ready-orphan", "ready", [](ScreenFixture &s) {
             readyBase(s);
             s.controller.setOrphanNSPDetected(true);
         }, nullptr, "useOrphanButton"},
        {"ready-running", "ready", [](ScreenFixture &s) {
             readyBase(s);
             s.controller.setIsNSPRunning(true);
             s.controller.setEcuState({ECUConnectionState::Connected{QStringLiteral("Haltech Elite 2500"), std::nullopt,
                                                                     ECUTransport::usb, true}});
         }, nullptr, "closeNSPButton", "ecuValue"},
        // The session's states of the ECU row, each value on one line.
        {"ready-running-not-connected", "ready", [](ScreenFixture &s) {
             readyBase(s);
             s.controller.setIsNSPRunning(true);
             s.controller.setEcuState({ECUConnectionState::NotConnected{}});
         }, nullptr, "closeNSPButton", "ecuValue"},
        {"ready-running-wifi", "ready", [](ScreenFixture &s) {
             readyBase(s);
             s.controller.setIsNSPRunning(true);
             s.controller.setEcuState({ECUConnectionState::Connected{QStringLiteral("Haltech Nexus R5"), std::nullopt,
                                                                     ECUTransport::wifi, true}});
         }, nullptr, "closeNSPButton", "ecuValue"},
        {"ready-notice-cards", "ready", [](ScreenFixture &s) {
             readyBase(s);
             // Puts several notices up at once, with a session running, to fill the page as far as
             // the table does. The close button must still be in view at the minimum size.
             s.controller.setIsNSPRunning(true);
             s.controller.setLaunchErrorInfo(longError("Haltech NSP didn't start"));
             s.controller.setUpdaterState(UpdaterServiceState::failed);
             s.controller.setFirmwarePrewarmState(
                 FirmwarePrewarmState::Stalled{12, 3, QStringLiteral("Indexing stopped after 12 files.")});
             s.controller.setLocalAuthRepairErrorInfo(longError("Couldn't update Haltech NSP settings"));
             s.controller.setMissingEngineComponents({QStringLiteral("USB helper (/opt/orvane/linkwell)")});
             // Replaces the up-to-date state set by readyBase, so it has to come after that call.
             s.controller.setHaltechDataState(
                 HaltechDataState::error(QStringLiteral("The updater service did not answer."), std::nullopt));
         }, nullptr, "closeNSPButton"},
        {"ready-sign-in-repair", "ready", [](ScreenFixture &s) {
             readyBase(s);
             s.controller.setIsRepairingLocalAuth(true);
         }, "repairIndicator", "openNSPButton"},
        {"ready-data-checking", "ready", [](ScreenFixture &s) {
             readyBase(s);
             s.controller.setHaltechDataState(HaltechDataState::checking(std::nullopt));
         }, "haltechDataIndicator", "openNSPButton"},
        {"ready-wifi-checking", "ready", [](ScreenFixture &s) {
             readyBase(s);
             s.controller.setWifiStatus({W::JoinedWaitingForECU{QStringLiteral("NEXUS-R5-0042"),
                                                                QStringLiteral("10.0.0.2"), QStringLiteral("wlan0")}});
             s.controller.setIsCheckingWiFi(true);
         }, "ecuWiFiSpinner", "openNSPButton"},
        {"ready-wifi-blocked", "ready", [](ScreenFixture &s) {
             readyBase(s);
             s.controller.setWifiStatus({W::BlockedByLocalNetwork{}});
         }, nullptr, "openNSPButton"},
        {"ready-wifi-answering", "ready", [](ScreenFixture &s) {
             readyBase(s);
             s.controller.setWifiStatus({W::ECUAnswering{QStringLiteral("NEXUS-R5-0042"), QStringLiteral("10.0.0.2"),
                                                         QStringLiteral("Nexus R5"), QStringLiteral("00ab"), 3.2}});
         }, nullptr, "openNSPButton"},
        {"ready-wifi-guide", "ready", [](ScreenFixture &s) {
             readyBase(s);
             s.controller.setShowWiFiGuideSheet(true);
         }, nullptr, "guideDoneButton"},
        {"ready-backing-up-maps", "ready", [](ScreenFixture &s) {
             readyBase(s);
             s.controller.setShowResetConfirmation(true);
             // The backup spinner is looked for while the reset sheet is up, hence both flags. The
             // button is checked for its place only, not for being enabled.
             s.controller.setIsBackingUpMaps(true);
         }, "backupSpinner", "reinstallButton"},
    };
    return states;
}

// Turns a state's spinner path into an item. Many rows and cards hold an "activityIndicator", so
// the part before the slash picks the one meant: "setupStepRow1/activityIndicator" is searched for
// inside that row only.
QQuickItem *find(const ScreenFixture &screen, const QString &path)
{
    const QStringList parts = path.split(QLatin1Char('/'));
    if (parts.size() == 1)
        return screen.item(parts.first());
    QQuickItem *parent = screen.item(parts.first());
    // Gives null when the parent is missing, when nothing inside it has the name, or when the
    // object found is not a visual item; the caller asserts on it.
    return parent ? qobject_cast<QQuickItem *>(testsupport::findByObjectName(parent, parts.last())) : nullptr;
}

QRect sceneRect(const QQuickItem *item)
{
    // Rounds outwards to whole pixels: an item from x 10.4 to 19.6 gives 10 to 20, a width of 10.
    // The result is used directly as image coordinates, which holds while one scene unit is one
    // pixel of the grab.
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).toAlignedRect();
}

// Pixels of `box` that differ between two grabs.
int changedPixels(const QImage &a, const QImage &b, const QRect &box)
{
    int changed = 0;
    // QRect's bottom and right are the last row and column inside it, so the loops include them.
    // The box must lie within both images, since QImage has no valid pixel outside its bounds.
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x)
            changed += a.pixel(x, y) != b.pixel(x, y);
    return changed;
}

// Pixels of `box` drawn in a colour near the accent (the spinner's arc).
int accentPixels(const QImage &image, const QRect &box)
{
    int found = 0;
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Counts strong blue with fair green and little red: (40, 130, 220) passes. White and
            // greys cannot, because equal channels are never both above 110 and below 90.
            found += c.blue() > 150 && c.green() > 110 && c.red() < 90;
        }
    return found;
}

} // namespace

// For each state with a spinner, takes one frame, then keeps grabbing until a later one differs
// inside the spinner's box. Each state gets a fresh fixture, so no flag carries over.
TEST(ScreenLook, EachBusyStateDrawsATurningSpinner)
{
    for (const ScreenState &state : screenStates()) {
        if (!state.spinner)
            continue;
        SCOPED_TRACE(state.name);
        ScreenFixture screen(QString::fromLatin1(state.screen));
        state.apply(screen);
        screen.settle(100);
        QQuickItem *spinner = find(screen, QString::fromLatin1(state.spinner));
        // A fatal assertion ends the whole test, so the states after a missing spinner are not
        // tried in that run.
        ASSERT_NE(spinner, nullptr) << state.spinner;
        // Must come before the box is measured: scrolling moves the item, and the same box is then
        // used on both frames.
        testsupport::scrollIntoView(spinner);
        const QRect box = sceneRect(spinner);
        EXPECT_GE(box.width(), 9) << "drawn at the size the screen gives";
        const QImage first = screen.grab(QStringLiteral("spinner-") + QLatin1String(state.name));
        EXPECT_GT(accentPixels(first, box), 4) << "the arc is drawn in the accent colour";
        // Frames 200 ms apart differ inside the indicator; a loaded machine
        // may draw late, so the difference is awaited with a deadline.
        QElapsedTimer since;
        since.start();
        // Lives outside the lambda so that the last frame grabbed, whether it differed or the wait
        // ran out, is there for the checks below.
        QImage later;
        const bool turned = testsupport::waitUntil(
            [&] {
                // Returning false only makes the wait poll again; the timer started after the
                // first grab, so no frame is compared before 200 ms have passed.
                if (since.elapsed() < 200)
                    return false;
                later = screen.window()->grabWindow();
                return changedPixels(first, later, box) > 3;
            },
            5000);
        EXPECT_TRUE(turned) << "the spinner does not move";
        // A spinner that vanished would also change the pixels. Asking for the accent colour in
        // the later frame rules that out.
        EXPECT_GT(accentPixels(later, box), 4);
    }
}

TEST(ScreenLook, TextsStayInsideTheWindowAtItsMinimumSize)
{
    for (const ScreenState &state : screenStates()) {
        SCOPED_TRACE(state.name);
        ScreenFixture screen(QString::fromLatin1(state.screen));
        QQuickWindow *window = screen.window();
        // Resized before the state is applied, so cards and sheets are laid out in the small
        // window from the start.
        window->resize(window->minimumSize());
        state.apply(screen);
        screen.settle(100);
        // The content must not push the window larger, or the checks below would measure a roomier
        // layout.
        EXPECT_EQ(window->size(), window->minimumSize());
        // Saved before the checks, so a failing state leaves its picture behind.
        screen.grab(QLatin1String(state.name) + QStringLiteral("-minimum"));
        const QStringList faults = testsupport::textsDrawnOutside(*window);
        EXPECT_TRUE(faults.isEmpty()) << faults.join(QLatin1Char('\n')).toStdString();
        if (state.primary) {
            QQuickItem *primary = screen.item(QString::fromLatin1(state.primary));
            ASSERT_NE(primary, nullptr) << state.primary;
            // The whole button must fit, not just part of it. As its rectangle is rounded
            // outwards, a lower edge at 600.2 in a window 600 high becomes 601 and fails.
            EXPECT_TRUE(QRect(QPoint(0, 0), window->size()).contains(sceneRect(primary)))
                << state.primary << " is in view without scrolling";
        }
        if (state.oneLine) {
            QQuickItem *text = screen.item(QString::fromLatin1(state.oneLine));
            ASSERT_NE(text, nullptr) << state.oneLine;
            // An item without a lineCount property reads as 0 here and fails too, so the name must
            // belong to a text item.
            EXPECT_EQ(text->property("lineCount").toInt(), 1)
                << "\"" << text->property("text").toString().toStdString() << "\" wraps";
        }
    }
}

// A sheet darkens the window behind it, menu bar included, and has the
// cards' rounded corners: its very corner shows the dimmed window.
TEST(ScreenLook, ASheetDimsItsWindowAndHasTheCardsCorners)
{
    for (const char *sheet : {"resetSheet", "ecuWiFiGuideSheet"}) {
        SCOPED_TRACE(sheet);
        ScreenFixture screen(QStringLiteral("ready"));
        readyBase(screen);
        screen.settle();
        QQuickWindow *window = screen.window();
        // Three points close to the window's edge: top left, bottom left and the middle of the
        // right side. They are fixed before the sheet opens and must lie outside it, on the dimmed
        // part.
        const QList<QPoint> probes{{4, 4}, {4, window->height() - 4}, {window->width() - 4, window->height() / 2}};
        const QImage before = window->grabWindow();
        // Compared as strings; a plain == on the two char pointers would compare addresses.
        if (QLatin1String(sheet) == QLatin1String("resetSheet"))
            screen.controller.setShowResetConfirmation(true);
        else
            screen.controller.setShowWiFiGuideSheet(true);
        screen.settle(300);
        const QImage after = screen.grab(QStringLiteral("sheet-") + QLatin1String(sheet));
        for (const QPoint &p : probes) {
            const QColor was = before.pixelColor(p);
            const QColor is = after.pixelColor(p);
            // Strictly darker, so a probe must not fall on a pixel that is already black, which
            // could not get darker.
            EXPECT_LT(is.lightness(), was.lightness())
                << "at " << p.x() << "," << p.y() << " the window is dimmed, not lightened";
        }
        // The one sheet shown.
        QQuickItem *background = screen.item(QStringLiteral("sheetBackground"));
        ASSERT_NE(background, nullptr);
        EXPECT_EQ(background->property("radius").toDouble(), 10);
        // Rounding can move this point one pixel inwards: a sheet at (100, 80) gives (101, 81).
        // That pixel's centre is still about 12 from the arc's centre at (110, 90), beyond the
        // radius of 10, so it shows what lies behind the sheet.
        const QPoint corner = background->mapToScene(QPointF(0.5, 0.5)).toPoint();
        // Twelve in on both axes is past the 10-pixel rounding, so this point is on the sheet
        // itself.
        const QPoint inside = background->mapToScene(QPointF(12, 12)).toPoint();
        EXPECT_NE(after.pixelColor(corner), after.pixelColor(inside)) << "the corner is rounded off";
    }
}
