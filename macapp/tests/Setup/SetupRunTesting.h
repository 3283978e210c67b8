#pragma once
// What the setup run's tests share: a thread-safe record of the step updates
// the run sends (and the threads they arrived on), the setup log's lines,
// and running a run to its end.

#include "Setup/SetupEngine.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QThread>

#include <exception>
#include <memory>
#include <mutex>
#include <utility>

class StepUpdates {
public:
    // The observer to hand to runAll; safe from any thread.
    SetupEngine::StepUpdate observer() const;

    QList<std::pair<SetupStepID, SetupStepStatus>> all() const;
    QList<SetupStepStatus> of(SetupStepID id) const;
    // The detail texts of the step's running updates, in order.
    QStringList details(SetupStepID id) const;
    // The steps that reported anything, in the order they first did.
    QList<SetupStepID> reportedSteps() const;
    bool sawDetail(SetupStepID id, const QString &detail) const;
    // The thread each update arrived on, in order.
    QList<const QThread *> threads() const;

private:
    struct State {
        mutable std::mutex lock;
        QList<std::pair<SetupStepID, SetupStepStatus>> updates;
        QList<const QThread *> threads;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

namespace SetupRunTesting {

// The messages of a log file in the logs folder, without their time stamps.
QStringList logMessages(const QString &logsDirectory, const QString &file = QStringLiteral("setup.log"));
// The messages from the last line equal to `marker` on (all when none is).
QStringList messagesFromLast(const QStringList &messages, const QString &marker);
// The run's error, or none when it succeeded.
std::exception_ptr runToEnd(const SetupEngine &engine, const StepUpdates &updates,
                            CancellationToken cancel = CancellationToken::none());

// The statuses every step of a completed run sends when its check found the
// work done: "Checking…" with the step's start time, then completed.
bool isSkipSequence(const QList<SetupStepStatus> &statuses);
// "Checking…" first, then running updates, then completed with an elapsed time.
bool isDoneSequence(const QList<SetupStepStatus> &statuses);

} // namespace SetupRunTesting
