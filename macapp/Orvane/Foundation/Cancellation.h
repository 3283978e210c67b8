#pragma once
// Cooperative cancellation. A CancellationToken is a cheap shared handle:
// copies observe the same state. Work checks it between steps
// (throwIfCancelled) and wires what it waits on to it (onCancel), so a
// waiting sleep ends and a child process is stopped as soon as cancel() runs.

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>

class CancellationToken {
    struct State;

public:
    CancellationToken();

    void cancel();
    bool isCancelled() const;
    // Throws CancelledError when cancelled.
    void throwIfCancelled() const;

    // Runs `callback` once when the token is cancelled, on the thread that
    // calls cancel(); at once when it already is. Hop threads with
    // QMetaObject::invokeMethod and a context object inside the callback.
    class Registration {
    public:
        Registration() = default;
        Registration(Registration &&other) noexcept;
        Registration &operator=(Registration &&other) noexcept;
        Registration(const Registration &) = delete;
        Registration &operator=(const Registration &) = delete;
        ~Registration();
        // After reset() returns the callback will not start any more.
        void reset();

    private:
        friend class CancellationToken;
        std::shared_ptr<CancellationToken::State> m_state;
        quint64 m_id = 0;
    };
    [[nodiscard]] Registration onCancel(std::function<void()> callback) const;

    // A token that is never cancelled.
    static CancellationToken none();

private:
    std::shared_ptr<State> m_state;
};

// Sleeps on the event loop; ends early with CancelledError when the token is
// cancelled.
QCoro::Task<void> cancellableSleep(std::chrono::milliseconds duration, CancellationToken token);
