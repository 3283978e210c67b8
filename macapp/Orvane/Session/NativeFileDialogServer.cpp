#include "Session/NativeFileDialogServer.h"


#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <list>
#include <system_error>

#include <openssl/crypto.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void nameThisThread(const char *name)
{
    ::pthread_setname_np(::pthread_self(), name);
}

void closeDescriptor(int fd)
{
    // Linux releases the descriptor even when close reports EINTR, so it is
    // never retried.
    ::close(fd);
}

// The panel, then the focus handed back to NSP, whose window the panel took
// it from.
QCoro::Task<NativeFileDialogResponse> presentThenActivateNSP(NativeFileDialogRequest request,
                                                             WinePathMapper pathMapper,
                                                             NativeFileDialogServer::Options options)
{
    QCoro::Task<NativeFileDialogResponse> shown = options.panel(std::move(request), std::move(pathMapper));
    NativeFileDialogResponse response = co_await std::move(shown);
    if (options.nspPIDProvider && options.activateNSP) {
        QCoro::Task<std::optional<qint32>> lookup = options.nspPIDProvider();
        const std::optional<qint32> pid = co_await std::move(lookup);
        options.activateNSP(pid);
    }
    co_return response;
}

// The token's bytes compared in time that does not depend on where they
// differ; only the length, which is no secret, ends the comparison early.
bool constantTimeEquals(const QString &left, const QString &right)
{
    const QByteArray a = left.toUtf8();
    const QByteArray b = right.toUtf8();
    return a.size() == b.size() && CRYPTO_memcmp(a.constData(), b.constData(), static_cast<size_t>(a.size())) == 0;
}

struct RequestLine {
    enum class Outcome {
        complete, // a line feed, a limit reached, or the peer's end
        silent,   // nothing arrived before the first deadline
        unfinished, // part of a line arrived, not all of it before the second
    };
    QByteArray bytes;
    Outcome outcome = Outcome::complete;
};

