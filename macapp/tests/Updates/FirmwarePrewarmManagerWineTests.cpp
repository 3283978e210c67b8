// The firmware pre-warm with the stand-in NSP under Wine on a display of its
// own, on the real clock with short durations: a library that settles, one
// that stalls, an NSP that ends early with and without the library, a cancel
// during the first sleep, and an NSP that ignores the polite close.
#include "Updates/FirmwarePrewarmManager.h"

#include "Foundation/LogStore.h"
#include "support/FakeSleepInhibitor.h"

#include "UpdatesLogs.h"
#include "UpdatesPrinters.h"
#include "support/RunTask.h"
#include "support/TempDir.h"
#include "support/VirtualDisplay.h"
#include "support/WineWorkspace.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <signal.h>

using testsupport::runTask;

namespace {

using P = FirmwarePrewarmState;

class FirmwarePrewarmOnWine : public ::testing::Test {
protected:
    void SetUp() override
    {
        workspace = std::make_unique<WineWorkspace>();
        display = std::make_unique<VirtualDisplay>();
        // The Wine processes the manager starts take the host's environment.
        qputenv("DISPLAY", display->name().toLatin1());
        const QString folder = workspace->config().nspDirectory();
        // A failed ASSERT here ends SetUp early and skips the test body, but TearDown still runs.
        // That is why TearDown checks the manager and the workspace for null.
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_TRUE(QFile::copy(QStringLiteral(STANDIN_NSP_EXE), folder + QStringLiteral("/NSP.exe")));
        library = workspace->config().nexusProgramDataDirectory();
        BackgroundWorkOptions options;
        // The fixture keeps a share of the inhibitor, so the holds can still be read after the
        // manager has used it.
        options.sleepInhibitor = inhibitor;
        manager = std::make_unique<FirmwarePrewarmManager>(workspace->config(), workspace->logStore(), options);
        // The first NSP wrapper of the run, to check that it is gone at the end.
        QObject::connect(&wrapperWatch, &QTimer::timeout, [this] {
            // Only the first pid seen is kept. The manager's own value is empty again once the run
            // is over, so the pid has to be caught while NSP is up, hence the 10 ms interval.
            if (!wrapper)
                wrapper = manager->nspWrapperPID();
        });
        wrapperWatch.start(10);
    }

    void TearDown() override
    {
        wrapperWatch.stop();
        // A test that left early on an ASSERT may still have a run going, so the run is cancelled
        // before the manager is destroyed. The wineserver is stopped next and the display goes
        // last, so that Wine does not lose its display while it is still shutting down.
        if (manager)
            runTask(manager->cancel());
        manager.reset();
        if (workspace)
            workspace->stopWineserver();
        display.reset();
        qunsetenv("ORVANE_STANDIN_NSP_MODE");
    }

    void useMode(const char *mode) { qputenv("ORVANE_STANDIN_NSP_MODE", mode); }

    // Writes three packages, the given number of definitions and, if asked, both index files. The
    // log lines and states expected below follow from this: nex=3, fwLib=7 for the bytes of
    // "library" and hdefLibNex=5 for "index". A second call rewrites the files that are there and
    // adds the missing ones, so it can also serve as a change in the middle of a run.
    void writeLibrary(bool withIndexFiles, int definitions) const
    {
        ASSERT_TRUE(QDir().mkpath(library + QStringLiteral("/Firmware")));
        ASSERT_TRUE(QDir().mkpath(library + QStringLiteral("/Definitions")));
        for (int i = 0; i < 3; ++i)
            writeFile(QStringLiteral("/Firmware/pkg%1.nex").arg(i), "nex");
        for (int i = 0; i < definitions; ++i)
            writeFile(QStringLiteral("/Definitions/def%1.hdef").arg(i), "hdef");
        if (withIndexFiles) {
            writeFile(QStringLiteral("/Firmware/fwLib"), "library");
            writeFile(QStringLiteral("/Definitions/hdefLibNex"), "index");
        }
    }

    // The folder must exist already. A failed ASSERT leaves this helper only; the calling test
    // goes on and is reported as failed.
    void writeFile(const QString &relative, const QByteArray &contents) const
    {
        QFile file(library + relative);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(contents);
    }

