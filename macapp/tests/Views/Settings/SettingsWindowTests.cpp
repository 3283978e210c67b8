// The settings and about windows offscreen through the shell, with a fake
// controller: screenshots of both tabs, the about window and the licence
// reader (kept under <build>/test-artefacts/Settings/), what accessibility
// reads, each toggle's one setter call, and "Copy Licence".
#include "Foundation/AppSettings.h"
#include "Platform/LinuxAppSettings.h"
#include "SelfUpdate/UpdateController.h"
#include "Updates/HaltechDataState.h"
#include "Views/About/OpenSourceNotice.h"
#include "Views/BrandTheme.h"
#include "Views/Ready/ReadyRules.h"
#include "Views/Shell/OrvaneApp.h"
#include "support/FakeAppController.h"
#include "support/IdleUpdater.h"
#include "support/InMemoryAppSettings.h"
#include "support/OffscreenPixels.h"
#include "support/ReadOnlyFolder.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

using testsupport::launcherVariable;
using testsupport::turnEventLoop;

// The shared fake names the data state by a text; this one publishes the
// controller's own type under the same property name, which a subclass's
// property shadows.
class TypedDataController : public FakeAppController {
    Q_OBJECT
    Q_PROPERTY(HaltechDataState haltechDataState READ dataState NOTIFY dataStateChanged)
public:
    const HaltechDataState &dataState() const { return m_dataState; }
    // Stores the new state before emitting, so a binding that reads the property on the signal
    // gets the new value. It emits even when the state equals the old one.
    void setDataState(HaltechDataState state)
    {
        m_dataState = std::move(state);
        Q_EMIT dataStateChanged();
    }
Q_SIGNALS:
    void dataStateChanged();

private:
    HaltechDataState m_dataState;
};

// Every warning the QML engine prints while a test runs, such as a write to
// a read-only controller property.
QStringList g_qmlWarnings;
// Qt takes a plain function as its message handler, so the messages go to a global list. It keeps
// everything above debug level that names a QML file under qrc:/Orvane/. Messages are not passed
// on to the previous handler, so other output is dropped while a fixture is alive.
void collectQmlWarnings(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type != QtDebugMsg && message.contains(QLatin1String("qrc:/Orvane/")))
        g_qmlWarnings.append(message);
}

// Builds the shell around the fake controller and drives it like a user: open() shows a window and
// makes it current, then item(), click(), text() and grab() work on that current window. Call
// open() first, because these helpers dereference `current`, which is null until then. The fixture
// also replaces the message handler for its lifetime, so fixtures have to be nested or follow one
// another.
class Windows {
public:
    // `store` replaces the in-memory settings of the update controller.
    explicit Windows(QString licencesFolder = {}, AppSettings *store = nullptr)
        : clock(std::make_shared<ManualClock>())
    {
        // The list is global, so each fixture starts it empty. A test that builds several fixtures
        // has to check it before the next one is built.
        g_qmlWarnings.clear();
        // Installed before the app exists, so warnings printed while the QML loads are collected
        // too.
        previousHandler = qInstallMessageHandler(collectQmlWarnings);
        UpdateBundleInfo bundle;
        bundle.shortVersion = QStringLiteral("1.4.0");
        bundle.version = QStringLiteral("57");
        // The session check is a lambda that asks the fake controller at the moment of the call,
        // so a test can start or end a session later with the controller's setters. Without a
        // `store`, the settings go to the fixture's own in-memory object, which tests can read
        // back.
        updates = std::make_unique<UpdateController>(
            bundle, store ? *store : settings, [this] { return controller.isAnyNSPSessionActive(); },
            [](UpdaterDelegate &, SelfUpdaterFlags) { return std::make_unique<testsupport::IdleUpdater>(); });
        OrvaneApp::Options options;
        options.resources = UiKitResources::inEngineFolder(launcherVariable("ORVANE_TEST_ENGINE_DIR"));
        // Lies in the fixture's own temporary folder, so two fixtures do not share an instance
        // path.
        options.instanceFolder = instanceDir.path() + QStringLiteral("/orvane");
        // The test turns the event loop itself, so a request to end it does nothing here.
        options.endEventLoop = [] {};
        // Records the address instead of opening a browser.
        options.openExternal = [this](const QUrl &url) { opened.append(url); };
        options.openLocalNetworkSettings = [this] { ++localNetworkOpened; };
        // The test is for null, not for empty: the default argument is a null string and picks the
        // engine's licences, while any path passed in is used as it is, even one to a folder with
        // no licence files.
        options.licencesFolder = licencesFolder.isNull() ? engineLicences() : licencesFolder;
        options.bundle = bundle;
        // The same clock object the fixture keeps, so advancing `clock` in a test moves the app's
        // time as well.
        options.clock = clock;
        app = std::make_unique<OrvaneApp>(controller.link(), updates.get(), options);
        // An EXPECT, because GoogleTest's fatal assertions return from the function and cannot be
        // used in a constructor.
        EXPECT_TRUE(app->start());
    }
    // This body runs before the members are destroyed, so messages printed while the app is torn
    // down go to the previous handler and not into the list.
    ~Windows() { qInstallMessageHandler(previousHandler); }

