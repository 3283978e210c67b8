// The DER reader and the SignedData walk on hand-built encodings.

#include "SignatureSurgery.h"

#include "Setup/AuthenticodeVerifier.h"

#include <gtest/gtest.h>

using SignatureSurgery::der;
using SignatureSurgery::oid;

namespace {

// Builds small DER encodings by hand and checks what the reader and the SignedData walk take from
// them or why they refuse them. readError and parseError turn a refusal into its text, and success
// into "no error", so both outcomes compare as strings. Parts holds a complete SignedData whose
// pieces a test replaces before build() nests them. The span returned here borrows the array's
// bytes, so the array must outlive it.
std::span<const std::uint8_t> view(const QByteArray &bytes)
{
    return {reinterpret_cast<const std::uint8_t *>(bytes.constData()), static_cast<std::size_t>(bytes.size())};
}

// readElement's reason; tryReadElement must refuse exactly the same inputs.
std::string readError(const QByteArray &bytes)
{
    const bool readable = ASN1Reader::tryReadElement(view(bytes), 0).has_value();
    try {
        ASN1Reader::readElement(view(bytes), 0);
    } catch (const SignatureFormatError &e) {
        EXPECT_FALSE(readable) << e.what();
        return e.what();
    }
    EXPECT_TRUE(readable);
    return "no error";
}

// Takes the algorithm as a whole OID element, tag and length included. The digest is 32 bytes of
// 0x11 whatever the algorithm, told apart from the 0x22 bytes of the messageDigest attribute.
QByteArray digestInfo(const QByteArray &algorithmOID)
{
    return der(0x30, der(0x30, algorithmOID + der(0x05, {})) + der(0x04, QByteArray(32, '\x11')));
}

// A certificate's outer shape: body, algorithm and signature, nothing more.
QByteArray certificateShaped(const QByteArray &body)
{
    return der(0x30, der(0x30, body) + der(0x30, {}) + der(0x03, QByteArray(1, '\0')));
}

// A structurally complete SignedData; parts can be swapped per case.
struct Parts {
    QByteArray spcDigestInfo = digestInfo(oid(AuthenticodeOIDs::sha256));
    // Two certificate shapes with three decoys between them: an INTEGER, an empty SEQUENCE, and a
    // SEQUENCE with two children where a certificate has three.
    QByteArray certificates =
        der(0xA0, certificateShaped("cert-one") + der(0x02, QByteArray(1, '\x07')) + der(0x30, {})
                      + der(0x30, der(0x30, {}) + der(0x30, {})) + certificateShaped("cert-two"));
    // DER integers are signed: without the leading 00, the top bit of c0 would make this serial
    // negative.
    QByteArray serial = der(0x02, QByteArray::fromHex("00c0ffee"));
    QByteArray attributes =
        der(0x30, oid(AuthenticodeOIDs::messageDigest) + der(0x31, der(0x04, QByteArray(32, '\x22'))));
    // Placed behind the signer infos by build(); empty means nothing is added.
    QByteArray trailingSets;

    QByteArray build() const
    {
        // The signer uses SHA-1 while the image digest uses SHA-256, so a walk that mixed up the
        // two algorithm fields would be noticed.
        const QByteArray signerInfo =
            der(0x30, der(0x02, QByteArray(1, '\x01')) + der(0x30, der(0x30, {}) + serial)
                          + der(0x30, oid(AuthenticodeOIDs::sha1)) + der(0xA0, attributes) + der(0x30, {})
                          + der(0x04, QByteArray("signature")));
        const QByteArray spc = der(0x30, der(0x30, QByteArray("image")) + spcDigestInfo);
        const QByteArray signedData = der(
            0x30, der(0x02, QByteArray(1, '\x01')) + der(0x31, {})
                      + der(0x30, oid(AuthenticodeOIDs::spcIndirectData) + der(0xA0, spc)) + certificates
                      + der(0x31, signerInfo) + trailingSets);
        return der(0x30, oid(AuthenticodeOIDs::signedData) + der(0xA0, signedData));
    }
};

std::string parseError(const QByteArray &bytes)
{
    try {
        AuthenticodeVerifier::parseSignedData(bytes);
    } catch (const AuthenticodeError &e) {
        return e.detail().toStdString();
    }
    return "no error";
}

} // namespace

