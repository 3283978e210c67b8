// The ECU's Wi-Fi protocol: the request bytes the ECU expects and every rule
// by which a reply is turned away.

#include "FakeECU.h"
#include "WiFi/HaltechWiFiProtocol.h"

#include <gtest/gtest.h>

using namespace HaltechWiFiProtocol;

namespace {

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// A valid reply with one byte changed and the header checksum made right again.
QByteArray withByte(QByteArray bytes, int index, quint8 value)
{
    bytes[index] = char(value);
    // The sum covers bytes 0 to 5 only, so the old value in byte 6 does not disturb it. With the
    // checksum right again, a rejection comes from the changed byte and not from the sum.
    bytes[6] = char(outerChecksum(bytes));
    return bytes;
}

} // namespace

TEST(HaltechWiFiProtocol, RequestsAreTheBytesTheECUExpects)
{
    EXPECT_EQ(discoveryProbePacket(), hex("000020A50101FE00"));
    // The six bytes 00 00 20 A5 01 01 add up to C7, and the starting value 37 makes it FE. The sum
    // keeps its low byte only: 37 + FF is 136, which leaves the 36 expected below.
    EXPECT_EQ(outerChecksum(discoveryProbePacket().left(6)), 0xFE);
    // 0010 is the payload length of 16 and 5A is sequence 90, which stands in the header and again
    // in the payload. 0200 is the 512 bytes asked for.
    EXPECT_EQ(buildUDPReadRequest(90, 0, 512), hex("0010105A0101B300025A00000000000000000200" "3FC9BFD2"));
    // Fewer than six bytes are all summed.
    EXPECT_EQ(outerChecksum(QByteArray()), 0x37);
    EXPECT_EQ(outerChecksum(hex("FF")), 0x36);
}

TEST(HaltechWiFiProtocol, Crc32IsTheIEEEOne)
{
    EXPECT_EQ(crc32IEEE(QByteArray()), 0u);
    // The well-known check value of CRC-32 for these nine digits.
    EXPECT_EQ(crc32IEEE(QByteArrayLiteral("123456789")), 0xCBF43926u);
}

TEST(HaltechWiFiProtocol, DiscoveryReplyAcceptance)
{
    const QByteArray valid = FakeECU::discoveryReply(hex("0A0B0C"));
    const std::optional<ProbeReply> reply = parseDiscoveryProbeReply(valid);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (ProbeReply{hex("0A0B0C"), QStringLiteral("0A0B0C"), 1, 1}));

    const auto accepted = [](const QByteArray &bytes) { return parseDiscoveryProbeReply(bytes).has_value(); };
    // The shortest valid reply: nine bytes, one byte of payload.
    EXPECT_EQ(parseDiscoveryProbeReply(FakeECU::discoveryReply(hex("7F")))->uidHex, QStringLiteral("7F"));
    // The type byte is not looked at, nor bytes past the payload; a part of
    // several is taken like a whole reply.
    EXPECT_TRUE(accepted(FakeECU::discoveryReply(hex("01"), 1, 1, 0x99)));
    EXPECT_TRUE(accepted(valid + hex("FFFF")));
    // These two sit on the upper limits: 17 parts and 32 bytes of payload are still taken, while
    // 18 and 33 are in the rejected list below.
    EXPECT_TRUE(accepted(FakeECU::discoveryReply(hex("01"), 3, 17)));
    EXPECT_TRUE(accepted(FakeECU::discoveryReply(QByteArray(32, 'u'))));

    struct Case {
        const char *name;
        QByteArray bytes;
    };
    // Apart from the bad checksum row, each reply carries a correct header checksum, so the named
    // rule alone turns it away. The last row cuts an 11-byte reply to 10, leaving two of the three
    // payload bytes its header announces.
    const Case rejected[] = {
        {"eight bytes", valid.left(8)},
        {"bad checksum", [&] { QByteArray b = valid; b[6] = char(b[6] + 1); return b; }()},
        {"sequence not A5", withByte(valid, 3, 0xA4)},
        {"part index 0", FakeECU::discoveryReply(hex("01"), 0, 1)},
        {"part index above total", FakeECU::discoveryReply(hex("01"), 2, 1)},
        {"total of 18", FakeECU::discoveryReply(hex("01"), 1, 18)},
        {"payload length 0", withByte(FakeECU::discoveryReply(hex("01")), 1, 0)},
        {"payload length 33", FakeECU::discoveryReply(QByteArray(33, 'u'))},
        {"shorter than its payload", valid.left(10)},
    };
    for (const Case &c : rejected)
        EXPECT_FALSE(accepted(c.bytes)) << c.name;
}

