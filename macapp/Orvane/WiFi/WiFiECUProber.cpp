/*
 * Asks one address whether an ECU answers there, and optionally which model it is, over a single
 * UDP socket that lives as long as the call. The socket gets its time-outs and source binding
 * before anything is sent. Discovery then takes one send and one receive, and only a valid reply
 * from the target leads on to the model query on the same socket. Refused traffic is reported
 * apart from all other failures, which come out as no reply.
 */
#include "WiFi/WiFiECUProber.h"

#include "WiFi/HaltechWiFiProtocol.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace WiFiECUProber {

namespace {

// Owns the descriptor and closes it on every way out of the probe. Copying is off because two
// owners would close the same number twice, possibly after the system had given it to another
// socket. A failed creation leaves a negative descriptor, which the caller must check.
class SocketHandle {
public:
    SocketHandle() : m_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~SocketHandle()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    SocketHandle(const SocketHandle &) = delete;
    SocketHandle &operator=(const SocketHandle &) = delete;

    int fd() const { return m_fd; }

private:
    int m_fd;
};

// The parser gives the address in host order, while the socket calls expect address and port in
// network order.
std::optional<sockaddr_in> ipv4Address(const QString &text, quint16 port)
{
    const std::optional<quint32> hostOrder = HaltechWiFiProtocol::parseIPv4HostOrder(text);
    if (!hostOrder)
        return std::nullopt;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(*hostOrder);
    return address;
}

void setTimeouts(int fd, int timeoutMs)
{
    // Split into whole seconds and the rest in microseconds: 1500 ms becomes 1 s and 500000 µs.
    timeval timeout{};
    timeout.tv_sec = timeoutMs / 1000;
    timeout.tv_usec = (timeoutMs % 1000) * 1000;
    // A socket without time-outs would only wait longer; the probe still ends.
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

// Must run before the first send, which would otherwise bind the socket to a port and address of
// the system's choice. Port 0 lets the system pick a free port, so overlapping probes do not
// compete for one.
bool bindToSource(int fd, const ProbeSource &source)
{
    const std::optional<sockaddr_in> local = ipv4Address(source.localIP, 0);
    if (!local)
        return false;
    if (!source.interfaceName.isEmpty()) {
        // Linux picks the outgoing interface by destination alone, whatever
        // the source address; IP_UNICAST_IF (no privilege needed) makes the
        // route lookup use this interface. The index goes in network order.
        const unsigned index = ::if_nametoindex(source.interfaceName.toLocal8Bit().constData());
        // No interface has this name now, for instance because it has gone away. The probe gives
        // up rather than leave by another route.
        if (index == 0)
            return false;
        const quint32 indexNetworkOrder = htonl(index);
        if (::setsockopt(fd, IPPROTO_IP, IP_UNICAST_IF, &indexNetworkOrder, sizeof indexNetworkOrder) != 0)
            return false;
    }
    return ::bind(fd, reinterpret_cast<const sockaddr *>(&*local), sizeof *local) == 0;
}

// Everything but a refusal becomes no reply, including the EAGAIN of an expired time-out.
WiFiProbeOutcome failureOutcome(int errnoCode)
{
    if (isLocalNetworkDenial(errnoCode))
        return {WiFiProbeOutcome::LocalNetworkDenied{errnoCode}};
    return {WiFiProbeOutcome::NoReply{}};
}

struct Datagram {
    QByteArray bytes;
    bool fromDestination = false;
};

// One datagram, or the error number of the failed receive.
std::variant<Datagram, int> receiveOne(int fd, const sockaddr_in &destination)
{
    // Left uninitialised because it is cut to the received length before use. A datagram longer
    // than the buffer loses its tail.
    QByteArray buffer(kReceiveBufferBytes, Qt::Uninitialized);
    sockaddr_in sender{};
    socklen_t senderLength = sizeof sender;
    const ssize_t received = ::recvfrom(fd, buffer.data(), size_t(buffer.size()), 0,
                                        reinterpret_cast<sockaddr *>(&sender), &senderLength);
    if (received < 0)
        return errno;
    buffer.truncate(qsizetype(received));
    // Compares the address only, not the port, so a reply from another port of the target counts.
    const bool fromDestination = senderLength >= socklen_t(sizeof sender) && sender.sin_family == AF_INET &&
                                 sender.sin_addr.s_addr == destination.sin_addr.s_addr;
    return Datagram{buffer, fromDestination};
}

// Sends one read request and takes the model name from the reply. Any failure gives no name, with
// no retry and no error passed on, because the ECU has already answered discovery by then.
std::optional<QString> queryModelName(int fd, const sockaddr_in &destination)
{
    const QByteArray request =
        HaltechWiFiProtocol::buildUDPReadRequest(kModelQuerySequence, kIDBlockAddress, kIDBlockQueryBytes);
    const ssize_t sent = ::sendto(fd, request.constData(), size_t(request.size()), 0,
                                  reinterpret_cast<const sockaddr *>(&destination), sizeof destination);
    if (sent != request.size())
        return std::nullopt;
    // The next datagram whatever it is: nothing waits for a better one.
    const auto received = receiveOne(fd, destination);
    const auto *datagram = std::get_if<Datagram>(&received);
    if (!datagram || datagram->bytes.isEmpty() || !datagram->fromDestination)
        return std::nullopt;
    const std::optional<QByteArray> data =
        HaltechWiFiProtocol::parseSingleFragmentReadReply(datagram->bytes, kModelQuerySequence);
    // A late discovery reply picked up here ends the query too, as its type is not that of a read.
    if (!data)
        return std::nullopt;
    const std::optional<HaltechWiFiProtocol::NexusIdentity> identity = HaltechWiFiProtocol::parseIDBlock(*data);
    if (!identity)
        return std::nullopt;
    return identity->modelName;
}

} // namespace

bool isLocalNetworkDenial(int errnoCode)
{
    return errnoCode == EPERM || errnoCode == EACCES;
}

WiFiProbeOutcome probe(const QString &targetIP, quint16 port, int timeoutMs, bool identifyModel,
                       const std::optional<ProbeSource> &source)
{
    const SocketHandle socket;
    // The empty outcome returned here and below holds NoReply, the variant's default.
    if (socket.fd() < 0)
        return {};
    // Zero would mean no time-out at all.
    setTimeouts(socket.fd(), std::max(timeoutMs, 1));
    const std::optional<sockaddr_in> destination = ipv4Address(targetIP, port);
    if (!destination)
        return {};
    if (source && !bindToSource(socket.fd(), *source))
        return {};

    using Clock = std::chrono::steady_clock;
    // The clock starts just before the send and stops right after the receive, so the round trip
    // leaves out socket setup, parsing and the model query.
    const Clock::time_point start = Clock::now();
    const QByteArray &request = HaltechWiFiProtocol::discoveryProbePacket();
    if (::sendto(socket.fd(), request.constData(), size_t(request.size()), 0,
                 reinterpret_cast<const sockaddr *>(&*destination), sizeof *destination) < 0)
        return failureOutcome(errno);
    // Only the first datagram is looked at: a stray one from another address ends the probe as no
    // reply, even if the ECU's answer is close behind.
    const auto received = receiveOne(socket.fd(), *destination);
    const Clock::time_point end = Clock::now();
    if (const int *errorNumber = std::get_if<int>(&received))
        return failureOutcome(*errorNumber);
    const Datagram &datagram = std::get<Datagram>(received);
    if (!datagram.fromDestination)
        return {};
    const std::optional<HaltechWiFiProtocol::ProbeReply> reply =
        HaltechWiFiProtocol::parseDiscoveryProbeReply(datagram.bytes);
    if (!reply)
        return {};

    WiFiProbeOutcome::Answering answering;
    answering.uidHex = reply->uidHex;
    answering.rttMs = std::chrono::duration<double, std::milli>(end - start).count();
    // Without a name the outcome is still Answering. The query has its own send and receive
    // time-outs, so with 500 ms a silent ECU can add about half a second here.
    if (identifyModel)
        answering.modelName = queryModelName(socket.fd(), *destination);
    return {answering};
}

} // namespace WiFiECUProber
