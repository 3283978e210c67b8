#pragma once
// File operations the whole host shares: digests of whole files, and writes
// that never leave a half-written or missing file behind.

#include <QByteArray>
#include <QString>

#include <optional>

// The SHA-256 digest of the whole file as 64 lower-case hexadecimal digits,
// read memory-mapped where the file system allows it; none when the file is
// missing, not a regular file or unreadable.
std::optional<QString> sha256HexOfFile(const QString &path);

// Replaces `destination` with a copy of `source`: the copy is written beside
// the destination and renamed over it, so a failed copy leaves the old file
// in place. Throws FileSystemError.
void replaceFileAtomically(const QString &source, const QString &destination);

// The same for bytes held in memory.
void writeFileAtomically(const QString &destination, const QByteArray &bytes);
