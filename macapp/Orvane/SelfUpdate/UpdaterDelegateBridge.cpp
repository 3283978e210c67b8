/*
 * Passes each updater callback on to the UpdateController while it exists, reducing the check kind
 * to a user-initiated flag and the item to its display version. A postponed relaunch and an
 * install on quit reach the same controller call, which gets nothing to tell them apart.
 */
#include "SelfUpdate/UpdaterDelegateBridge.h"

#include "SelfUpdate/UpdateController.h"

void UpdaterDelegateBridge::mayPerformUpdateCheck(UpdateCheckKind kind)
{
    if (m_owner)
        m_owner->validateMayPerformUpdateCheck(kind == UpdateCheckKind::userInitiated);
}

void UpdaterDelegateBridge::shouldProceedWithUpdate(const UpdateItem &item, UpdateCheckKind kind)
{
    if (m_owner)
        m_owner->validateShouldProceedWithUpdate(item.displayVersion, kind == UpdateCheckKind::userInitiated);
}

bool UpdaterDelegateBridge::shouldPostponeRelaunchForUpdate(const UpdateItem &item, UpdateInstallHandler install)
{
    // Returning false here drops the install handler without calling it.
    if (!m_owner)
        return false;
    return m_owner->shouldPostponeInstallOrRelaunch(item.displayVersion, std::move(install));
}

bool UpdaterDelegateBridge::willInstallUpdateOnQuit(const UpdateItem &item, UpdateInstallHandler install)
{
    if (!m_owner)
        return false;
    return m_owner->shouldPostponeInstallOrRelaunch(item.displayVersion, std::move(install));
}

void UpdaterDelegateBridge::willRelaunchApplication()
{
    if (m_owner)
        m_owner->runBeforeRelaunch();
}
