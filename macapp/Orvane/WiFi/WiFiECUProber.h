#pragma once
// One probe of the ECU over UDP: the discovery exchange and, when asked, one
// read of its identity block to name the model. Blocking; run it off the
// main thread. Each probe has its own socket, so probes may overlap.

#include <QString>

#include <optional>
#include <variant>

struct WiFiProbeOutcome {
    // A valid discovery reply came from the target.
    struct Answering {
        QString uidHex;
        std::optional<QString> modelName; // when asked for and obtained
        double rttMs = 0;                 // the discovery exchange only
        bool operator==(const Answering &) const = default;
    };
    // The system refused to send or receive (EPERM or EACCES): a firewall or
    // policy stands between the host and the network.
    struct LocalNetworkDenied {
        qint32 errnoCode = 0;
        bool operator==(const LocalNetworkDenied &) const = default;
    };
    struct NoReply {
        bool operator==(const NoReply &) const = default;
    };

    std::variant<Answering, LocalNetworkDenied, NoReply> value = NoReply{};

    bool operator==(const WiFiProbeOutcome &) const = default;
};

namespace WiFiECUProber {

// Where the probe leaves from: the candidate interface's own address and its
// name. The socket is bound to the address and pinned to the interface, so
// a datagram for the ECU's address never leaves by the default route through
// some other interface.
struct ProbeSource {
    QString localIP;
    QString interfaceName; // empty: bound to the address only
    bool operator==(const ProbeSource &) const = default;
};

inline constexpr int kModelQuerySequence = 90;
inline constexpr quint32 kIDBlockAddress = 0;
inline constexpr quint32 kIDBlockQueryBytes = 512;
inline constexpr int kReceiveBufferBytes = 1500;

// `timeoutMs` bounds each send and each receive (at least 1 ms is used). An
// invalid target or source address, a socket that cannot be made or bound,
// a time-out and any reply that fails validation or comes from another
// address give noReply.
WiFiProbeOutcome probe(const QString &targetIP, quint16 port, int timeoutMs, bool identifyModel,
                       const std::optional<ProbeSource> &source = std::nullopt);

// Whether a failed send or receive with this error number means the system
// refused the traffic. Only EPERM and EACCES do; an unreachable host or
// network is an ordinary absence of the ECU.
bool isLocalNetworkDenial(int errnoCode);

} // namespace WiFiECUProber
