#pragma once
// Fake engines for the application controller's tests. Each records what the
// controller asked of it and answers as the test sets it up; the session's
// and the updater's reports can be sent from a worker thread, as the real
// engines' contracts allow.

#include "Controller/ControllerEngines.h"
#include "Foundation/Errors.h"
#include "Foundation/DesktopNotifications.h"

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>
#include <QObject>
#include <QTimer>

#include <optional>
#include <thread>
#include <vector>

// A point a fake's coroutine waits at until the test opens it.
class FakeGate : public QObject {
    Q_OBJECT
public:
    bool isOpen = false;
    void open()
    {
        isOpen = true;
        Q_EMIT opened();
    }
    QCoro::Task<void> wait()
    {
        if (!isOpen)
            co_await qCoro(this, &FakeGate::opened);
    }
Q_SIGNALS:
    void opened();
};

class FakeSessionLauncher final : public SessionLaunching {
public:
    struct CloseRequest {
        double waitSeconds = 0;
        std::optional<qint32> orphanPID;
        bool operator==(const CloseRequest &) const = default;
    };

    // The launch waits here when set; then it throws `launchError` or returns.
    std::shared_ptr<FakeGate> launchGate;
    std::exception_ptr launchError;
    std::vector<quint64> launches;
    DeviceEventHandler onDeviceEvent;
    SessionStateHandler onStateChange;

    std::optional<qint32> nspPID;
    std::vector<quint64> cancelledThrough;
    std::vector<bool> keepPrefixAlive;
    bool closeResult = true;
    bool exitResult = true;
    // The wait for NSP's exit holds here when set.
    std::shared_ptr<FakeGate> exitWaitGate;
    std::vector<CloseRequest> closeRequests;
    std::vector<CloseRequest> exitWaits;
    std::vector<bool> stopAllCalls;
    std::vector<bool> forceQuitCalls;
    std::vector<std::optional<qint32>> forceQuitOrphans;
    int updaterRestarts = 0;
    int updaterRetries = 0;
    std::vector<QString> datalogViewerStarts;
    std::exception_ptr datalogViewerError;
    // stopAll waits this long on the event loop first, as the real one does
    // for its children.
    int stopAllDelayMs = 0;
    // stopAll never ends while this is set and closed.
    std::shared_ptr<FakeGate> stopAllGate;
    bool stopAllFinished = false;

    QCoro::Task<void> launch(quint64 requestID, DeviceEventHandler deviceHandler,
                             SessionStateHandler stateHandler) override
    {
        launches.push_back(requestID);
        onDeviceEvent = std::move(deviceHandler);
        onStateChange = std::move(stateHandler);
        if (launchGate)
            co_await launchGate->wait();
        if (launchError)
            std::rethrow_exception(launchError);
    }
    void setKeepPrefixAliveOnNSPExit(bool keepAlive) override { keepPrefixAlive.push_back(keepAlive); }
    std::optional<qint32> currentNSPProcessID() override { return nspPID; }
    void cancelPendingLaunch(quint64 throughRequestID) override { cancelledThrough.push_back(throughRequestID); }
    QCoro::Task<bool> requestGracefulClose(double waitSeconds, std::optional<qint32> orphanPID) override
    {
        closeRequests.push_back({waitSeconds, orphanPID});
        co_return closeResult;
    }
    QCoro::Task<bool> waitForNSPExit(double seconds, std::optional<qint32> orphanPID) override
    {
        exitWaits.push_back({seconds, orphanPID});
        if (exitWaitGate)
            co_await exitWaitGate->wait();
        co_return exitResult;
    }
    QCoro::Task<void> stopAll(bool killWineserver) override
    {
        stopAllCalls.push_back(killWineserver);
        if (stopAllDelayMs > 0) {
            QTimer timer;
            timer.setSingleShot(true);
            timer.start(stopAllDelayMs);
            co_await qCoro(&timer, &QTimer::timeout);
        }
        if (stopAllGate)
            co_await stopAllGate->wait();
        stopAllFinished = true;
    }
    QCoro::Task<void> forceQuitNSP(bool killWineserver, std::optional<qint32> orphanPID) override
    {
        forceQuitCalls.push_back(killWineserver);
        forceQuitOrphans.push_back(orphanPID);
        co_return;
    }
    QCoro::Task<void> restartUpdaterService() override
    {
        ++updaterRestarts;
        co_return;
    }
    void retryUpdaterService() override { ++updaterRetries; }
    QCoro::Task<qint32> launchDatalogViewer(QString windowsPath) override
    {
        datalogViewerStarts.push_back(windowsPath);
        if (datalogViewerError)
            std::rethrow_exception(datalogViewerError);
        co_return 4242;
    }

