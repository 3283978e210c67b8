/*
 * Checks an update feed, downloads and verifies a newer archive and installs it, in coroutines
 * that leave the archive work to a background task. Scheduled and requested checks all go through
 * runCheck(), which m_busy keeps to one at a time. It fetches and parses the feed, asks the
 * delegate and, unless downloads are automatic, the user, then calls downloadArchive(). install()
 * follows at once, through a handler given to the delegate, or from installPendingUpdateOnQuit().
 * The updater may be destroyed during a wait, so runSchedule(), runCheck() and install() watch it
 * through a QPointer.
 */
#include "SelfUpdate/FeedUpdater.h"

#include "Foundation/BackgroundWork.h"
#include "Foundation/FileOperations.h"
#include "Foundation/LogStore.h"
#include "SelfUpdate/ApplicationRelauncher.h"
#include "SelfUpdate/InstallFolderMarker.h"
#include "SelfUpdate/SelfUpdateError.h"
#include "SelfUpdate/UpdateArchiveInstaller.h"
#include "SelfUpdate/UpdateFeed.h"
#include "SelfUpdate/UpdateSignature.h"
#include "SelfUpdate/UpdaterDialogs.h"

#include <QCoro/QCoroSignal>
#include <QDir>
#include <QFile>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>

namespace {

constexpr int kMaxRedirects = 5;
const QString kLogFile = QStringLiteral("app.log");
const QString kFeedUnavailableMessage = QStringLiteral("Orvane couldn't reach its update server. Try again later.");
const QString kDownloadFailedMessage = QStringLiteral("The Orvane update couldn't be downloaded. Try again later.");

// Deletion is deferred because the coroutine may resume from inside the reply's own finished()
// signal, where deleting the reply directly would be unsafe.
struct ReplyDeleter {
    void operator()(QNetworkReply *reply) const { reply->deleteLater(); }
};

} // namespace

FeedUpdater::FeedUpdater(FeedUpdaterOptions options, UpdaterDelegate &delegate, SelfUpdaterFlags flags)
    : m_options(std::move(options))
    , m_delegate(delegate)
    , m_flags(flags)
{
    // runSchedule() uses the clock without a check, so there must be one from here on.
    if (!m_options.clock)
        m_options.clock = Clock::system();
    // Redirects are followed, but not from https down to http.
    m_network.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
}

FeedUpdater::~FeedUpdater()
{
    // Wakes runSchedule() from its sleep, which waits on a copy of this token.
    m_stop.cancel();
}

void FeedUpdater::start()
{
    // A second call would start another loop beside the first and double the checks.
    if (m_started)
        return;
    m_started = true;
    runSchedule();
}

void FeedUpdater::checkForUpdates()
{
    runCheck(UpdateCheckKind::userInitiated);
}

void FeedUpdater::checkForUpdatesInBackground()
{
    runCheck(UpdateCheckKind::background);
}

QCoro::Task<void> FeedUpdater::runSchedule()
{
    // The token and the clock are copied into the coroutine's frame, because the sleep may end
    // after the updater has gone.
    QPointer<FeedUpdater> self(this);
    const CancellationToken stop = m_stop;
    const std::shared_ptr<Clock> clock = m_options.clock;
    for (;;) {
        try {
            // The sleep comes first, so the first scheduled check runs one interval after start().
            co_await clock->sleep(m_options.checkInterval, stop);
        } catch (const CancelledError &) {
            co_return;
        }
        if (!self)
            co_return;
        // The flag is read again in each round. A round that falls into a running check is
        // skipped, not queued; the next chance comes a full interval later.
        if (m_flags.automaticallyChecks && !m_busy)
            co_await runCheck(UpdateCheckKind::background);
        if (!self)
            co_return;
    }
}

