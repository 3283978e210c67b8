// The built program on a desktop of the test's own (Xvfb with openbox), used
// the way a user uses it: About, opened from the menu, reads the licences the
// installation ships; the main window opens inside a small screen; the menus
// close with Escape and open with one click;
// a start whose logs folder cannot be made says why in a
// message box before it ends; a termination signal with no NSP session logs
// no session. Screenshots go to <build>/test-artefacts/App/.
#include "DesktopProgram.h"

#include "Foundation/AppLocations.h"
#include "Views/About/OpenSourceNotice.h"
#include "support/TempDir.h"
#include "support/VirtualDisplay.h"
#include "support/WaitUntil.h"
#include "support/WindowManager.h"

#include <gtest/gtest.h>

#include <signal.h>

namespace {

// The program's windows on a loaded machine.
constexpr int kWindowTimeoutMs = 30000;
constexpr int kClipboardTimeoutMs = 5000;

// Where the About window's parts are, in its fixed 460 by 640 frame: the
// first row of the notices, and the reader's "Copy Licence".
constexpr int kFirstNoticeX = 150;
constexpr int kFirstNoticeY = 288;
constexpr int kCopyLicenceX = 380;
constexpr int kCopyLicenceY = 602;
// The application menu's title at the left of the main window's menu bar.
constexpr int kApplicationMenuX = 30;
constexpr int kApplicationMenuY = 18;
// The main window's least size: its view's, below the menu bar.
constexpr int kMainMinimumWidth = 500;
constexpr int kMainMinimumViewHeight = 600;
// The menu bar's titles (Orvane, then Haltech) and points of the main
// window's: a title's padding above its text, an empty stretch of the bar,
// and where each menu's panel lies when open (beside its items' titles,
// left of their shortcuts) and the main view shows otherwise.
constexpr int kHaltechMenuX = 97;
constexpr int kTitlePaddingY = 2;
constexpr QPoint kEmptyBar(500, kTitlePaddingY);
constexpr QPoint kApplicationMenuPanel(120, 33);
constexpr QPoint kHaltechMenuPanel(230, 33);

class ProgramOnDesktop : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(windowManager.start(display.name())) << "openbox did not take the display"; }

    // Starts the program (with `environment`) on the display, less a panel
    // `panelHeight` tall along its bottom edge, and checks that the main
    // window's frame lies inside the area the panel leaves, no smaller than
    // the window's minimum, with its primary action drawn.
    void expectMainWindowInsideTheArea(const char *screen, int panelHeight,
                                       const std::map<QString, std::optional<QString>> &environment = {})
    {
        const QRect area(0, 0, 1024, 768 - panelHeight);
        if (panelHeight > 0) {
            program.x().makeBottomPanel(panelHeight);
            ASSERT_TRUE(testsupport::waitUntil([&] {
                const std::vector<quint32> work = program.x().rootCardinals("_NET_WORKAREA");
                return work.size() >= 4 && int(work[3]) == area.height();
            }, kWindowTimeoutMs)) << "openbox leaves no room for the panel";
        }
        DesktopProgram::writeSettings();
        program.start({}, environment);
        const std::optional<xcb_window_t> main = program.waitForWindow(QStringLiteral("Orvane"), kWindowTimeoutMs);
        ASSERT_TRUE(main) << program.standardError().toStdString();
        EXPECT_TRUE(program.keepScreen(QString::fromLatin1(screen), {*main})) << "the main window was never drawn";
        const std::optional<QRect> frame = program.x().frameRect(*main);
        const std::optional<QRect> own = program.x().screenRect(*main);
        ASSERT_TRUE(frame && own);
        EXPECT_TRUE(area.contains(*frame)) << "frame " << frame->x() << "," << frame->y() << " " << frame->width() << "x"
                                           << frame->height() << " runs out of " << area.width() << "x" << area.height();
        EXPECT_GE(own->width(), kMainMinimumWidth);
        EXPECT_GE(own->height(), kMainMinimumViewHeight);
    }

    VirtualDisplay display;
    WindowManager windowManager;
    DesktopProgram program{display.name()};
};

