// The shell's rules without a window: the menu bar from controller states,
// the quit guard's and the last window's decisions, the banner kinds, the
// update-ready bar and the reinstall sheet.
#include "Views/Shell/ShellModel.h"
#include "Views/Shell/ShellRules.h"
#include "Views/Shell/ShellUpdaterDialogs.h"
#include "support/FakeAppController.h"

#include <gtest/gtest.h>

#include <QKeySequence>
#include <QSignalSpy>

namespace {

// A controller whose banner and screen have the real controller's shapes: an
// optional value type and an enumeration.
enum class TestKind { info, warning, error };
// The model hands these values on as the strings "setup" and "ready", the same form in which the
// fake controller takes its screen.
enum class TestScreen { setup, ready };
// Stands in for a banner type that the shell does not know at compile time. The model gets at its
// message and kind only after registerShellBannerType has been called for it.
struct TestNotice {
    QString message;
    TestKind kind = TestKind::info;
};

} // namespace

// Qt requires this macro outside any namespace, so the unnamed one is closed here and opened again
// below. The declarations must come before these types are carried in a QVariant.
Q_DECLARE_METATYPE(TestNotice)
Q_DECLARE_METATYPE(std::optional<TestNotice>)
Q_DECLARE_METATYPE(TestScreen)

namespace {

// Has just the two properties under test, so ShellModel must also cope with a controller that
// lacks the rest. As the class is declared in a .cpp file, its Q_OBJECT needs the .moc include
// further down, or the test does not link.
class TypedController : public QObject {
    Q_OBJECT
    Q_PROPERTY(std::optional<TestNotice> activeBanner READ activeBanner NOTIFY activeBannerChanged)
    Q_PROPERTY(TestScreen screen READ screen NOTIFY screenChanged)
public:
    std::optional<TestNotice> activeBanner() const { return banner; }
    TestScreen screen() const { return currentScreen; }
    // Open to the tests, which write it directly. Such a write emits no signal, unlike a change
    // made through a setter that notifies.
    std::optional<TestNotice> banner;
    TestScreen currentScreen = TestScreen::setup;
Q_SIGNALS:
    // Declared because the properties name them as NOTIFY signals. No code in this file emits
    // them.
    void activeBannerChanged();
    void screenChanged();
};

// The order matters for the table below: {true, false} is an item that is shown but greyed out,
// {false, true} one that is hidden though its action would be allowed.
struct Visible {
    bool visible;
    bool enabled;
};

// Goes through the model's state and not a hand-made one, so a wrong result can come from reading
// the controller as well as from the menu rule.
Visible menuState(const ShellModel &model, const char *id)
{
    const MenuItemState item = ShellRules::menuItem(model.state(), QString::fromLatin1(id));
    return {item.visible, item.enabled};
}

} // namespace

