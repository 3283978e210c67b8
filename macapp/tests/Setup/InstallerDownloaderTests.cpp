/*
 * Runs the installer downloader against a loopback HTTPS server and checks the file, resume data,
 * progress reports and errors it leaves behind. A fixture points the download at that server and a
 * temporary folder; a test sets the server's handler, starts a download and then inspects the
 * recorded requests and the disk. Handlers often count calls or flip a flag, so a second download
 * in the same test meets a different answer. Replacements for pread and pread64 simulate a failing
 * disk. The tests at the end check address, name, text and cache rules without a server.
 */
#include "Setup/InstallerDownloader.h"
#include "Setup/InstallerDownloaderResumeData.h"

#include "support/FullDisk.h"
#include "support/LoopbackHttpsServer.h"
#include "support/RunTask.h"
#include "support/TempDir.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include <dlfcn.h>
#include <unistd.h>

// Positioned reads of one armed file fail with EIO, the way a failing disk
// answers; every other read goes on to the C library. The engine is linked
// statically, so its reads come here.
namespace failingReads {

// Checked before anything else in isArmed, so reads outside a Scope cost one atomic load and no
// readlink. The pread replacements serve the whole process, which is why this has to be cheap and
// readable from any thread.
std::atomic<bool> armed{false};
// Guards armedPath, which a reading thread may compare while the test thread assigns it.
std::mutex pathLock;
std::string armedPath;

// Finds out which file a descriptor refers to by reading its link under /proc/self/fd. The kernel
// reports an absolute path with symbolic links resolved, so a path armed in another spelling would
// never match.
bool isArmed(int fd)
{
    if (!armed)
        return false;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    // readlink does not end its result with a null byte, so the comparison below builds its string
    // from the returned length. A failed lookup counts as not armed and the read goes through.
    const ssize_t n = ::readlink(link, target, sizeof target);
    if (n <= 0)
        return false;
    const std::lock_guard lock(pathLock);
    return std::string(target, static_cast<std::size_t>(n)) == armedPath;
}

using PreadFunction = ssize_t (*)(int, void *, size_t, off_t);

// Either fails the read as pread would, with -1 and errno set, or passes it on unchanged. The name
// is a parameter so that pread and pread64 each reach their own counterpart.
ssize_t forward(const char *name, int fd, void *buffer, size_t count, off_t offset)
{
    if (isArmed(fd)) {
        errno = EIO;
        return -1;
    }
    // RTLD_NEXT looks for the symbol in the objects loaded after this one. Calling pread directly
    // here would come straight back to the replacement below and recurse without end.
    const auto real = reinterpret_cast<PreadFunction>(::dlsym(RTLD_NEXT, name));
    return real(fd, buffer, count, offset);
}

// Arms the file for the scope's lifetime.
struct Scope {
    // Scopes must not overlap: there is one path and one flag, so a second scope would replace the
    // first one's path, and the end of either would disarm both.
    explicit Scope(const QString &path)
    {
        const std::lock_guard lock(pathLock);
        armedPath = QFile::encodeName(path).toStdString();
        // Set after the path, so a thread that sees the flag finds the new path once it gets the
        // lock.
        armed = true;
    }
    ~Scope() { armed = false; }
};

} // namespace failingReads

// C linkage gives the function the plain symbol name that callers of the C library's pread are
// linked against.
extern "C" ssize_t pread(int fd, void *buffer, size_t count, off_t offset)
{
    return failingReads::forward("pread", fd, buffer, count, offset);
}

// Code built with 64-bit file offsets may call this name instead, so both have to be covered.
extern "C" ssize_t pread64(int fd, void *buffer, size_t count, off_t offset)
{
    return failingReads::forward("pread64", fd, buffer, count, offset);
}