TEST_F(ProgramOnDesktop, AboutFromTheMenuShowsTheInstalledLicenceText)
{
    DesktopProgram::writeSettings();
    program.start();
    const std::optional<xcb_window_t> main = program.waitForWindow(QStringLiteral("Orvane"), kWindowTimeoutMs);
    ASSERT_TRUE(main) << program.standardError().toStdString();

    // Orvane > About Orvane, the menu's first item. A loaded program may take
    // the click before its menu bar is laid out, or the keys before the menu
    // is open: the menu is closed and opened again until About comes.
    std::optional<xcb_window_t> about;
    for (int attempt = 0; attempt < 3 && !about; ++attempt) {
        if (attempt > 0)
            program.pressKeys(*main, {QStringLiteral("Escape")});
        program.click(*main, kApplicationMenuX, kApplicationMenuY);
        program.pressKeys(*main, {QStringLiteral("Down"), QStringLiteral("Return")});
        about = program.waitForWindow(QStringLiteral("About Orvane"), kWindowTimeoutMs);
    }
    ASSERT_TRUE(about);
    EXPECT_TRUE(program.keepScreen(QStringLiteral("about-overview"), {*about})) << "About was never drawn";

    program.click(*about, kFirstNoticeX, kFirstNoticeY);
    EXPECT_TRUE(program.keepScreen(QStringLiteral("about-licence"), {*about}, DesktopProgram::Drawn::sinceLastAction))
        << "the licence was never drawn";
    // A loaded program may take a click before the window is laid out, the
    // copy's before its reader is in place, or take its time to own the
    // clipboard: both clicks are made again while the clipboard stays empty.
    std::optional<QString> copied;
    for (int attempt = 0; attempt < 3 && !copied; ++attempt) {
        if (attempt > 0)
            program.click(*about, kFirstNoticeX, kFirstNoticeY);
        program.click(*about, kCopyLicenceX, kCopyLicenceY);
        copied = program.waitForClipboardText(kClipboardTimeoutMs);
    }
    const OpenSourceNotice first = OpenSourceNotice::all().first();
    const QString installed = OpenSourceNotice::licencesFolderIn(PackageLayout::buildTree().engineDirectory);
    const std::optional<QString> expected = first.loadLicenceText(installed);
    ASSERT_TRUE(expected) << installed.toStdString() << " holds no " << first.filename.toStdString();
    ASSERT_TRUE(copied) << "nothing reached the clipboard";
    EXPECT_EQ(*copied, *expected);
}

TEST_F(ProgramOnDesktop, ALogsFolderThatCannotBeMadeIsShownBeforeTheProgramEnds)
{
    DesktopProgram::writeSettings();
    // A file where the state folder should be: no logs folder can be made in it.
    TempDir dir;
    const QString blocked = dir.writeFile(QStringLiteral("state"), "not a folder");
    program.start({}, {{QStringLiteral("XDG_STATE_HOME"), blocked}});

    const std::optional<xcb_window_t> box = program.waitForWindow(QStringLiteral("Orvane"), kWindowTimeoutMs);
    ASSERT_TRUE(box) << program.standardError().toStdString();
    EXPECT_TRUE(program.x().hasWindowType(*box, "_NET_WM_WINDOW_TYPE_DIALOG")) << "the main window opened instead";
    EXPECT_TRUE(program.keepScreen(QStringLiteral("start-failure"), {*box})) << "the message box was never drawn";
    EXPECT_TRUE(program.isRunning()) << "the program ended before the user read why";

    program.pressKeys(*box, {QStringLiteral("Return")});
    ASSERT_TRUE(program.waitForExit(kWindowTimeoutMs));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 1);
    const QString reason =
        QStringLiteral("Could not create the folder \u201c") + blocked + QStringLiteral("/Orvane/logs\u201d");
    EXPECT_TRUE(program.standardError().contains(reason)) << program.standardError().toStdString();
}

// Without an NSP session the log says only that the program quits.
TEST_F(ProgramOnDesktop, SIGTERMWithoutASessionQuitsAndLogsNoSession)
{
    DesktopProgram::writeSettings();
    program.start();
    ASSERT_TRUE(program.waitForWindow(QStringLiteral("Orvane"), kWindowTimeoutMs)) << program.standardError().toStdString();

    ASSERT_EQ(::kill(static_cast<pid_t>(program.pid()), SIGTERM), 0);
    ASSERT_TRUE(program.waitForExit(kWindowTimeoutMs)) << "the program still runs";
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << program.standardError().toStdString();
    const QString log = QString::fromUtf8(TempDir::readFile(DesktopProgram::appLogFile()));
    EXPECT_TRUE(log.contains(QStringLiteral("] Received SIGTERM; quitting.\n"))) << log.toStdString();
}

