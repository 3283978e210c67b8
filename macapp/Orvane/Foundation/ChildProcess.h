#pragma once
// The host's child processes and their pipes. A ChildProcess is started
// through ChildProcessSpawn and held through its pidfd until it is reaped, so
// a signal reaches exactly the child that was started and never a process
// that took its id later. It keeps itself, and the output pipes it was
// started with, alive until then: a child its owner has let go of is still
// reaped, never left a zombie, and never meets a closed pipe. Its end is
// reported on the event loop, never inside a call of the object. A ChildPipe
// is one pipe whose read end can be read on the event loop. Everything here
// runs on the thread of the event loop that made it; the waits run on a
// Clock, so tests can take them in virtual time.

#include "Foundation/Clock.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QMap>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class QSocketNotifier;

// A notifier may be deleted while its own signal is being delivered; it is
// switched off at once and deleted by the event loop afterwards. The deleter
// of every notifier that watches a child's descriptors.
void retireNotifier(QSocketNotifier *notifier);
// Closes `fd` unless it is already closed (-1) and sets it to -1; a failure
// to close is ignored.
void closeIgnoringErrors(int &fd);

// Keeps the readers of pipes and the code that ends their reading apart:
// read only while holding `lock` and while `closed` is false; set `closed`
// under `lock` before the last read. Pipes that share one are read as one.
struct PipeReadGate {
    std::mutex lock;
    bool closed = false;
};

// One pipe, both ends close-on-exec, so only the child that a start hands an
// end to holds it. Each end closes on its own, and once.
class ChildPipe {
public:
    using ChunkHandler = std::function<void(QByteArrayView chunk)>;

    // One readability event reads at most this much, so a child that writes
    // without a pause cannot hold the event loop.
    static constexpr qsizetype kMaxReadPerEventBytes = 1024 * 1024;

    // A new pipe; without one from the system isValid() is false and
    // creationError() says why.
    ChildPipe();
    ~ChildPipe();
    ChildPipe(const ChildPipe &) = delete;
    ChildPipe &operator=(const ChildPipe &) = delete;

    bool isValid() const { return m_creationError == 0; }
    int creationError() const { return m_creationError; }
    int readFd() const { return m_readFd; }
    int writeFd() const { return m_writeFd; }
    // Closing the read end ends its reading too.
    void closeRead();
    void closeWrite();

    // Hands what each readability event finds at the read end to `onChunk`,
    // on the event loop, under `gate` (one of its own when none is given),
    // until end of file; the handler is let go then.
    void startReading(ChunkHandler onChunk, std::shared_ptr<PipeReadGate> gate = nullptr);
    void stopReading();
    // While reading: hands what the pipe holds right now to the handler at
    // once, without waiting for the event loop. Once a child has exited,
    // all it wrote is there.
    void readAvailableNow();
    // The end of reading: closes the gate, stops the reading, returns what
    // the pipe holds right now (at most `maxBytes`, without blocking, so a
    // descendant that keeps the pipe open cannot hold anyone) and closes the
    // read end. What is written later is not read.
    QByteArray finishReading(qsizetype maxBytes);

    // One read of a non-blocking descriptor: what it holds, at most about
    // `maxBytes`; `endOfFile` is set when the writers have gone or the read
    // failed.
    static QByteArray readAvailable(int fileDescriptor, qsizetype maxBytes, bool &endOfFile);
    // Reads what `fileDescriptor` holds right now, at most `maxBytes`,
    // without blocking; a negative descriptor gives nothing. The descriptor
    // is neither closed nor switched to non-blocking mode.
    static QByteArray drainAvailableNonBlocking(int fileDescriptor, qsizetype maxBytes);

private:
    void readEvent();

    int m_readFd = -1;
    int m_writeFd = -1;
    int m_creationError = 0;
    std::shared_ptr<PipeReadGate> m_gate;
    ChunkHandler m_onChunk;
    std::unique_ptr<QSocketNotifier, void (*)(QSocketNotifier *)> m_notifier;
};

class ChildProcess : public std::enable_shared_from_this<ChildProcess> {
public:
    struct Launch {
        QString executable; // a full path; no shell
        QStringList arguments;
        // Exactly the child's environment.
        QMap<QString, QString> environment;
        std::optional<QString> workingDirectory;
        // Its read end becomes standard input; /dev/null without one. Its
        // write end stays with whoever holds the pipe, so the child's input
        // stays open for as long as they keep it.
        std::shared_ptr<ChildPipe> standardInput;
        // Its write end becomes standard output, and standard error too
        // unless `standardError` is given; /dev/null without one.
        std::shared_ptr<ChildPipe> standardOutput;
        std::shared_ptr<ChildPipe> standardError;
    };

    // Called once the child has been reaped, from the event loop and never
    // inside a call of this object.
    using ExitHandler = std::function<void(const ChildProcess &process)>;

    // Starts the child and closes the host's copies of the pipe ends it
    // handed over, started or not. Nothing, and the error number in
    // `errorNumber`, when a pipe or the child could not be made.
    static std::shared_ptr<ChildProcess> start(const Launch &launch, ExitHandler onExit, int &errorNumber);
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // Distinguishes process objects: no two ever share one.
    quint64 identity() const { return m_identity; }
    qint32 pid() const { return m_pid; }

    // Whether it still runs; a child found to have exited is reaped here.
    bool isRunning();
    // Set once reaped: the exit code, or the number of the signal that
    // ended the child.
    std::optional<qint32> terminationStatus() const { return m_status; }
    // Sends `signalNumber` while the child is not yet reaped; false otherwise
    // or when the system refused.
    bool sendSignal(int signalNumber);
    // SIGTERM now, and SIGKILL once `grace` has passed on `clock` without the
    // child's end; a second call only sends SIGTERM again.
    void terminateThenKill(std::shared_ptr<Clock> clock, Clock::Duration grace);

    // Looks whether `process` has ended, and between looks waits
    // `pollInterval` on `clock` (cut short by the end), until it has (true)
    // or `timeout` has passed (false). No process counts as ended.
    static QCoro::Task<bool> waitForExit(std::shared_ptr<ChildProcess> process, std::shared_ptr<Clock> clock,
                                         Clock::Duration timeout, Clock::Duration pollInterval);
    // SIGTERM, then the wait of waitForExit for `grace`, then SIGKILL if the
    // child is still there; true when it ended within the grace.
    static QCoro::Task<bool> terminateWithin(std::shared_ptr<ChildProcess> process, std::shared_ptr<Clock> clock,
                                             Clock::Duration grace, Clock::Duration pollInterval);

private:
    ChildProcess() = default;
    bool reapIfExited();
    static QCoro::Task<void> killAfter(std::weak_ptr<ChildProcess> weakProcess, std::shared_ptr<Clock> clock,
                                       Clock::Duration grace, CancellationToken reaped);

    quint64 m_identity = 0;
    qint32 m_pid = -1;
    int m_pidFd = -1;
    std::optional<qint32> m_status;
    bool m_killScheduled = false;
    // Cancelled once reaped: it ends the waits on the child.
    CancellationToken m_reaped;
    std::vector<std::shared_ptr<ChildPipe>> m_outputPipes;
    ExitHandler m_onExit;
    std::unique_ptr<QSocketNotifier, void (*)(QSocketNotifier *)> m_exitNotifier{nullptr, nullptr};
    // The object itself while the child is unreaped.
    std::shared_ptr<ChildProcess> m_self;
};
