#include "Setup/InstallerDownloader.h"

#include "Foundation/NumberFormatting.h"

#include "Setup/AuthenticodeVerifier.h"
#include "Foundation/BackgroundWork.h"
#include "Setup/InstallerFile.h"
#include "Setup/PEVersionReader.h"

#include <QCoro/QCoroNetworkReply>
#include <QCoro/QCoroSignal>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPointer>
#include <QSaveFile>
#include <QSettings>
#include <QSslConfiguration>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>

namespace {

constexpr qint64 kMinimumInstallerBytes = 1'000'000;
constexpr qint64 kMinimumCachedInstallerBytes = 100'000'000;
constexpr double kProgressIntervalSeconds = 0.25;
constexpr double kRateSampleSeconds = 0.4;
constexpr double kRateWeight = 0.3;
const char kUserAgent[] = "Orvane/0.1 (macOS)";
const QString kResumeBytesKey = QStringLiteral("NSURLSessionResumeBytesReceived");
const QString kResumeUrlKey = QStringLiteral("url");
const QString kResumeValidatorKey = QStringLiteral("validator");
const QString kAllowedDomainsSetting = QStringLiteral("Orvane.downloadAllowedDomains");

// The maker's web domain and the two content-delivery domains its files are
// served from. Like the endpoint's host they are settings; the defaults never
// resolve, so nothing is fetched until the real ones are configured.
const QStringList kDefaultAllowedDomains = {
    QStringLiteral("haltech.invalid"),
    QStringLiteral("haltech-cdn.invalid"),
    QStringLiteral("haltech-files.invalid"),
};

void removeQuietly(const QString &path)
{
    QFile::remove(path);
}

// The byte count of resume data; none for a value that no signed 64-bit
// count can hold, whose conversion would be undefined.
std::optional<qint64> resumeByteCount(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double count = value.toDouble();
    if (!(count > -9.2e18 && count < 9.2e18))
        return std::nullopt;
    return static_cast<qint64>(count);
}

// Resume data is ours: the byte count under the key callers read, the
// address the bytes came from, and the validator that tells whether the
// server still has the same file.
struct ResumeData {
    qint64 bytesReceived = 0;
    QUrl url;
    QString validator;

    static std::optional<ResumeData> parse(const QByteArray &bytes)
    {
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
        if (error.error != QJsonParseError::NoError || !document.isObject())
            return std::nullopt;
        const QJsonObject object = document.object();
        const std::optional<qint64> count = resumeByteCount(object.value(kResumeBytesKey));
        const QJsonValue url = object.value(kResumeUrlKey);
        if (!count || !url.isString())
            return std::nullopt;
        ResumeData data;
        data.bytesReceived = *count;
        data.url = QUrl(url.toString());
        data.validator = object.value(kResumeValidatorKey).toString();
        return data;
    }

