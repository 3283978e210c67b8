#pragma once
// Watches the workspace's wineserver while an NSP session runs. Wine's
// programs cannot go on without their server: when it is killed or crashes,
// NSP and every other Wine process of the workspace hang on a connection
// that no longer answers, and any new Wine command would start a fresh,
// empty server. The watch looks for the server among the workspace's
// processes (WorkspaceProcesses) until it is found, holds it through a
// pidfd and reports its end once.
//
// A server that ends while another wineserver of the workspace runs, or
// comes up within kEndConfirmations searches, was being replaced (a server
// that was shutting down as NSP started, which then starts its own): the
// watch moves to the new one without a report. Everything runs on the
// thread of the event loop that made the watch; the searches themselves run
// on the thread pool.

#include "Foundation/Clock.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class LogStore;

class WineserverWatch {
public:
    // Called once, on the event loop, with the id of the server that ended,
    // once no other server has come up for it.
    using EndHandler = std::function<void(qint32 pid)>;

    // Starts looking at once, every `searchInterval` on `clock`, until the
    // server is found or the watch goes. Destroying the watch ends it
    // without a report.
    WineserverWatch(QString wineRoot, QString prefixDirectory, std::shared_ptr<Clock> clock,
                    std::shared_ptr<LogStore> logStore, QString logFile, EndHandler onEnd,
                    Clock::Duration searchInterval = kSearchInterval);
    ~WineserverWatch();
    WineserverWatch(const WineserverWatch &) = delete;
    WineserverWatch &operator=(const WineserverWatch &) = delete;

    static constexpr Clock::Duration kSearchInterval{250};
    // Searches for a replacement, `searchInterval` apart, before an end is
    // reported: about a second.
    static constexpr int kEndConfirmations = 4;

    // The watched server's id once found.
    std::optional<qint32> pid() const;
    // True once the watched server has ended, looked at now: also before
    // the report has come.
    bool hasEnded() const;

private:
    struct State;
    // Looks for the server until it is found, then holds it.
    static QCoro::Task<void> search(std::weak_ptr<State> weakState);
    // The held server ended: moves to a replacement or reports the end.
    static QCoro::Task<void> confirmEnd(std::weak_ptr<State> weakState);
    // Holds `pidfd`, the pinned server `pid`, and waits for its end.
    static void hold(const std::shared_ptr<State> &state, qint32 pid, int pidfd);

    std::shared_ptr<State> m_state;
};
