/*
 * Carries one download attempt from request to accepted installer, looping by hand over redirects.
 * The reply's handlers write body bytes straight into the partial file and only set flags; once
 * the reply has finished, the loop reads those flags in a fixed order and picks the exception, the
 * next redirect or success. Progress that can be continued is saved with the address and validator
 * in use, so a later call can ask for the remaining range. A complete body is first moved to its
 * final name, then checked for size, header and signature there, and removed if a check rejects
 * it.
 */
#include "Setup/InstallerDownloaderTransfer.h"

#include "Foundation/BackgroundWork.h"
#include "Foundation/FileOperations.h"
#include "Foundation/FileOperations.h"
#include "Setup/AuthenticodeVerifier.h"
#include "Setup/InstallerDownloaderProgress.h"
#include "Setup/InstallerFile.h"
#include "Setup/PEVersionReader.h"

#include <QCoro/QCoroNetworkReply>
#include <QCoro/QCoroSignal>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace {

using DownloadTransfer::removeQuietly;

// A file must be larger than this: exactly 1,000,000 bytes is still refused, 1,000,001 goes on to
// the header check.
constexpr qint64 kMinimumInstallerBytes = 1'000'000;
const char kUserAgent[] = "Orvane/0.1 (Linux)";

// The bytes received so far, in a resumable stage that outlives a failed
// attempt. The reply's handlers must not throw, so each step answers 0 or
// the errno of the call that failed.
class PartialDownloadFile {
public:
    // Opens the file for writing after its first keepBytes bytes, cutting
    // anything beyond them; 0 starts it afresh.
    PartialDownloadFile(const QString &path, qint64 keepBytes) : m_file(StagedFile::Resumable{path, keepBytes}) {}

    // Adds a chunk at the end of what is kept. The caller counts the bytes as received only on 0,
    // so the saved byte count does not run ahead of successful writes.
    int append(const QByteArray &bytes) noexcept
    {
        return attempt([&bytes](StagedFile &file) { file.write(bytes); });
    }
    // Drops the bytes kept for a resume, because a full answer begins again at byte 0 and would
    // otherwise be appended after them.
    int restart() noexcept
    {
        return attempt([](StagedFile &file) { file.truncate(0); });
    }

    // Puts the complete file in place once it is on the disk; throws.
    void moveTo(const QString &destination) { m_file.commitAs(destination); }

private:
    // Turns whatever the step throws into an errno, since an exception must not pass through a Qt
    // signal handler.
    template <typename Step>
    int attempt(Step step) noexcept
    {
        try {
            step(m_file);
            return 0;
        } catch (const FileSystemError &error) {
            // An error whose code is 0 becomes EIO, because 0 would read as success to the caller.
            return error.code() != 0 ? error.code() : EIO;
        } catch (...) {
            return EIO;
        }
    }

    // Held open for the whole attempt, across redirects, until moveTo commits it under the final
    // name.
    StagedFile m_file;
};

// Prefers the name in Content-Disposition, then the last path segment of the address that
// answered: "/files/setup.exe" gives "setup.exe", while "/files/" ends in an empty segment and
// gives the fallback name. The result is still raw server input; finishedFileDestination cleans
// it.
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

// Other 3xx codes, such as 304, are not followed and end as HTTP errors in performDownload.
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
    // A total of "*" is legal and means unknown; it becomes -1 so that the caller falls back on
    // Content-Length.
    return std::make_pair(start, totalOk ? total : qint64(-1));
}

// Reports rejection by throwing; a verifier given in the options replaces the built-in signature
// check altogether.
void verifyWith(const DownloadOptions &options, const QString &path)
{
    if (options.verifyInstaller)
        options.verifyInstaller(path);
    else
        AuthenticodeVerifier::verifyHaltechInstaller(path);
}

// Where a finished transfer goes: the server's name for it, made safe.
std::pair<QString, QString> finishedFileDestination(const QString &suggested, const DownloadAttemptPaths &paths)
{
    QString name = InstallerDownloader::sanitizeFilename(suggested);
    // The transfer's own files share the folder: a server-given name equal to
    // one of them would remove the download before its move, or with the
    // resume data after it.
    if (name == InstallerDownloader::kPartialFileName || name == InstallerDownloader::kResumeDataFileName)
        name = InstallerDownloader::kFallbackFilename;
    return {QDir(paths.downloadsDirectory).filePath(name), name};
}

