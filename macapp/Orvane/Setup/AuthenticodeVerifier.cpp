/*
 * Decides whether a Windows installer carries an Authenticode signature that fits its bytes and
 * comes from an accepted publisher. verify() runs the links in order: the file's digest must equal
 * the one in the signed content, that content's digest must equal the messageDigest attribute, the
 * signer's key must have signed the attributes, the signer's certificate must chain to an
 * authority and allow code signing, and its name must be on the list. A link that does not hold
 * throws an AuthenticodeError whose kind tells which sort of fault it was. OpenSSL objects live in
 * owning pointers, and its per-thread error queue is cleared around the calls so that an old entry
 * does not explain a later failure.
 */
#include "Setup/AuthenticodeVerifier.h"

#include "Foundation/BackgroundWork.h"
#include "Setup/InstallerFile.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>

#include <memory>
#include <vector>

namespace {

// Upper bound for one read while hashing, so memory use does not grow with the size of the
// installer.
constexpr std::size_t kHashChunkBytes = 1024 * 1024;

// The free function is a template argument, so the deleter has no state and needs no function
// pointer stored in each unique_ptr. unique_ptr does not call it for null.
template <typename T, void (*Free)(T *)>
struct OpenSSLDeleter {
    void operator()(T *p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, OpenSSLDeleter<X509, X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, OpenSSLDeleter<EVP_PKEY, EVP_PKEY_free>>;
using MDCtxPtr = std::unique_ptr<EVP_MD_CTX, OpenSSLDeleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using StorePtr = std::unique_ptr<X509_STORE, OpenSSLDeleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, OpenSSLDeleter<X509_STORE_CTX, X509_STORE_CTX_free>>;

// Frees the stack but not the certificates in it, which stay owned by the X509Ptr vector. Freeing
// the elements too, as sk_X509_pop_free does, would release them twice.
struct StackDeleter {
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
using X509StackPtr = std::unique_ptr<STACK_OF(X509), StackDeleter>;

const EVP_MD *evpDigest(DigestAlg alg)
{
    switch (alg) {
    case DigestAlg::sha1: return EVP_sha1();
    case DigestAlg::sha256: return EVP_sha256();
    case DigestAlg::sha384: return EVP_sha384();
    case DigestAlg::sha512: return EVP_sha512();
    }
    return nullptr;
}

// Makes a deep copy, so the result does not depend on how long the vector lives.
QByteArray toQByteArray(const Bytes &bytes)
{
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

// The oldest OpenSSL error of the queue as text, or empty; clears the queue.
QString takeOpenSSLError()
{
    // ERR_get_error removes only the oldest entry; the rest is dropped next, or it would turn up
    // as the reason for some later failure.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return {};
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return QString::fromUtf8(text);
}

// The certificate table is read through the size attribute taken before the
// file was opened, as the steps of the check prescribe.
class StatSizedSource : public ByteSource {
public:
    StatSizedSource(InstallerReadFile &file, std::uint64_t size) : m_file(file), m_size(size) {}
    std::uint64_t size() const override { return m_size; }
    // Offsets are passed on as they come; m_size is reported by size() but does not clamp the
    // read.
    std::size_t read(std::uint64_t offset, void *buffer, std::size_t length) override
    {
        return m_file.read(offset, buffer, length);
    }

private:
    // Borrowed, so the file object has to outlive this source.
    InstallerReadFile &m_file;
    std::uint64_t m_size;
};

struct SignatureScheme {
    const EVP_MD *digest;
    bool ecdsa;  // X9.62 ECDSA over the message; otherwise RSA PKCS #1 v1.5
};

// Any key that is not EC takes the RSA route. A key of yet another type then fails in
// verifySignature, when the context is set up or the padding is chosen.
SignatureScheme signatureSchemeFor(EVP_PKEY *key, DigestAlg alg)
{
    return {evpDigest(alg), EVP_PKEY_get_base_id(key) == EVP_PKEY_EC};
}

// Verifies the signer's signature over the message; empty on success, else
// the reason.
QString verifySignature(EVP_PKEY *key, DigestAlg alg, const Bytes &message, const Bytes &signature)
{
    // takeOpenSSLError reports the oldest entry, so one left from earlier work would be shown as
    // the reason here.
    ERR_clear_error();
    const SignatureScheme scheme = signatureSchemeFor(key, alg);
    MDCtxPtr ctx(EVP_MD_CTX_new());
    // Set by EVP_DigestVerifyInit and owned by ctx; it must not be freed separately.
    EVP_PKEY_CTX *pctx = nullptr;
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, scheme.digest, nullptr, key) != 1) {
        const QString reason = takeOpenSSLError();
        // An empty string means success to the caller, so a failure without a queued error still
        // needs some text. The two returns like it below follow the same rule.
        return reason.isEmpty() ? QStringLiteral("signature verification failed") : reason;
    }
    // The padding can be set only after the init call has provided pctx, and it has to be in place
    // before the verification.
    if (!scheme.ecdsa && EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) <= 0) {
        const QString reason = takeOpenSSLError();
        return reason.isEmpty() ? QStringLiteral("signature verification failed") : reason;
    }
    // Takes the message itself and hashes it inside. The result is 1 for a match, 0 for a mismatch
    // and possibly negative for other errors, so only 1 may count as success.
    const int rc = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size());
    if (rc == 1) {
        ERR_clear_error();
        return {};
    }
    const QString reason = takeOpenSSLError();
    return reason.isEmpty() ? QStringLiteral("signature verification failed") : reason;
}

// Gives the serial in the form parseSignedData stores it: the certificate's INTEGER is encoded to
// DER and its header cut off again. For 02 02 00 C3 the result is 00 C3. Empty means failure, and
// verify() never matches an empty serial.
QByteArray serialContentBytes(X509 *cert)
{
    const ASN1_INTEGER *serial = X509_get0_serialNumber(cert);
    // Null on entry makes i2d_ASN1_INTEGER allocate the buffer, which is copied and then released
    // with OPENSSL_free.
    unsigned char *der = nullptr;
    const int length = i2d_ASN1_INTEGER(const_cast<ASN1_INTEGER *>(serial), &der);
    if (length <= 0)
        return {};
    QByteArray encoded(reinterpret_cast<const char *>(der), length);
    OPENSSL_free(der);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t *>(encoded.constData()),
                                              static_cast<std::size_t>(encoded.size()));
    try {
        const ASN1Element element = ASN1Reader::readElement(bytes, 0);
        return encoded.mid(static_cast<qsizetype>(element.valueRange.begin),
                           static_cast<qsizetype>(element.valueRange.size()));
    } catch (const SignatureFormatError &) {
        return {};
    }
}

