#pragma once
// Only what the update controller needs of an updater that never runs: the
// interface tests build a real UpdateController on it, and derive from it
// what one test needs the updater to do.

#include "SelfUpdate/SelfUpdater.h"

namespace testsupport {

class IdleUpdater : public SelfUpdater {
public:
    void start() override {}
    void checkForUpdates() override {}
    void checkForUpdatesInBackground() override {}
    bool automaticallyChecksForUpdates() const override { return false; }
    void setAutomaticallyChecksForUpdates(bool) override {}
    bool automaticallyDownloadsUpdates() const override { return false; }
    void setAutomaticallyDownloadsUpdates(bool) override {}
    bool canCheckForUpdates() const override { return true; }
    QCoro::Task<void> installPendingUpdateOnQuit() override { co_return; }
};

} // namespace testsupport
