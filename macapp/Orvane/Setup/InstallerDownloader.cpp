/*
 * Runs one download call as up to two transfer attempts around the resume file. With usable saved
 * data it first tries to continue; if that fails without leaving something better to continue
 * from, it starts again from zero within the same call. The saved bytes stay in memory throughout,
 * so that a cancelled or failed call can put them back. The rest builds the error messages, finds
 * an installer that is already in the folder, and holds the file-name and header checks.
 */
#include "Setup/InstallerDownloader.h"

#include "Foundation/AppSettings.h"
#include "Setup/InstallerDownloaderResumeData.h"
#include "Setup/InstallerDownloaderTransfer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace {

using DownloadTransfer::removeQuietly;

// The comparison is strict, so a file of exactly 100,000,000 bytes does not count as cached.
constexpr qint64 kMinimumCachedInstallerBytes = 100'000'000;

bool resumeFileExists(const DownloadAttemptPaths &paths)
{
    return QFileInfo::exists(paths.resumeDataFile);
}

} // namespace

InstallerDownloaderError::InstallerDownloaderError(Kind kind, int status, QString message, QString cause)
    : OrvaneError(kDomain, static_cast<int>(kind) + 1, std::move(message), std::move(cause)),
      m_kind(kind),
      m_status(status)
{
}

InstallerDownloaderError InstallerDownloaderError::httpError(int status)
{
    return {Kind::httpError, status,
            QStringLiteral("Haltech download server returned HTTP %1. Please try again later.").arg(status)};
}

InstallerDownloaderError InstallerDownloaderError::disallowedRedirect(const QString &address)
{
    return {Kind::disallowedRedirect, 0,
            QStringLiteral("Blocked an unexpected download redirect (%1). Only HTTPS downloads from Haltech or its "
                           "CDN are allowed.")
                .arg(address)};
}

InstallerDownloaderError InstallerDownloaderError::signatureInvalid(const QString &reason)
{
    return {Kind::signatureInvalid, 0,
            QStringLiteral("The downloaded Haltech installer failed digital signature verification: ") + reason};
}

InstallerDownloaderError InstallerDownloaderError::emptyDownload()
{
    return {Kind::emptyDownload, 0, QStringLiteral("Downloaded installer file was empty or incomplete.")};
}

InstallerDownloaderError InstallerDownloaderError::invalidInstallerFile()
{
    return {Kind::invalidInstallerFile, 0,
            QStringLiteral("Downloaded file does not look like a Windows installer executable.")};
}

InstallerDownloaderError InstallerDownloaderError::downloadAddressNotConfigured()
{
    // The configuration is read once at start, so a changed setting needs a new start.
    return {Kind::downloadAddressNotConfigured, 0,
            QStringLiteral("The Haltech download address is not configured. Set %1 and %2 in Orvane's settings "
                           "file, then start Orvane again.")
                .arg(AppSettingsKeys::kHaltechDownloadHost, AppSettingsKeys::kDownloadAllowedDomains)};
}

DownloadTransferError::DownloadTransferError(QNetworkReply::NetworkError error, const QString &description)
    : OrvaneError(kDomain, static_cast<int>(error), description), m_error(error)
{
}

QCoro::Task<DownloadedInstaller> InstallerDownloader::download(QUrl from, QString into,
                                                               std::function<void(DownloadProgress)> onProgress,
                                                               CancellationToken cancel, DownloadOptions options)
{
    if (!isAllowedDownloadURL(from, options.allowedDomains))
        throw InstallerDownloaderError::disallowedRedirect(from.toString(QUrl::FullyEncoded));

    const DownloadAttemptPaths paths{into, QDir(into).filePath(kResumeDataFileName),
                                     QDir(into).filePath(kPartialFileName)};
    // The raw bytes are kept next to the parsed form, because a later restore writes back exactly
    // what was read.
    const QByteArray saved = DownloadResumeFile::read(paths.resumeDataFile);
    const std::optional<DownloadResumeData> resume =
        saved.isEmpty() ? std::nullopt : DownloadResumeData::parse(saved);

    // Each attempt is a named task: gcc 12 destroys temporaries of a co_await
    // full-expression twice.
    if (!resume) {
        // Bytes that do not parse cannot be continued from, so the file goes before the fresh
        // attempt starts.
        if (!saved.isEmpty())
            removeQuietly(paths.resumeDataFile);
        auto attempt = DownloadTransfer::performDownload(from, paths, std::nullopt, onProgress, cancel, options);
        DownloadedInstaller installer = co_await std::move(attempt);
        co_return installer;
    }

    // Removed before the attempt so that a resume file found afterwards must be one written since,
    // and not the old one. The checks below depend on this.
    removeQuietly(paths.resumeDataFile);
    std::exception_ptr resumedFailure;
    try {
        auto attempt = DownloadTransfer::performDownload(from, paths, resume, onProgress, cancel, options);
        DownloadedInstaller installer = co_await std::move(attempt);
        co_return installer;
    } catch (const CancelledError &) {
        // A newer resume file wins; the old bytes return only if the cancelled attempt left none.
        if (!resumeFileExists(paths))
            DownloadResumeFile::tryWriteAtomically(paths.resumeDataFile, saved);
        throw;
    } catch (...) {
        // co_await is not allowed inside a catch handler, so the failure is stored and the second
        // attempt runs after the block.
        resumedFailure = std::current_exception();
    }

    // New resume data together with an ordinary failure, such as a lost connection, ends the call,
    // and the next call can continue from there. A rejection such as HTTP 416, or a failure that
    // left no resume data, falls through to a download from zero.
    if (resumeFileExists(paths) && !isResumeRejectionError(resumedFailure))
        std::rethrow_exception(resumedFailure);
    removeQuietly(paths.resumeDataFile);
    try {
        auto attempt = DownloadTransfer::performDownload(from, paths, std::nullopt, onProgress, cancel, options);
        DownloadedInstaller installer = co_await std::move(attempt);
        co_return installer;
    } catch (...) {
        // Cancellation lands here too. The write back reports failure by its result and does not
        // throw, so the caller receives the attempt's own error.
        if (!resumeFileExists(paths))
            DownloadResumeFile::tryWriteAtomically(paths.resumeDataFile, saved);
        throw;
    }
}