    // Waits for the whole run and returns its final state. The times are in seconds, and the
    // leading false is what the log shows as firstRun=false. The states are appended, so a test
    // with two runs has to clear the list in between.
    FirmwarePrewarmState run(double minRun, double settle, double stall, double maxTotal, double poll)
    {
        return runTask(manager->runPrewarm(false, minRun, settle, stall, maxTotal, poll,
                                           [this](const FirmwarePrewarmState &state) { states.push_back(state); }));
    }

    QString log(const char *name = "prewarm.log") const
    {
        return readWorkspaceLog(*workspace, QString::fromLatin1(name));
    }

    // Every sleep hold the run took was given back.
    void expectSleepHoldReleased() const
    {
        // Both lists must hold exactly one entry, so this fits a test with a single run: one hold
        // taken with the known reason, and the same id released once.
        EXPECT_EQ(inhibitor->reasons(), QStringList{FirmwarePrewarmManager::kSleepReason});
        EXPECT_EQ(inhibitor->released(), std::vector<int>{inhibitor->lastId()});
    }

    // Signal 0 delivers nothing and only asks whether the pid exists. A process that has ended but
    // was not waited for still exists in that sense, so the wrapper must be reaped too. If the
    // watch never caught a pid, this part is skipped.
    void expectNothingLeft() const
    {
        EXPECT_FALSE(manager->nspWrapperPID().has_value());
        if (wrapper) {
            EXPECT_NE(::kill(*wrapper, 0), 0) << "the NSP wrapper is still there";
        }
    }