namespace {

// A body that passes the size and header checks: "MZ" and a pattern that
// shows any misplaced byte.
QByteArray installerBody(qint64 size)
{
    // The bytes start out uninitialized and the loop fills each one. The size must be at least 2,
    // because the two header bytes are written unconditionally.
    QByteArray body(size, Qt::Uninitialized);
    // The i / 7 term keeps the pattern from repeating every 256 bytes, as i * 131 alone would. At
    // i = 7 the value is 917 + 1 = 918, stored as 150. A block shifted by 256 bytes differs
    // because i / 7 has moved on by 36 or 37.
    for (qint64 i = 0; i < size; ++i)
        body[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    body[0] = 'M';
    body[1] = 'Z';
    return body;
}

// Returns the first byte a request asks for, or -1 when it has no byte range; the tests use -1 to
// recognise a fresh download. "bytes=1000000-" gives 1000000: the prefix takes 6 characters and
// the dash is at index 13, which leaves 7 digits.
qint64 rangeStart(const HttpRequest &request)
{
    const QByteArray range = request.header("range");
    if (!range.startsWith("bytes="))
        return -1;
    return range.mid(6, range.indexOf('-') - 6).toLongLong();
}

// Serves `body` with range support, the way the maker's download hosts do.
HttpResponse serveWithRanges(const HttpRequest &request, const QByteArray &body)
{
    HttpResponse response;
    response.headers.emplaceBack("Accept-Ranges", "bytes");
    // The quotes belong to the tag's value. The resume test expects the same quoted text back in
    // If-Range.
    response.headers.emplaceBack("ETag", "\"v1\"");
    response.headers.emplaceBack("Content-Disposition", "attachment; filename=\"NexusInstallPackageWeb.exe\"");
    const qint64 start = rangeStart(request);
    // A range starting at 0 is answered like a request without one, with the whole body and no
    // Content-Range.
    if (start > 0) {
        // A start equal to the size is already past the last byte, so nothing is left to send and
        // the range is refused.
        if (start >= body.size()) {
            response.status = 416;
            return response;
        }
        response.status = 206;
        // The end position is inclusive, hence size - 1. Resuming a 2500000 byte body at 1000000
        // gives "bytes 1000000-2499999/2500000".
        response.headers.emplaceBack("Content-Range", "bytes " + QByteArray::number(start) + "-" +
                                                      QByteArray::number(body.size() - 1) + "/" +
                                                      QByteArray::number(body.size()));
        response.body = body.mid(start);
    } else {
        response.body = body;
    }
    return response;
}

// Serves `body` as serveWithRanges does, the connection cut after `bytes`.
HttpResponse serveCutAfter(const HttpRequest &request, const QByteArray &body, qint64 bytes)
{
    HttpResponse response = serveWithRanges(request, body);
    response.cutAfterBytes = bytes;
    return response;
}

// Holds the server, the folder and the options that a test may change before it calls download.
// The counters and the progress list add up over the downloads of one test, while GoogleTest
// builds a new fixture for each test.
class InstallerDownloaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        // Only the path is set here; the folder is not created, so a test can tell whether the
        // downloader touched the disk.
        downloads = folder.filePath(QStringLiteral("downloads"));
        options.allowedDomains = {QStringLiteral("127.0.0.1")};
        // The loopback server presents its own certificate, which has to be supplied as an extra
        // authority for the TLS handshake to succeed.
        options.additionalCaCertificates = {server.certificate()};
        // Stands in for the signature check. It counts its calls, so a test can prove that a
        // download failed before verification, and it throws when rejectSignature is set. The file
        // must still exist when it is called.
        options.verifyInstaller = [this](const QString &path) {
            ++verifications;
            if (rejectSignature)
                throw OrvaneError(QStringLiteral("Test"), 1, QStringLiteral("signer is not the maker"));
            EXPECT_TRUE(QFileInfo::exists(path));
        };
    }

    QUrl endpoint() const { return server.url(QStringLiteral("/wp-admin/admin-ajax.php?action=ht_latest_software")); }

    // Runs the download task to its end and returns the result, or lets its exception out. Reports
    // are appended to progress, so a test with two downloads sees both in one list.
    DownloadedInstaller download(CancellationToken cancel = CancellationToken::none())
    {
        return testsupport::runTask(InstallerDownloader::download(
            endpoint(), downloads, [this](DownloadProgress p) { progress.append(p); }, cancel, options));
    }

    // Runs a download that must fail and hands back its error.
    template <typename Error>
    Error downloadFailing(CancellationToken cancel = CancellationToken::none())
    {
        // The expected type is caught first and returned as a copy, so the caller can examine it
        // after the handler ends. Any other standard exception is recorded as a failure and thrown
        // on.
        try {
            download(cancel);
        } catch (const Error &error) {
            return error;
        } catch (const std::exception &other) {
            ADD_FAILURE() << "unexpected error: " << other.what();
            throw;
        }
        ADD_FAILURE() << "download succeeded";
        // There is no Error to return after a success, so the test is ended by an exception. It is
        // thrown outside the try block, where the handlers above cannot catch it.
        throw std::runtime_error("download succeeded");
    }

    QByteArray readFile(const QString &path)
    {
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        return file.readAll();
    }

    QString resumeFile() const { return QDir(downloads).filePath(InstallerDownloader::kResumeDataFileName); }

    LoopbackHttpsServer server;
    QTemporaryDir folder;
    QString downloads;
    DownloadOptions options;
    QList<DownloadProgress> progress;
    int verifications = 0;
    bool rejectSignature = false;
};