// Returns the newest file that passes the name, type, size and header checks. The header comes
// last because it is the only check that opens the file.
std::optional<DownloadedInstaller> InstallerDownloader::findCachedInstaller(const QString &downloadsDirectory)
{
    const QDir dir(downloadsDirectory);
    if (!dir.exists())
        return std::nullopt;
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    QFileInfoList candidates;
    for (const QFileInfo &entry : entries) {
        if (!isExpectedInstallerFilename(entry.fileName()))
            continue;
        // QFileInfo::isFile follows links and is true for a link to a regular file, so links need
        // their own test.
        if (entry.isSymLink() || !entry.isFile())
            continue;
        if (entry.size() <= kMinimumCachedInstallerBytes)
            continue;
        if (!hasMZHeader(entry.absoluteFilePath()))
            continue;
        candidates.append(entry);
    }
    // Newest first, with unreadable times at the end. Two invalid times compare as equal in both
    // directions, which keeps this a strict weak ordering as the sort requires; ties stay in
    // listing order.
    std::stable_sort(candidates.begin(), candidates.end(), [](const QFileInfo &a, const QFileInfo &b) {
        const QDateTime left = a.lastModified();
        const QDateTime right = b.lastModified();
        if (!right.isValid())
            return left.isValid();
        if (!left.isValid())
            return false;
        return left > right;
    });
    if (candidates.isEmpty())
        return std::nullopt;
    return DownloadedInstaller{candidates.first().absoluteFilePath(), candidates.first().fileName()};
}

bool InstallerDownloader::isExpectedInstallerFilename(const QString &name)
{
    const QString lower = name.toLower();
    if (!lower.endsWith(QStringLiteral(".exe")))
        return false;
    return lower.startsWith(QStringLiteral("nexusinstallpackage")) || lower.startsWith(QStringLiteral("haltech")) ||
           lower.startsWith(QStringLiteral("nsp"));
}

// Reduces a suggested name to its last path component, so that it cannot point into another
// folder: "C:\temp\setup.exe" and "temp/setup.exe/" both give "setup.exe".
QString InstallerDownloader::sanitizeFilename(const QString &suggested)
{
    QString name = suggested.trimmed();
    if (name.isEmpty())
        return kFallbackFilename;
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // A name of slashes alone has no last component; it becomes a single slash, which the final
    // check replaces with the fallback.
    if (name.count(QLatin1Char('/')) == name.size()) {
        name = QStringLiteral("/");
    } else {
        while (name.endsWith(QLatin1Char('/')))
            name.chop(1);
        name = name.section(QLatin1Char('/'), -1);
    }
    QString cleaned;
    cleaned.reserve(name.size());
    for (const QChar c : std::as_const(name)) {
        if (c.unicode() < 32 || c.unicode() == 127)
            continue;
        cleaned.append(c);
    }
    // Tested after the control characters are gone, since removing them can produce a special
    // name: two dots with a tab between them become "..".
    if (cleaned.isEmpty() || cleaned == QStringLiteral(".") || cleaned == QStringLiteral("..") ||
        cleaned == QStringLiteral("/"))
        return kFallbackFilename;
    return cleaned;
}

bool InstallerDownloader::hasMZHeader(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // A file shorter than two bytes yields a shorter array and so compares unequal.
    return file.read(2) == QByteArrayLiteral("MZ");
}

// Tells whether the server refused the request itself, in which case continuing is pointless and a
// fresh start is worthwhile. An exception_ptr can only be examined by rethrowing it.
bool InstallerDownloader::isResumeRejectionError(const std::exception_ptr &error)
{
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const InstallerDownloaderError &e) {
        if (e.kind() != InstallerDownloaderError::Kind::httpError)
            return false;
        switch (e.httpStatus()) {
        case 400: case 403: case 404: case 410: case 412: case 416:
            return true;
        // Other statuses, such as 500 or 503, say nothing against the saved data, so they do not
        // count as a rejection.
        default:
            return false;
        }
    } catch (...) {
        return false;
    }
}
