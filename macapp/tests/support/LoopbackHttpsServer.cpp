/*
 * Serves scripted HTTPS answers on a loopback port, with a certificate generated in memory. The
 * constructor installs the key and certificate before it listens, and each accepted socket then
 * collects bytes until a request's header block is complete. The request is recorded, handed to
 * the handler, and answered by a sender that reschedules itself through timers until the body is
 * out or cut. All of this runs from Qt signals and timers, so the server's thread needs a running
 * event loop.
 */
#include "support/LoopbackHttpsServer.h"

#include <QHostAddress>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>
#include <QTimer>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace {

// The pointer from BIO_get_mem_data belongs to the BIO. QByteArray copies the bytes, so the result
// outlives BIO_free.
QByteArray toPem(BIO *bio)
{
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, static_cast<int>(size));
}

// The certificate is passed as both issuer and subject because it signs itself. X509_add_ext
// stores a copy, so the extension made here is freed afterwards; position -1 appends it.
void addExtension(X509 *cert, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        throw std::runtime_error("cannot build certificate extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A self-signed certificate for the loopback names, made fresh per server.
std::pair<QByteArray, QByteArray> makeCertificate()
{
    EVP_PKEY *key = EVP_EC_gen("P-256");
    if (!key)
        throw std::runtime_error("cannot make test key");
    X509 *cert = X509_new();
    // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from one hour ago until 24 hours ahead, so a small clock difference does not make it
    // not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24);
    X509_set_pubkey(cert, key);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("127.0.0.1"), -1,
                               -1, 0);
    // Issuer equals subject, which makes the certificate self-issued; the client then has to trust
    // this very certificate.
    X509_set_issuer_name(cert, name);
    // Clients match the host against these names, so both the address and localhost have to be
    // listed.
    addExtension(cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    addExtension(cert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
    addExtension(cert, NID_ext_key_usage, "serverAuth");
    // Signing comes last because the signature covers every field and extension set above.
    X509_sign(cert, key, EVP_sha256());

    BIO *certBio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(certBio, cert);
    BIO *keyBio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(keyBio, key, nullptr, nullptr, 0, nullptr, nullptr);
    auto result = std::make_pair(toPem(certBio), toPem(keyBio));
    BIO_free(certBio);
    BIO_free(keyBio);
    X509_free(cert);
    EVP_PKEY_free(key);
    return result;
}

const char *reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

} // namespace

HttpResponse HttpResponse::redirect(int status, const QByteArray &location)
{
    HttpResponse response;
    response.status = status;
    // A null location leaves the header out, for a redirect without a target; an empty but
    // non-null one still sends an empty Location.
    if (!location.isNull())
        response.headers.emplaceBack("Location", location);
    return response;
}

HttpResponse HttpResponse::ok(QByteArray body)
{
    HttpResponse response;
    response.body = std::move(body);
    return response;
}

LoopbackHttpsServer::LoopbackHttpsServer() : m_server(std::make_unique<QSslServer>())
{
    const auto [certPem, keyPem] = makeCertificate();
    m_certificate = QSslCertificate(certPem, QSsl::Pem);
    m_key = QSslKey(keyPem, QSsl::Ec, QSsl::Pem);
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(m_certificate);
    configuration.setPrivateKey(m_key);
    // The server asks its clients for no certificate.
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    m_server->setSslConfiguration(configuration);
    connect(m_server.get(), &QSslServer::pendingConnectionAvailable, this, [this] {
        // One signal may stand for several waiting connections, so the queue is emptied each time.
        while (QTcpSocket *socket = m_server->nextPendingConnection())
            onConnection(static_cast<QSslSocket *>(socket));
    });
    // Port 0 lets the system choose a free port, so servers running side by side do not collide;
    // port() tells which one it was.
    if (!m_server->listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("test HTTPS server cannot listen on 127.0.0.1");
}

LoopbackHttpsServer::~LoopbackHttpsServer() = default;

quint16 LoopbackHttpsServer::port() const
{
    return m_server->serverPort();
}

QUrl LoopbackHttpsServer::url(const QString &path) const
{
    return QUrl(QStringLiteral("https://127.0.0.1:%1%2").arg(port()).arg(path));
}

void LoopbackHttpsServer::onConnection(QSslSocket *socket)
{
    // The socket starts as a child of the QSslServer; from here it belongs to this object, and it
    // deletes itself once disconnected.
    socket->setParent(this);
    // Shared by the calls of the readyRead handler, since one request may arrive in several
    // pieces.
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QSslSocket::readyRead, this, [this, socket, buffer] {
        buffer->append(socket->readAll());
        const qsizetype end = buffer->indexOf("\r\n\r\n");
        if (end < 0)
            return;
        // Splitting at the line feed leaves a carriage return on the lines, which trimmed() takes
        // off. A first line of GET /a HTTP/1.1 gives method GET and target /a.
        const QList<QByteArray> lines = buffer->left(end).split('\n');
        // Bytes after the blank line are dropped with the rest, so a request body is not kept.
        buffer->clear();
        HttpRequest request;
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.target = first.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0)
                request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
        }
        // Recorded before the handler runs, so a handler that counts requests already finds the
        // current one.
        requests.append(request);
        respond(socket, request);
    });
}

void LoopbackHttpsServer::respond(QSslSocket *socket, const HttpRequest &request)
{
    const HttpResponse response = handler ? handler(request) : HttpResponse{404, {}, {}};
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
    for (const auto &[name, value] : response.headers)
        head += name + ": " + value + "\r\n";
    // The length is that of the whole body even when the answer will be cut, which lets a client
    // notice the missing bytes.
    if (!response.omitContentLength)
        head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    socket->write(head);

    // With a body of 1000 bytes, cutAfterBytes 300 and chunkBytes 128, the limit is 300 and the
    // chunks are 128, 128 and 44 bytes. A cut at or beyond the body's size counts as no cut.
    const qint64 limit = response.cutAfterBytes >= 0 ? std::min<qint64>(response.cutAfterBytes, response.body.size())
                                                     : response.body.size();
    const bool cut = limit < response.body.size();
    QPointer<QSslSocket> guard(socket);
    auto offset = std::make_shared<qint64>(0);
    auto sendNext = std::make_shared<std::function<void()>>();
    *sendNext = [guard, offset, limit, cut, response, sendNext] {
        if (!guard)
            return;
        const qint64 size = std::min(response.chunkBytes, limit - *offset);
        if (size > 0) {
            guard->write(response.body.constData() + *offset, size);
            *offset += size;
        }
        if (*offset >= limit) {
            guard->flush();
            // abort() discards unsent data, so the bytes are flushed and given 50 ms to leave
            // first. disconnectFromHost() waits for pending data by itself.
            if (cut)
                QTimer::singleShot(50, guard.data(), [guard] {
                    if (guard)
                        guard->abort();
                });
            else
                guard->disconnectFromHost();
            *sendNext = nullptr;
            return;
        }
        // With the socket as its context the timer does not fire once the socket is gone. A delay
        // of 0 still returns to the event loop between chunks.
        QTimer::singleShot(response.chunkDelayMs, guard.data(), [sendNext] {
            if (*sendNext)
                (*sendNext)();
        });
    };
    // The sender holds itself until the body is out; a client that goes away
    // first takes the socket, and with it the sender.
    connect(socket, &QObject::destroyed, [sendNext] { *sendNext = nullptr; });
    (*sendNext)();
}
