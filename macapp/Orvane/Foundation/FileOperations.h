#pragma once
// File operations the whole host shares: paths, digests of whole files,
// private folders, and writes that never leave a half-written or missing file
// behind.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

// The whole file as strict UTF-8; none when it cannot be opened or read or
// is not valid UTF-8.
std::optional<QString> readUtf8File(const QString &path);

// <folder>/<relative>, without any cleaning.
QString joinPath(const QString &folder, const QString &relative);

// The SHA-256 digest of the bytes as 64 lower-case hexadecimal digits.
QString sha256Hex(QByteArrayView bytes);

// The SHA-256 digest of the whole file in the same form, read memory-mapped
// where the file system allows it; none when the file is missing, not a
// regular file or unreadable.
std::optional<QString> sha256HexOfFile(const QString &path);

// A fresh folder only this user can enter (mode 0700), with a name no one
// can predict, inside `parent`. Throws FileSystemError.
QString makePrivateDirectory(const QString &parent, const QString &namePrefix);

// A new version of a file, written beside it and put in its place by
// commit(); dropped when destroyed uncommitted. Putting it in place replaces
// whatever stands at the path, a symbolic link included: nothing is ever
// written through a link to the file it points to. The new file keeps the
// mode of the regular file it replaces (0644 when there is none). Every
// failure throws FileSystemError.
//
// The new version is the hidden file ".<name>.XXXXXX" beside the target. A
// writer that dies leaves its file behind, so each new StagedFile first
// removes the abandoned ones of its target: regular files of that naming and
// of this user that no live writer holds; links and others' files stay.
class StagedFile {
public:
    explicit StagedFile(QString destination);
    ~StagedFile();
    StagedFile(const StagedFile &) = delete;
    StagedFile &operator=(const StagedFile &) = delete;

    void write(const char *data, qint64 size);
    void write(const QByteArray &bytes) { write(bytes.constData(), bytes.size()); }
    void commit();
    const QString &destination() const { return m_destination; }

private:
    QString m_destination;
    QByteArray m_temporary;
    int m_fd = -1;
};

// Replaces `destination` with a copy of `source`: the copy is written beside
// the destination and renamed over it, so a failed copy leaves the old file
// in place. Throws FileSystemError.
void replaceFileAtomically(const QString &source, const QString &destination);

// The same for bytes held in memory.
void writeFileAtomically(const QString &destination, const QByteArray &bytes);