// Checks a finished transfer that was moved into place under its own name.
QCoro::Task<DownloadedInstaller> acceptFinishedFile(QString destination, QString name, DownloadAttemptPaths paths,
                                                    DownloadOptions options)
{
    // From here a file that cannot be examined stays where it is: only a
    // file that was read and found wanting is removed.
    if (InstallerFiles::sizeAttribute(destination) <= static_cast<std::uint64_t>(kMinimumInstallerBytes)) {
        removeQuietly(destination);
        removeQuietly(paths.resumeDataFile);
        throw InstallerDownloaderError::emptyDownload();
    }
    // Starts zeroed and is compared only when both bytes were read, so a short read counts as a
    // wrong header.
    char head[2] = {};
    std::size_t headBytes = 0;
    {
        InstallerReadFile file(destination);
        headBytes = file.read(0, head, sizeof head);
    }
    if (headBytes != sizeof head || std::memcmp(head, "MZ", sizeof head) != 0) {
        removeQuietly(destination);
        removeQuietly(paths.resumeDataFile);
        throw InstallerDownloaderError::invalidInstallerFile();
    }
    // Signature checks read the whole file: off the event loop.
    // The work is a named object: gcc 12 destroys temporaries of a co_await
    // full-expression twice.
    auto check = [options, destination]() -> QString {
        // Exceptions are turned into text inside the background work, so the code after the await
        // can delete the files before it throws.
        try {
            verifyWith(options, destination);
            return {};
        } catch (const OrvaneError &error) {
            // An empty message is replaced so that a failure carries some text for the user.
            return error.userMessage().isEmpty() ? QStringLiteral("unknown error") : error.userMessage();
        } catch (const std::exception &error) {
            return QString::fromUtf8(error.what());
        }
    };
    auto checking = runInBackground<QString>(std::move(check));
    const QString failure = co_await std::move(checking);
    // Null means the check passed. The test is isNull and not isEmpty because an exception with an
    // empty what() yields an empty but non-null string, which must still count as a failure.
    if (!failure.isNull()) {
        removeQuietly(destination);
        removeQuietly(paths.resumeDataFile);
        throw InstallerDownloaderError::signatureInvalid(failure);
    }
    // The transfer is over, so its resume data must not lead the next call to continue it.
    removeQuietly(paths.resumeDataFile);
    co_return DownloadedInstaller{destination, name};
}

} // namespace

void DownloadTransfer::removeQuietly(const QString &path)
{
    QFile::remove(path);
}