    QByteArray serialize() const
    {
        QJsonObject object;
        object.insert(kResumeBytesKey, static_cast<double>(bytesReceived));
        object.insert(kResumeUrlKey, url.toString(QUrl::FullyEncoded));
        object.insert(kResumeValidatorKey, validator);
        return QJsonDocument(object).toJson(QJsonDocument::Compact);
    }
};

void writeResumeFileAtomically(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write(bytes);
    file.commit();
}

QByteArray readWhole(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

QString formatBytes(qint64 bytes)
{
    // Decimal file style, megabytes and gigabytes only.
    const double value = static_cast<double>(std::max<qint64>(bytes, 0));
    if (value >= 1e9)
        return QString::number(value / 1e9, 'f', 2) + QStringLiteral(" GB");
    const double megabytes = value / 1e6;
    return QString::number(megabytes, 'f', megabytes >= 100 || megabytes == 0 ? 0 : 1) + QStringLiteral(" MB");
}

double roundHalfAway(double value)
{
    return std::round(value);
}

// Progress bookkeeping of one attempt: rate samples and the report throttle,
// on a monotonic clock so a changed wall clock cannot distort either.
class ProgressMeter {
public:
    explicit ProgressMeter(std::function<void(DownloadProgress)> onProgress) : m_onProgress(std::move(onProgress))
    {
        m_clock.start();
    }

    void update(qint64 written, qint64 expected)
    {
        const double now = static_cast<double>(m_clock.nsecsElapsed()) / 1e9 + 1.0;
        if (m_lastSampleTime == 0) {
            m_lastSampleTime = now;
            m_lastSampleBytes = written;
        } else if (now - m_lastSampleTime >= kRateSampleSeconds) {
            const double delta = static_cast<double>(std::max<qint64>(written - m_lastSampleBytes, 0));
            const double rate = delta / (now - m_lastSampleTime);
            if (m_smoothed)
                m_smoothed = kRateWeight * rate + (1 - kRateWeight) * *m_smoothed;
            else if (rate > 0)
                m_smoothed = rate;
            m_lastSampleTime = now;
            m_lastSampleBytes = written;
        }
        if (now - m_lastReportedTime >= kProgressIntervalSeconds || written == expected) {
            m_lastReportedTime = now;
            if (m_onProgress)
                m_onProgress(DownloadProgress{written, expected, m_smoothed});
        }
    }

private:
    std::function<void(DownloadProgress)> m_onProgress;
    QElapsedTimer m_clock;
    double m_lastReportedTime = 0;
    double m_lastSampleTime = 0;
    qint64 m_lastSampleBytes = 0;
    std::optional<double> m_smoothed;
};

struct AttemptPaths {
    QString downloadsDirectory;
    QString resumeDataFile;
    QString partialFile;
};

QString suggestedFilename(const QNetworkReply &reply)
{
    const QByteArray disposition = reply.rawHeader("Content-Disposition");
    if (!disposition.isEmpty()) {
        if (auto name = PEVersionReader::parseContentDispositionFilename(QString::fromUtf8(disposition)))
            return *name;
    }
    const QString last = reply.url().path().section(QLatin1Char('/'), -1);
    return last.isEmpty() ? InstallerDownloader::kFallbackFilename : last;
}

bool isRedirectStatus(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "bytes START-END/TOTAL" of a 206 answer.
std::optional<std::pair<qint64, qint64>> parseContentRange(const QByteArray &header)
{
    const QString text = QString::fromLatin1(header).trimmed();
    if (!text.startsWith(QStringLiteral("bytes ")))
        return std::nullopt;
    const QString range = text.mid(6);
    const qsizetype dash = range.indexOf(QLatin1Char('-'));
    const qsizetype slash = range.indexOf(QLatin1Char('/'));
    if (dash <= 0 || slash <= dash)
        return std::nullopt;
    bool startOk = false;
    const qint64 start = range.left(dash).toLongLong(&startOk);
    bool totalOk = false;
    const qint64 total = range.mid(slash + 1).toLongLong(&totalOk);
    if (!startOk)
        return std::nullopt;
    return std::make_pair(start, totalOk ? total : qint64(-1));
}

void verifyWith(const DownloadOptions &options, const QString &path)
{
    if (options.verifyInstaller)
        options.verifyInstaller(path);
    else
        AuthenticodeVerifier::verifyHaltechInstaller(path);
}

// Checks a finished transfer and moves it into place under its own name.
QCoro::Task<DownloadedInstaller> acceptFinishedFile(QString partialFile, QString suggested, AttemptPaths paths,
                                                    DownloadOptions options)
{
    QString name = InstallerDownloader::sanitizeFilename(suggested);
    // The transfer's own files share the folder: a server-given name equal to
    // one of them would remove the download before its move, or with the
    // resume data after it.
    if (name == InstallerDownloader::kPartialFileName || name == InstallerDownloader::kResumeDataFileName)
        name = InstallerDownloader::kFallbackFilename;
    if (!QDir().mkpath(paths.downloadsDirectory))
        throw FileSystemError(QStringLiteral("create the folder"), paths.downloadsDirectory, errno);
    const QString destination = QDir(paths.downloadsDirectory).filePath(name);
    removeQuietly(destination);
    {
        QFile partial(partialFile);
        if (!partial.rename(destination))
            throw FileSystemError(QStringLiteral("move the download to"), destination, errno);
    }
    const QFileInfo info(destination);
    if (!info.exists())
        throw FileSystemError(QStringLiteral("read the attributes of"), destination, errno);
    if (info.size() <= kMinimumInstallerBytes) {
        removeQuietly(destination);
        removeQuietly(paths.resumeDataFile);
        throw InstallerDownloaderError::emptyDownload();
    }
    {
        QFile file(destination);
        if (!file.open(QIODevice::ReadOnly))
            throw FileSystemError(QStringLiteral("open"), destination, errno);
        const QByteArray head = file.read(2);
        if (head.size() < 0)
            throw FileSystemError(QStringLiteral("read"), destination, errno);
        if (head != QByteArrayLiteral("MZ")) {
            file.close();
            removeQuietly(destination);
            removeQuietly(paths.resumeDataFile);
            throw InstallerDownloaderError::invalidInstallerFile();
        }
    }
    // Signature checks read the whole file: off the event loop.
    // The work is a named object: gcc 12 destroys temporaries of a co_await
    // full-expression twice.
    auto check = [options, destination]() -> QString {
        try {
            verifyWith(options, destination);
            return {};
        } catch (const OrvaneError &error) {
            return error.userMessage().isEmpty() ? QStringLiteral("unknown error") : error.userMessage();
        } catch (const std::exception &error) {
            return QString::fromUtf8(error.what());
        }
    };
    auto checking = runInBackground<QString>(std::move(check));
    const QString failure = co_await std::move(checking);
    if (!failure.isNull()) {
        removeQuietly(destination);
        removeQuietly(paths.resumeDataFile);
        throw InstallerDownloaderError::signatureInvalid(failure);
    }
    removeQuietly(paths.resumeDataFile);
    co_return DownloadedInstaller{destination, name};
}

// One transfer attempt, from the start or from resume data.
QCoro::Task<DownloadedInstaller> performDownload(QUrl url, AttemptPaths paths, std::optional<ResumeData> resume,
                                                 std::function<void(DownloadProgress)> onProgress,
                                                 CancellationToken cancel, DownloadOptions options)
{
    cancel.throwIfCancelled();
    QUrl current = url;
    qint64 offset = 0;
    QString validator;
    if (resume) {
        // Resume data is outside input like any redirect: the address it
        // names must pass the same rule.
        if (!InstallerDownloader::isAllowedDownloadURL(resume->url, options.allowedDomains))
            throw InstallerDownloaderError::disallowedRedirect(resume->url.toString(QUrl::FullyEncoded));
        current = resume->url;
        validator = resume->validator;
        const QFileInfo partialInfo(paths.partialFile);
        if (partialInfo.isFile())
            offset = std::min(partialInfo.size(), resume->bytesReceived);
    }

    if (!QDir().mkpath(paths.downloadsDirectory))
        throw FileSystemError(QStringLiteral("create the folder"), paths.downloadsDirectory, errno);
    QFile partial(paths.partialFile);
    if (!partial.open(offset > 0 ? QIODevice::ReadWrite : (QIODevice::WriteOnly | QIODevice::Truncate)))
        throw FileSystemError(QStringLiteral("write"), paths.partialFile, errno);
    if (offset > 0 && (!partial.resize(offset) || !partial.seek(offset)))
        throw FileSystemError(QStringLiteral("write"), paths.partialFile, errno);

    QNetworkAccessManager manager;
    manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    manager.setTransferTimeout(options.requestTimeoutMs);
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    if (!options.additionalCaCertificates.isEmpty()) {
        auto authorities = ssl.caCertificates();
        authorities += options.additionalCaCertificates;
        ssl.setCaCertificates(authorities);
    }

    ProgressMeter meter(std::move(onProgress));
    QElapsedTimer resourceClock;
    resourceClock.start();
    int redirects = 0;

    for (;;) {
        QNetworkRequest request(current);
        request.setSslConfiguration(ssl);
        request.setRawHeader("User-Agent", kUserAgent);
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::PreferNetwork);
        request.setTransferTimeout(options.requestTimeoutMs);
        if (offset > 0) {
            request.setRawHeader("Range", "bytes=" + QByteArray::number(offset) + "-");
            if (!validator.isEmpty())
                request.setRawHeader("If-Range", validator.toUtf8());
        }

        std::unique_ptr<QNetworkReply> reply(manager.get(request));
        int status = 0;
        bool headersSeen = false;
        bool bodyWanted = false;
        bool resumable = false;
        bool rangeMismatch = false;
        bool resourceTimedOut = false;
        qint64 base = 0;
        qint64 received = 0;
        qint64 expected = -1;
        int writeError = 0;

        auto onHeaders = [&] {
            if (headersSeen)
                return;
            headersSeen = true;
            status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            bodyWanted = status >= 200 && status <= 299;
            if (!bodyWanted)
                return;
            const QByteArray etag = reply->rawHeader("ETag");
            const QByteArray modified = reply->rawHeader("Last-Modified");
            validator = QString::fromLatin1(!etag.isEmpty() ? etag : modified);
            resumable = reply->rawHeader("Accept-Ranges").trimmed().toLower() == "bytes" || status == 206;
            const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
            if (status == 206 && offset > 0) {
                const auto range = parseContentRange(reply->rawHeader("Content-Range"));
                if (!range || range->first != offset) {
                    rangeMismatch = true;
                    bodyWanted = false;
                    reply->abort();
                    return;
                }
                base = offset;
                expected = range->second > 0 ? range->second : (length.isValid() ? base + length.toLongLong() : -1);
            } else {
                // A full answer where a range was asked: start the file again.
                base = 0;
                partial.resize(0);
                partial.seek(0);
                expected = length.isValid() ? length.toLongLong() : -1;
            }
        };
        auto onData = [&] {
            onHeaders();
            const QByteArray chunk = reply->readAll();
            if (!bodyWanted || chunk.isEmpty())
                return;
            if (partial.write(chunk) != chunk.size()) {
                writeError = errno ? errno : EIO;
                bodyWanted = false;
                reply->abort();
                return;
            }
            received += chunk.size();
            meter.update(base + received, expected > 0 ? expected : 0);
        };
        QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, reply.get(), onHeaders);
        QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(), onData);

        QTimer resourceTimer;
        resourceTimer.setSingleShot(true);
        QObject::connect(&resourceTimer, &QTimer::timeout, reply.get(), [&] {
            resourceTimedOut = true;
            reply->abort();
        });
        resourceTimer.start(static_cast<int>(
            std::clamp<qint64>(options.resourceTimeoutMs - resourceClock.elapsed(), 0, std::numeric_limits<int>::max())));

        QPointer<QNetworkReply> guard(reply.get());
        auto registration = cancel.onCancel([guard] {
            if (guard)
                QMetaObject::invokeMethod(guard.data(), &QNetworkReply::abort, Qt::QueuedConnection);
        });

        if (!reply->isFinished())
            co_await qCoro(reply.get(), &QNetworkReply::finished);
        registration.reset();
        resourceTimer.stop();
        onData();
        QObject::disconnect(reply.get(), nullptr, nullptr, nullptr);

        const qint64 have = base + received;
        auto saveResumeData = [&] {
            if (resumable && have > 0) {
                partial.flush();
                writeResumeFileAtomically(paths.resumeDataFile, ResumeData{have, current, validator}.serialize());
            }
        };

        if (cancel.isCancelled()) {
            saveResumeData();
            throw CancelledError();
        }
        if (writeError != 0)
            throw FileSystemError(QStringLiteral("write"), paths.partialFile, writeError);
        if (rangeMismatch) {
            // The server answered another range than asked: the saved bytes
            // cannot be joined to it.
            removeQuietly(paths.resumeDataFile);
            throw InstallerDownloaderError::httpError(416);
        }
        if (resourceTimedOut) {
            saveResumeData();
            throw DownloadTransferError(QNetworkReply::TimeoutError,
                                        QStringLiteral("The download took longer than allowed."));
        }
        if (isRedirectStatus(status)) {
            const QByteArray location = reply->rawHeader("Location");
            if (location.isEmpty())
                throw InstallerDownloaderError::disallowedRedirect(QStringLiteral("(missing URL)"));
            const QUrl next = current.resolved(QUrl::fromEncoded(location));
            if (!InstallerDownloader::isAllowedDownloadURL(next, options.allowedDomains))
                throw InstallerDownloaderError::disallowedRedirect(next.toString(QUrl::FullyEncoded));
            if (++redirects > options.maxRedirects)
                throw DownloadTransferError(QNetworkReply::TooManyRedirectsError,
                                            QStringLiteral("The download server redirected too many times."));
            current = next;
            continue;
        }
        if (status != 0 && (status < 200 || status > 299)) {
            removeQuietly(paths.resumeDataFile);
            partial.close();
            removeQuietly(paths.partialFile);
            throw InstallerDownloaderError::httpError(status);
        }
        if (reply->error() != QNetworkReply::NoError) {
            saveResumeData();
            throw DownloadTransferError(reply->error(), reply->errorString());
        }
        if (expected > 0 && have < expected) {
            // The connection closed early without an error from the network
            // layer: keep what arrived for the next call.
            saveResumeData();
            throw DownloadTransferError(QNetworkReply::RemoteHostClosedError,
                                        QStringLiteral("The download ended before the whole file arrived."));
        }
        if (!partial.flush())
            throw FileSystemError(QStringLiteral("write"), paths.partialFile, errno);
        partial.close();
        const QString suggested = suggestedFilename(*reply);
        DownloadedInstaller accepted = co_await acceptFinishedFile(paths.partialFile, suggested, paths, options);
        co_return accepted;
    }
}

