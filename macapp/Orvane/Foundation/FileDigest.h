#pragma once
// SHA-256 digests, the one place the host computes them: of bytes, and of
// whole files, whose digests are kept while the files stay as they were.
//
// The inspection of the workspace compares every shipped DLL and font with its
// installed copy on each refresh; keeping the digest of a file whose stamp
// (device, inode, size and modification time in
// nanoseconds) has not moved spares
// reading megabytes again for an answer that cannot have changed.

#include "Foundation/FileStatStamp.h"
#include "Foundation/WholesaleCache.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <functional>
#include <optional>

// The SHA-256 digest of the bytes as 64 lower-case hexadecimal digits.
QString sha256Hex(QByteArrayView bytes);

// The SHA-256 digest of the whole file in the same form, read memory-mapped
// where the file system allows it, and served from FileDigestCache::shared()
// while the file keeps its stamp; none when the file is missing, not a regular
// file or unreadable. Callable from any thread.
std::optional<QString> sha256HexOfFile(const QString &path);

// The digest of what the file becomes once `rewrite` is applied to its whole
// bytes, kept in the same way. `rewriteName` names the rewrite, so that its
// digests stay apart from the file's own and from another rewrite's.
std::optional<QString> sha256HexOfRewrittenFile(const QString &path, const QString &rewriteName,
                                                const std::function<QByteArray(const QByteArray &)> &rewrite);

struct FileDigestKey {
    QString path;
    FileStatStamp stamp;
    // Empty for the file's own digest, else the rewrite's name.
    QString rewrite;
    friend bool operator==(const FileDigestKey &, const FileDigestKey &) = default;
};
size_t qHash(const FileDigestKey &key, size_t seed = 0) noexcept;

// Process-wide digests by path and stamp; two callers that miss together
// both hash and both store the same digest.
class FileDigestCache : public WholesaleCache<FileDigestKey, QString, 256> {
public:
    using Key = FileDigestKey;
    static FileDigestCache &shared();
};
