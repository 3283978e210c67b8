// The background updater under real Wine: the real keep-alive, the stand-in
// updater service registered in a copied workspace (in its variants), and the
// stand-in updater tool replaying a script. Waits run on a virtual clock
// that jumps to the next sleeper as soon as one waits, so the service's poll
// schedule is seen exactly and the tests do not sit through it.
#include "Updates/BackgroundUpdaterManager.h"

#include "Foundation/LogStore.h"
#include "support/FakeSleepInhibitor.h"

#include "UpdatesLogs.h"
#include "UpdatesPrinters.h"
#include "support/ClockDriver.h"
#include "support/RunTask.h"
#include "support/WaitUntil.h"
#include "support/WineWorkspace.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <signal.h>

using namespace std::chrono_literals;
using testsupport::ClockDriver;
using testsupport::runTask;
using testsupport::waitUntil;

namespace {

using S = HaltechDataState;

// The time comes from the fixture's virtual clock, cut down to whole seconds. In a test that gives
// the manager the system clock, these stamps say nothing about when the manager acted.
struct RecordedEvent {
    BackgroundUpdaterEvent event;
    qint64 atSeconds; // on the virtual clock
};

// A test calls prepare() first, because the config, the manager and the script path exist only
// after it. Next it writes a script if the tool is to run, then drives the manager through runTask
// and compares what recorder() gathered in `events`.
class BackgroundUpdaterOnWine : public ::testing::Test {
protected:
    // `serviceArguments` choose the stand-in service's variant.
    void prepare(const QString &serviceArguments = {}, std::shared_ptr<Clock> managerClock = nullptr)
    {
        workspace = std::make_unique<WineWorkspace>();
        const QString tools = workspace->root() + QStringLiteral("/engine/tools");
        ASSERT_TRUE(QDir().mkpath(tools));
        // The paths are changed to files inside the workspace before the config is built from
        // them, so each test can replace or remove its own tools without touching the test
        // engine's.
        auto fields = workspace->fields();
        fields.keepAliveExecutable = tools + QStringLiteral("/cvn-keepalive.exe");
        fields.updaterCLIExecutable = tools + QStringLiteral("/cvn-updater-cli.exe");
        // QFile::copy refuses to overwrite an existing file, so one already in the workspace has
        // to go before the copy below.
        QFile::remove(fields.keepAliveExecutable);
        ASSERT_TRUE(QFile::copy(
            QDir(qEnvironmentVariable("ORVANE_TEST_ENGINE_DIR")).filePath("tools/cvn-keepalive.exe"),
            fields.keepAliveExecutable));
        ASSERT_TRUE(QFile::copy(QStringLiteral(STANDIN_TOOL_EXE), fields.updaterCLIExecutable));
        scriptPath = tools + QStringLiteral("/cvn-updater-cli.script");
        config = std::make_unique<EngineConfig>(fields);

        QString binpath = WineRunner::windowsPath(QStringLiteral(STANDIN_SERVICE_EXE));
        // The arguments join the executable's path in one command line, separated by a space. With
        // "--never-start" the service is registered as the path followed by that switch; with
        // none, the path stands alone.
        if (!serviceArguments.isEmpty())
            binpath += QLatin1Char(' ') + serviceArguments;
        const ProcessResult created = workspace->createService(WineRunner::kUpdaterServiceName, binpath);
        ASSERT_EQ(created.exitCode, 0) << created.output.toStdString();
        // The registry files carry the service only once the server has gone.
        workspace->stopWineserver();

        BackgroundWorkOptions options;
        // Without a clock of its own the manager shares the virtual one that the driver advances
        // and recorder() reads. The conversion to std::shared_ptr<Clock> gives both branches of
        // the conditional the same type.
        options.clock = managerClock ? managerClock : std::shared_ptr<Clock>(clock);
        options.sleepInhibitor = inhibitor;
        manager = std::make_unique<BackgroundUpdaterManager>(*config, workspace->logStore(), options);
    }

    void TearDown() override
    {
        // prepare() may have given up halfway, so either pointer can be null here. The manager is
        // stopped and destroyed while its config and workspace still exist, and the wineserver
        // goes last.
        if (manager)
            runTask(manager->stopAll(true));
        manager.reset();
        if (workspace)
            workspace->stopWineserver();
    }

