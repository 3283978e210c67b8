// The ready screen's and the Wi-Fi row's rules: the subtitle, the launch
// area's state, the launch error's action, the notice cards, the guards of
// the presses, the data row's tone, title and second line, the ECU row's
// look and the Wi-Fi row's look per status.
#include "Views/BrandTheme.h"
#include "Views/Ready/ReadyRules.h"
#include "Views/WiFi/ECUWiFiGuideCopy.h"
#include "Views/WiFi/WiFiRules.h"

#include <gtest/gtest.h>

namespace {

// The shown name later drops the maker: this ECU appears as "Nexus R5" followed by its transport.
ECUConnectionState connected(ECUTransport transport)
{
    return {ECUConnectionState::Connected{QStringLiteral("Haltech Nexus R5"), std::nullopt, transport, true}};
}

} // namespace

TEST(ReadyScreenRules, HeaderSubtitle)
{
    // Each case arranges a fresh default state, so a flag set for one sentence cannot leak into
    // the next.
    const auto make = [](std::function<void(ReadyScreenState &)> arrange) {
        ReadyScreenState s;
        arrange(s);
        return ReadyRules::headerSubtitle(s);
    };
    // When flags overlap, closing wins over starting, and starting wins over running.
    EXPECT_EQ(make([](auto &s) { s.isClosingNSP = s.isStartingNSP = true; }),
              QStringLiteral("Waiting for Haltech NSP to close."));
    EXPECT_EQ(make([](auto &s) { s.isStartingNSP = s.isNSPRunning = true; }), QStringLiteral("Opening Haltech NSP…"));
    // A running session names the ECU and its transport when connected; with Busy below, the
    // sentence ends after "open" with a full stop.
    EXPECT_EQ(make([](auto &s) {
                  s.isNSPRunning = true;
                  s.ecuState = connected(ECUTransport::wifi);
              }),
              QStringLiteral("Haltech NSP is open · Nexus R5 · Wi-Fi"));
    EXPECT_EQ(make([](auto &s) {
                  s.isNSPRunning = true;
                  s.ecuState = {ECUConnectionState::Busy{}};
              }),
              QStringLiteral("Haltech NSP is open."));
    EXPECT_EQ(make([](auto &s) { s.nspVersion = QStringLiteral("1.2.3"); }), QStringLiteral("Haltech NSP 1.2.3 is ready."));
    // An empty version is treated like a missing one, which avoids a double blank in the sentence.
    EXPECT_EQ(make([](auto &s) { s.nspVersion = QString(); }), QStringLiteral("Haltech NSP is ready."));
    EXPECT_EQ(make([](auto &) {}), QStringLiteral("Haltech NSP is ready."));
}

TEST(ReadyScreenRules, LaunchAreaStateSelection)
{
    // The flags can be true together, and the first that holds in the order of the fields decides:
    // orphan, closing, starting, running, and idle when none is set. The first row has three flags
    // true and still gives orphan.
    const struct {
        bool orphan, closing, starting, running;
        LaunchAreaState state;
    } cases[] = {
        {true, false, true, true, LaunchAreaState::orphan},   {true, true, false, false, LaunchAreaState::closing},
        {false, true, true, true, LaunchAreaState::closing},  {false, false, true, true, LaunchAreaState::starting},
        {false, false, false, true, LaunchAreaState::running}, {false, false, false, false, LaunchAreaState::idle},
    };
    for (const auto &c : cases) {
        ReadyScreenState s;
        s.orphanNSPDetected = c.orphan;
        s.isClosingNSP = c.closing;
        s.isStartingNSP = c.starting;
        s.isNSPRunning = c.running;
        EXPECT_EQ(ReadyRules::launchAreaState(s), c.state)
            << c.orphan << c.closing << c.starting << c.running;
    }
    // The preparation line needs two things, a prewarm in progress and an idle launch area, so the
    // same state is reused with only the running flag added.
    ReadyScreenState prewarming;
    prewarming.firmwarePrewarmState = FirmwarePrewarmState::Running{};
    EXPECT_TRUE(ReadyRules::prewarmLineShown(prewarming));
    prewarming.isNSPRunning = true;
    EXPECT_FALSE(ReadyRules::prewarmLineShown(prewarming)) << "only in the idle state";
    EXPECT_EQ(ReadyRules::startingTitle(true), QStringLiteral("Haltech NSP hasn't opened yet."));
    EXPECT_EQ(ReadyRules::closingTitle(true), QStringLiteral("Haltech NSP is still open."));
}

