#pragma once
// The two exchanges of a Haltech ECU's UDP protocol on its own Wi-Fi network
// that the host uses: discovery (does an ECU answer, and its unit id) and one
// read of the identity block (which model it is). Pure functions, no state.
//
// Every packet is an 8-byte header and a payload; integers are big-endian.
// Header: payload length (2 bytes), type, sequence, part index (from 1),
// total parts, header checksum, reserved.

#include <QByteArray>
#include <QString>

#include <optional>

namespace HaltechWiFiProtocol {

inline constexpr int kHeaderBytes = 8;
inline constexpr quint8 kTypeDiscovery = 0x20;
inline constexpr quint8 kTypeRead = 0x10;
inline constexpr quint8 kDiscoverySequence = 0xA5;
inline constexpr quint8 kReadCommand = 0x02;
inline constexpr int kMaxUidBytes = 32;
inline constexpr int kMaxParts = 17;
inline constexpr int kReadPayloadBytes = 16;

struct ProbeReply {
    QByteArray uidBytes; // 1 to 32 bytes
    QString uidHex;      // upper-case, no separators
    quint8 partIndex = 0;
    quint8 totalParts = 0;
    bool operator==(const ProbeReply &) const = default;
};

struct NexusIdentity {
    quint8 productID = 0;
    quint8 variantID = 0;
    QString modelName;
    QString firmwareVersion;        // "1.12.3"
    std::optional<QString> serial;  // 12 upper-case hexadecimal digits
    bool operator==(const NexusIdentity &) const = default;
};

// The 8-byte header of a packet, its checksum computed and reserved 0.
QByteArray packetHeader(quint16 payloadLength, quint8 type, quint8 seq, quint8 partIndex = 1, quint8 totalParts = 1);

// 00 00 20 A5 01 01 FE 00: no payload, discovery, sequence A5, part 1 of 1.
const QByteArray &discoveryProbePacket();

// (0x37 + the first six bytes, or all of them when fewer) modulo 256.
quint8 outerChecksum(const QByteArray &bytes);

std::optional<ProbeReply> parseDiscoveryProbeReply(const QByteArray &bytes);

// IEEE 802.3 CRC-32; 0 for no bytes.
quint32 crc32IEEE(const QByteArray &bytes);

// The 24-byte read request: header, then read command, `seq`, two zero
// bytes, `address`, `length` and the CRC-32 of the 12 bytes before it.
QByteArray buildUDPReadRequest(quint8 seq, quint32 address, quint32 length);

// The data bytes of a one-part read reply (possibly empty), or none when any
// acceptance rule fails.
std::optional<QByteArray> parseSingleFragmentReadReply(const QByteArray &bytes, quint8 expectedSeq);

// The identity block that a read at address 0 returns; none below 12 bytes.
std::optional<NexusIdentity> parseIDBlock(const QByteArray &bytes);

// Never empty: "Haltech Nexus" for every pair without a name of its own.
QString nexusModelName(quint8 productID, quint8 variantID);

// "192.168.5.2" (blanks and line breaks around it allowed) as 0xC0A80502;
// none unless it is exactly four decimal parts of at most 255.
std::optional<quint32> parseIPv4HostOrder(const QString &text);

} // namespace HaltechWiFiProtocol