TEST(HaltechWiFiProtocol, ReadReplyAcceptance)
{
    const QByteArray data = hex("DEADBEEF");
    const QByteArray valid = FakeECU::readReply(90, data);
    // Only the data comes back; the status, sequence, ten filler bytes and CRC around it are
    // removed.
    EXPECT_EQ(parseSingleFragmentReadReply(valid, 90), data);
    EXPECT_EQ(parseSingleFragmentReadReply(valid + hex("0000"), 90), data) << "extra bytes are ignored";

    // 24 bytes (payload 16, no data) is below the minimum; with one trailing
    // byte it is accepted and carries no data.
    const QByteArray empty = FakeECU::readReply(90, QByteArray());
    ASSERT_EQ(empty.size(), 24);
    EXPECT_FALSE(parseSingleFragmentReadReply(empty, 90));
    EXPECT_EQ(parseSingleFragmentReadReply(empty + hex("00"), 90), QByteArray());

    const auto withPayloadByte = [&](int index, quint8 value) {
        QByteArray b = valid;
        b[8 + index] = char(value);
        return b;
    };
    struct Case {
        const char *name;
        QByteArray bytes;
    };
    // The valid reply has 28 bytes, so the length 28 - 8 + 1 = 21 claims one byte more than the 20
    // that follow the header. A length of 15 is one less than a payload without data needs. The
    // status row has a CRC made over the changed status, so the CRC is right there.
    const Case rejected[] = {
        {"bad checksum", [&] { QByteArray b = valid; b[6] = char(b[6] ^ 1); return b; }()},
        {"type not 0x10", withByte(valid, 2, 0x20)},
        {"header sequence 91", withByte(valid, 3, 91)},
        {"part 2", withByte(valid, 4, 2)},
        {"of 2 parts", withByte(valid, 5, 2)},
        {"payload length 15", withByte(valid, 1, 15)},
        {"shorter than its payload", withByte(valid, 1, quint8(valid.size() - 8 + 1))},
        {"bad CRC", FakeECU::readReply(90, data, 0, true)},
        {"status bit 7", FakeECU::readReply(90, data, 0x80)},
        {"payload sequence 91", withPayloadByte(1, 91)},
    };
    for (const Case &c : rejected)
        EXPECT_FALSE(parseSingleFragmentReadReply(c.bytes, 90)) << c.name;
    // This reply is consistent in itself, with 91 in header and payload and a matching CRC; it
    // just does not belong to request 90.
    EXPECT_FALSE(parseSingleFragmentReadReply(FakeECU::readReply(91, data), 90)) << "reply to another request";
}

TEST(HaltechWiFiProtocol, IdentityBlock)
{
    const std::optional<NexusIdentity> identity = parseIDBlock(FakeECU::idBlock(20, 3));
    ASSERT_TRUE(identity);
    EXPECT_EQ(*identity, (NexusIdentity{20, 3, QStringLiteral("Nexus R5"), QStringLiteral("1.12.3"),
                                        QStringLiteral("0A1B2C3D4E5F")}));

    // Twelve bytes are the shortest block accepted. All zero, it still gives a version, but eleven
    // give no identity at all.
    EXPECT_FALSE(parseIDBlock(QByteArray(11, '\0')));
    EXPECT_EQ(parseIDBlock(QByteArray(12, '\0'))->firmwareVersion, QStringLiteral("0.0.0"));
    // One byte less than 256 + 6. A missing serial does not cost the rest of the identity.
    EXPECT_FALSE(parseIDBlock(FakeECU::idBlock(20, 3, 261))->serial) << "too short for a serial";
    // At 300 bytes the serial's place is present, so the two fillings below test its content: six
    // FF or six zero bytes count as no serial.
    QByteArray blank = FakeECU::idBlock(20, 3, 300);
    blank.replace(256, 6, QByteArray(6, '\xFF'));
    EXPECT_FALSE(parseIDBlock(blank)->serial);
    blank.replace(256, 6, QByteArray(6, '\0'));
    EXPECT_FALSE(parseIDBlock(blank)->serial);
}

TEST(HaltechWiFiProtocol, ModelNames)
{
    struct Case {
        quint8 product, variant;
        const char *name;
    };
    // Both numbers have to be known. Product 21 with the known variant 3, and product 25 with the
    // unknown variant 5, fall back to the general name.
    const Case cases[] = {
        {20, 3, "Nexus R5"},  {24, 4, "Nexus R3"},      {25, 16, "Nexus S3"},      {20, 17, "Rebel LS"},
        {24, 18, "Nexus S2"}, {25, 19, "Nexus R2"},     {20, 23, "Rebel JZ"},      {21, 3, "Haltech Nexus"},
        {25, 5, "Haltech Nexus"}, {0, 0, "Haltech Nexus"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(nexusModelName(c.product, c.variant), QString::fromLatin1(c.name)) << int(c.product) << "/"
                                                                                       << int(c.variant);
}

TEST(HaltechWiFiProtocol, DottedAddresses)
{
    // The first part lands in the highest byte: 192, 168, 5, 2 become C0, A8, 05, 02. White space
    // around the whole address is dropped, but the list below shows that it is refused inside.
    EXPECT_EQ(parseIPv4HostOrder(QStringLiteral(" 192.168.5.2\n")), 0xC0A80502u);
    EXPECT_EQ(parseIPv4HostOrder(QStringLiteral("+10.0.0.1")), 0x0A000001u);
    EXPECT_EQ(parseIPv4HostOrder(QStringLiteral("0.0.0.0")), 0u);
    // Leading zeros are read as decimal and not as octal.
    EXPECT_EQ(parseIPv4HostOrder(QStringLiteral("192.168.005.002")), 0xC0A80502u);
    // Too few or too many parts, an empty part, a value above 255, letters, a minus and a sign
    // without digits each make the whole address invalid.
    for (const char *text : {"192.168.5", "192.168..2", "1.2.3.256", "a.b.c.d", "1.2.3.4.5", "", "1.2.3.-4",
                             "1.2.3.+", "1.2. 3.4"})
        EXPECT_FALSE(parseIPv4HostOrder(QString::fromLatin1(text))) << text;
}
