/*
 * Turns stat(2) results into comparable, hashable stamps; the path form only runs stat and leaves
 * filling the fields to the form that takes the struct.
 */
#include "Foundation/FileStatStamp.h"

#include <QFile>
#include <QHashFunctions>

#include <sys/stat.h>

FileStatStamp FileStatStamp::of(const QString &path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return {};
    return of(info);
}

FileStatStamp FileStatStamp::of(const struct stat &info)
{
    // Filled by position, so these values must follow the declaration order of the fields.
    return FileStatStamp{true,
                         quint64(info.st_dev),
                         quint64(info.st_ino),
                         qint64(info.st_size),
                         qint64(info.st_mtim.tv_sec),
                         qint64(info.st_mtim.tv_nsec)};
}

size_t qHash(const FileStatStamp &stamp, size_t seed) noexcept
{
    // Mixes in the same fields that equality compares, so equal stamps hash alike.
    return qHashMulti(seed, stamp.exists, stamp.device, stamp.inode, stamp.size, stamp.mtimeSec, stamp.mtimeNsec);
}