bool resumeFileExists(const AttemptPaths &paths)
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

DownloadTransferError::DownloadTransferError(QNetworkReply::NetworkError error, const QString &description)
    : OrvaneError(kDomain, static_cast<int>(error), description), m_error(error)
{
}

DownloadOptions DownloadOptions::standard()
{
    DownloadOptions options;
    const QSettings settings;
    const QStringList configured = settings.value(kAllowedDomainsSetting).toStringList();
    options.allowedDomains = configured.isEmpty() ? kDefaultAllowedDomains : configured;
    for (QString &domain : options.allowedDomains)
        domain = domain.trimmed().toLower();
    return options;
}

QCoro::Task<DownloadedInstaller> InstallerDownloader::download(QUrl from, QString into,
                                                               std::function<void(DownloadProgress)> onProgress,
                                                               CancellationToken cancel, DownloadOptions options)
{
    if (!isAllowedDownloadURL(from, options.allowedDomains))
        throw InstallerDownloaderError::disallowedRedirect(from.toString(QUrl::FullyEncoded));

    const AttemptPaths paths{into, QDir(into).filePath(kResumeDataFileName), QDir(into).filePath(kPartialFileName)};
    const QByteArray saved = readWhole(paths.resumeDataFile);
    const std::optional<ResumeData> resume = saved.isEmpty() ? std::nullopt : ResumeData::parse(saved);

    if (!resume) {
        if (!saved.isEmpty())
            removeQuietly(paths.resumeDataFile);
        DownloadedInstaller installer = co_await performDownload(from, paths, std::nullopt, onProgress, cancel, options);
        co_return installer;
    }

    removeQuietly(paths.resumeDataFile);
    std::exception_ptr resumedFailure;
    try {
        DownloadedInstaller installer = co_await performDownload(from, paths, resume, onProgress, cancel, options);
        co_return installer;
    } catch (const CancelledError &) {
        if (!resumeFileExists(paths))
            writeResumeFileAtomically(paths.resumeDataFile, saved);
        throw;
    } catch (...) {
        resumedFailure = std::current_exception();
    }

    if (resumeFileExists(paths) && !isResumeRejectionError(resumedFailure))
        std::rethrow_exception(resumedFailure);
    removeQuietly(paths.resumeDataFile);
    try {
        DownloadedInstaller installer = co_await performDownload(from, paths, std::nullopt, onProgress, cancel, options);
        co_return installer;
    } catch (...) {
        if (!resumeFileExists(paths))
            writeResumeFileAtomically(paths.resumeDataFile, saved);
        throw;
    }
}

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
        if (entry.isSymLink() || !entry.isFile())
            continue;
        if (entry.size() <= kMinimumCachedInstallerBytes)
            continue;
        if (!hasMZHeader(entry.absoluteFilePath()))
            continue;
        candidates.append(entry);
    }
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

