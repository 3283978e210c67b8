#pragma once
// The identity of one file at one moment, as stat(2) reports it: the key of
// every cache that stands for a file's contents (the registry snapshot, the
// file digests). A write in place moves the modification time and a
// replacement by rename gives another inode; a rewrite that puts the old
// modification time back on a file of the same size goes unnoticed.

#include <QString>

#include <cstddef>

struct stat;

struct FileStatStamp {
    bool exists = false;
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = 0;
    qint64 mtimeSec = 0;
    qint64 mtimeNsec = 0;

    // The stamp of the path (links followed); a failed stat gives exists
    // false and every number 0.
    static FileStatStamp of(const QString &path);
    static FileStatStamp of(const struct stat &info);
    friend bool operator==(const FileStatStamp &, const FileStatStamp &) = default;
};
size_t qHash(const FileStatStamp &stamp, size_t seed = 0) noexcept;