TEST(ReadyScreenRules, LaunchErrorActionAndCards)
{
    // Only the title differs between these errors, because the title is what the action is chosen
    // by.
    const auto error = [](std::optional<QString> title) {
        return AppErrorInfo{QStringLiteral("t"), QStringLiteral("m"), std::nullopt, std::move(title)};
    };
    EXPECT_EQ(ReadyRules::primaryLaunchErrorAction(error(std::nullopt), true), LaunchErrorAction::none);
    // Retry also needs the second argument to be true; Reinstall works without it.
    EXPECT_EQ(ReadyRules::primaryLaunchErrorAction(error(QStringLiteral("Retry")), true), LaunchErrorAction::retry);
    EXPECT_EQ(ReadyRules::primaryLaunchErrorAction(error(QStringLiteral("Retry")), false), LaunchErrorAction::none);
    EXPECT_EQ(ReadyRules::primaryLaunchErrorAction(error(QStringLiteral("Reinstall Haltech NSP…")), false),
              LaunchErrorAction::reinstall);
    // Titles are compared exactly, so the lower-case form gives no action even though retrying is
    // allowed.
    EXPECT_EQ(ReadyRules::primaryLaunchErrorAction(error(QStringLiteral("retry")), true), LaunchErrorAction::none);

    // One state is carried through the next checks, so their order matters: each assignment
    // changes a single field and relies on what was set before.
    ReadyScreenState s;
    s.localAuthRepairErrorInfo = error(QStringLiteral("Try Again"));
    EXPECT_TRUE(ReadyRules::signInRepairCardShown(s));
    // The earlier error stays in place during a new repair; the running repair alone swaps the
    // card for the box.
    s.isRepairingLocalAuth = true;
    EXPECT_FALSE(ReadyRules::signInRepairCardShown(s)) << "the box replaces the card";
    EXPECT_TRUE(ReadyRules::signInRepairBoxShown(s));
    // Cleared again so that the active session is what forbids the repair, not a repair already
    // under way.
    s.isRepairingLocalAuth = false;
    s.isAnyNSPSessionActive = true;
    EXPECT_FALSE(ReadyRules::signInRepairAllowed(s));

    // A failed updater service is not enough for its card: it appears only once NSP is running.
    s.updaterState = UpdaterServiceState::failed;
    EXPECT_FALSE(ReadyRules::updaterCardShown(s));
    s.isNSPRunning = true;
    EXPECT_TRUE(ReadyRules::updaterCardShown(s));

    // Only a stalled or failed preparation gives a notice. Running, completed and the default
    // state give none.
    EXPECT_FALSE(ReadyRules::prewarmNotice(FirmwarePrewarmState::Running{}).has_value());
    EXPECT_FALSE(ReadyRules::prewarmNotice(FirmwarePrewarmState::Completed{}).has_value());
    EXPECT_FALSE(ReadyRules::prewarmNotice(FirmwarePrewarmState{}).has_value());
    // The 3 comes back in the detail as "3 definitions ready", after the reason. Only the start of
    // the text is compared, so what follows it is not pinned here.
    const auto stalled = ReadyRules::prewarmNotice(FirmwarePrewarmState::Stalled{3, 1, QStringLiteral("Slow disk")});
    // Asserted because the lines below read through the optional, which is undefined when it is
    // empty.
    ASSERT_TRUE(stalled.has_value());
    EXPECT_TRUE(stalled->accentTitle);
    EXPECT_TRUE(stalled->detail.startsWith(QStringLiteral("Slow disk (3 definitions ready)")));
    const auto failed = ReadyRules::prewarmNotice(FirmwarePrewarmState::Failed{QStringLiteral("No space")});
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->title, QStringLiteral("Firmware library preparation skipped"));
    EXPECT_EQ(failed->detail, QStringLiteral("No space"));
    EXPECT_FALSE(ReadyRules::dismissPrewarmNoticeAllowed(FirmwarePrewarmState::Running{}));
}

