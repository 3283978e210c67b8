#pragma once
// The host's end of NSP's file dialogs: a TCP server on 127.0.0.1 that takes
// one request line per connection, shows the host's file panel on the main
// thread and writes one answer line back. The session launcher starts one per
// NSP session with a token of its own.
//
// Threads: "fd-accept" accepts; each connection gets an "fd-client" thread
// that does its blocking reads and writes and waits while the presenter runs
// on the main thread's event loop (a QCoreApplication must exist).

#include "Foundation/Errors.h"
#include "Foundation/LogStore.h"
#include "Foundation/WinePathMapper.h"
#include "Foundation/FileDialogPresenter.h"
#include "Foundation/NativeFileDialogRequest.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

// A system call that failed; the code is its errno.
class PosixError : public OrvaneError {
public:
    PosixError(const QString &operation, int errorNumber);
    static inline const QString kDomain = QStringLiteral("POSIX");
};

class NativeFileDialogServer {
public:
    // The running NSP's process id, or none; awaited on the main thread.
    using NSPPIDProvider = std::function<QCoro::Task<std::optional<qint32>>()>;
    // Brings NSP's window back to the front after a panel, by its process id;
    // called on the main thread.
    using ActivateNSPFunction = std::function<void(std::optional<qint32>)>;

    // How each request is shown; what is left empty is the host's own.
    struct Options {
        // The panel (the program's is LinuxFileDialogPresenter::presentAsync);
        // without one every dialog is answered as cancelled.
        FileDialogPresenter panel;
        // With both of these, each closed panel hands the focus back to NSP:
        // the provider's id is awaited and handed to the activation.
        NSPPIDProvider nspPIDProvider;
        ActivateNSPFunction activateNSP;
    };

    static constexpr qsizetype kMaxRequestLineBytes = 131'072;
    static constexpr qsizetype kReadChunkBytes = 4'096;
    static constexpr int kListenBacklog = 8;
    // Connections served at once. When all are taken, a new connection takes
    // the slot of the oldest one that has not sent the session's token; only
    // while every slot serves a real request is it closed at once. So idle
    // connections can neither pile up threads nor shut NSP's dialogs out.
    static constexpr int kMaxConcurrentConnections = 16;
    // A connection that has sent nothing by then is dropped: the DLL sends
    // its whole line right after connecting.
    static constexpr std::chrono::milliseconds kFirstBytesDeadline{2'000};
    // One whose line has begun gets this long for all of it.
    static constexpr std::chrono::milliseconds kRequestLineDeadline{10'000};

    // Without a log store nothing is logged.
    NativeFileDialogServer(QString token, WinePathMapper pathMapper, std::shared_ptr<LogStore> logStore = {},
                           Options options = {});
    // Stops listening; connections being served still get their answers.
    ~NativeFileDialogServer();
    NativeFileDialogServer(const NativeFileDialogServer &) = delete;
    NativeFileDialogServer &operator=(const NativeFileDialogServer &) = delete;

    // Listens on 127.0.0.1 on a port the system picks and returns it; a
    // running server returns its port again. Throws PosixError.
    quint16 start();
    // Stops accepting; safe at any time and more than once. Clients already
    // accepted are served to the end.
    void stop();

    // How long a new connection may take to send its first bytes and its
    // whole request line; takes effect for connections accepted after the
    // call. Tests shorten them.
    void setRequestLineDeadlines(std::chrono::milliseconds firstBytes, std::chrono::milliseconds wholeLine);
    // The connections holding a slot now.
    int connectionCount() const;

private:
    struct Connection;
    struct Shared;

    std::shared_ptr<Shared> m_shared;
    std::mutex m_mutex; // guards the four members below
    int m_listenFD = -1;
    quint16 m_boundPort = 0;
    bool m_isRunning = false;
    std::thread m_acceptThread;
    // Set by stop() so that the accept loop ends without logging an error.
    std::shared_ptr<std::atomic<bool>> m_stopRequested;
};