QCoro::Task<void> FeedUpdater::runCheck(UpdateCheckKind kind)
{
    // A request during a running check is dropped without a message. The check counts as running
    // while its offer is open and while it downloads.
    if (m_busy)
        co_return;
    QPointer<FeedUpdater> self(this);
    setBusy(true);
    // Failures are shown to a user who is waiting for this check: one who
    // asked for it, or who accepted its offer.
    bool userWaits = kind == UpdateCheckKind::userInitiated;
    try {
        // No return value is looked at: the delegate refuses by throwing UpdaterRefusal, which is
        // caught below. The same holds for shouldProceedWithUpdate().
        m_delegate.mayPerformUpdateCheck(kind);
        const QByteArray body = co_await fetch(m_options.feedUrl, kMaxFeedBytes);
        if (!self)
            co_return;
        const UpdateItem item = parseUpdateFeed(body, m_options.publicKey);
        if (!isNewerVersion(item.displayVersion, m_options.currentVersion)) {
            log(QStringLiteral("Self-update: the feed offers %1, this is %2: nothing to install")
                    .arg(item.displayVersion, m_options.currentVersion));
            if (userWaits)
                m_options.dialogs->showUpToDate(m_options.currentVersion);
        } else {
            // Nothing is offered or downloaded that could not be installed.
            if (const auto problem = InstallFolderMarker::problem(m_options.installRoot, m_options.bundleIdentifier))
                throw SelfUpdateError(SelfUpdateError::Kind::installFailed, SelfUpdateError::kNotOwnFolderMessage,
                                      QStringLiteral("Orvane %1 is available, but %2")
                                          .arg(item.displayVersion, *problem));
            m_delegate.shouldProceedWithUpdate(item, kind);
            // Only a background check with automatic downloads skips the offer. A check the user
            // asked for shows it even when that flag is set.
            const bool automatic = kind == UpdateCheckKind::background && m_flags.automaticallyDownloads;
            bool wanted = true;
            if (!automatic)
                wanted = co_await m_options.dialogs->offerUpdate(item, m_options.currentVersion);
            if (!self)
                co_return;
            if (wanted) {
                // Accepting the offer of a background check makes the user someone who waits, so a
                // download that fails after this is shown and not only logged.
                userWaits = userWaits || !automatic;
                const QString archive = co_await downloadArchive(item, !automatic);
                if (!self)
                    co_return;
                UpdateInstallHandler handler = installHandler(item, archive);
                if (automatic) {
                    // On true nothing more is kept here, and the install is left to the delegate,
                    // which has the handler. On false it waits for installPendingUpdateOnQuit().
                    if (!m_delegate.willInstallUpdateOnQuit(item, handler)) {
                        // Installs without a relaunch, since the application is ending by then. A
                        // later automatic download replaces an install still waiting here.
                        m_pendingQuitInstall = [this, item, archive] { return install(item, archive, false); };
                    }
                } else if (!m_delegate.shouldPostponeRelaunchForUpdate(item, handler)) {
                    // Starts the install without waiting for it, so checkFinished() can come
                    // before installFinished().
                    handler();
                }
            }
        }
    } catch (const UpdaterRefusal &refusal) {
        // The delegate has told the user already, where it should.
        log(QStringLiteral("Self-update: %1 (code %2)").arg(refusal.userMessage()).arg(refusal.code()));
    } catch (const SelfUpdateError &error) {
        log(QStringLiteral("Self-update failed: %1").arg(error.logDescription()));
        // A failed integrity check is final and always shown; other failures
        // only when the user waits.
        if (self && (userWaits || error.kind() == SelfUpdateError::Kind::integrityFailed))
            m_options.dialogs->showUpdateError(error.userMessage());
    } catch (const CancelledError &) {
        // The user's Cancel: nothing was kept, and there is nothing to say.
        log(QStringLiteral("Self-update: the download was cancelled"));
    } catch (const OrvaneError &error) {
        log(QStringLiteral("Self-update failed: %1").arg(error.logDescription()));
        if (self && userWaits)
            m_options.dialogs->showUpdateError(error.userMessage());
    }
    if (!self)
        co_return;
    // Reached after success and after each failure caught above; otherwise one failed check would
    // block all later ones.
    setBusy(false);
    Q_EMIT checkFinished();
}

