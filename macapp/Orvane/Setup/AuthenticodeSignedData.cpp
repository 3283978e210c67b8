/*
 * Walks the DER tree of a PKCS #7 SignedData from the outside in and copies out the pieces that a
 * signature check needs. parseSignedData drives it: each level is split into children, their count
 * and tags are tested before one is indexed, and fail() ends the parse with a SignatureFormatError
 * at the first required part that is missing. What it returns owns its bytes, so the input buffer
 * may go away afterwards. Nothing is verified here: digests, serial and signature come out as the
 * message states them, for the caller to compare.
 */
#include "Setup/AuthenticodeSignedData.h"

#include <algorithm>

namespace {

using ASN1Reader::contentOf;
using ASN1Reader::readChildren;
using ASN1Reader::readElement;

// Whole DER identifier bytes, class and constructed bits included, so a tag compares with one byte
// of input. A SEQUENCE is number 0x10 with the constructed bit 0x20, hence 0x30; [0] is context
// class 0x80 with 0x20 and number 0, hence 0xA0.
constexpr std::uint8_t kTagSequence = 0x30;
constexpr std::uint8_t kTagSet = 0x31;
constexpr std::uint8_t kTagContext0 = 0xA0;
constexpr std::uint8_t kTagOID = 0x06;
constexpr std::uint8_t kTagInteger = 0x02;
constexpr std::uint8_t kTagOctetString = 0x04;
constexpr std::uint8_t kTagBitString = 0x03;

// N is deduced from the array, so the constant carries its own length. The size test must come
// first: std::equal reads as many bytes of oid as content has, and a longer content would run past
// the array.
template <std::size_t N>
bool equalsOID(std::span<const std::uint8_t> content, const std::uint8_t (&oid)[N])
{
    return content.size() == N && std::equal(content.begin(), content.end(), oid);
}

Bytes copyOf(std::span<const std::uint8_t> bytes)
{
    return Bytes(bytes.begin(), bytes.end());
}

// An X.509 certificate is a SEQUENCE of exactly three parts: the signed body
// and the signature algorithm (both SEQUENCEs) and the signature (a BIT
// STRING). The certificate list is not signed, so anyone may pad it; what
// lacks that shape cannot parse as a certificate and is passed over here,
// before it is copied or reaches the X.509 parser.
bool hasCertificateShape(const ASN1Element &element, std::span<const std::uint8_t> der)
{
    if (element.tag != kTagSequence)
        return false;
    // The walk starts behind the outer header and must land exactly on the end of its value: a
    // fourth part leaves position short of the end, and a missing one stops the loop at the bound
    // test before der is indexed.
    std::size_t position = element.valueRange.begin;
    for (const std::uint8_t tag : {kTagSequence, kTagSequence, kTagBitString}) {
        if (position >= element.valueRange.end || der[position] != tag)
            return false;
        // tryReadElement gives an empty result instead of throwing, so a broken entry is only
        // passed over and does not fail the whole signature.
        const std::optional<ASN1Element> part = ASN1Reader::tryReadElement(der, position);
        if (!part || part->fullRange.end > element.valueRange.end)
            return false;
        position = part->fullRange.end;
    }
    return position == element.valueRange.end;
}

// Being noreturn lets fromOID end in a call to it without a return value.
[[noreturn]] void fail(const char *detail)
{
    throw SignatureFormatError(detail);
}

} // namespace

namespace DigestAlgs {

// Only the OID decides; the algorithm's parameters are not looked at. An OID outside these four,
// MD5 for one, throws, so both the file digest and the signer digest are limited to this list.
DigestAlg fromOID(std::span<const std::uint8_t> oid)
{
    if (equalsOID(oid, AuthenticodeOIDs::sha1))
        return DigestAlg::sha1;
    if (equalsOID(oid, AuthenticodeOIDs::sha256))
        return DigestAlg::sha256;
    if (equalsOID(oid, AuthenticodeOIDs::sha384))
        return DigestAlg::sha384;
    if (equalsOID(oid, AuthenticodeOIDs::sha512))
        return DigestAlg::sha512;
    fail("unsupported digest algorithm OID");
}

const char *name(DigestAlg alg)
{
    switch (alg) {
    case DigestAlg::sha1: return "SHA-1";
    case DigestAlg::sha256: return "SHA-256";
    case DigestAlg::sha384: return "SHA-384";
    case DigestAlg::sha512: return "SHA-512";
    }
    return "";
}

} // namespace DigestAlgs

