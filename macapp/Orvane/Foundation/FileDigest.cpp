#include "Foundation/FileDigest.h"

#include "Foundation/UniqueFd.h"

#include <QFile>

#include <openssl/evp.h>

#include <cerrno>
#include <functional>
#include <memory>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kSha256Bytes = 32;
constexpr size_t kReadChunkBytes = size_t(1) << 20;

struct MdCtxFree {
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

QString hexOf(const unsigned char *digest)
{
    return QString::fromLatin1(QByteArray::fromRawData(reinterpret_cast<const char *>(digest), kSha256Bytes).toHex());
}

// Hands the rest of the file to `take` in pieces; false when a read fails or
// `take` refuses a piece.
bool readInPieces(int fd, const std::function<bool(const char *, size_t)> &take)
{
    const std::unique_ptr<char[]> buffer(new char[kReadChunkBytes]);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.get(), kReadChunkBytes);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        if (!take(buffer.get(), size_t(got)))
            return false;
    }
}

// Files that cannot be mapped (empty ones, or on a file system without
// mapping) are read in pieces.
std::optional<QString> digestByReading(int fd)
{
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return std::nullopt;
    const bool read = readInPieces(
        fd, [&ctx](const char *piece, size_t size) { return EVP_DigestUpdate(ctx.get(), piece, size) == 1; });
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!read || EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1 || length != kSha256Bytes)
        return std::nullopt;
    return hexOf(digest);
}

std::optional<QString> digestOfOpenFile(int fd, qint64 size)
{
    if (size > 0) {
        void *mapped = ::mmap(nullptr, size_t(size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped != MAP_FAILED) {
            ::madvise(mapped, size_t(size), MADV_SEQUENTIAL);
            const QString digest = sha256Hex(QByteArrayView(static_cast<const char *>(mapped), size));
            ::munmap(mapped, size_t(size));
            return digest;
        }
    }
    return digestByReading(fd);
}

} // namespace

QString sha256Hex(QByteArrayView bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), size_t(bytes.size()), digest, &length, EVP_sha256(), nullptr) != 1
        || length != kSha256Bytes)
        qFatal("SHA-256 is not available from OpenSSL");
    return hexOf(digest);
}

namespace {

// Opens the regular file at `path`, answers a kept digest for its stamp, or
// computes one with `digestOf` and keeps it.
std::optional<QString> keptDigest(const QString &path, const QString &rewrite,
                                  const std::function<std::optional<QString>(int fd, qint64 size)> &digestOf)
{
    // Not blocking: a FIFO at the path is refused below instead of waiting
    // for a writer.
    const UniqueFd file(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat before {};
    if (file.get() < 0 || ::fstat(file.get(), &before) != 0 || !S_ISREG(before.st_mode))
        return std::nullopt;

    FileDigestCache &cache = FileDigestCache::shared();
    const FileDigestCache::Key key{path, FileStatStamp::of(before), rewrite};
    if (auto cached = cache.get(key))
        return cached;

    std::optional<QString> digest = digestOf(file.get(), qint64(before.st_size));
    // A file written while it was read may hold neither version, so its
    // digest is answered but not kept.
    struct stat after {};
    if (digest && ::fstat(file.get(), &after) == 0 && FileStatStamp::of(after) == key.stamp)
        cache.set(*digest, key);
    return digest;
}

std::optional<QByteArray> readAll(int fd, qint64 size)
{
    QByteArray bytes;
    bytes.reserve(size);
    if (!readInPieces(fd, [&bytes](const char *piece, size_t pieceSize) {
            bytes.append(piece, qsizetype(pieceSize));
            return true;
        }))
        return std::nullopt;
    return bytes;
}

} // namespace

std::optional<QString> sha256HexOfFile(const QString &path)
{
    return keptDigest(path, QString(), &digestOfOpenFile);
}

std::optional<QString> sha256HexOfRewrittenFile(const QString &path, const QString &rewriteName,
                                                const std::function<QByteArray(const QByteArray &)> &rewrite)
{
    Q_ASSERT(!rewriteName.isEmpty());
    return keptDigest(path, rewriteName, [&rewrite](int fd, qint64 size) -> std::optional<QString> {
        const std::optional<QByteArray> bytes = readAll(fd, size);
        if (!bytes)
            return std::nullopt;
        return sha256Hex(rewrite(*bytes));
    });
}

size_t qHash(const FileDigestKey &key, size_t seed) noexcept
{
    return qHashMulti(seed, key.path, key.stamp, key.rewrite);
}

FileDigestCache &FileDigestCache::shared()
{
    static FileDigestCache cache;
    return cache;
}