// The main window (540 x 680 and its menu bar) on a laptop's 1024 x 768
// screen: placed inside it, and on a desktop with a panel sized down to the
// area left (the view scrolls), also with the desktop's fonts at 120 dpi.
TEST_F(ProgramOnDesktop, TheMainWindowOpensInsideA1024x768Screen)
{
    expectMainWindowInsideTheArea("main-window-1024x768", 0);
}

TEST_F(ProgramOnDesktop, TheMainWindowShrinksToTheAreaAPanelLeaves)
{
    expectMainWindowInsideTheArea("main-window-1024x768-panel", 48);
}

TEST_F(ProgramOnDesktop, TheMainWindowShrinksToTheAreaAPanelLeavesWithLargerFonts)
{
    expectMainWindowInsideTheArea("main-window-1024x768-panel-120dpi", 48,
                                  {{QStringLiteral("QT_FONT_DPI"), QStringLiteral("120")},
                                   {QStringLiteral("QT_SCALE_FACTOR_ROUNDING_POLICY"), QStringLiteral("Round")}});
}

// Menus as on a desktop: Escape closes the menu and leaves its title
// unhighlighted, and a click on another title right after opens that menu.
TEST_F(ProgramOnDesktop, MenusCloseWithEscapeAndOpenWithOneClick)
{
    DesktopProgram::writeSettings();
    program.start();
    const std::optional<xcb_window_t> main = program.waitForWindow(QStringLiteral("Orvane"), kWindowTimeoutMs);
    ASSERT_TRUE(main) << program.standardError().toStdString();
    ASSERT_TRUE(program.keepScreen(QStringLiteral("menus-closed"), {*main})) << "the main window was never drawn";
    const std::optional<QRect> frame = program.x().screenRect(*main);
    ASSERT_TRUE(frame);
    const auto pixel = [&](const QImage &screen, QPoint at) { return screen.pixel(frame->topLeft() + at); };
    const QImage closed = program.x().screenImage();
    const QRgb bar = pixel(closed, kEmptyBar);
    ASSERT_NE(bar, pixel(closed, kApplicationMenuPanel)) << "the bar and the view are drawn alike";
    // What the screen shows once `done` holds of it; the last one otherwise.
    QImage screen;
    const auto shows = [&](const std::function<bool()> &done) {
        return testsupport::waitUntil([&] {
            screen = program.x().screenImage();
            return done();
        }, kWindowTimeoutMs);
    };
    const auto lit = [&](int titleX) { return pixel(screen, QPoint(titleX, kTitlePaddingY)) != bar; };
    const auto shown = [&](QPoint panel) { return pixel(screen, panel) != pixel(closed, panel); };

    program.click(*main, kApplicationMenuX, kApplicationMenuY);
    EXPECT_TRUE(shows([&] { return shown(kApplicationMenuPanel) && lit(kApplicationMenuX); }))
        << "one click opens the menu under a highlighted title";
    program.keepScreen(QStringLiteral("menus-application"), {*main}, DesktopProgram::Drawn::sinceLastAction);

    program.pressKeys(*main, {QStringLiteral("Escape")});
    EXPECT_TRUE(shows([&] { return !shown(kApplicationMenuPanel) && !lit(kApplicationMenuX); }))
        << "Escape closes the menu and its title is no longer highlighted";
    program.keepScreen(QStringLiteral("menus-after-escape"), {*main}, DesktopProgram::Drawn::sinceLastAction);

    program.click(*main, kHaltechMenuX, kApplicationMenuY);
    EXPECT_TRUE(shows([&] { return shown(kHaltechMenuPanel) && lit(kHaltechMenuX) && !lit(kApplicationMenuX); }))
        << "a click on another title opens its menu at once";
    program.keepScreen(QStringLiteral("menus-haltech"), {*main}, DesktopProgram::Drawn::sinceLastAction);

    // With a menu open, Left moves to the one beside it; a press outside closes it.
    program.pressKeys(*main, {QStringLiteral("Left")});
    EXPECT_TRUE(shows([&] { return shown(kApplicationMenuPanel) && lit(kApplicationMenuX) && !lit(kHaltechMenuX); }));
    program.click(*main, 300, 400);
    EXPECT_TRUE(shows([&] { return !shown(kApplicationMenuPanel) && !lit(kApplicationMenuX); }))
        << "a press outside the menu closes it";
}

} // namespace
