#include "Platform/SingleInstance.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QStandardPaths>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace {

const QString kSocketName = QStringLiteral("instance");
// An activation is one short line; a peer that sends more is not an Orvane.
constexpr qint64 kMaxMessageBytes = 64;

// The user id of the process at the other end of a connected local socket.
std::optional<uid_t> peerUid(qintptr descriptor)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (descriptor < 0 || getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return std::nullopt;
    return credentials.uid;
}

bool isOwnPeer(const QLocalSocket &socket)
{
    const auto uid = peerUid(socket.socketDescriptor());
    return uid && *uid == geteuid();
}

} // namespace

SingleInstance::SingleInstance(QString folder, QObject *parent)
    : QObject(parent)
    , m_folder(std::move(folder))
{
}

SingleInstance::~SingleInstance()
{
    // QLocalServer removes its socket file when it closes.
    if (m_server)
        m_server->close();
}

QString SingleInstance::defaultFolder()
{
    // Qt checks that the runtime folder belongs to the user and is 0700.
    return QDir(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation)).filePath(QStringLiteral("orvane"));
}

QString SingleInstance::socketPath() const
{
    return QDir(m_folder).filePath(kSocketName);
}

SingleInstance::Claim SingleInstance::claim()
{
    if (!m_claim)
        m_claim = claimOnce();
    return *m_claim;
}

SingleInstance::Claim SingleInstance::claimOnce()
{
    if (!ensurePrivateFolder())
        return Claim::unavailable;
    // Two starts at once may both find nobody; the one that loses the
    // listen then finds the winner.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int other = tryActivateOther();
        if (other > 0)
            return Claim::activatedOther;
        if (other < 0)
            return Claim::unavailable;
        if (listen())
            return Claim::primary;
    }
    m_problem = QStringLiteral("could not listen on ") + socketPath() + QStringLiteral(": ") + m_problem;
    return Claim::unavailable;
}

bool SingleInstance::ensurePrivateFolder()
{
    const QByteArray path = QFile::encodeName(m_folder);
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
        m_problem = QStringLiteral("cannot create ") + m_folder + QStringLiteral(": ")
                    + QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    struct stat info{};
    if (::lstat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
        m_problem = m_folder + QStringLiteral(" is not a folder of this user");
        return false;
    }
    if ((info.st_mode & 077) != 0 && ::chmod(path.constData(), 0700) != 0) {
        m_problem = m_folder + QStringLiteral(" is open to other users");
        return false;
    }
    return true;
}

int SingleInstance::tryActivateOther()
{
    const QByteArray path = QFile::encodeName(socketPath());
    struct stat info{};
    if (::lstat(path.constData(), &info) != 0)
        return 0;
    if (!S_ISSOCK(info.st_mode) || info.st_uid != geteuid()) {
        m_problem = socketPath() + QStringLiteral(" is not this user's socket");
        return -1;
    }
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (!socket.waitForConnected(kConnectTimeoutMs)) {
        // Left by an instance that ended without closing it.
        QLocalServer::removeServer(socketPath());
        return 0;
    }
    if (!isOwnPeer(socket)) {
        m_problem = socketPath() + QStringLiteral(" is served by another user");
        return -1;
    }
    socket.write(kActivateMessage);
    socket.waitForBytesWritten(kConnectTimeoutMs);
    socket.disconnectFromServer();
    return 1;
}

bool SingleInstance::listen()
{
    // The socket is bound in place and then made the user's alone. Qt's own
    // access options would bind it in a temporary folder first and remove
    // that folder on the main thread, a disk wait before the first frame;
    // here the private folder already keeps other users away from the
    // socket while its mode is still the umask's.
    auto *server = new QLocalServer(this);
    if (!server->listen(socketPath())) {
        m_problem = server->errorString();
        delete server;
        return false;
    }
    if (::chmod(QFile::encodeName(socketPath()).constData(), 0600) != 0) {
        m_problem = QStringLiteral("cannot make the socket private: ") + QString::fromLocal8Bit(std::strerror(errno));
        delete server;
        return false;
    }
    m_server = server;
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::acceptConnections);
    return true;
}

void SingleInstance::acceptConnections()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!isOwnPeer(*socket)) {
            qWarning("Orvane: refused an activation from another user");
            socket->abort();
            continue;
        }
        QPointer<QLocalSocket> guarded(socket);
        connect(socket, &QLocalSocket::readyRead, this, [this, guarded] {
            if (!guarded)
                return;
            if (guarded->bytesAvailable() > kMaxMessageBytes) {
                guarded->abort();
                return;
            }
            if (!guarded->canReadLine())
                return;
            const QByteArray line = guarded->readLine(kMaxMessageBytes);
            guarded->disconnectFromServer();
            if (line == kActivateMessage)
                Q_EMIT activationRequested();
        });
    }
}