// Each row sets up a controller and lists the expected state of five Haltech items. Open and Close
// share one place in the menu and swap as a session comes and goes.
TEST(ShellMenus, HaltechMenuFollowsTheControllerState)
{
    struct Case {
        const char *name;
        std::function<void(FakeAppController &)> arrange;
        // The expected values are given by position, so a new column has to be added in the same
        // place to every row and to the checks in the loop.
        Visible open, close, datalog, checkUpdates, reinstall;
    };
    const Case cases[] = {
        {"engine missing", [](FakeAppController &) {}, {true, false}, {false, true}, {true, false}, {true, false},
         {true, true}},
        {"ready, idle",
         [](FakeAppController &c) {
             c.setEngineReady(true);
             c.setHasDatalogViewer(true);
             c.setScreen(QStringLiteral("ready"));
         },
         {true, true}, {false, true}, {true, true}, {true, true}, {true, true}},
        {"NSP running",
         [](FakeAppController &c) {
             c.setEngineReady(true);
             c.setHasDatalogViewer(true);
             c.setScreen(QStringLiteral("ready"));
             c.setIsNSPRunning(true);
         },
         {false, false}, {true, true}, {true, true}, {true, false}, {true, false}},
        {"NSP starting",
         [](FakeAppController &c) {
             // Starting counts as a session although the running flag is not set: Close already
             // takes the place of Open.
             c.setEngineReady(true);
             c.setIsStartingNSP(true);
         },
         {false, false}, {true, true}, {true, false}, {true, false}, {true, false}},
        {"orphan known",
         [](FakeAppController &c) {
             // A session found without having been started here is treated like a running one, so
             // it can be closed and a second one cannot be opened.
             c.setEngineReady(true);
             c.setOrphanNSPDetected(true);
         },
         {false, false}, {true, true}, {true, false}, {true, false}, {true, false}},
        {"closing",
         [](FakeAppController &c) {
             // While the close is under way, Close keeps its place but is greyed, so it cannot be
             // chosen twice, and Open does not come back before the session has ended.
             c.setEngineReady(true);
             c.setIsNSPRunning(true);
             c.setIsClosingNSP(true);
         },
         {false, false}, {true, false}, {true, false}, {true, false}, {true, false}},
        {"resetting",
         [](FakeAppController &c) {
             // No session is active, so Open is the one shown, but it is greyed while the reset
             // runs, and a second reinstall cannot be started.
             c.setEngineReady(true);
             c.setHasDatalogViewer(true);
             c.setIsResetting(true);
         },
         {true, false}, {false, true}, {true, false}, {true, false}, {true, false}},
        {"data check running",
         [](FakeAppController &c) {
             // Opening and reinstalling stay possible while data downloads; only another check for
             // updates has to wait. The viewer item is off in a row that reports no viewer.
             c.setEngineReady(true);
             c.setScreen(QStringLiteral("ready"));
             c.setHaltechDataState(QStringLiteral("downloading"));
         },
         {true, true}, {false, true}, {true, false}, {true, false}, {true, true}},
    };
    for (const Case &c : cases) {
        FakeAppController controller;
        // The model is made before the row is arranged, so it has to pick up changes that come
        // after its construction. A new pair for each row keeps flags from leaking into the next.
        ShellModel model(&controller, nullptr);
        c.arrange(controller);
        const auto check = [&](const char *id, Visible expected) {
            const Visible actual = menuState(model, id);
            EXPECT_EQ(actual.visible, expected.visible) << c.name << ": " << id << " shown";
            EXPECT_EQ(actual.enabled, expected.enabled) << c.name << ": " << id << " enabled";
        };
        check("openNSP", c.open);
        check("closeNSP", c.close);
        check("openDatalogViewer", c.datalog);
        check("checkHaltechUpdates", c.checkUpdates);
        check("reinstall", c.reinstall);
        // Comparing two bools for inequality is true when exactly one of them is set. This holds
        // the rule for each row, even if a row's own expectations were edited wrongly.
        EXPECT_NE(menuState(model, "openNSP").visible, menuState(model, "closeNSP").visible)
            << c.name << ": exactly one of Open and Close";
    }
}

TEST(ShellMenus, TitlesShortcutsAndOrder)
{
    // A default state is enough here, because titles, order and shortcuts are compared, not what
    // is enabled at the moment.
    const QList<MenuState> menus = ShellRules::menuBar({});
    QStringList titles;
    for (const MenuState &menu : menus)
        titles << menu.title;
    EXPECT_EQ(titles, (QStringList{"Orvane", "Haltech", "Window", "Help"}));

    QStringList haltech;
    // An empty id marks a separator and becomes "-". Other items become title and shortcut joined
    // by a bar, so one comparison covers order, wording and keys; a bar at the end means no
    // shortcut.
    for (const MenuItemState &item : menus[1].items)
        haltech << (item.id.isEmpty() ? QStringLiteral("-") : item.title + QLatin1Char('|') + item.shortcut);
    EXPECT_EQ(haltech, (QStringList{"Open Haltech NSP|Ctrl+O", "Close Haltech NSP|", "Open Datalog Viewer|",
                                    "Check Haltech Updates Now|Ctrl+U", "-", "Show Logs|Ctrl+Shift+L",
                                    "Create Support File…|Ctrl+Shift+D", "-", "Reinstall Haltech NSP…|"}));
    EXPECT_EQ(ShellRules::menuItem({}, QStringLiteral("windowMain")).shortcut, QStringLiteral("Ctrl+0"));
    EXPECT_EQ(ShellRules::menuItem({}, QStringLiteral("about")).title, QStringLiteral("About Orvane"));
    QStringList help;
    for (const MenuItemState &item : menus[3].items)
        help << (item.id.isEmpty() ? QStringLiteral("-") : item.title);
    // The first Help entry is left out here and checked only by its beginning below.
    EXPECT_EQ(help.mid(1), (QStringList{"Open-Source Licences & Notices…", "-", "Show Logs",
                                        "Create Support File…"}));
    EXPECT_TRUE(help[0].startsWith(QStringLiteral("Orvane"))) << help[0].toStdString();
    // Show Logs and Create Support File are in the Haltech menu too, with shortcuts. Giving the
    // same keys to both copies would make them ambiguous to Qt, so the Help items carry none.
    for (const MenuItemState &item : menus[3].items)
        EXPECT_TRUE(item.shortcut.isEmpty() && item.enabled) << item.title.toStdString();

    ShellControllerState busy;
    busy.canCheckForUpdates = false;
    EXPECT_FALSE(ShellRules::menuItem(busy, QStringLiteral("checkForUpdates")).enabled);
    // An unknown id gives a hidden item and not a failure, so a mistyped id shows up as a missing
    // entry.
    EXPECT_FALSE(ShellRules::menuItem({}, QStringLiteral("nothing")).visible);
}

