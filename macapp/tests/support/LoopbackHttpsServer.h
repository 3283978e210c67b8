#pragma once
// A small HTTPS server on 127.0.0.1 for tests that play a download endpoint.
// It makes its own self-signed certificate (for 127.0.0.1 and localhost);
// clients trust it through certificate(). Each request goes to `handler`,
// whose answer may be cut short or sent slowly to imitate a bad network.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QSslCertificate>
#include <QSslKey>
#include <QUrl>

#include <functional>
#include <memory>

class QSslServer;
class QSslSocket;

struct HttpRequest {
    QByteArray method;
    QByteArray target;
    // Header names in lower case.
    QMap<QByteArray, QByteArray> headers;

    QByteArray header(const QByteArray &name) const { return headers.value(name.toLower()); }
};

struct HttpResponse {
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers = {};
    QByteArray body = {};
    // Send no Content-Length header.
    bool omitContentLength = false;
    // Close the connection after this many body bytes (negative: send all).
    qint64 cutAfterBytes = -1;
    // Send the body in chunks of this size with this pause between them.
    qint64 chunkBytes = 256 * 1024;
    int chunkDelayMs = 0;

    static HttpResponse redirect(int status, const QByteArray &location);
    static HttpResponse ok(QByteArray body);
};

class LoopbackHttpsServer : public QObject {
public:
    LoopbackHttpsServer();
    ~LoopbackHttpsServer() override;

    quint16 port() const;
    // https://127.0.0.1:<port><path>
    QUrl url(const QString &path) const;
    QSslCertificate certificate() const { return m_certificate; }

    std::function<HttpResponse(const HttpRequest &)> handler;
    // Every request received, in order.
    QList<HttpRequest> requests;

private:
    void onConnection(QSslSocket *socket);
    void respond(QSslSocket *socket, const HttpRequest &request);

    QSslCertificate m_certificate;
    QSslKey m_key;
    std::unique_ptr<QSslServer> m_server;
};
