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

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QString>

#include <functional>
#include <mutex>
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

// Process-wide digests by path and stamp. Its lock is held only for a lookup
// or a store, never while a file is read; two callers that miss together both
// hash and both store the same digest. When full it is emptied wholesale.
class FileDigestCache {
public:
    static constexpr int kMaxEntries = 256;

    struct Key {
        QString path;
        FileStatStamp stamp;
        // Empty for the file's own digest, else the rewrite's name.
        QString rewrite;
        friend bool operator==(const Key &, const Key &) = default;
    };

    static FileDigestCache &shared();

    std::optional<QString> get(const Key &key) const;
    void set(const QString &digest, const Key &key);

    int size() const;
    void clear();

private:
    mutable std::mutex m_lock;
    QHash<Key, QString> m_entries;
};
size_t qHash(const FileDigestCache::Key &key, size_t seed = 0) noexcept;