// Searching from -1 finds the first entry of this kind. Names may be stored in several string
// types, so the value is converted to UTF-8 first. A missing entry and a failed conversion both
// give an empty string.
QString nameEntry(X509_NAME *name, int nid)
{
    const int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0)
        return {};
    ASN1_STRING *value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char *utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length < 0)
        return {};
    QString text = QString::fromUtf8(reinterpret_cast<const char *>(utf8), length);
    OPENSSL_free(utf8);
    return text;
}

// The display name: the common name, else the organisation.
QString subjectSummary(X509 *cert)
{
    X509_NAME *subject = X509_get_subject_name(cert);
    if (!subject)
        return {};
    QString summary = nameEntry(subject, NID_commonName);
    if (summary.isEmpty())
        summary = nameEntry(subject, NID_organizationName);
    return summary;
}

// The signer must be meant for code signing: the extended key usage
// extension is present and names code signing.
bool allowsCodeSigning(X509 *cert)
{
    X509_check_purpose(cert, -1, 0);  // fills the cached extension flags
    // Both tests are needed: without the extension X509_get_extended_key_usage returns all bits
    // set, so the usage bit alone would accept a certificate that names no usage.
    return (X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) && (X509_get_extended_key_usage(cert) & XKU_CODE_SIGN);
}