    // Each call replaces the whole script, so a test can run the tool several times with different
    // behaviour. It needs the path set by prepare(). Every line, the last one too, ends in a
    // newline.
    void writeScript(const QStringList &lines) const
    {
        QFile file(scriptPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(lines.join(QLatin1Char('\n')).toUtf8() + '\n');
    }

    // The handler holds a pointer to the fixture and must not be called after it is gone. All
    // handlers made here append to the same `events`, so a test that cares about one phase clears
    // the vector first.
    BackgroundUpdaterEventHandler recorder()
    {
        return [this](const BackgroundUpdaterEvent &event) {
            const auto at = std::chrono::duration_cast<std::chrono::seconds>(clock->monotonicNow().time_since_epoch());
            events.push_back({event, at.count()});
        };
    }

    // Leaves out times, service states and flags, so that a whole run can be compared with one
    // expected list, order and number of reports included.
    std::vector<HaltechDataState> dataStates() const
    {
        std::vector<HaltechDataState> states;
        for (const RecordedEvent &recorded : events)
            states.push_back(recorded.event.dataState);
        return states;
    }

    // Reads the log again at each call, which lets a wait poll it for a line that has yet to be
    // written.
    QString log() const { return readWorkspaceLog(*workspace, QStringLiteral("updater.log")); }

    // Signal 0 delivers nothing and only asks whether the process can be signalled. A child that
    // has exited but has not been reaped still counts as existing, so callers wait for this to
    // turn false.
    static bool processExists(qint32 pid) { return ::kill(pid, 0) == 0; }

    // Members are built in this order and destroyed in reverse: the driver refers to the clock and
    // so follows it, and the manager comes after the config it is built from.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ClockDriver driver{*clock};
    std::shared_ptr<FakeSleepInhibitor> inhibitor = std::make_shared<FakeSleepInhibitor>();
    std::unique_ptr<WineWorkspace> workspace;
    std::unique_ptr<EngineConfig> config;
    std::unique_ptr<BackgroundUpdaterManager> manager;
    QString scriptPath;
    std::vector<RecordedEvent> events;
};

// On the real clock, so that the keep-alive's stop is timed for real.
TEST_F(BackgroundUpdaterOnWine, BringUpReportsStartingThenRunningAndStopAllEndsTheKeepAlive)
{
    // A failed ASSERT inside prepare() only leaves prepare(). This wrapper ends the test as well,
    // before it can use a manager that was never made.
    ASSERT_NO_FATAL_FAILURE(prepare({}, Clock::system()));
    ASSERT_TRUE(runTask(manager->ensureKeepAliveAndService(recorder())));
    // Only a lower limit is given, since on the real clock the number of reports depends on how
    // long the service takes to start.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front().event.updaterServiceState, UpdaterServiceState::starting);
    EXPECT_EQ(events.front().event.dataState, S::startingService());
    EXPECT_TRUE(events.front().event.isKeepAliveRunning);
    EXPECT_EQ(events.back().event.updaterServiceState, UpdaterServiceState::running);
    // No check date has been set, so the idle state carries none.
    EXPECT_EQ(events.back().event.dataState, S::idle(std::nullopt));
    EXPECT_TRUE(log().contains(QStringLiteral("Started cvn-keepalive.exe pid=")));

    // A second bring-up finds both up: one report, no new keep-alive.
    const auto keepAlive = manager->keepAlivePID();
    // Cleared so that the count below covers the second bring-up alone.
    events.clear();
    ASSERT_TRUE(runTask(manager->ensureKeepAliveAndService(recorder())));
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(manager->keepAlivePID(), keepAlive);

    // Two missing pids would also have compared equal above, so this makes sure there really was a
    // process to keep and to stop.
    ASSERT_TRUE(keepAlive.has_value());
    QElapsedTimer stopping;
    stopping.start();
    runTask(manager->stopAll(false));
    // It ends by itself once its input closes, well inside the 1.5 s before
    // it would be terminated.
    EXPECT_LT(stopping.elapsed(), 1500);
    EXPECT_FALSE(manager->isKeepAliveActive());
    // The manager already counts the keep-alive as gone, but the process itself may take a moment
    // longer to vanish from the system.
    EXPECT_TRUE(waitUntil([&] { return !processExists(*keepAlive); }, 3000));
    EXPECT_EQ(manager->currentServiceState(), UpdaterServiceState::stopped);
    // Its exit is logged during the stop but not reported.
    waitUntil([&] { return log().contains(QStringLiteral("cvn-keepalive.exe exited with code")); }, 5000);
    // The wait above ignores its own result; if the line never came, it is this check that fails.
    EXPECT_TRUE(log().contains(QStringLiteral("cvn-keepalive.exe exited with code 0")));
    EXPECT_EQ(events.size(), 1u);
}

TEST_F(BackgroundUpdaterOnWine, ServiceThatNeverStartsGetsEightPollsThenFails)
{
    ASSERT_NO_FATAL_FAILURE(prepare(QStringLiteral("--never-start")));
    EXPECT_FALSE(runTask(manager->ensureKeepAliveAndService(recorder())));
    // The keep-alive's 2 s, then a report after each query and its wait:
    // 2, 2, 2, 2, 4, 4, 4, 4 seconds; no ninth query.
    std::vector<qint64> times;
    for (const RecordedEvent &recorded : events)
        times.push_back(recorded.atSeconds);
    // The first report comes at 2 s, once the keep-alive has had its wait. The eight queries then
    // report at 2, 4, 6, 8, 10, 14, 18 and 22 s, and the last wait of 4 s ends in the failure at
    // 26 s: 2 + 4×2 + 4×4 = 26.
    const std::vector<qint64> expected = {2, 2, 4, 6, 8, 10, 14, 18, 22, 26};
    EXPECT_EQ(times, expected);
    ASSERT_EQ(events.size(), 10u);
    // Covers the eight query reports. The bounds leave out the opening report and the final
    // failure, which is checked on its own below.
    for (size_t i = 1; i + 1 < events.size(); ++i) {
        EXPECT_NE(events[i].event.updaterServiceState, UpdaterServiceState::running);
        EXPECT_EQ(events[i].event.dataState, S::startingService());
    }
    EXPECT_EQ(events.back().event.updaterServiceState, UpdaterServiceState::failed);
    EXPECT_EQ(events.back().event.dataState, S::error(BackgroundUpdaterManager::kServiceDidNotStart, std::nullopt));
}

TEST_F(BackgroundUpdaterOnWine, StopAllDuringThePollsEndsTheBringUpWithoutAFailure)
{
    ASSERT_NO_FATAL_FAILURE(prepare(QStringLiteral("--never-start")));
    // An hour-old check makes the state before the bring-up differ from the default, so a state
    // that was merely reset instead of restored would be noticed at the end.
    manager->setLastCheckedDate(clock->wallNow().addSecs(-3600));
    const HaltechDataState before = manager->currentDataState();
    bool stopStarted = false;
    const BackgroundUpdaterEventHandler record = recorder();
    const BackgroundUpdaterEventHandler onEvent = [&](const BackgroundUpdaterEvent &event) {
        // Recorded first, so that events.size() below already counts the current report: the third
        // is the one for the second query.
        record(event);
        // The stop comes in while the bring-up waits after its second poll.
        if (events.size() == 3 && !stopStarted) {
            stopStarted = true;
            // The zero timer puts the stop off to the event loop, so it does not run inside the
            // manager's own call to this handler. With the manager as context, the timer is
            // dropped if the manager goes first.
            QTimer::singleShot(0, manager.get(), [this] { runTask(manager->stopAll(false)); });
        }
    };
    EXPECT_FALSE(runTask(manager->ensureKeepAliveAndService(onEvent)));
    EXPECT_TRUE(stopStarted);
    // The report that triggered the stop is the last one; a cancelled bring-up returns false
    // without telling the handler anything more.
    EXPECT_EQ(events.size(), 3u);
    EXPECT_NE(manager->currentServiceState(), UpdaterServiceState::failed);
    // The service start is not left behind as the data state.
    EXPECT_EQ(manager->currentDataState(), before);
}

TEST_F(BackgroundUpdaterOnWine, SyncTurnsEveryEventIntoItsDataState)
{
    ASSERT_NO_FATAL_FAILURE(prepare());
    // Some lines are there to show that they produce no report: "knock", "status", the text that
    // is not an event, a "checked" with both successes, "aborted", and a "done" with "Aborted"
    // right after an error. The same outcome after a "downloading" state does give a report,
    // namely idle.
    writeScript({
        "err starting the stand-in",
        "out {\"event\":\"knock\",\"ok\":true}",
        "out {\"event\":\"status\",\"state\":\"idle\"}",
        "out not an event",
        "out {\"event\":\"state\",\"state\":\"checking\",\"progress\":5}",
        "out {\"event\":\"state\",\"state\":\"downloading\",\"progress\":10}",
        "out {\"event\":\"progress\",\"state\":\"checking\",\"progress\":20}",
        "out {\"event\":\"progress\",\"state\":\"downloading\",\"progress\":30,\"files_done\":1,\"files_total\":4,"
        "\"category\":\"Firmware\",\"speed_kbps\":512}",
        "out {\"event\":\"state\",\"state\":\"checking\"}",
        "out {\"event\":\"state\",\"state\":\"verifying\"}",
        "out {\"event\":\"progress\",\"state\":\"verifying\"}",
        "out {\"event\":\"checked\",\"software_success\":true,\"support_success\":true}",
        "out {\"event\":\"checked\",\"software_error\":\"sw down\",\"support_error\":\"support down\"}",
        "out {\"event\":\"checked\",\"software_error\":\"sw down\"}",
        "out {\"event\":\"checked\"}",
        "out {\"event\":\"checked\",\"support_success\":true,\"new_support\":true}",
        "out {\"event\":\"busy\"}",
        "out {\"event\":\"aborted\"}",
        "out {\"event\":\"error\",\"stage\":\"Net\",\"message\":\"no route\"}",
        "out {\"event\":\"done\",\"outcome\":\"Aborted\"}",
        "out {\"event\":\"state\",\"state\":\"downloading\"}",
        "out {\"event\":\"done\",\"outcome\":\"aborted\"}",
        "out {\"event\":\"done\",\"outcome\":\"NoUpdate\"}",
        "out {\"event\":\"done\",\"outcome\":\"updatesAvailable\",\"new_software\":true}",
        "out {\"event\":\"done\",\"outcome\":\"completeupdate\",\"new_software\":true}",
        "out {\"event\":\"done\",\"outcome\":\"Exploded\"}",
        "raw {\"event\":\"done\",\"outcome\":\"noupdate\"}",
    });
    // Brings everything up beforehand with no handler, so the bring-up inside the sync finds the
    // service running and adds just one report to the list.
    ASSERT_TRUE(runTask(manager->ensureKeepAliveAndService({})));
    EXPECT_EQ(manager->currentServiceState(), UpdaterServiceState::running);
    runTask(manager->runBackgroundSync(recorder()));

    // Exact comparison of dates works because they come from the virtual clock, which does not
    // move on while the test's own code runs.
    const QDateTime now = clock->wallNow();
    // The bring-up's one report (the service already runs), then the run's.
    const std::vector<HaltechDataState> expected = {
        S::idle(std::nullopt),
        S::checking(0.0),
        S::checking(5.0),
        S::Downloading{10.0, {}, {}, {}, {}},
        S::checking(20.0),
        S::Downloading{30.0, 1, 4, QStringLiteral("Firmware"), 512.0},
        S::checking(std::nullopt),
        S::checking(std::nullopt), // another state is reported unchanged
        S::checking(std::nullopt),
        S::error(QStringLiteral("support down"), std::nullopt),
        S::error(QStringLiteral("sw down"), std::nullopt),
        S::error(QStringLiteral("Could not check Haltech servers."), std::nullopt),
        S::UpdatesAvailable{false, true, now},
        S::DeferredForNSP{std::nullopt},
        S::error(QStringLiteral("no route"), std::nullopt),
        S::Downloading{std::nullopt, {}, {}, {}, {}},
        S::idle(std::nullopt),
        S::upToDate(now),
        S::UpdatesAvailable{true, true, now},
        S::UpdatesAvailable{true, false, now},
        S::error(QStringLiteral("Update failed (Exploded)."), now),
        S::upToDate(now),
    };
    // The checking(0.0) after the first idle comes from the start of the run, before any line of
    // the tool. Outcomes match whatever their case: "NoUpdate" and "noupdate" both end as up to
    // date.
    EXPECT_EQ(dataStates(), expected);
    // Completed checks carry their date; only "completeupdate" downloaded.
    std::vector<std::pair<bool, bool>> completions;
    // The two flags are compared apart from the states, because a date inside a state does not
    // mean a completed check. The "checked" line with new support files and the "Exploded" outcome
    // both put `now` in their state, yet neither sets completedCheckDate.
    for (const RecordedEvent &recorded : events)
        completions.emplace_back(recorded.event.completedCheckDate.has_value(), recorded.event.didDownloadSupportUpdates);
    const std::vector<std::pair<bool, bool>> expectedCompletions = {
        {false, false}, {false, false}, {false, false}, {false, false}, {false, false}, {false, false}, {false, false},
        {false, false}, {false, false}, {false, false}, {false, false}, {false, false}, {false, false},
        {false, false}, {false, false}, {false, false}, {false, false}, {true, false},  {true, false},
        {true, true},   {false, false}, {true, false},
    };
    EXPECT_EQ(completions, expectedCompletions);
    EXPECT_EQ(manager->lastCheckedDate(), now);
    // The two downloads took the sleep hold, a "checking" state and an
    // "aborted" event let it go; a "checking" progress kept it.
    EXPECT_EQ(inhibitor->reasons(),
              QStringList({BackgroundUpdaterManager::kDownloadSleepReason, BackgroundUpdaterManager::kDownloadSleepReason}));
    // The fake's numbers show which hold was let go. Hold 101 spans the reports at 10 and 30, with
    // the "checking" progress at 20 between them; hold 102 belongs to the later "downloading"
    // state.
    EXPECT_EQ(inhibitor->released(), (std::vector<int>{101, 102}));

    const QString text = log();
    EXPECT_TRUE(text.contains(QStringLiteral("RUN cvn-updater-cli.exe sync --watch-stdin")));
    EXPECT_TRUE(text.contains(QStringLiteral("starting the stand-in")));
    // Output that cannot be read as an event does not end the run; it goes to the log behind the
    // "[cli]" mark.
    EXPECT_TRUE(text.contains(QStringLiteral("[cli] not an event")));
    EXPECT_TRUE(text.contains(QStringLiteral("EXIT cvn-updater-cli.exe -> 0")));
    EXPECT_FALSE(manager->isSyncActive());
    EXPECT_FALSE(manager->activeCLIPID().has_value());
}

TEST_F(BackgroundUpdaterOnWine, ToolEndingWithoutItsFinalEventLeavesAnErrorWithItsStatus)
{
    ASSERT_NO_FATAL_FAILURE(prepare());
    ASSERT_TRUE(runTask(manager->ensureKeepAliveAndService({})));
    // Status 0 is in the list on purpose: without a "done" event even a clean exit counts as a
    // failure, and the message carries the status as it was.
    for (const int status : {0, 2, 7}) {
        SCOPED_TRACE(status);
        events.clear();
        writeScript({"out {\"event\":\"state\",\"state\":\"downloading\"}", QStringLiteral("exit %1").arg(status)});
        runTask(manager->runBackgroundSync(recorder()));
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().event.dataState,
                  S::error(QStringLiteral("Updater helper exited with code %1.").arg(status), std::nullopt));
        // Each round's "downloading" takes a hold that the tool's exit has to release. The fake
        // counts over all rounds, so one hold left behind would also show in the later ones.
        EXPECT_TRUE(inhibitor->reasons().size() == int(inhibitor->released().size()));
    }
    // A finished check with status 2 is not a failure.
    events.clear();
    // The "done" event decides the result, so the same exit status that was an error in the loop
    // above changes nothing here.
    writeScript({"out {\"event\":\"done\",\"outcome\":\"noupdate\"}", "exit 2"});
    runTask(manager->runBackgroundSync(recorder()));
    EXPECT_EQ(events.back().event.dataState, S::upToDate(clock->wallNow()));
}

// A reset clears the controller's record of the last check: what the
// workspace's checks found is gone with it, and no later report, nor the end
// of a hold, brings it back.
TEST_F(BackgroundUpdaterOnWine, ARecordClearedByAResetForgetsEarlierResults)
{
    ASSERT_NO_FATAL_FAILURE(prepare());
    writeScript({"out {\"event\":\"done\",\"outcome\":\"noupdate\"}", "exit 0"});
    // No bring-up is needed beforehand, as the sync does its own.
    runTask(manager->runBackgroundSync(recorder()));
    ASSERT_EQ(manager->lastResultState(), S::upToDate(clock->wallNow()));

    // Clearing the date has to clear the stored result too; otherwise lastResultState() would
    // still answer "up to date" from the run above.
    manager->setLastCheckedDate(std::nullopt);
    EXPECT_EQ(manager->currentDataState(), S::idle(std::nullopt));
    EXPECT_EQ(manager->lastResultState(), S::idle(std::nullopt));
    events.clear();
    ASSERT_TRUE(runTask(manager->ensureKeepAliveAndService(recorder())));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().event.dataState, S::idle(std::nullopt));
}

