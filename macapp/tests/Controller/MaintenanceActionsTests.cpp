// The maintenance actions: the support summary line by line, the maps backup
// as `unzip -l` lists it, the move to the applications folder with hostile
// paths, the reveals, and the completion notices on a recording desktop.
#include "Controller/AppLocationChecker.h"
#include "Controller/CompletionNotifier.h"
#include "Controller/MaintenanceActions.h"
#include "Controller/MaintenanceMapsBackup.h"
#include "Controller/MaintenanceSummary.h"
#include "Foundation/EngineConfig.h"
#include "Foundation/LogStore.h"
#include "support/FakeDesktopNotifications.h"
#include "support/FakeFileRevealer.h"
#include "support/FullDisk.h"
#include "support/RunTask.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

namespace {

// ---- the support summary ------------------------------------------------

DiagnosticsSummaryValues sampleValues()
{
    // The time has milliseconds to show that the summary drops them. The NSP version and the last
    // pre-warm stay unset, which gives "unknown" and "not yet run".
    DiagnosticsSummaryValues v;
    v.now = QDateTime(QDate(2026, 5, 1), QTime(9, 30, 0, 456), Qt::UTC);
    v.osVersion = QStringLiteral("Debian GNU/Linux 12 (bookworm)");
    v.engineSource = QStringLiteral("bundled");
    v.wineRoot = QStringLiteral("/usr");
    v.linkwellBinary = QStringLiteral("/usr/libexec/orvane/linkwell");
    v.prefixDirectory = QStringLiteral("/home/u/.local/share/Orvane/prefix");
    v.engineReady = true;
    v.localAuthReady = false;
    v.fontsAndDisplayReady = true;
    v.dialogPolicyReady = false;
    v.gnutlsPriorityFile = QStringLiteral("/usr/share/orvane/engine/gnutls-priority.conf");
    v.missingEngineComponents = {QStringLiteral("Wine (/usr/bin/wine)"), QStringLiteral("Fonts (/f)")};
    v.isNSPRunning = true;
    v.isStartingNSP = false;
    v.isClosingNSP = true;
    v.orphanNSPDetected = false;
    v.ecuState = ECUConnectionState{ECUConnectionState::NSPClosed{}};
    v.isUSBHelperRunning = true;
    v.activeBridgePort = 41234;
    v.updaterState = UpdaterServiceState::running;
    v.isKeepAliveRunning = true;
    v.keepHaltechUpdatesReady = true;
    v.updatesOnlyOnPower = false;
    v.currentPowerSource = PowerSource::battery;
    v.haltechDataState = HaltechDataState::startingService();
    v.wifiDiagnosticsLines = {QStringLiteral("ECU Wi-Fi status: Not on the ECU network"),
                              QStringLiteral("ECU Wi-Fi always expose: false"),
                              QStringLiteral("Computer Wi-Fi interfaces: none")};
    return v;
}

// Pins the wording and the order. The other summary tests pick lines by their index in this list:
// 9 is the local sign-in, 13 the missing components, 14 the NSP version, 17 the USB helper and 21
// the pre-warm. A line added in between shifts them all.
TEST(DiagnosticsSummary, ListsEveryFactInOrderEndedByOneLineFeed)
{
    const DiagnosticsSummaryValues v = sampleValues();
    const QString summary = buildDiagnosticsSummary(v);
    // Together the two checks demand exactly one line feed at the end. It is chopped off before
    // the split below, which would otherwise yield an empty last entry.
    ASSERT_TRUE(summary.endsWith(QLatin1Char('\n')));
    ASSERT_FALSE(summary.endsWith(QStringLiteral("\n\n")));
    const QStringList expected = {
        "Orvane Support File",
        "Date: 2026-05-01T09:30:00Z",
        "Operating system: Debian GNU/Linux 12 (bookworm)",
        "Build mode: Release",
        "Engine source: bundled",
        "Wine root: /usr",
        "USB helper: /usr/libexec/orvane/linkwell",
        "Prefix: /home/u/.local/share/Orvane/prefix",
        "Engine ready: true",
        "Local sign-in ready: false",
        "Fonts & HiDPI display ready: true",
        "Dialog suppression ready: false",
        "GnuTLS priority file: /usr/share/orvane/engine/gnutls-priority.conf",
        "Missing components: Wine (/usr/bin/wine), Fonts (/f)",
        "NSP version: unknown",
        "NSP running: true (starting=false, closing=true, orphan=false)",
        "ECU state: " + v.ecuState.displayText(),
        "USB helper running: true (port 41234)",
        "Updater service: Running",
        "Background keep-alive: true (enabled=true, onlyOnPower=false, power=battery)",
        "Haltech data: " + v.haltechDataState.displayText(v.now),
        "Firmware pre-warm: not yet run",
        "ECU Wi-Fi status: Not on the ECU network",
        "ECU Wi-Fi always expose: false",
        "Computer Wi-Fi interfaces: none",
    };
    EXPECT_EQ(summary.chopped(1).split(QLatin1Char('\n')), expected);
}

TEST(DiagnosticsSummary, ShowsTheDynamicPortNoneMissingAndThePrewarmByState)
{
    DiagnosticsSummaryValues v = sampleValues();
    // The helper still counts as running; only its port is unknown, so the line says "dynamic" in
    // place of a number.
    v.activeBridgePort.reset();
    v.missingEngineComponents.clear();
    v.nspVersion = QStringLiteral("1.2.3");
    // 999 ms past the ninth second still prints as 09: the time is cut, not rounded.
    v.lastFirmwarePrewarm = QDateTime(QDate(2026, 4, 30), QTime(23, 5, 9, 999), Qt::UTC);
    QStringList lines = buildDiagnosticsSummary(v).split(QLatin1Char('\n'));
    EXPECT_EQ(lines[13], QStringLiteral("Missing components: none"));
    EXPECT_EQ(lines[14], QStringLiteral("NSP version: 1.2.3"));
    EXPECT_EQ(lines[17], QStringLiteral("USB helper running: true (port dynamic)"));
    EXPECT_EQ(lines[21], QStringLiteral("Firmware pre-warm: 2026-04-30T23:05:09Z"));

    // The date of the last pre-warm is still set, so this also shows that a failed state takes
    // precedence over it.
    v.firmwarePrewarmState = FirmwarePrewarmState::Failed{QStringLiteral("NSP did not start")};
    lines = buildDiagnosticsSummary(v).split(QLatin1Char('\n'));
    EXPECT_EQ(lines[21], QStringLiteral("Firmware pre-warm: ") + v.firmwarePrewarmState.detailText());
}

TEST(DiagnosticsSummary, LocalSignInIsReadyOnlyAfterAPassedSelfCheck)
{
    DiagnosticsSummaryValues v = sampleValues();
    // Not ready has two wordings: plain when no self-check has failed, and with a pointer to the
    // logs when one has.
    const struct {
        bool ready, failed;
        const char *line;
    } cases[] = {
        {true, false, "Local sign-in ready: true"},
        {false, false, "Local sign-in ready: false"},
        {false, true, "Local sign-in ready: false (its self-check failed; app.log or setup.log says why)"},
    };
    for (const auto &c : cases) {
        v.localAuthReady = c.ready;
        v.localAuthFailed = c.failed;
        EXPECT_EQ(buildDiagnosticsSummary(v).split(QLatin1Char('\n'))[9], QString::fromUtf8(c.line));
    }
}

TEST(DiagnosticsSummary, NoValueAddsALineAndNothingOfTheEnvironmentGetsIn)
{
    // Secrets the session hands its children live in the environment; the
    // summary is built from its values alone.
    const QByteArray token = "9f86d081884c7d659a2feaa0c55ad015";
    qputenv("HALTECH_BRIDGE_TOKEN", token);
    qputenv("CVN_FILEDIALOG_TOKEN", token);
    DiagnosticsSummaryValues v = sampleValues();
    // Unchanged, this value would put a forged "Engine ready" line into the summary. The line
    // break has to turn into a space, which keeps the forged text inside the version's own line.
    v.nspVersion = QStringLiteral("1.0\nEngine ready: forged");
    v.wifiDiagnosticsLines = {QStringLiteral("Computer Wi-Fi interfaces: wlan0 (up, \"Cafe\r\nToken: x\")")};
    const QString summary = buildDiagnosticsSummary(v);
    qunsetenv("HALTECH_BRIDGE_TOKEN");
    qunsetenv("CVN_FILEDIALOG_TOKEN");

    const QStringList lines = summary.chopped(1).split(QLatin1Char('\n'));
    // 22 fixed lines and the one Wi-Fi line given here; a line break let through from either value
    // would raise the count.
    EXPECT_EQ(lines.size(), 23);
    EXPECT_EQ(lines[14], QStringLiteral("NSP version: 1.0 Engine ready: forged"));
    // The carriage return and the line feed are each replaced by a space, hence the two spaces
    // after "Cafe".
    EXPECT_EQ(lines[22], QStringLiteral("Computer Wi-Fi interfaces: wlan0 (up, \"Cafe  Token: x\")"));
    EXPECT_FALSE(summary.contains(QString::fromLatin1(token)));
    // The variable's name must not show either, not just its value.
    EXPECT_FALSE(summary.contains(QStringLiteral("HALTECH_BRIDGE")));
}

// ---- the maps backup ------------------------------------------------------

class MapsBackup : public ::testing::Test {
protected:
    // Only the temporary folder is created here. Documents and the prefix are merely named, so a
    // test decides whether they exist and what they hold.
    MapsBackupLocations locations() const
    {
        return {dir.filePath("Documents"), dir.filePath("prefix"), dir.makeDir("tmp")};
    }