    static QString engineLicences()
    {
        return QDir(launcherVariable("ORVANE_TEST_ENGINE_DIR")).filePath(QStringLiteral("licences"));
    }

    // Waits until the window is exposed and then lets the event loop run, so the first layout is
    // done before a test reads sizes or clicks. Opening a second window redirects the other
    // helpers to it; a pointer to an item of the first stays usable, but item() no longer searches
    // there.
    QQuickWindow *open(const char *id)
    {
        app->openWindow(QString::fromLatin1(id));
        QQuickWindow *window = app->window(QString::fromLatin1(id));
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
        turnEventLoop(60);
        current = window;
        return window;
    }

    // Searches by objectName below the current window's content item. A name that is not found is
    // recorded as a failure and returned as null, and the test goes on, so a caller that
    // dereferences the result needs the name to exist.
    QQuickItem *item(const char *name) const
    {
        auto *found = qobject_cast<QQuickItem *>(testsupport::findByObjectName(current->contentItem(), QString::fromLatin1(name)));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    // Clicks the middle of an item with a real mouse event, so a disabled or covered control
    // reacts as it would for a user. The ASSERTs leave this helper but not the calling test, which
    // goes on with its next line.
    void click(QQuickItem *target) const
    {
        ASSERT_TRUE(target && target->isVisible());
        // Has to come before the position is computed, since scrolling moves the item in the
        // scene. Without it an item further down a tab would lie outside the window and get no
        // click.
        testsupport::scrollIntoView(target);
        // The centre in window coordinates: an item of 100 by 30 whose corner is at (20, 200) is
        // clicked at (70, 215).
        const QPointF p = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        ASSERT_TRUE(p.y() > 0 && p.y() < current->height()) << target->objectName().toStdString();
        QTest::mouseClick(current, Qt::LeftButton, Qt::NoModifier, p.toPoint());
        turnEventLoop(30);
    }
    void showTab(const char *button) { click(item(button)); }
    // Lets the event loop run first, so that property changes made just before are laid out and
    // painted in the picture.
    QImage grab(const QString &name) const
    {
        turnEventLoop(60);
        return testsupport::grabArtefact(*current, QStringLiteral("Settings"), name);
    }
    // An item without a `text` property reads as an empty string, so a comparison with a real text
    // fails instead of crashing.
    QString text(const char *name) const { return item(name)->property("text").toString(); }
    // An object without an accessible interface gives an empty name, which fails the comparison in
    // the test.
    static QString accessibleName(QObject *object)
    {
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(object);
        return face ? face->text(QAccessible::Name) : QString();
    }

    // Members are destroyed in reverse order, so the app goes first, then the update controller it
    // points to, and after that the fake controller and the settings which that one uses. Keep
    // `settings` and `controller` above `updates`, and `updates` above `app`.
    TempDir instanceDir;
    InMemoryAppSettings settings;
    TypedDataController controller;
    std::shared_ptr<ManualClock> clock;
    std::unique_ptr<UpdateController> updates;
    std::unique_ptr<OrvaneApp> app;
    QQuickWindow *current = nullptr;
    QList<QUrl> opened;
    // Counts the calls of the app's option for the system's network settings, which does not pass
    // through the controller.
    int localNetworkOpened = 0;
    QtMessageHandler previousHandler = nullptr;
};

// Puts the fake in the state of a finished setup with no session running. Tests rely on its
// values: the version shows in the status rows, and 192 LogPixels reads as 200 % because 96 stands
// for 100 % (192 / 96 = 2).
void seedReadyWorkspace(FakeAppController &c)
{
    c.setEngineReady(true);
    c.setScreen(QStringLiteral("ready"));
    c.setNspVersion(QStringLiteral("1.34.2"));
    c.setUpdaterState(UpdaterServiceState::running);
    c.setIsKeepAliveRunning(true);
    c.setLocalAuthReady(true);
    c.setFontsAndDisplayReady(true);
    c.setSetupLogPixels(192);
    c.setDialogPolicyReady(true);
}

} // namespace

