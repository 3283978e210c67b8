/*
 * Lets one handle stop work that is waiting elsewhere. Copies of a token share one State;
 * onCancel() files a callback there, and cancel() takes all filed callbacks out and runs them on
 * its own thread. A Registration withdraws its callback when reset or destroyed.
 * cancellableSleep() builds on this by letting a timer and a cancellation raise the same signal.
 */
#include "Foundation/Cancellation.h"

#include "Foundation/Errors.h"

#include <QCoro/QCoroSignal>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <map>
#include <mutex>

struct CancellationToken::State {
    // Guards the flag, the next id and the map. It is never held while a callback runs, so a
    // callback may use the token itself.
    std::mutex mutex;
    bool cancelled = false;
    quint64 nextId = 1;
    std::map<quint64, std::function<void()>> callbacks;
    // Held while callbacks run, so Registration::reset can wait for a
    // running callback to finish before its owner goes away.
    std::recursive_mutex running;
};

CancellationToken::CancellationToken() : m_state(std::make_shared<State>()) {}

CancellationToken CancellationToken::none()
{
    // A fresh state each time, so cancelling one such token cannot reach another.
    return CancellationToken();
}

void CancellationToken::cancel()
{
    std::map<quint64, std::function<void()>> toRun;
    // Taken before the map is emptied. Otherwise reset() could find its entry gone, get this lock
    // before the callbacks start and return too early. It is recursive so that a callback can
    // reset its own registration without blocking itself.
    std::lock_guard runningLock(m_state->running);
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->cancelled)
            return;
        m_state->cancelled = true;
        toRun.swap(m_state->callbacks);
    }
    for (auto &[id, callback] : toRun)
        callback();
}

bool CancellationToken::isCancelled() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->cancelled;
}

void CancellationToken::throwIfCancelled() const
{
    if (isCancelled())
        throw CancelledError();
}

CancellationToken::Registration CancellationToken::onCancel(std::function<void()> callback) const
{
    Registration registration;
    {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->cancelled) {
            registration.m_state = m_state;
            registration.m_id = m_state->nextId++;
            m_state->callbacks.emplace(registration.m_id, std::move(callback));
            return registration;
        }
    }
    // Already cancelled: the callback runs on the caller's thread, after the lock is released, and
    // the returned registration is empty.
    callback();
    return registration;
}

CancellationToken::Registration::Registration(Registration &&other) noexcept
    : m_state(std::move(other.m_state)), m_id(std::exchange(other.m_id, 0))
{
}

CancellationToken::Registration &CancellationToken::Registration::operator=(Registration &&other) noexcept
{
    if (this != &other) {
        // Withdraws the callback held so far, which may wait for a running cancel().
        reset();
        m_state = std::move(other.m_state);
        m_id = std::exchange(other.m_id, 0);
    }
    return *this;
}

CancellationToken::Registration::~Registration()
{
    reset();
}

void CancellationToken::Registration::reset()
{
    if (!m_state)
        return;
    bool removed = false;
    {
        std::lock_guard lock(m_state->mutex);
        // An erased entry can no longer be taken by cancel(), so there is nothing to wait for.
        removed = m_state->callbacks.erase(m_id) > 0;
    }
    if (!removed) {
        // cancel() took it already: wait until the callbacks have run.
        std::lock_guard wait(m_state->running);
    }
    m_state.reset();
    m_id = 0;
}

namespace {
class Waker : public QObject {
    Q_OBJECT
public:
    void fire() { Q_EMIT fired(); }
Q_SIGNALS:
    void fired();
};
} // namespace

QCoro::Task<void> cancellableSleep(std::chrono::milliseconds duration, CancellationToken token)
{
    token.throwIfCancelled();
    Waker waker;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &waker, &Waker::fire);
    QPointer<Waker> guard(&waker);
    // The callback may run on another thread, so it only queues the signal to the waker's own
    // thread.
    auto registration = token.onCancel([guard] {
        if (guard)
            QMetaObject::invokeMethod(guard.data(), &Waker::fire, Qt::QueuedConnection);
    });
    timer.start(duration);
    co_await qCoro(&waker, &Waker::fired);
    registration.reset();
    // Timeout and cancellation both end the wait with the same signal; this check tells them
    // apart.
    token.throwIfCancelled();
}

#include "Cancellation.moc"
