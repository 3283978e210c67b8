#pragma once
// Test helpers that take a signed installer apart and put it back together:
// a tiny DER writer, the file's layout and signature read from memory, a new
// certificate table spliced in (the table and its directory entry are not
// digested, so the image digest stays valid), and a SignerInfo re-signed with
// a test key under chosen digests and serial encodings.

#include "Setup/AuthenticodeSignedData.h"
#include "Setup/PEImageLayout.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace SignatureSurgery {

QByteArray der(quint8 tag, const QByteArray &content);
QByteArray oid(const std::uint8_t *bytes, std::size_t length);
template <std::size_t N>
QByteArray oid(const std::uint8_t (&bytes)[N])
{
    return oid(bytes, N);
}

class MemorySource : public ByteSource {
public:
    explicit MemorySource(QByteArray bytes) : m_bytes(std::move(bytes)) {}
    std::uint64_t size() const override { return static_cast<std::uint64_t>(m_bytes.size()); }
    std::size_t read(std::uint64_t offset, void *buffer, std::size_t length) override;

private:
    QByteArray m_bytes;
};

PELayout layoutOf(const QByteArray &file);
// The first certificate entry's PKCS #7 bytes.
QByteArray signatureOf(const QByteArray &file);
// The file with its certificate table replaced by one entry holding der,
// padded to eight bytes, and the directory entry pointing at it.
QByteArray withSignature(const QByteArray &file, const QByteArray &pkcs7, quint16 certificateType = 2,
                         quint16 revision = 0x0200);

// The content of the SignedData's certificates field, and the file with that
// content replaced; the field is not signed, so the signature stays valid.
QByteArray certificatesContentOf(const QByteArray &file);
QByteArray withCertificatesContent(const QByteArray &file, const QByteArray &content);

struct ResignOptions {
    DigestAlg signerDigest = DigestAlg::sha256;
    bool serialWithLeadingZero = false;
    // Certificates in this order in place of the original's, when given.
    QList<QByteArray> certificates;
};

// The DER encoding of the first certificate of a PEM file.
QByteArray certificateDER(const QString &pemFile);
// A new SignedData over the file's own SpcIndirectDataContent and
// certificates, signed with the key in keyFile (PEM).
QByteArray resign(const QByteArray &file, const QString &keyFile, const ResignOptions &options);

} // namespace SignatureSurgery