TEST(ReadyScreenRules, DataRowToneTitleAndSecondLine)
{
    const QDateTime t = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
    // A given present, ten minutes after t, keeps the displayed texts independent of the real
    // clock.
    const QDateTime now = t.addSecs(600);
    using S = HaltechDataState;
    // In UpdatesAvailable the two flags act separately: software brings the newer-version note,
    // support turns the button into "Get Updates". With software alone the button therefore stays
    // at "Check Now", and with both the row has the note and the new button.
    const struct {
        const char *name;
        HaltechDataState state;
        StatusTone tone;
        const char *title;
        DataSecondLine second;
    } cases[] = {
        {"idle", S::idle(std::nullopt), StatusTone::muted, "Check Now", DataSecondLine::none},
        {"checking", S::checking(40.0), StatusTone::neutral, "Check Now", DataSecondLine::none},
        {"downloading", S(S::Downloading{}), StatusTone::neutral, "Check Now", DataSecondLine::none},
        {"up to date", S::upToDate(t), StatusTone::positive, "Check Now", DataSecondLine::none},
        {"software and support", S(S::UpdatesAvailable{true, true, t}), StatusTone::neutral, "Get Updates",
         DataSecondLine::newerVersionNote},
        {"software only", S(S::UpdatesAvailable{true, false, t}), StatusTone::neutral, "Check Now",
         DataSecondLine::newerVersionNote},
        {"support only", S(S::UpdatesAvailable{false, true, t}), StatusTone::neutral, "Get Updates",
         DataSecondLine::none},
        {"paused on battery", S(S::PausedOnBattery{}), StatusTone::muted, "Check Now", DataSecondLine::none},
        {"deferred for NSP", S(S::DeferredForNSP{}), StatusTone::muted, "Check Now", DataSecondLine::none},
        {"error", S::error(QStringLiteral("timed out"), std::nullopt), StatusTone::error, "Try Again",
         DataSecondLine::errorCard},
        {"starting service", S::startingService(), StatusTone::neutral, "Check Now", DataSecondLine::none},
    };
    // Without the updater tool every state reads the same: not available,
    // in a neutral tone, with the note and neither a button nor a card.
    const ReadyRules::DataRowLook unavailable{ReadyRules::kDataUpdatesUnavailable, StatusTone::neutral, false,
                                              std::nullopt, DataSecondLine::unavailableNote};
    for (const auto &c : cases) {
        EXPECT_EQ(ReadyRules::haltechDataTone(c.state), c.tone) << c.name;
        EXPECT_EQ(ReadyRules::dataButtonTitle(c.state), QString::fromLatin1(c.title)) << c.name;
        EXPECT_EQ(ReadyRules::dataSecondLine(c.state), c.second) << c.name;
        // The whole look is put together from the single rules and the state's own text, so
        // dataRowLook has to agree with them field by field and cannot keep a different tone or
        // title.
        const ReadyRules::DataRowLook withTool{c.state.displayText(now), c.tone, c.state.isBusy(),
                                               QString::fromLatin1(c.title), c.second};
        EXPECT_EQ(ReadyRules::dataRowLook(c.state, true, now), withTool) << c.name;
        // The same state without the tool: even an error or a download gives the one fixed look.
        EXPECT_EQ(ReadyRules::dataRowLook(c.state, false, now), unavailable) << c.name;
    }
    EXPECT_EQ(ReadyRules::toneColor(StatusTone::neutral), BrandColor::accent());
    EXPECT_EQ(ReadyRules::toneColor(StatusTone::muted), BrandColor::textMuted());
}