    std::shared_ptr<FakeSleepInhibitor> inhibitor = std::make_shared<FakeSleepInhibitor>();
    std::unique_ptr<WineWorkspace> workspace;
    std::unique_ptr<VirtualDisplay> display;
    std::unique_ptr<FirmwarePrewarmManager> manager;
    QString library;
    std::vector<FirmwarePrewarmState> states;
    QTimer wrapperWatch;
    std::optional<qint32> wrapper;
};

TEST_F(FirmwarePrewarmOnWine, CompleteQuietLibrarySettlesAndNSPClosesPolitely)
{
    useMode("window");
    writeLibrary(true, 4);
    // The library is complete and quiet from the start, so the 1 s settle time is over before the
    // 3 s minimum run, and the minimum decides when the run ends.
    const FirmwarePrewarmState result = run(3, 1, 60, 120, 0.5);
    ASSERT_TRUE(result.is<P::Completed>()) << debugText(result).toStdString();
    EXPECT_EQ(result.as<P::Completed>()->hdefCount, 4);
    EXPECT_GE(result.as<P::Completed>()->elapsedSeconds, 3);
    ASSERT_GE(states.size(), 2u);
    // The first report comes before any waiting: not a first run, 4 definitions, 3 packages, index
    // files present, 0 seconds elapsed.
    EXPECT_EQ(states.front(), (P::Running{false, 4, 3, true, 0}));
    EXPECT_EQ(states.back(), result);
    // The first and last states are checked above; whatever lies between them must still be a
    // running state. Writing i + 1 on the left keeps the unsigned size from wrapping.
    for (size_t i = 1; i + 1 < states.size(); ++i)
        EXPECT_TRUE(states[i].is<P::Running>());

    const QString text = log();
    EXPECT_TRUE(text.contains(QStringLiteral("=== Starting firmware pre-warm (firstRun=false, nex=3, hdef=4, fwLib=7, "
                                             "hdefLibNex=5) ===")));
    EXPECT_TRUE(text.contains(QStringLiteral("Launched minimised NSP for pre-warm pid=")));
    EXPECT_TRUE(text.contains(QStringLiteral("s (hdefs=4, fwLib=7, hdefLibNex=5); closing NSP gracefully.")));
    EXPECT_TRUE(text.contains(QStringLiteral("taskkill /im NSP.exe")));
    EXPECT_FALSE(text.contains(QStringLiteral("NSP did not exit after WM_CLOSE")));
    // The count never changed: no progress line.
    EXPECT_FALSE(text.contains(QStringLiteral("Pre-warm progress")));
    expectSleepHoldReleased();
    expectNothingLeft();
}

TEST_F(FirmwarePrewarmOnWine, LibraryWithoutIndexFilesStallsAndSaysWhy)
{
    useMode("window");
    // This second write counts as progress and restarts the quiet time, so the 3 s stall time runs
    // from the first poll that sees the two definitions and not from the start.
    writeLibrary(false, 0);
    // Definitions appear once during the run, then nothing more.
    QTimer::singleShot(1500, [this] { writeLibrary(false, 2); });
    // The minimum run and the settle time of 1 s each pass early, but without index files the
    // library cannot settle, which leaves the stall rule to end the run.
    const FirmwarePrewarmState result = run(1, 1, 3, 120, 0.5);
    // The reason gives whole minutes, so the 3 s stall time reads as 0 minutes. The numbers before
    // it are 2 definitions and 3 packages.
    EXPECT_EQ(result, (P::Stalled{2, 3, QStringLiteral("No firmware library progress for 0 minutes.")}));
    EXPECT_EQ(states.back(), result);
    EXPECT_TRUE(log().contains(QStringLiteral("Pre-warm progress t=")));
    EXPECT_TRUE(log().contains(QStringLiteral("STALL DETECTED at t=")));
    EXPECT_TRUE(log(("app.log")).contains(
        QStringLiteral("Firmware pre-warm stalled: No firmware library progress for 0 minutes. (hdefs=2)")));
    expectSleepHoldReleased();
}

TEST_F(FirmwarePrewarmOnWine, NSPEndingEarlyCompletesOnlyWithTheIndexFiles)
{
    // The stand-in's default: one line of output, then exit 0.
    FirmwarePrewarmState result = run(1, 1, 60, 120, 0.5);
    EXPECT_EQ(result, (P::Failed{QStringLiteral("NSP exited before firmware indexing finished (code 0).")}));
    EXPECT_TRUE(log().contains(QStringLiteral("Pre-warm NSP exited early (code=0) at t=")));
    // NSP had already gone by itself, so there was nothing to close.
    EXPECT_FALSE(log().contains(QStringLiteral("taskkill")));

    // Now the index files are there before NSP exits, and the same early exit counts as a
    // completed run.
    writeLibrary(true, 6);
    states.clear();
    result = run(1, 1, 60, 120, 0.5);
    ASSERT_TRUE(result.is<P::Completed>()) << debugText(result).toStdString();
    EXPECT_EQ(result.as<P::Completed>()->hdefCount, 6);
    EXPECT_EQ(states.back(), result);
    EXPECT_FALSE(manager->isRunning());
}

TEST_F(FirmwarePrewarmOnWine, CancelDuringTheFirstSleepClosesNSPAndEndsIdle)
{
    useMode("window");
    writeLibrary(false, 0);
    // Long enough for NSP's window to be up, well inside the first sleep.
    QTimer::singleShot(4000, [this] { runTask(manager->cancel()); });
    const FirmwarePrewarmState result = run(1, 1, 60, 120, 60);
    EXPECT_EQ(result, P::Idle{});
    // No poll took place, so nothing is reported between the first running state and the idle one.
    EXPECT_EQ(states, (std::vector<FirmwarePrewarmState>{P::Running{false, 0, 3, false, 0}, P::Idle{}}));
    const QString text = log();
    EXPECT_TRUE(text.contains(QStringLiteral("Firmware pre-warm cancelled.")));
    EXPECT_TRUE(text.contains(QStringLiteral("taskkill /im NSP.exe")));
    // Makes sure the watch did catch a pid; otherwise expectNothingLeft() would skip its check of
    // the process.
    ASSERT_TRUE(wrapper.has_value());
    expectSleepHoldReleased();
    expectNothingLeft();

    // A second cancel with nothing running runs no command.
    const qsizetype before = log().size();
    runTask(manager->cancel());
    EXPECT_EQ(log().size(), before);
}

TEST_F(FirmwarePrewarmOnWine, NSPIgnoringThePoliteCloseIsForcedAndNothingStays)
{
    useMode("ignore-close");
    writeLibrary(false, 0);
    const FirmwarePrewarmState result = run(1, 1, 4, 120, 0.5);
    // The result comes from the stall that ended the run. Having to force NSP closed afterwards
    // does not turn it into another state.
    EXPECT_TRUE(result.is<P::Stalled>()) << debugText(result).toStdString();
    const QString text = log();
    EXPECT_TRUE(text.contains(QStringLiteral("NSP did not exit after WM_CLOSE; sending taskkill /f /im NSP.exe.")));
    EXPECT_TRUE(text.contains(QStringLiteral("taskkill /f /im NSP.exe")));
    expectSleepHoldReleased();
    expectNothingLeft();
}

// The workspace's wineserver process, found by the prefix in its environment.
std::optional<qint32> wineserverOf(const QString &prefix)
{
    // The environment holds NAME=value entries in the file system's encoding, so the wanted entry
    // is built as bytes in the same form.
    const QByteArray wanted = "WINEPREFIX=" + QFile::encodeName(prefix);
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool isPid = false;
        const qint32 pid = entry.toInt(&isPid);
        // Entries of /proc that are not numbers, such as "self", are not processes by pid.
        if (!isPid)
            continue;
        QFile command(QStringLiteral("/proc/%1/comm").arg(pid));
        // The name in comm ends with a line feed, so it is compared by its beginning. A process
        // that ends between the listing and this open simply fails to open and is passed over.
        if (!command.open(QIODevice::ReadOnly) || !command.readAll().startsWith("wineserver"))
            continue;
        QFile environment(QStringLiteral("/proc/%1/environ").arg(pid));
        // The entries are separated by NUL bytes. Comparing whole entries keeps a prefix such as
        // /tmp/a from matching the server of /tmp/ab.
        if (environment.open(QIODevice::ReadOnly) && environment.readAll().split('\0').contains(wanted))
            return pid;
    }
    return std::nullopt;
}

