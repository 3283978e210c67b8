// The shell offscreen with a fake controller: screenshots of each banner
// kind, the update-ready bar, each alert and the reinstall sheet (kept under
// <build>/test-artefacts/Shell/), what accessibility reads, the menu
// shortcuts, and the quit guard and the last window's close under real key
// events.
#include "SelfUpdate/UpdateController.h"
#include "Foundation/AppSettings.h"
#include "Foundation/DesktopTexts.h"
#include "support/FakeDesktopNotifications.h"
#include "Views/BrandTheme.h"
#include "Views/Shell/ApplicationAppearance.h"
#include "Views/Shell/OrvaneApp.h"
#include "Views/Shell/ShellUpdaterDialogs.h"
#include "support/FakeAppController.h"
#include "support/IdleUpdater.h"
#include "support/InMemoryAppSettings.h"
#include "support/TempDir.h"
#include "support/OffscreenPixels.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QFontInfo>
#include <QQuickItem>
#include <QSet>
#include <QLocalSocket>
#include <QQuickWindow>
#include <QTcpServer>
#include <QTest>
#include <QTimer>

#include <QCoro/QCoroSignal>

#include <memory>

namespace {

using testsupport::blendOver;
using testsupport::brightestIn;
using testsupport::launcherVariable;
using testsupport::pixelNear;
using testsupport::turnEventLoop;
using testsupport::waitUntil;


// The quit question's window while it shows.
QQuickWindow *quitGuardBox()
{
    // Searches the application's top-level windows by object name, so no handle to the box has to
    // be passed around. The visibility test matters: a box that was answered but is not yet
    // destroyed counts as gone. Null therefore means both "nothing was asked" and "the question
    // was answered", and the tests use it for both.
    for (QWindow *window : QGuiApplication::topLevelWindows())
        if (window->objectName() == QLatin1String("quitGuard") && window->isVisible())
            return qobject_cast<QQuickWindow *>(window);
    return nullptr;
}

// The quit question once it shows, drawn and taking keys, as the user meets it.
QQuickWindow *shownQuitGuard()
{
    // The box may show only after the event loop has turned, so the call waits first and fetches
    // the pointer afterwards. A failure at any step gives null, which callers assert on before
    // they send a key.
    if (!waitUntil([] { return quitGuardBox() != nullptr; }))
        return nullptr;
    QQuickWindow *box = quitGuardBox();
    // Deadlines a loaded machine can meet.
    if (!QTest::qWaitForWindowExposed(box, 30000))
        return nullptr;
    // Activation is requested only once the window is exposed, then waited for, because Escape and
    // Return are meant for the window that has the focus.
    box->requestActivate();
    return QTest::qWaitForWindowActive(box, 30000) ? box : nullptr;
}

// An updater whose update downloaded on its own waits for the quit: its
// installation takes a moment of the event loop and tells when it ran.
class QuitInstallUpdater final : public testsupport::IdleUpdater {
public:
    // The callback is kept for the life of the updater and runs when the installation has
    // finished, not when it is asked for.
    explicit QuitInstallUpdater(std::function<void()> onInstalled)
        : m_onInstalled(std::move(onInstalled))
    {
    }
    QCoro::Task<void> installPendingUpdateOnQuit() override
    {
        // The timer lives in the coroutine's frame, so it outlasts the suspension at co_await and
        // goes when the coroutine ends. Because of the 50 ms the installation cannot finish inside
        // the call: a quit that did not await this task would end the event loop before the
        // callback had run, and the recorded order would show it.
        QTimer unpacking;
        unpacking.setSingleShot(true);
        unpacking.start(50);
        co_await qCoro(&unpacking, &QTimer::timeout);
        m_onInstalled();
    }

private:
    std::function<void()> m_onInstalled;
};

// A build with its update feed and key, as updates need.
UpdateBundleInfo configuredBundle()
{
    // The feed address is on the loopback interface, so a request made to it stays on this
    // machine.
    UpdateBundleInfo bundle;
    bundle.bundleIdentifier = QStringLiteral("org.orvane.Orvane");
    bundle.feedURL = QStringLiteral("https://127.0.0.1:9/feed.json");
    bundle.publicKey = QStringLiteral("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
    bundle.shortVersion = QStringLiteral("1.0.0");
    return bundle;
}

// The rig of these tests: a real OrvaneApp on a fake controller, with the app's outward effects
// (ending the event loop, opening links, posting notifications) replaced by records that a test
// can read. The constructor returns with the main window shown and active. A test then changes the
// controller's state, turns the event loop and looks at the window, the call counts and the
// records.
class Shell {
public:
    // A given factory wins over withUpdates. With neither, updates stays null and the app is
    // started without an update controller.
    explicit Shell(bool withUpdates = false, SelfUpdaterFactory updater = {})
    {
        // The factory gets a configured bundle, so the controller can use the updater it makes.
        // withUpdates alone passes an empty bundle instead, and such a controller answers a check
        // with kNotConfiguredMessage, which the test of Check for Updates relies on.
        if (updater)
            updates = std::make_unique<UpdateController>(configuredBundle(), settings, [] { return false; }, updater);
        else if (withUpdates)
            updates = std::make_unique<UpdateController>(
                UpdateBundleInfo{}, settings, [] { return false; },
                [](UpdaterDelegate &, SelfUpdaterFlags) { return std::make_unique<testsupport::IdleUpdater>(); });
        OrvaneApp::Options options;
        options.resources = UiKitResources::inEngineFolder(launcherVariable("ORVANE_TEST_ENGINE_DIR"));
        // The folder lies below this Shell's own TempDir, so two Shells do not share one.
        // activateFromAnotherStart builds the socket's path from the same parts, so the two must
        // change together.
        options.instanceFolder = instanceDir.path() + QStringLiteral("/orvane");
        // Counting instead of quitting keeps the test process alive: a test can check that the end
        // came exactly once, and can go on using the app after it.
        options.endEventLoop = [this] { ++eventLoopEnds; };
        // Links are collected in opened rather than handed to the desktop, so the Help menu can be
        // tested without a browser.
        options.openExternal = [this](const QUrl &url) { opened.append(url); };
        options.notifications = notifications;
        app = std::make_unique<OrvaneApp>(controller.link(), updates.get(), options);
        EXPECT_TRUE(app->start());
        // A fixed size makes line wrapping and screenshots repeatable. The long banner texts are
        // expected to need more than one line at this width.
        main()->resize(540, 680);
        EXPECT_TRUE(QTest::qWaitForWindowExposed(main()));
        // The shortcuts are tested with key events, and Qt matches a window's shortcuts only while
        // that window is active, so the constructor does not return before it has waited for that.
        main()->requestActivate();
        EXPECT_TRUE(QTest::qWaitForWindowActive(main(), 10000));
        turnEventLoop(30);
    }

    // The window is looked up by its id on each call. It is still found after hide() or close(),
    // which lets tests ask whether it came back.
    QQuickWindow *main() const { return app->window(QStringLiteral("main")); }

    // A miss is recorded as a failure with the object's name, but the null is still returned, as a
    // function with a result cannot use ASSERT. Use find where an object may rightly be absent,
    // since it reports nothing.
    QObject *object(const char *name) const
    {
        QObject *found = find(main()->contentItem(), QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    // Also null when the object exists but is no QQuickItem, as with a popup. That is why alerts,
    // menus and the sheet are fetched with object and read through their properties.
    QQuickItem *item(const char *name) const { return qobject_cast<QQuickItem *>(object(name)); }
    static QObject *find(QObject *from, const QString &name) { return testsupport::findByObjectName(from, name); }

    // Every object of the main window, popups included.
    QList<QObject *> everything() const
    {
        // The result has no particular order, as it comes out of a hash set. Callers may count and
        // check the objects but not rely on their sequence.
        QSet<QObject *> seen;
        collect(main()->contentItem(), seen);
        return seen.values();
    }
    // Walks two trees at once, the visual children and the QObject children, because an object can
    // hang in one without being in the other: a popup is an object child but no visual item. Many
    // objects are reached both ways, so seen is also what stops a second visit and ends the
    // recursion.
    static void collect(QObject *from, QSet<QObject *> &seen)
    {
        if (!from || seen.contains(from))
            return;
        seen.insert(from);
        if (auto *item = qobject_cast<QQuickItem *>(from))
            for (QQuickItem *child : item->childItems())
                collect(child, seen);
        for (QObject *child : from->children())
            collect(child, seen);
    }

    // The event loop turns first, so that state set just before the call is laid out and drawn.
    // Positions and sizes read after a grab are therefore the new ones too.
    QImage grab(const QString &artefactName) const
    {
        turnEventLoop(60);
        return testsupport::grabArtefact(*main(), QStringLiteral("Shell"), artefactName);
    }
    static QColor pixel(const QImage &image, const QQuickItem *item, double x, double y)
    {
        return testsupport::pixelInItem(image, item, x, y);
    }
    // Without an accessible interface the name is empty, so a comparison with the expected text
    // fails instead of the test crashing.
    static QString accessibleName(QObject *object)
    {
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(object);
        return face ? face->text(QAccessible::Name) : QString();
    }
    // Clicks the middle of the target, converted to scene coordinates, which for a window's
    // content are the window's own. A target of 100 by 40 at (20, 600) is clicked at (70, 620).
    // Visibility is not checked, so the caller makes sure the target is shown, otherwise the click
    // reaches whatever lies at that point.
    void click(QQuickItem *target) const
    {
        const QPointF p = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(main(), Qt::LeftButton, Qt::NoModifier, p.toPoint());
        turnEventLoop(30);
    }
    // The key is sent to the window and not to an item, so it takes the normal way through focus,
    // open popups and shortcuts.
    void key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) const
    {
        QTest::keyClick(main(), Qt::Key(key), modifiers);
        turnEventLoop(30);
    }

    // What a later start of Orvane sends to this one.
    void activateFromAnotherStart() const
    {
        // An ASSERT here leaves only this method, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
        // stop the test as well. Hide or close the main window first: with a visible one the final
        // wait succeeds at once and proves nothing.
        QLocalSocket socket;
        socket.connectToServer(instanceDir.path() + QStringLiteral("/orvane/instance"));
        ASSERT_TRUE(socket.waitForConnected(10000));
        socket.write(SingleInstance::kActivateMessage);
        // The receiving end lives in this same process. The bytes are pushed out first, then the
        // wait gives the event loop the chance to read them and bring the window up.
        socket.flush();
        ASSERT_TRUE(waitUntil([&] { return main()->isVisible(); }));
    }

    // The order of the members counts, as they are destroyed from last to first: app goes before
    // updates and controller, to which it was given a pointer and a link, and updates goes before
    // the settings it was built on. The folder with the instance socket goes last.
    TempDir instanceDir;
    InMemoryAppSettings settings;
    // Shared with the app through its options, so the test reads the same object that the app
    // posts to.
    std::shared_ptr<FakeDesktopNotifications> notifications = std::make_shared<FakeDesktopNotifications>();
    FakeAppController controller;
    std::unique_ptr<UpdateController> updates;
    std::unique_ptr<OrvaneApp> app;
    int eventLoopEnds = 0;
    QList<QUrl> opened;
};

// An item's top edge in the main view: the bars sit in loaders of their own.
double topInMainView(const Shell &shell, const QQuickItem *item)
{
    // Maps the item's origin into the main view. Its own y() is relative to its direct parent and
    // would say nothing about where the bar stands among the others.
    return item->mapToItem(shell.item("mainView"), QPointF()).y();
}

} // namespace

TEST(ShellMainView, EachBannerKindIsDrawnInItsColours)
{
    Shell shell;
    EXPECT_EQ(shell.controller.calls(QStringLiteral("onAppear")), 1) << "the first appearance";
    const QColor bg = BrandColor::background();
    // The tints are laid over the window's background before comparing, since a screenshot holds
    // only the mixed colour and not the tint itself.
    const struct {
        const char *kind;
        QColor background;
    } kinds[] = {
        {"info", blendOver(bg, BrandColor::accentTint())},
        {"warning", blendOver(bg, BrandColor::warningSurface())},
        {"error", blendOver(bg, BrandColor::errorSurface())},
    };
    // A one-line message gives the height to compare with. The longer texts below have to come out
    // higher, which is how wrapping is recognised without counting lines.
    shell.controller.showNotice(QStringLiteral("Short."), QStringLiteral("info"));
    turnEventLoop(30);
    const double oneLine = shell.item("bannerNoticeBar")->height();
    for (const auto &k : kinds) {
        shell.controller.showNotice(QStringLiteral("A %1 banner that is long enough to wrap onto a second line of the "
                                                   "main window, since it is never cut off.")
                                        .arg(QLatin1String(k.kind)),
                                    QString::fromLatin1(k.kind));
        // Taken before the banner is measured, because grab turns the event loop and so lets the
        // new message wrap and the layout settle.
        const QImage shot = shell.grab(QStringLiteral("banner-") + QLatin1String(k.kind));
        QQuickItem *banner = shell.item("bannerNoticeBar");
        ASSERT_TRUE(banner && banner->isVisible());
        EXPECT_EQ(topInMainView(shell, banner), 0) << "the banner is at the top without a bar above";
        EXPECT_TRUE(pixelNear(Shell::pixel(shot, banner, 4, 4), k.background)) << k.kind;
        EXPECT_GT(banner->height(), oneLine) << "the long message wraps and pushes the screen down";
        // Equality rather than "below": the screen starts exactly where the banner ends, so both
        // an overlap and a gap would fail.
        EXPECT_EQ(shell.item("setupScreen")->y(), banner->height());
    }
    EXPECT_EQ(Shell::accessibleName(shell.item("dismissButton")), QStringLiteral("Dismiss"));
    // The banner of the last kind is still up here, and its button is the one clicked. The lookup
    // afterwards must still find the banner, so it is expected to be hidden and not removed.
    shell.click(shell.item("dismissButton"));
    EXPECT_EQ(shell.controller.calls(QStringLiteral("dismissNotice")), 1);
    EXPECT_FALSE(shell.item("bannerNoticeBar")->isVisible());
}

TEST(ShellMainView, UpdateBarStandsAboveTheBannerAndHidesDuringASession)
{
    Shell shell(/*withUpdates=*/true);
    // The session has to be running before the postponement is asked for, as the first half of the
    // test is about what shows during one.
    shell.controller.setIsNSPRunning(true);
    // The install handler does nothing, since this test looks only at the bar and the notices and
    // not at the installation.
    shell.updates->shouldPostponeInstallOrRelaunch(QStringLiteral("2.1.0"), [] {});
    turnEventLoop(30);
    // Made only once it shows.
    const auto *hidden = qobject_cast<QQuickItem *>(Shell::find(shell.main()->contentItem(), QStringLiteral("updateReadyBar")));
    EXPECT_TRUE(!hidden || !hidden->isVisible()) << "never offered while NSP runs";
    EXPECT_EQ(shell.controller.calls(QStringLiteral("showNotice")), 1) << "the postponement is announced";

    shell.controller.setIsNSPRunning(false);
    turnEventLoop(30);
    const QImage shot = shell.grab(QStringLiteral("update-ready-bar"));
    QQuickItem *bar = shell.item("updateReadyBar");
    ASSERT_TRUE(bar && bar->isVisible());
    EXPECT_EQ(topInMainView(shell, bar), 0);
    // The banner is the one that the postponement raised. Its top has to equal the bar's height,
    // so the two are stacked with neither gap nor overlap.
    EXPECT_EQ(topInMainView(shell, shell.item("bannerNoticeBar")), bar->height()) << "the banner right below the bar";
    EXPECT_TRUE(pixelNear(Shell::pixel(shot, bar, 4, 4), blendOver(BrandColor::background(), BrandColor::accentTint())));
    EXPECT_EQ(shell.item("updateReadyText")->property("text").toString(),
              QStringLiteral("Orvane 2.1.0 is ready. It installs when you relaunch."));
    EXPECT_EQ(Shell::accessibleName(shell.item("relaunchButton")), QStringLiteral("Relaunch Now"));

    // The appearance wired NSP's exit to the update controller.
    ASSERT_TRUE(bool(shell.controller.onNSPDidExit));
    // The hook is called by hand and its effect read from the controller's banner, which covers
    // the way from the session's end to the notice. Only the end of the message is compared.
    shell.controller.onNSPDidExit();
    EXPECT_TRUE(shell.controller.activeBanner().toMap().value(QStringLiteral("message")).toString().endsWith(
        QStringLiteral("is ready to install now that Haltech NSP has closed.")));
}

TEST(ShellMainView, EachAlertRunsItsActionAndClearsItsFlag)
{
    Shell shell;
    // One row for each alert. raise and flag are the setter and getter of the same controller
    // property, confirm is both the button's label and the tail of its object name, and action is
    // the name under which the fake counts the call.
    const struct {
        const char *alert;
        const char *artefact;
        void (FakeAppController::*raise)(bool);
        bool (FakeAppController::*flag)() const;
        const char *title;
        const char *confirm;
        const char *action;
    } alerts[] = {
        {"forceQuitAlert", "alert-force-quit", &FakeAppController::setShowForceQuitConfirmation,
         &FakeAppController::showForceQuitConfirmation, "Force quit Haltech NSP?", "Force Quit NSP", "forceQuit"},
        {"stopSetupAlert", "alert-stop-setup", &FakeAppController::setShowCancelDotNetConfirmation,
         &FakeAppController::showCancelDotNetConfirmation, "Stop setup?", "Stop Setup", "cancelSetup"},
        {"moveToApplicationsAlert", "alert-move-to-applications", &FakeAppController::setShowMoveToApplicationsPrompt,
         &FakeAppController::showMoveToApplicationsPrompt, "Move Orvane to your Applications folder?", "Move to Applications Folder",
         "confirmMoveToApplications"},
    };
    // Each alert is raised twice, once to be cancelled and once to be confirmed. The action's
    // count is 0 after the first round, so the 1 after the second can only come from the click. An
    // alert has to be gone before the next row starts, or keys and clicks would meet the wrong
    // one.
    for (const auto &a : alerts) {
        (shell.controller.*a.raise)(true);
        turnEventLoop(30);
        QObject *alert = shell.object(a.alert);
        ASSERT_TRUE(alert->property("opened").toBool() || alert->property("visible").toBool()) << a.alert;
        shell.grab(QString::fromLatin1(a.artefact));
        // The accessible name is read from the popup's content item, because that is the item that
        // carries the alert's title.
        EXPECT_EQ(Shell::accessibleName(alert->property("contentItem").value<QObject *>()), QString::fromLatin1(a.title));

        // Escape is the cancel button: nothing runs, the flag goes false.
        shell.key(Qt::Key_Escape);
        EXPECT_FALSE((shell.controller.*a.flag)()) << a.alert;
        EXPECT_EQ(shell.controller.calls(QString::fromLatin1(a.action)), 0) << a.alert;

        (shell.controller.*a.raise)(true);
        turnEventLoop(30);
        // Looked up after the second raise, with its own assertion, because the name is put
        // together at run time and the failure should name the button.
        auto *button = qobject_cast<QQuickItem *>(
            Shell::find(shell.main()->contentItem(), QStringLiteral("alertButton:") + QLatin1String(a.confirm)));
        ASSERT_NE(button, nullptr) << a.confirm;
        EXPECT_EQ(Shell::accessibleName(button), QString::fromLatin1(a.confirm));
        shell.click(button);
        EXPECT_EQ(shell.controller.calls(QString::fromLatin1(a.action)), 1) << a.alert << ": ran while its prompt was up";
        EXPECT_FALSE((shell.controller.*a.flag)());
        // The pointer is from the first raise, so this also relies on the alert being reused from
        // one showing to the next.
        EXPECT_FALSE(alert->property("visible").toBool());
    }
}

TEST(ShellMainView, ResetSheetFollowsTheBackupAndTheReset)
{
    Shell shell;
    shell.controller.requestResetWindowsEnvironment();
    turnEventLoop(30);
    // This pointer is used again at the end of the test, after the sheet was closed and reopened,
    // so one sheet object serves both openings.
    QObject *sheet = shell.object("resetSheet");
    ASSERT_TRUE(sheet->property("visible").toBool());
    shell.grab(QStringLiteral("reset-sheet"));
    EXPECT_EQ(Shell::accessibleName(sheet->property("contentItem").value<QObject *>()),
              QStringLiteral("Reinstall Haltech NSP?"));
    EXPECT_FALSE(shell.item("backupResultRow")->isVisible());

    shell.click(shell.item("backupButton"));
    EXPECT_EQ(shell.controller.calls(QStringLiteral("backUpMapsFirst")), 1);
    // The test sets the running state itself, so the look of a backup in progress holds still for
    // as long as the checks need.
    shell.controller.setIsBackingUpMaps(true);
    turnEventLoop(30);
    shell.grab(QStringLiteral("reset-sheet-backing-up"));
    EXPECT_EQ(shell.item("backupButton")->property("text").toString(), QStringLiteral("Backing Up Maps…"));
    EXPECT_FALSE(shell.item("backupButton")->isEnabled());
    EXPECT_FALSE(shell.item("reinstallButton")->isEnabled());
    // Cancel is the one button that stays usable during a backup, so the user is not held in the
    // sheet until it ends.
    EXPECT_TRUE(shell.item("resetCancelButton")->isEnabled());
    EXPECT_TRUE(shell.item("backupSpinner")->isVisible());
    EXPECT_EQ(Shell::accessibleName(shell.item("backupSpinner")), QStringLiteral("Backing up maps"));

    // Outside text is plain: markup shows as written.
    const QString message = QStringLiteral("Maps backup failed: <b>disk full</b>");
    shell.controller.setMapsBackupMessage(message);
    // The message is already set when the running state ends, so the result row has its text as
    // soon as it can show. The row depends on the message, while the link below depends on an
    // archive being known.
    shell.controller.setIsBackingUpMaps(false);
    turnEventLoop(30);
    EXPECT_TRUE(shell.item("backupResultRow")->isVisible());
    EXPECT_EQ(shell.item("backupMessage")->property("text").toString(), message);
    EXPECT_EQ(shell.item("backupMessage")->property("textFormat").toInt(), int(Qt::PlainText));
    EXPECT_FALSE(shell.item("revealBackupLink")->isVisible()) << "no archive, no link";
    shell.controller.setLastMapsBackupURL(QUrl::fromLocalFile(QStringLiteral("/tmp/maps.zip")));
    turnEventLoop(30);
    shell.grab(QStringLiteral("reset-sheet-backed-up"));
    ASSERT_TRUE(shell.item("revealBackupLink")->isVisible());
    EXPECT_EQ(shell.item("revealBackupLink")->property("text").toString(), QStringLiteral("Show in Files"));
    shell.click(shell.item("revealBackupLink"));
    EXPECT_EQ(shell.controller.calls(QStringLiteral("revealLastMapsBackup")), 1);

    // A running reset locks the same two buttons as a backup does, although the backup is long
    // over, so either state alone has to be enough.
    shell.controller.setIsResetting(true);
    turnEventLoop(30);
    EXPECT_FALSE(shell.item("backupButton")->isEnabled());
    EXPECT_FALSE(shell.item("reinstallButton")->isEnabled());
    shell.controller.setIsResetting(false);
    turnEventLoop(30);

    shell.key(Qt::Key_Escape);
    EXPECT_FALSE(shell.controller.showResetConfirmation()) << "Escape is Cancel";
    // Escape closed the sheet, so it is requested afresh for the second way out. The count of 1
    // further down shows that the cancelled round confirmed nothing.
    shell.controller.requestResetWindowsEnvironment();
    turnEventLoop(30);
    shell.click(shell.item("reinstallButton"));
    EXPECT_EQ(shell.controller.calls(QStringLiteral("confirmResetWindowsEnvironment")), 1);
    EXPECT_FALSE(sheet->property("visible").toBool());
}

TEST(ShellMenus, ShortcutsReachTheControllerOnlyWhileEnabled)
{
    Shell shell;
    // No menu has been opened: neither its panel nor its rows are made yet,
    // its shortcuts work.
    for (const char *menu : {"menu:Orvane", "menu:Haltech", "menu:Window", "menu:Help"})
        EXPECT_EQ(Shell::find(shell.main()->contentItem(), QString::fromLatin1(menu)), nullptr) << menu;
    EXPECT_EQ(Shell::find(shell.main()->contentItem(), QStringLiteral("openNSP:title")), nullptr);
    shell.key(Qt::Key_O, Qt::ControlModifier);
    EXPECT_EQ(shell.controller.calls(QStringLiteral("openNSP")), 0) << "disabled without the engine";
    // Both are set before the table runs. The press of Ctrl+O above was counted 0 times, so the 1
    // expected in the loop belongs to the enabled shortcut alone.
    shell.controller.setEngineReady(true);
    shell.controller.setScreen(QStringLiteral("ready"));
    turnEventLoop(30);
    const struct {
        int key;
        Qt::KeyboardModifiers modifiers;
        const char *call;
    } shortcuts[] = {
        {Qt::Key_O, Qt::ControlModifier, "openNSP"},
        {Qt::Key_U, Qt::ControlModifier, "checkHaltechDataNow"},
        {Qt::Key_L, Qt::ControlModifier | Qt::ShiftModifier, "showLogsInFinder"},
        {Qt::Key_D, Qt::ControlModifier | Qt::ShiftModifier, "createSupportFile"},
    };
    for (const auto &s : shortcuts) {
        shell.key(s.key, s.modifiers);
        EXPECT_EQ(shell.controller.calls(QString::fromLatin1(s.call)), 1) << s.call;
    }
    // The counts below stay at the 1 from the table: with a session running, neither Ctrl+O nor
    // Ctrl+U may add another call.
    shell.controller.setIsNSPRunning(true);
    turnEventLoop(30);
    shell.key(Qt::Key_O, Qt::ControlModifier);
    EXPECT_EQ(shell.controller.calls(QStringLiteral("openNSP")), 1) << "Open is hidden while NSP runs";
    shell.key(Qt::Key_U, Qt::ControlModifier);
    EXPECT_EQ(shell.controller.calls(QStringLiteral("checkHaltechDataNow")), 1);

    // Ctrl+0 brings the main window back from the settings window.
    shell.app->openWindow(QStringLiteral("settings"));
    shell.main()->hide();
    turnEventLoop(30);
    EXPECT_FALSE(shell.main()->isVisible());
    shell.app->openWindow(QStringLiteral("main"));
    turnEventLoop(30);
    EXPECT_TRUE(shell.main()->isVisible());
    // One appearance comes from the Shell's constructor and one from the window's return, which
    // makes 2.
    EXPECT_EQ(shell.controller.calls(QStringLiteral("onAppear")), 2) << "each appearance calls onAppear";
    EXPECT_EQ(shell.eventLoopEnds, 0);
}

TEST(ShellMenus, OpenAndCloseBringTheMainWindowBackFirst)
{
    Shell shell;
    // Open is disabled without an engine, and triggering a disabled action does nothing, so the
    // call would not be counted.
    shell.controller.setEngineReady(true);
    shell.main()->hide();
    turnEventLoop(30);
    // Runs the action held by the menu's entry, which exists although the menu's rows are not made
    // before it is opened. It also works with the main window hidden, where a key press would have
    // no active window to go to. The ASSERT inside leaves only the lambda.
    const auto trigger = [&](const char *item) {
        QObject *action = shell.object(item)->property("action").value<QObject *>();
        ASSERT_NE(action, nullptr) << item;
        QMetaObject::invokeMethod(action, "trigger");
        turnEventLoop(30);
    };
    trigger("openNSP");
    EXPECT_TRUE(shell.main()->isVisible());
    EXPECT_EQ(shell.controller.calls(QStringLiteral("openNSP")), 1);

    // Now the other direction: Close needs a running session, and the window is hidden again so
    // that its return is due to this action and not to the one before.
    shell.controller.setIsNSPRunning(true);
    shell.main()->hide();
    turnEventLoop(30);
    trigger("closeNSP");
    EXPECT_TRUE(shell.main()->isVisible());
    EXPECT_EQ(shell.controller.calls(QStringLiteral("stopSession")), 1);

    trigger("helpWebsite");
    ASSERT_EQ(shell.opened.size(), 1);
    EXPECT_EQ(shell.opened[0], QUrl(ShellRules::kSupportWebsiteURL));
    trigger("helpNotices");
    EXPECT_TRUE(shell.app->window(QStringLiteral("about"))->isVisible());
}

TEST(ShellMenus, EachMenuShowsItsItemsWholeInTheUIFontWithShortcutsAndDimmedDisabledItems)
{
    Shell shell;
    // No engine yet: Open Haltech NSP and the data check are disabled.
    ASSERT_FALSE(shell.app->shell()->menuItem(QStringLiteral("openNSP"), 0).value(QStringLiteral("enabled")).toBool());
    // disabled names the ids that must be dimmed. Every other visible item of the menu has to be
    // enabled, so an item missing from the list fails as well.
    const struct {
        const char *menu;
        const char *artefact;
        QStringList disabled;
    } menus[] = {
        {"Orvane", "menu-orvane", {}},
        {"Haltech", "menu-haltech", {"openNSP", "openDatalogViewer", "checkHaltechUpdates"}},
        {"Window", "menu-window", {}},
        {"Help", "menu-help", {}},
    };
    const QFont barFont = qvariant_cast<QFont>(shell.object("menuBarItem:Orvane")->property("font"));
    // QFontInfo reports the font that is really used and not the one asked for. If the family were
    // not loaded, Qt would quietly substitute another, and this is where it would show.
    EXPECT_EQ(QFontInfo(barFont).family(), BrandFont::kFamily) << "the menu bar is drawn in the UI font";
    EXPECT_GE(barFont.pointSizeF(), ApplicationAppearance::kMinimumPointSize);

    for (const auto &m : menus) {
        SCOPED_TRACE(m.menu);
        shell.click(shell.item((QByteArrayLiteral("menuBarItem:") + m.menu).constData()));
        auto *menu = shell.object((QByteArrayLiteral("menu:") + m.menu).constData());
        ASSERT_TRUE(waitUntil([&] { return menu->property("opened").toBool(); }));
        // One picture serves the whole menu: the brightness of each title is read from it further
        // down, so it is taken once the menu has fully opened.
        const QImage shot = shell.grab(QString::fromLatin1(m.artefact));
        auto *panel = qobject_cast<QQuickItem *>(menu->property("contentItem").value<QObject *>());
        ASSERT_NE(panel, nullptr);
        const double menuWidth = menu->property("width").toDouble();

        int enabledShown = 0;
        double widest = 0;
        // What to expect is computed from the app's present state by the same rules that describe
        // the menu bar, so the test follows a changed title or shortcut without being edited.
        for (const MenuState &state : ShellRules::menuBar(shell.app->shell()->state())) {
            if (state.title != QLatin1String(m.menu))
                continue;
            for (const MenuItemState &entry : state.items) {
                // Entries without an id and hidden entries are passed over. They count neither for
                // the widest row nor for the number of enabled items.
                if (entry.id.isEmpty() || !entry.visible)
                    continue;
                SCOPED_TRACE(entry.id.toStdString());
                // The rows of this menu's panel (the entries hold the same names).
                const auto inPanel = [&](const QString &name) { return qobject_cast<QQuickItem *>(Shell::find(menu, name)); };
                auto *row = inPanel(entry.id);
                auto *title = inPanel(entry.id + QStringLiteral(":title"));
                auto *shortcut = inPanel(entry.id + QStringLiteral(":shortcut"));
                ASSERT_TRUE(row && title && shortcut);
                // The implicit width is what the row would like to have, whatever it was given.
                // The maximum of these is later compared with the menu's real width.
                widest = std::max(widest, row->implicitWidth());
                EXPECT_EQ(title->property("text").toString(), entry.title) << "drawn as written, \"&\" included";
                EXPECT_FALSE(title->property("truncated").toBool()) << "the title is cut off";
                EXPECT_EQ(QFontInfo(qvariant_cast<QFont>(title->property("font"))).family(), BrandFont::kFamily);
                // The row's right edge, measured in the panel, has to lie within the menu. The
                // implicit width alone would not show a row that was placed too far right.
                EXPECT_LE(row->mapToItem(panel, QPointF(row->width(), 0)).x(), menuWidth);
                EXPECT_EQ(shortcut->isVisible(), !entry.shortcut.isEmpty());
                if (!entry.shortcut.isEmpty()) {
                    EXPECT_EQ(shortcut->property("text").toString(), ShellRules::menuShortcutText(entry.shortcut));
                    EXPECT_FALSE(shortcut->property("truncated").toBool());
                    // The left edge of the shortcut is compared with the right edge of the title,
                    // both in scene coordinates because their own x values are relative to their
                    // parents.
                    EXPECT_GT(shortcut->mapToScene(QPointF(0, 0)).x(),
                              title->mapToScene(QPointF(title->width(), 0)).x())
                        << "the shortcut stands right of its title";
                }
                const bool disabled = m.disabled.contains(entry.id);
                EXPECT_EQ(row->isEnabled(), !disabled);
                // White for an enabled title; a disabled one is plainly dimmer.
                if (disabled)
                    EXPECT_LT(brightestIn(shot, title), 140);
                else
                    EXPECT_GT(brightestIn(shot, title), 230);
                enabledShown += disabled ? 0 : 1;
            }
        }
        // Guards the loops above. If no menu had the expected title, they would check nothing and
        // pass, but the count would still be 0.
        EXPECT_GT(enabledShown, 0);
        EXPECT_GE(menuWidth, widest) << "every item fits";
        // 200 is the least width allowed for, and one more pixel covers rounding. With a widest
        // item of 150 the menu may be up to 201 wide, with one of 260 up to 261.
        EXPECT_LE(menuWidth, std::max(widest, 200.0) + 1) << "no wider than its widest item";
        // The menu has to be gone before the next round, or the click on the next title would meet
        // an open popup.
        shell.key(Qt::Key_Escape);
        ASSERT_TRUE(waitUntil([&] { return !menu->property("visible").toBool(); }));
    }

    // "&" is no mnemonic: Alt with the letter after it runs nothing.
    shell.key(Qt::Key_N, Qt::AltModifier);
    shell.key(Qt::Key_Space, Qt::AltModifier);
    // The notices item is the one that opens the about window. Windows are built on first opening,
    // so null proves that the item has not run.
    EXPECT_EQ(shell.app->window(QStringLiteral("about")), nullptr);
    EXPECT_EQ(Shell::accessibleName(Shell::find(shell.object("menu:Help"), QStringLiteral("helpNotices"))),
              QStringLiteral("Open-Source Licences & Notices…"));
}

TEST(ShellMenus, CheckForUpdatesShowsTheUpdateControllersAnswerAsInfo)
{
    Shell shell(/*withUpdates=*/true);
    QObject *action = shell.object("checkForUpdates")->property("action").value<QObject *>();
    ASSERT_NE(action, nullptr);
    // The action is enabled although this controller has no feed: the user gets an answer instead
    // of a dead menu item.
    EXPECT_TRUE(action->property("enabled").toBool()) << "an update controller that is not configured may be asked";
    QMetaObject::invokeMethod(action, "trigger");
    turnEventLoop(30);
    QVariantMap banner = shell.controller.activeBanner().toMap();
    EXPECT_EQ(banner.value(QStringLiteral("message")).toString(), UpdateController::kNotConfiguredMessage);
    EXPECT_EQ(banner.value(QStringLiteral("kind")).toString(), QStringLiteral("info"));

    // A running session changes the answer even though the controller is still not configured, so
    // the session is what the check reports first.
    shell.controller.setIsNSPRunning(true);
    QMetaObject::invokeMethod(action, "trigger");
    turnEventLoop(30);
    banner = shell.controller.activeBanner().toMap();
    EXPECT_EQ(banner.value(QStringLiteral("message")).toString(), UpdateController::kNSPRunningCheckMessage);
    // The whole list is compared, which checks the order as well as the number: an answer spoken
    // twice would make it three entries long.
    EXPECT_EQ(shell.controller.announcements,
              (QStringList{UpdateController::kNotConfiguredMessage, UpdateController::kNSPRunningCheckMessage}))
        << "each refused check is spoken once";

    // The bar's "Relaunch Now" while NSP has started meanwhile: its answer once too.
    shell.updates->shouldPostponeInstallOrRelaunch(QStringLiteral("2.1.0"), [] {});
    // The postponement makes an announcement of its own, so the list is emptied after it. What
    // remains to be compared is the answer to the relaunch alone. The session started above is
    // still running, which is why the answer asks to close it.
    shell.controller.announcements.clear();
    shell.app->installDeferredUpdateNow();
    EXPECT_EQ(shell.controller.announcements,
              QStringList{QStringLiteral("Orvane 2.1.0 is ready to install. Close Haltech NSP to finish updating.")});
}

namespace {

// Turns the awaited offer into something a test can poll. A QCoro task starts running when it is
// called, so the dialog is asked for before this returns. The item is taken by value because the
// coroutine outlives the call, while dialogs and answer are pointers that must stay valid until
// the offer is answered. An empty answer means "still open" and is different from false.
QCoro::Task<void> answerOffer(ShellUpdaterDialogs *dialogs, UpdateItem item, std::optional<bool> *answer)
{
    *answer = co_await dialogs->offerUpdate(std::move(item), QStringLiteral("2.0.0"));
}

// The open update dialog, drawn and ready for input.
QQuickWindow *shownDialog(const ShellUpdaterDialogs &dialogs)
{
    // Failures are recorded without stopping, since ASSERT cannot be used in a function with a
    // result. Only null needs the early return, and callers assert on it.
    QQuickWindow *window = dialogs.currentWindow();
    EXPECT_NE(window, nullptr);
    if (!window)
        return nullptr;
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
    window->requestActivate();
    EXPECT_TRUE(QTest::qWaitForWindowActive(window, 10000));
    turnEventLoop(30);
    return window;
}

// Does for a dialog what Shell::click does for the main window: the target must belong to the
// given window, as its scene coordinates are used as that window's.
void clickIn(QQuickWindow *window, QQuickItem *target)
{
    const QPointF p = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, p.toPoint());
    turnEventLoop(30);
}

// The update dialogs drawn with the shell's engine.
struct ShellWithDialogs {
    // The dialogs draw with the engine of the running app, so the shell has to be built first.
    // Declared after it, they are also destroyed before it and so before the engine.
    ShellWithDialogs() { dialogs.attach(&shell.app->engine()); }
    Shell shell;
    ShellUpdaterDialogs dialogs;
};

// Every text of `window` is plain text, and there are at least `atLeast`.
void expectPlainTexts(QQuickWindow *window, int atLeast)
{
    QSet<QObject *> seen;
    Shell::collect(window->contentItem(), seen);
    int texts = 0;
    for (QObject *item : seen) {
        // Compared by prefix, as a type defined in QML gets a class name with a suffix, for
        // example QQuickText_QML_12.
        if (!QByteArray(item->metaObject()->className()).startsWith("QQuickText"))
            continue;
        ++texts;
        EXPECT_EQ(item->property("textFormat").toInt(), int(Qt::PlainText)) << item->property("text").toString().toStdString();
    }
    // Without a least number, a window in which no text was found would pass. The caller gives the
    // number its dialog must have.
    EXPECT_GE(texts, atLeast);
}

} // namespace

TEST(ShellUpdateDialogs, EachWayOutOfTheOfferGivesItsAnswerAndClosesIt)
{
    ShellWithDialogs rig;
    ShellUpdaterDialogs &dialogs = rig.dialogs;
    UpdateItem item;
    item.displayVersion = QStringLiteral("2.1.0");
    item.releaseNotes = QStringLiteral("Faster setup.\nThe ECU's Wi-Fi link reconnects on its own.");
    // A row with neither a button nor a key stands for closing the window. Return has to give the
    // same answer as Install Update, and Escape and closing the same as Not Now.
    const struct {
        const char *way;
        const char *button;
        int key;
        bool installs;
    } ways[] = {
        {"Install Update", "Install Update", 0, true},
        {"Not Now", "Not Now", 0, false},
        {"Return", nullptr, Qt::Key_Return, true},
        {"Escape", nullptr, Qt::Key_Escape, false},
        {"the window closed", nullptr, 0, false},
    };
    bool first = true;
    for (const auto &w : ways) {
        SCOPED_TRACE(w.way);
        std::optional<bool> answer;
        auto offer = answerOffer(&dialogs, item, &answer);
        // A guarded pointer, because the dialog is deleted when it is answered. It turns null by
        // itself, and the wait below uses this to see that the window is really gone.
        QPointer<QQuickWindow> window = shownDialog(dialogs);
        ASSERT_TRUE(window);
        // The offer is the same in every round, so its picture and its texts are checked once.
        if (first) {
            testsupport::grabArtefact(*window, QStringLiteral("Shell"), QStringLiteral("update-offer"));
            EXPECT_EQ(Shell::find(window->contentItem(), QStringLiteral("dialogHeading"))->property("text"),
                      QStringLiteral("Orvane 2.1.0 is available."));
            EXPECT_EQ(Shell::find(window->contentItem(), QStringLiteral("dialogNotes"))->property("text"),
                      item.releaseNotes);
            first = false;
        }
        if (w.button) {
            auto *button = qobject_cast<QQuickItem *>(
                Shell::find(window->contentItem(), QStringLiteral("dialogButton:") + QLatin1String(w.button)));
            ASSERT_NE(button, nullptr);
            EXPECT_EQ(Shell::accessibleName(button), QString::fromLatin1(w.button));
            clickIn(window, button);
        } else if (w.key) {
            QTest::keyClick(window.data(), Qt::Key(w.key));
        } else {
            window->close();
        }
        // Waits for both effects, the answer and the window's deletion, so the next round does not
        // begin with the old dialog as the current window.
        EXPECT_TRUE(waitUntil([&] { return answer.has_value() && !window; }));
        EXPECT_EQ(answer, std::optional<bool>(w.installs));
    }
}

TEST(ShellUpdateDialogs, NoticesCloseWithOKAndShowOutsideTextAsPlainText)
{
    QTcpServer listener;
    // No port is given, so the system picks a free one, and the markup below carries its number.
    // The server only counts: if a text were drawn as rich text, its image would be fetched from
    // here and the count would rise.
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
    int connections = 0;
    QObject::connect(&listener, &QTcpServer::newConnection, [&] { ++connections; });
    const QString markup =
        QStringLiteral("<b>2.1</b><img src=\"http://127.0.0.1:%1/probe.png\">").arg(listener.serverPort());

    ShellWithDialogs rig;
    ShellUpdaterDialogs &dialogs = rig.dialogs;
    const auto textsArePlain = [](QQuickWindow *window) { expectPlainTexts(window, 3); };

    UpdateItem item;
    item.displayVersion = markup;
    item.releaseNotes = markup;
    std::optional<bool> answer;
    auto offer = answerOffer(&dialogs, item, &answer);
    QPointer<QQuickWindow> window = shownDialog(dialogs);
    ASSERT_TRUE(window);
    testsupport::grabArtefact(*window, QStringLiteral("Shell"), QStringLiteral("update-offer-outside-text"));
    textsArePlain(window);
    EXPECT_EQ(Shell::find(window->contentItem(), QStringLiteral("dialogNotes"))->property("text"), markup);
    window->close();
    // The offer has to be over before the notices are shown, because shownDialog asks the dialogs
    // for their one current window.
    EXPECT_TRUE(waitUntil([&] { return answer.has_value(); }));

    const struct {
        const char *artefact;
        std::function<void()> show;
        QString heading;
    } notices[] = {
        {"update-up-to-date", [&] { dialogs.showUpToDate(markup); }, QStringLiteral("You're up to date")},
        {"update-error", [&] { dialogs.showUpdateError(markup); }, QStringLiteral("Update failed")},
    };
    for (const auto &n : notices) {
        SCOPED_TRACE(n.artefact);
        n.show();
        QPointer<QQuickWindow> notice = shownDialog(dialogs);
        ASSERT_TRUE(notice);
        testsupport::grabArtefact(*notice, QStringLiteral("Shell"), QString::fromLatin1(n.artefact));
        textsArePlain(notice);
        EXPECT_EQ(Shell::find(notice->contentItem(), QStringLiteral("dialogHeading"))->property("text"), n.heading);
        // The notice puts its own words around the outside text, so the markup only has to be
        // contained, unchanged, in the message.
        EXPECT_TRUE(Shell::find(notice->contentItem(), QStringLiteral("dialogMessage"))
                        ->property("text").toString().contains(markup));
        auto *ok = qobject_cast<QQuickItem *>(Shell::find(notice->contentItem(), QStringLiteral("dialogButton:OK")));
        ASSERT_NE(ok, nullptr);
        clickIn(notice, ok);
        EXPECT_TRUE(waitUntil([&] { return !notice; })) << "OK closes the notice";
    }
    // Gives a late image request time to arrive. Connections are also reported through the event
    // loop, so reading the count without turning it could miss one.
    turnEventLoop(200);
    EXPECT_EQ(connections, 0);
}

TEST(ShellUpdateDialogs, TheDownloadWindowShowsItsProgressAndEachWayOutCancels)
{
    ShellWithDialogs rig;
    ShellUpdaterDialogs &dialogs = rig.dialogs;
    UpdateItem item;
    item.displayVersion = QStringLiteral("<b>2.1.0</b>");
    // The sizes are shown in decimal megabytes: 20,000,000 bytes read as 20.0 MB, where a division
    // by 1024 twice would give 19.1.
    item.archiveLength = 20'000'000;
    const auto text = [](QQuickWindow *window, const char *name) {
        return Shell::find(window->contentItem(), QString::fromLatin1(name))->property("text").toString();
    };

    CancellationToken kept;
    auto progress = dialogs.showDownloadProgress(item, kept);
    QPointer<QQuickWindow> window = shownDialog(dialogs);
    ASSERT_TRUE(window);
    EXPECT_EQ(text(window, "dialogHeading"), QStringLiteral("Downloading Orvane <b>2.1.0</b>\u2026"));
    EXPECT_EQ(text(window, "dialogProgressText"), QStringLiteral("0 MB of 20.0 MB"));
    expectPlainTexts(window, 2);
    // 10,000,000 of 20,000,000 bytes is one half, so the bar's filled part ends in its middle. The
    // two pixels below are taken at 45 and 55 percent of the width, just on either side of that
    // edge.
    progress->setReceived(10'000'000);
    turnEventLoop(60);
    EXPECT_EQ(text(window, "dialogProgressText"), QStringLiteral("10.0 MB of 20.0 MB"));
    const QImage shot = testsupport::grabArtefact(*window, QStringLiteral("Shell"), QStringLiteral("update-download"));
    auto *bar = qobject_cast<QQuickItem *>(Shell::find(window->contentItem(), QStringLiteral("dialogProgressBar")));
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(pixelNear(Shell::pixel(shot, bar, bar->width() * 0.45, 3), BrandColor::accent())) << "filled to half";
    EXPECT_TRUE(pixelNear(Shell::pixel(shot, bar, bar->width() * 0.55, 3),
                          blendOver(BrandColor::background(), BrandColor::whiteAt(0.12))));
    // The progress object holds the window open. Destroying it hides the window at once, as the
    // next line checks without turning the event loop.
    progress.reset();
    EXPECT_FALSE(window->isVisible()) << "the window goes when the download ends";
    // Deleted later: outside an event loop only a direct send runs that.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(window);
    // A download that simply ends must not look like a cancelled one, so the token given at the
    // start is still untouched.
    EXPECT_FALSE(kept.isCancelled());

    const struct {
        const char *way;
        bool button;
        bool escape;
    } ways[] = {{"Cancel", true, false}, {"Escape", false, true}, {"the window closed", false, false}};
    for (const auto &w : ways) {
        SCOPED_TRACE(w.way);
        // A new token for each way, since the one cancelled in the round before could not show
        // whether this round cancelled anything.
        CancellationToken cancel;
        auto cancellable = dialogs.showDownloadProgress(item, cancel);
        QPointer<QQuickWindow> window = shownDialog(dialogs);
        ASSERT_TRUE(window);
        if (w.button) {
            auto *button = qobject_cast<QQuickItem *>(Shell::find(window->contentItem(), QStringLiteral("dialogButton:Cancel")));
            ASSERT_NE(button, nullptr);
            clickIn(window, button);
        } else if (w.escape) {
            QTest::keyClick(window.data(), Qt::Key_Escape);
        } else {
            window->close();
        }
        // The window goes as soon as the user cancels, while the progress object still exists.
        // Resetting it afterwards must therefore cope with a window that is already deleted.
        EXPECT_TRUE(waitUntil([&] { return cancel.isCancelled() && !window; }));
        cancellable.reset();
        turnEventLoop(30);
    }
}

TEST(ShellAlerts, TheDefaultActionStandsRightmostAndCancelLeftOfItInEveryAlert)
{
    ShellWithDialogs rig;
    Shell &shell = rig.shell;
    FakeAppController &controller = shell.controller;
    UpdateItem item;
    item.displayVersion = QStringLiteral("2.1.0");
    item.archiveLength = 1'000'000;
    // These live outside the table because a row's present starts something that has to last until
    // its dismiss: offer holds the running coroutine with offerAnswer as its target, and download
    // holds the progress window open.
    std::optional<bool> offerAnswer;
    std::optional<QCoro::Task<void>> offer;
    std::unique_ptr<UpdateDownloadProgress> download;
    const auto inMain = [&] { return shell.main(); };
    const auto dialog = [&] { return shownDialog(rig.dialogs); };
    // Looks the window up at the moment of the key press. Without an open dialog it does nothing.
    const auto closeDialog = [&] {
        if (QQuickWindow *window = rig.dialogs.currentWindow())
            QTest::keyClick(window, Qt::Key_Escape);
    };

    // Each row knows how to bring its alert up, where to find the window and how to put it away.
    // The rows share one shell, so a row's dismiss has to restore the state the next one expects.
    const struct {
        const char *alert;
        std::function<void()> present;
        std::function<QQuickWindow *()> window;
        // The buttons' object names, left to right; the last is the default action.
        QStringList buttons;
        std::function<void()> dismiss;
    } alerts[] = {
        {"force-quit", [&] { controller.setShowForceQuitConfirmation(true); }, inMain,
         {"alertButton:Cancel", "alertButton:Force Quit NSP"}, [&] { shell.key(Qt::Key_Escape); }},
        {"stop-setup", [&] { controller.setShowCancelDotNetConfirmation(true); }, inMain,
         {"alertButton:Keep Going", "alertButton:Stop Setup"}, [&] { shell.key(Qt::Key_Escape); }},
        {"move-to-applications", [&] { controller.setShowMoveToApplicationsPrompt(true); }, inMain,
         {"alertButton:Not Now", QStringLiteral("alertButton:") + DesktopTexts::kMoveToApplicationsButton},
         [&] { shell.key(Qt::Key_Escape); }},
        {"reset-sheet", [&] { controller.requestResetWindowsEnvironment(); }, inMain,
         {"resetCancelButton", "reinstallButton"}, [&] { shell.key(Qt::Key_Escape); }},
        {"quit-question",
         [&] {
             // Quitting asks its question only during a session, so one is started for this row
             // and ended again in its dismiss.
             controller.setIsNSPRunning(true);
             shell.app->delegate().requestTermination();
         },
         shownQuitGuard, {"dialogButton:Cancel", "dialogButton:Close NSP and Quit"},
         [&] {
             QTest::keyClick(quitGuardBox(), Qt::Key_Escape);
             EXPECT_TRUE(waitUntil([] { return quitGuardBox() == nullptr; }));
             controller.setIsNSPRunning(false);
         }},
        {"update-offer", [&] { offer.emplace(answerOffer(&rig.dialogs, item, &offerAnswer)); }, dialog,
         {"dialogButton:Not Now", "dialogButton:Install Update"}, closeDialog},
        {"update-download", [&] { download = rig.dialogs.showDownloadProgress(item, CancellationToken()); }, dialog,
         {"dialogButton:Cancel"}, [&] { download.reset(); }},
        {"update-up-to-date", [&] { rig.dialogs.showUpToDate(QStringLiteral("2.0.0")); }, dialog,
         {"dialogButton:OK"}, closeDialog},
        {"update-error", [&] { rig.dialogs.showUpdateError(QStringLiteral("The feed could not be read.")); }, dialog,
         {"dialogButton:OK"}, closeDialog},
    };
    for (const auto &a : alerts) {
        SCOPED_TRACE(a.alert);
        a.present();
        turnEventLoop(60);
        QQuickWindow *window = a.window();
        ASSERT_NE(window, nullptr);
        testsupport::grabArtefact(*window, QStringLiteral("Shell"), QStringLiteral("alert-order-") + QLatin1String(a.alert));
        // -1 marks "no button yet". The first button passes the position test with any left edge
        // from 0 on and skips the row test. After a Cancel that spans 300 to 380, a default button
        // starting at 392 passes, and one starting at 370 fails.
        double previousRight = -1;
        double rowCentre = -1;
        for (const QString &name : a.buttons) {
            auto *button = qobject_cast<QQuickItem *>(Shell::find(window->contentItem(), name));
            ASSERT_NE(button, nullptr) << name.toStdString();
            ASSERT_TRUE(button->isVisible()) << name.toStdString();
            // Scene coordinates make the buttons comparable even if they do not share a parent
            // item.
            const QRectF box = button->mapRectToScene(QRectF(0, 0, button->width(), button->height()));
            EXPECT_GT(box.left(), previousRight) << name.toStdString() << " stands left of the button before it";
            if (rowCentre >= 0) {
                // One pixel of tolerance for rounding. A button wrapped onto a second line would
                // be off by far more.
                EXPECT_NEAR(box.center().y(), rowCentre, 1) << name.toStdString() << " is in another row";
            }
            previousRight = box.right();
            rowCentre = box.center().y();
        }
        a.dismiss();
        turnEventLoop(60);
    }
    EXPECT_EQ(offerAnswer, std::optional<bool>(false)) << "Escape answered the offer \"Not Now\"";
}

TEST(ShellLife, ALaterStartBringsBackTheMainWindowOfARunningSession)
{
    Shell shell;
    // Starting already counts as a session: the program must not end although its only window is
    // hidden a line later.
    shell.controller.setIsStartingNSP(true);
    shell.main()->hide();
    turnEventLoop(60);
    EXPECT_EQ(shell.eventLoopEnds, 0) << "a starting NSP keeps the program running";

    ASSERT_NO_FATAL_FAILURE(shell.activateFromAnotherStart());

    // The controller's own way back, as its reset request uses it.
    shell.main()->hide();
    turnEventLoop(30);
    // The hook has to be set before it can be called, and calling an empty std::function would
    // throw and hide the real cause.
    ASSERT_TRUE(bool(shell.controller.reopenMainWindow));
    shell.controller.reopenMainWindow();
    EXPECT_TRUE(shell.main()->isVisible());
}

TEST(ShellLife, TheLastWindowClosedDuringASessionSaysSoAndTheSessionsEndQuits)
{
    Shell shell;
    shell.controller.setIsNSPRunning(true);
    turnEventLoop(30);
    shell.main()->close();
    turnEventLoop(60);
    EXPECT_EQ(shell.eventLoopEnds, 0) << "NSP keeps the program running";
    // Asserted before front() is read, since that is undefined on an empty list. Exactly one
    // notification is allowed for one close.
    ASSERT_EQ(shell.notifications->posted.size(), 1u);
    EXPECT_EQ(shell.notifications->posted.front(),
              (FakeDesktopNotifications::Posted{OrvaneApp::kKeptRunningNotificationID, ShellRules::kKeptRunningTitle,
                                                ShellRules::kKeptRunningBody}));
    EXPECT_TRUE(shell.app->delegate().isRunningWithoutWindow());

    // Other changes of the session keep it running and say nothing more.
    shell.controller.setIsClosingNSP(true);
    turnEventLoop(30);
    EXPECT_EQ(shell.eventLoopEnds, 0);
    EXPECT_EQ(shell.notifications->posted.size(), 1u);

    // The session over with no window open: the normal quit, shutdown included.
    shell.controller.setIsClosingNSP(false);
    shell.controller.setIsNSPRunning(false);
    ASSERT_TRUE(waitUntil([&] { return shell.eventLoopEnds == 1; }));
    EXPECT_EQ(shell.controller.calls(QStringLiteral("shutdownForTermination")), 1);
    EXPECT_EQ(quitGuardBox(), nullptr) << "nothing is left to ask about";
}

TEST(ShellLife, AWindowBroughtBackDuringTheSessionKeepsOrvaneOpenAfterIt)
{
    Shell shell;
    // An orphaned NSP also counts as a session: the closed window leads to a notification and not
    // to a quit.
    shell.controller.setOrphanNSPDetected(true);
    turnEventLoop(30);
    shell.main()->close();
    turnEventLoop(60);
    ASSERT_EQ(shell.notifications->posted.size(), 1u);
    ASSERT_NO_FATAL_FAILURE(shell.activateFromAnotherStart());
    // Bringing the window back has to clear this state. Otherwise the end of the session below
    // would quit the program under the user's open window.
    EXPECT_FALSE(shell.app->delegate().isRunningWithoutWindow());

    shell.controller.setOrphanNSPDetected(false);
    turnEventLoop(60);
    EXPECT_EQ(shell.eventLoopEnds, 0) << "the window is open again";
    EXPECT_EQ(shell.controller.calls(QStringLiteral("shutdownForTermination")), 0);

    // A second close in a later session says it again.
    shell.controller.setIsNSPRunning(true);
    turnEventLoop(30);
    shell.main()->close();
    turnEventLoop(60);
    // One from the first close and one from this one. The notification is tied to the close and
    // not limited to once per run.
    EXPECT_EQ(shell.notifications->posted.size(), 2u);
    EXPECT_EQ(shell.eventLoopEnds, 0);
}

TEST(ShellLife, ATerminationSignalEndsAtOnceWithoutAskingEvenDuringASession)
{
    {
        Shell shell;
        shell.controller.setIsNSPRunning(true);
        turnEventLoop(30);
        // The event loop is not turned between the call and the checks, so the whole end, from the
        // shutdown to the end of the loop, has to happen within the call.
        shell.app->delegate().terminateOnSignal();
        EXPECT_EQ(quitGuardBox(), nullptr);
        EXPECT_EQ(shell.controller.calls(QStringLiteral("closeNSPGracefully")), 0);
        EXPECT_EQ(shell.controller.calls(QStringLiteral("shutdownForTermination")), 1);
        EXPECT_EQ(shell.eventLoopEnds, 1);
        // A second signal while the program ends changes nothing.
        shell.app->delegate().terminateOnSignal();
        EXPECT_EQ(shell.controller.calls(QStringLiteral("shutdownForTermination")), 1);
        EXPECT_EQ(shell.eventLoopEnds, 1);
    }
    {
        // Also while the quit guard waits for the user's answer.
        Shell shell;
        shell.controller.setIsNSPRunning(true);
        turnEventLoop(30);
        shell.app->delegate().requestTermination();
        // The guard must really be on screen when the signal comes, so that the signal meets an
        // open question.
        ASSERT_NE(shownQuitGuard(), nullptr);
        shell.app->delegate().terminateOnSignal();
        EXPECT_EQ(shell.controller.calls(QStringLiteral("shutdownForTermination")), 1);
        EXPECT_EQ(shell.eventLoopEnds, 1);
        // The box is still open after the signal. It is answered here so that the next test's
        // search for a quit guard does not find this one.
        QTest::keyClick(quitGuardBox(), Qt::Key_Escape);
        ASSERT_TRUE(waitUntil([] { return quitGuardBox() == nullptr; }));
    }
}

TEST(ShellLife, SettingsAndAboutAreBuiltOnFirstOpeningAndKept)
{
    // A new Shell for each window, as each round ends with a quit and needs a window that has not
    // been built yet.
    for (const char *id : {"settings", "about"}) {
        Shell shell;
        const QString name = QString::fromLatin1(id);
        EXPECT_EQ(shell.app->window(name), nullptr) << id << ": built before its first opening";
        shell.app->openWindow(name);
        QQuickWindow *first = shell.app->window(name);
        ASSERT_NE(first, nullptr) << id;
        EXPECT_TRUE(QTest::qWaitForWindowExposed(first)) << id;

        // Left as the only window, its close is the last window's.
        shell.main()->close();
        turnEventLoop(30);
        EXPECT_EQ(shell.eventLoopEnds, 0) << id;
        first->close();
        EXPECT_TRUE(waitUntil([&] { return shell.eventLoopEnds == 1; })) << id;

        // The end was only counted, so the app can still open windows. Getting the same pointer
        // back shows that closing hides the window and keeps it.
        shell.app->openWindow(name);
        EXPECT_EQ(shell.app->window(name), first) << id << ": a second opening builds another window";
        EXPECT_TRUE(first->isVisible()) << id;
    }
}

TEST(ShellLife, TheFacesTheFirstScreenDoesNotDrawInAreAddedAfterItsFirstFrame)
{
    Shell shell;
    // These three must be there without any waiting, as the first screen already draws with them.
    // The other two are waited for, so a load that comes later is accepted.
    const QStringList firstScreen{QStringLiteral("Regular"), QStringLiteral("Semibold"), QStringLiteral("Bold")};
    for (const QString &style : firstScreen)
        EXPECT_TRUE(QFontDatabase::styles(BrandFont::kFamily).contains(style)) << style.toStdString();
    EXPECT_TRUE(waitUntil([] {
        const QStringList styles = QFontDatabase::styles(BrandFont::kFamily);
        return styles.contains(QStringLiteral("Light")) && styles.contains(QStringLiteral("Semilight"));
    })) << QFontDatabase::styles(BrandFont::kFamily).join(QLatin1Char(',')).toStdString();
}

TEST(ShellLife, OutsideTextIsPlainTextAndItsImagesLoadNothing)
{
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
    int connections = 0;
    QObject::connect(&listener, &QTcpServer::newConnection, [&] { ++connections; });
    const QString markup =
        QStringLiteral("<b>bold</b><img src=\"http://127.0.0.1:%1/probe.png\">").arg(listener.serverPort());

    Shell shell(/*withUpdates=*/true);
    // The bar with the version shows only after a session, so the postponement is made during one,
    // which then ends. After that the notice is replaced, so the markup stands in the bar, the
    // banner and the sheet at once.
    shell.controller.setIsNSPRunning(true);
    shell.updates->shouldPostponeInstallOrRelaunch(markup, [] {});
    shell.controller.setIsNSPRunning(false);
    shell.controller.showNotice(markup, QStringLiteral("error"));
    shell.controller.setMapsBackupMessage(markup);
    // The sheet is opened so that its texts exist and are part of the scan below.
    shell.controller.setShowResetConfirmation(true);
    shell.grab(QStringLiteral("outside-text"));
    // A request for an image would come some time after the drawing, so the count is read only
    // after a longer turn of the loop.
    turnEventLoop(300);
    EXPECT_EQ(connections, 0);

    int texts = 0;
    for (QObject *item : shell.everything()) {
        const QByteArray type = item->metaObject()->className();
        // TextInput has no textFormat to check and is left out. The other text types that share
        // the prefix stay in.
        if (!type.startsWith("QQuickText") || type.startsWith("QQuickTextInput"))
            continue;
        ++texts;
        EXPECT_EQ(item->property("textFormat").toInt(), int(Qt::PlainText))
            << type.constData() << " " << item->property("text").toString().toStdString();
    }
    // Keeps the loop honest: a scan that missed the popups or found hardly any texts would
    // otherwise pass.
    EXPECT_GT(texts, 15);
    EXPECT_EQ(shell.item("bannerMessage")->property("text").toString(), markup);
}

TEST(ShellQuitGuard, CancelKeepsRunningAndConfirmWaitsForTheClose)
{
    Shell shell;
    shell.controller.setIsNSPRunning(true);
    turnEventLoop(30);

    shell.key(Qt::Key_Q, Qt::ControlModifier);
    QQuickWindow *box = shownQuitGuard();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(testsupport::findByObjectName(box->contentItem(), QStringLiteral("dialogHeading"))->property("text"),
              ShellRules::kQuitGuardTitle);
    QTest::keyClick(box, Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([] { return quitGuardBox() == nullptr; }));
    turnEventLoop(30);
    EXPECT_EQ(shell.eventLoopEnds, 0);
    EXPECT_EQ(shell.controller.calls(QStringLiteral("closeNSPGracefully")), 0) << "NSP is not touched";
    // An invalid variant is the fake's state without a banner. A quit that the user cancels is
    // silent, unlike one that fails because NSP did not close.
    EXPECT_FALSE(shell.controller.activeBanner().isValid()) << "no notice for a cancelled quit";

    // Confirmed: the main window comes back and the quit waits for the close.
    shell.main()->hide();
    turnEventLoop(30);
    EXPECT_EQ(shell.eventLoopEnds, 0) << "closing the last window keeps a session running";
    // Asked through the delegate and not with Ctrl+Q, because the main window is hidden and could
    // not take the key.
    shell.app->delegate().requestTermination();
    ASSERT_NE(shownQuitGuard(), nullptr);
    QTest::keyClick(quitGuardBox(), Qt::Key_Return);
    // The fake keeps the close open until finishClose is called, which lets the test look at the
    // time in between, with the quit confirmed but not carried out.
    ASSERT_TRUE(waitUntil([&] { return shell.controller.isCloseWaiting(); }));
    EXPECT_TRUE(shell.main()->isVisible());
    shell.app->delegate().requestTermination();
    turnEventLoop(60);
    EXPECT_EQ(quitGuardBox(), nullptr) << "a second quit while one is pending asks nothing";
    EXPECT_EQ(shell.eventLoopEnds, 0);
    EXPECT_EQ(shell.controller.calls(QStringLiteral("shutdownForTermination")), 0);

    // True reports that NSP has closed. Only now may the shutdown run and the loop end.
    shell.controller.finishClose(true);
    ASSERT_TRUE(waitUntil([&] { return shell.eventLoopEnds == 1; }));
    EXPECT_EQ(shell.controller.calls(QStringLiteral("shutdownForTermination")), 1);
    // Both ways into the end are taken once more after it: neither may run the shutdown or end the
    // loop a second time.
    shell.app->delegate().applicationWillTerminate();
    shell.app->delegate().requestTermination();
    EXPECT_EQ(shell.controller.calls(QStringLiteral("shutdownForTermination")), 1) << "exactly once";
    EXPECT_EQ(shell.eventLoopEnds, 1);
}

TEST(ShellQuitGuard, ARefusedCloseCancelsTheQuitWithItsBanner)
{
    Shell shell;
    shell.controller.setOrphanNSPDetected(true);
    turnEventLoop(30);
    // The session manager's request goes through the same guard.
    EXPECT_TRUE(shell.app->delegate().sessionEndRequested());
    ASSERT_NE(shownQuitGuard(), nullptr);
    QTest::keyClick(quitGuardBox(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return shell.controller.isCloseWaiting(); }));
    // False reports that NSP did not close, so the quit is given up: no shutdown, no end of the
    // loop, and a warning that says why Orvane is still there.
    shell.controller.finishClose(false);
    turnEventLoop(60);
    EXPECT_EQ(shell.eventLoopEnds, 0);
    EXPECT_EQ(shell.controller.calls(QStringLiteral("shutdownForTermination")), 0);
    const QVariantMap banner = shell.controller.activeBanner().toMap();
    EXPECT_EQ(banner.value(QStringLiteral("message")).toString(), ShellRules::kQuitCancelledNotice);
    EXPECT_EQ(banner.value(QStringLiteral("kind")).toString(), QStringLiteral("warning"));
    shell.grab(QStringLiteral("quit-cancelled-banner"));
    // The pending state has to be cleared, because a quit asked for while one is pending shows no
    // question, and the user could then not quit any more.
    EXPECT_FALSE(shell.app->delegate().isTerminationPending());
}