// Builds a chain from the signer to an authority in the store and throws untrustedChain when there
// is none. The other certificates of the message can only serve as links; being in the message
// gives them no trust. No time is set on the context, so validity periods are judged by the
// current clock, and no purpose is set, so code signing is tested separately by allowsCodeSigning.
void evaluateTrust(X509 *signer, const std::vector<X509Ptr> &others, const AuthenticodeTrustSettings &settings)
{
    StorePtr store(X509_STORE_new());
    X509StackPtr untrusted(sk_X509_new_null());
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    // Stays 0 while the setup succeeds: -1 is a failed allocation or default store, -2 an
    // authority file that did not load, -3 a context that could not be initialised. The number
    // ends up in the message.
    int status = 0;
    if (store && untrusted && ctx) {
        // The system's default authorities are used only when no files are configured; configured
        // files replace them and do not add to them.
        if (settings.trustedAuthorityFiles.isEmpty()) {
            status = X509_STORE_set_default_paths(store.get()) == 1 ? 0 : -1;
        } else {
            for (const QString &file : settings.trustedAuthorityFiles) {
                // One file that does not load fails the whole check, even if the others load.
                if (X509_STORE_load_file(store.get(), QFile::encodeName(file).constData()) != 1)
                    status = -2;
            }
        }
        // The stack borrows these pointers, so the caller's vector has to outlive the
        // verification.
        for (const X509Ptr &cert : others)
            sk_X509_push(untrusted.get(), cert.get());
        if (status == 0 && X509_STORE_CTX_init(ctx.get(), store.get(), signer, untrusted.get()) != 1)
            status = -3;
    } else {
        status = -1;
    }
    ERR_clear_error();
    // The wording is the message's established one, whichever library made
    // the trust object.
    if (status != 0)
        throw AuthenticodeError::untrustedChain(
            QStringLiteral("SecTrustCreateWithCertificates failed (%1)").arg(status));

    if (X509_verify_cert(ctx.get()) != 1) {
        // The reason for a rejected chain is kept in the context, not in the error queue.
        const int error = X509_STORE_CTX_get_error(ctx.get());
        ERR_clear_error();
        const char *text = X509_verify_cert_error_string(error);
        throw AuthenticodeError::untrustedChain(text && *text ? QString::fromUtf8(text)
                                                              : QStringLiteral("untrusted certificate chain"));
    }
    ERR_clear_error();
}

// The order matters: the early digests come from the file itself and prove nothing until the
// signature over the attributes covers them, and the signer's name means nothing until the chain
// vouches for the certificate.
VerifiedAuthenticode verify(const QString &path, const AuthenticodeTrustSettings &settings)
{
    using namespace AuthenticodeVerifier;

    const PECertTable table = parsePECertTable(path);
    const ParsedSignedData signedData = parseSignedData(toQByteArray(table.pkcs7DER));

    // Uses the algorithm named in the signed content, because the expected digest was made with
    // it.
    const QByteArray imageDigest = computePEAuthenticodeHash(path, table.layout, signedData.fileDigestAlg);
    if (!constantTimeEqual(imageDigest, toQByteArray(signedData.expectedFileDigest)))
        throw AuthenticodeError::digestMismatch();

    // This digest uses the SignerInfo's algorithm, which need not be the one for the file: a
    // SHA-256 image digest may sit in content hashed with SHA-384.
    const QByteArray contentDigest = hashData(toQByteArray(signedData.spcContentInnerBytes), signedData.signerDigestAlg);
    if (!constantTimeEqual(contentDigest, toQByteArray(signedData.messageDigestAttr)))
        throw AuthenticodeError::malformedSignature(QStringLiteral("SignerInfo messageDigest mismatch"));

    // Every certificate that parses goes to the trust list in order; the last
    // one whose serial matches the SignerInfo's is the signer.
    std::vector<X509Ptr> certificates;
    // SIZE_MAX stands for no match, as it cannot be a valid index.
    std::size_t signerIndex = SIZE_MAX;
    const QByteArray wantedSerial = stripLeadingZero(toQByteArray(signedData.signerSerial));
    for (const Bytes &der : signedData.certificatesDER) {
        // d2i_X509 advances the pointer it is given, so it gets a copy of the start address.
        const unsigned char *p = der.data();
        X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        if (!cert)
            continue;
        const QByteArray serial = serialContentBytes(cert.get());
        // Taken before the push, so the current size is the index this certificate is about to
        // get. With two already stored, a match records 2; entries that did not parse do not
        // count.
        if (!serial.isEmpty() && stripLeadingZero(serial) == wantedSerial)
            signerIndex = certificates.size();
        certificates.push_back(std::move(cert));
    }
    // Certificates that failed to parse have left errors in the queue.
    ERR_clear_error();
    if (signerIndex == SIZE_MAX)
        throw AuthenticodeError::malformedSignature(QStringLiteral("signer certificate not found in PKCS#7"));
    X509 *signer = certificates[signerIndex].get();

    // X509_get_pubkey returns a reference of its own, which PKeyPtr releases.
    PKeyPtr key(X509_get_pubkey(signer));
    if (!key) {
        ERR_clear_error();
        throw AuthenticodeError::malformedSignature(QStringLiteral("could not extract signer public key"));
    }
    // Closes the link between key and file: the attributes hold the content's digest, and the
    // content holds the image's.
    const QString signatureFault =
        verifySignature(key.get(), signedData.signerDigestAlg, signedData.signedAttrsAsSet, signedData.signatureBytes);
    if (!signatureFault.isEmpty())
        throw AuthenticodeError::malformedSignature(signatureFault);

    std::vector<X509Ptr> others;
    // The signer stays in its slot, so the raw pointer to it remains valid; certificates must
    // therefore live until the end of the function.
    for (std::size_t i = 0; i < certificates.size(); ++i) {
        if (i != signerIndex)
            others.push_back(std::move(certificates[i]));
    }
    evaluateTrust(signer, others, settings);

    if (!allowsCodeSigning(signer))
        throw AuthenticodeError::untrustedChain(QStringLiteral("signer certificate is not valid for code signing"));

    const QString summary = subjectSummary(signer);
    // An empty summary cannot match a name, and is reported as unknown.
    if (!isAllowedHaltechSigner(summary, settings.allowedSignerNames))
        throw AuthenticodeError::unexpectedSigner(summary.isEmpty() ? QStringLiteral("unknown") : summary);

    // The algorithm reported is that of the file digest, not the SignerInfo's.
    return {summary, QString::fromLatin1(DigestAlgs::name(signedData.fileDigestAlg))};
}

} // namespace

