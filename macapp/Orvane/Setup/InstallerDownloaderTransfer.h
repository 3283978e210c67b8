#pragma once
// One transfer attempt of the downloader: the request and its redirects, the
// bytes written to the partial file, resume data on an interrupted transfer,
// and the checks that accept a finished file as the installer.

#include "Foundation/Cancellation.h"
#include "Setup/InstallerDownloader.h"
#include "Setup/InstallerDownloaderResumeData.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

// The downloader's files in the downloads folder.
struct DownloadAttemptPaths {
    QString downloadsDirectory;
    QString resumeDataFile;
    QString partialFile;
};

namespace DownloadTransfer {

// One attempt, from the start or from resume data. Throws what the attempt
// ended with; resume data is saved where the transfer left some.
QCoro::Task<DownloadedInstaller> performDownload(QUrl url, DownloadAttemptPaths paths,
                                                 std::optional<DownloadResumeData> resume,
                                                 std::function<void(DownloadProgress)> onProgress,
                                                 CancellationToken cancel, DownloadOptions options);

// Removes a file; failures are ignored everywhere the downloader removes.
void removeQuietly(const QString &path);

} // namespace DownloadTransfer
