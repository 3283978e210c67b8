#pragma once
// The application's self-update as the menus and windows see it: the
// published state they show and the operations they call. It adds one rule to
// the updater: no check, no update and no relaunch while an NSP session is
// active; such a check is remembered and an installation waits for the user.

#include "SelfUpdate/AppUpdatePolicy.h"
#include "SelfUpdate/SelfUpdater.h"
#include "SelfUpdate/UpdateBundleInfo.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class AppSettings;
class UpdaterDelegateBridge;

namespace UpdateSettingsKeys {
inline const QString kAutomaticallyChecks = QStringLiteral("Orvane.selfUpdate.automaticChecks");
inline const QString kAutomaticallyDownloads = QStringLiteral("Orvane.selfUpdate.automaticDownloads");
} // namespace UpdateSettingsKeys

class UpdateController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isConfigured READ isConfigured CONSTANT)
    Q_PROPERTY(QString currentVersion READ currentVersion CONSTANT)
    Q_PROPERTY(QString currentBuild READ currentBuild CONSTANT)
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)
    Q_PROPERTY(bool automaticallyChecksForUpdates READ automaticallyChecksForUpdates NOTIFY automaticallyChecksForUpdatesChanged)
    Q_PROPERTY(bool automaticallyDownloadsUpdates READ automaticallyDownloadsUpdates NOTIFY automaticallyDownloadsUpdatesChanged)
    Q_PROPERTY(QString deferredNotice READ deferredNoticeText NOTIFY deferredNoticeChanged)
    Q_PROPERTY(bool hasDeferredUpdateCheck READ hasDeferredUpdateCheck NOTIFY hasDeferredUpdateCheckChanged)
    Q_PROPERTY(QString deferredInstallVersion READ deferredInstallVersionText NOTIFY deferredInstallVersionChanged)
    Q_PROPERTY(bool hasDeferredInstall READ hasDeferredInstall NOTIFY hasDeferredInstallChanged)

public:
    UpdateController(const UpdateBundleInfo &bundle, AppSettings &defaults, std::function<bool()> isNSPRunningProvider,
                     SelfUpdaterFactory makeUpdater, QObject *parent = nullptr);
    ~UpdateController() override;

    const std::optional<QString> &feedURLString() const { return m_feedURLString; }
    bool isConfigured() const { return m_isConfigured; }
    const QString &currentVersion() const { return m_currentVersion; }
    const QString &currentBuild() const { return m_currentBuild; }
    bool canCheckForUpdates() const { return m_canCheckForUpdates; }
    bool automaticallyChecksForUpdates() const { return m_automaticallyChecksForUpdates; }
    bool automaticallyDownloadsUpdates() const { return m_automaticallyDownloadsUpdates; }
    const std::optional<QString> &deferredNotice() const { return m_deferredNotice; }
    bool hasDeferredUpdateCheck() const { return m_hasDeferredUpdateCheck; }
    const std::optional<QString> &deferredInstallVersion() const { return m_deferredInstallVersion; }
    bool hasDeferredInstall() const { return m_hasDeferredInstall; }

    void setIsNSPRunningProvider(std::function<bool()> provider) { m_isNSPRunningProvider = std::move(provider); }
    void setOnBeforeRelaunch(std::function<void()> callback) { m_onBeforeRelaunch = std::move(callback); }
    void setOnDeferredNotice(std::function<void(const QString &)> callback) { m_onDeferredNotice = std::move(callback); }

    // The user's check: a message for the caller to show, or none when the
    // updater's own check started. A returned message is the caller's alone to
    // show; the deferred-notice hook carries only what nobody asked for.
    std::optional<QString> checkForUpdates();
    // A message while the installation must still wait, else none; shown by
    // the caller, like checkForUpdates()'s.
    std::optional<QString> installDeferredUpdateNow();
    // Each stores the switch and applies it; false when the setting could not
    // be saved, and the switch then keeps its stored value.
    bool setAutomaticallyChecksForUpdates(bool on);
    bool setAutomaticallyDownloadsUpdates(bool on);
    void handleNSPDidExit();
    // At the application's end, once the session's processes are stopped:
    // an update that was downloaded on its own is swapped in, without a
    // relaunch. Returns when the swap is done; nothing happens when no such
    // update waits.
    void installPendingUpdateOnQuit();

    // Used by the delegate bridge. Throws UpdaterRefusal (1001) during a session.
    void validateMayPerformUpdateCheck(bool userInitiated);
    bool shouldPostponeInstallOrRelaunch(const std::optional<QString> &version, UpdateInstallHandler installHandler);
    // The bridge's should-proceed answer; throws UpdaterRefusal (1002).
    void validateShouldProceedWithUpdate(const std::optional<QString> &version, bool userInitiated);
    void runBeforeRelaunch();

    static const QString kNSPRunningCheckMessage;
    static const QString kNotConfiguredMessage;

Q_SIGNALS:
    void canCheckForUpdatesChanged();
    void automaticallyChecksForUpdatesChanged();
    void automaticallyDownloadsUpdatesChanged();
    void deferredNoticeChanged();
    void hasDeferredUpdateCheckChanged();
    void deferredInstallVersionChanged();
    void hasDeferredInstallChanged();

private:
    QString deferredNoticeText() const { return m_deferredNotice.value_or(QString()); }
    QString deferredInstallVersionText() const { return m_deferredInstallVersion.value_or(QString()); }
    bool isNSPRunning() const { return m_isNSPRunningProvider && m_isNSPRunningProvider(); }
    void showDeferredNotice(const QString &message);
    // Remembers the check for when NSP closes, tells a user who asked, and
    // throws UpdaterRefusal with `code`.
    [[noreturn]] void refuseDuringSession(int code, const QString &message, bool userInitiated);

    // Stores `value` and notifies through `changed` when it differs.
    template <typename T>
    void assign(T &field, T value, void (UpdateController::*changed)());
    void setCanCheckForUpdates(bool value);
    void setAutomaticallyChecks(bool value);
    void setAutomaticallyDownloads(bool value);
    void setDeferredNotice(std::optional<QString> value);
    void setHasDeferredUpdateCheck(bool value);
    void setDeferredInstallVersion(std::optional<QString> value);
    void setHasDeferredInstall(bool value);

    QString m_bundleIdentifier;
    std::optional<QString> m_feedURLString;
    bool m_isConfigured = false;
    QString m_currentVersion;
    QString m_currentBuild;
    bool m_canCheckForUpdates = false;
    bool m_automaticallyChecksForUpdates = false;
    bool m_automaticallyDownloadsUpdates = false;
    std::optional<QString> m_deferredNotice;
    bool m_hasDeferredUpdateCheck = false;
    std::optional<QString> m_deferredInstallVersion;
    bool m_hasDeferredInstall = false;
    std::function<bool()> m_isNSPRunningProvider;
    std::function<void()> m_onBeforeRelaunch;
    std::function<void(const QString &)> m_onDeferredNotice;
    AppSettings &m_defaults;
    UpdateInstallHandler m_pendingInstallHandler;
    std::unique_ptr<UpdaterDelegateBridge> m_delegateBridge;
    std::unique_ptr<SelfUpdater> m_updaterController;
};