// Qt reads a single ampersand in an action's text as the mark of a mnemonic and does not draw it.
// Each one is therefore doubled: the three in "A && B &" become six, with no regard to pairs
// already there.
TEST(ShellMenus, AnAmpersandStaysAnAmpersandAndShortcutsReadAsTheDesktopsKeys)
{
    const struct {
        QString title;
        QString actionText;
    } titles[] = {
        {QStringLiteral("Open-Source Licences & Notices…"), QStringLiteral("Open-Source Licences && Notices…")},
        {QStringLiteral("A && B &"), QStringLiteral("A &&&& B &&")},
        {QStringLiteral("Quit Orvane"), QStringLiteral("Quit Orvane")},
    };
    for (const auto &t : titles)
        EXPECT_EQ(ShellRules::menuActionText(t.title), t.actionText) << t.title.toStdString();

    // The empty shortcut stays empty, so items without keys show none.
    const struct {
        QString portable;
        QString shown;
    } shortcuts[] = {
        {QStringLiteral("Ctrl+O"), QStringLiteral("Ctrl+O")},
        {QStringLiteral("Ctrl+Shift+L"), QStringLiteral("Ctrl+Shift+L")},
        {QStringLiteral("Ctrl+,"), QStringLiteral("Ctrl+,")},
        {QStringLiteral("Ctrl+0"), QStringLiteral("Ctrl+0")},
        {QString(), QString()},
    };
    for (const auto &s : shortcuts)
        EXPECT_EQ(ShellRules::menuShortcutText(s.portable), s.shown) << s.portable.toStdString();

    // Every shortcut of the bar reads back as the one it binds.
    for (const MenuState &menu : ShellRules::menuBar({}))
        for (const MenuItemState &item : menu.items)
            if (!item.shortcut.isEmpty()) {
                // Parses the shown text in the desktop's own format and the bound one in the
                // portable format, then compares the keys. A shown text that names other keys than
                // the item reacts to fails here.
                EXPECT_EQ(QKeySequence(ShellRules::menuShortcutText(item.shortcut), QKeySequence::NativeText),
                          QKeySequence(item.shortcut, QKeySequence::PortableText))
                    << item.title.toStdString();
            }
}

TEST(ShellWindows, AWindowOpensInsideTheAvailableAreaOverTheWindowItBelongsWith)
{
    // 1280 x 900 with a 40-pixel panel at the bottom, and one at the top.
    const QRect bottomPanel(0, 0, 1280, 860);
    // The area starts at y 32 and not at 0, which catches placement code that forgets the origin.
    // Centring gives 32 + (868 - 522) / 2 = 205.
    const QRect topPanel(0, 32, 1280, 868);
    // A window is centred over its partner, or over the area if it has none, then pushed back
    // inside. Over the partner at 1000,600 the centred corner would be 1010,711; the limits are
    // 1280 - 536 = 744 and 860 - 522 = 338. A frame larger than the area is cut to it, so a height
    // of 1000 becomes 860.
    const struct {
        const char *name;
        QRect available;
        QSize frame;
        std::optional<QRect> over;
        QRect placed;
    } cases[] = {
        {"centred on the area", bottomPanel, {536, 522}, std::nullopt, {372, 169, 536, 522}},
        {"below a top panel", topPanel, {536, 522}, std::nullopt, {372, 205, 536, 522}},
        {"centred over its window", bottomPanel, {536, 522}, QRect(100, 100, 556, 744), {110, 211, 536, 522}},
        {"over a window in the bottom corner", bottomPanel, {536, 522}, QRect(724, 116, 556, 744),
         {734, 227, 536, 522}},
        {"over a window half off the right and bottom", bottomPanel, {536, 522}, QRect(1000, 600, 556, 744),
         {744, 338, 536, 522}},
        {"over a window off the top left", topPanel, {536, 522}, QRect(-400, -300, 556, 744), {0, 32, 536, 522}},
        {"taller than the area", bottomPanel, {556, 1000}, std::nullopt, {362, 0, 556, 860}},
        {"larger than a small screen", QRect(0, 0, 800, 560), {900, 744}, std::nullopt, {0, 0, 800, 560}},
    };
    for (const auto &c : cases) {
        const QRect placed = ShellRules::windowPlacement(c.available, c.frame, c.over);
        EXPECT_EQ(placed, c.placed) << c.name;
        // Being inside the area is the rule behind each row, so it is checked apart from the exact
        // numbers and also catches a wrong expectation in the table.
        EXPECT_TRUE(c.available.contains(placed)) << c.name;
    }
}

