#pragma once
// File operations the whole host shares: paths, private folders, and writes
// that never leave a half-written or missing file behind. Digests of files are
// in FileDigest.h.

#include "Foundation/Errors.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

#include <sys/types.h>

// The whole file as strict UTF-8; none when it cannot be opened or read or
// is not valid UTF-8.
std::optional<QString> readUtf8File(const QString &path);

// <folder>/<relative>, without any cleaning.
QString joinPath(const QString &folder, const QString &relative);

// A fresh folder only this user can enter (mode 0700), with a name no one
// can predict, inside `parent`. Throws FileSystemError.
QString makePrivateDirectory(const QString &parent, const QString &namePrefix);

// A new version of a file, written beside it and put in its place by
// commit(); dropped when destroyed uncommitted. This is the one way the host
// replaces a file whole: every write is checked, and commit() flushes the
// file to the disk and closes it, checking both, before it renames, so a
// full disk or a failing device leaves the old file as it was and throws.
// A write that failed once is never committed. Putting it in place replaces
// whatever stands at the path, a symbolic link included: nothing is ever
// written through a link to the file it points to. The new file keeps the
// mode of the regular file it replaces (`newFileMode` when there is none).
// Every failure throws FileSystemError naming the destination.
//
// The new version is the hidden file ".<name>.XXXXXX" beside the target. A
// writer that dies leaves its file behind, so each new StagedFile first
// removes the abandoned ones of its target: regular files of that naming and
// of this user that no live writer holds; links and others' files stay.
//
// A resumable stage instead lies under a name of the caller's and stays when
// the object goes uncommitted, so an interrupted transfer can go on from it
// later; its destination, in the same folder, is named by commitAs().
class StagedFile {
public:
    explicit StagedFile(QString destination, mode_t newFileMode = 0644);

    struct Resumable {
        QString stagePath;
        // The bytes already there that are kept; anything beyond them is
        // cut. 0 starts the stage afresh.
        qint64 keepBytes = 0;
    };
    explicit StagedFile(const Resumable &stage);

    ~StagedFile();
    StagedFile(const StagedFile &) = delete;
    StagedFile &operator=(const StagedFile &) = delete;

    void write(const char *data, qint64 size);
    void write(const QByteArray &bytes) { write(bytes.constData(), bytes.size()); }
    // Moves the write position as lseek(2) does (SEEK_SET, SEEK_CUR,
    // SEEK_END) and answers the new one.
    qint64 seek(qint64 offset, int whence);
    qint64 position() const;
    // Cuts the file to `length` bytes and goes on writing from there.
    void truncate(qint64 length);

    void commit();
    // Puts a resumable stage in place at `destination`, which must lie in
    // the stage's folder.
    void commitAs(const QString &destination);

    const QString &destination() const { return m_destination; }

private:
    [[noreturn]] void fail(const QString &operation, int error);
    void requireOpen() const;

    QString m_destination;
    QByteArray m_temporary;
    int m_fd = -1;
    bool m_resumable = false;
    // The errno of the first failed write, which bars the commit.
    int m_failure = 0;
};

// Replaces `destination` with a copy of `source`: the copy is written beside
// the destination and renamed over it, so a failed copy leaves the old file
// in place. Throws FileSystemError.
void replaceFileAtomically(const QString &source, const QString &destination);

// The same for bytes held in memory.
void writeFileAtomically(const QString &destination, const QByteArray &bytes);

// Creates the folder with any missing parents; throws FileSystemError when it
// cannot be made (or a file stands in its place).
void createDirectories(const QString &path);
