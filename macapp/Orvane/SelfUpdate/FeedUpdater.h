#pragma once
// The application's own updater: it reads the signed feed over HTTPS, offers
// a newer version through the shell's dialogs, downloads the archive, checks
// its length and Ed25519 signature before anything is unpacked and again
// right before it is installed, unpacks it beside the installed program,
// swaps it in by rename and relaunches. The delegate is asked its five
// questions on the way; an older or equal version is never installed.

#include "Foundation/Cancellation.h"
#include "Foundation/Clock.h"
#include "SelfUpdate/SelfUpdater.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QNetworkAccessManager>
#include <QSslCertificate>
#include <QUrl>

#include <chrono>
#include <memory>

class ApplicationRelauncher;
class LogStore;
class UpdaterDialogs;

struct FeedUpdaterOptions {
    QUrl feedUrl;
    // The raw 32-byte Ed25519 key that signs the feed and the archives.
    QByteArray publicKey;
    QString currentVersion;
    // The folder the archive's contents replace, and the program inside it
    // (a path relative to it) that is started after the swap. Only a folder
    // whose install marker names `bundleIdentifier` is ever replaced; empty
    // when the program runs from no such folder (checks still run).
    QString installRoot;
    QString bundleIdentifier;
    QString relaunchProgram;
    // Where archives wait between download and installation.
    QString downloadFolder;
    QList<QSslCertificate> additionalCaCertificates;
    std::shared_ptr<Clock> clock;
    std::chrono::milliseconds checkInterval = std::chrono::hours(24);
    std::shared_ptr<UpdaterDialogs> dialogs;
    std::shared_ptr<ApplicationRelauncher> launcher;
    std::shared_ptr<LogStore> log;
};

class FeedUpdater final : public SelfUpdater {
    Q_OBJECT
public:
    static constexpr qint64 kMaxFeedBytes = 64 * 1024;

    FeedUpdater(FeedUpdaterOptions options, UpdaterDelegate &delegate, SelfUpdaterFlags flags);
    ~FeedUpdater() override;

    void start() override;
    void checkForUpdates() override;
    void checkForUpdatesInBackground() override;
    bool automaticallyChecksForUpdates() const override { return m_flags.automaticallyChecks; }
    void setAutomaticallyChecksForUpdates(bool on) override { m_flags.automaticallyChecks = on; }
    bool automaticallyDownloadsUpdates() const override { return m_flags.automaticallyDownloads; }
    void setAutomaticallyDownloadsUpdates(bool on) override { m_flags.automaticallyDownloads = on; }
    bool canCheckForUpdates() const override { return !m_busy; }
    // An installation is under way; the program must not quit meanwhile.
    bool isInstalling() const { return m_installing; }

    // An update downloaded on its own and not postponed is installed here,
    // which the shell runs when the application quits.
    QCoro::Task<void> installPendingUpdateOnQuit() override;

    // One check ran to its end, whatever it found.
    QCoro::Task<void> runCheck(UpdateCheckKind kind);

Q_SIGNALS:
    void checkFinished();
    void installFinished(bool installed);

private:
    QCoro::Task<void> runSchedule();
    // `onProgress`, when set, hears the bytes received so far; cancelling
    // `cancel` aborts the transfer with CancelledError.
    QCoro::Task<QByteArray> fetch(QUrl url, qint64 maxBytes, std::function<void(qint64)> onProgress = {},
                                  CancellationToken cancel = CancellationToken::none());
    // With `showsProgress` the shell's progress window shows the download.
    QCoro::Task<QString> downloadArchive(UpdateItem item, bool showsProgress);
    QCoro::Task<void> install(UpdateItem item, QString archive, bool relaunch);
    UpdateInstallHandler installHandler(const UpdateItem &item, const QString &archive);
    void setBusy(bool busy);
    void log(const QString &message) const;

    FeedUpdaterOptions m_options;
    UpdaterDelegate &m_delegate;
    SelfUpdaterFlags m_flags;
    QNetworkAccessManager m_network;
    CancellationToken m_stop;
    bool m_started = false;
    bool m_busy = false;
    bool m_installing = false;
    std::function<QCoro::Task<void>()> m_pendingQuitInstall;
};
