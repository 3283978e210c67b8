#pragma once
// The session's child processes and their pipes. A SessionChildProcess is
// held through its pidfd until it is reaped, so the launcher's signals reach
// exactly the child it started; it keeps itself (and the pipes it was started
// with) alive until then, so a child the launcher has let go of is still
// reaped and never left a zombie. Everything here runs on the thread of the
// event loop that made it.

#include "Foundation/ChildProcessSpawn.h"

#include <QByteArrayView>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QSocketNotifier;

// A notifier may be deleted while its own signal is being delivered; it is
// switched off at once and deleted by the event loop afterwards. The
// deleter of every notifier the session's descriptors are watched by.
void retireNotifier(QSocketNotifier *notifier);
// Closes `fd` unless it is already closed (-1) and sets it to -1; a failure
// to close is ignored.
void closeIgnoringErrors(int &fd);

// One pipe. The launcher writes to or reads from its end and the child gets
// the other; either end can be closed on its own.
class SessionPipe {
public:
    using ChunkHandler = std::function<void(QByteArrayView chunk)>;

    // A new pipe, both ends close-on-exec; nothing and the error number in
    // `errorNumber` when the system has none to give.
    static std::shared_ptr<SessionPipe> create(int &errorNumber);
    ~SessionPipe();
    SessionPipe(const SessionPipe &) = delete;
    SessionPipe &operator=(const SessionPipe &) = delete;

    int readFD() const { return m_readFD; }
    int writeFD() const { return m_writeFD; }
    // Closing an end twice does nothing; a failure to close is ignored.
    void closeReadEnd();
    void closeWriteEnd();

    // Hands every chunk that arrives at the read end to `onChunk`, on the
    // event loop, until end of file; the handler is removed then.
    void attachReader(ChunkHandler onChunk);
    void removeReadHandler();
    // Hands what the pipe holds right now to the handler at once, without
    // waiting for the event loop: once a child has exited, all it wrote is
    // there.
    void readAvailableNow();

private:
    SessionPipe(int readFD, int writeFD);
    void readAvailable();

    int m_readFD = -1;
    int m_writeFD = -1;
    ChunkHandler m_onChunk;
    std::unique_ptr<QSocketNotifier, void (*)(QSocketNotifier *)> m_notifier;
};

class SessionChildProcess : public std::enable_shared_from_this<SessionChildProcess> {
public:
    // Called once the child has been reaped, from the event loop and never
    // inside a call of this object: its identity, process id and termination
    // status (the exit code, or the number of the signal that ended it).
    using TerminationHandler = std::function<void(quint64 identity, qint32 pid, qint32 status)>;

    // Starts the child and returns it; nothing and the error number in
    // `errorNumber` when it cannot be started. `pipes` stay open until the
    // child is reaped.
    static std::shared_ptr<SessionChildProcess> start(const ChildProcessSpawn::Request &request,
                                                      std::vector<std::shared_ptr<SessionPipe>> pipes,
                                                      TerminationHandler onTermination, int &errorNumber);
    ~SessionChildProcess();
    SessionChildProcess(const SessionChildProcess &) = delete;
    SessionChildProcess &operator=(const SessionChildProcess &) = delete;

    // Distinguishes process objects: no two ever share one.
    quint64 identity() const { return m_identity; }
    qint32 pid() const { return m_pid; }

    // Whether it still runs; a child found to have exited is reaped here.
    bool isRunning();
    // Set once reaped.
    std::optional<qint32> terminationStatus() const { return m_status; }
    // Sends `signalNumber` while the child is not yet reaped; false otherwise
    // or when the system refused.
    bool sendSignal(int signalNumber);

private:
    SessionChildProcess() = default;
    bool reapIfExited();

    quint64 m_identity = 0;
    qint32 m_pid = -1;
    int m_pidFD = -1;
    std::optional<qint32> m_status;
    std::vector<std::shared_ptr<SessionPipe>> m_pipes;
    TerminationHandler m_onTermination;
    std::unique_ptr<QSocketNotifier, void (*)(QSocketNotifier *)> m_exitNotifier{nullptr, nullptr};
    // The object itself while the child is unreaped.
    std::shared_ptr<SessionChildProcess> m_self;
};