TEST_F(BackgroundUpdaterOnWine, AnsweredAbortReportsTheReasonOnce)
{
    ASSERT_NO_FATAL_FAILURE(prepare());
    writeScript({"out {\"event\":\"state\",\"state\":\"downloading\"}", "await-abort"});
    const QDateTime last = clock->wallNow().addSecs(-100);
    // Gives the manager a known date, which the idle state before the run and the last result
    // after the abort must both carry.
    manager->setLastCheckedDate(last);
    ASSERT_TRUE(runTask(manager->ensureKeepAliveAndService({})));
    bool aborted = false;
    const BackgroundUpdaterEventHandler record = recorder();
    const BackgroundUpdaterEventHandler onEvent = [&](const BackgroundUpdaterEvent &event) {
        record(event);
        // The download report shows that the tool is under way. The flag keeps a further download
        // report from starting a second abort.
        if (event.dataState.is<S::Downloading>() && !aborted) {
            aborted = true;
            QTimer::singleShot(0, manager.get(), [&] {
                // The reason is reported by the abort through the handler given here, while the
                // sync goes on using `onEvent`. Both write to `events`, so a reason reported by
                // each of them would appear twice below.
                runTask(manager->abortActiveSync(S::DeferredForNSP{last}, record));
                EXPECT_FALSE(manager->isSyncActive());
            });
        }
    };
    runTask(manager->runBackgroundSync(onEvent));
    ASSERT_TRUE(aborted);
    EXPECT_EQ(dataStates(), (std::vector<HaltechDataState>{S::idle(last), S::checking(0.0), S::Downloading{},
                                             S::DeferredForNSP{last}}));
    // What leaving the pause goes back to: the last real result, not a
    // made-up "up to date".
    EXPECT_EQ(manager->lastResultState(), S::idle(last));
    // The tool's answer is only logged. It adds no report of its own, which is why the list above
    // ends with the single deferred state.
    EXPECT_TRUE(log().contains(QStringLiteral("[cli] {\"event\":\"aborted\",\"ok\":true}")));
    EXPECT_TRUE(log().contains(QStringLiteral("EXIT cvn-updater-cli.exe -> 0")));
    EXPECT_EQ(inhibitor->released(), std::vector<int>{101});
}