TEST(SettingsWindow, BothTabsKeepTheWindowAtItsOneSize)
{
    Windows w;
    seedReadyWorkspace(w.controller);
    QQuickWindow *window = w.open("settings");
    EXPECT_EQ(window->size(), QSize(520, 490));
    // Equal minimum and maximum sizes are what stop the user from resizing the window.
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
    w.grab(QStringLiteral("settings-general"));
    EXPECT_TRUE(w.item("generalSettingsTab")->isVisible()) << "the window opens on General";
    EXPECT_EQ(w.text("currentVersionText"), QStringLiteral("1.4.0 (57)"));
    EXPECT_EQ(w.text("websiteLink"), QStringLiteral("www.haltech.com/support/"));

    w.showTab("advancedTabButton");
    // Checked again after the switch, because the tabs differ in height and the window must not
    // follow the taller one.
    EXPECT_EQ(window->size(), QSize(520, 490));
    EXPECT_TRUE(w.item("advancedSettingsTab")->isVisible());
    EXPECT_EQ(w.text("statusValue_Haltech NSP"), QStringLiteral("1.34.2"));
    EXPECT_EQ(w.text("statusValue_Haltech updater"), QStringLiteral("Ready"));
    EXPECT_EQ(w.text("statusValue_USB connection"), QStringLiteral("Starts when you open Haltech NSP"));
    EXPECT_EQ(w.text("statusValue_Display and fonts"), QStringLiteral("HiDPI scale: 200 % (LogPixels 192)"));
    w.grab(QStringLiteral("settings-advanced"));
    // The reinstall button: its neighbours' label font, and white on the
    // destructive fill, where its label reads at 5.2:1.
    QQuickItem *reinstall = w.item("reinstallButton");
    // The pixel check below reads from the grabbed picture, so the button has to be inside the
    // view before the grab.
    testsupport::scrollIntoView(reinstall);
    const QImage maintenance = w.grab(QStringLiteral("settings-advanced-maintenance"));
    const QFont label = reinstall->property("font").value<QFont>();
    const QFont neighbour = w.item("showLogsButton")->property("font").value<QFont>();
    EXPECT_EQ(label.pointSizeF(), neighbour.pointSizeF());
    EXPECT_EQ(label.weight(), neighbour.weight());
    EXPECT_EQ(reinstall->height(), w.item("showLogsButton")->height());
    // Samples 3 pixels in from the left edge at half height, which hits the button's fill and not
    // its label in the middle.
    EXPECT_EQ(testsupport::pixelInItem(maintenance, reinstall, 3, reinstall->height() / 2).rgb(),
              BrandColor::destructive().rgb());
    EXPECT_EQ(reinstall->property("labelColor").value<QColor>(), QColor(Qt::white));

    // The rows follow the controller while the tab is shown.
    w.controller.setIsNSPRunning(true);
    w.controller.setIsUSBHelperRunning(true);
    // The status carries the network's name, an address and an interface; the row's text contains
    // just the name.
    w.controller.setWifiStatus(WiFiECUStatus{WiFiECUStatus::JoinedWaitingForECU{QStringLiteral("HT-ECU"),
                                                                                QStringLiteral("10.1.1.3"),
                                                                                QStringLiteral("wlan0")}});
    turnEventLoop(30);
    EXPECT_EQ(w.text("statusValue_Haltech updater"), QStringLiteral("Running"));
    EXPECT_EQ(w.text("statusValue_USB connection"), QStringLiteral("Running"));
    EXPECT_EQ(w.text("statusValue_ECU Wi-Fi"), QStringLiteral("Joined HT-ECU, waiting for ECU"));
    EXPECT_FALSE(w.item("reinstallButton")->isEnabled()) << "no reinstall during a session";
    w.grab(QStringLiteral("settings-advanced-session"));
    testsupport::scrollIntoView(w.item("reinstallButton"));
    w.grab(QStringLiteral("settings-advanced-maintenance-session"));

    // Closed and opened again, the window starts at General.
    window->hide();
    turnEventLoop(30);
    w.open("settings");
    EXPECT_TRUE(w.item("generalSettingsTab")->isVisible());
    // Checked last, so it covers everything the QML did since the fixture was built: both tabs,
    // the live updates and the reopening.
    EXPECT_TRUE(g_qmlWarnings.isEmpty()) << g_qmlWarnings.join(QLatin1Char('\n')).toStdString();
}

