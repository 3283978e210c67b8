/*
 * Checks Ed25519 signatures with OpenSSL, for bytes in memory and for an archive on disk. The
 * archive check compares the length first, then hands the file's whole content to the same
 * verifier as one view. The in-memory check answers false for every failure, while the archive
 * check throws integrityFailed with the cause.
 */
#include "SelfUpdate/UpdateSignature.h"

#include "SelfUpdate/SelfUpdateError.h"

#include <QFile>

#include <openssl/evp.h>

#include <memory>

namespace {


// These deleters let unique_ptr release the OpenSSL objects on each return path.
struct PKeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};

} // namespace

bool verifyEd25519(QByteArrayView message, QByteArrayView signature, QByteArrayView publicKey)
{
    if (publicKey.size() != 32 || signature.size() != 64)
        return false;
    std::unique_ptr<EVP_PKEY, PKeyFree> key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char *>(publicKey.data()), publicKey.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // No digest is named because Ed25519 does its own hashing, and OpenSSL refuses one here.
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    // Compared with 1 because OpenSSL returns 0 for a mismatch and may return a negative number
    // for other errors, which would convert to true.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char *>(message.data()), message.size())
        == 1;
}

void verifyUpdateArchive(const QString &path, qint64 expectedLength, const QByteArray &signature,
                         const QByteArray &publicKey)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw SelfUpdateError(SelfUpdateError::Kind::integrityFailed, SelfUpdateError::kIntegrityMessage,
                              QStringLiteral("cannot open %1: %2").arg(path, file.errorString()));
    if (file.size() != expectedLength)
        throw SelfUpdateError(SelfUpdateError::Kind::integrityFailed, SelfUpdateError::kIntegrityMessage,
                              QStringLiteral("%1 holds %2 bytes, the feed names %3")
                                  .arg(path)
                                  .arg(file.size())
                                  .arg(expectedLength));
    // Ed25519 signs the message in one pass, so the whole file is mapped.
    QByteArray copy;
    // Mapping can fail, and an empty file is not mapped; both cases fall back to reading. The view
    // owns nothing, so `file` and `copy` must outlive it, which is why `copy` is declared outside
    // the branch.
    const uchar *mapped = expectedLength > 0 ? file.map(0, expectedLength) : nullptr;
    QByteArrayView bytes;
    if (mapped) {
        bytes = QByteArrayView(reinterpret_cast<const char *>(mapped), expectedLength);
    } else {
        copy = file.readAll();
        bytes = copy;
    }
    // The size is tested again because readAll() can return fewer bytes after a read error.
    if (bytes.size() != expectedLength || !verifyEd25519(bytes, signature, publicKey))
        throw SelfUpdateError(SelfUpdateError::Kind::integrityFailed, SelfUpdateError::kIntegrityMessage,
                              QStringLiteral("the Ed25519 signature of %1 does not match").arg(path));
}