// Even the forced close fails while the workspace's server stands still
// (stopped by the test once the polite close has failed): the wrapper is
// ended and the wineserver reset, and nothing is left running.
TEST_F(FirmwarePrewarmOnWine, NSPSurvivingTheForcedCloseEndsInAWineserverReset)
{
    useMode("ignore-close");
    writeLibrary(false, 0);
    std::optional<qint32> server;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        const QString text = log();
        // Stops the server once, in the short time between the failed polite close and the end of
        // the forced one; hence the 5 ms interval. If the server is not found on one tick, the
        // optional stays empty and the next tick tries again.
        if (!server && text.contains(QStringLiteral("NSP did not exit after WM_CLOSE"))) {
            server = wineserverOf(workspace->prefixDirectory());
            if (server)
                ::kill(*server, SIGSTOP);
        }
        // The server has to run again for the reset to reach it. Later ticks repeat the signal,
        // which changes nothing for a process that is already running.
        if (server && text.contains(QStringLiteral("Pre-warm NSP still alive after taskkill /f")))
            ::kill(*server, SIGCONT);
    });
    watch.start(5);
    const FirmwarePrewarmState result = run(1, 1, 2, 120, 0.5);
    watch.stop();
    // Covers a run that ended without logging the last resort. A server left stopped could not
    // answer when TearDown shuts it down. This comes before the ASSERT below, which may leave the
    // test.
    if (server)
        ::kill(*server, SIGCONT);
    ASSERT_TRUE(server.has_value()) << "the workspace's wineserver was not found";
    EXPECT_TRUE(result.is<P::Stalled>()) << debugText(result).toStdString();
    const QString text = log();
    // The positions prove the order of the steps: forced close, then last resort, then the reset.
    // indexOf gives -1 for a missing text, so the first position is checked against 0 before the
    // others are compared with it.
    const qsizetype forced = text.indexOf(QStringLiteral("NSP did not exit after WM_CLOSE; sending taskkill /f /im NSP.exe."));
    const qsizetype lastResort = text.indexOf(
        QStringLiteral("Pre-warm NSP still alive after taskkill /f; terminating wrapper and resetting wineserver."));
    EXPECT_GE(forced, 0);
    EXPECT_GT(lastResort, forced);
    EXPECT_GT(text.indexOf(QStringLiteral("wineserver -k"), lastResort), lastResort);
    expectSleepHoldReleased();
    expectNothingLeft();
    // A reset server ends once its last process has gone.
    QDeadlineTimer gone(15000);
    while (::kill(*server, 0) == 0 && !gone.hasExpired())
        QThread::msleep(50);
    EXPECT_NE(::kill(*server, 0), 0) << "the wineserver was not reset";
}

TEST_F(FirmwarePrewarmOnWine, RefusesAWorkspaceWithoutNSP)
{
    // Takes away the copy made in SetUp. The refusal must come before anything is started: the
    // failure is the only state reported, and the log stays empty.
    QFile::remove(workspace->config().nspDirectory() + QStringLiteral("/NSP.exe"));
    const FirmwarePrewarmState result = run(1, 1, 60, 120, 0.5);
    EXPECT_EQ(result, P::Failed{FirmwarePrewarmManager::kNotInstalled});
    EXPECT_EQ(states, std::vector<FirmwarePrewarmState>{result});
    EXPECT_FALSE(manager->isRunning());
    EXPECT_TRUE(log().isEmpty());
}

} // namespace