    // Sends a state event from a thread of its own, as a bridge reader would.
    void sendStateFromWorker(const SessionStateEvent &event)
    {
        std::thread worker([handler = onStateChange, event] { handler(event); });
        worker.join();
    }
    void sendDeviceFromWorker(const BridgeDeviceEvent &event)
    {
        std::thread worker([handler = onDeviceEvent, event] { handler(event); });
        worker.join();
    }
};

class FakeBackgroundUpdater final : public BackgroundUpdating {
public:
    bool syncActive = false;
    bool keepAliveActive = false;
    bool updaterTool = true;
    // What the last check found, as the manager keeps it.
    HaltechDataState lastResult = HaltechDataState::idle(std::nullopt);
    std::vector<std::optional<QDateTime>> lastCheckedDates;
    std::vector<std::optional<HaltechDataState>> abortReasons;
    std::vector<bool> stopAllCalls;
    int keepAliveStarts = 0;
    int syncRuns = 0;
    // The callback of the latest call that took one.
    BackgroundUpdaterEventHandler onEvent;

    void setLastCheckedDate(std::optional<QDateTime> date) override { lastCheckedDates.push_back(std::move(date)); }
    bool isKeepAliveActive() const override { return keepAliveActive; }
    bool isSyncActive() const override { return syncActive; }
    bool hasUpdaterTool() const override { return updaterTool; }
    HaltechDataState lastResultState() const override { return lastResult; }
    QCoro::Task<bool> ensureKeepAliveAndService(BackgroundUpdaterEventHandler handler) override
    {
        ++keepAliveStarts;
        onEvent = std::move(handler);
        co_return true;
    }
    QCoro::Task<void> runBackgroundSync(BackgroundUpdaterEventHandler handler) override
    {
        ++syncRuns;
        onEvent = std::move(handler);
        co_return;
    }
    // A reason becomes the data state and is reported, as the manager does.
    QCoro::Task<void> abortActiveSync(std::optional<HaltechDataState> reason,
                                      BackgroundUpdaterEventHandler handler) override
    {
        abortReasons.push_back(reason);
        syncActive = false;
        if (reason && handler) {
            BackgroundUpdaterEvent event;
            event.dataState = *reason;
            handler(event);
        }
        co_return;
    }
    QCoro::Task<void> stopAll(bool killWineserver) override
    {
        stopAllCalls.push_back(killWineserver);
        co_return;
    }

    // Sends an event through the latest callback from a thread of its own,
    // as the manager's actor would.
    void sendEventFromWorker(const BackgroundUpdaterEvent &event)
    {
        std::thread worker([handler = onEvent, event] { handler(event); });
        worker.join();
    }
};

// A pre-warm run reports `reports`, waits at `runGate` when set and returns
// `result`; a cancel waits at `cancelGate` when set, then opens the run's
// gate.
class FakeFirmwarePrewarm final : public FirmwarePrewarming {
public:
    struct Call {
        bool isFirstRun = false;
        std::vector<double> durations; // min run, settle, stall, max run, poll
    };
    bool running = false;
    int cancels = 0;
    std::vector<Call> calls;
    std::vector<FirmwarePrewarmState> reports;
    FirmwarePrewarmState result;
    std::shared_ptr<FakeGate> runGate;
    std::shared_ptr<FakeGate> cancelGate;