TEST(DerReader, LengthFormsAndBounds)
{
    EXPECT_EQ(readError(QByteArray::fromHex("30")), "truncated ASN.1 element");
    // 80 is the indefinite length form, which DER forbids; 85 in the next case announces five
    // length bytes.
    EXPECT_EQ(readError(QByteArray::fromHex("3080000000")), "unsupported ASN.1 length encoding");
    EXPECT_EQ(readError(QByteArray::fromHex("3085010000000000")), "unsupported ASN.1 length encoding");
    // 82 announces two length bytes that are not there. That counts as a bad length encoding, not
    // as a truncated element.
    EXPECT_EQ(readError(QByteArray::fromHex("3082")), "unsupported ASN.1 length encoding");
    EXPECT_EQ(readError(QByteArray::fromHex("3003aabb")), "ASN.1 length out of bounds");
    EXPECT_EQ(readError(QByteArray::fromHex("3002aabb")), "no error");

    // A long form that a minimal encoding would not use is accepted.
    const QByteArray longForm = QByteArray::fromHex("04820002abcd");
    const ASN1Element e = ASN1Reader::readElement(view(longForm), 0);
    EXPECT_EQ(e.tag, 0x04);
    // Ranges are a start and an end just past the last byte. The header takes four bytes here (04,
    // 82, 00, 02), so the two content bytes lie at 4 and 5.
    EXPECT_EQ(e.valueRange, (ByteRange{4, 6}));
    EXPECT_EQ(e.fullRange, (ByteRange{0, 6}));
}

TEST(DerReader, ChildrenAreBoundedByTheBufferOnly)
{
    // The parent claims 3 content bytes; its child runs two bytes further.
    const QByteArray bytes = QByteArray::fromHex("30030403aabbcc");
    const ASN1Element parent{0x30, {0, 5}, {2, 5}};
    const auto children = ASN1Reader::readChildren(parent, view(bytes));
    ASSERT_EQ(children.size(), 1u);
    // The child starts at 2, and two header bytes plus three of content bring it to 7: past the
    // parent's end at 5 but still inside the seven-byte buffer. Reading then stops, as 7 is beyond
    // the parent.
    EXPECT_EQ(children[0].fullRange, (ByteRange{2, 7}));
}

TEST(SignedDataWalk, TakesTheFieldsTheVerifierNeeds)
{
    Parts parts;
    const ParsedSignedData parsed = AuthenticodeVerifier::parseSignedData(parts.build());
    EXPECT_EQ(parsed.fileDigestAlg, DigestAlg::sha256);
    EXPECT_EQ(parsed.signerDigestAlg, DigestAlg::sha1);
    EXPECT_EQ(parsed.expectedFileDigest, Bytes(32, 0x11));
    EXPECT_EQ(parsed.messageDigestAttr, Bytes(32, 0x22));
    // The serial comes out as encoded, with its leading zero still there.
    EXPECT_EQ(parsed.signerSerial, (Bytes{0x00, 0xc0, 0xff, 0xee}));
    // The INTEGER and the SEQUENCEs without a certificate's three parts
    // between them are passed over.
    ASSERT_EQ(parsed.certificatesDER.size(), 2u);
    const QByteArray first = certificateShaped("cert-one");
    EXPECT_EQ(parsed.certificatesDER[0], Bytes(first.begin(), first.end()));
    // The attributes are stored under tag A0 but signed as a SET, so the walk hands them over with
    // the first byte changed to 31.
    EXPECT_EQ(parsed.signedAttrsAsSet[0], 0x31);
    EXPECT_EQ(parsed.signatureBytes, (Bytes{'s', 'i', 'g', 'n', 'a', 't', 'u', 'r', 'e'}));
}

TEST(SignedDataWalk, EachMissingPartHasItsReason)
{
    const QByteArray md5 = QByteArray::fromHex("2a864886f70d0205");
    Parts withMD5;
    withMD5.spcDigestInfo = digestInfo(der(0x06, md5));
    Parts noSerial;
    // An OCTET STRING where the INTEGER belongs.
    noSerial.serial = der(0x04, QByteArray(1, '\x01'));
    Parts noDigestAttribute;
    noDigestAttribute.attributes = der(0x30, oid(AuthenticodeOIDs::sha1) + der(0x31, der(0x04, QByteArray(1, 'x'))));
    Parts emptyLastSet;  // the last SET is the signer infos, and it is empty
    emptyLastSet.trailingSets = der(0x31, {});

    struct Case {
        const char *name;
        QByteArray bytes;
        const char *detail;
    };
    const Case cases[] = {
        {"not a sequence", der(0x31, {}), "ContentInfo not SEQUENCE"},
        {"other content type", der(0x30, oid(AuthenticodeOIDs::sha1) + der(0xA0, {})), "not PKCS#7 SignedData"},
        {"short SignedData", der(0x30, oid(AuthenticodeOIDs::signedData) + der(0xA0, der(0x30, der(0x02, {})))),
         "SignedData missing fields"},
        {"md5 image digest", withMD5.build(), "unsupported digest algorithm OID"},
        {"no serial", noSerial.build(), "missing signer serialNumber"},
        {"no messageDigest", noDigestAttribute.build(), "missing messageDigest attribute"},
        {"empty last SET", emptyLastSet.build(), "empty SignerInfos"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseError(c.bytes), c.detail);
    }
}
