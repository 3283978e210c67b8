/*
 * Builds the packets the prober sends and checks the ones it receives, byte by byte. Both
 * directions share the checksum and CRC functions, so a change to either alters what is sent and
 * what is accepted together. The parsers test the size before they read at a fixed offset and give
 * no value at the first rule that fails. The bytes a read reply yields are meant for the identity
 * block parser, which names the model through the product and variant table.
 */
#include "WiFi/HaltechWiFiProtocol.h"

#include <QStringList>

#include <zlib.h>

namespace HaltechWiFiProtocol {

namespace {

constexpr quint8 kChecksumSeed = 0x37;
constexpr int kMinDiscoveryReplyBytes = kHeaderBytes + 1;
// The 8-byte header, the 12 payload bytes before the data, the 4-byte CRC and one more: 8 + 12 + 4
// + 1 = 25.
constexpr int kMinReadReplyBytes = 25;
constexpr int kReadReplyDataOffset = 12;
constexpr int kCrcBytes = 4;
constexpr int kIDBlockMinBytes = 12;
constexpr int kSerialOffset = 256;
constexpr int kSerialBytes = 6;

// The cast matters because char may be signed: 0xA5 would otherwise enter sums and shifts as a
// negative number. The caller must have checked that the index is in range.
quint8 byteAt(const QByteArray &bytes, int index)
{
    return static_cast<quint8>(bytes.at(index));
}

quint16 readBE16(const QByteArray &bytes, int offset)
{
    return quint16((byteAt(bytes, offset) << 8) | byteAt(bytes, offset + 1));
}

// Each byte is widened to quint32 before its shift; as a plain int, a top byte of 0x80 or more
// would be shifted into the sign bit.
quint32 readBE32(const QByteArray &bytes, int offset)
{
    return (quint32(byteAt(bytes, offset)) << 24) | (quint32(byteAt(bytes, offset + 1)) << 16) |
           (quint32(byteAt(bytes, offset + 2)) << 8) | quint32(byteAt(bytes, offset + 3));
}

// Each cast keeps only the low 8 bits, so the bytes go out highest first: 512 becomes 00 00 02 00.
void appendBE32(QByteArray &bytes, quint32 value)
{
    bytes.append(char(value >> 24));
    bytes.append(char(value >> 16));
    bytes.append(char(value >> 8));
    bytes.append(char(value));
}

} // namespace

QByteArray packetHeader(quint16 payloadLength, quint8 type, quint8 seq, quint8 partIndex, quint8 totalParts)
{
    QByteArray bytes;
    bytes.append(char(payloadLength >> 8));
    bytes.append(char(payloadLength));
    bytes.append(char(type));
    bytes.append(char(seq));
    bytes.append(char(partIndex));
    bytes.append(char(totalParts));
    // The six fields must be in place before this sum is taken. For the discovery probe it is 0x37
    // + 0x20 + 0xA5 + 1 + 1 = 0xFE.
    bytes.append(char(outerChecksum(bytes)));
    bytes.append(char(0));
    return bytes;
}

const QByteArray &discoveryProbePacket()
{
    static const QByteArray packet = packetHeader(0, kTypeDiscovery, kDiscoverySequence);
    return packet;
}

quint8 outerChecksum(const QByteArray &bytes)
{
    unsigned sum = kChecksumSeed;
    // Stopping at six leaves out the checksum byte itself and the payload, so the same function
    // serves a header being built and a whole received packet.
    const int count = std::min<int>(int(bytes.size()), 6);
    for (int i = 0; i < count; ++i)
        sum += byteAt(bytes, i);
    return quint8(sum & 0xFF);
}

std::optional<ProbeReply> parseDiscoveryProbeReply(const QByteArray &bytes)
{
    // Comes first because the checks below read header bytes up to index 6 without testing the
    // size again.
    if (bytes.size() < kMinDiscoveryReplyBytes)
        return std::nullopt;
    if (byteAt(bytes, 6) != outerChecksum(bytes))
        return std::nullopt;
    if (byteAt(bytes, 3) != kDiscoverySequence)
        return std::nullopt;
    const quint8 partIndex = byteAt(bytes, 4);
    const quint8 totalParts = byteAt(bytes, 5);
    // A total of 0 fails as well, since no part index can be both at least 1 and at most 0.
    if (partIndex < 1 || partIndex > totalParts || totalParts > kMaxParts)
        return std::nullopt;
    const int payloadLength = readBE16(bytes, 0);
    if (payloadLength < 1 || payloadLength > kMaxUidBytes)
        return std::nullopt;
    // Bytes beyond the announced length are tolerated; the copy below leaves them out.
    if (bytes.size() < payloadLength + kHeaderBytes)
        return std::nullopt;
    ProbeReply reply;
    reply.uidBytes = bytes.mid(kHeaderBytes, payloadLength);
    reply.uidHex = QString::fromLatin1(reply.uidBytes.toHex().toUpper());
    reply.partIndex = partIndex;
    reply.totalParts = totalParts;
    return reply;
}

quint32 crc32IEEE(const QByteArray &bytes)
{
    // zlib's crc32 is this CRC: reflected 0xEDB88320, start and end inverted.
    return quint32(crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef *>(bytes.constData()),
                         uInt(bytes.size())));
}