TEST(ReadyScreenRules, ECURowStyleByState)
{
    using E = ECUConnectionState;
    const QColor muted = BrandColor::textMuted();
    // A wireless symbol appears only for a Wi-Fi connection; USB and the states without a
    // connection share the cable. Bold text and the hint go with a connected ECU alone, and the
    // colours split the rest: busy is a warning, error an error, and the quiet states have a muted
    // dot.
    const struct {
        const char *name;
        ECUConnectionState state;
        const char *symbol;
        QColor dot, value;
        bool semibold, hint;
        const char *text;
    } cases[] = {
        {"usb", connected(ECUTransport::usb), "cable.connector", BrandColor::positive(), BrandColor::textPrimary(), true,
         true, "Nexus R5 · USB"},
        {"wifi", connected(ECUTransport::wifi), "wifi", BrandColor::positive(), BrandColor::textPrimary(), true, true,
         "Nexus R5 · Wi-Fi"},
        {"busy", {E::Busy{}}, "cable.connector", BrandColor::warning(), BrandColor::warning(), false, false,
         "USB device busy. Unplug the ECU, wait 5 seconds, plug it back in."},
        {"error without detail", {E::Error{}}, "cable.connector", BrandColor::error(), BrandColor::error(), false,
         false, "USB connection error"},
        {"NSP closed", {E::NSPClosed{}}, "cable.connector", muted, muted, false, false,
         "Plug in your ECU after opening Haltech NSP"},
        {"not connected", {E::NotConnected{}}, "cable.connector", muted, BrandColor::whiteLevel(0.86), false, false,
         "Not connected"},
        {"status unavailable", {E::StatusUnavailable{}}, "cable.connector", muted, BrandColor::whiteLevel(0.86), false,
         false, "Status not shown for this session. Check NSP, or close and reopen it."},
    };
    for (const auto &c : cases) {
        const ReadyRules::ECURowStyle style = ReadyRules::ecuRowStyle(c.state, false);
        EXPECT_EQ(style.symbol, QString::fromLatin1(c.symbol)) << c.name;
        EXPECT_EQ(style.dotColor, c.dot) << c.name;
        EXPECT_EQ(style.valueColor, c.value) << c.name;
        EXPECT_EQ(style.semibold, c.semibold) << c.name;
        EXPECT_EQ(style.hintShown, c.hint) << c.name;
        // Read as UTF-8 because the middle dot in the connected texts takes two bytes; Latin-1
        // would turn it into two characters.
        EXPECT_EQ(style.text, QString::fromUtf8(c.text)) << c.name;
    }
    // Under increased contrast the closed state's text follows muted text; the
    // dot keeps the palette's colour and "not connected" keeps white 0.86.
    EXPECT_EQ(ReadyRules::ecuRowStyle({E::NSPClosed{}}, true).valueColor, BrandColor::whiteLevel(0.72));
    EXPECT_EQ(ReadyRules::ecuRowStyle({E::NSPClosed{}}, true).dotColor, BrandColor::textMuted());
    EXPECT_EQ(ReadyRules::ecuRowStyle({E::NotConnected{}}, true).valueColor, BrandColor::whiteLevel(0.86));
}