// A toggle shows the published property and only calls the setter: with a
// setter that publishes nothing, the toggle keeps showing the old value.
TEST(SettingsWindow, EachControllerToggleCallsItsSetterOnceAndNeverWritesTheProperty)
{
    // Each row ties a toggle to the property it shows and the setter it must call. The tab button
    // comes first because click() refuses an item that is not visible.
    const struct {
        const char *tabButton;
        const char *toggle;
        const char *property;
        const char *setter;
    } toggles[] = {
        {"generalTabButton", "keepUpdatesReadyToggle", "keepHaltechUpdatesReady", "setKeepHaltechUpdatesReady"},
        {"generalTabButton", "onlyOnPowerToggle", "updatesOnlyOnPower", "setUpdatesOnlyOnPower"},
        {"advancedTabButton", "alwaysExposeToggle", "wifiAlwaysExposeAdapter", "setWiFiAlwaysExposeAdapter"},
    };
    // Two modes times three toggles give six runs. Each builds its own fixture, so call counts
    // start at zero and no toggle inherits a state from the run before.
    for (const bool publish : {true, false}) {
        for (const auto &t : toggles) {
            Windows w;
            w.controller.settersPublish = publish;
            w.open("settings");
            w.showTab(t.tabButton);
            // Looks the property up in the meta-object, since QML can assign a property only if
            // that declares it writable. A read-only one makes a stray assignment print a warning,
            // which the last check of the loop would catch.
            const QMetaProperty property = w.controller.metaObject()->property(
                w.controller.metaObject()->indexOfProperty(t.property));
            ASSERT_FALSE(property.isWritable()) << t.property << " is published only through its setter";
            // Read from the controller instead of being written into the table, so the test holds
            // whichever value is the default.
            const bool before = w.controller.property(t.property).toBool();
            QQuickItem *toggle = w.item(t.toggle);
            EXPECT_EQ(toggle->property("on").toBool(), before);

            w.click(toggle);
            EXPECT_EQ(w.controller.calls(QString::fromLatin1(t.setter)), 1) << t.toggle;
            const bool after = w.controller.property(t.property).toBool();
            // With publishing on, a property that was false becomes true. With it off, the setter
            // call is counted but the value stays false, and the toggle must still show false
            // after the click: it may not flip by itself.
            EXPECT_EQ(after, publish ? !before : before) << t.toggle;
            EXPECT_EQ(toggle->property("on").toBool(), after) << t.toggle << " shows the published value";
            EXPECT_TRUE(g_qmlWarnings.isEmpty()) << g_qmlWarnings.join(QLatin1Char('\n')).toStdString();
        }
    }
}

TEST(SettingsWindow, UpdateOptionsGoThroughTheUpdateController)
{
    Windows w;
    w.open("settings");
    QQuickItem *checks = w.item("automaticChecksToggle");
    QQuickItem *downloads = w.item("automaticDownloadsToggle");
    const bool initial = w.updates->automaticallyChecksForUpdates();
    // Brings the switch to off from either starting value, so the click that is measured below is
    // the one that turns it on.
    if (initial) {
        w.click(checks);
        ASSERT_FALSE(w.updates->automaticallyChecksForUpdates());
    }
    EXPECT_FALSE(downloads->isEnabled()) << "no automatic downloads without automatic checks";

    // Created after the optional first click, so it counts a single change.
    QSignalSpy checksChanged(w.updates.get(), &UpdateController::automaticallyChecksForUpdatesChanged);
    w.click(checks);
    EXPECT_EQ(checksChanged.count(), 1);
    EXPECT_TRUE(w.updates->automaticallyChecksForUpdates());
    // Reads the fixture's in-memory settings, which shows that the switch reached the store and
    // not just the controller's own state.
    EXPECT_EQ(w.settings.value(UpdateSettingsKeys::kAutomaticallyChecks), QVariant(true));
    EXPECT_TRUE(checks->property("on").toBool());
    // The item is the same one that was disabled above: turning checks on must enable it without
    // reopening the window.
    EXPECT_TRUE(downloads->isEnabled());

    QSignalSpy downloadsChanged(w.updates.get(), &UpdateController::automaticallyDownloadsUpdatesChanged);
    w.click(downloads);
    EXPECT_EQ(downloadsChanged.count(), 1);
    EXPECT_TRUE(downloads->property("on").toBool());
}

TEST(SettingsWindow, AnUpdateSwitchTheDiskCannotTakeKeepsItsStoredValueWithAWarning)
{
    TempDir dir;
    const QString folder = dir.filePath(QStringLiteral("Orvane"));
    ASSERT_TRUE(QDir().mkpath(folder));
    LinuxAppSettings store(folder + QStringLiteral("/Orvane.conf"));
    // Written while the folder can still be written and before the update controller is built, so
    // the controller starts from a stored true.
    ASSERT_TRUE(store.setValue(UpdateSettingsKeys::kAutomaticallyChecks, true));
    Windows w({}, &store);
    w.open("settings");
    QQuickItem *checks = w.item("automaticChecksToggle");
    ASSERT_TRUE(checks->property("on").toBool());

    // Takes effect after the window is open, so loading is not affected and just the click's write
    // fails. It is declared last of the objects that use the folder, so it is destroyed before the
    // fixture and before the temporary folder.
    const ReadOnlyFolder readOnly(folder);
    // If the folder could still be written, the click would succeed and the checks below would say
    // nothing, so the test stops here.
    ASSERT_FALSE(readOnly.writable());
    QSignalSpy checksChanged(w.updates.get(), &UpdateController::automaticallyChecksForUpdatesChanged);
    w.click(checks);
    // A failed write must leave no trace in the controller: no change signal, the old value still
    // reported, and the switch back on true, although the user clicked it.
    EXPECT_EQ(checksChanged.count(), 0);
    EXPECT_TRUE(w.updates->automaticallyChecksForUpdates());
    EXPECT_TRUE(checks->property("on").toBool()) << "the switch shows what is stored";
    // The banner is published as a variant map, read here by its keys.
    const QVariantMap banner = w.controller.activeBanner().toMap();
    EXPECT_EQ(banner.value(QStringLiteral("message")).toString(), AppSettings::kNotSavedMessage);
    EXPECT_EQ(banner.value(QStringLiteral("kind")).toString(), QStringLiteral("warning"));
    w.grab(QStringLiteral("update-switch-not-saved"));
}

