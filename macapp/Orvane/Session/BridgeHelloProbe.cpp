/*
 * Performs one hello exchange over a loopback TCP socket and reduces the outcome to a bool.
 * acceptsToken connects, sends the request frame, reads the length header and then the body
 * through readExactly, and only then lets bridge_core decode the whole frame. A single deadline,
 * started before the connection, bounds all the waiting.
 */
#include "Session/BridgeHelloProbe.h"

#include "bridge_core/frame.h"
#include "bridge_core/protocol.h"

#include <QCoro/QCoroAbstractSocket>
#include <QCoro/QCoroIODevice>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QTcpSocket>

#include <variant>

namespace {

// The header holds the length of the body alone, so a whole frame is this many bytes longer than
// the length it states.
constexpr qsizetype kFrameHeaderBytes = 4;

QByteArray helloFrame(const QString &token)
{
    bridge_core::MemoryWriter writer;
    bridge_core::write_request_frame(writer, bridge_core::req::Hello{bridge_core::PROTO_VERSION, token.toStdString()});
    return QByteArray(writer.bytes.data(), static_cast<qsizetype>(writer.bytes.size()));
}

quint32 littleEndianLength(const QByteArray &header)
{
    // The least significant byte comes first: 05 01 00 00 gives 5 + 256 = 261. The cast to
    // unsigned char keeps a byte of 0x80 or more from being sign-extended over the higher bits.
    quint32 length = 0;
    for (int index = 0; index < kFrameHeaderBytes; ++index)
        length |= static_cast<quint32>(static_cast<unsigned char>(header[index])) << (8 * index);
    return length;
}

// Reads until `buffer` holds `size` bytes; false at the deadline, at end of
// stream or on an error.
QCoro::Task<bool> readExactly(QTcpSocket &socket, QByteArray &buffer, qsizetype size, QDeadlineTimer deadline)
{
    while (buffer.size() < size) {
        // Bytes already received are taken before the deadline and the connection state are looked
        // at, so an answer still counts when the peer closes right after sending it.
        if (socket.bytesAvailable() == 0) {
            const auto left = std::chrono::milliseconds(deadline.remainingTime());
            if (deadline.hasExpired() || socket.state() != QAbstractSocket::ConnectedState)
                co_return false;
            QCoro::Task<bool> waiting = qCoro(socket).waitForReadyRead(left);
            const bool ready = co_await std::move(waiting);
            if (!ready)
                co_return false;
        }
        // Asks only for what is missing, so body bytes that arrive with the header stay in the
        // socket for the next call.
        buffer.append(socket.read(size - buffer.size()));
    }
    co_return true;
}

} // namespace

namespace BridgeHelloProbe {

QCoro::Task<bool> acceptsToken(quint16 port, QString token, std::chrono::milliseconds timeout)
{
    const QDeadlineTimer deadline(timeout);
    QTcpSocket socket;
    const QHostAddress loopback(QHostAddress::LocalHost);
    QCoro::Task<bool> connecting = qCoro(socket).connectToHost(loopback, port, QIODevice::ReadWrite, timeout);
    const bool connected = co_await std::move(connecting);
    if (!connected)
        co_return false;
    socket.write(helloFrame(token));

    QByteArray header;
    // Of the timeout only the rest is left here: if connecting took 300 of 2000 ms, both reads
    // share the remaining 1700.
    const bool haveHeader = co_await readExactly(socket, header, kFrameHeaderBytes, deadline);
    if (!haveHeader)
        co_return false;
    const quint32 length = littleEndianLength(header);
    // Checked before the body is awaited, so a stray listener's huge length is never buffered.
    if (length == 0 || length > bridge_core::MAX_HELLO_BYTES)
        co_return false;
    // The size passed below is a total that includes these four bytes, because the decoder expects
    // the frame with its header.
    QByteArray frame = header;
    const bool haveBody = co_await readExactly(socket, frame, kFrameHeaderBytes + qsizetype(length), deadline);
    if (!haveBody)
        co_return false;
    socket.abort();

    bridge_core::MemoryReader reader(reinterpret_cast<const uint8_t *>(frame.constData()),
                                     static_cast<size_t>(frame.size()));
    bridge_core::IoResult<bridge_core::Response> reply =
        bridge_core::read_response_frame(reader, bridge_core::MAX_HELLO_BYTES);
    if (!reply)
        co_return false;
    // Null when the reply is another kind of response, which counts as a refusal.
    const auto *hello = std::get_if<bridge_core::resp::Hello>(&reply.value());
    co_return hello && hello->status == bridge_core::FT_OK;
}

} // namespace BridgeHelloProbe
