// The desktop layers against stand-ins on a private session bus: the
// notification server and the launcher, which record what they receive, and
// a file manager that records what it is asked to show; the announcer through
// an accessibility update handler.
#include "Controller/CompletionNotifier.h"
#include "Controller/MaintenanceActions.h"
#include "Foundation/LogStore.h"
#include "Platform/LinuxAnnouncer.h"
#include "Platform/LinuxDesktopNotifications.h"
#include "Platform/LinuxFileRevealer.h"
#include "support/FakeFileRevealer.h"
#include "Foundation/Announcer.h"
#include "Foundation/DesktopNotifications.h"
#include "Foundation/FileRevealer.h"
#include "support/PrivateBus.h"
#include "support/RecordingNotificationServer.h"
#include "support/RunTask.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <QAccessible>
#include <QClipboard>
#include <QMimeData>
#include <QtGui/private/qguiapplication_p.h>
#include <QtGui/qpa/qplatformaccessibility.h>
#include <QtGui/qpa/qplatformintegration.h>
#include <QDBusMessage>
#include <QGuiApplication>
#include <QVariantMap>
#include <gtest/gtest.h>

#include <functional>

class RecordingLauncher : public QObject {
    Q_OBJECT
public:
    QStringList uris;
    QList<QVariantMap> updates;

public Q_SLOTS:
    void update(const QString &uri, const QVariantMap &properties)
    {
        uris << uri;
        updates << properties;
    }
};

// The class info names the D-Bus interface; without it ExportAllSlots would publish the slots
// under a name made from the class, and calls to org.freedesktop.FileManager1 would miss them.
class RecordingFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    QStringList requests;

public Q_SLOTS:
    void ShowItems(const QStringList &uris, const QString &) { requests << QStringLiteral("items ") + uris.join(' '); }
    void ShowFolders(const QStringList &uris, const QString &)
    {
        requests << QStringLiteral("folders ") + uris.join(' ');
    }
};

namespace {

// A round trip through the bus: whatever was sent before it has arrived.
void settle(QDBusConnection &connection)
{
    PrivateBus::roundTrip(connection);
    // The round trip only brings messages in; their slots and reply handlers may still be queued
    // and run here.
    QCoreApplication::processEvents();
}

class OnAPrivateSessionBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus.isRunning()) << bus.error().toStdString();
        ASSERT_TRUE(services.isConnected());
        ASSERT_TRUE(program.isConnected());
    }

    void TearDown() override
    {
        // Qt keeps connections in a table by name, so unless both names are freed the next test
        // would get the connection to this test's bus.
        QDBusConnection::disconnectFromBus(QStringLiteral("services"));
        QDBusConnection::disconnectFromBus(QStringLiteral("program"));
    }

    // Declared before the two connections because their initialisers call it, and so also
    // destroyed after them.
    PrivateBus bus;
    QDBusConnection services = bus.connect(QStringLiteral("services"));
    QDBusConnection program = bus.connect(QStringLiteral("program"));
};

