#pragma once
// Brings the ECU maker's installer into the downloads folder: follows the
// endpoint's redirects only while every hop is HTTPS inside the allowed
// domains, resumes an interrupted transfer from "haltech-installer.resume",
// and accepts the file only when it is large enough, starts with "MZ" and
// passes the Authenticode check. It keeps no state between calls: all it
// remembers lies in the downloads folder.
//
// Implemented by concern:
//   InstallerDownloader.cpp           the attempts of one call, the errors,
//                                     the cached installer, file-name rules;
//   InstallerDownloaderUrlPolicy.cpp  which addresses a download may reach;
//   InstallerDownloaderResumeData.*   the resume-data file;
//   InstallerDownloaderProgress.*     the rate, the report throttle and the
//                                     status texts;
//   InstallerDownloaderTransfer.*     one transfer attempt and the checks of
//                                     a finished file.

#include "Foundation/Cancellation.h"
#include "Foundation/Errors.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <optional>

struct DownloadedInstaller {
    // Absolute path of the installer in the downloads folder.
    QString fileURL;
    QString filename;

    bool operator==(const DownloadedInstaller &) const = default;
};

struct DownloadProgress {
    qint64 bytesWritten = 0;
    // Below 1 when the server gave no length.
    qint64 totalBytesExpected = 0;
    std::optional<double> bytesPerSecond;

    bool operator==(const DownloadProgress &) const = default;

    // The status line of the setup screen, e.g. "12.3 MB of 250 MB · 2.5 MB/s · about 2 min left".
    QString formattedStatus() const;
    static QString formatETA(double seconds);
};

class InstallerDownloaderError : public OrvaneError {
public:
    enum class Kind {
        httpError,
        disallowedRedirect,
        signatureInvalid,
        emptyDownload,
        invalidInstallerFile,
        downloadAddressNotConfigured,
    };

    static InstallerDownloaderError httpError(int status);
    static InstallerDownloaderError disallowedRedirect(const QString &address);
    static InstallerDownloaderError signatureInvalid(const QString &reason);
    static InstallerDownloaderError emptyDownload();
    static InstallerDownloaderError invalidInstallerFile();
    // The maker's download host and domains are still the placeholders; the
    // sentence names both settings.
    static InstallerDownloaderError downloadAddressNotConfigured();

    Kind kind() const noexcept { return m_kind; }
    // The HTTP status of httpError, else 0.
    int httpStatus() const noexcept { return m_status; }
    static inline const QString kDomain = QStringLiteral("Orvane.InstallerDownloader");

private:
    InstallerDownloaderError(Kind kind, int status, QString message, QString cause = {});
    Kind m_kind;
    int m_status;
};

// A transfer that the network layer ended: no connection, TLS failure,
// time-out, too many redirects.
class DownloadTransferError : public OrvaneError {
public:
    DownloadTransferError(QNetworkReply::NetworkError error, const QString &description);
    QNetworkReply::NetworkError networkError() const noexcept { return m_error; }
    static inline const QString kDomain = QStringLiteral("Orvane.Network");

private:
    QNetworkReply::NetworkError m_error;
};

class EngineConfig;

// What a download may reach and trust. The standard options come from the
// engine configuration; tests point them at servers of their own on
// 127.0.0.1. Default-constructed options allow no domain at all.
struct DownloadOptions {
    // Registered domains every hop must lie in (lower case).
    QStringList allowedDomains;
    // Certificates trusted in addition to the system's (test servers).
    QList<QSslCertificate> additionalCaCertificates;
    int maxRedirects = 10;
    int requestTimeoutMs = 60'000;
    qint64 resourceTimeoutMs = 14'400'000;
    // Throws when the file is not a valid installer signed by the maker; the
    // thrown error's message becomes the signatureInvalid reason.
    std::function<void(const QString &path)> verifyInstaller;

    // The shipped policy: the configuration's allowed domains, the system's
    // trust store and the maker's signature check.
    static DownloadOptions forConfig(const EngineConfig &config);
};

class InstallerDownloader {
public:
    static inline const QString kResumeDataFileName = QStringLiteral("haltech-installer.resume");
    // The bytes received so far of an interrupted transfer; resume data names it.
    static inline const QString kPartialFileName = QStringLiteral("haltech-installer.part");
    static inline const QString kFallbackFilename = QStringLiteral("NexusInstallPackageWeb.exe");

    // Progress may be reported on any thread (here: the calling thread).
    static QCoro::Task<DownloadedInstaller> download(QUrl from, QString into,
                                                     std::function<void(DownloadProgress)> onProgress,
                                                     CancellationToken cancel, DownloadOptions options);

    static std::optional<DownloadedInstaller> findCachedInstaller(const QString &downloadsDirectory);
    static std::optional<qint64> savedPartialDownloadBytes(const QString &downloadsDirectory);

    static bool isAllowedDownloadURL(const QUrl &url, const QStringList &allowedDomains);
    static bool isExpectedInstallerFilename(const QString &name);
    static QString sanitizeFilename(const QString &suggested);
    static bool hasMZHeader(const QString &path);
    static bool isResumeRejectionError(const std::exception_ptr &error);
};
