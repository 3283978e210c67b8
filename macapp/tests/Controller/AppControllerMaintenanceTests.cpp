// The controller's maintenance actions on fake engines and real files: the
// support summary from known states, the support file end to end with the
// clipboard of an offscreen desktop, the maps backup with its gates and the
// reset sheet, and the move to the applications folder.
#include "ControllerFixture.h"

#include "Controller/AppLocationChecker.h"
#include "Foundation/Errors.h"
#include "Foundation/AppLocations.h"
#include "support/WaitUntil.h"

#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>
#include <QProcess>
#include <QRegularExpression>

namespace {

using ControllerMaintenance = ControllerFixture;

// `unzip`'s output for the arguments; the test fails when it does.
QString unzipped(const QStringList &arguments)
{
    // Waits at most ten seconds. The EXPECT marks the test as failed but does not stop it, so a
    // failed run still returns whatever was printed, and callers need their own checks on the
    // result.
    QProcess unzip;
    unzip.start(QStringLiteral("unzip"), arguments);
    unzip.waitForFinished(10000);
    EXPECT_EQ(unzip.exitCode(), 0) << unzip.readAllStandardError().toStdString();
    return QString::fromUtf8(unzip.readAllStandardOutput());
}

// `-Z1` prints one entry name per line, folders with a trailing slash, in archive order.
// SkipEmptyParts drops the empty piece after the last newline.
QStringList archiveNames(const QString &archive)
{
    return unzipped({QStringLiteral("-Z1"), archive}).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Cuts the last character, which has to be the closing newline, before splitting: "a\nb\n" gives
// two lines, where a plain split would add an empty third and shift the count of 24 checked below.
// The text must not be empty, since chopped(1) needs at least one character.
QStringList summaryLines(const QString &summary)
{
    return summary.chopped(1).split(QLatin1Char('\n'));
}

// ---- the support summary ------------------------------------------------

TEST_F(ControllerMaintenance, TheSummaryReadsTheControllersStateAndEndsWithTheWiFiLines)
{
    wifi->diagnostics = {QStringLiteral("ECU Wi-Fi status: Not on the ECU network"),
                         QStringLiteral("Computer Wi-Fi interfaces: none")};
    make();
    QStringList lines = summaryLines(controller->buildDiagnosticsSummary());
    // Has to be an ASSERT, because the checks below index into the list. The 24 are 22 lines of
    // the controller's own, indexes 0 to 21, and the two Wi-Fi lines that mid(22) picks out.
    ASSERT_EQ(lines.size(), 24);
    EXPECT_EQ(lines[1], QStringLiteral("Date: ") + clock->wallNow().toString(Qt::ISODate));
    EXPECT_EQ(lines[5], QStringLiteral("Wine root: ") + config->wineRoot());
    EXPECT_EQ(lines[7], QStringLiteral("Prefix: ") + config->prefixDirectory());
    EXPECT_EQ(lines[14], QStringLiteral("NSP version: unknown"));
    EXPECT_EQ(lines[15], QStringLiteral("NSP running: false (starting=false, closing=false, orphan=false)"));
    EXPECT_EQ(lines[17], QStringLiteral("USB helper running: false (port dynamic)"));
    EXPECT_EQ(lines[19], QStringLiteral("Background keep-alive: false (enabled=true, onlyOnPower=false, power=ac)"));
    EXPECT_EQ(lines[21], QStringLiteral("Firmware pre-warm: not yet run"));
    EXPECT_EQ(lines.mid(22), wifi->diagnostics);

    // The probe sets the state directly, so no session or helper has to run. The starting flag is
    // left alone on purpose: closing and orphan turn true while starting still reads false, which
    // shows that the three are reported separately.
    probe().setNspVersion(QStringLiteral("1.2.3"));
    probe().setIsNSPRunning(true);
    probe().setIsClosingNSP(true);
    probe().setOrphanNSPDetected(true);
    probe().setIsUSBHelperRunning(true);
    // A set port replaces the word "dynamic" that the first summary showed for an unset one.
    probe().setActiveBridgePort(41234);
    probe().setLastFirmwarePrewarm(QDateTime(QDate(2026, 4, 30), QTime(23, 5, 9), Qt::UTC));
    lines = summaryLines(controller->buildDiagnosticsSummary());
    EXPECT_EQ(lines[14], QStringLiteral("NSP version: 1.2.3"));
    EXPECT_EQ(lines[15], QStringLiteral("NSP running: true (starting=false, closing=true, orphan=true)"));
    EXPECT_EQ(lines[17], QStringLiteral("USB helper running: true (port 41234)"));
    EXPECT_EQ(lines[21], QStringLiteral("Firmware pre-warm: 2026-04-30T23:05:09Z"));
}

// ---- the support file ---------------------------------------------------

TEST_F(ControllerMaintenance, TheSupportFileHoldsTheSummaryOfTheMomentIsOnTheClipboardAndShown)
{
    make();
    probe().setActiveBridgePort(41234);
    controller->createSupportFile();
    // A change after the request does not reach the file.
    probe().setActiveBridgePort(std::nullopt);
    // The banner marks the end of the work, so the reveal request, the archive and the clipboard
    // are read only after it. ASSERT, because the next check dereferences the banner.
    ASSERT_TRUE(spinUntil([this] { return controller->activeBanner().has_value(); }, 10000));

    EXPECT_EQ(*controller->activeBanner(),
              (BannerNotice{QStringLiteral("Support file saved. Attach it to an email to support@haltech.com so we "
                                           "can see what happened."),
                            BannerNoticeKind::info}));
    ASSERT_EQ(revealer->requests.size(), 1);
    ASSERT_TRUE(revealer->requests[0].startsWith(QStringLiteral("reveal ")));
    // Drops the seven characters of "reveal " and leaves the path of the archive.
    const QString archive = revealer->requests[0].mid(7);
    EXPECT_TRUE(QFileInfo(archive).fileName().startsWith(QStringLiteral("Orvane-Diagnostics-")));
    // The archive's one top folder holds the summary beside the logs.
    const QStringList names = archiveNames(archive);
    // The pattern allows exactly one folder before the file name: "X/diagnostics-summary.txt"
    // matches, while a summary at the root or in "X/logs/" does not.
    ASSERT_EQ(names.filter(QRegularExpression(QStringLiteral("^[^/]+/diagnostics-summary\\.txt$"))).size(), 1)
        << names.join(QLatin1Char(' ')).toStdString();
    // `-p` writes only the file's content to the output, without names or headers. QProcess starts
    // no shell, so the `*` reaches unzip, which matches it against the entries; the name of the
    // top folder need not be known.
    const QStringList lines =
        summaryLines(unzipped({QStringLiteral("-p"), archive, QStringLiteral("*/diagnostics-summary.txt")}));
    ASSERT_GT(lines.size(), 17);
    EXPECT_EQ(lines[17], QStringLiteral("USB helper running: false (port 41234)"));

    const QMimeData *clipboard = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(clipboard, nullptr);
    // The clipboard must hold the archive as a file URL, and nothing beside it, so that a paste
    // inserts the file and not its path as text.
    EXPECT_EQ(clipboard->urls(), QList<QUrl>{QUrl::fromLocalFile(archive)});
}

TEST_F(ControllerMaintenance, ASupportFileThatCannotBeMadeGivesTheErrorBannerAndShowsNothing)
{
    // The logs folder lies under a regular file, which even root cannot enter.
    EngineConfig::Fields fields = config->fields();
    // writeFile returns the path of the new file, so appending "/logs" gives a folder that cannot
    // be created. The changed config has to be in place before make(), so that the controller
    // starts with this path.
    fields.logsDirectory = root.writeFile(QStringLiteral("not-a-folder"), "x") + QStringLiteral("/logs");
    config = std::make_unique<EngineConfig>(fields);
    make();
    controller->createSupportFile();
    ASSERT_TRUE(spinUntil([this] { return controller->activeBanner().has_value(); }, 10000));
    EXPECT_EQ(controller->activeBanner()->kind, BannerNoticeKind::error);
    // Only the start of the message is compared, because the rest comes from the error underneath.
    // The whole text is printed when the check fails.
    EXPECT_TRUE(controller->activeBanner()->message.startsWith(QStringLiteral("Could not create support file: Could not")))
        << controller->activeBanner()->message.toStdString();
    EXPECT_TRUE(revealer->requests.isEmpty());
}

TEST_F(ControllerMaintenance, TheRevealsOpenTheLogsAndTheWorkspaceFolder)
{
    make();
    // With the folder gone, the isDir() check below proves that showLogsInFinder() creates it
    // before opening it.
    QDir(config->logsDirectory()).removeRecursively();
    QDir().mkpath(config->appSupportDirectory());
    controller->showLogsInFinder();
    EXPECT_TRUE(QFileInfo(config->logsDirectory()).isDir());
    controller->revealWorkspaceInFinder();
    // No backup yet: nothing to show.
    controller->revealLastMapsBackup();
    // Comparing the whole list also proves that revealLastMapsBackup() added no third request.
    EXPECT_EQ(revealer->requests, (QStringList{QStringLiteral("open ") + config->logsDirectory(),
                                               QStringLiteral("open ") + config->appSupportDirectory()}));
}

// ---- the maps backup ----------------------------------------------------

class ControllerMapsBackup : public ControllerFixture {
protected:
    ControllerMapsBackup()
    {
        // Every case starts from an empty Documents, whichever ran before.
        QDir(documents).removeRecursively();
        QDir().mkpath(documents);
    }
    // Runs after a failed ASSERT too, since that only leaves the test body. Other cases in this
    // program therefore do not find maps left over from here.
    ~ControllerMapsBackup() override { QDir(documents).removeRecursively(); }

    QString backups() const { return documents + QStringLiteral("/Orvane Backups"); }
    // Can be polled right after backUpMapsFirst(), because a request that is accepted raises the
    // flag before the call returns. If the flag rose later, the wait would end at once, before any
    // result.
    bool finished() const { return !controller->isBackingUpMaps(); }

    // Initialised before the constructor's body and destroyed after the destructor's, so both can
    // use it. They delete this folder recursively, so it must name a disposable one.
    const QString documents = AppLocations::documentsDirectory();
};

TEST_F(ControllerMapsBackup, NoMapsFolderIsAWarningAndCreatesNothing)
{
    make();
    controller->backUpMapsFirst();
    EXPECT_TRUE(controller->isBackingUpMaps());
    ASSERT_TRUE(spinUntil([this] { return finished(); }, 10000));
    const QString message = QStringLiteral("No Haltech maps folder was found in Documents. If you saved maps "
                                           "somewhere else, copy them yourself before reinstalling.");
    EXPECT_EQ(controller->mapsBackupMessage(), message);
    EXPECT_EQ(controller->activeBanner(), (BannerNotice{message, BannerNoticeKind::warning}));
    // Without a source there is no URL at all, not an empty one, and the check below makes sure
    // that not even the backups folder was created.
    EXPECT_EQ(controller->lastMapsBackupURL(), std::nullopt);
    EXPECT_FALSE(QFileInfo::exists(backups()));
}

TEST_F(ControllerMapsBackup, TwoSourcesAreArchivedUnderTheirNamesAndTheArchiveCanBeShown)
{
    // Two separate sources whose folders are both called Haltech: one in the user's Documents, one
    // in the Documents of the Windows user inside the prefix. The shared name is what forces a
    // second name in the archive.
    QDir().mkpath(documents + QStringLiteral("/Haltech/Maps"));
    // Opening for writing creates an empty file, and the temporary QFile closes it at the end of
    // the statement. A map of zero bytes has to be archived as well.
    QFile(documents + QStringLiteral("/Haltech/Maps/base.hmp")).open(QIODevice::WriteOnly);
    writeFileAt(config->prefixDirectory() + QStringLiteral("/drive_c/users/steamuser/Documents/Haltech/tuned.hmp"),
                "tuned");
    make();
    controller->backUpMapsFirst();
    ASSERT_TRUE(spinUntil([this] { return finished(); }, 10000));

    const QString message = QStringLiteral("Maps backed up to Documents \u203A Orvane Backups.");
    EXPECT_EQ(controller->activeBanner(), (BannerNotice{message, BannerNoticeKind::info}));
    EXPECT_EQ(controller->mapsBackupMessage(), message);
    ASSERT_TRUE(controller->lastMapsBackupURL());
    const QString archive = controller->lastMapsBackupURL()->toLocalFile();
    EXPECT_EQ(QFileInfo(archive).path(), backups());
    const QStringList names = archiveNames(archive);
    ASSERT_FALSE(names.isEmpty());
    // The first entry is the top folder itself and already ends in a slash, so the names below are
    // appended without one. The second source turns from "Haltech/tuned.hmp" into
    // "Haltech-2/tuned.hmp", so the two sources never mix.
    const QString top = names.first();
    EXPECT_TRUE(top.startsWith(QStringLiteral("Orvane-MapsBackup-"))) << top.toStdString();
    EXPECT_TRUE(names.contains(top + QStringLiteral("Haltech/Maps/base.hmp")));
    EXPECT_TRUE(names.contains(top + QStringLiteral("Haltech-2/tuned.hmp")));

    controller->revealLastMapsBackup();
    EXPECT_EQ(revealer->requests, QStringList{QStringLiteral("reveal ") + archive});
}

TEST_F(ControllerMapsBackup, AFailedBackupIsLoggedAndShownAsAnError)
{
    QDir().mkpath(documents + QStringLiteral("/Haltech"));
    // A regular file takes the place of the backups folder, so that folder cannot be created. The
    // Haltech folder above is needed as well: without it the run would end at the "no maps folder"
    // warning and never reach the failure.
    writeFileAt(backups(), "in the way");
    make();
    controller->backUpMapsFirst();
    ASSERT_TRUE(spinUntil([this] { return finished(); }, 10000));
    EXPECT_EQ(controller->activeBanner(),
              (BannerNotice{QStringLiteral("Couldn't back up your maps. Copy your Haltech folder from Documents "
                                           "yourself before reinstalling."),
                            BannerNoticeKind::error}));
    EXPECT_EQ(controller->lastMapsBackupURL(), std::nullopt);
    // The banner shows a fixed text with advice for the user, and the cause goes to the log only.
    // Just the prefix is checked, since the cause depends on the system.
    EXPECT_TRUE(appLogContains(QStringLiteral("Maps backup failed: ")));
}

TEST_F(ControllerMapsBackup, ASecondRequestWhileOneRunsAndOneDuringAResetAreIgnored)
{
    make();
    controller->backUpMapsFirst();
    // No events are processed between the two calls, so the first backup is still marked as
    // running. Documents is empty here, and the single result is the warning about the missing
    // folder.
    controller->backUpMapsFirst();
    ASSERT_TRUE(spinUntil([this] { return finished(); }, 10000));
    // Gives a second result, if there were one, time to arrive before the announcements are
    // counted.
    settle();
    EXPECT_EQ(announcements.size(), 1) << "one backup, one result";

    // Only the flag is raised and no reset runs, so the refusal can come from this gate alone. The
    // list is cleared so that the last check sees just what this request adds.
    probe().setIsResetting(true);
    announcements.clear();
    controller->backUpMapsFirst();
    EXPECT_FALSE(controller->isBackingUpMaps());
    EXPECT_TRUE(controller->mapsBackupMessage()) << "the last result stays";
    settle();
    EXPECT_TRUE(announcements.isEmpty());
}

TEST_F(ControllerMapsBackup, WithTheResetSheetOpenTheResultIsAnnouncedAndNoBannerShows)
{
    make();
    controller->setShowResetConfirmation(true);
    controller->backUpMapsFirst();
    ASSERT_TRUE(spinUntil([this] { return finished(); }, 10000));
    ASSERT_TRUE(controller->mapsBackupMessage());
    // With the sheet open, the text that would otherwise be a banner goes out as exactly one
    // announcement, equal to the stored message.
    EXPECT_EQ(announcements, QStringList{*controller->mapsBackupMessage()});
    EXPECT_EQ(controller->activeBanner(), std::nullopt);
}

// ---- the move to the applications folder ------------------------------------

TEST_F(ControllerMaintenance, FirstAppearanceAsksForTheMoveOnlyFromRemovableMedia)
{
    const struct {
        const char *folder;
        bool prompt;
    } cases[] = {{"/media/usb/Orvane", true}, {"/home/alice/Applications/Orvane", false}};
    for (const auto &c : cases) {
        // The folder is set before make(), so each round builds a new controller for its own
        // location.
        applicationFolder = QString::fromUtf8(c.folder);
        make();
        controller->onAppear();
        EXPECT_EQ(controller->showMoveToApplicationsPrompt(), c.prompt) << c.folder;
        // The order matters: shut down, destroy, then let pending events run, so that nothing from
        // one round reaches the controller of the next.
        controller->shutdownForTermination();
        controller.reset();
        settle();
    }
}

TEST_F(ControllerMaintenance, ConfirmingTheMoveStartsTheScriptAndQuits)
{
    const QString bundle = root.makeDir(QStringLiteral("media/Orvane"));
    const QString marker = root.filePath(QStringLiteral("started"));
    root.writeExecutable(QStringLiteral("media/Orvane/bin/Orvane"),
                         "#!/bin/sh\ntouch \"$ORVANE_TEST_STARTED\"\n");
    const QString applications = root.filePath(QStringLiteral("Applications"));
    // The marker's path travels in the environment, which child processes inherit, so it must be
    // set before the move starts. The relaunched program then creates the file, and that is the
    // proof that it ran.
    qputenv("ORVANE_TEST_STARTED", marker.toUtf8());
    // The script waits for this stand-in of the old process, not for the test.
    QProcess oldProgram;
    // Lives for about a second, long enough for the move script to find its process id in use and
    // have to wait.
    oldProgram.start(QStringLiteral("sleep"), {QStringLiteral("1")});
    ASSERT_TRUE(oldProgram.waitForStarted());
    moveToApplications = [&] {
        AppLocationChecker::moveToApplicationsAndRelaunch(bundle, applications, bundle + QStringLiteral("/bin/Orvane"),
                                                          pid_t(oldProgram.processId()));
    };
    make();
    controller->setShowMoveToApplicationsPrompt(true);
    controller->confirmMoveToApplications();
    EXPECT_FALSE(controller->showMoveToApplicationsPrompt());
    // The fixture counts the request to quit, and the test process itself goes on. The count is
    // already one when the confirmation returns, before the old program has ended.
    EXPECT_EQ(terminations, 1);
    EXPECT_EQ(controller->activeBanner(), std::nullopt);

    // This also collects the ended child. Until then its process id stays taken, and a script
    // waiting for that id to vanish could wait on. It therefore has to come before the wait for
    // the marker.
    ASSERT_TRUE(oldProgram.waitForFinished(5000));
    EXPECT_TRUE(testsupport::waitUntil([&] { return QFileInfo::exists(marker); }, 10000))
        << "the moved program never started";
    // The folder keeps its own name below the applications folder, and the program keeps its
    // executable bit.
    EXPECT_TRUE(QFileInfo(applications + QStringLiteral("/Orvane/bin/Orvane")).isExecutable());
    qunsetenv("ORVANE_TEST_STARTED");
}

TEST_F(ControllerMaintenance, AMoveThatCannotStartGivesTheErrorBannerAndDoesNotQuit)
{
    const QString bundle = root.makeDir(QStringLiteral("media/Orvane"));
    // A program outside the folder is refused before anything starts.
    moveToApplications = [&] {
        AppLocationChecker::moveToApplicationsAndRelaunch(bundle, root.filePath(QStringLiteral("Applications")),
                                                          QStringLiteral("/usr/bin/true"));
    };
    make();
    controller->setShowMoveToApplicationsPrompt(true);
    controller->confirmMoveToApplications();
    // The prompt closes on failure too; the banner takes over, and the application stays open.
    EXPECT_FALSE(controller->showMoveToApplicationsPrompt());
    EXPECT_EQ(terminations, 0);
    ASSERT_TRUE(controller->activeBanner());
    EXPECT_EQ(controller->activeBanner()->kind, BannerNoticeKind::error);
    EXPECT_TRUE(controller->activeBanner()->message.startsWith(QStringLiteral("Could not move Orvane to your Applications folder: ")))
        << controller->activeBanner()->message.toStdString();
    EXPECT_FALSE(QFileInfo::exists(root.filePath(QStringLiteral("Applications/Orvane"))));
}

} // namespace

// The clipboard needs a desktop application (offscreen in the tests).
int main(int argc, char **argv)
{
    // Created before any test runs and alive until the last one has ended, because the clipboard
    // and the event loop depend on it. Both it and GoogleTest take their own options out of argc
    // and argv.
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