std::optional<qint64> InstallerDownloader::savedPartialDownloadBytes(const QString &downloadsDirectory)
{
    const QByteArray bytes = readWhole(QDir(downloadsDirectory).filePath(kResumeDataFileName));
    if (bytes.isEmpty())
        return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const std::optional<qint64> count = resumeByteCount(document.object().value(kResumeBytesKey));
    if (!count || *count < 1)
        return std::nullopt;
    return count;
}

bool InstallerDownloader::isAllowedDownloadURL(const QUrl &url, const QStringList &allowedDomains)
{
    if (!url.isValid() || url.scheme().toLower() != QStringLiteral("https"))
        return false;
    const QString host = url.host().toLower();
    if (host.isEmpty())
        return false;
    return std::any_of(allowedDomains.begin(), allowedDomains.end(), [&](const QString &domain) {
        const QString d = domain.toLower();
        return !d.isEmpty() && (host == d || host.endsWith(QLatin1Char('.') + d));
    });
}

bool InstallerDownloader::isAllowedDownloadURL(const QUrl &url)
{
    return isAllowedDownloadURL(url, DownloadOptions::standard().allowedDomains);
}

bool InstallerDownloader::isExpectedInstallerFilename(const QString &name)
{
    const QString lower = name.toLower();
    if (!lower.endsWith(QStringLiteral(".exe")))
        return false;
    return lower.startsWith(QStringLiteral("nexusinstallpackage")) || lower.startsWith(QStringLiteral("haltech")) ||
           lower.startsWith(QStringLiteral("nsp"));
}

