// The shell's windows on small screens of the test's own: Xvfb at a laptop's
// size with openbox and a panel along the bottom, as a desktop has one, so
// the available area is smaller than the screen. Every window opens inside
// that area, the settings window even over a main window pushed into the
// corner. The screens are kept under <build>/test-artefacts/Shell/.
#include "Foundation/AppSettings.h"
#include "Views/Shell/OrvaneApp.h"
#include "Views/Shell/OrvaneAppDelegate.h"
#include "Views/Shell/ShellUpdaterDialogs.h"
#include "support/FakeAppController.h"
#include "support/OffscreenPixels.h"
#include "support/TempDir.h"
#include "support/VirtualDisplay.h"
#include "support/WaitUntil.h"
#include "support/WindowManager.h"
#include "support/X11Probe.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QTest>

#include <memory>

namespace {

using testsupport::waitUntil;

// Windows are framed and placed by openbox on a loaded machine.
constexpr int kWindowTimeoutMs = 15000;
// The desktop's panel along the bottom edge.
constexpr int kPanelHeight = 40;

struct SmallScreen {
    const char *name;
    QSize size;
};

void PrintTo(const SmallScreen &screen, std::ostream *out)
{
    *out << screen.name;
}

::testing::AssertionResult inside(const QRect &frame, const QRect &available)
{
    if (available.contains(frame))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "frame " << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height()
           << " runs out of " << available.x() << "," << available.y() << " " << available.width() << "x"
           << available.height();
}

// The window shown, framed by the window manager and settled where it put it.
bool framed(QQuickWindow *window)
{
    return window && QTest::qWaitForWindowExposed(window, kWindowTimeoutMs)
           && waitUntil([&] { return !window->frameMargins().isNull(); }, kWindowTimeoutMs);
}

// The window as the window manager sized it is as tall as its content laid
// out: every text lies whole inside its box and the window, and the lowest
// button stands a margin above the bottom edge.
::testing::AssertionResult showsItsContentWhole(QQuickWindow &dialog)
{
    const int fitted = dialog.property("fittedHeight").toInt();
    const int margin = dialog.property("margin").toInt();
    double lowest = 0;
    const std::function<void(QQuickItem *)> visit = [&](QQuickItem *item) {
        if (item->objectName().startsWith(QLatin1String("dialogButton:")))
            lowest = std::max(lowest, item->mapToScene(QPointF(0, item->height())).y());
        for (QQuickItem *child : item->childItems())
            visit(child);
    };
    visit(dialog.contentItem());
    const QStringList cut = testsupport::textsDrawnOutside(dialog);
    if (lowest > 0 && dialog.height() == fitted && lowest + margin <= dialog.height() + 1 && cut.isEmpty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the window is " << dialog.height() << " tall, its content " << fitted
                                         << ", its lowest button ends at " << lowest << "\n"
                                         << cut.join(QLatin1Char('\n')).toStdString();
}

class ShellOnSmallScreen : public ::testing::TestWithParam<SmallScreen> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(windowManager.start(display.name())) << "openbox did not take the display";
        // The panel lives as long as the probe's connection to the display.
        panel = std::make_unique<X11Probe>(display.name());
        ASSERT_TRUE(panel->usable());
        panel->makeBottomPanel(kPanelHeight);
        // Openbox publishes the work area less the panel before Qt reads it.
        const int workHeight = GetParam().size.height() - kPanelHeight;
        ASSERT_TRUE(waitUntil([&] {
            const std::vector<quint32> area = panel->rootCardinals("_NET_WORKAREA");
            return area.size() >= 4 && int(area[3]) == workHeight;
        }));
        qputenv("DISPLAY", display.name().toLocal8Bit());
        qputenv("QT_QPA_PLATFORM", "xcb");
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        application = std::make_unique<QApplication>(argc, argv);

        OrvaneApp::Options options;
        options.resources = UiKitResources::inEngineFolder(testsupport::launcherVariable("ORVANE_TEST_ENGINE_DIR"));
        options.instanceFolder = instanceDir.path() + QStringLiteral("/orvane");
        options.endEventLoop = [] {};
        app = std::make_unique<OrvaneApp>(controller.link(), nullptr, options);
        ASSERT_TRUE(app->start());
        ASSERT_EQ(available().height(), workHeight) << "Qt reads the panel's strut";
    }
    void TearDown() override
    {
        app.reset();
        application.reset();
        panel.reset();
    }

    QRect available() const { return QGuiApplication::primaryScreen()->availableGeometry(); }
    void keepScreen(const char *name)
    {
        // Time to draw what the moves uncovered.
        testsupport::turnEventLoop(500);
        testsupport::keepArtefact(panel->screenImage(), QStringLiteral("Shell"),
                                  QStringLiteral("%1-%2").arg(QLatin1String(name), QLatin1String(GetParam().name)));
    }

    VirtualDisplay display{GetParam().size};
    WindowManager windowManager;
    std::unique_ptr<X11Probe> panel;
    int argc = 1;
    char programName[32] = "ShellDesktopTests";
    char *argv[2] = {programName, nullptr};
    std::unique_ptr<QApplication> application;
    TempDir instanceDir;
    FakeAppController controller;
    std::unique_ptr<OrvaneApp> app;
};