TEST(ShellMenus, TheModelFollowsEveryNotifySignal)
{
    FakeAppController controller;
    ShellModel model(&controller, nullptr);
    QSignalSpy changed(&model, &ShellModel::changed);
    controller.setIsNSPRunning(true);
    // At least one, because a single change of the controller may reach the model through more
    // than one signal.
    EXPECT_GE(changed.count(), 1);
    EXPECT_TRUE(model.menuItem(QStringLiteral("closeNSP"), model.revision()).value(QStringLiteral("visible")).toBool());
    controller.setIsNSPRunning(true);
    // Counted only now, so that signals from the earlier calls do not hide one from the repeated
    // value.
    const int before = int(changed.count());
    controller.setIsNSPRunning(true);
    EXPECT_EQ(changed.count(), before) << "an equal value is silent";
}

TEST(ShellQuitGuard, AsksOnlyWhenASessionIsActiveAndTheCloseIsWired)
{
    using ShellRules::QuitGuardStep;
    // An empty running value means that no session state is known, and quitting goes ahead. It
    // also goes ahead for a running session that cannot be closed from here, since the question
    // would offer something that could not be done.
    const struct {
        std::optional<bool> running;
        bool canClose;
        QuitGuardStep step;
    } cases[] = {
        {std::nullopt, false, QuitGuardStep::terminateNow}, {std::nullopt, true, QuitGuardStep::terminateNow},
        {false, true, QuitGuardStep::terminateNow},         {true, false, QuitGuardStep::terminateNow},
        {true, true, QuitGuardStep::askUser},
    };
    // On failure the three digits are the running value, whether it was known, and whether closing
    // is possible: 101 is a known idle state with closing possible only if read as 0, 1, 1.
    for (const auto &c : cases)
        EXPECT_EQ(ShellRules::quitGuardFirstStep(c.running, c.canClose), c.step)
            << c.running.value_or(false) << c.running.has_value() << c.canClose;

    EXPECT_TRUE(ShellRules::shouldTerminateAfterLastWindowClosed(std::nullopt));
    EXPECT_TRUE(ShellRules::shouldTerminateAfterLastWindowClosed(false));
    // Only a session known to be active keeps the application alive without windows; an unknown
    // state counts as none.
    EXPECT_FALSE(ShellRules::shouldTerminateAfterLastWindowClosed(true));
}

