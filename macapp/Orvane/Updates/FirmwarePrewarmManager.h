#pragma once
// Runs NSP once, minimised, under Wine, so that it builds its firmware
// library before the user first opens "New Map". While NSP works the
// manager polls the library (FirmwareLibrarySnapshot, FirmwarePrewarmTracker),
// reports progress, keeps the machine from idle sleep and copies NSP's output
// into "prewarm.log"; it closes NSP (politely first, then by force) once the
// library has settled, when the run gives up and when it is cancelled.
//
// One run at a time; its coroutines interleave at co_await, so cancel() and
// a second runPrewarm() come in while a run waits.

#include "Foundation/Cancellation.h"
#include "Foundation/EngineConfig.h"
#include "Foundation/SleepAssertion.h"
#include "Foundation/WineRunner.h"
#include "Updates/BackgroundWorkOptions.h"
#include "Updates/FirmwarePrewarmState.h"

#include <QObject>
#include <QPointer>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

class ChildPipe;
class ChildProcess;
class LogStore;

class FirmwarePrewarmManager : public QObject {
    Q_OBJECT
public:
    using Options = BackgroundWorkOptions;
    using StateHandler = std::function<void(const FirmwarePrewarmState &)>;

    static inline const QString kLogFile = QStringLiteral("prewarm.log");
    static inline const QString kSleepReason = QStringLiteral("Orvane is preparing the Haltech firmware library");
    static inline const QString kNotInstalled = QStringLiteral("NSP is not installed yet.");

    FirmwarePrewarmManager(EngineConfig config, std::shared_ptr<LogStore> logStore, Options options = {});
    ~FirmwarePrewarmManager() override;

    // A run is under way.
    bool isRunning() const;
    // Runs one pre-warm and returns its final state; every state of the run
    // reaches `onStateChange` first. While another run is active it only
    // waits for that one and returns idle. Durations are in seconds.
    QCoro::Task<FirmwarePrewarmState> runPrewarm(bool isFirstRun, double minRunDuration, double settleDuration,
                                                 double stallTimeout, double maxTotalDuration, double pollInterval,
                                                 StateHandler onStateChange);
    // Ends the current run (it takes its cancel path), closes a pre-warm NSP
    // that is still known and releases the sleep hold.
    QCoro::Task<void> cancel();

    std::optional<qint32> nspWrapperPID() const;

private:
    class Run;

    QCoro::Task<FirmwarePrewarmState> executePrewarm(bool isFirstRun, double minRunDuration, double settleDuration,
                                                     double stallTimeout, double maxTotalDuration,
                                                     double pollInterval, StateHandler onStateChange,
                                                     CancellationToken cancellation);
    QCoro::Task<void> closeNSPGracefully();
    QCoro::Task<void> runTaskkill(QStringList arguments);
    void cleanupProcessHandles();
    void releaseSleepAssertion();

    EngineConfig m_config;
    std::shared_ptr<LogStore> m_logStore;
    WineRunner m_wine;
    Options m_options;

    QPointer<Run> m_activeTask;
    std::shared_ptr<ChildProcess> m_nspProcess;
    std::shared_ptr<ChildPipe> m_nspOutputPipe;
    std::unique_ptr<SleepAssertion> m_sleepAssertion;
    bool m_isCancelling = false;
};
