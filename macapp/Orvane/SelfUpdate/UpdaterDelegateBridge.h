#pragma once
// Answers the updater's five questions for the UpdateController, which it
// holds weakly: once the controller is gone every answer is the updater's
// default (checks and updates go ahead, nothing is postponed).

#include "SelfUpdate/SelfUpdater.h"

#include <QObject>
#include <QPointer>

class UpdateController;

class UpdaterDelegateBridge final : public QObject, public UpdaterDelegate {
    Q_OBJECT
public:
    UpdaterDelegateBridge() = default;

    void setOwner(UpdateController *owner) { m_owner = owner; }

    void mayPerformUpdateCheck(UpdateCheckKind kind) override;
    void shouldProceedWithUpdate(const UpdateItem &item, UpdateCheckKind kind) override;
    bool shouldPostponeRelaunchForUpdate(const UpdateItem &item, UpdateInstallHandler install) override;
    bool willInstallUpdateOnQuit(const UpdateItem &item, UpdateInstallHandler install) override;
    void willRelaunchApplication() override;

private:
    QPointer<UpdateController> m_owner;
};