// The "surprise" row shows the fallback: a kind that the rule does not know gets the info style,
// so its message still appears with a symbol and colours.
TEST(ShellBanner, EachKindHasItsSymbolAndColours)
{
    const struct {
        const char *kind;
        ShellRules::BannerStyle style;
    } cases[] = {
        {"info", {"info.circle.fill", "accent", "accentTint"}},
        {"warning", {"exclamationmark.triangle.fill", "warning", "warningSurface"}},
        {"error", {"exclamationmark.circle.fill", "error", "errorSurface"}},
        {"surprise", {"info.circle.fill", "accent", "accentTint"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ShellRules::bannerStyle(QString::fromLatin1(c.kind)), c.style) << c.kind;

    FakeAppController controller;
    ShellModel model(&controller, nullptr);
    EXPECT_FALSE(model.bannerVisible());
    controller.showNotice(QStringLiteral("Could not do it"), QStringLiteral("error"));
    EXPECT_TRUE(model.bannerVisible());
    EXPECT_EQ(model.bannerKind(), QStringLiteral("error"));
    EXPECT_EQ(model.bannerMessage(), QStringLiteral("Could not do it"));
}

TEST(ShellBanner, TheControllersOwnTypesAreRead)
{
    // Comes before the model reads the property, since without the registration the model has no
    // way into this file's own struct.
    registerShellBannerType<TestNotice>();
    TypedController controller;
    ShellModel model(&controller, nullptr);
    EXPECT_FALSE(model.bannerVisible());
    EXPECT_EQ(model.screen(), QStringLiteral("setup"));
    // The fields change without a signal after the model was made. The checks below therefore hold
    // only if the model asks the controller at each read and does not keep a copy.
    controller.banner = TestNotice{QStringLiteral("Haltech NSP was force quit."), TestKind::warning};
    controller.currentScreen = TestScreen::ready;
    EXPECT_TRUE(model.bannerVisible());
    EXPECT_EQ(model.bannerMessage(), QStringLiteral("Haltech NSP was force quit."));
    EXPECT_EQ(model.bannerKind(), QStringLiteral("warning"));
    EXPECT_EQ(model.screen(), QStringLiteral("ready"));
}

// The first two arguments must be true and the third false. Each refused line differs from the
// accepted one in a single argument, so each condition is shown to count by itself.
TEST(ShellUpdateBar, ShowsOnlyWithAPostponedInstallAndNoSession)
{
    EXPECT_FALSE(ShellRules::updateReadyBarVisible(false, true, false));
    EXPECT_FALSE(ShellRules::updateReadyBarVisible(true, false, false));
    EXPECT_FALSE(ShellRules::updateReadyBarVisible(true, true, true));
    EXPECT_TRUE(ShellRules::updateReadyBarVisible(true, true, false));
    EXPECT_EQ(ShellRules::updateReadyText(std::nullopt),
              QStringLiteral("An Orvane update is ready. It installs when you relaunch."));
    // The version goes into the sentence as it was given, with no trimming: the spaces round " 2.0
    // " join those of the sentence and make two on each side.
    EXPECT_EQ(ShellRules::updateReadyText(QStringLiteral(" 2.0 ")),
              QStringLiteral("Orvane  2.0  is ready. It installs when you relaunch."));
}

TEST(ShellResetSheet, ControlsFollowTheBackupAndTheReset)
{
    const QString message = QStringLiteral("Maps backed up to Documents › Orvane Backups.");
    // The expected state is filled by position, starting with the backup button's title. An
    // archive alone is not enough for the link: while a backup runs, the earlier message and its
    // link are both hidden although the controller still has them.
    const struct {
        const char *name;
        bool resetting, backingUp;
        std::optional<QString> message;
        bool hasBackup;
        ShellRules::ResetSheetState expected;
    } cases[] = {
        {"idle", false, false, std::nullopt, false, {"Back Up Maps First", true, false, false, false, true}},
        {"message, no archive", false, false, message, false, {"Back Up Maps First", true, false, true, false, true}},
        {"message and archive", false, false, message, true, {"Back Up Maps First", true, false, true, true, true}},
        {"backing up", false, true, message, true, {"Backing Up Maps…", false, true, false, false, false}},
        {"resetting", true, false, std::nullopt, false, {"Back Up Maps First", false, false, false, false, false}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ShellRules::resetSheetState(c.resetting, c.backingUp, c.message, c.hasBackup), c.expected) << c.name;

    FakeAppController controller;
    ShellModel model(&controller, nullptr);
    controller.setMapsBackupMessage(message);
    // The link depends on a URL being set along with the message. The test creates no file at this
    // path.
    controller.setLastMapsBackupURL(QUrl::fromLocalFile(QStringLiteral("/tmp/maps.zip")));
    EXPECT_EQ(model.mapsBackupMessage(), message);
    EXPECT_TRUE(model.resetSheetMap().value(QStringLiteral("revealLinkVisible")).toBool());
}

#include "ShellRulesTests.moc"

// Both helpers limit the received bytes to the total, so 25 of 20 million gives a share of 1 and
// "20.0 MB of 20.0 MB". A total of zero gives a share of 0 instead of a division by zero. Units
// are decimal, and from the gigabyte row on show two decimals instead of one.
TEST(ShellUpdateDialogs, TheDownloadsShareAndBytesStayWithinTheLength)
{
    const struct {
        qint64 received;
        qint64 total;
        double fraction;
        const char *text;
    } cases[] = {
        {0, 20'000'000, 0, "0 MB of 20.0 MB"},
        {10'000'000, 20'000'000, 0.5, "10.0 MB of 20.0 MB"},
        {20'000'000, 20'000'000, 1, "20.0 MB of 20.0 MB"},
        {25'000'000, 20'000'000, 1, "20.0 MB of 20.0 MB"},
        {1'500'000'000, 2'000'000'000, 0.75, "1.50 GB of 2.00 GB"},
        {5, 0, 0, "0 MB of 0 MB"},
    };
    for (const auto &c : cases) {
        // Names the failing row by its text. Two rows share "20.0 MB of 20.0 MB", so a failure
        // there needs a look at the values too.
        SCOPED_TRACE(c.text);
        EXPECT_DOUBLE_EQ(ShellUpdaterDialogs::downloadFraction(c.received, c.total), c.fraction);
        EXPECT_EQ(ShellUpdaterDialogs::downloadProgressText(c.received, c.total), QString::fromLatin1(c.text));
    }
}