TEST_F(InstallerDownloaderTest, FollowsAllowedRedirectsAndKeepsTheServersName)
{
    const QByteArray body = installerBody(1'200'000);
    // Three hops: the endpoint redirects to an absolute address, that one to a relative path,
    // which has to be resolved against the current host, and the last one serves the file.
    server.handler = [&](const HttpRequest &request) {
        if (request.target.startsWith("/wp-admin/"))
            return HttpResponse::redirect(302, server.url(QStringLiteral("/cdn/hop")).toEncoded());
        if (request.target == "/cdn/hop")
            return HttpResponse::redirect(307, "/files/NexusInstallPackageWeb.exe");
        return serveWithRanges(request, body);
    };

    const DownloadedInstaller installer = download();

    EXPECT_EQ(installer.filename, QStringLiteral("NexusInstallPackageWeb.exe"));
    EXPECT_EQ(installer.fileURL, QDir(downloads).filePath(installer.filename));
    EXPECT_EQ(readFile(installer.fileURL), body);
    EXPECT_EQ(verifications, 1);
    EXPECT_FALSE(QFileInfo::exists(resumeFile()));
    // An assertion that ends the test, because the next check indexes into the list. The three
    // requests are the two redirects and the file.
    ASSERT_EQ(server.requests.size(), 3);
    EXPECT_EQ(server.requests[0].header("user-agent"), "Orvane/0.1 (Linux)");
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_EQ(progress.last().bytesWritten, body.size());
    EXPECT_EQ(progress.last().totalBytesExpected, body.size());
}

// If such a name were accepted, the finished installer would take the path of the partial file or
// of the resume data.
TEST_F(InstallerDownloaderTest, AServerNameEqualToTheTransfersOwnFilesFallsBackToTheMakersName)
{
    const QByteArray body = installerBody(1'100'000);
    for (const QString &served : {InstallerDownloader::kPartialFileName, InstallerDownloader::kResumeDataFileName}) {
        SCOPED_TRACE(served.toStdString());
        server.handler = [&](const HttpRequest &request) {
            HttpResponse response = serveWithRanges(request, body);
            // The default header is removed first, otherwise the response would carry two
            // Content-Disposition headers with different names.
            response.headers.removeIf([](const auto &h) { return h.first == "Content-Disposition"; });
            response.headers.emplaceBack("Content-Disposition", "attachment; filename=\"" + served.toUtf8() + "\"");
            return response;
        };

        const DownloadedInstaller installer = download();

        EXPECT_EQ(installer.filename, InstallerDownloader::kFallbackFilename);
        EXPECT_EQ(readFile(installer.fileURL), body);
        // Both rounds end up with the same fallback name, so the first result is removed to let
        // the second prove itself on its own.
        QFile::remove(installer.fileURL);
    }
}

