#pragma once
// One session launcher in a folder of its own: a Wine root whose bin/wine and
// bin/wineserver are the stand-in (StandInWine.c, with its flag files in
// <root>/state), NSP.exe in the workspace, the logs, a fake sleep inhibitor,
// in-memory settings and a recorder of the state events. Coroutines run on
// the test's event loop, so tests can let operations interleave.

#include "support/TempDir.h"

#include "Foundation/ChildProcess.h"
#include "Foundation/Clock.h"
#include "Foundation/EngineConfig.h"
#include "Foundation/LogStore.h"
#include "Foundation/AppSettings.h"
#include "support/FakeSleepInhibitor.h"
#include "Session/NativeFileDialogServer.h"
#include "Session/SessionLauncher.h"
#include "Session/SessionLauncherError.h"
#include "Session/WineserverWatch.h"
#include "support/InMemoryAppSettings.h"

#include <QCoro/QCoroTask>
#include <QMap>
#include <QStringList>

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// The tests' view of the launcher's fields and private steps.
class SessionLauncherProbe {
public:
    static quint64 launchGeneration(const SessionLauncher &l) { return l.m_launchGeneration; }
    static quint64 cancelledThroughRequestID(const SessionLauncher &l) { return l.m_cancelledThroughRequestID; }
    static bool isLaunching(const SessionLauncher &l) { return l.m_isLaunching; }
    static bool isStopping(const SessionLauncher &l) { return l.m_isStopping; }
    static int teardownsInFlight(const SessionLauncher &l) { return l.m_teardownsInFlight; }
    static std::optional<int> activeBridgePort(const SessionLauncher &l) { return l.m_activeBridgePort; }
    static bool holdsBridge(const SessionLauncher &l)
    {
        return l.m_bridgeProcess || l.m_bridgePipe || l.m_bridgeStdinPipe;
    }
    static bool holdsNSP(const SessionLauncher &l) { return l.m_nspProcess || l.m_nspPipe; }
    static bool holdsFileDialogServer(const SessionLauncher &l) { return bool(l.m_fileDialogServer); }
    static bool holdsSleepAssertion(const SessionLauncher &l) { return bool(l.m_sessionSleepAssertion); }
    static bool holdsUpdaterTask(const SessionLauncher &l) { return l.m_updaterTask.has_value(); }
    static bool hasStateHandler(const SessionLauncher &l) { return bool(l.m_lastStateHandler); }
    static quint64 bridgeIdentity(const SessionLauncher &l) { return l.m_bridgeProcess->identity(); }
    static qint32 bridgePID(const SessionLauncher &l) { return l.m_bridgeProcess->pid(); }
    static quint64 nspIdentity(const SessionLauncher &l) { return l.m_nspProcess->identity(); }
    // The workspace's wineserver as the session's watch holds it.
    static std::optional<qint32> watchedWineserver(const SessionLauncher &l)
    {
        return l.m_runtimeWatch ? l.m_runtimeWatch->pid() : std::nullopt;
    }
    static bool holdsRuntimeWatch(const SessionLauncher &l) { return bool(l.m_runtimeWatch); }
    static bool runtimeHasStopped(const SessionLauncher &l) { return l.runtimeHasStopped(); }
    static bool isBridgeEnding(SessionLauncher &l) { return l.isBridgeEnding(); }

    static QCoro::Task<void> handleBridgeExit(SessionLauncher &l, quint64 processID, qint32 pid, quint64 generation,
                                              qint32 exitCode, SessionStateHandler handler)
    {
        return l.handleBridgeExit(processID, pid, generation, exitCode, std::move(handler));
    }
    static QCoro::Task<void> handleNSPExit(SessionLauncher &l, quint64 processID, qint32 pid, quint64 generation,
                                           qint32 exitCode, SessionStateHandler handler)
    {
        return l.handleNSPExit(processID, pid, generation, exitCode, std::move(handler));
    }
    static void releaseSessionSleepAssertion(SessionLauncher &l) { l.releaseSessionSleepAssertion(); }
};

// The end of a task started with LauncherFixture::start.
template <typename T>
struct TaskOutcome {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
};

struct Done {};

class LauncherFixture : public testing::Test {
public:
    LauncherFixture();
    ~LauncherFixture() override;

    // A new launcher with `linkwell` as its bridge, on `clock` (the system's
    // when empty). Replaces the one before.
    void makeLauncher(const QString &linkwell, std::optional<int> configuredPort = std::nullopt,
                      std::shared_ptr<Clock> clock = {});

    // A fresh launcher on the scripted bridge that is ready at once, and a
    // launch that succeeds with its two events.
    void launchWithReadyBridge(std::shared_ptr<Clock> clock = {});