TEST(ECUWiFiRowRules, StyleByStatus)
{
    using W = WiFiECUStatus;
    // An empty button title goes with WiFiHint::none. The icon and the dot are separate colours:
    // while waiting for the ECU the icon is still muted but the dot already has the accent, and
    // only an answering ECU turns both positive.
    const struct {
        const char *name;
        WiFiECUStatus status;
        const char *symbol;
        QColor icon, dot, value;
        WiFiHint hint;
        const char *button;
    } cases[] = {
        {"joined", {W::JoinedWaitingForECU{QStringLiteral("NEXUS-R5"), QStringLiteral("10.0.0.2"), QStringLiteral("wlan0")}},
         "wifi", BrandColor::textMuted(), BrandColor::accent(), BrandColor::whiteLevel(0.92), WiFiHint::waitingForECU,
         "Help…"},
        {"answering", {W::ECUAnswering{}}, "wifi", BrandColor::positive(), BrandColor::positive(),
         BrandColor::textPrimary(), WiFiHint::none, ""},
        {"blocked", {W::BlockedByLocalNetwork{}}, "wifi.exclamationmark", BrandColor::textMuted(), BrandColor::warning(),
         BrandColor::warning(), WiFiHint::blocked, "Open Settings"},
        {"not on network", {W::NotOnECUNetwork{}}, "wifi", BrandColor::textMuted(), BrandColor::textMuted(),
         BrandColor::textSecondary(), WiFiHint::notOnNetwork, "How to join…"},
    };
    for (const auto &c : cases) {
        const ECUWiFiRowStyle style = WiFiRules::rowStyle(c.status, false);
        EXPECT_EQ(style.symbol, QString::fromLatin1(c.symbol)) << c.name;
        EXPECT_EQ(style.iconColor, c.icon) << c.name;
        EXPECT_EQ(style.dotColor, c.dot) << c.name;
        EXPECT_EQ(style.valueColor, c.value) << c.name;
        EXPECT_EQ(style.hint, c.hint) << c.name;
        // The ellipsis takes three bytes in UTF-8, so reading the title as Latin-1 would give
        // three wrong characters.
        EXPECT_EQ(style.hintButtonTitle, QString::fromUtf8(c.button)) << c.name;
        EXPECT_EQ(style.valueText, c.status.displayText()) << c.name;
    }
    EXPECT_TRUE(WiFiRules::rowStyle({W::ECUAnswering{}}, false).semibold);
    // Increased contrast: muted and secondary turn lighter, the fixed colours stay.
    const ECUWiFiRowStyle contrast = WiFiRules::rowStyle({W::NotOnECUNetwork{}}, true);
    // Icon and dot are both muted in the normal look, but only the icon follows the setting, to
    // 0.72; the dot stays at the palette's shade.
    EXPECT_EQ(contrast.iconColor, BrandColor::whiteLevel(0.72));
    EXPECT_EQ(contrast.valueColor, BrandColor::whiteLevel(0.78));
    EXPECT_EQ(contrast.dotColor, BrandColor::textMuted());
    EXPECT_EQ(WiFiRules::rowStyle({W::JoinedWaitingForECU{}}, true).valueColor, BrandColor::whiteLevel(0.92));
    // This fill and muted text are the pair that the palette's contrast test measures as the
    // disabled check button, so a change here needs the same change in that table.
    EXPECT_EQ(WiFiRules::checkButtonFill(true), BrandColor::whiteAt(0.04));
    EXPECT_EQ(WiFiRules::checkButtonTextColor(true, false), BrandColor::textMuted());
    EXPECT_EQ(WiFiRules::accessibleLabel({W::NotOnECUNetwork{}}), QStringLiteral("ECU Wi-Fi: Not on an ECU network"));
}

TEST(ECUWiFiGuideCopyTest, FourStepsInOrder)
{
    const auto &steps = ECUWiFiGuideCopy::steps();
    // Asserted, since the loop and the last line index into the list.
    ASSERT_EQ(steps.size(), 4);
    // The numbers are texts counted from 1, while the index starts at 0: steps[1] is the step
    // numbered 2.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(steps[i].number, QString::number(i + 1));
    EXPECT_EQ(steps[1].title, QStringLiteral("Power the ECU from main vehicle power"));
}
