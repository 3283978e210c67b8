/*
 * Blocks the caller on a local QEventLoop until the wrapped coroutine ends or a timer quits the
 * loop. The result travels through an Outcome that both sides own, because the coroutine may
 * outlive this call.
 */
#include "Foundation/NestedEventLoop.h"

#include <QEventLoop>
#include <QPointer>
#include <QTimer>

#include <exception>
#include <memory>

namespace {

struct Outcome {
    bool ended = false;
    std::exception_ptr error;
};

// The loop may be gone when a task that outran its limit ends.
QCoro::Task<void> runThenQuit(QCoro::Task<void> task, std::shared_ptr<Outcome> outcome, QPointer<QEventLoop> loop)
{
    try {
        co_await std::move(task);
    } catch (...) {
        outcome->error = std::current_exception();
    }
    outcome->ended = true;
    if (loop)
        loop->quit();
}

} // namespace

bool waitOnNestedEventLoop(QCoro::Task<void> task, std::optional<std::chrono::milliseconds> limit)
{
    QEventLoop loop;
    const auto outcome = std::make_shared<Outcome>();
    auto running = runThenQuit(std::move(task), outcome, QPointer<QEventLoop>(&loop));
    Q_UNUSED(running);
    // A task that finished without suspending has already been through runThenQuit(), and a quit()
    // before exec() has no effect, so entering the loop now would wait for nothing.
    if (!outcome->ended) {
        if (limit)
            QTimer::singleShot(*limit, Qt::PreciseTimer, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (outcome->ended && outcome->error)
        std::rethrow_exception(outcome->error);
    return outcome->ended;
}