    QString backups() const { return dir.filePath("Documents/Orvane Backups"); }

    // `unzip -l`'s names, in the archive's order.
    static QStringList listed(const QString &archive)
    {
        QProcess unzip;
        // "-Z1" prints bare names, one to a line and without header or totals, so the output
        // splits straight into a list.
        unzip.start(QStringLiteral("unzip"), {QStringLiteral("-Z1"), archive});
        unzip.waitForFinished(10000);
        EXPECT_EQ(unzip.exitCode(), 0) << unzip.readAllStandardError().toStdString();
        return QString::fromUtf8(unzip.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    static bool leftovers(const QString &folder)
    {
        // Hidden entries count too, so a staging folder with a leading dot would be noticed. A
        // folder that doesn't exist has no entries and counts as empty.
        return !QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty();
    }

    // A fixed time, so that the tests can spell out the names made from it, as in
    // "20260501-093005".
    const QDateTime stamp{QDate(2026, 5, 1), QTime(9, 30, 5)};
    TempDir dir;
};

// Both places hold a folder, but none named Haltech. That is an empty answer and not an error, and
// the backups folder must not appear as a side effect.
TEST_F(MapsBackup, NothingToBackUpCreatesNothing)
{
    dir.makeDir("Documents/Other");
    dir.makeDir("prefix/drive_c/users/steamuser/Documents/Other");
    EXPECT_EQ(performMapsBackup(locations(), stamp), std::nullopt);
    EXPECT_FALSE(QFileInfo::exists(backups()));
    EXPECT_FALSE(leftovers(dir.filePath("tmp")));
}

TEST_F(MapsBackup, TheArchiveHoldsTheStagingFolderWithOneFolderPerSourceAndALinkedSourceOnce)
{
    dir.writeFile("Documents/Haltech/Maps/base.hmp", "base map");
    dir.writeFile("Documents/Haltech/.hidden", "kept");
    // The second source sits under "My Documents" in the prefix, so that spelling is searched as
    // well. Its folder is also called Haltech and becomes "Haltech-2" in the archive.
    dir.writeFile("prefix/drive_c/users/steamuser/My Documents/Haltech/tuned.hmp", "tuned");
    dir.makeDir("Documents/Haltech/Logs");
    ASSERT_TRUE(QFile::link(QStringLiteral("../Maps/base.hmp"), dir.filePath("Documents/Haltech/Logs/link.hmp")));
    // A workspace user whose Documents is the user's own, as Wine links it.
    dir.makeDir("prefix/drive_c/users/linked");
    // Through this link the first source is reachable by a second path. It must be recognised as
    // the same folder, or the archive would hold the base map twice.
    ASSERT_TRUE(QFile::link(dir.filePath("Documents"), dir.filePath("prefix/drive_c/users/linked/Documents")));

    const std::optional<QString> archive = performMapsBackup(locations(), stamp);
    ASSERT_TRUE(archive);
    EXPECT_EQ(*archive, backups() + QStringLiteral("/Haltech-Maps-20260501-093005.zip"));
    const QString top = QStringLiteral("Orvane-MapsBackup-20260501-093005/");
    // The whole list is compared, in order: folders have entries of their own, the hidden file is
    // kept, and no third Haltech folder comes from the linked user.
    EXPECT_EQ(listed(*archive), (QStringList{top,
                                             top + "Haltech/",
                                             top + "Haltech/.hidden",
                                             top + "Haltech/Logs/",
                                             top + "Haltech/Logs/link.hmp",
                                             top + "Haltech/Maps/",
                                             top + "Haltech/Maps/base.hmp",
                                             top + "Haltech-2/",
                                             top + "Haltech-2/tuned.hmp"}));
    // The link is kept as a link, not as a second copy of its target.
    QProcess zipinfo;
    zipinfo.start(QStringLiteral("zipinfo"), {*archive, top + "Haltech/Logs/link.hmp"});
    zipinfo.waitForFinished(10000);
    // zipinfo starts an entry's line with its type as `ls -l` does: "l" for a symbolic link, "-"
    // for a plain file.
    EXPECT_TRUE(zipinfo.readAllStandardOutput().startsWith('l'));
    EXPECT_FALSE(leftovers(dir.filePath("tmp"))) << "the staging folder never survives";
    // Hidden files are listed too, so a partial archive left under a dotted name would fail the
    // check.
    EXPECT_EQ(QDir(backups()).entryList(QDir::Files | QDir::Hidden), QStringList{"Haltech-Maps-20260501-093005.zip"});
}

TEST_F(MapsBackup, AFailedBackupLeavesNoArchiveAndNoStaging)
{
    dir.writeFile("Documents/Haltech/base.hmp", "base map");
    // The final name is taken by a folder, so the finished archive cannot be
    // put there: the archiver's failure, with the system's reason.
    dir.writeFile("Documents/Orvane Backups/Haltech-Maps-20260501-093005.zip/keep", "x");
    // Caught by hand and not with EXPECT_THROW, because the error's domain and cause are checked
    // as well.
    try {
        performMapsBackup(locations(), stamp);
        ADD_FAILURE() << "the backup cannot succeed";
    } catch (const MapsBackupError &error) {
        EXPECT_EQ(error.domain(), MapsBackupError::kDomain);
        EXPECT_TRUE(error.cause().contains(QStringLiteral("Is a directory"))) << error.logDescription().toStdString();
    }
    // The one entry is the folder that was in the way. A finished archive left beside it under
    // another name would show up here.
    EXPECT_EQ(QDir(backups()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"Haltech-Maps-20260501-093005.zip"});
    // The obstacle itself must survive: a failed backup may not clear what stands at its final
    // name.
    EXPECT_TRUE(QFileInfo(backups() + "/Haltech-Maps-20260501-093005.zip").isDir());
    EXPECT_FALSE(leftovers(dir.filePath("tmp")));
}

// A disk with no room left, where the backups go or where the sources are
// staged: the backup fails with the disk's reason, an earlier backup stays,
// and neither a partial archive nor a staged copy is left.
TEST_F(MapsBackup, OnAFullDiskTheBackupFailsAndLeavesTheEarlierOneAlone)
{
    ORVANE_RUN_INSIDE_PRIVATE_MOUNTS();
    // Each round puts just one side on the small disk, the backups first and the staging folder
    // second, so that the failure comes from a different step each time.
    for (const bool backupsOnTheDisk : {true, false}) {
        SCOPED_TRACE(backupsOnTheDisk ? "the backups folder is full" : "the temporary folder is full");
        testsupport::SmallDisk disk;
        const QString documents = backupsOnTheDisk ? disk.filePath("Documents") : dir.filePath("Documents");
        const QString temporary = backupsOnTheDisk ? dir.makeDir("tmp") : disk.filePath("tmp");
        QDir().mkpath(temporary);
        TempDir::writeFileAt(documents + "/Haltech/Maps/base.hmp", QByteArray(20000, 'm'));
        const QString earlier = documents + "/Orvane Backups/Haltech-Maps-20260430-080000.zip";
        TempDir::writeFileAt(earlier, "an earlier backup");
        // Filled only after the map and the earlier backup are written, since both may have to fit
        // on this disk first.
        disk.fill();

        try {
            performMapsBackup({documents, dir.filePath("prefix"), temporary}, stamp);
            ADD_FAILURE() << "the backup reported success on a full disk";
        } catch (const OrvaneError &error) {
            // This is the system's own text for ENOSPC; finding it shows that the cause reached
            // the error and wasn't replaced by a general message.
            EXPECT_TRUE(error.logDescription().contains(QStringLiteral("No space left on device")))
                << error.logDescription().toStdString();
        }
        EXPECT_EQ(TempDir::readFile(earlier), QByteArray("an earlier backup"));
        // Only the earlier archive may be listed; hidden files are included, so a partial one
        // can't go unseen.
        EXPECT_EQ(QDir(documents + "/Orvane Backups").entryList(QDir::Files | QDir::Hidden),
                  QStringList{"Haltech-Maps-20260430-080000.zip"});
        EXPECT_FALSE(leftovers(temporary));
        // The second round's Documents lie in the fixture's folder and not on the small disk, so
        // they are removed here explicitly.
        QDir(documents).removeRecursively();
    }
}

// The three runs build on one another in the same folder: no maps yet, then a map to save, then a
// backups folder that can't be made.
TEST_F(MapsBackup, TheOutcomeWordsEachResultAndLogsAFailure)
{
    auto log = std::make_shared<LogStore>(dir.filePath("logs"));
    dir.makeDir("Documents");
    MapsBackupOutcome outcome = testsupport::runTask(runMapsBackup(locations(), log));
    EXPECT_EQ(outcome, (MapsBackupOutcome{std::nullopt,
                                          "No Haltech maps folder was found in Documents. If you saved maps somewhere "
                                          "else, copy them yourself before reinstalling.",
                                          MaintenanceNoticeKind::warning}));

    dir.writeFile("Documents/Haltech/base.hmp", "base map");
    outcome = testsupport::runTask(runMapsBackup(locations(), log));
    ASSERT_TRUE(outcome.archive);
    // runMapsBackup() takes no time stamp, so the archive's name can't be foretold and only its
    // existence is checked.
    EXPECT_TRUE(QFileInfo(*outcome.archive).isFile());
    EXPECT_EQ(outcome.message, QStringLiteral("Maps backed up to Documents \u203A Orvane Backups."));
    EXPECT_EQ(outcome.kind, MaintenanceNoticeKind::info);

    // A file where the backups folder belongs.
    QDir(backups()).removeRecursively();
    // The earlier run created a real folder under this name, which is why it is removed before a
    // file can take its place.
    dir.writeFile("Documents/Orvane Backups", "in the way");
    outcome = testsupport::runTask(runMapsBackup(locations(), log));
    EXPECT_EQ(outcome, (MapsBackupOutcome{std::nullopt,
                                          "Couldn't back up your maps. Copy your Haltech folder from Documents "
                                          "yourself before reinstalling.",
                                          MaintenanceNoticeKind::error}));
    // The message for the user leaves out the reason; the log has to carry it. The "] " is the end
    // of the line's time stamp, so the text is known to start the entry.
    EXPECT_TRUE(TempDir::readFile(dir.filePath("logs/app.log")).contains("] Maps backup failed: Could not"));
}

// ---- the move to the applications folder ------------------------------------

TEST(AppLocation, OnlyRemovableMediaAndImageMountsNeedAMove)
{
    struct Case {
        const char *path;
        bool needsMove;
    };
    // The pairs with ".." show that the path is resolved before it is judged:
    // "/media/../home/alice/Applications/Orvane" is really under /home and stays,
    // "/opt/../media/usb/Orvane" is really under /media and needs the move. A folder merely named
    // "media" further down doesn't count.
    const Case cases[] = {
        {"/media/usb/Orvane", true},
        {"/run/media/alice/USB/Orvane", true},
        {"/tmp/.mount_OrvaneXyZ/usr", true},
        {"/media/../home/alice/Applications/Orvane", false},
        {"/home/alice/media/Orvane", false},
        {"/home/alice/Applications/Orvane", false},
        {"/usr", false},
        {"/opt/../media/usb/Orvane", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(AppLocationChecker::needsMoveToApplications(QString::fromUtf8(c.path)), c.needsMove) << c.path;
    EXPECT_EQ(AppLocationChecker::applicationsDirectory("/home/alice"), QStringLiteral("/home/alice/Applications"));
}

namespace {

QString trashFolder()
{
    // The desktop's trash under the user's data folder. A test that moves a copy there leaves it
    // there, so the tests that expect an empty trash need a data folder of their own.
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Trash/files");
}

QStringList entriesOf(const QString &folder)
{
    // A folder that doesn't exist gives an empty list, so a trash that was never created passes as
    // empty. System entries are included so that broken links are listed too.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Whether a move script started for `source` still runs (before it starts
// the copied program, its command line names its label and the source).
bool moveScriptRuns(const QString &source)
{
    const QByteArray label = "orvane-move";
    const QByteArray path = QFile::encodeName(source);
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile file(QStringLiteral("/proc/") + pid + QStringLiteral("/cmdline"));
        // A process may end between the listing and this open; it is then simply skipped.
        if (!file.open(QIODevice::ReadOnly))
            continue;
        // The kernel separates the arguments with zero bytes. Whole arguments are compared, so a
        // longer path that merely contains the source doesn't match, and the label and the source
        // must occur in the same process.
        const QList<QByteArray> arguments = file.readAll().split('\0');
        if (arguments.contains(label) && arguments.contains(path))
            return true;
    }
    return false;
}

// A copy of the program at `folder` whose program says which copy it is.
void writeCopy(const QString &folder, const QByteArray &which)
{
    const QString program = folder + QStringLiteral("/bin/Orvane");
    TempDir::writeFileAt(program, "#!/bin/sh\necho " + which + " > \"$ORVANE_TEST_STARTED\"\n");
    // The file is written without regard to its mode, so the execute bit is set here; without it
    // neither the script nor startCopy() could run the program.
    ASSERT_EQ(::chmod(QFile::encodeName(program).constData(), 0755), 0);
    TempDir::writeFileAt(folder + QStringLiteral("/share/data"), which);
}

// Runs the copy's program as a user would start it; answers what it said.
QByteArray startCopy(const QString &folder, const QString &marker)
{
    // An answer from an earlier start must not be taken for this one's.
    QFile::remove(marker);
    QProcess program;
    program.start(folder + QStringLiteral("/bin/Orvane"), {});
    // A program that doesn't start or takes over 10 s gives an empty answer, which matches neither
    // copy's name. The caller must have set ORVANE_TEST_STARTED, which the program inherits.
    if (!program.waitForFinished(10000))
        return {};
    return TempDir::readFile(marker).trimmed();
}

} // namespace

TEST(AppLocation, TheMoveWaitsForTheOldProcessThenCopiesAndStartsTheCopyWhateverThePathsHold)
{
    TempDir dir;
    // A relative "touch PWNED" would create its file in the current folder. Making that the test's
    // own folder puts it where the search at the end looks.
    QDir::setCurrent(dir.path());
    // Quotes, command substitutions, a separator and line breaks: each would
    // run something if a path were ever spliced into the script's text.
    const QString hostile = QStringLiteral("Or'v\"ane $(touch PWNED) `touch PWNED`; touch PWNED\n");
    // The name holds no slash, so it stays one folder name, and it ends in a line break, which
    // command substitution in a shell would strip.
    const QString source = dir.makeDir(QStringLiteral("media/") + hostile);
    const QString marker = dir.filePath("started");
    // The program writes its working folder to the marker, which tells both that it was started
    // and where.
    dir.writeExecutable(QStringLiteral("media/") + hostile + QStringLiteral("/bin/Orvane"),
                        "#!/bin/sh\npwd > \"$ORVANE_TEST_STARTED\"\n");
    dir.writeFile(QStringLiteral("media/") + hostile + QStringLiteral("/share/data"), "payload");
    const QString applications = dir.filePath(QStringLiteral("Apps $(touch PWNED)\n'"));
    const QString destination = applications + QLatin1Char('/') + hostile;
    // An older copy already stands at the destination; its "old" file shows later whether the
    // folder was replaced or merely written over.
    dir.writeFile(QStringLiteral("Apps $(touch PWNED)\n'/") + hostile + QStringLiteral("/old"), "old copy");
    qputenv("ORVANE_TEST_STARTED", marker.toUtf8());

    QProcess oldProgram;
    // Stands in for the program that is quitting. Two seconds leave room for the check after 300
    // ms that nothing has moved yet.
    oldProgram.start(QStringLiteral("sleep"), {QStringLiteral("2")});
    ASSERT_TRUE(oldProgram.waitForStarted());
    AppLocationChecker::moveToApplicationsAndRelaunch(source, applications, source + QStringLiteral("/bin/Orvane"),
                                                      pid_t(oldProgram.processId()));

    // Nothing moves while the old process runs: the old copy stays in place.
    testsupport::turnEventLoop(300);
    EXPECT_EQ(TempDir::readFile(destination + "/old"), QByteArray("old copy"));
    EXPECT_EQ(entriesOf(trashFolder()), QStringList{});

    // This also reaps the child. Until then an ended process stays in the process table as a
    // zombie and its pid still exists.
    ASSERT_TRUE(oldProgram.waitForFinished(5000));
    ASSERT_TRUE(testsupport::waitUntil([&] { return QFileInfo::exists(marker); }, 10000)) << "the copied program never started";
    EXPECT_EQ(TempDir::readFile(destination + "/share/data"), QByteArray("payload"));
    EXPECT_FALSE(QFileInfo::exists(destination + "/old"));
    EXPECT_TRUE(QFileInfo(source + "/bin/Orvane").isFile()) << "the original stays where it was";
    // Only the line feed that pwd adds is cut. The folder's own name ends in one too, so trimming
    // all white space would spoil the comparison.
    EXPECT_EQ(QString::fromUtf8(TempDir::readFile(marker)).chopped(1), destination);
    EXPECT_EQ(entriesOf(applications), QStringList{hostile}) << "neither the staging copy nor the old one is left";

    // The old copy went to the trash only now, under its name and the date.
    const QStringList trashed = entriesOf(trashFolder());
    ASSERT_EQ(trashed.size(), 1);
    // The name is full of characters with a meaning in a pattern, so it is escaped. A plain
    // "Orvane" would become something like "Orvane 20260501-093005".
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^") + QRegularExpression::escape(hostile) +
                                   QStringLiteral(" \\d{8}-\\d{6}$"))
                    .match(trashed[0])
                    .hasMatch())
        << trashed[0].toStdString();
    EXPECT_EQ(TempDir::readFile(trashFolder() + QLatin1Char('/') + trashed[0] + "/old"), QByteArray("old copy"));

    // Walks the whole test folder with hidden entries, since a command run from a path could have
    // left its file at any depth; the temporary folder is checked separately below.
    QDirIterator everything(dir.path(), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                            QDirIterator::Subdirectories);
    while (everything.hasNext())
        EXPECT_NE(QFileInfo(everything.next()).fileName(), QStringLiteral("PWNED"));
    EXPECT_FALSE(QFileInfo::exists(QDir::temp().filePath("PWNED")));
    qunsetenv("ORVANE_TEST_STARTED");
}

// The user refused the quit (or it never came): the script gives up after
// its wait and the installed copy goes on as it was.
TEST(AppLocation, ARefusedQuitLeavesTheInstalledCopyAsItWas)
{
    TempDir dir;
    const QString source = dir.filePath("media/Orvane");
    const QString installed = dir.filePath("Applications/Orvane");
    writeCopy(source, "new");
    writeCopy(installed, "old");
    const QString marker = dir.filePath("started");
    qputenv("ORVANE_TEST_STARTED", marker.toUtf8());

    QProcess stillRunning;
    // Sleeps far longer than the script is given, so the script can end only by giving up.
    stillRunning.start(QStringLiteral("sleep"), {QStringLiteral("60")});
    ASSERT_TRUE(stillRunning.waitForStarted());
    // The final argument shortens the script's wait so that it gives up well within the 20 s
    // allowed below.
    AppLocationChecker::moveToApplicationsAndRelaunch(source, dir.filePath("Applications"),
                                                      source + QStringLiteral("/bin/Orvane"),
                                                      pid_t(stillRunning.processId()), 5);
    ASSERT_TRUE(testsupport::waitUntil([&] { return !moveScriptRuns(source); }, 20000)) << "the script never gave up";
    // Killed only after the script is gone: ending the process sooner would look like the awaited
    // quit and let the move go ahead.
    stillRunning.kill();
    stillRunning.waitForFinished(5000);

    // Has to come before startCopy(), which makes the installed program write this very marker.
    EXPECT_FALSE(QFileInfo::exists(marker)) << "no copy was started";
    // Nothing else may lie beside the installed copy, such as a staging folder from a move that
    // had begun too early.
    EXPECT_EQ(entriesOf(dir.filePath("Applications")), QStringList{QStringLiteral("Orvane")});
    EXPECT_EQ(TempDir::readFile(installed + "/share/data"), QByteArray("old"));
    EXPECT_EQ(startCopy(installed, marker), QByteArray("old"));
    EXPECT_EQ(entriesOf(trashFolder()), QStringList{});
    qunsetenv("ORVANE_TEST_STARTED");
}

// A copy that the disk cannot take stops the move before anything of the
// installed copy is touched.
TEST(AppLocation, AFailedCopyLeavesTheInstalledCopyUsable)
{
    ORVANE_RUN_INSIDE_PRIVATE_MOUNTS();
    TempDir dir;
    const QString source = dir.filePath("media/Orvane");
    writeCopy(source, "new");
    // More than the disk that holds the applications folder can take.
    dir.writeFile(QStringLiteral("media/Orvane/share/engine.bin"), QByteArray(1 << 20, 'e'));
    // Only the applications folder is on this disk. The source with its 1 MiB file stays in the
    // ordinary temporary folder, so it is the copying that runs out of room.
    testsupport::SmallDisk disk;
    const QString applications = disk.filePath(QStringLiteral("Applications"));
    const QString installed = applications + QStringLiteral("/Orvane");
    writeCopy(installed, "old");
    const QString marker = dir.filePath("started");
    qputenv("ORVANE_TEST_STARTED", marker.toUtf8());

    QProcess ended;
    ended.start(QStringLiteral("true"), {});
    ASSERT_TRUE(ended.waitForStarted());
    // Read before the wait, because QProcess reports 0 once the process has finished.
    const pid_t endedPid = pid_t(ended.processId());
    ASSERT_TRUE(ended.waitForFinished(5000));
    // The process has already ended, so the script has nothing to wait for and goes on to the copy
    // that can't fit.
    AppLocationChecker::moveToApplicationsAndRelaunch(source, applications, source + QStringLiteral("/bin/Orvane"),
                                                      endedPid);
    ASSERT_TRUE(testsupport::waitUntil([&] { return !moveScriptRuns(source); }, 20000)) << "the script never ended";

    EXPECT_FALSE(QFileInfo::exists(marker)) << "no copy was started";
    EXPECT_EQ(entriesOf(applications), QStringList{QStringLiteral("Orvane")}) << "the staging copy is gone";
    EXPECT_EQ(TempDir::readFile(installed + "/share/data"), QByteArray("old"));
    // Starting it shows that the old copy is still whole and executable, which the data file alone
    // wouldn't prove.
    EXPECT_EQ(startCopy(installed, marker), QByteArray("old")) << "the installed program still runs";
    EXPECT_EQ(entriesOf(trashFolder()), QStringList{});
    qunsetenv("ORVANE_TEST_STARTED");
}

TEST(AppLocation, AProgramOutsideTheFolderIsRefusedBeforeAnythingMoves)
{
    TempDir dir;
    const QString source = dir.makeDir("media/Orvane");
    dir.writeFile("Apps/Orvane/old", "old copy");
    // The program lies outside the source folder, so the copy wouldn't contain it and there would
    // be nothing to start there. The call itself throws, so the caller learns of it before
    // quitting.
    EXPECT_THROW(AppLocationChecker::moveToApplicationsAndRelaunch(source, dir.filePath("Apps"), "/usr/bin/true"),
                 FileSystemError);
    EXPECT_TRUE(QFileInfo::exists(dir.filePath("Apps/Orvane/old")));
}

// ---- reveals and completion notices ------------------------------------

TEST(MaintenanceReveals, OpenTheLogsTheWorkspaceFolderAndTheLastBackup)
{
    TempDir dir;
    const EngineConfig config(EngineConfig::fieldsUnder(dir.path()));
    FakeFileRevealer revealer;

    // The logs folder has to exist after this call, as the next check demands, since a file
    // manager can't open a missing one.
    Maintenance::showLogsInFinder(config, revealer);
    EXPECT_TRUE(QFileInfo(config.logsDirectory()).isDir());
    // Without the application-support folder the logs folder stands in.
    QDir(config.appSupportDirectory()).removeRecursively();
    Maintenance::revealWorkspaceInFinder(config, revealer);
    QDir().mkpath(config.appSupportDirectory());
    Maintenance::revealWorkspaceInFinder(config, revealer);
    // Without a backup nothing is asked of the revealer: the five calls leave four requests. The
    // two that open the logs come from showLogsInFinder() and from the reveal made while the
    // workspace folder was missing.
    Maintenance::revealLastMapsBackup(std::nullopt, revealer);
    Maintenance::revealLastMapsBackup(QStringLiteral("/b/Haltech-Maps-1.zip"), revealer);
    EXPECT_EQ(revealer.requests, (QStringList{"open " + config.logsDirectory(), "open " + config.logsDirectory(),
                                              "open " + config.appSupportDirectory(),
                                              "reveal /b/Haltech-Maps-1.zip"}));
}

// The fake desktop records its calls in order, which is what shows that the progress bar is
// cleared before the notice is posted.
TEST(CompletionNotices, PermissionOnceAndTheFinishedNoticeAfterTheBarIsGone)
{
    auto desktop = std::make_shared<FakeDesktopNotifications>();
    CompletionNotifier notifier(desktop, QStringLiteral("org.orvane.Orvane"));
    notifier.requestPermissionIfNeeded();
    notifier.requestPermissionIfNeeded();
    EXPECT_EQ(desktop->permissionRequests, 1);
    EXPECT_TRUE(notifier.hasRequestedNotificationAuth());

    notifier.updateDockProgress(0.4);
    notifier.notifySetupCompleted();
    // The second "progress" is the bar being taken away: it carries no value, as the list of
    // fractions below shows, and it comes before the icon asks for attention.
    EXPECT_EQ(desktop->calls, (QStringList{"permission", "progress", "progress", "attention", "post"}));
    EXPECT_EQ(desktop->progress, (std::vector<std::optional<double>>{0.4, std::nullopt}));
    EXPECT_EQ(desktop->posted, (std::vector<FakeDesktopNotifications::Posted>{
                                   {"org.orvane.Orvane.setup-ready", "Setup finished",
                                    "Haltech NSP is installed. Open Orvane to start it."}}));

    // Without a bar the finished notice touches the icon no more.
    desktop->calls.clear();
    // The first notice already removed the bar, so this one must not send another empty progress;
    // only the attention request and the post remain.
    notifier.notifySetupCompleted();
    EXPECT_EQ(desktop->calls, (QStringList{"attention", "post"}));
}

} // namespace