QByteArray buildUDPReadRequest(quint8 seq, quint32 address, quint32 length)
{
    QByteArray payload;
    payload.append(char(kReadCommand));
    payload.append(char(seq));
    payload.append(char(0));
    payload.append(char(0));
    appendBE32(payload, address);
    appendBE32(payload, length);
    // The CRC is worked out before anything is appended, so it covers exactly the 12 bytes above.
    // With its own 4 bytes the payload reaches the 16 that the header announces.
    appendBE32(payload, crc32IEEE(payload));
    return packetHeader(kReadPayloadBytes, kTypeRead, seq) + payload;
}

std::optional<QByteArray> parseSingleFragmentReadReply(const QByteArray &bytes, quint8 expectedSeq)
{
    if (bytes.size() < kMinReadReplyBytes)
        return std::nullopt;
    if (byteAt(bytes, 6) != outerChecksum(bytes))
        return std::nullopt;
    if (byteAt(bytes, 2) != kTypeRead)
        return std::nullopt;
    if (byteAt(bytes, 3) != expectedSeq)
        return std::nullopt;
    // Replies split into parts are refused, as nothing here joins them.
    if (byteAt(bytes, 4) != 1 || byteAt(bytes, 5) != 1)
        return std::nullopt;
    const int payloadLength = readBE16(bytes, 0);
    // 16 is the 12 leading bytes plus the CRC. A smaller length would put the CRC before the data
    // offset and make the length of the final cut negative, which mid() can take as "all the
    // rest".
    if (payloadLength < kReadPayloadBytes)
        return std::nullopt;
    if (bytes.size() < payloadLength + kHeaderBytes)
        return std::nullopt;
    const QByteArray payload = bytes.mid(kHeaderBytes, payloadLength);
    // The CRC fills the last 4 payload bytes. For 512 data bytes the payload is 528 long, the CRC
    // starts at 524 and the data runs from 12 to 523.
    const int crcOffset = payloadLength - kCrcBytes;
    if (readBE32(payload, crcOffset) != crc32IEEE(payload.left(crcOffset)))
        return std::nullopt;
    // A first payload byte of 0x80 or more refuses the reply, even when its CRC is right.
    if (byteAt(payload, 0) & 0x80)
        return std::nullopt;
    // The sequence stands in the payload as well as in the header, and both must match the
    // request.
    if (byteAt(payload, 1) != expectedSeq)
        return std::nullopt;
    return payload.mid(kReadReplyDataOffset, crcOffset - kReadReplyDataOffset);
}

std::optional<NexusIdentity> parseIDBlock(const QByteArray &bytes)
{
    // Covers the fixed offsets read below, the highest of which is 9; the serial has its own size
    // check.
    if (bytes.size() < kIDBlockMinBytes)
        return std::nullopt;
    NexusIdentity identity;
    identity.firmwareVersion = QStringLiteral("%1.%2.%3").arg(byteAt(bytes, 0)).arg(byteAt(bytes, 1)).arg(byteAt(bytes, 2));
    identity.productID = byteAt(bytes, 8);
    identity.variantID = byteAt(bytes, 9);
    identity.modelName = nexusModelName(identity.productID, identity.variantID);
    // The serial needs 262 bytes. A shorter block still gives the model and firmware version, just
    // without a serial.
    if (bytes.size() >= kSerialOffset + kSerialBytes) {
        const QString serial = QString::fromLatin1(bytes.mid(kSerialOffset, kSerialBytes).toHex().toUpper());
        // Six bytes of all zeros or all ones count as no serial.
        if (serial != QLatin1String("000000000000") && serial != QLatin1String("FFFFFFFFFFFF"))
            identity.serial = serial;
    }
    return identity;
}

QString nexusModelName(quint8 productID, quint8 variantID)
{
    // The variant counts only for these three products: 20 with 16 gives "Nexus S3", while 21 with
    // 16 gets the general name.
    if (productID == 20 || productID == 24 || productID == 25) {
        switch (variantID) {
        case 3:
            return QStringLiteral("Nexus R5");
        case 4:
            return QStringLiteral("Nexus R3");
        case 16:
            return QStringLiteral("Nexus S3");
        case 17:
            return QStringLiteral("Rebel LS");
        case 18:
            return QStringLiteral("Nexus S2");
        case 19:
            return QStringLiteral("Nexus R2");
        case 23:
            return QStringLiteral("Rebel JZ");
        default:
            break;
        }
    }
    return QStringLiteral("Haltech Nexus");
}

std::optional<quint32> parseIPv4HostOrder(const QString &text)
{
    // Empty parts are kept by the split, so "1..2.3" has four parts and is refused at the empty
    // one.
    const QStringList parts = text.trimmed().split(QLatin1Char('.'));
    if (parts.size() != 4)
        return std::nullopt;
    quint32 value = 0;
    for (const QString &part : parts) {
        QStringView digits(part);
        // One plus sign before a part is accepted, so "+10" reads as 10; a plus alone leaves
        // nothing and is refused.
        if (digits.startsWith(QLatin1Char('+')))
            digits = digits.mid(1);
        if (digits.isEmpty())
            return std::nullopt;
        // Leading zeros are allowed, so the bound is checked digit by digit.
        unsigned number = 0;
        for (const QChar c : digits) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return std::nullopt;
            number = number * 10 + unsigned(c.unicode() - '0');
            // Checking after every digit also rules out overflow: the number never passes 255 * 10
            // + 9 before it is refused.
            if (number > 255)
                return std::nullopt;
        }
        // Earlier parts move up a byte each time, so the first part ends in the top byte.
        value = (value << 8) | number;
    }
    return value;
}

} // namespace HaltechWiFiProtocol