TEST_F(BackgroundUpdaterOnWine, IgnoredAbortEndsInTerminationSoTheRunReturns)
{
    ASSERT_NO_FATAL_FAILURE(prepare());
    // The tool is told to ignore the abort before it reports "checking", since that report is what
    // triggers the abort.
    writeScript({"ignore-abort", "out {\"event\":\"state\",\"state\":\"checking\"}", "await-abort"});
    ASSERT_TRUE(runTask(manager->ensureKeepAliveAndService({})));
    bool aborted = false;
    qint64 abortedAt = 0;
    const BackgroundUpdaterEventHandler record = recorder();
    const BackgroundUpdaterEventHandler onEvent = [&](const BackgroundUpdaterEvent &event) {
        record(event);
        // The run's own opening report is checking(0.0), which is not equal to this value, so the
        // abort waits until the tool itself has spoken.
        if (event.dataState == S::checking(std::nullopt) && !aborted) {
            aborted = true;
            QTimer::singleShot(0, manager.get(), [&] {
                const auto start = clock->monotonicNow();
                // With no reason and no handler the abort itself reports nothing. The time around
                // it is taken on the virtual clock, so the tool's grace period does not hold up
                // the test.
                runTask(manager->abortActiveSync(std::nullopt, {}));
                abortedAt = std::chrono::duration_cast<std::chrono::milliseconds>(clock->monotonicNow() - start).count();
            });
        }
    };
    runTask(manager->runBackgroundSync(onEvent));
    ASSERT_TRUE(aborted);
    // The tool had its 2 s (on the clock) before it was ended.
    EXPECT_GE(abortedAt, 2000);
    EXPECT_FALSE(manager->activeCLIPID().has_value());
    // The status is left open, because a tool that was ended from outside has no exit code worth
    // fixing here.
    EXPECT_TRUE(log().contains(QStringLiteral("EXIT cvn-updater-cli.exe -> ")));
}