    bool isRunning() const override { return running; }
    QCoro::Task<FirmwarePrewarmState> runPrewarm(bool isFirstRun, double minRun, double settle, double stall,
                                                 double maxRun, double poll, StateHandler onStateChange) override
    {
        calls.push_back({isFirstRun, {minRun, settle, stall, maxRun, poll}});
        running = true;
        for (const FirmwarePrewarmState &state : reports)
            onStateChange(state);
        const std::shared_ptr<FakeGate> waitAt = runGate;
        if (waitAt)
            co_await waitAt->wait();
        running = false;
        co_return result;
    }
    QCoro::Task<void> cancel() override
    {
        ++cancels;
        const std::shared_ptr<FakeGate> waitAt = cancelGate;
        if (waitAt)
            co_await waitAt->wait();
        if (runGate)
            runGate->open();
        running = false;
    }
};

// Setup reports `reports` from a worker thread, then waits at `gate` when
// set (a cancel opens it and ends the run as cancelled) and ends with
// `failure` when set.
class FakeWorkspaceSetup final : public WorkspaceSetup {
public:
    std::vector<std::pair<SetupStepID, SetupStepStatus>> reports;
    std::shared_ptr<FakeGate> gate;
    std::exception_ptr failure;
    int runs = 0;
    bool repairAlters = false;
    std::exception_ptr repairFailure;
    int repairs = 0;
    QStringList killedWineserverLogs;

    QCoro::Task<void> runAll(StepUpdate onStepUpdate, CancellationToken cancel) override
    {
        ++runs;
        std::thread worker([this, onStepUpdate] {
            for (const auto &[id, status] : reports)
                onStepUpdate(id, status);
        });
        worker.join();
        // A real run never ends without turning the loop, which delivers the
        // reports first.
        QTimer turn;
        turn.setSingleShot(true);
        turn.start(0);
        co_await turn;
        const std::shared_ptr<FakeGate> waitAt = gate;
        if (waitAt) {
            const CancellationToken::Registration opening = cancel.onCancel([waitAt] { waitAt->open(); });
            co_await waitAt->wait();
        }
        cancel.throwIfCancelled();
        if (failure)
            std::rethrow_exception(failure);
    }
    QCoro::Task<bool> repairPrefixIfNeeded() override
    {
        ++repairs;
        if (repairFailure)
            std::rethrow_exception(repairFailure);
        co_return repairAlters;
    }
    QCoro::Task<void> killWineserver(QString logFile) override
    {
        killedWineserverLogs.append(logFile);
        co_return;
    }
};

// The desktop as the controller's completion notices reach it.
class FakeDesktopNotifications final : public DesktopNotifications {
public:
    struct Posted {
        QString identifier, title, body;
    };
    int permissionRequests = 0;
    int attentionRequests = 0;
    std::vector<std::optional<double>> progress;
    std::vector<Posted> posted;

    void requestPermission() override { ++permissionRequests; }
    void setLauncherProgress(std::optional<double> fraction) override { progress.push_back(fraction); }
    void requestAttention() override { ++attentionRequests; }
    void post(const QString &identifier, const QString &title, const QString &body) override
    {
        posted.push_back({identifier, title, body});
    }
};

class FakeWiFiMonitor final : public WiFiMonitoring {
public:
    int starts = 0;
    int stops = 0;
    int stateFileSyncs = 0;
    bool alwaysExpose = false;
    std::vector<std::pair<bool, bool>> refreshes;
    // A refresh waits here when set.
    std::shared_ptr<FakeGate> refreshGate;
    std::function<bool()> isNSPActivelyConnected;
    std::function<void(const WiFiECUStatus &)> onStatusChange;

    void start() override { ++starts; }
    void stop() override { ++stops; }
    QCoro::Task<void> refreshNow(bool allowProbe, bool forceProbe) override
    {
        refreshes.emplace_back(allowProbe, forceProbe);
        if (refreshGate)
            co_await refreshGate->wait();
    }
    void setAlwaysExposeAdapter(bool value) override { alwaysExpose = value; }
    void syncStateFile() override { ++stateFileSyncs; }
    // What diagnosticsLines() reports.
    QStringList diagnostics;
    QStringList diagnosticsLines() const override { return diagnostics; }
    void setIsNSPActivelyConnectedProvider(std::function<bool()> provider) override
    {
        isNSPActivelyConnected = std::move(provider);
    }
    void setOnStatusChange(std::function<void(const WiFiECUStatus &)> handler) override
    {
        onStatusChange = std::move(handler);
    }
};
