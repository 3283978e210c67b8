/*
 * Answers UDP requests on loopback as an ECU would: the constructor binds two sockets and starts a
 * thread, which polls the first, logs each datagram under a mutex and sends back what the
 * responder returns. The static builders assemble reply bytes with the header and CRC functions of
 * HaltechWiFiProtocol, and answering() combines them into a ready responder. The sockets are set
 * before the thread starts and closed after it is joined, so serve() uses them without a lock.
 */
#include "FakeECU.h"

#include "WiFi/HaltechWiFiProtocol.h"

#include <QString>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace {

int boundSocket(const char *address, quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("fake ECU: no socket");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        ::close(fd);
        throw std::runtime_error("fake ECU: cannot bind");
    }
    return fd;
}

} // namespace

FakeECU::FakeECU(Responder responder) : m_responder(std::move(responder))
{
    m_fd = boundSocket("127.0.0.1", 0);
    m_otherFd = boundSocket("127.0.0.2", 0);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&bound), &length);
    m_port = ntohs(bound.sin_port);
    m_thread = std::thread([this] { serve(); });
}

FakeECU::~FakeECU()
{
    // The thread sees the flag after at most one 20 ms poll, unless it is busy answering.
    m_stop = true;
    m_thread.join();
    ::close(m_fd);
    ::close(m_otherFd);
}

QList<FakeECURequest> FakeECU::requests() const
{
    const std::lock_guard lock(m_mutex);
    return m_requests;
}

void FakeECU::serve()
{
    while (!m_stop) {
        pollfd ready{m_fd, POLLIN, 0};
        // Zero is a time-out and a negative result an error; both lead back to the check of
        // m_stop.
        if (::poll(&ready, 1, 20) <= 0)
            continue;
        char buffer[2048];
        sockaddr_in sender{};
        socklen_t senderLength = sizeof sender;
        const ssize_t received =
            ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&sender), &senderLength);
        // Zero is not a failure: an empty datagram is recorded and answered like any other.
        if (received < 0)
            continue;
        const QByteArray request(buffer, qsizetype(received));
        char senderText[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &sender.sin_addr, senderText, sizeof senderText);
        {
            // Recorded before the reply is sent, so a test that has its answer also finds the
            // request in requests(). The lock is released before the responder runs.
            const std::lock_guard lock(m_mutex);
            m_requests.append({request, QString::fromLatin1(senderText)});
        }
        for (const FakeECUReply &reply : m_responder(request)) {
            ::sendto(reply.fromOtherAddress ? m_otherFd : m_fd, reply.bytes.constData(), size_t(reply.bytes.size()),
                     0, reinterpret_cast<sockaddr *>(&sender), senderLength);
        }
    }
}

QByteArray FakeECU::discoveryReply(const QByteArray &uid, quint8 partIndex, quint8 totalParts, quint8 type)
{
    return HaltechWiFiProtocol::packetHeader(quint16(uid.size()), type, 0xA5, partIndex, totalParts) + uid;
}

QByteArray FakeECU::readReply(quint8 seq, const QByteArray &data, quint8 status, bool corruptCrc)
{
    // Status, sequence, ten zero bytes and the data, then the CRC over all of these, highest byte
    // first. Four data bytes give a payload of 20 and a reply of 28 bytes.
    QByteArray payload;
    payload.append(char(status));
    payload.append(char(seq));
    payload.append(QByteArray(10, '\0'));
    payload.append(data);
    quint32 crc = HaltechWiFiProtocol::crc32IEEE(payload);
    if (corruptCrc)
        crc ^= 1;
    payload.append(char(crc >> 24));
    payload.append(char(crc >> 16));
    payload.append(char(crc >> 8));
    payload.append(char(crc));
    return HaltechWiFiProtocol::packetHeader(quint16(payload.size()), 0x10, seq) + payload;
}

QByteArray FakeECU::idBlock(quint8 productID, quint8 variantID, int size)
{
    QByteArray block(size, '\0');
    block[0] = 1;
    block[1] = 12;
    block[2] = 3;
    block[8] = char(productID);
    block[9] = char(variantID);
    // The serial fills bytes 256 to 261, so 262 bytes is the shortest block that holds it.
    if (size >= 262) {
        const QByteArray serial = QByteArray::fromHex("0A1B2C3D4E5F");
        block.replace(256, 6, serial);
    }
    return block;
}

FakeECU::Responder FakeECU::answering(const QByteArray &uid, quint8 productID, quint8 variantID)
{
    return [uid, productID, variantID](const QByteArray &request) -> QList<FakeECUReply> {
        if (request == HaltechWiFiProtocol::discoveryProbePacket())
            return {{discoveryReply(uid)}};
        // A read request is 8 header bytes and 16 of payload. Its sequence, byte 3, is echoed
        // because the reader turns away any other.
        if (request.size() == 24 && quint8(request.at(2)) == 0x10)
            return {{readReply(quint8(request.at(3)), idBlock(productID, variantID))}};
        return {};
    };
}
