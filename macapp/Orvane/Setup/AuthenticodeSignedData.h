#pragma once
// The parts of an Authenticode PKCS #7 SignedData that the verifier checks,
// read with the small DER reader. Free of Qt and OpenSSL so that the fuzzer
// can drive it on its own; faults are SignatureFormatError.

#include "Setup/DerReader.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

enum class DigestAlg { sha1, sha256, sha384, sha512 };

namespace DigestAlgs {
// Maps the DER content bytes of a digest algorithm OID to its case.
DigestAlg fromOID(std::span<const std::uint8_t> oidContent);
// "SHA-1", "SHA-256", "SHA-384" or "SHA-512".
const char *name(DigestAlg alg);
} // namespace DigestAlgs

// OIDs compared against, as DER content bytes.
namespace AuthenticodeOIDs {
inline constexpr std::uint8_t signedData[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
inline constexpr std::uint8_t spcIndirectData[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x04};
inline constexpr std::uint8_t messageDigest[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x04};
inline constexpr std::uint8_t sha1[] = {0x2B, 0x0E, 0x03, 0x02, 0x1A};
inline constexpr std::uint8_t sha256[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
inline constexpr std::uint8_t sha384[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02};
inline constexpr std::uint8_t sha512[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03};
} // namespace AuthenticodeOIDs

struct ParsedSignedData {
    Bytes spcContentInnerBytes;       // what the messageDigest attribute covers
    DigestAlg fileDigestAlg = DigestAlg::sha256;
    Bytes expectedFileDigest;         // the image digest that was signed
    std::vector<Bytes> certificatesDER;
    Bytes signerSerial;               // content bytes of the first SignerInfo's serial
    DigestAlg signerDigestAlg = DigestAlg::sha256;
    Bytes signedAttrsAsSet;           // authenticated attributes re-tagged as SET OF
    Bytes messageDigestAttr;
    Bytes signatureBytes;
};

ParsedSignedData parseSignedData(std::span<const std::uint8_t> pkcs7DER);