    SessionLauncher &launcher() { return *m_launcher; }
    const EngineConfig &config() const { return *m_config; }

    // Starts the task on the event loop and hands back where its end will show.
    template <typename T>
    std::shared_ptr<TaskOutcome<T>> start(QCoro::Task<T> task)
    {
        auto outcome = std::make_shared<TaskOutcome<T>>();
        m_running.push_back(capture<T>(std::move(task), outcome));
        return outcome;
    }
    std::shared_ptr<TaskOutcome<Done>> start(QCoro::Task<void> task);
    std::shared_ptr<TaskOutcome<Done>> startLaunch(quint64 requestID = 1,
                                                   CancellationToken cancellation = CancellationToken::none());

    // Spins the event loop until `condition` holds or `timeoutMs` pass; with
    // a manual clock, time moves to the next sleeper whenever one waits.
    bool waitUntil(const std::function<bool()> &condition, int timeoutMs = 20000);
    template <typename T>
    bool finish(const std::shared_ptr<TaskOutcome<T>> &outcome, int timeoutMs = 15000)
    {
        return waitUntil([&] { return outcome->done; }, timeoutMs);
    }
    // Launches and waits for the outcome; the error, if any.
    std::exception_ptr launchAndWait(quint64 requestID = 1, CancellationToken cancellation = CancellationToken::none());
    // The launcher's error kind, or none for another error or success.
    static std::optional<SessionLauncherError::Kind> kindOf(const std::exception_ptr &error);
    static QString messageOf(const std::exception_ptr &error);

    // <root>/state/<name>, the stand-in's flag files.
    QString statePath(const QString &name) const;
    void setFlag(const QString &name, const QByteArray &contents = {}) const;
    void clearFlag(const QString &name) const;
    bool hasFlag(const QString &name) const;

    // The first event after the launch's two that `matches`. On the real
    // clock the updater service's polls may come before the one a test waits
    // for, so it is found by what it says, not by its place.
    std::optional<SessionStateEvent> laterEvent(const std::function<bool(const SessionStateEvent &)> &matches) const;
    // How many events after the launch's two `match`.
    size_t countLaterEvents(const std::function<bool(const SessionStateEvent &)> &matches) const;

    // The messages of app.log (or another log), without their time stamps.
    QStringList logLines(const QString &file = SessionLauncher::kAppLog) const;
    bool logHas(const QString &line, const QString &file = SessionLauncher::kAppLog) const;
    // The stand-in's command lines, e.g. "wineserver -k".
    QStringList commands() const;
    int countCommands(const QString &command) const;
    // The stand-in NSP's environment as it started.
    QMap<QString, QString> nspEnvironment() const;
    // A process's environment, read from /proc.
    static QMap<QString, QString> environmentOf(qint32 pid);
    // The id in the last "<prefix><pid>" line of app.log, e.g. "Started linkwell pid=".
    std::optional<qint32> pidFromLog(const QString &prefix) const;
    // Waits until no process has the id (reaped, not a zombie).
    bool processGone(qint32 pid, int timeoutMs = 5000);
    // Every process this test started through the launcher is gone.
    void expectNoSessionProcesses();

    // A TCP port that was free a moment ago.
    static int freePort();

    TempDir m_dir;
    QString m_wineRoot;
    std::unique_ptr<EngineConfig> m_config;
    std::shared_ptr<LogStore> m_logStore;
    std::shared_ptr<FakeSleepInhibitor> m_sleepInhibitor = std::make_shared<FakeSleepInhibitor>();
    std::shared_ptr<InMemoryAppSettings> m_settings = std::make_shared<InMemoryAppSettings>();
    std::shared_ptr<ManualClock> m_manualClock; // set when the launcher runs on one
    bool m_clockHeld = false;                    // waitUntil leaves the manual clock alone
    std::shared_ptr<SessionLauncher> m_launcher;
    std::vector<SessionStateEvent> m_events;
    std::vector<BridgeDeviceEvent> m_deviceEvents;
    SessionStateHandler m_onStateChange;
    SessionLauncher::DeviceEventHandler m_onDeviceEvent;

private:
    template <typename T>
    static QCoro::Task<void> capture(QCoro::Task<T> task, std::shared_ptr<TaskOutcome<T>> outcome)
    {
        try {
            outcome->value = co_await std::move(task);
        } catch (...) {
            outcome->error = std::current_exception();
        }
        outcome->done = true;
    }
    static QCoro::Task<void> captureVoid(QCoro::Task<void> task, std::shared_ptr<TaskOutcome<Done>> outcome);

    std::vector<QCoro::Task<void>> m_running;
};
