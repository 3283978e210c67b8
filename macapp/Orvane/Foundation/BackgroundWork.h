#pragma once
// The host's one way to run blocking work (hashing, copying, parsing) on Qt's
// thread pool and await it from a coroutine on the event loop. An exception
// of the work is carried back and rethrown in the awaiting coroutine with its
// own type.

#include <QCoroSignal>
#include <QCoroTask>
#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <optional>

template <typename T, typename Work>
QCoro::Task<T> runInBackground(Work work)
{
    struct Outcome {
        std::optional<T> value;
        std::exception_ptr error;
    };
    // The watcher reports the end through the event loop even when the work
    // is already done, so the awaiting coroutine always resumes from there.
    QFutureWatcher<Outcome> watcher;
    watcher.setFuture(QtConcurrent::run([work = std::move(work)]() mutable {
        Outcome outcome;
        try {
            outcome.value.emplace(work());
        } catch (...) {
            outcome.error = std::current_exception();
        }
        return outcome;
    }));
    co_await qCoro(&watcher, &QFutureWatcherBase::finished);
    Outcome outcome = watcher.result();
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    co_return std::move(*outcome.value);
}