// Loads a whole body into memory, for the feed as well as the archive. The parameters are taken by
// value, so they live in the coroutine's frame across the wait.
QCoro::Task<QByteArray> FeedUpdater::fetch(QUrl url, qint64 maxBytes, std::function<void(qint64)> onProgress,
                                           CancellationToken cancel)
{
    QNetworkRequest request(url);
    request.setMaximumRedirectsAllowed(kMaxRedirects);
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.addCaCertificates(m_options.additionalCaCertificates);
    request.setSslConfiguration(ssl);
    // Checked before get(), so nothing is sent to an address that is not https.
    if (url.scheme() != QLatin1String("https"))
        throw SelfUpdateError(SelfUpdateError::Kind::feedUnavailable, kFeedUnavailableMessage,
                              QStringLiteral("refusing %1: not https").arg(url.toString()));
    std::unique_ptr<QNetworkReply, ReplyDeleter> reply(m_network.get(request));
    // Tells an abort for size from other aborts, which all finish the reply with an error.
    bool tooLong = false;
    QNetworkReply *raw = reply.get();
    connect(raw, &QNetworkReply::downloadProgress, raw, [raw, maxBytes, &tooLong, onProgress](qint64 received, qint64) {
        // Stops an oversized transfer while it is still arriving. With a limit of 1000, a count of
        // 1000 passes and 1001 aborts.
        if (received > maxBytes) {
            tooLong = true;
            raw->abort();
        } else if (onProgress) {
            onProgress(received);
        }
    });
    // Aborting makes the reply finish, which is what ends the wait below.
    const CancellationToken::Registration abortOnCancel = cancel.onCancel([raw] { raw->abort(); });
    // A reply that has already finished will not emit finished() again, so waiting for it would
    // never end.
    if (!raw->isFinished())
        co_await qCoro(raw, &QNetworkReply::finished);
    // The order of these checks matters. A cancel and an excess both abort the reply, so testing
    // raw->error() first would report either as a failed download.
    cancel.throwIfCancelled();
    if (tooLong)
        throw SelfUpdateError(SelfUpdateError::Kind::integrityFailed, SelfUpdateError::kIntegrityMessage,
                              QStringLiteral("%1 sent more than %2 bytes").arg(url.toString()).arg(maxBytes));
    if (raw->error() != QNetworkReply::NoError)
        throw SelfUpdateError(SelfUpdateError::Kind::downloadFailed, kDownloadFailedMessage,
                              QStringLiteral("%1: %2").arg(url.toString(), raw->errorString()));
    // After redirects, url() is the address that really answered, and its body is used only if
    // that was https too.
    if (raw->url().scheme() != QLatin1String("https"))
        throw SelfUpdateError(SelfUpdateError::Kind::downloadFailed, kDownloadFailedMessage,
                              QStringLiteral("%1 ended at %2").arg(url.toString(), raw->url().toString()));
    co_return raw->readAll();
}

QCoro::Task<QString> FeedUpdater::downloadArchive(UpdateItem item, bool showsProgress)
{
    // Shared by the progress window and fetch(), so a cancel in the window aborts the transfer.
    CancellationToken cancel;
    std::unique_ptr<UpdateDownloadProgress> progress;
    std::function<void(qint64)> onProgress;
    if (showsProgress) {
        progress = m_options.dialogs->showDownloadProgress(item, cancel);
        // The bare pointer is good for as long as fetch() runs, since `progress` is reset only
        // after that.
        onProgress = [window = progress.get()](qint64 received) { window->setReceived(received); };
    }
    // The announced length is also the limit. A longer body fails in fetch(); a shorter one is
    // left to verifyUpdateArchive(), which is given the same length.
    const QByteArray bytes = co_await fetch(item.archiveUrl, item.archiveLength, onProgress, cancel);
    // Closed before the checks, whose failure shows an error dialog.
    progress.reset();
    QDir().mkpath(m_options.downloadFolder);
    // The version is dotted decimals by now (isNewerVersion), so it is safe in a name.
    const QString path = joinPath(m_options.downloadFolder, QStringLiteral("Orvane-%1.zip").arg(item.displayVersion));
    try {
        writeFileAtomically(path, bytes);
    } catch (const FileSystemError &error) {
        // The user reads the general download message, while the log keeps the file system's
        // reason.
        throw SelfUpdateError(SelfUpdateError::Kind::downloadFailed, kDownloadFailedMessage, error.logDescription());
    }
    // The background task gets copies, so it does not touch the updater from another thread.
    const QByteArray key = m_options.publicKey;
    auto verify = [path, item, key] {
        verifyUpdateArchive(path, item.archiveLength, item.archiveSignature, key);
        return true;
    };
    try {
        co_await runInBackground<bool>(std::move(verify));
    } catch (const SelfUpdateError &) {
        // A rejected archive is not left on disk; the rethrown error lets runCheck() log and show
        // it.
        QFile::remove(path);
        throw;
    }
    log(QStringLiteral("Self-update: downloaded and verified Orvane %1 (%2 bytes)")
            .arg(item.displayVersion)
            .arg(item.archiveLength));
    co_return path;
}