AuthenticodeError::AuthenticodeError(Kind kind, const QString &detail)
    : OrvaneError(kDomain, static_cast<int>(kind), describe(kind, detail), detail), m_kind(kind), m_detail(detail)
{
}

// The detail appears only in the first three messages; the other kinds have a fixed text and
// ignore it.
QString AuthenticodeError::describe(Kind kind, const QString &detail)
{
    switch (kind) {
    case Kind::malformedSignature:
        return QStringLiteral("Haltech installer signature could not be verified (") + detail + QStringLiteral(").");
    case Kind::untrustedChain:
        return QStringLiteral("Haltech installer certificate chain is not trusted (") + detail + QStringLiteral(").");
    case Kind::unexpectedSigner:
        return QStringLiteral("Haltech installer was signed by an unexpected publisher (") + detail
            + QStringLiteral(").");
    case Kind::notPEFile:
        return QStringLiteral("Downloaded file is not a valid Windows executable.");
    case Kind::unsignedFile:
        return QStringLiteral("Haltech installer is not digitally signed (Authenticode signature missing).");
    case Kind::digestMismatch:
        return QStringLiteral("Haltech installer failed integrity verification (file contents do not match its "
                              "Authenticode signature).");
    }
    return {};
}

namespace AuthenticodeVerifier {

// The two parsing wrappers already translate their own format faults; this catch does the same for
// one thrown elsewhere in verify().
VerifiedAuthenticode verifyHaltechInstaller(const QString &path, const AuthenticodeTrustSettings &settings)
{
    try {
        return verify(path, settings);
    } catch (const SignatureFormatError &e) {
        throw AuthenticodeError::malformedSignature(QString::fromUtf8(e.what()));
    }
}

// Both arguments are taken by value and moved into the closure, so the work does not refer to
// anything of the caller's.
QCoro::Task<VerifiedAuthenticode> verifyHaltechInstallerAsync(QString path, AuthenticodeTrustSettings settings)
{
    return runInBackground<VerifiedAuthenticode>([path = std::move(path), settings = std::move(settings)] {
        return verifyHaltechInstaller(path, settings);
    });
}

PECertTable parsePECertTable(const QString &path)
{
    const std::uint64_t size = InstallerFiles::sizeAttribute(path);
    // A file below the minimum is refused before it is opened.
    if (size < PEImageLayout::kMinimumFileBytes)
        throw AuthenticodeError::notPEFile();
    InstallerReadFile file(path);
    StatSizedSource source(file, size);
    try {
        return PEImageLayout::readCertTable(source);
    } catch (const PEFormatError &e) {
        // Every other kind of PEFormatError is reported as a missing signature.
        if (e.kind() == PEFormatError::Kind::notPEFile)
            throw AuthenticodeError::notPEFile();
        throw AuthenticodeError::unsignedFile();
    } catch (const SignatureFormatError &e) {
        throw AuthenticodeError::malformedSignature(QString::fromUtf8(e.what()));
    }
}

ParsedSignedData parseSignedData(const QByteArray &pkcs7DER)
{
    try {
        // The leading :: is required: inside this namespace the plain name finds this wrapper and
        // hides the global function.
        return ::parseSignedData(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t *>(pkcs7DER.constData()), static_cast<std::size_t>(pkcs7DER.size())));
    } catch (const SignatureFormatError &e) {
        throw AuthenticodeError::malformedSignature(QString::fromUtf8(e.what()));
    }
}

