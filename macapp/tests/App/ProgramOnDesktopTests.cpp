// The built program on a desktop of the test's own (Xvfb with openbox), used
// the way a user uses it: About, opened from the menu, reads the licences the
// installation ships; a start whose logs folder cannot be made says why in a
// message box before it ends; a termination signal with no NSP session logs
// no session. Screenshots go to <build>/test-artefacts/App/.
#include "DesktopProgram.h"

#include "Foundation/AppLocations.h"
#include "Views/About/OpenSourceNotice.h"
#include "support/TempDir.h"
#include "support/VirtualDisplay.h"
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

class ProgramOnDesktop : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(windowManager.start(display.name())) << "openbox did not take the display"; }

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

} // namespace
