#pragma once
// A Wine child process that the host keeps running beside its work (the
// background keep-alive, the updater tool, the pre-warm's NSP, setup's hold
// on the wineserver) started with raw pipes, as those runs need them: a
// standard-input pipe whose write end only the host holds, and standard
// output and error on one pipe or on two. The process is pinned by a pidfd,
// so a signal never reaches a reused process id, and its exit is reported on
// the event loop through exited().

#include "Foundation/Clock.h"
#include "Foundation/ProcessRunner.h"

#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

// One end-to-end pipe; each end closes once. The ends are close-on-exec, so
// only the child that a start hands an end to holds it.
class ChildPipe {
public:
    ChildPipe();
    ~ChildPipe();
    ChildPipe(const ChildPipe &) = delete;
    ChildPipe &operator=(const ChildPipe &) = delete;

    bool isValid() const { return m_readFd >= 0 && m_writeFd >= 0; }
    int readFd() const { return m_readFd; }
    int writeFd() const { return m_writeFd; }
    void closeRead();
    void closeWrite();

private:
    int m_readFd = -1;
    int m_writeFd = -1;
};

// Reads one pipe end on the event loop and hands each chunk to `onChunk`,
// reading only under the gate's lock and only while it is open. End of file
// removes the reader (`onChunk` is not called for it).
class PipeReader : public QObject {
    Q_OBJECT
public:
    using ChunkHandler = std::function<void(const QByteArray &chunk)>;

    PipeReader(int fd, std::shared_ptr<PipeReadGate> gate, ChunkHandler onChunk, QObject *parent = nullptr);
    // Stops reading for good.
    void remove();

private:
    void readAvailable();

    int m_fd;
    std::shared_ptr<PipeReadGate> m_gate;
    ChunkHandler m_onChunk;
    QSocketNotifier *m_notifier = nullptr;
};

class WineChildProcess : public QObject {
    Q_OBJECT
public:
    struct Launch {
        QString executable;
        QStringList arguments;
        QMap<QString, QString> environment;
        std::optional<QString> workingDirectory;
        // The read end becomes standard input; /dev/null without one.
        ChildPipe *standardInput = nullptr;
        // The write end becomes standard output, and standard error too
        // unless `standardError` is given.
        ChildPipe *standardOutput = nullptr;
        ChildPipe *standardError = nullptr;
    };

    // Starts the child and closes the host's copies of the ends it handed
    // over. Throws ProcessRunnerError::launchFailed.
    static WineChildProcess *start(const Launch &launch, QObject *parent);

    ~WineChildProcess() override;

    qint32 pid() const { return m_pid; }
    // True until the child has exited (also before exited() is delivered).
    bool isRunning() const;
    // The exit code, or the number of the signal that ended it, once
    // isRunning() has seen the end or exited() has come; -1 before.
    int status() const { return m_status; }

    void sendSignal(int signalNumber) const;
    // SIGTERM now, SIGKILL `graceMs` later if it is still there.
    void terminateThenKill(int graceMs);

Q_SIGNALS:
    void exited(int status);

private:
    WineChildProcess(qint32 pid, int pidFd, QObject *parent);
    void reapIfExited();

    qint32 m_pid;
    int m_pidFd;
    bool m_reaped = false;
    mutable int m_status = -1;
    QSocketNotifier *m_exitNotifier = nullptr;
    QTimer m_killTimer;
};

// Sleeps on `clock`; nothing cancels it (the background work notices a stop
// through its own flags).
QCoro::Task<void> sleepOnClock(std::shared_ptr<Clock> clock, double seconds);
// Tests the process before each pause of `pollSeconds` until it has ended
// (true) or `seconds` have passed on `clock` (false). A process object that
// goes away counts as ended.
QCoro::Task<bool> waitForChildExit(QPointer<WineChildProcess> process, std::shared_ptr<Clock> clock, double seconds,
                                   double pollSeconds);