QString InstallerDownloader::sanitizeFilename(const QString &suggested)
{
    QString name = suggested.trimmed();
    if (name.isEmpty())
        return kFallbackFilename;
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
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
    return file.read(2) == QByteArrayLiteral("MZ");
}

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
        default:
            return false;
        }
    } catch (...) {
        return false;
    }
}

QString DownloadProgress::formattedStatus() const
{
    QStringList parts;
    if (totalBytesExpected < 1)
        parts << QStringLiteral("Downloading ") + formatBytes(bytesWritten);
    else
        parts << formatBytes(bytesWritten) + QStringLiteral(" of ") + formatBytes(totalBytesExpected);
    if (bytesPerSecond && *bytesPerSecond >= 10'000) {
        const double megabytes = *bytesPerSecond / 1e6;
        parts << (megabytes >= 0.1 ? printfFixed(megabytes, 1) + QStringLiteral(" MB/s")
                                   : printfFixed(*bytesPerSecond / 1e3, 0) + QStringLiteral(" KB/s"));
    }
    if (bytesPerSecond && bytesWritten < totalBytesExpected && *bytesPerSecond >= 1024)
        parts << formatETA(static_cast<double>(totalBytesExpected - bytesWritten) / *bytesPerSecond);
    return parts.join(QStringLiteral(" \u00B7 "));
}

QString DownloadProgress::formatETA(double seconds)
{
    const double s = roundHalfAway(seconds);
    if (s <= 44)
        return QStringLiteral("less than 1 min left");
    const double minutes = roundHalfAway(s / 60.0);
    if (minutes <= 1)
        return QStringLiteral("about 1 min left");
    return QStringLiteral("about %1 min left").arg(static_cast<qint64>(minutes));
}
