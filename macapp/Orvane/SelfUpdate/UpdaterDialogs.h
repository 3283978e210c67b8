#pragma once
// The dialogs the updater shows; the application shell draws them.

#include "SelfUpdate/SelfUpdater.h"

#include <QCoro/QCoroTask>
#include <QString>

class UpdaterDialogs {
public:
    virtual ~UpdaterDialogs() = default;
    // A newer version was found: true when the user wants it installed.
    virtual QCoro::Task<bool> offerUpdate(UpdateItem item, QString currentVersion) = 0;
    // The user's check found nothing newer.
    virtual void showUpToDate(const QString &currentVersion) = 0;
    virtual void showUpdateError(const QString &message) = 0;
};