TEST(SettingsWindow, CheckForUpdatesShowsItsAnswerInTheRowAndTheBanner)
{
    Windows w;
    w.open("settings");
    EXPECT_FALSE(w.item("updateStatusRow")->isVisible()) << "no message, no row";

    // This build's updates are not configured: the check answers why.
    w.click(w.item("checkForUpdatesButton"));
    EXPECT_TRUE(w.item("updateStatusRow")->isVisible());
    EXPECT_EQ(w.text("updateStatusText"), UpdateController::kNotConfiguredMessage);
    EXPECT_EQ(w.controller.calls(QStringLiteral("showNotice")), 1);
    EXPECT_EQ(w.controller.activeBanner().toMap().value(QStringLiteral("kind")), QStringLiteral("info"));
    EXPECT_FALSE(w.item("relaunchNowButton")->isVisible());
    w.grab(QStringLiteral("settings-general-update-message"));

    // During a session the postponed check's notice takes the row.
    w.controller.setIsNSPRunning(true);
    w.click(w.item("checkForUpdatesButton"));
    EXPECT_EQ(w.text("updateStatusText"), UpdateController::kNSPRunningCheckMessage);
    // Comparing the whole list checks the order and also that neither message was spoken twice.
    EXPECT_EQ(w.controller.announcements,
              (QStringList{UpdateController::kNotConfiguredMessage, UpdateController::kNSPRunningCheckMessage}))
        << "each refused check shows its banner and is spoken once";
}

// "Relaunch Now" refused because NSP has started meanwhile, before the
// window shows the session: the answer shows in the tab's row, and no
// banner comes with it.
TEST(SettingsWindow, RelaunchNowShowsARefusalInItsRowOnly)
{
    Windows w;
    w.open("settings");
    // Replaces the fixture's provider, so the update controller sees NSP running while the fake
    // controller, which the window follows, still reports no session. That gap keeps the button on
    // screen and clickable.
    w.updates->setIsNSPRunningProvider([] { return true; });
    // Does more than answer: being told to postpone leaves a deferred install behind, and that
    // makes "Relaunch Now" appear. The empty function stands for the install that would run later.
    ASSERT_TRUE(w.updates->shouldPostponeInstallOrRelaunch(QStringLiteral("1.5.0"), [] {}));
    turnEventLoop(30);
    QQuickItem *relaunch = w.item("relaunchNowButton");
    ASSERT_TRUE(relaunch->isVisible());
    // Taken before the click, since postponing may already have shown or spoken something. The
    // checks below compare with these values and not with zero.
    const int notices = w.controller.calls(QStringLiteral("showNotice"));
    const QStringList spoken = w.controller.announcements;

    w.click(relaunch);
    EXPECT_EQ(w.text("updateStatusText"),
              QStringLiteral("Orvane 1.5.0 is ready to install. Close Haltech NSP to finish updating."));
    EXPECT_EQ(w.controller.calls(QStringLiteral("showNotice")), notices) << "no banner";
    EXPECT_EQ(w.controller.announcements, spoken);
    // A refusal keeps the deferred install, so the update can still be finished once NSP is
    // closed.
    EXPECT_TRUE(w.updates->hasDeferredInstall());
}

TEST(SettingsWindow, HaltechDataRowFollowsTheTickAndCheckNowItsGate)
{
    Windows w;
    seedReadyWorkspace(w.controller);
    // Stamped with the fixture's clock and not the system's, so the age is exactly zero here and
    // exactly 3 minutes after the advance below.
    w.controller.setDataState(HaltechDataState::upToDate(w.clock->wallNow()));
    w.open("settings");
    EXPECT_EQ(w.text("haltechDataText"), QStringLiteral("Up to date, checked just now"));

    // Time passes without a change of the state; the tick redraws the text.
    w.clock->advance(std::chrono::minutes(3));
    w.controller.tickRelativeTime();
    turnEventLoop(20);
    EXPECT_EQ(w.text("haltechDataText"), QStringLiteral("Up to date, checked 3 min ago"));

    QQuickItem *checkNow = w.item("checkHaltechDataButton");
    // Confirms the gate is open first. Otherwise a click without effect could not be told from a
    // disabled button.
    ASSERT_TRUE(w.controller.canCheckHaltechDataNow());
    w.click(checkNow);
    EXPECT_EQ(w.controller.calls(QStringLiteral("checkHaltechDataNow")), 1);
    // Starting already counts as a session, before NSP is reported as running.
    w.controller.setIsStartingNSP(true);
    turnEventLoop(20);
    EXPECT_FALSE(checkNow->isEnabled()) << "no data check during an NSP session";

    // The session is ended first, so the state checked next comes from the keep-ready switch
    // alone.
    w.controller.setIsStartingNSP(false);
    w.controller.setKeepHaltechUpdatesReady(false);
    turnEventLoop(20);
    EXPECT_FALSE(w.item("onlyOnPowerToggle")->isEnabled());
}