TEST_F(BackgroundUpdaterOnWine, KeepAliveDyingOnItsOwnIsReportedAndReplacedAtTheNextBringUp)
{
    ASSERT_NO_FATAL_FAILURE(prepare());
    // The manager goes on using the handler after the bring-up has returned: the death of the
    // keep-alive further down is reported through it, with no task running.
    const BackgroundUpdaterEventHandler onEvent = recorder();
    ASSERT_TRUE(runTask(manager->ensureKeepAliveAndService(onEvent)));
    const auto first = manager->keepAlivePID();
    ASSERT_TRUE(first.has_value());
    events.clear();
    ::kill(*first, SIGKILL);
    waitUntil([&] { return !events.empty(); }, 10000);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events.front().event.isKeepAliveRunning);
    EXPECT_EQ(events.front().event.updaterServiceState, UpdaterServiceState::stopped);
    // For a process killed by a signal the logged code is the signal's number, and SIGKILL is 9.
    EXPECT_TRUE(log().contains(QStringLiteral("cvn-keepalive.exe exited with code 9")));

    ASSERT_TRUE(runTask(manager->ensureKeepAliveAndService(onEvent)));
    ASSERT_TRUE(manager->keepAlivePID().has_value());
    // A different pid shows that a new process was started and that the dead one's pid was not
    // simply kept.
    EXPECT_NE(manager->keepAlivePID(), first);
}

