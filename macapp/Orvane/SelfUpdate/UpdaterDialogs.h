#pragma once
// The dialogs the updater shows; the application shell draws them.

#include "Foundation/Cancellation.h"
#include "SelfUpdate/SelfUpdater.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>

// The progress of a download the user is waiting for; its window closes
// when this goes.
class UpdateDownloadProgress {
public:
    virtual ~UpdateDownloadProgress() = default;
    // Bytes received so far of the item's declared length.
    virtual void setReceived(qint64 received) = 0;
};

class UpdaterDialogs {
public:
    virtual ~UpdaterDialogs() = default;
    // A newer version was found: true when the user wants it installed.
    virtual QCoro::Task<bool> offerUpdate(UpdateItem item, QString currentVersion) = 0;
    // The accepted update is downloading; the user's Cancel cancels `cancel`.
    virtual std::unique_ptr<UpdateDownloadProgress> showDownloadProgress(const UpdateItem &item,
                                                                         CancellationToken cancel) = 0;
    // The user's check found nothing newer.
    virtual void showUpToDate(const QString &currentVersion) = 0;
    virtual void showUpdateError(const QString &message) = 0;
};