// The parameters are taken by value because the coroutine outlives the caller's expression: its
// frame needs its own copies across each await.
QCoro::Task<DownloadedInstaller> DownloadTransfer::performDownload(QUrl url, DownloadAttemptPaths paths,
                                                                   std::optional<DownloadResumeData> resume,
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
        // Takes the smaller count, since neither alone is enough. With 5000 bytes recorded and
        // 4096 on disk the request starts at 4096; with 8000 on disk it starts at 5000 and the
        // surplus is cut. A missing partial file leaves the offset at 0.
        if (partialInfo.isFile())
            offset = std::min(partialInfo.size(), resume->bytesReceived);
    }

    // The folder must exist before the partial file is opened in it.
    createDirectories(paths.downloadsDirectory);
    PartialDownloadFile partial(paths.partialFile, offset);

    QNetworkAccessManager manager;
    // Redirects are followed by the loop below, so that each new address passes the domain rule
    // before a request goes out to it.
    manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    manager.setTransferTimeout(options.requestTimeoutMs);
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    if (!options.additionalCaCertificates.isEmpty()) {
        // The extra certificates are added to the default authorities, not put in their place.
        auto authorities = ssl.caCertificates();
        authorities += options.additionalCaCertificates;
        ssl.setCaCertificates(authorities);
    }

    DownloadProgressMeter meter(std::move(onProgress));
    QElapsedTimer resourceClock;
    // Started once, outside the loop, so all redirects share a single time budget.
    resourceClock.start();
    int redirects = 0;

    for (;;) {
        QNetworkRequest request(current);
        request.setSslConfiguration(ssl);
        request.setRawHeader("User-Agent", kUserAgent);
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::PreferNetwork);
        request.setTransferTimeout(options.requestTimeoutMs);
        if (offset > 0) {
            // An offset of 4096 sends "bytes=4096-", meaning everything from there on. With
            // If-Range, a server whose file has changed answers 200 with the whole file instead of
            // a range that would not fit the saved bytes.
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

        // Runs its work once per reply, whichever signal comes first. An answer outside 2xx
        // returns before the partial file or validator is touched, so a redirect keeps both for
        // the next request.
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
                // With offset 4096, "bytes 4096-9999/10000" gives 10000. If the total is unknown,
                // a Content-Length of 5904 covers only the rest, so 4096 is added and the result
                // is again 10000.
                expected = range->second > 0 ? range->second : (length.isValid() ? base + length.toLongLong() : -1);
            } else {
                // A full answer where a range was asked: start the file again.
                base = 0;
                expected = length.isValid() ? length.toLongLong() : -1;
                if (const int error = partial.restart()) {
                    writeError = error;
                    bodyWanted = false;
                    reply->abort();
                }
            }
        };
        auto onData = [&] {
            // Body bytes may be handled before metaDataChanged was, and the write position depends
            // on the headers, so they are settled first.
            onHeaders();
            // Reads even when the body is unwanted, which drains the text of redirects and error
            // pages without storing it.
            const QByteArray chunk = reply->readAll();
            if (!bodyWanted || chunk.isEmpty())
                return;
            if (const int error = partial.append(chunk)) {
                writeError = error;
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
        // The flag is set before abort, which may finish the reply at once; it tells this timeout
        // apart from other aborts.
        QObject::connect(&resourceTimer, &QTimer::timeout, reply.get(), [&] {
            resourceTimedOut = true;
            reply->abort();
        });
        // Only what remains of the budget is given: with 60,000 ms allowed and 1,500 ms spent on a
        // redirect, this timer gets 58,500. An overspent budget is clamped to 0 and fires at the
        // next event loop turn.
        resourceTimer.start(static_cast<int>(
            std::clamp<qint64>(options.resourceTimeoutMs - resourceClock.elapsed(), 0, std::numeric_limits<int>::max())));

        QPointer<QNetworkReply> guard(reply.get());
        // The queued call lets abort run from the reply's event loop instead of inside the
        // cancelling call, and the guarded pointer turns null if the reply is destroyed first.
        auto registration = cancel.onCancel([guard] {
            if (guard)
                QMetaObject::invokeMethod(guard.data(), &QNetworkReply::abort, Qt::QueuedConnection);
        });

        if (!reply->isFinished())
            co_await qCoro(reply.get(), &QNetworkReply::finished);
        registration.reset();
        resourceTimer.stop();
        // Picks up bytes still buffered, and evaluates the headers of a reply that finished
        // without either signal.
        onData();
        // The handlers refer to locals of this loop pass, so they are cut off before those go out
        // of scope.
        QObject::disconnect(reply.get(), nullptr, nullptr, nullptr);

        const qint64 have = base + received;
        // Writes nothing when the server offers no ranges or no bytes arrived, which leaves
        // earlier resume data in place. It names the address reached after redirects, so a resumed
        // call starts there.
        auto saveResumeData = [&] {
            if (resumable && have > 0) {
                DownloadResumeFile::tryWriteAtomically(paths.resumeDataFile,
                                                       DownloadResumeData{have, current, validator}.serialize());
            }
        };

        // The attempt's own reasons for aborting are tested before reply->error(), which after
        // abort() only says that the operation was canceled. Cancellation comes first and wins
        // over the others.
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
            // Location may be relative, so it is resolved against the address that sent it before
            // the domain rule is applied.
            const QUrl next = current.resolved(QUrl::fromEncoded(location));
            if (!InstallerDownloader::isAllowedDownloadURL(next, options.allowedDomains))
                throw InstallerDownloaderError::disallowedRedirect(next.toString(QUrl::FullyEncoded));
            // With maxRedirects at 5, the fifth redirect is followed and the sixth throws.
            if (++redirects > options.maxRedirects)
                throw DownloadTransferError(QNetworkReply::TooManyRedirectsError,
                                            QStringLiteral("The download server redirected too many times."));
            current = next;
            continue;
        }
        // Status 0 means that no HTTP answer came and is left to the network error below. Real
        // HTTP errors are handled here first because Qt also reports them through error(). Both
        // files go, so a 416 for a stale offset cannot repeat on the next call.
        if (status != 0 && (status < 200 || status > 299)) {
            removeQuietly(paths.resumeDataFile);
            removeQuietly(paths.partialFile);
            throw InstallerDownloaderError::httpError(status);
        }
        if (reply->error() != QNetworkReply::NoError) {
            saveResumeData();
            throw DownloadTransferError(reply->error(), reply->errorString());
        }
        // Checked only when a length is known; otherwise the end of the reply is taken as the end
        // of the file.
        if (expected > 0 && have < expected) {
            // The connection closed early without an error from the network
            // layer: keep what arrived for the next call.
            saveResumeData();
            throw DownloadTransferError(QNetworkReply::RemoteHostClosedError,
                                        QStringLiteral("The download ended before the whole file arrived."));
        }
        createDirectories(paths.downloadsDirectory);
        const auto [destination, name] = finishedFileDestination(suggestedFilename(*reply), paths);
        partial.moveTo(destination);
        DownloadedInstaller accepted = co_await acceptFinishedFile(destination, name, paths, options);
        co_return accepted;
    }
}