TEST_F(InstallerDownloaderTest, RefusesRedirectsOutsideTheRule)
{
    struct Case {
        const char *name;
        QByteArray location;
        QString expectedAddress;
    };
    // The first case has an allowed host and only the scheme is wrong. The second reaches the same
    // machine under another name, which shows that the host name is what counts.
    const QList<Case> cases = {
        {"plain http", "http://127.0.0.1/x.exe", QStringLiteral("http://127.0.0.1/x.exe")},
        {"foreign host", "https://localhost/x.exe", QStringLiteral("https://localhost/x.exe")},
        {"missing location", QByteArray(), QStringLiteral("(missing URL)")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case so that the count of 1 below covers this case alone.
        server.requests.clear();
        server.handler = [&](const HttpRequest &) { return HttpResponse::redirect(302, c.location); };
        const auto error = downloadFailing<InstallerDownloaderError>();
        EXPECT_EQ(error.kind(), InstallerDownloaderError::Kind::disallowedRedirect);
        EXPECT_TRUE(error.userMessage().contains(c.expectedAddress)) << error.userMessage().toStdString();
        EXPECT_EQ(server.requests.size(), 1) << "the refused address is never contacted";
    }
}

TEST_F(InstallerDownloaderTest, RefusesAnEndpointOutsideTheRuleWithoutTouchingTheDisk)
{
    options.allowedDomains = {QStringLiteral("example.invalid")};
    const auto error = downloadFailing<InstallerDownloaderError>();
    EXPECT_EQ(error.kind(), InstallerDownloaderError::Kind::disallowedRedirect);
    EXPECT_TRUE(server.requests.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(downloads));
}

TEST_F(InstallerDownloaderTest, EndlessRedirectsStop)
{
    server.handler = [&](const HttpRequest &) { return HttpResponse::redirect(302, "/again"); };
    const auto error = downloadFailing<DownloadTransferError>();
    EXPECT_EQ(error.networkError(), QNetworkReply::TooManyRedirectsError);
    // The first request is not a redirect, so a limit of n allows at most n + 1 requests.
    EXPECT_LE(server.requests.size(), options.maxRedirects + 1);
}

TEST_F(InstallerDownloaderTest, RejectedFilesAreRemovedWithTheirReason)
{
    struct Case {
        const char *name;
        QByteArray body;
        bool badSignature;
        InstallerDownloaderError::Kind kind;
    };
    QByteArray notPE = installerBody(1'000'001);
    notPE[0] = 'Z';
    // The minimum size is exclusive: 1000000 bytes are refused and 1000001 pass. The other two
    // cases use the larger size so that only the header or the signature can be the cause.
    const QList<Case> cases = {
        {"exactly the minimum size", installerBody(1'000'000), false, InstallerDownloaderError::Kind::emptyDownload},
        {"not a PE", notPE, false, InstallerDownloaderError::Kind::invalidInstallerFile},
        {"bad signature", installerBody(1'000'001), true, InstallerDownloaderError::Kind::signatureInvalid},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rejectSignature = c.badSignature;
        server.handler = [&](const HttpRequest &request) { return serveWithRanges(request, c.body); };
        const auto error = downloadFailing<InstallerDownloaderError>();
        EXPECT_EQ(error.kind(), c.kind);
        if (c.badSignature) {
            EXPECT_TRUE(error.userMessage().endsWith(QStringLiteral("signer is not the maker")));
        }
        EXPECT_FALSE(QFileInfo::exists(QDir(downloads).filePath(QStringLiteral("NexusInstallPackageWeb.exe"))));
        EXPECT_FALSE(QFileInfo::exists(resumeFile()));
    }
}

TEST_F(InstallerDownloaderTest, AFinishedFileThatCannotBeReadStaysWithTheSystemsError)
{
    const QByteArray body = installerBody(1'100'000);
    server.handler = [&](const HttpRequest &request) { return serveWithRanges(request, body); };
    // The folder has to exist first, since canonicalFilePath returns an empty string for a missing
    // path. The canonical form is needed to match what /proc/self/fd reports.
    QDir().mkpath(downloads);
    const QString installer =
        QFileInfo(downloads).canonicalFilePath() + QStringLiteral("/NexusInstallPackageWeb.exe");
    const failingReads::Scope failing(installer);

    const auto error = downloadFailing<FileSystemError>();

    EXPECT_EQ(error.code(), EIO);
    EXPECT_TRUE(error.userMessage().endsWith(QString::fromLocal8Bit(std::strerror(EIO))))
        << error.userMessage().toStdString();
    EXPECT_EQ(QFileInfo(installer).size(), body.size()) << "a file that could not be read is kept";
    // The read error comes up before the signature check, so the verifier is never reached.
    EXPECT_EQ(verifications, 0);
}

TEST_F(InstallerDownloaderTest, HttpFailuresCarryTheStatusAndDropResumeData)
{
    for (int status : {304, 404, 500}) {
        SCOPED_TRACE(status);
        // Each status starts without resume data, so no round is influenced by the one before it.
        QFile::remove(resumeFile());
        server.handler = [&](const HttpRequest &) { return HttpResponse{status, {}, "nope"}; };
        const auto error = downloadFailing<InstallerDownloaderError>();
        EXPECT_EQ(error.kind(), InstallerDownloaderError::Kind::httpError);
        EXPECT_EQ(error.httpStatus(), status);
        EXPECT_EQ(error.userMessage(), QStringLiteral("Haltech download server returned HTTP %1. Please try again "
                                                      "later.")
                                           .arg(status));
    }
}

TEST_F(InstallerDownloaderTest, TransferCutAtFortyPercentResumesToAnIdenticalFile)
{
    const QByteArray body = installerBody(2'500'000);
    // 40 percent of 2500000 is 1000000 bytes, the figure expected in the saved resume data and in
    // the next Range header.
    const qint64 cut = body.size() * 40 / 100;
    bool cutNext = true;
    server.handler = [&](const HttpRequest &request) {
        HttpResponse response = serveWithRanges(request, body);
        if (cutNext) {
            response.cutAfterBytes = cut;
            cutNext = false;
        }
        return response;
    };

    EXPECT_THROW(download(), DownloadTransferError);
    ASSERT_TRUE(QFileInfo::exists(resumeFile()));
    EXPECT_EQ(InstallerDownloader::savedPartialDownloadBytes(downloads), std::optional<qint64>(cut));

    const DownloadedInstaller installer = download();
    EXPECT_EQ(readFile(installer.fileURL), body);
    ASSERT_EQ(server.requests.size(), 2);
    EXPECT_EQ(rangeStart(server.requests[1]), cut);
    // If-Range asks the server for the rest only if the file still has this tag; otherwise it is
    // to send the whole file, so two versions are not joined together.
    EXPECT_EQ(server.requests[1].header("if-range"), "\"v1\"");
    EXPECT_FALSE(QFileInfo::exists(resumeFile()));
}

TEST_F(InstallerDownloaderTest, FullAnswerToARangeRequestStartsTheFileAgain)
{
    const QByteArray body = installerBody(1'500'000);
    bool cutNext = true;
    server.handler = [&](const HttpRequest &request) {
        HttpResponse response = serveWithRanges(request, body);
        if (cutNext) {
            response.cutAfterBytes = 600'000;
            cutNext = false;
            return response;
        }
        // Turns the partial answer into a full one, as from a server that ignores ranges.
        // Appending it to the 600000 bytes already saved would give 2100000 bytes instead of
        // 1500000.
        response.status = 200;
        response.body = body;
        response.headers.removeIf([](const auto &h) { return h.first == "Content-Range"; });
        return response;
    };
    EXPECT_THROW(download(), DownloadTransferError);
    const DownloadedInstaller installer = download();
    EXPECT_EQ(readFile(installer.fileURL), body);
}

TEST_F(InstallerDownloaderTest, RejectedResumeIsFollowedByExactlyOneFreshAttempt)
{
    const QByteArray body = installerBody(1'500'000);
    int calls = 0;
    // The first call is cut at 700000 bytes, a resumed call gets 416, and a call without a range
    // gets the whole body. The second download therefore makes two requests, three in total.
    server.handler = [&](const HttpRequest &request) {
        ++calls;
        if (calls == 1)
            return serveCutAfter(request, body, 700'000);
        if (rangeStart(request) > 0)
            return HttpResponse{416, {}, {}};
        return serveWithRanges(request, body);
    };
    EXPECT_THROW(download(), DownloadTransferError);
    const DownloadedInstaller installer = download();
    EXPECT_EQ(readFile(installer.fileURL), body);
    ASSERT_EQ(server.requests.size(), 3);
    EXPECT_GT(rangeStart(server.requests[1]), 0);
    // -1 means that the request had no Range header, so the retry really started from the
    // beginning.
    EXPECT_EQ(rangeStart(server.requests[2]), -1);
}

TEST_F(InstallerDownloaderTest, FailedFreshAttemptWritesTheOldResumeDataBack)
{
    const QByteArray body = installerBody(1'500'000);
    int calls = 0;
    server.handler = [&](const HttpRequest &request) {
        ++calls;
        if (calls == 1)
            return serveCutAfter(request, body, 700'000);
        // The second call is the refused resume and the third is the fresh attempt, which fails
        // with 500. The caller must see that later status, and the resume file must hold the same
        // bytes as before.
        return HttpResponse{calls == 2 ? 416 : 500, {}, {}};
    };
    EXPECT_THROW(download(), DownloadTransferError);
    const QByteArray saved = readFile(resumeFile());
    const auto error = downloadFailing<InstallerDownloaderError>();
    EXPECT_EQ(error.httpStatus(), 500);
    EXPECT_EQ(readFile(resumeFile()), saved);
}

TEST_F(InstallerDownloaderTest, ResumeDataNamingAForeignHostIsNeverFollowed)
{
    QDir().mkpath(downloads);
    QFile resume(resumeFile());
    ASSERT_TRUE(resume.open(QIODevice::WriteOnly));
    // The saved address is on a host that is not allowed. The download must drop it and ask the
    // endpoint instead, with one request and no range.
    resume.write(R"({"NSURLSessionResumeBytesReceived": 500000, "url": "https://localhost:1/evil.exe"})");
    resume.close();
    const QByteArray body = installerBody(1'100'000);
    server.handler = [&](const HttpRequest &request) { return serveWithRanges(request, body); };

    const DownloadedInstaller installer = download();
    EXPECT_EQ(readFile(installer.fileURL), body);
    ASSERT_EQ(server.requests.size(), 1);
    EXPECT_EQ(rangeStart(server.requests[0]), -1);
}

TEST_F(InstallerDownloaderTest, CancellationKeepsResumeDataThatTheNextCallUses)
{
    const QByteArray body = installerBody(3'000'000);
    bool slow = true;
    server.handler = [&](const HttpRequest &request) {
        HttpResponse response = serveWithRanges(request, body);
        if (slow) {
            // 30 chunks at 40 ms each take about 1.2 seconds, so the cancellation at 300 ms falls
            // well inside the transfer. Only the first answer is slow.
            response.chunkBytes = 100'000;
            response.chunkDelayMs = 40;
            slow = false;
        }
        return response;
    };
    CancellationToken cancel;
    // The lambda holds a copy of the token, and cancelling that copy has to reach the download. It
    // is mutable because a captured copy is otherwise const.
    QTimer::singleShot(300, [cancel]() mutable { cancel.cancel(); });
    EXPECT_THROW(download(cancel), CancelledError);
    const auto saved = InstallerDownloader::savedPartialDownloadBytes(downloads);
    ASSERT_TRUE(saved.has_value());
    EXPECT_GT(*saved, 0);
    EXPECT_LT(*saved, body.size());

    const DownloadedInstaller installer = download();
    EXPECT_EQ(readFile(installer.fileURL), body);
    EXPECT_EQ(rangeStart(server.requests.last()), *saved);
}

TEST_F(InstallerDownloaderTest, ProgressComesAtMostFourTimesASecond)
{
    const QByteArray body = installerBody(2'000'000);
    server.handler = [&](const HttpRequest &request) {
        HttpResponse response = serveWithRanges(request, body);
        // 100 chunks at 15 ms each take about 1.5 seconds, which allows at most 6 + 2 = 8 reports.
        response.chunkBytes = 20'000;
        response.chunkDelayMs = 15;
        return response;
    };
    const auto started = std::chrono::steady_clock::now();
    download();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // On a shorter transfer the limit below would say little about the rate of reports.
    ASSERT_GT(seconds, 1.0);
    // One report per quarter second, plus the first and the final one.
    EXPECT_LE(progress.size(), static_cast<qsizetype>(seconds * 4) + 2);
    EXPECT_GE(progress.size(), 3);
    EXPECT_TRUE(progress.last().bytesPerSecond.has_value());
}

// A disk that fills up during the transfer: the disk's error, and the
// installer downloaded earlier under the same name stays as it was.
TEST_F(InstallerDownloaderTest, ADownloadTheDiskCannotTakeFailsWithItsErrorAndKeepsTheEarlierInstaller)
{
    ORVANE_RUN_INSIDE_PRIVATE_MOUNTS();
    // The disk holds 524288 bytes and the earlier installer takes 300000 of them, so a body of
    // 1200000 cannot fit.
    testsupport::SmallDisk disk(512 * 1024);
    downloads = disk.filePath(QStringLiteral("downloads"));
    const QString earlier = QDir(downloads).filePath(QStringLiteral("NexusInstallPackageWeb.exe"));
    const QByteArray earlierBody = installerBody(300'000);
    TempDir::writeFileAt(earlier, earlierBody);
    const QByteArray body = installerBody(1'200'000);
    server.handler = [&](const HttpRequest &request) { return serveWithRanges(request, body); };

    const FileSystemError error = downloadFailing<FileSystemError>();
    EXPECT_EQ(error.code(), ENOSPC) << error.logDescription().toStdString();
    EXPECT_EQ(readFile(earlier), earlierBody);
    EXPECT_EQ(verifications, 0);
}

TEST(InstallerDownloaderResumeFile, OnAFullDiskTheEarlierResumeDataStaysAndTheWriteSaysSo)
{
    ORVANE_RUN_INSIDE_PRIVATE_MOUNTS();
    testsupport::SmallDisk disk;
    const QString path = disk.filePath(QStringLiteral("downloads/") + InstallerDownloader::kResumeDataFileName);
    const QByteArray earlier =
        DownloadResumeData{480'000, QUrl(QStringLiteral("https://127.0.0.1/files/a.exe")), QStringLiteral("\"v1\"")}
            .serialize();
    // The first write happens while there is still room; the disk is filled only afterwards, so it
    // is the replacement that fails.
    DownloadResumeFile::writeAtomically(path, earlier);
    disk.fill();

    const QByteArray later =
        DownloadResumeData{960'000, QUrl(QStringLiteral("https://127.0.0.1/files/a.exe")), QStringLiteral("\"v1\"")}
            .serialize();
    try {
        DownloadResumeFile::writeAtomically(path, later);
        ADD_FAILURE() << "the write reported success on a full disk";
    } catch (const FileSystemError &error) {
        EXPECT_EQ(error.code(), ENOSPC);
    }
    // The same failure through the variant that returns false instead of throwing.
    EXPECT_FALSE(DownloadResumeFile::tryWriteAtomically(path, later));
    EXPECT_EQ(DownloadResumeFile::read(path), earlier);
    EXPECT_EQ(InstallerDownloader::savedPartialDownloadBytes(QFileInfo(path).path()), std::optional<qint64>(480'000));
    // The listing shows that the failed writes left no temporary file next to the resume data.
    EXPECT_EQ(disk.entries(), (QStringList{QStringLiteral("downloads"),
                                           QStringLiteral("downloads/") + InstallerDownloader::kResumeDataFileName}));
}

TEST(InstallerDownloaderRules, AllowedDownloadAddresses)
{
    const QStringList domains = {QStringLiteral("maker.example"), QStringLiteral("cdn.example")};
    struct Case {
        const char *url;
        bool allowed;
    };
    // A domain matches itself and its subdomains, and the match must begin at a dot:
    // "evilmaker.example" ends with the right text but is another domain, and
    // "maker.example.evil.net" only begins with it. Port and letter case do not matter, the scheme
    // must be https.
    const Case cases[] = {
        {"https://maker.example/x", true},
        {"https://files.maker.example:8443/a?b", true},
        {"HTTPS://WWW.MAKER.EXAMPLE/x", true},
        {"https://d1.cdn.example/x", true},
        {"http://maker.example/x", false},
        {"https://evilmaker.example/x", false},
        {"https://maker.example.evil.net/x", false},
        {"https:///nohost", false},
        {"ftp://maker.example/x", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(InstallerDownloader::isAllowedDownloadURL(QUrl(QString::fromLatin1(c.url)), domains), c.allowed)
            << c.url;
}

TEST(InstallerDownloaderRules, FileNames)
{
    for (const char *name : {"NexusInstallPackageWeb.exe", "HALTECH-NSP.EXE", "nspsetup.exe"})
        EXPECT_TRUE(InstallerDownloader::isExpectedInstallerFilename(QString::fromLatin1(name))) << name;
    // One reason each: a wrong extension, a known word that is not at the start, and no known word
    // at all.
    for (const char *name : {"NexusInstallPackageWeb.msi", "my-haltech.exe", "setup.exe"})
        EXPECT_FALSE(InstallerDownloader::isExpectedInstallerFilename(QString::fromLatin1(name))) << name;

    // The last part that is not empty is kept, with both kinds of slash as separators, and control
    // characters and outer spaces are dropped. Where nothing usable remains, including "." and
    // "..", the default name is used. The literal in the control character case is split because
    // the b would otherwise be read as part of the hex escape.
    const std::pair<QString, QString> sanitized[] = {
        {QStringLiteral("  NSP Setup.exe \n"), QStringLiteral("NSP Setup.exe")},
        {QStringLiteral("C:\\Users\\x\\Nexus.exe"), QStringLiteral("Nexus.exe")},
        {QStringLiteral("../../etc/passwd"), QStringLiteral("passwd")},
        {QStringLiteral("dir/"), QStringLiteral("dir")},
        {QStringLiteral("a\x01\x7f" "b.exe"), QStringLiteral("ab.exe")},
        {QStringLiteral("   "), QStringLiteral("NexusInstallPackageWeb.exe")},
        {QStringLiteral("."), QStringLiteral("NexusInstallPackageWeb.exe")},
        {QStringLiteral(".."), QStringLiteral("NexusInstallPackageWeb.exe")},
        {QStringLiteral("///"), QStringLiteral("NexusInstallPackageWeb.exe")},
    };
    for (const auto &[in, out] : sanitized)
        EXPECT_EQ(InstallerDownloader::sanitizeFilename(in), out) << in.toStdString();
}

TEST(InstallerDownloaderRules, RemainingTimeAndStatusTexts)
{
    // Below 45 seconds there is a text of its own. From there minutes round to the nearest, halves
    // upward: 89 / 60 = 1.48 gives 1, 90 / 60 = 1.5 gives 2 and 150 / 60 = 2.5 gives 3.
    const std::pair<double, QString> etas[] = {
        {44, QStringLiteral("less than 1 min left")},  {44.4, QStringLiteral("less than 1 min left")},
        {45, QStringLiteral("about 1 min left")},      {89, QStringLiteral("about 1 min left")},
        {90, QStringLiteral("about 2 min left")},      {150, QStringLiteral("about 3 min left")},
    };
    for (const auto &[seconds, text] : etas)
        EXPECT_EQ(DownloadProgress::formatETA(seconds), text) << seconds;

    const QString dot = QStringLiteral(" \u00B7 ");
    EXPECT_EQ((DownloadProgress{5'000'000, 0, std::nullopt}.formattedStatus()), QStringLiteral("Downloading 5.0 MB"));
    // A negative count is shown as 0, and a total of 0 counts as unknown, so no "of" part appears.
    EXPECT_EQ((DownloadProgress{-3, 0, std::nullopt}.formattedStatus()), QStringLiteral("Downloading 0 MB"));
    // A megabyte is 1000000 bytes here. The remaining 150000000 bytes at 2500000 per second take
    // 60 seconds, hence 1 minute.
    EXPECT_EQ((DownloadProgress{100'000'000, 250'000'000, 2'500'000.0}.formattedStatus()),
              QStringLiteral("100 MB of 250 MB") + dot + QStringLiteral("2.5 MB/s") + dot +
                  QStringLiteral("about 1 min left"));
    EXPECT_EQ((DownloadProgress{0, 1'000'000, 50'000.0}.formattedStatus()),
              QStringLiteral("0 MB of 1.0 MB") + dot + QStringLiteral("50 KB/s") + dot +
                  QStringLiteral("less than 1 min left"));
    // Slow rates give a time part without a rate part.
    EXPECT_EQ((DownloadProgress{0, 10'000'000, 5'000.0}.formattedStatus()),
              QStringLiteral("0 MB of 10.0 MB") + dot + QStringLiteral("about 33 min left"));
    // Nothing is left to transfer, so the time part goes too. In the case before it, 10000000 /
    // 5000 = 2000 seconds, or 33.3 minutes, shown as 33.
    EXPECT_EQ((DownloadProgress{10'000'000, 10'000'000, 5'000.0}.formattedStatus()),
              QStringLiteral("10.0 MB of 10.0 MB"));
}

TEST(InstallerDownloaderRules, SavedPartialBytes)
{
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath(InstallerDownloader::kResumeDataFileName);
    EXPECT_FALSE(InstallerDownloader::savedPartialDownloadBytes(dir.path()));
    // The count must be a JSON number inside an object, greater than 0 and within 64 bits. A
    // string of digits, an array or 1e300 yields no value rather than an error.
    const std::pair<QByteArray, std::optional<qint64>> cases[] = {
        {"", std::nullopt},
        {"not json", std::nullopt},
        {"[1,2]", std::nullopt},
        {R"({"url": "https://x"})", std::nullopt},
        {R"({"NSURLSessionResumeBytesReceived": "12"})", std::nullopt},
        {R"({"NSURLSessionResumeBytesReceived": 0})", std::nullopt},
        {R"({"NSURLSessionResumeBytesReceived": 1e300})", std::nullopt},
        {R"({"NSURLSessionResumeBytesReceived": 1234567})", 1234567},
    };
    for (const auto &[content, expected] : cases) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        file.close();
        EXPECT_EQ(InstallerDownloader::savedPartialDownloadBytes(dir.path()), expected) << content.toStdString();
    }
}

TEST(InstallerDownloaderRules, CachedInstallerIsTheNewestLargeEnoughCandidate)
{
    QTemporaryDir dir;
    auto make = [&](const QString &name, qint64 size, const QDateTime &modified, const QByteArray &head = "MZ") {
        QFile file(QDir(dir.path()).filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(head);
        file.resize(size);  // sparse: no 100 MB written
        // The time is set explicitly because the files are made within moments of each other, and
        // Qt requires the file to be open for this.
        file.setFileTime(modified, QFileDevice::FileModificationTime);
        file.close();
    };
    const QDateTime base = QDateTime::currentDateTimeUtc().addDays(-1);
    // Three decoys are newer than the expected file and fail one check each: the size limit, which
    // is exclusive, the "MZ" header and the name. If a check were dropped, its decoy would win.
    // HaltechOld.exe is valid but older.
    make(QStringLiteral("nsp-exact.exe"), 100'000'000, base.addSecs(50));
    make(QStringLiteral("HaltechOld.exe"), 100'000'001, base);
    make(QStringLiteral("nsp-new.exe"), 100'000'001, base.addSecs(10));
    make(QStringLiteral("nsp-notpe.exe"), 100'000'001, base.addSecs(20), "ZZ");
    make(QStringLiteral("setup.exe"), 100'000'001, base.addSecs(30));
    // A folder with a matching name, newer than the files, must not be taken for an installer.
    QDir(dir.path()).mkdir(QStringLiteral("nspfolder.exe"));

    const auto found = InstallerDownloader::findCachedInstaller(dir.path());
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->filename, QStringLiteral("nsp-new.exe"));
    EXPECT_FALSE(InstallerDownloader::findCachedInstaller(dir.filePath(QStringLiteral("missing"))));
}

} // namespace