UpdateInstallHandler FeedUpdater::installHandler(const UpdateItem &item, const QString &archive)
{
    // The delegate may call the handler long after this check; once the updater has gone, the call
    // does nothing.
    QPointer<FeedUpdater> self(this);
    return [self, item, archive] {
        if (self)
            self->install(item, archive, true);
    };
}

QCoro::Task<void> FeedUpdater::installPendingUpdateOnQuit()
{
    if (!m_pendingQuitInstall)
        co_return;
    // Taken out and cleared before the wait, so a second call finds nothing to install. The
    // explicit null is needed because a moved-from std::function may still hold something.
    auto pending = std::move(m_pendingQuitInstall);
    m_pendingQuitInstall = nullptr;
    co_await pending();
}

QCoro::Task<void> FeedUpdater::install(UpdateItem item, QString archive, bool relaunch)
{
    QPointer<FeedUpdater> self(this);
    m_installing = true;
    const QByteArray key = m_options.publicKey;
    const QString installRoot = m_options.installRoot;
    const QString identifier = m_options.bundleIdentifier;
    // Checked again: the archive waited on disk, perhaps for a whole session.
    auto verifyAndInstall = [archive, item, key, installRoot, identifier] {
        // Verification reports a bad archive by throwing, so installUpdateArchive() is not reached
        // with one.
        verifyUpdateArchive(archive, item.archiveLength, item.archiveSignature, key);
        installUpdateArchive(archive, installRoot, identifier);
        return true;
    };
    bool installed = false;
    try {
        // On a caught failure `installed` stays false, and the clean-up and installFinished(false)
        // below still run.
        installed = co_await runInBackground<bool>(std::move(verifyAndInstall));
    } catch (const OrvaneError &error) {
        if (self) {
            log(QStringLiteral("Self-update: installing Orvane %1 failed: %2")
                    .arg(item.displayVersion, error.logDescription()));
            // At the application's end nobody is left to read a dialog.
            if (relaunch)
                m_options.dialogs->showUpdateError(error.userMessage());
        }
    }
    // Needs only the local path, so it comes before the check of `self`. The archive goes after a
    // caught failure too, and another attempt has to download it again.
    QFile::remove(archive);
    if (!self)
        co_return;
    m_installing = false;
    if (installed) {
        log(QStringLiteral("Self-update: installed Orvane %1 into %2").arg(item.displayVersion, installRoot));
        if (relaunch) {
            // Told first, because the launcher may ask the application to quit.
            m_delegate.willRelaunchApplication();
            m_options.launcher->relaunch(joinPath(installRoot, m_options.relaunchProgram), {});
        }
    }
    Q_EMIT installFinished(installed);
}

void FeedUpdater::setBusy(bool busy)
{
    // Listeners hear only of real changes, and with the value turned round: busy means that no
    // check can be started.
    if (m_busy == busy)
        return;
    m_busy = busy;
    Q_EMIT canCheckForUpdatesChanged(!busy);
}

void FeedUpdater::log(const QString &message) const
{
    // The log is optional; without one the messages are dropped.
    if (m_options.log)
        m_options.log->log(message, kLogFile);
}
