#pragma once
// Runs a coroutine to its end from a test, with the event loop turning
// meanwhile, and hands back its value or rethrows its exception.
// (QCoro::waitFor alone never returns when the awaited task throws.)

#include <QCoro/QCoroTask>

#include <exception>
#include <optional>
#include <utility>

namespace testsupport {

template <typename T>
QCoro::Task<std::pair<std::optional<T>, std::exception_ptr>> capturingOutcome(QCoro::Task<T> task)
{
    try {
        T value = co_await std::move(task);
        co_return std::pair{std::optional<T>(std::move(value)), std::exception_ptr()};
    } catch (...) {
        co_return std::pair{std::optional<T>(), std::current_exception()};
    }
}

// A task's own error slot is an exception_ptr, so the captured one travels
// inside a struct.
struct VoidOutcome {
    std::exception_ptr error;
};

inline QCoro::Task<VoidOutcome> capturingVoidOutcome(QCoro::Task<void> task)
{
    try {
        co_await std::move(task);
        co_return VoidOutcome{};
    } catch (...) {
        co_return VoidOutcome{std::current_exception()};
    }
}

template <typename T>
T runTask(QCoro::Task<T> task)
{
    auto outcome = QCoro::waitFor(capturingOutcome(std::move(task)));
    if (outcome.second)
        std::rethrow_exception(outcome.second);
    return std::move(*outcome.first);
}

inline void runTask(QCoro::Task<void> task)
{
    const VoidOutcome outcome = QCoro::waitFor(capturingVoidOutcome(std::move(task)));
    if (outcome.error)
        std::rethrow_exception(outcome.error);
}

} // namespace testsupport