// Hashes the file ranges in the order imageDigestRanges gives them, as if they were one stream. An
// Authenticode digest leaves out the checksum, the directory entry of the certificate table and
// the table itself, since signing changes them. The layout must therefore come from this same
// file.
QByteArray computePEAuthenticodeHash(const QString &path, const PELayout &layout, DigestAlg algorithm)
{
    InstallerReadFile file(path);
    ::posix_fadvise(file.descriptor(), 0, 0, POSIX_FADV_SEQUENTIAL);

    MDCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), evpDigest(algorithm), nullptr) != 1)
        throw AuthenticodeError::malformedSignature(QStringLiteral("digest unavailable"));

    // feed: stream each range into the digest in bounded chunks.
    std::vector<std::uint8_t> chunk(kHashChunkBytes);
    for (const FileRange &range : PEImageLayout::imageDigestRanges(layout)) {
        std::uint64_t position = range.begin;
        while (position < range.end) {
            // The minimum is taken in 64 bits and only then narrowed, so a large range is not cut
            // off. A range of 2.5 MiB asks for 1, 1 and 0.5 MiB when each read is filled.
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kHashChunkBytes, range.end - position));
            const std::size_t got = file.read(position, chunk.data(), want);
            // The file ends before the layout says it should. Without the throw, position would
            // stop advancing and the loop would not end.
            if (got == 0)
                throw AuthenticodeError::malformedSignature(QStringLiteral("unexpected EOF while hashing PE"));
            EVP_DigestUpdate(ctx.get(), chunk.data(), got);
            // Advances by what was read and not by what was asked for, so after a short read the
            // next one continues right behind it.
            position += got;
        }
    }
    // Large enough for the longest digest; length then holds the real size, 32 for SHA-256, and
    // only that many bytes are returned.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    return QByteArray(reinterpret_cast<const char *>(digest), static_cast<qsizetype>(length));
}

QByteArray hashData(const QByteArray &data, DigestAlg algorithm)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.constData(), static_cast<std::size_t>(data.size()), digest, &length, evpDigest(algorithm), nullptr);
    return QByteArray(reinterpret_cast<const char *>(digest), static_cast<qsizetype>(length));
}

// Collects the differences of all bytes instead of stopping at the first, so the time does not
// show where two digests differ. 5A against 5B leaves 01 in difference, and later equal bytes
// cannot clear it. Different lengths, such as 20 and 32 bytes, are unequal at once.
bool constantTimeEqual(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// DER puts a 00 before a positive integer whose top bit is set, so 00 C3 and C3 are the same
// serial. Every leading zero goes but the last byte stays, so a lone 00 remains 00. The size is
// signed: for empty input the bound is -1, the loop does not run and the result is empty.
QByteArray stripLeadingZero(const QByteArray &bytes)
{
    qsizetype start = 0;
    while (start < bytes.size() - 1 && bytes[start] == '\0')
        ++start;
    return bytes.mid(start);
}

// An allowed name matches anywhere in the summary, whatever the case: "example" accepts "EXAMPLE
// Pty Ltd". An empty list accepts nobody.
bool isAllowedHaltechSigner(const QString &summary, const QStringList &allowedNames)
{
    const QString lower = summary.toLower();
    for (const QString &name : allowedNames) {
        // Every string contains the empty one, so an empty entry in the list would accept any
        // signer if it were not skipped.
        if (!name.isEmpty() && lower.contains(name.toLower()))
            return true;
    }
    return false;
}

} // namespace AuthenticodeVerifier
