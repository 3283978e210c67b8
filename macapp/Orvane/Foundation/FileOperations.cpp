#include "Foundation/FileOperations.h"

#include "Foundation/Errors.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

std::optional<QString> sha256HexOfFile(const QString &path)
{
    if (!QFileInfo(path).isFile())
        return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const qint64 size = file.size();
    if (size > 0) {
        if (uchar *mapped = file.map(0, size)) {
            const QByteArray digest = QCryptographicHash::hash(
                QByteArrayView(reinterpret_cast<const char *>(mapped), size), QCryptographicHash::Sha256);
            file.unmap(mapped);
            return QString::fromLatin1(digest.toHex());
        }
    }
    // Files that cannot be mapped (empty, or on a file system without
    // mapping) are read in pieces.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file) || file.error() != QFileDevice::NoError)
        return std::nullopt;
    return QString::fromLatin1(hash.result().toHex());
}

void replaceFileAtomically(const QString &source, const QString &destination)
{
    QFile input(source);
    if (!input.open(QIODevice::ReadOnly))
        throw FileSystemError(QStringLiteral("open"), source, input.errorString());
    QSaveFile output(destination);
    if (!output.open(QIODevice::WriteOnly))
        throw FileSystemError(QStringLiteral("create"), destination, output.errorString());
    constexpr qint64 kChunkBytes = 1 << 20;
    while (!input.atEnd()) {
        const QByteArray chunk = input.read(kChunkBytes);
        if (chunk.isEmpty() && input.error() != QFileDevice::NoError) {
            output.cancelWriting();
            throw FileSystemError(QStringLiteral("read"), source, input.errorString());
        }
        if (output.write(chunk) != chunk.size()) {
            const QString reason = output.errorString();
            output.cancelWriting();
            throw FileSystemError(QStringLiteral("write"), destination, reason);
        }
    }
    if (!output.commit())
        throw FileSystemError(QStringLiteral("replace"), destination, output.errorString());
}

void writeFileAtomically(const QString &destination, const QByteArray &bytes)
{
    QSaveFile output(destination);
    if (!output.open(QIODevice::WriteOnly))
        throw FileSystemError(QStringLiteral("create"), destination, output.errorString());
    if (output.write(bytes) != bytes.size()) {
        const QString reason = output.errorString();
        output.cancelWriting();
        throw FileSystemError(QStringLiteral("write"), destination, reason);
    }
    if (!output.commit())
        throw FileSystemError(QStringLiteral("replace"), destination, output.errorString());
}