// A build without the updater tool: whatever the data state, the row says
// what the main window's data row says, with no Check Now.
TEST(SettingsWindow, HaltechDataRowWithoutTheUpdaterToolSaysNotAvailable)
{
    Windows w;
    seedReadyWorkspace(w.controller);
    w.controller.setHasUpdaterTool(false);
    w.open("settings");
    // One state without any check, one good result and one error, because each has its own text
    // when the tool is present. Here the missing tool must win over all three.
    const HaltechDataState states[] = {
        HaltechDataState::idle(std::nullopt),
        HaltechDataState::upToDate(w.clock->wallNow()),
        HaltechDataState::error(QStringLiteral("the tool is missing"), std::nullopt),
    };
    for (const HaltechDataState &state : states) {
        w.controller.setDataState(state);
        turnEventLoop(20);
        EXPECT_EQ(w.text("haltechDataText"), ReadyRules::kDataUpdatesUnavailable) << debugText(state).toStdString();
        EXPECT_FALSE(w.item("checkHaltechDataButton")->isVisible()) << debugText(state).toStdString();
    }
    // Brings back a plain state for the picture, since the loop ends on the error.
    w.controller.setDataState(HaltechDataState::idle(std::nullopt));
    w.grab(QStringLiteral("settings-general-without-updater-tool"));
}

TEST(SettingsWindow, AdvancedButtonsCallTheirOperationsAndFollowTheirGates)
{
    Windows w;
    seedReadyWorkspace(w.controller);
    w.open("settings");
    w.showTab("advancedTabButton");
    // Each row gives the button, its exact label and the one controller operation it must call.
    // The labels with "…" are UTF-8, so they are decoded with fromUtf8.
    const struct {
        const char *button;
        const char *title;
        const char *call;
    } buttons[] = {
        {"checkWiFiButton", "Check ECU Wi-Fi", "checkECUWiFiNow"},
        {"showLogsButton", "Show Logs", "showLogsInFinder"},
        {"revealWorkspaceButton", "Reveal Workspace", "revealWorkspaceInFinder"},
        {"createSupportFileButton", "Create Support File…", "createSupportFile"},
        {"reinstallButton", "Reinstall Haltech NSP…", "requestResetWindowsEnvironment"},
    };
    for (const auto &b : buttons) {
        EXPECT_EQ(w.text(b.button), QString::fromUtf8(b.title)) << b.button;
        // The fake just counts the calls, so no operation starts and the later buttons stay
        // enabled. The count must be 1 after each click, which also shows that click() reached the
        // intended button.
        w.click(w.item(b.button));
        EXPECT_EQ(w.controller.calls(QString::fromLatin1(b.call)), 1) << b.button;
    }
    // Not in the table, because this button goes through the app's option and not through the
    // controller.
    w.click(w.item("localNetworkSettingsButton"));
    EXPECT_EQ(w.localNetworkOpened, 1);

    // A running Wi-Fi check blocks a second one but leaves the neighbouring network settings
    // button usable.
    w.controller.setIsCheckingWiFi(true);
    turnEventLoop(20);
    EXPECT_FALSE(w.item("checkWiFiButton")->isEnabled());
    EXPECT_TRUE(w.item("localNetworkSettingsButton")->isEnabled());
    w.controller.setIsResetting(true);
    turnEventLoop(20);
    EXPECT_FALSE(w.item("reinstallButton")->isEnabled());
}

TEST(SettingsWindow, AccessibilityNamesTheControlsAndTheirState)
{
    Windows w;
    w.open("settings");
    EXPECT_EQ(Windows::accessibleName(w.item("keepUpdatesReadyToggle")),
              QStringLiteral("Keep Haltech updates ready (recommended)"));
    QAccessibleInterface *toggle = QAccessible::queryAccessibleInterface(w.item("keepUpdatesReadyToggle"));
    ASSERT_NE(toggle, nullptr);
    // A screen reader announces the switch as a check box, and its on state is reported through
    // `checked`.
    EXPECT_EQ(toggle->role(), QAccessible::CheckBox);
    EXPECT_TRUE(toggle->state().checked) << "on by default, as the controller publishes it";
    EXPECT_EQ(Windows::accessibleName(w.item("checkForUpdatesButton")), QStringLiteral("Check for Updates…"));
    EXPECT_EQ(Windows::accessibleName(w.item("websiteLink")), QStringLiteral("www.haltech.com/support/"));
    EXPECT_EQ(Windows::accessibleName(w.item("advancedTabButton")), QStringLiteral("Advanced"));

    w.showTab("advancedTabButton");
    EXPECT_EQ(Windows::accessibleName(w.item("alwaysExposeToggle")),
              QStringLiteral("Always let Haltech NSP use Wi-Fi (for travel routers and other networks)"));
    EXPECT_EQ(Windows::accessibleName(w.item("reinstallButton")), QStringLiteral("Reinstall Haltech NSP…"));
}