// The bytes before the first line feed; what came after it is dropped. A peer
// that closes, or a line that reaches the limit without a line feed, gives
// what arrived so far (nothing when nothing came). A peer that has sent
// nothing by `firstBytesBy`, or not the whole line by `wholeLineBy`, has sent
// no line at all.
RequestLine readRequestLine(int fd, std::chrono::steady_clock::time_point firstBytesBy,
                            std::chrono::steady_clock::time_point wholeLineBy,
                            qsizetype maxBytes = NativeFileDialogServer::kMaxRequestLineBytes)
{
    using Outcome = RequestLine::Outcome;
    QByteArray bytes;
    char chunk[NativeFileDialogServer::kReadChunkBytes];
    while (bytes.size() < maxBytes) {
        const bool silent = bytes.isEmpty();
        const auto deadline = silent ? std::min(firstBytesBy, wholeLineBy) : wholeLineBy;
        const Outcome late = silent ? Outcome::silent : Outcome::unfinished;
        const auto remaining =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (remaining.count() <= 0)
            return {{}, late};
        pollfd readable{fd, POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(std::min<qint64>(remaining.count(), INT32_MAX)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            return {{}, late};
        if (ready < 0)
            break;
        const auto wanted = static_cast<size_t>(std::min<qsizetype>(sizeof chunk, maxBytes - bytes.size()));
        const ssize_t received = ::recv(fd, chunk, wanted, 0);
        if (received < 0 && errno == EINTR)
            continue;
        if (received <= 0)
            break;
        const qsizetype searchFrom = bytes.size();
        bytes.append(chunk, received);
        const qsizetype lineFeed = bytes.indexOf('\n', searchFrom);
        if (lineFeed >= 0) {
            bytes.truncate(lineFeed);
            return {std::move(bytes), Outcome::complete};
        }
    }
    return {std::move(bytes), Outcome::complete};
}

QString seconds(std::chrono::milliseconds duration)
{
    return QString::number(duration.count() / 1000.0);
}

// The answer and its line feed; a peer that has gone ends the writing
// silently, without a signal.
void writeResponse(int fd, const NativeFileDialogResponse &response)
{
    const QByteArray line = response.encode() + '\n';
    const char *next = line.constData();
    qsizetype left = line.size();
    while (left > 0) {
        const ssize_t sent = ::send(fd, next, static_cast<size_t>(left), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return;
        next += sent;
        left -= sent;
    }
}

// Errors of a connection that died in the queue before it was taken; the
// listening socket is fine and accepting goes on.
bool isTransientAcceptError(int error)
{
    switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

struct DeleteLater {
    void operator()(QObject *object) const { object->deleteLater(); }
};

} // namespace

PosixError::PosixError(const QString &operation, int errorNumber)
    : OrvaneError(kDomain, errorNumber,
                  QStringLiteral("The file-dialog server could not %1: %2")
                      .arg(operation, QString::fromLocal8Bit(std::strerror(errorNumber))),
                  QStringLiteral("errno %1").arg(errorNumber))
{
}

// One accepted connection while it holds one of the slots.
struct NativeFileDialogServer::Connection {
    explicit Connection(int fd) : fd(fd) {}
    const int fd;
    // Under Shared::connectionsLock:
    bool tokenAccepted = false; // it sent a request with the session's token
    bool evicted = false;       // its slot was given to a newer connection
};

// What the accept loop and the connections share. Each connection holds it
// until its answer is written, so a server stopped or destroyed meanwhile
// still answers an open panel.
struct NativeFileDialogServer::Shared {
    Shared(QString token, WinePathMapper pathMapper, std::shared_ptr<LogStore> logStore,
           FileDialogPresenter presenter)
        : token(std::move(token)),
          pathMapper(std::move(pathMapper)),
          logStore(std::move(logStore)),
          presenter(std::move(presenter))
    {
    }

    QString token;
    WinePathMapper pathMapper;
    std::shared_ptr<LogStore> logStore;
    FileDialogPresenter presenter;
    std::atomic<qint64> firstBytesDeadlineMs{kFirstBytesDeadline.count()};
    std::atomic<qint64> requestLineDeadlineMs{kRequestLineDeadline.count()};
    // The connections that hold a slot, oldest first. A descriptor is shut
    // down only under the lock and while its connection is listed here; its
    // thread closes it only after taking it off the list, so a shutdown never
    // reaches a descriptor number that has been reused.
    mutable std::mutex connectionsLock;
    std::list<std::shared_ptr<Connection>> connections;
    // Each notice of a kind is logged once until a request is served again,
    // so a flood of connections writes one line of each kind.
    std::atomic<bool> refusalLogged{false};
    std::atomic<bool> evictionLogged{false};
    std::atomic<bool> silentDropLogged{false};
    std::atomic<bool> unfinishedDropLogged{false};
    // Lives on the main thread; the presenter runs in its queued calls.
    std::unique_ptr<QObject, DeleteLater> mainThreadContext{new QObject};

    void log(const QString &message) const
    {
        // A literal rather than a global: a connection's thread may still log
        // while the program's globals are being torn down.
        if (logStore)
            logStore->log(message, QStringLiteral("app.log"));
    }
    void logOnce(std::atomic<bool> &logged, const QString &message) const
    {
        if (!logged.exchange(true))
            log(message);
    }

    // A slot for a new connection: a free one, else that of the oldest
    // connection that has not sent the session's token, which is shut down.
    // None while every slot serves a request with the token.
    std::shared_ptr<Connection> admit(int fd);
    // Takes a served connection off the list; false once it was evicted.
    bool release(const std::shared_ptr<Connection> &connection);
    // Marks the connection's request as one with the token; false when its
    // slot has already been given away.
    bool acceptToken(const std::shared_ptr<Connection> &connection);
    int connectionCount() const;

    static void serve(const std::shared_ptr<Shared> &shared, const std::shared_ptr<Connection> &connection);
    static std::optional<NativeFileDialogResponse> presentOnMainThread(const std::shared_ptr<Shared> &shared,
                                                                       NativeFileDialogRequest request);
    static QCoro::Task<void> presentAndDeliver(std::shared_ptr<Shared> shared, NativeFileDialogRequest request,
                                               std::shared_ptr<std::promise<NativeFileDialogResponse>> answer);
    static void acceptLoop(std::shared_ptr<Shared> shared, int listenFD,
                           std::shared_ptr<std::atomic<bool>> stopRequested);
};

std::shared_ptr<NativeFileDialogServer::Connection> NativeFileDialogServer::Shared::admit(int fd)
{
    auto connection = std::make_shared<Connection>(fd);
    {
        const std::lock_guard lock(connectionsLock);
        if (static_cast<int>(connections.size()) < kMaxConcurrentConnections) {
            connections.push_back(connection);
            return connection;
        }
        const auto oldest = std::find_if(connections.begin(), connections.end(),
                                         [](const std::shared_ptr<Connection> &held) { return !held->tokenAccepted; });
        if (oldest == connections.end())
            return nullptr;
        // Its thread wakes from its read, finds the peer gone and ends.
        (*oldest)->evicted = true;
        ::shutdown((*oldest)->fd, SHUT_RDWR);
        connections.erase(oldest);
        connections.push_back(connection);
    }
    logOnce(evictionLogged, QStringLiteral("NativeFileDialogServer closed the oldest connection without a request to "
                                           "serve a new one: all %1 slots were taken.")
                                .arg(kMaxConcurrentConnections));
    return connection;
}

bool NativeFileDialogServer::Shared::release(const std::shared_ptr<Connection> &connection)
{
    const std::lock_guard lock(connectionsLock);
    if (connection->evicted)
        return false;
    connections.remove(connection);
    return true;
}

bool NativeFileDialogServer::Shared::acceptToken(const std::shared_ptr<Connection> &connection)
{
    const std::lock_guard lock(connectionsLock);
    if (connection->evicted)
        return false;
    connection->tokenAccepted = true;
    return true;
}

int NativeFileDialogServer::Shared::connectionCount() const
{
    const std::lock_guard lock(connectionsLock);
    return static_cast<int>(connections.size());
}

void NativeFileDialogServer::Shared::acceptLoop(std::shared_ptr<Shared> shared, int listenFD,
                                                std::shared_ptr<std::atomic<bool>> stopRequested)
{
    nameThisThread("fd-accept");
    for (;;) {
        const int fd = ::accept4(listenFD, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            if (isTransientAcceptError(error))
                continue;
            if (!stopRequested->load())
                shared->log(QStringLiteral("NativeFileDialogServer stopped accepting connections: %1")
                                .arg(QString::fromLocal8Bit(std::strerror(error))));
            return;
        }
        const std::shared_ptr<Connection> connection = shared->admit(fd);
        if (!connection) {
            closeDescriptor(fd);
            shared->logOnce(shared->refusalLogged,
                            QStringLiteral("NativeFileDialogServer refused connections: %1 requests are already "
                                           "being served.")
                                .arg(kMaxConcurrentConnections));
            continue;
        }
        try {
            std::thread([shared, connection] {
                nameThisThread("fd-client");
                serve(shared, connection);
                shared->release(connection);
                closeDescriptor(connection->fd);
            }).detach();
        } catch (const std::system_error &error) {
            shared->release(connection);
            closeDescriptor(fd);
            shared->log(QStringLiteral("NativeFileDialogServer could not serve a connection: %1")
                            .arg(QString::fromLocal8Bit(error.what())));
        }
    }
}

void NativeFileDialogServer::Shared::serve(const std::shared_ptr<Shared> &shared,
                                           const std::shared_ptr<Connection> &connection)
{
    using Outcome = RequestLine::Outcome;
    const int fd = connection->fd;
    const std::chrono::milliseconds firstBytesDeadline{shared->firstBytesDeadlineMs.load()};
    const std::chrono::milliseconds lineDeadline{shared->requestLineDeadlineMs.load()};
    const auto accepted = std::chrono::steady_clock::now();
    const RequestLine line = readRequestLine(fd, accepted + firstBytesDeadline, accepted + lineDeadline);
    if (line.outcome == Outcome::silent) {
        shared->logOnce(shared->silentDropLogged,
                        QStringLiteral("NativeFileDialogServer dropped a connection that sent nothing within %1 s.")
                            .arg(seconds(firstBytesDeadline)));
        return;
    }
    if (line.outcome == Outcome::unfinished) {
        shared->logOnce(shared->unfinishedDropLogged,
                        QStringLiteral("NativeFileDialogServer dropped a connection that sent no whole request line "
                                       "within %1 s.")
                            .arg(seconds(lineDeadline)));
        return;
    }
    if (line.bytes.isEmpty())
        return;

    std::optional<NativeFileDialogRequest> request = NativeFileDialogRequest::decode(line.bytes);
    if (!request) {
        writeResponse(fd, NativeFileDialogResponse::invalidRequest());
        return;
    }
    if (!constantTimeEquals(request->token, shared->token)) {
        shared->log(QStringLiteral("NativeFileDialogServer rejected request with invalid token."));
        return;
    }
    // A connection that lost its slot while its line came in is not served.
    if (!shared->acceptToken(connection))
        return;
    shared->refusalLogged = false;
    shared->evictionLogged = false;
    shared->silentDropLogged = false;
    shared->unfinishedDropLogged = false;
    shared->log(QStringLiteral("NativeFileDialogServer showing %1 panel (title='%2', filters=%3)")
                    .arg(rawValue(request->kind), request->title.value_or(QString()),
                         QString::number(request->filters.size())));

    const std::optional<NativeFileDialogResponse> answer = presentOnMainThread(shared, std::move(*request));
    if (answer)
        writeResponse(fd, *answer);
}

std::optional<NativeFileDialogResponse> NativeFileDialogServer::Shared::presentOnMainThread(
    const std::shared_ptr<Shared> &shared, NativeFileDialogRequest request)
{
    auto promise = std::make_shared<std::promise<NativeFileDialogResponse>>();
    std::future<NativeFileDialogResponse> answer = promise->get_future();
    // A call the event loop drops (it is shutting down) destroys the promise
    // unfulfilled, which wakes this thread with a broken promise.
    const bool posted = QMetaObject::invokeMethod(
        shared->mainThreadContext.get(),
        [shared, request, promise] { presentAndDeliver(shared, request, promise); },
        Qt::QueuedConnection);
    if (!posted)
        return std::nullopt;
    try {
        return answer.get();
    } catch (const std::exception &error) {
        shared->log(QStringLiteral("NativeFileDialogServer could not show the panel: %1")
                .arg(QString::fromLocal8Bit(error.what())));
        return std::nullopt;
    }
}

QCoro::Task<void> NativeFileDialogServer::Shared::presentAndDeliver(
    std::shared_ptr<Shared> shared, NativeFileDialogRequest request,
    std::shared_ptr<std::promise<NativeFileDialogResponse>> answer)
{
    try {
        QCoro::Task<NativeFileDialogResponse> panel = shared->presenter(request, shared->pathMapper);
        NativeFileDialogResponse response = co_await std::move(panel);
        answer->set_value(std::move(response));
    } catch (...) {
        answer->set_exception(std::current_exception());
    }
}

NativeFileDialogServer::NativeFileDialogServer(QString token, WinePathMapper pathMapper,
                                               std::shared_ptr<LogStore> logStore, Options options)
{
    if (!options.panel)
        options.panel = [](NativeFileDialogRequest request, WinePathMapper) -> QCoro::Task<NativeFileDialogResponse> {
            co_return NativeFileDialogResponse::cancelled(request.clampedFilterIndex());
        };
    FileDialogPresenter presenter = options.panel;
    if (options.nspPIDProvider && options.activateNSP) {
        presenter = [options = std::move(options)](NativeFileDialogRequest request, WinePathMapper mapper) {
            return presentThenActivateNSP(std::move(request), std::move(mapper), options);
        };
    }
    m_shared = std::make_shared<Shared>(std::move(token), std::move(pathMapper), std::move(logStore),
                                        std::move(presenter));
    if (QCoreApplication *application = QCoreApplication::instance())
        m_shared->mainThreadContext->moveToThread(application->thread());
}

NativeFileDialogServer::~NativeFileDialogServer()
{
    stop();
}

void NativeFileDialogServer::setRequestLineDeadlines(std::chrono::milliseconds firstBytes,
                                                     std::chrono::milliseconds wholeLine)
{
    m_shared->firstBytesDeadlineMs = firstBytes.count();
    m_shared->requestLineDeadlineMs = wholeLine.count();
}

int NativeFileDialogServer::connectionCount() const
{
    return m_shared->connectionCount();
}

quint16 NativeFileDialogServer::start()
{
    const std::lock_guard lock(m_mutex);
    if (m_isRunning && m_boundPort > 0)
        return m_boundPort;

    // Close-on-exec: Wine and NSP, started by this process, must not keep the
    // listening socket (and with it the port) alive.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw PosixError(QStringLiteral("create its socket"), errno);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);

    const auto fail = [fd](const QString &operation) {
        const int error = errno;
        closeDescriptor(fd);
        return PosixError(operation, error);
    };
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        throw fail(QStringLiteral("bind to 127.0.0.1"));
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        throw fail(QStringLiteral("read its port"));
    if (::listen(fd, kListenBacklog) != 0)
        throw fail(QStringLiteral("listen"));

    auto stopRequested = std::make_shared<std::atomic<bool>>(false);
    try {
        m_acceptThread = std::thread(&Shared::acceptLoop, m_shared, fd, stopRequested);
    } catch (const std::system_error &error) {
        closeDescriptor(fd);
        throw PosixError(QStringLiteral("start its accept thread"), error.code().value());
    }
    m_listenFD = fd;
    m_boundPort = ntohs(address.sin_port);
    m_isRunning = true;
    m_stopRequested = std::move(stopRequested);
    return m_boundPort;
}

void NativeFileDialogServer::stop()
{
    int fd = -1;
    std::thread acceptThread;
    std::shared_ptr<std::atomic<bool>> stopRequested;
    {
        const std::lock_guard lock(m_mutex);
        fd = std::exchange(m_listenFD, -1);
        m_boundPort = 0;
        m_isRunning = false;
        acceptThread = std::move(m_acceptThread);
        stopRequested = std::move(m_stopRequested);
    }
    if (fd < 0)
        return;
    stopRequested->store(true);
    // Shutting the listening socket down wakes the blocked accept; it is
    // closed only after the loop has ended, so the loop never accepts on a
    // descriptor number that has been given to another file meanwhile.
    ::shutdown(fd, SHUT_RDWR);
    if (acceptThread.joinable())
        acceptThread.join();
    closeDescriptor(fd);
}