TEST_F(BackgroundUpdaterOnWine, ServiceThatStopsLaterIsStartedAgainByTheNextBringUp)
{
    ASSERT_NO_FATAL_FAILURE(prepare(QStringLiteral("--stop-after=1000")));
    ASSERT_TRUE(runTask(manager->ensureKeepAliveAndService({})));
    // The stand-in stops by itself a second after it started.
    QDeadlineTimer stopped(15000);
    // The service is a real process and stops in real time, so this polls with real sleeps, five
    // times a second at most, until it is no longer running or 15 s have passed.
    while (!stopped.hasExpired()
           && runTask(workspace->runner().queryUpdaterServiceState(QStringLiteral("updater.log")))
               == UpdaterServiceState::running)
        QThread::msleep(200);
    // An expired deadline would mean that the loop may have ended with the service still running,
    // and the next bring-up would then prove nothing.
    ASSERT_FALSE(stopped.hasExpired());
    ASSERT_TRUE(runTask(manager->ensureKeepAliveAndService(recorder())));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().event.updaterServiceState, UpdaterServiceState::starting);
    EXPECT_EQ(events.back().event.updaterServiceState, UpdaterServiceState::running);
    // One line for each bring-up. The first had no handler, so the log is the only place where its
    // start can be seen.
    EXPECT_EQ(log().count(QStringLiteral("Starting NexusUpdaterAWS via background keep-alive...")), 2);
}

TEST_F(BackgroundUpdaterOnWine, MissingToolIsAnErrorWithoutABringUp)
{
    ASSERT_NO_FATAL_FAILURE(prepare());
    // Removed after prepare(), so the config still names a path where there is no longer a file.
    QFile::remove(config->updaterCLIExecutable());
    runTask(manager->runBackgroundSync(recorder()));
    // The error is the only report: neither the bring-up's idle state nor checking(0.0) comes
    // before it, so the tool is looked for before anything is started.
    EXPECT_EQ(dataStates(), (std::vector<HaltechDataState>{S::error(QStringLiteral("Updater helper missing."), std::nullopt)}));
    EXPECT_FALSE(manager->keepAlivePID().has_value());
    EXPECT_TRUE(log().contains(QStringLiteral("Missing updater CLI at ")));
}

} // namespace