TEST_P(ShellOnSmallScreen, EveryWindowOpensInsideTheAvailableArea)
{
    QQuickWindow *main = app->window(QStringLiteral("main"));
    ASSERT_TRUE(framed(main));
    EXPECT_TRUE(inside(main->frameGeometry(), available())) << "the main window";

    app->openWindow(QStringLiteral("settings"));
    QQuickWindow *settings = app->window(QStringLiteral("settings"));
    ASSERT_TRUE(framed(settings));
    keepScreen("settings-over-main");
    EXPECT_TRUE(inside(settings->frameGeometry(), available())) << "the settings window";
    EXPECT_TRUE(main->frameGeometry().contains(settings->frameGeometry().center()))
        << "the settings window opens over the main window";

    app->openWindow(QStringLiteral("about"));
    QQuickWindow *about = app->window(QStringLiteral("about"));
    ASSERT_TRUE(framed(about));
    EXPECT_TRUE(inside(about->frameGeometry(), available())) << "the about window";
    EXPECT_NEAR(about->frameGeometry().center().x(), available().center().x(), 2) << "centred on the screen";
}

TEST_P(ShellOnSmallScreen, TheSettingsWindowStaysOnTheScreenOverAMainWindowInTheCorner)
{
    QQuickWindow *main = app->window(QStringLiteral("main"));
    ASSERT_TRUE(framed(main));
    // The user dragged the main window down to the panel's right end.
    const QRect area = available();
    const QSize frame = main->frameGeometry().size();
    main->setFramePosition(QPoint(area.right() - frame.width() + 1, area.bottom() - frame.height() + 1));
    ASSERT_TRUE(waitUntil([&] { return main->frameGeometry().bottomRight() == area.bottomRight(); }, kWindowTimeoutMs))
        << main->frameGeometry().bottomRight().x() << "," << main->frameGeometry().bottomRight().y();

    app->openWindow(QStringLiteral("settings"));
    QQuickWindow *settings = app->window(QStringLiteral("settings"));
    ASSERT_TRUE(framed(settings));
    keepScreen("settings-over-main-in-corner");
    EXPECT_TRUE(inside(settings->frameGeometry(), area));
}

// The shell's dialogs take the height of their wrapped texts, which settle
// only once laid out: the quit question and the update dialogs show their
// texts and buttons whole on a desktop's window manager.
TEST_P(ShellOnSmallScreen, EachDialogIsAsTallAsItsLaidOutContent)
{
    ASSERT_TRUE(framed(app->window(QStringLiteral("main"))));
    controller.setIsNSPRunning(true);
    app->delegate().requestTermination();
    QQuickWindow *question = nullptr;
    waitUntil([&] {
        for (QWindow *window : QGuiApplication::topLevelWindows())
            if (window->objectName() == QLatin1String("quitGuard") && window->isVisible())
                question = qobject_cast<QQuickWindow *>(window);
        return question != nullptr;
    }, kWindowTimeoutMs);
    ASSERT_TRUE(framed(question)) << "no quit question";
    EXPECT_TRUE(waitUntil([&] { return bool(showsItsContentWhole(*question)); }, kWindowTimeoutMs))
        << showsItsContentWhole(*question).message();
    keepScreen("quit-question");
    EXPECT_TRUE(showsItsContentWhole(*question)) << "after it settled";
    QTest::keyClick(question, Qt::Key_Escape);
    controller.setIsNSPRunning(false);

    ShellUpdaterDialogs dialogs;
    dialogs.attach(&app->engine());
    const struct {
        const char *name;
        std::function<void()> show;
    } notices[] = {
        {"update-error", [&] {
             dialogs.showUpdateError(QStringLiteral("The update feed could not be read: the server closed the "
                                                    "connection before it sent the whole answer. Try again later."));
         }},
        {"update-up-to-date", [&] { dialogs.showUpToDate(QStringLiteral("2.0.0")); }},
    };
    for (const auto &notice : notices) {
        SCOPED_TRACE(notice.name);
        notice.show();
        QQuickWindow *window = dialogs.currentWindow();
        ASSERT_TRUE(framed(window));
        EXPECT_TRUE(waitUntil([&] { return bool(showsItsContentWhole(*window)); }, kWindowTimeoutMs))
            << showsItsContentWhole(*window).message();
        keepScreen(notice.name);
        EXPECT_TRUE(showsItsContentWhole(*window)) << "after it settled";
        QTest::keyClick(window, Qt::Key_Escape);
        ASSERT_TRUE(waitUntil([&] { return dialogs.currentWindow() != window; }, kWindowTimeoutMs));
    }
}

INSTANTIATE_TEST_SUITE_P(Screens, ShellOnSmallScreen,
                         ::testing::Values(SmallScreen{"1024x768", QSize(1024, 768)},
                                           SmallScreen{"1280x900", QSize(1280, 900)}),
                         [](const ::testing::TestParamInfo<SmallScreen> &info) {
                             return std::string("Screen") + info.param.name;
                         });

} // namespace

// Each case makes its QApplication on the display it started.
int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
