/*
 * Rebuilds the Authenticode signature of a PE file held in memory, either with other certificates
 * or with a freshly signed SignerInfo. The existing PKCS #7 blob is cut out and parsed into
 * elements that are offsets into it; unchanged parts are copied byte for byte and the rest is
 * written anew with der(). Every new blob then goes through withSignature, which swaps the
 * certificate table. The input must already carry a well-formed signature, because child elements
 * are indexed without checking how many there are.
 */
#include "SignatureSurgery.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <QFile>

#include <cstring>
#include <stdexcept>

namespace SignatureSurgery {

namespace {

// Only the content bytes of each identifier; oid() adds the tag and length.
constexpr std::uint8_t kOidContentType[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x03};
constexpr std::uint8_t kOidRSAEncryption[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};

// Borrows the array's memory, so the array must outlive the span and stay unmodified while it is
// in use.
std::span<const std::uint8_t> view(const QByteArray &bytes)
{
    return {reinterpret_cast<const std::uint8_t *>(bytes.constData()), static_cast<std::size_t>(bytes.size())};
}

// Copies the element with its tag and length, so it can be placed in a new structure as it is. The
// buffer must be the one the element was parsed from, since its ranges are offsets from that
// buffer's start.
QByteArray rawOf(const QByteArray &buffer, const ASN1Element &e)
{
    return buffer.mid(static_cast<qsizetype>(e.fullRange.begin), static_cast<qsizetype>(e.fullRange.size()));
}

QByteArray algorithmIdentifier(DigestAlg alg)
{
    QByteArray id;
    switch (alg) {
    case DigestAlg::sha1: id = oid(AuthenticodeOIDs::sha1); break;
    case DigestAlg::sha256: id = oid(AuthenticodeOIDs::sha256); break;
    case DigestAlg::sha384: id = oid(AuthenticodeOIDs::sha384); break;
    case DigestAlg::sha512: id = oid(AuthenticodeOIDs::sha512); break;
    }
    // The parameters are written as an explicit NULL (05 00), not left out.
    return der(0x30, id + der(0x05, {}));
}

const EVP_MD *md(DigestAlg alg)
{
    switch (alg) {
    case DigestAlg::sha1: return EVP_sha1();
    case DigestAlg::sha256: return EVP_sha256();
    case DigestAlg::sha384: return EVP_sha384();
    case DigestAlg::sha512: return EVP_sha512();
    }
    return nullptr;
}

// Overwrites four existing bytes, lowest first: 0x1234 is stored as 34 12 00 00. The array must
// already reach at + 3.
void putLE32(QByteArray &bytes, qsizetype at, quint32 value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

} // namespace

QByteArray der(quint8 tag, const QByteArray &content)
{
    QByteArray out(1, static_cast<char>(tag));
    const qsizetype n = content.size();
    // Below 128 the length is a single byte. From 128 on, the first byte is 0x80 plus the number
    // of length bytes that follow, highest first: 300 is 0x012C, so the loop prepends 2C, then 01,
    // and the header after the tag reads 82 01 2C.
    if (n < 0x80) {
        out.append(static_cast<char>(n));
    } else {
        QByteArray length;
        for (qsizetype v = n; v > 0; v >>= 8)
            length.prepend(static_cast<char>(v & 0xFF));
        out.append(static_cast<char>(0x80 | length.size()));
        out.append(length);
    }
    return out + content;
}

QByteArray oid(const std::uint8_t *bytes, std::size_t length)
{
    return der(0x06, QByteArray(reinterpret_cast<const char *>(bytes), static_cast<qsizetype>(length)));
}

std::size_t MemorySource::read(std::uint64_t offset, void *buffer, std::size_t length)
{
    // This test has to come first, because the subtraction below would wrap for an offset past the
    // end. Near the end the read is short: 10 bytes, offset 8 and length 4 give 2.
    if (offset >= static_cast<std::uint64_t>(m_bytes.size()))
        return 0;
    const std::size_t n = std::min<std::size_t>(length, static_cast<std::size_t>(m_bytes.size() - offset));
    std::memcpy(buffer, m_bytes.constData() + offset, n);
    return n;
}

PELayout layoutOf(const QByteArray &file)
{
    MemorySource source(file);
    return PEImageLayout::readLayout(source);
}

QByteArray signatureOf(const QByteArray &file)
{
    MemorySource source(file);
    const PECertTable table = PEImageLayout::readCertTable(source);
    return QByteArray(reinterpret_cast<const char *>(table.pkcs7DER.data()),
                      static_cast<qsizetype>(table.pkcs7DER.size()));
}

QByteArray withSignature(const QByteArray &file, const QByteArray &pkcs7, quint16 certificateType, quint16 revision)
{
    const PELayout layout = layoutOf(file);
    QByteArray entry(8, '\0');
    // The padding counts towards the length in the entry's header. A 13-byte blob makes 21 with
    // the 8-byte header, so three zeros are added and the header records 24.
    QByteArray body = pkcs7;
    while ((body.size() + 8) % 8 != 0)
        body.append('\0');
    putLE32(entry, 0, static_cast<quint32>(body.size() + 8));
    entry[4] = static_cast<char>(revision & 0xFF);
    entry[5] = static_cast<char>(revision >> 8);
    entry[6] = static_cast<char>(certificateType & 0xFF);
    entry[7] = static_cast<char>(certificateType >> 8);
    // Everything from the old table's start onwards is dropped, including data behind it. The new
    // table begins at the same offset, so only the size half of the directory entry, four bytes
    // in, needs rewriting.
    QByteArray out = file.left(static_cast<qsizetype>(layout.certTableOffset)) + entry + body;
    putLE32(out, static_cast<qsizetype>(layout.securityDirEntryOffset + 4), static_cast<quint32>(entry.size() + body.size()));
    return out;
}

namespace {

// The SignedData's fields, read from the file's signature.
struct SignedDataFields {
    // The fields are only offsets into these bytes, so the two must travel together.
    QByteArray pkcs7;
    std::vector<ASN1Element> fields;
};

SignedDataFields signedDataFieldsOf(const QByteArray &file)
{
    using namespace ASN1Reader;
    SignedDataFields out{signatureOf(file), {}};
    const auto bytes = view(out.pkcs7);
    // ContentInfo holds the type identifier and then a [0] wrapper; the SignedData sequence starts
    // at the first byte of that wrapper's value.
    const auto ci = readChildren(readElement(bytes, 0), bytes);
    out.fields = readChildren(readElement(bytes, ci[1].valueRange.begin), bytes);
    return out;
}

} // namespace

// Returns the concatenated certificates without their [0] wrapper, or an empty array when the
// field is absent, which looks the same as a field that is present but empty.
QByteArray certificatesContentOf(const QByteArray &file)
{
    const SignedDataFields sd = signedDataFieldsOf(file);
    for (const ASN1Element &field : sd.fields) {
        if (field.tag == 0xA0)
            return sd.pkcs7.mid(static_cast<qsizetype>(field.valueRange.begin),
                                static_cast<qsizetype>(field.valueRange.size()));
    }
    return {};
}

QByteArray withCertificatesContent(const QByteArray &file, const QByteArray &content)
{
    // Only an existing certificates field is replaced; none is added where the signature has none.
    // Empty content leaves the field in place as A0 00. The outer layers are encoded again because
    // their lengths change with the content.
    const SignedDataFields sd = signedDataFieldsOf(file);
    QByteArray fields;
    for (const ASN1Element &field : sd.fields)
        fields += field.tag == 0xA0 ? der(0xA0, content) : rawOf(sd.pkcs7, field);
    return withSignature(file, der(0x30, oid(AuthenticodeOIDs::signedData) + der(0xA0, der(0x30, fields))));
}

QByteArray certificateDER(const QString &pemFile)
{
    QFile in(pemFile);
    if (!in.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read certificate");
    const QByteArray pem = in.readAll();
    BIO *bio = BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size()));
    X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    unsigned char *out = nullptr;
    // With a null output pointer, i2d_X509 allocates the buffer itself, so it has to be released
    // with OPENSSL_free after the copy.
    const int length = i2d_X509(cert, &out);
    QByteArray bytes(reinterpret_cast<const char *>(out), length);
    OPENSSL_free(out);
    X509_free(cert);
    return bytes;
}

// Keeps the signed content and the signer's issuer and serial, builds new signed attributes, signs
// them with the given key, and wraps it all in a new SignedData. The key need not belong to the
// certificate that the issuer and serial name; nothing here compares them.
QByteArray resign(const QByteArray &file, const QString &keyFile, const ResignOptions &options)
{
    using namespace ASN1Reader;
    const QByteArray original = signatureOf(file);
    const auto bytes = view(original);

    const ASN1Element contentInfo = readElement(bytes, 0);
    const auto ci = readChildren(contentInfo, bytes);
    const ASN1Element signedData = readElement(bytes, ci[1].valueRange.begin);
    const auto sd = readChildren(signedData, bytes);
    const auto encap = readChildren(sd[2], bytes);
    const ASN1Element spc = readElement(bytes, encap[1].valueRange.begin);
    const QByteArray spcInner = original.mid(static_cast<qsizetype>(spc.valueRange.begin),
                                             static_cast<qsizetype>(spc.valueRange.size()));
    QByteArray certificates;
    const ASN1Element *signerInfos = nullptr;
    // The first three fields are fixed: version, digest algorithms and content. The later ones are
    // optional, so they are told apart by tag. Any other tag, such as A1 for revocation lists, is
    // not carried over.
    for (std::size_t i = 3; i < sd.size(); ++i) {
        if (sd[i].tag == 0xA0)
            certificates = rawOf(original, sd[i]);
        if (sd[i].tag == 0x31)
            signerInfos = &sd[i];
    }
    // Only the first signer serves as the model; further signers do not appear in the result.
    const auto signer = readChildren(readChildren(*signerInfos, bytes)[0], bytes);
    const auto issuerAndSerial = readChildren(signer[1], bytes);
    QByteArray serial = original.mid(static_cast<qsizetype>(issuerAndSerial[1].valueRange.begin),
                                     static_cast<qsizetype>(issuerAndSerial[1].valueRange.size()));
    // The same number in a longer encoding: 4A becomes 00 4A.
    if (options.serialWithLeadingZero)
        serial.prepend('\0');
    // Replaces the whole field; an empty list keeps the original certificates.
    if (!options.certificates.isEmpty())
        certificates = der(0xA0, options.certificates.join());

    // messageDigest covers the SpcIndirectDataContent's content bytes.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    EVP_Digest(spcInner.constData(), static_cast<std::size_t>(spcInner.size()), digest, &digestLength,
               md(options.signerDigest), nullptr);
    const QByteArray attributes =
        der(0x30, oid(kOidContentType) + der(0x31, oid(AuthenticodeOIDs::spcIndirectData)))
        + der(0x30, oid(AuthenticodeOIDs::messageDigest)
                        + der(0x31, der(0x04, QByteArray(reinterpret_cast<const char *>(digest),
                                                         static_cast<qsizetype>(digestLength)))));
    // PKCS #7 signs the attributes under the SET tag 0x31, while the SignerInfo below stores the
    // same bytes under the [0] tag 0xA0. Signing the stored form would give a signature that does
    // not verify.
    const QByteArray attributesAsSet = der(0x31, attributes);