TEST_F(OnAPrivateSessionBus, SetupFinishedPostsOneNotificationThatAReplacementReuses)
{
    RecordingNotificationServer server;
    // The object is exported before the name is claimed, so whoever finds the name on the bus also
    // finds the object behind it.
    ASSERT_TRUE(services.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &server,
                                        QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(services.registerService(QStringLiteral("org.freedesktop.Notifications")));

    auto desktop = std::make_shared<LinuxDesktopNotifications>(program, QStringLiteral("org.orvane.Orvane"),
                                                              QStringLiteral("Orvane"));
    CompletionNotifier notifier(desktop, QStringLiteral("org.orvane.Orvane"));
    notifier.notifySetupCompleted();
    ASSERT_TRUE(testsupport::waitUntil([&] { return server.calls.size() == 1; }));
    const RecordingNotificationServer::Call first = server.calls.first();
    EXPECT_EQ(first.appName, QStringLiteral("Orvane"));
    // Zero stands for a new notification that replaces none.
    EXPECT_EQ(first.replacesId, 0u);
    EXPECT_EQ(first.summary, QStringLiteral("Setup finished"));
    EXPECT_EQ(first.body, QStringLiteral("Haltech NSP is installed. Open Orvane to start it."));
    EXPECT_TRUE(first.actions.isEmpty());
    EXPECT_EQ(first.hints.value(QStringLiteral("desktop-entry")).toString(), QStringLiteral("org.orvane.Orvane"));
    EXPECT_EQ(first.timeout, -1);

    // The server's id comes back asynchronously: once the server's side has
    // sent its reply and the program's side has taken in all the daemon sent
    // it, the reply is the program's. The next notice of the same identifier
    // replaces the first instead of stacking beside it.
    settle(services);
    settle(program);
    notifier.notifySetupCompleted();
    ASSERT_TRUE(testsupport::waitUntil([&] { return server.calls.size() == 2; }));
    EXPECT_EQ(server.calls.last().replacesId, 41u);
}

TEST_F(OnAPrivateSessionBus, ProgressReachesTheLauncherClampedAndIsRemovedOnlyWhenShown)
{
    RecordingLauncher launcher;
    ASSERT_TRUE(services.connect(QString(), LinuxDesktopNotifications::kLauncherEntryPath,
                                 QStringLiteral("com.canonical.Unity.LauncherEntry"), QStringLiteral("Update"),
                                 &launcher, SLOT(update(QString, QVariantMap))));
    // The daemon must hold the match rule before the first update is sent, since a signal nobody
    // has subscribed to is not delivered later.
    settle(services);

    auto desktop = std::make_shared<LinuxDesktopNotifications>(program, QStringLiteral("org.orvane.Orvane"),
                                                              QStringLiteral("Orvane"));
    CompletionNotifier notifier(desktop, QStringLiteral("org.orvane.Orvane"));
    notifier.updateDockProgress(std::nullopt); // no bar yet: nothing is sent
    // Six calls give four signals: -0.5 becomes 0.0, 0.25 stays, 1.7 becomes 1.0, the first empty
    // value after them hides the bar and the second finds none to hide.
    notifier.updateDockProgress(-0.5);
    notifier.updateDockProgress(0.25);
    notifier.updateDockProgress(1.7);
    notifier.updateDockProgress(std::nullopt);
    notifier.updateDockProgress(std::nullopt);
    ASSERT_TRUE(testsupport::waitUntil([&] { return launcher.updates.size() >= 4; }));
    // Both sides are flushed, sender first, so that a surplus fifth signal would have arrived
    // before the exact count is taken.
    settle(program);
    settle(services);
    ASSERT_EQ(launcher.updates.size(), 4);
    EXPECT_EQ(launcher.uris.first(), QStringLiteral("application://org.orvane.Orvane.desktop"));
    const auto progress = [&](int i) { return launcher.updates[i].value(QStringLiteral("progress")).toDouble(); };
    const auto visible = [&](int i) { return launcher.updates[i].value(QStringLiteral("progress-visible")).toBool(); };
    EXPECT_EQ(progress(0), 0.0);
    EXPECT_EQ(progress(1), 0.25);
    EXPECT_EQ(progress(2), 1.0);
    EXPECT_TRUE(visible(0) && visible(1) && visible(2));
    EXPECT_FALSE(visible(3));
    // Asked with contains because a missing key would read as 0.0 through progress.
    EXPECT_FALSE(launcher.updates[3].contains(QStringLiteral("progress")));
}

TEST_F(OnAPrivateSessionBus, RevealsAskTheFileManagerAndOpenTheFolderWhenNoneAnswers)
{
    QList<QUrl> opened;
    LinuxFileRevealer revealer(program, [&opened](const QUrl &url) {
        opened << url;
        return true;
    });
    const QString archive = QStringLiteral("/tmp/a folder/Orvane-Diagnostics-1.zip");

    // No file manager on the bus: the folder opens with the default handler.
    revealer.revealItem(archive);
    revealer.openFolder(QStringLiteral("/tmp/logs"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return opened.size() == 2; }));
    // Revealing an item falls back to the folder that holds it, while openFolder falls back to the
    // folder itself.
    EXPECT_EQ(opened, (QList<QUrl>{QUrl::fromLocalFile("/tmp/a folder"), QUrl::fromLocalFile("/tmp/logs")}));

    // The same revealer is used on, so an earlier call without an answer must not keep it from
    // asking the file manager that has now appeared.
    RecordingFileManager manager;
    ASSERT_TRUE(services.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &manager,
                                        QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(services.registerService(QStringLiteral("org.freedesktop.FileManager1")));
    revealer.revealItem(archive);
    revealer.openFolder(QStringLiteral("/tmp/logs"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return manager.requests.size() == 2; }));
    EXPECT_EQ(manager.requests, (QStringList{"items file:///tmp/a%20folder/Orvane-Diagnostics-1.zip",
                                             "folders file:///tmp/logs"}));
    // A fallback that came late would run in this time and show up as a third opened URL.
    testsupport::turnEventLoop(200);
    EXPECT_EQ(opened.size(), 2) << "a file manager that answered needs no fallback";
}