ParsedSignedData parseSignedData(std::span<const std::uint8_t> der)
{
    ParsedSignedData parsed;

    // ContentInfo { contentType signedData, [0] content }
    const ASN1Element contentInfo = readElement(der, 0);
    if (contentInfo.tag != kTagSequence)
        fail("ContentInfo not SEQUENCE");
    const auto ciChildren = readChildren(contentInfo, der);
    // The size test guards the indexing behind it, as in the similar conditions below; || stops at
    // the first one that holds.
    if (ciChildren.size() < 2 || ciChildren[0].tag != kTagOID
        || !equalsOID(contentOf(ciChildren[0], der), AuthenticodeOIDs::signedData)
        || ciChildren[1].tag != kTagContext0)
        fail("not PKCS#7 SignedData");

    // [0] is an explicit tag, a wrapper whose value is itself a complete element, so the
    // SignedData header starts where the wrapper's value begins.
    const ASN1Element signedData = readElement(der, ciChildren[1].valueRange.begin);
    if (signedData.tag != kTagSequence)
        fail("SignedData not SEQUENCE");
    const auto sdChildren = readChildren(signedData, der);
    // The fixed order is version, digest algorithms, content info, then the optional parts and the
    // signer infos. Four is therefore the least, and index 2 below is the content info.
    if (sdChildren.size() < 4)
        fail("SignedData missing fields");

    // encapContentInfo { SpcIndirectData, [0] SpcIndirectDataContent }
    const auto encap = readChildren(sdChildren[2], der);
    if (encap.size() < 2 || encap[0].tag != kTagOID
        || !equalsOID(contentOf(encap[0], der), AuthenticodeOIDs::spcIndirectData)
        || encap[1].tag != kTagContext0)
        fail("missing SpcIndirectDataContent");

    const ASN1Element spcContent = readElement(der, encap[1].valueRange.begin);
    if (spcContent.tag != kTagSequence)
        fail("SpcIndirectDataContent not SEQUENCE");
    // PKCS #7 digests the content without its own tag and length, so the inner bytes are kept and
    // not the full element. Including the header would make the messageDigest comparison in the
    // verifier fail.
    parsed.spcContentInnerBytes = copyOf(contentOf(spcContent, der));
    const auto spcChildren = readChildren(spcContent, der);
    // The first child describes the kind of data signed and is not read; the second is the
    // DigestInfo with the digest of the image.
    if (spcChildren.size() < 2 || spcChildren[1].tag != kTagSequence)
        fail("missing SpcIndirectDataContent DigestInfo");

    const auto digestInfo = readChildren(spcChildren[1], der);
    if (digestInfo.size() < 2 || digestInfo[0].tag != kTagSequence || digestInfo[1].tag != kTagOctetString)
        fail("malformed DigestInfo");
    const auto digestAlgId = readChildren(digestInfo[0], der);
    if (digestAlgId.empty() || digestAlgId[0].tag != kTagOID)
        fail("missing PE digest OID");
    // This algorithm is for hashing the file. The SignerInfo names its own further down, and the
    // two may differ.
    parsed.fileDigestAlg = DigestAlgs::fromOID(contentOf(digestAlgId[0], der));
    parsed.expectedFileDigest = copyOf(contentOf(digestInfo[1], der));

    // Optional [0] certificates, optional [1] crls, then the signer infos SET;
    // the last SET wins.
    const ASN1Element *signerInfos = nullptr;
    for (std::size_t i = 3; i < sdChildren.size(); ++i) {
        const ASN1Element &child = sdChildren[i];
        if (child.tag == kTagContext0) {
            // Walked in place: a padded list costs its bytes, not a copy of
            // every element.
            std::size_t position = child.valueRange.begin;
            while (position < child.valueRange.end) {
                // An element with a readable header but the wrong shape is skipped; a header that
                // readElement cannot read throws and ends the parse.
                const ASN1Element cert = readElement(der, position);
                position = cert.fullRange.end;
                if (hasCertificateShape(cert, der))
                    parsed.certificatesDER.push_back(
                        copyOf(der.subspan(cert.fullRange.begin, cert.fullRange.size())));
            }
        } else if (child.tag == kTagSet) {
            // Points into sdChildren, which has to stay alive and unchanged until the signers have
            // been read.
            signerInfos = &child;
        }
    }
    if (!signerInfos)
        fail("missing SignerInfos");

    const auto signers = readChildren(*signerInfos, der);
    // Only the first SignerInfo is used; further ones are ignored.
    if (signers.empty() || signers[0].tag != kTagSequence)
        fail("empty SignerInfos");
    const auto signer = readChildren(signers[0], der);
    // Without the optional attributes a SignerInfo has five parts, so this makes indexes 1 and 2
    // valid, and absent attributes get their own message below.
    if (signer.size() < 5)
        fail("incomplete SignerInfo");

    const auto issuerAndSerial = readChildren(signer[1], der);
    if (issuerAndSerial.size() < 2 || issuerAndSerial[1].tag != kTagInteger)
        fail("missing signer serialNumber");
    // Kept exactly as encoded, including a leading zero byte; the verifier strips that from both
    // sides before it compares.
    parsed.signerSerial = copyOf(contentOf(issuerAndSerial[1], der));

    const auto signerDigestAlgId = readChildren(signer[2], der);
    if (signerDigestAlgId.empty() || signerDigestAlgId[0].tag != kTagOID)
        fail("missing SignerInfo digest OID");
    parsed.signerDigestAlg = DigestAlgs::fromOID(contentOf(signerDigestAlgId[0], der));

    const auto attrsIt = std::find_if(signer.begin(), signer.end(),
                                      [](const ASN1Element &e) { return e.tag == kTagContext0; });
    if (attrsIt == signer.end())
        fail("missing authenticatedAttributes");
    // The signature is computed over the attributes encoded as a SET OF, while the message stores
    // them under [0]. Only the tag differs, so the length bytes stay: A0 4B ... becomes 31 4B ....
    // With the stored tag left in place the signature would not verify.
    parsed.signedAttrsAsSet = copyOf(der.subspan(attrsIt->fullRange.begin, attrsIt->fullRange.size()));
    parsed.signedAttrsAsSet[0] = kTagSet;

    bool haveMessageDigest = false;
    // Other attributes and malformed ones are skipped. If several usable messageDigest attributes
    // occur, the last one replaces the earlier.
    for (const ASN1Element &attribute : readChildren(*attrsIt, der)) {
        if (attribute.tag != kTagSequence)
            continue;
        const auto parts = readChildren(attribute, der);
        if (parts.size() < 2 || parts[0].tag != kTagOID
            || !equalsOID(contentOf(parts[0], der), AuthenticodeOIDs::messageDigest) || parts[1].tag != kTagSet)
            continue;
        const auto values = readChildren(parts[1], der);
        if (values.empty() || values[0].tag != kTagOctetString)
            continue;
        parsed.messageDigestAttr = copyOf(contentOf(values[0], der));
        haveMessageDigest = true;
    }
    // This attribute is what ties the content to the signature, since the signature covers the
    // attributes and not the content itself.
    if (!haveMessageDigest)
        fail("missing messageDigest attribute");

    // Looks at the direct children only, so an OCTET STRING nested inside the issuer name or an
    // attribute cannot be taken for the signature.
    const auto sigIt = std::find_if(signer.begin(), signer.end(),
                                    [](const ASN1Element &e) { return e.tag == kTagOctetString; });
    if (sigIt == signer.end())
        fail("missing signature bytes");
    parsed.signatureBytes = copyOf(contentOf(*sigIt, der));
    return parsed;
}