    QFile keyIn(keyFile);
    if (!keyIn.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read key");
    const QByteArray pem = keyIn.readAll();
    BIO *bio = BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size()));
    EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    std::size_t signatureLength = 0;
    EVP_DigestSignInit(ctx, nullptr, md(options.signerDigest), nullptr, key);
    // The call with a null buffer only asks for the largest signature size. The second call signs
    // and sets the actual length, to which the buffer is then cut.
    EVP_DigestSign(ctx, nullptr, &signatureLength,
                   reinterpret_cast<const unsigned char *>(attributesAsSet.constData()),
                   static_cast<std::size_t>(attributesAsSet.size()));
    QByteArray signature(static_cast<qsizetype>(signatureLength), '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char *>(signature.data()), &signatureLength,
                   reinterpret_cast<const unsigned char *>(attributesAsSet.constData()),
                   static_cast<std::size_t>(attributesAsSet.size()));
    signature.truncate(static_cast<qsizetype>(signatureLength));
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);

    const QByteArray signerInfo =
        der(0x30, der(0x02, QByteArray(1, '\x01')) + der(0x30, rawOf(original, issuerAndSerial[0]) + der(0x02, serial))
                      + algorithmIdentifier(options.signerDigest) + der(0xA0, attributes)
                      + der(0x30, oid(kOidRSAEncryption) + der(0x05, {})) + der(0x04, signature));
    // The content field is copied unchanged, so the messageDigest computed above still matches it.
    // The image digest inside therefore keeps its own algorithm even when signerDigest names
    // another.
    const QByteArray newSignedData =
        der(0x30, der(0x02, QByteArray(1, '\x01')) + der(0x31, algorithmIdentifier(options.signerDigest))
                      + rawOf(original, sd[2]) + certificates + der(0x31, signerInfo));
    const QByteArray pkcs7 = der(0x30, oid(AuthenticodeOIDs::signedData) + der(0xA0, newSignedData));
    return withSignature(file, pkcs7);
}

} // namespace SignatureSurgery