TEST(AboutWindow, TheOverviewTheReaderAndCopyLicence)
{
    Windows w;
    QQuickWindow *window = w.open("about");
    EXPECT_EQ(window->size(), QSize(460, 640));
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
    EXPECT_EQ(w.text("aboutVersion"), QStringLiteral("Version 1.4.0 (57)"));
    // Rows are named after the notice's id, so a notice added to the list without a row in the
    // window fails here by name.
    for (const OpenSourceNotice &notice : OpenSourceNotice::all())
        EXPECT_NE(w.item(qPrintable(QStringLiteral("noticeRow_") + notice.id)), nullptr);
    EXPECT_EQ(Windows::accessibleName(w.item("noticeRow_libusb")), QStringLiteral("libusb, LGPL-2.1"));
    w.grab(QStringLiteral("about"));

    w.click(w.item("noticeRow_wine"));
    EXPECT_TRUE(w.item("licenceReader")->isVisible());
    EXPECT_FALSE(w.item("aboutOverview")->isVisible());
    // Loaded from the same folder the fixture gives the app, so both sides read one file. The
    // arrow dereferences the notice and the leading star the loaded text, so both have to be
    // present.
    const QString expected = *OpenSourceNotice::withId(QStringLiteral("wine"))->loadLicenceText(Windows::engineLicences());
    EXPECT_EQ(w.text("licenceText"), expected);
    EXPECT_EQ(w.text("readerName"), QStringLiteral("Wine"));
    w.grab(QStringLiteral("licence-reader"));

    // Puts a different text there first. Otherwise a licence left on the clipboard could make the
    // check pass without the button doing anything.
    QGuiApplication::clipboard()->setText(QStringLiteral("something else"));
    w.click(w.item("copyLicenceButton"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), expected);
    EXPECT_EQ(Windows::accessibleName(w.item("copyLicenceButton")), QStringLiteral("Copy Licence"));

    w.click(w.item("backButton"));
    EXPECT_TRUE(w.item("aboutOverview")->isVisible());
    EXPECT_TRUE(g_qmlWarnings.isEmpty()) << g_qmlWarnings.join(QLatin1Char('\n')).toStdString();
}

// Secondary and muted texts follow the increased-contrast rule; the
// disclaimer, the licence text and the names keep their own colours.
TEST(AboutWindow, IncreasedContrastChangesOnlyTheSecondaryAndMutedTexts)
{
    Windows w;
    w.open("about");
    // QML keeps colours in 8 bits a channel.
    const auto colour = [&w](const char *name) { return w.item(name)->property("color").value<QColor>().rgba(); };
    EXPECT_EQ(colour("aboutVersion"), BrandColor::textSecondary().rgba());
    EXPECT_EQ(colour("aboutCopyright"), BrandColor::textMuted().rgba());
    // Switched while the window is open, so the colours have to follow through their bindings. The
    // item lookups are repeated by the lambda on each call.
    w.app->contrast().setIncreasedContrast(true);
    turnEventLoop(20);
    EXPECT_EQ(colour("aboutVersion"), BrandColor::whiteLevel(0.78).rgba());
    EXPECT_EQ(colour("aboutCopyright"), BrandColor::whiteLevel(0.72).rgba());
    EXPECT_EQ(colour("sourceOffer"), BrandColor::whiteLevel(0.72).rgba());
    EXPECT_EQ(colour("noticesHeading"), BrandColor::whiteLevel(0.78).rgba());
    EXPECT_EQ(colour("aboutDisclaimer"), BrandColor::whiteLevel(0.74).rgba());
    EXPECT_EQ(colour("aboutTitle"), BrandColor::textPrimary().rgba());
    // The reader is opened with the contrast already raised, which covers texts that become
    // visible after the switch.
    w.click(w.item("noticeRow_qt"));
    EXPECT_EQ(colour("readerRole"), BrandColor::whiteLevel(0.78).rgba());
    EXPECT_EQ(colour("licenceText"), BrandColor::whiteLevel(0.82).rgba());
    EXPECT_EQ(colour("readerName"), BrandColor::textPrimary().rgba());
}

