/*
 * Stores what an interrupted transfer needs to continue as a small JSON object: the byte count,
 * the address and a validator. Reading is lenient, with a missing or damaged file becoming an
 * empty result instead of an error, while writing exists in a throwing and a non-throwing form.
 * The count goes through one shared conversion, both for resuming and for showing how much is
 * already saved.
 */
#include "Setup/InstallerDownloaderResumeData.h"

#include "Foundation/FileOperations.h"
#include "Foundation/FileOperations.h"
#include "Setup/InstallerDownloader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

const QString kResumeBytesKey = QStringLiteral("NSURLSessionResumeBytesReceived");
const QString kResumeUrlKey = QStringLiteral("url");
const QString kResumeValidatorKey = QStringLiteral("validator");

} // namespace

std::optional<DownloadResumeData> DownloadResumeData::parse(const QByteArray &bytes)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const std::optional<qint64> count = DownloadResumeFile::byteCount(object.value(kResumeBytesKey));
    const QJsonValue url = object.value(kResumeUrlKey);
    // Count and address are required. A missing validator is accepted and becomes an empty string.
    if (!count || !url.isString())
        return std::nullopt;
    DownloadResumeData data;
    data.bytesReceived = *count;
    data.url = QUrl(url.toString());
    data.validator = object.value(kResumeValidatorKey).toString();
    return data;
}

QByteArray DownloadResumeData::serialize() const
{
    QJsonObject object;
    // JSON numbers are doubles here, which hold whole byte counts exactly up to 2^53.
    object.insert(kResumeBytesKey, static_cast<double>(bytesReceived));
    object.insert(kResumeUrlKey, url.toString(QUrl::FullyEncoded));
    object.insert(kResumeValidatorKey, validator);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<qint64> DownloadResumeFile::byteCount(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double count = value.toDouble();
    // Casting a double outside the range of qint64 is undefined, so the limits lie just inside
    // 2^63, about 9.22e18. Written as a negated test it also refuses NaN. Fractions are cut off:
    // 12.9 becomes 12.
    if (!(count > -9.2e18 && count < 9.2e18))
        return std::nullopt;
    return static_cast<qint64>(count);
}

// An unreadable file and an empty one give the same empty array, which callers take as no saved
// data.
QByteArray DownloadResumeFile::read(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

void DownloadResumeFile::writeAtomically(const QString &path, const QByteArray &bytes)
{
    createDirectories(QFileInfo(path).absolutePath());
    writeFileAtomically(path, bytes);
}

// Meant for catch handlers: an exception escaping here would replace the one being handled, so a
// failed write only returns false.
bool DownloadResumeFile::tryWriteAtomically(const QString &path, const QByteArray &bytes) noexcept
{
    try {
        writeAtomically(path, bytes);
        return true;
    } catch (...) {
        return false;
    }
}

std::optional<qint64> InstallerDownloader::savedPartialDownloadBytes(const QString &downloadsDirectory)
{
    const QByteArray bytes = DownloadResumeFile::read(QDir(downloadsDirectory).filePath(kResumeDataFileName));
    if (bytes.isEmpty())
        return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const std::optional<qint64> count = DownloadResumeFile::byteCount(document.object().value(kResumeBytesKey));
    // The conversion lets zero and negative counts through; here they mean that nothing is saved,
    // so 1 is the smallest number returned.
    if (!count || *count < 1)
        return std::nullopt;
    return count;
}