// Holds copies, since the event and its interface can be used only while the handler runs.
struct AccessibleAlert {
    QAccessible::Event type;
    QAccessible::Role role;
    QString name;
};
// A global because the update handler is a plain function pointer and cannot carry a list of its
// own.
QList<AccessibleAlert> g_alerts;

void recordAlert(QAccessibleEvent *event)
{
    // An event may have no interface; it is then recorded with NoRole and an empty name, which the
    // test would report as a mismatch.
    QAccessibleInterface *source = event->accessibleInterface();
    g_alerts.append({event->type(), source ? source->role() : QAccessible::NoRole,
                     source ? source->text(QAccessible::Name) : QString()});
}

TEST(AccessibleAnnouncerTest, EachAnnouncementIsAnAlertNamedByItsMessage)
{
    g_alerts.clear();
    // The handler stands in for a screen reader, so accessibility is on, as
    // the desktop's accessibility bus turns it on while one runs.
    QAccessible::installUpdateHandler(recordAlert);
    QPlatformAccessibility *platform = QGuiApplicationPrivate::platformIntegration()->accessibility();
    ASSERT_NE(platform, nullptr);
    platform->setActive(true);
    LinuxAnnouncer announcer;
    announcer.announce(QStringLiteral("Setup paused. Setup was stopped."));
    announcer.announce(QStringLiteral("Maps backed up to Documents \u203A Orvane Backups."));
    // Handler and accessibility are both process-wide, so they are put back before the checks on
    // the alerts, one of which can end the test early.
    QAccessible::installUpdateHandler(nullptr);
    platform->setActive(false);
    ASSERT_EQ(g_alerts.size(), 2);
    for (const AccessibleAlert &alert : g_alerts) {
        EXPECT_EQ(alert.type, QAccessible::Alert);
        EXPECT_EQ(alert.role, QAccessible::AlertMessage);
    }
    EXPECT_EQ(g_alerts[0].name, QStringLiteral("Setup paused. Setup was stopped."));
    EXPECT_EQ(g_alerts[1].name, QStringLiteral("Maps backed up to Documents \u203A Orvane Backups."));
}

TEST(SupportFile, TheArchiveGoesOnTheClipboardAndIsShownOrTheBannerSaysWhy)
{
    TempDir dir;
    auto log = std::make_shared<LogStore>(dir.filePath("logs"));
    log->log(QStringLiteral("started"), QStringLiteral("app.log"));
    auto revealer = std::make_shared<FakeFileRevealer>();

    const SupportFileOutcome saved = testsupport::runTask(Maintenance::createSupportFile(
        log, QStringLiteral("Orvane Support File\n"), revealer, QStringLiteral("help@orvane.example")));
    ASSERT_TRUE(saved.archive);
    EXPECT_TRUE(QFileInfo(*saved.archive).isFile());
    EXPECT_TRUE(saved.archive->endsWith(QStringLiteral(".zip")));
    EXPECT_EQ(saved.kind, MaintenanceNoticeKind::info);
    EXPECT_TRUE(saved.message.startsWith(QStringLiteral("Support file saved. ")));
    EXPECT_TRUE(saved.message.contains(QStringLiteral("help@orvane.example")));
    EXPECT_EQ(revealer->requests, QStringList{QStringLiteral("reveal ") + *saved.archive});
    const QMimeData *clipboard = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(clipboard, nullptr);
    // The clipboard carries the archive as a file URL, so pasting gives the file itself and not
    // its path as text.
    EXPECT_EQ(clipboard->urls(), QList<QUrl>{QUrl::fromLocalFile(*saved.archive)});

    // A file where the logs folder belongs: the archive cannot be made.
    auto blocked = std::make_shared<LogStore>(dir.writeFile("not-a-folder", "x"));
    const SupportFileOutcome failed = testsupport::runTask(
        Maintenance::createSupportFile(blocked, QStringLiteral("summary\n"), revealer, QStringLiteral("a@b")));
    EXPECT_EQ(failed.archive, std::nullopt);
    EXPECT_EQ(failed.kind, MaintenanceNoticeKind::error);
    EXPECT_TRUE(failed.message.startsWith(QStringLiteral("Could not create support file: Could not")))
        << failed.message.toStdString();
    // Both calls share this revealer, so the count is still the one reveal from the successful
    // run.
    EXPECT_EQ(revealer->requests.size(), 1) << "nothing is shown for a failure";
}

} // namespace

int main(int argc, char **argv)
{
    // Created first because the tests need its event loop, clipboard and platform plugin, and
    // because it takes Qt's own options such as -platform out of argv before GoogleTest reads it.
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "DesktopLayersTests.moc"
