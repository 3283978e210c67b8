#pragma once
// The downloader's resume data: what an interrupted transfer saved in
// "haltech-installer.resume" so that the next call can ask for the rest.

#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <QUrl>

#include <optional>

// The byte count under the key callers read, the address the bytes came
// from, and the validator that tells whether the server still has the same
// file.
struct DownloadResumeData {
    qint64 bytesReceived = 0;
    QUrl url;
    QString validator;

    static std::optional<DownloadResumeData> parse(const QByteArray &bytes);
    QByteArray serialize() const;
};

namespace DownloadResumeFile {

// The byte count of resume data; none for a value that is no number or that
// no signed 64-bit count can hold, whose conversion would be undefined.
std::optional<qint64> byteCount(const QJsonValue &value);

// The whole file, or empty when it cannot be read.
QByteArray read(const QString &path);
// Replaces the file whole, creating its folder; throws FileSystemError and
// leaves the old file as it was when it cannot be written.
void writeAtomically(const QString &path, const QByteArray &bytes);
// The same for the transfer's own saves, which may fail without harm: an
// older resume file still matches the bytes it names, and without one the
// next call starts afresh. Answers whether the file was written.
bool tryWriteAtomically(const QString &path, const QByteArray &bytes) noexcept;

} // namespace DownloadResumeFile
