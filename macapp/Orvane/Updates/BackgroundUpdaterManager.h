#pragma once
// Keeps the ECU maker's updater working in the background between NSP runs.
// It owns what runs inside the workspace for that: the keep-alive process
// (which keeps the workspace's runtime up while the host holds its standard
// input open), the maker's updater service "NexusUpdaterAWS", which it brings
// to running, and the updater tool's sync runs. It holds the service state
// and the data state and reports every change as a BackgroundUpdaterEvent.
//
// The controller owns the one manager. Its coroutines interleave only at
// co_await: a stopAll() may run while a bring-up waits between polls, and an
// abort while a sync waits for the tool. Every line goes to "updater.log".

#include "Foundation/Clock.h"
#include "Foundation/EngineConfig.h"
#include "Foundation/SleepAssertion.h"
#include "Foundation/UpdaterServiceState.h"
#include "Foundation/WineRunner.h"
#include "Updates/BackgroundUpdaterEvent.h"
#include "Updates/BackgroundWorkOptions.h"
#include "Updates/HaltechDataState.h"

#include <QObject>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

class ChildPipe;
class ChildProcess;
class LineAccumulator;
class LogStore;

class BackgroundUpdaterManager : public QObject {
    Q_OBJECT
public:
    using Options = BackgroundWorkOptions;

    static inline const QString kLogFile = QStringLiteral("updater.log");
    static inline const QString kServiceDidNotStart = QStringLiteral("Haltech Updater service did not start.");
    static inline const QString kDownloadSleepReason =
        QStringLiteral("Orvane is downloading Haltech firmware and base-map updates");

    BackgroundUpdaterManager(EngineConfig config, std::shared_ptr<LogStore> logStore, Options options = {});
    ~BackgroundUpdaterManager() override;

    // The controller's own record of the last completed check; an idle data
    // state takes it at once, any other keeps it for the next idle. Without
    // one, the results of earlier checks are forgotten.
    void setLastCheckedDate(std::optional<QDateTime> date);
    bool isKeepAliveActive() const;
    bool isSyncActive() const;
    // The installation carries the maker's updater tool. Without it no data
    // check can run: the controller then schedules none and starts no
    // keep-alive for them.
    bool hasUpdaterTool() const;

    // Starts the keep-alive when none runs, then the service when it does
    // not run, polling it up to 8 times. True only when it was seen running.
    QCoro::Task<bool> ensureKeepAliveAndService(BackgroundUpdaterEventHandler onEvent);
    // One run of the updater tool, after the keep-alive and the service are
    // up; returns when it has ended, at once while another runs.
    QCoro::Task<void> runBackgroundSync(BackgroundUpdaterEventHandler onEvent);
    // Asks the running tool to stop ("abort" on its standard input),
    // terminates it when it has not ended 2 s later and kills it when it
    // survives that too. `reason` becomes the data state, reported through
    // `onEvent` when both are given.
    QCoro::Task<void> abortActiveSync(std::optional<HaltechDataState> reason, BackgroundUpdaterEventHandler onEvent);
    // Aborts the sync, ends the keep-alive and sets the service state from
    // the registry; with `killWineserver`, also stops the workspace's
    // wineserver. Reports nothing.
    QCoro::Task<void> stopAll(bool killWineserver);

    UpdaterServiceState currentServiceState() const { return m_currentServiceState; }
    const HaltechDataState &currentDataState() const { return m_currentDataState; }
    const std::optional<QDateTime> &lastCheckedDate() const { return m_lastCheckedDate; }
    // The last data state that a check produced or the controller set, never
    // a pause or a check under way: what leaving a pause goes back to.
    const HaltechDataState &lastResultState() const { return m_lastResultState; }
    std::optional<qint32> keepAlivePID() const;
    std::optional<qint32> activeCLIPID() const;

private:
    void setDataState(HaltechDataState state);
    void report(const BackgroundUpdaterEventHandler &onEvent, std::optional<QDateTime> completedCheckDate = {},
                bool didDownloadSupportUpdates = false) const;
    QCoro::Task<void> sleepSeconds(double seconds);

    void startKeepAliveProcess(BackgroundUpdaterEventHandler onEvent);
    // `identity` names the keep-alive that ended (ChildProcess::identity()).
    void handleKeepAliveExit(quint64 identity, int code, const BackgroundUpdaterEventHandler &onEvent);
    QCoro::Task<void> stopKeepAliveProcess();

    QCoro::Task<void> executeCLISync(BackgroundUpdaterEventHandler onEvent);
    void handleCLIOutputLine(const QString &line, const BackgroundUpdaterEventHandler &onEvent);
    void takeSleepAssertion();
    void releaseSleepAssertion();

    EngineConfig m_config;
    std::shared_ptr<LogStore> m_logStore;
    WineRunner m_wine;
    Options m_options;

    std::shared_ptr<ChildProcess> m_keepAliveProcess;
    std::shared_ptr<ChildPipe> m_keepAliveStdinPipe;
    std::shared_ptr<ChildPipe> m_keepAliveOutputPipe;

    std::shared_ptr<ChildProcess> m_activeCLIProcess;
    std::shared_ptr<ChildPipe> m_activeCLIStdinPipe;
    std::shared_ptr<ChildPipe> m_activeCLIStdoutPipe;
    std::shared_ptr<ChildPipe> m_activeCLIStderrPipe;
    // The run whose tool the fields above hold; a finished run clears only
    // its own.
    quint64 m_activeCLIRunID = 0;
    // The run that marks a sync as active (the activeSyncTask); 0 for none.
    quint64 m_activeSyncRunID = 0;
    // The last run an abort was asked of.
    quint64 m_abortedRunID = 0;
    quint64 m_lastRunID = 0;
    std::unique_ptr<SleepAssertion> m_downloadSleepAssertion;

    UpdaterServiceState m_currentServiceState = UpdaterServiceState::stopped;
    HaltechDataState m_currentDataState = HaltechDataState::idle(std::nullopt);
    HaltechDataState m_lastResultState = HaltechDataState::idle(std::nullopt);
    std::optional<QDateTime> m_lastCheckedDate;
    bool m_isStopping = false;
};
