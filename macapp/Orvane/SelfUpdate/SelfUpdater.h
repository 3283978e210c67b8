#pragma once
// The self-update framework as the application sees it: an updater that
// checks a feed, shows its own dialogs, downloads, verifies and installs, and
// asks its delegate five questions on the way. FeedUpdater is the one real
// implementation; the controller's tests use a fake.

#include "Foundation/Errors.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

enum class UpdateCheckKind { userInitiated, background, informationOnly };

// One entry of the feed: the version it offers and where its archive lies.
struct UpdateItem {
    QString displayVersion;
    QString build;
    QUrl archiveUrl;
    qint64 archiveLength = 0;
    // Ed25519 signature over the archive's exact bytes.
    QByteArray archiveSignature;
    // What the new version brings, as plain text; may be empty.
    QString releaseNotes;
};

// Installs the downloaded update and relaunches the application.
using UpdateInstallHandler = std::function<void()>;

// A delegate's refusal of a check or an update; the updater stops there.
class UpdaterRefusal : public OrvaneError {
public:
    static constexpr int kCheckRefusedDuringSession = 1001;
    static constexpr int kUpdatePostponedDuringSession = 1002;
    UpdaterRefusal(const QString &bundleIdentifier, int code, const QString &message);
};

// The five questions, asked on the main thread in this order of a run.
class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;
    // Throws UpdaterRefusal to refuse the check.
    virtual void mayPerformUpdateCheck(UpdateCheckKind kind) = 0;
    // Throws UpdaterRefusal to drop the found update.
    virtual void shouldProceedWithUpdate(const UpdateItem &item, UpdateCheckKind kind) = 0;
    // True: the delegate keeps `install` and calls it later.
    virtual bool shouldPostponeRelaunchForUpdate(const UpdateItem &item, UpdateInstallHandler install) = 0;
    virtual bool willInstallUpdateOnQuit(const UpdateItem &item, UpdateInstallHandler install) = 0;
    virtual void willRelaunchApplication() = 0;
};

class SelfUpdater : public QObject {
    Q_OBJECT
public:
    ~SelfUpdater() override = default;

    // Begins the automatic schedule; nothing runs before.
    virtual void start() = 0;
    // The user's check, with the updater's dialogs.
    virtual void checkForUpdates() = 0;
    virtual void checkForUpdatesInBackground() = 0;

    virtual bool automaticallyChecksForUpdates() const = 0;
    virtual void setAutomaticallyChecksForUpdates(bool on) = 0;
    virtual bool automaticallyDownloadsUpdates() const = 0;
    virtual void setAutomaticallyDownloadsUpdates(bool on) = 0;

    // False while a check or an update is under way.
    virtual bool canCheckForUpdates() const = 0;

    // Installs, without a relaunch, an update that was downloaded on its own
    // and waits for the application's end; nothing when none waits.
    virtual QCoro::Task<void> installPendingUpdateOnQuit() = 0;

Q_SIGNALS:
    void canCheckForUpdatesChanged(bool canCheck);
};

// The automatic flags a new updater starts with.
struct SelfUpdaterFlags {
    bool automaticallyChecks = true;
    bool automaticallyDownloads = false;
};

using SelfUpdaterFactory = std::function<std::unique_ptr<SelfUpdater>(UpdaterDelegate &delegate, SelfUpdaterFlags flags)>;
