/*
 * Records what a setup run reports and helps tests judge it afterwards. The callback from
 * observer() appends each update and its thread to a shared state under a lock; the query methods
 * copy that state out and filter the copy, so they can be called while updates still arrive. The
 * free functions drive a run to its end and hand back its error as a value, reduce the log to its
 * messages, and decide whether one step's statuses describe skipped or performed work.
 */
#include "SetupRunTesting.h"

#include "support/RunTask.h"

#include <QFile>
#include <QRegularExpression>

SetupEngine::StepUpdate StepUpdates::observer() const
{
    // The callback holds the state itself and not this object, so it stays valid even if it
    // outlives the StepUpdates it came from.
    std::shared_ptr<State> state = m_state;
    return [state](SetupStepID id, SetupStepStatus status) {
        const std::lock_guard<std::mutex> guard(state->lock);
        // Both appends happen under one lock, so entry i of threads belongs to entry i of updates.
        state->updates.append({id, std::move(status)});
        state->threads.append(QThread::currentThread());
    };
}

QList<const QThread *> StepUpdates::threads() const
{
    const std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->threads;
}

QList<std::pair<SetupStepID, SetupStepStatus>> StepUpdates::all() const
{
    const std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->updates;
}

QList<SetupStepStatus> StepUpdates::of(SetupStepID id) const
{
    QList<SetupStepStatus> statuses;
    for (const auto &[step, status] : all()) {
        if (step == id)
            statuses.append(status);
    }
    return statuses;
}

QStringList StepUpdates::details(SetupStepID id) const
{
    QStringList texts;
    for (const SetupStepStatus &status : of(id)) {
        if (const auto *running = std::get_if<SetupStepStatus::Running>(&status.value))
            texts.append(running->detail);
    }
    return texts;
}

QList<SetupStepID> StepUpdates::reportedSteps() const
{
    QList<SetupStepID> steps;
    for (const auto &[step, status] : all()) {
        if (!steps.contains(step))
            steps.append(step);
    }
    return steps;
}

bool StepUpdates::sawDetail(SetupStepID id, const QString &detail) const
{
    return details(id).contains(detail);
}

namespace SetupRunTesting {

QStringList logMessages(const QString &logsDirectory, const QString &file)
{
    QFile log(logsDirectory + QLatin1Char('/') + file);
    if (!log.open(QIODevice::ReadOnly))
        return {};
    static const QRegularExpression stamp(QStringLiteral("^\\[[0-9T:.\\-]+Z\\] "));
    QStringList messages;
    for (const QString &line : QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch match = stamp.match(line);
        // Lines without a stamp are dropped, including the empty piece after a final newline.
        // "[12:00:00Z] Done" yields "Done".
        if (match.hasMatch())
            messages.append(line.mid(match.capturedLength()));
    }
    return messages;
}

QStringList messagesFromLast(const QStringList &messages, const QString &marker)
{
    // For the messages A, B, A, C and the marker A, the index is 2 and the result is A, C: the
    // marker itself is kept.
    const qsizetype at = messages.lastIndexOf(marker);
    return at < 0 ? messages : messages.mid(at);
}

std::exception_ptr runToEnd(const SetupEngine &engine, const StepUpdates &updates, CancellationToken cancel)
{
    try {
        testsupport::runTask(engine.runAll(updates.observer(), cancel));
    } catch (...) {
        // The pointer keeps the thrown object alive after the handler ends, so a test can rethrow
        // and inspect it.
        return std::current_exception();
    }
    return {};
}

bool isSkipSequence(const QList<SetupStepStatus> &statuses)
{
    // The size is tested first because first() and last() need a non-empty list. Updates between
    // the two ends are not examined.
    if (statuses.size() < 2 || statuses.last() != SetupStepStatus::completed(true, std::nullopt))
        return false;
    const auto *first = std::get_if<SetupStepStatus::Running>(&statuses.first().value);
    return first && first->detail == QStringLiteral("Checking\u2026") && !first->progress;
}

bool isDoneSequence(const QList<SetupStepStatus> &statuses)
{
    if (statuses.size() < 2)
        return false;
    const auto *first = std::get_if<SetupStepStatus::Running>(&statuses.first().value);
    const auto *last = std::get_if<SetupStepStatus::Completed>(&statuses.last().value);
    if (!first || first->detail != QStringLiteral("Checking\u2026") || !last || last->skipped || !last->elapsedSeconds)
        return false;
    // The bounds leave out the first and last status, so a list of two skips the loop. Any update
    // in between must be a running one that keeps the first one's start time.
    for (qsizetype i = 1; i + 1 < statuses.size(); ++i) {
        const auto *running = std::get_if<SetupStepStatus::Running>(&statuses[i].value);
        if (!running || running->startedAt != first->startedAt)
            return false;
    }
    return true;
}

} // namespace SetupRunTesting