// The licence files' 80-column lines, their tables included, stay whole in
// the reader: no line wraps and the text scrolls sideways with the kit's bar.
TEST(AboutWindow, TheReaderKeepsTheLicencesLinesWholeAndScrollsSideways)
{
    Windows w;
    w.open("about");
    w.click(w.item("noticeRow_notices"));
    QQuickItem *text = w.item("licenceText");
    const QString licence = text->property("text").toString();
    // An empty text has no line break and one line, so it would pass the line count below without
    // proving anything.
    ASSERT_FALSE(licence.isEmpty());
    // Three line breaks make four lines. A wrapped line would raise lineCount above that, since it
    // counts lines as laid out.
    EXPECT_EQ(text->property("lineCount").toInt(), licence.count(QLatin1Char('\n')) + 1) << "a line wraps";
    // Searched below the reader and not the whole window, because the notice list has a scroll bar
    // with the same object name.
    auto *scroll = qobject_cast<QQuickItem *>(testsupport::findByObjectName(w.item("licenceReader"),
                                                                           QStringLiteral("scrollContainer")));
    ASSERT_NE(scroll, nullptr);
    QQuickItem *sideways = qobject_cast<QQuickItem *>(testsupport::findByObjectName(scroll, QStringLiteral("horizontalScrollBar")));
    ASSERT_NE(sideways, nullptr);
    EXPECT_TRUE(sideways->isVisible()) << "80 columns are wider than the reader: its bar along the bottom shows";
    QQuickItem *down = qobject_cast<QQuickItem *>(testsupport::findByObjectName(scroll, QStringLiteral("scrollBar")));
    ASSERT_NE(down, nullptr);
    EXPECT_TRUE(down->isVisible());
    // Both lower edges are mapped to scene coordinates, as the two items have different parents.
    // The bar may touch the container's bottom but not reach below it.
    EXPECT_LE(sideways->mapToScene(QPointF(0, sideways->height())).y(), scroll->mapToScene(QPointF(0, scroll->height())).y());
    w.grab(QStringLiteral("licence-reader-start"));

    // Scrolled to its right end, the longest lines end inside the view.
    sideways->setProperty("position", 1.0 - sideways->property("size").toDouble());
    // Besides keeping the picture, the grab turns the event loop, so the scrolling has taken
    // effect before the texts are measured.
    const QImage end = w.grab(QStringLiteral("licence-reader-right-end"));
    EXPECT_TRUE(testsupport::textsDrawnOutside(*w.current).isEmpty())
        << testsupport::textsDrawnOutside(*w.current).join(QLatin1Char('\n')).toStdString();
}

TEST(AboutWindow, AMissingLicenceFileShowsAndCopiesTheSentence)
{
    TempDir empty;
    // The path is not null, so the fixture passes it on instead of falling back to the engine's
    // licences.
    Windows w(empty.path());
    w.open("about");
    w.click(w.item("noticeRow_notices"));
    const QString sentence =
        QStringLiteral("Licence text file (THIRD-PARTY-NOTICES.txt) could not be found in the installation.");
    EXPECT_EQ(w.text("licenceText"), sentence);
    // Copying uses what the reader shows, so the user gets the sentence and not an empty
    // clipboard.
    w.click(w.item("copyLicenceButton"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), sentence);
    w.grab(QStringLiteral("licence-reader-missing"));
}

// Every text of both tabs, the about window and the licence reader lies
// inside its window or scroll area (the binary runs again at 120 dpi).
TEST(SettingsWindow, EveryTextStaysInsideItsWindowOrScrollArea)
{
    Windows w;
    seedReadyWorkspace(w.controller);
    w.controller.setWifiStatus(WiFiECUStatus{WiFiECUStatus::JoinedWaitingForECU{
        QStringLiteral("NEXUS-R5-0042"), QStringLiteral("10.1.1.3"), QStringLiteral("wlan0")}});
    // 300 seconds back gives the row an age of several minutes, a longer text than "just now".
    w.controller.setDataState(HaltechDataState::upToDate(w.clock->wallNow().addSecs(-300)));
    // Reads `current` when it is called, so the same check works for the about window after the
    // second open(). `what` names the screen in the failure.
    const auto check = [&w](const char *what) {
        const QStringList faults = testsupport::textsDrawnOutside(*w.current);
        EXPECT_TRUE(faults.isEmpty()) << what << ":\n" << faults.join(QLatin1Char('\n')).toStdString();
    };
    w.open("settings");
    // Brings up the update message row, so General is measured with its extra text showing.
    w.click(w.item("checkForUpdatesButton"));
    w.grab(QStringLiteral("settings-general-fit"));
    check("General");
    w.showTab("advancedTabButton");
    w.grab(QStringLiteral("settings-advanced-fit"));
    check("Advanced");
    // Searched inside the tab's own item, since the other tabs and windows may have a scroll bar
    // of the same name.
    QQuickItem *scroll = qobject_cast<QQuickItem *>(
        testsupport::findByObjectName(w.item("advancedSettingsTab"), QStringLiteral("scrollBar")));
    ASSERT_NE(scroll, nullptr);
    EXPECT_TRUE(scroll->isVisible()) << "the tab is taller than the window: its scroll bar shows";

    w.open("about");
    check("About");
    QQuickItem *notices = qobject_cast<QQuickItem *>(
        testsupport::findByObjectName(w.item("noticeList"), QStringLiteral("scrollBar")));
    ASSERT_NE(notices, nullptr);
    EXPECT_TRUE(notices->isVisible()) << "more notices than fit: the list's scroll bar shows";
    // Opens the reader inside the same window, so `current` stays valid for the last check.
    w.click(w.item("noticeRow_wine"));
    check("licence reader");
}

#include "SettingsWindowTests.moc"