// An update downloaded on its own is installed on every way out, once the
// controller's shutdown has closed the session, and before the event loop
// ends.
TEST(ShellQuitGuard, TheQuitInstallsAWaitingUpdateAfterTheShutdown)
{
    // session tells whether NSP runs when the way out is taken. The second row needs it for the
    // question to appear, the third to show that a signal installs the update even then.
    const struct {
        const char *name;
        bool session;
        std::function<void(Shell &)> quit;
    } waysOut[] = {
        {"Quit without a session", false, [](Shell &shell) { shell.key(Qt::Key_Q, Qt::ControlModifier); }},
        {"Close NSP and Quit", true,
         [](Shell &shell) {
             shell.app->delegate().requestTermination();
             // Inside a lambda an ASSERT leaves only the lambda. The test itself then stops at the
             // wait for the end of the loop, which does not come.
             ASSERT_NE(shownQuitGuard(), nullptr);
             QTest::keyClick(quitGuardBox(), Qt::Key_Return);
             ASSERT_TRUE(waitUntil([&] { return shell.controller.isCloseWaiting(); }));
             shell.controller.finishClose(true);
         }},
        {"a termination signal", true, [](Shell &shell) { shell.app->delegate().terminateOnSignal(); }},
    };
    for (const auto &wayOut : waysOut) {
        SCOPED_TRACE(wayOut.name);
        QStringList installs;
        // The factory is handed over while the Shell is still being constructed, so it cannot
        // refer to the finished object. It reaches it through this pointer, which is set right
        // after and is read only when the installation runs. Declared before the Shell, it and
        // installs also outlive it.
        Shell *current = nullptr;
        Shell shell(false, [&](UpdaterDelegate &, SelfUpdaterFlags) {
            return std::make_unique<QuitInstallUpdater>([&] {
                // Writes down how far the quit had got when the installation finished. "1
                // shutdown(s), 0 end(s)" proves the order: with the loop ended first it would read
                // 1 end, with the installation first 0 shutdowns.
                installs << QStringLiteral("installed after %1 shutdown(s), %2 end(s) of the loop")
                                .arg(current->controller.calls(QStringLiteral("shutdownForTermination")))
                                .arg(current->eventLoopEnds);
            });
        });
        current = &shell;
        shell.controller.setIsNSPRunning(wayOut.session);
        turnEventLoop(30);
        wayOut.quit(shell);
        // The quit takes a moment even without a session, because the installation waits for its
        // timer and the loop ends only after it.
        ASSERT_TRUE(waitUntil([&] { return shell.eventLoopEnds == 1; }));
        EXPECT_EQ(installs, QStringList{QStringLiteral("installed after 1 shutdown(s), 0 end(s) of the loop")});
        // However often the end is reported afterwards.
        shell.app->delegate().applicationWillTerminate();
        EXPECT_EQ(installs.size(), 1);
    }
}

TEST(ShellQuitGuard, WithoutASessionQuitAndTheLastWindowEndAtOnce)
{
    {
        Shell shell;
        // The helper turns the event loop after the key press, and that has to be enough: without
        // a session there is no question and no close to wait for.
        shell.key(Qt::Key_Q, Qt::ControlModifier);
        EXPECT_EQ(quitGuardBox(), nullptr);
        EXPECT_EQ(shell.eventLoopEnds, 1);
        EXPECT_EQ(shell.controller.calls(QStringLiteral("shutdownForTermination")), 1);
    }
    {
        Shell shell;
        // Closing the last window takes the same way as the quit command when no session runs,
        // with the one shutdown included.
        shell.main()->close();
        ASSERT_TRUE(waitUntil([&] { return shell.eventLoopEnds == 1; }));
        EXPECT_EQ(shell.controller.calls(QStringLiteral("shutdownForTermination")), 1);
    }
}
