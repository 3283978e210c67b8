/*
 * Sits between the user interface and the updater, and holds back work while the session provider
 * reports true. The updater's questions arrive through the delegate bridge at the validate and
 * postpone methods, which either let it go on, throw a refusal or keep its install handler. A
 * refused check is only a flag, which handleNSPDidExit() can turn into a background check; a
 * postponed install is merely announced there and runs from installDeferredUpdateNow(). Without a
 * usable feed and key the updater object exists but is never started or called.
 */
#include "SelfUpdate/UpdateController.h"

#include "Foundation/NestedEventLoop.h"
#include "Foundation/AppSettings.h"
#include "SelfUpdate/UpdaterDelegateBridge.h"

const QString UpdateController::kNSPRunningCheckMessage =
    QStringLiteral("Haltech NSP is currently running. Close Haltech NSP before checking for app updates.");
const QString UpdateController::kNotConfiguredMessage =
    QStringLiteral("Automatic app updates become available once this build of Orvane is signed with its update key. "
                   "Until then, newer versions of Orvane are on the Haltech website.");

UpdateController::UpdateController(const UpdateBundleInfo &bundle, AppSettings &defaults,
                                   std::function<bool()> isNSPRunningProvider, SelfUpdaterFactory makeUpdater,
                                   QObject *parent)
    : QObject(parent)
    , m_bundleIdentifier(bundle.bundleIdentifier)
    , m_isNSPRunningProvider(std::move(isNSPRunningProvider))
    , m_defaults(defaults)
{
    m_feedURLString = bundle.feedURL;
    m_currentVersion = bundle.shortVersion.value_or(QStringLiteral("0.1.0"));
    m_currentBuild = bundle.version.value_or(QStringLiteral("1"));
    m_isConfigured = isSelfUpdateConfigured(m_feedURLString, bundle.publicKey);
    // A stored setting wins over the build's default, and with neither present checks are on.
    m_automaticallyChecksForUpdates =
        m_defaults.boolValue(UpdateSettingsKeys::kAutomaticallyChecks, bundle.automaticChecks.value_or(true));
    // Downloads without checks would never happen, so they never read as on.
    m_automaticallyDownloadsUpdates =
        m_automaticallyChecksForUpdates && m_defaults.boolValue(UpdateSettingsKeys::kAutomaticallyDownloads, false);

    // The bridge must exist first, because the factory receives a reference to it. The owner is
    // set only after start() has returned, so this object is not yet reachable through the bridge
    // while start() runs.
    m_delegateBridge = std::make_unique<UpdaterDelegateBridge>();
    m_updaterController = makeUpdater(*m_delegateBridge,
                                      SelfUpdaterFlags{m_automaticallyChecksForUpdates, m_automaticallyDownloadsUpdates});
    if (m_isConfigured)
        m_updaterController->start();
    m_delegateBridge->setOwner(this);

    if (!m_isConfigured) {
        // The user's check must reach checkForUpdates() to be told why nothing happens.
        m_canCheckForUpdates = true;
        return;
    }
    // The updater's own values replace the ones passed in as flags, so the published state shows
    // what it really uses. They are assigned directly, without change signals, since nobody can be
    // connected to this object yet.
    m_automaticallyChecksForUpdates = m_updaterController->automaticallyChecksForUpdates();
    m_automaticallyDownloadsUpdates = m_updaterController->automaticallyDownloadsUpdates();
    m_canCheckForUpdates = m_updaterController->canCheckForUpdates();
    connect(m_updaterController.get(), &SelfUpdater::canCheckForUpdatesChanged, this,
            [this](bool canCheck) { setCanCheckForUpdates(canCheck); });
}

UpdateController::~UpdateController()
{
    // The updater may still ask its delegate while it is torn down.
    m_delegateBridge->setOwner(nullptr);
    // Destroyed here explicitly, while the bridge it was given by reference and the other members
    // still exist.
    m_updaterController.reset();
}

std::optional<QString> UpdateController::checkForUpdates()
{
    // The caller shows the returned text: the notice hook stays silent, so
    // the banner and its announcement come once.
    if (isNSPRunning()) {
        setHasDeferredUpdateCheck(true);
        setDeferredNotice(kNSPRunningCheckMessage);
        return kNSPRunningCheckMessage;
    }
    setHasDeferredUpdateCheck(false);
    // A waiting installation keeps its notice, since a new check does not settle it.
    if (!m_hasDeferredInstall)
        setDeferredNotice(std::nullopt);
    if (m_isConfigured) {
        m_updaterController->checkForUpdates();
        return std::nullopt;
    }
    return kNotConfiguredMessage;
}

void UpdateController::validateMayPerformUpdateCheck(bool userInitiated)
{
    if (!isNSPRunning())
        return;
    refuseDuringSession(UpdaterRefusal::kCheckRefusedDuringSession, kNSPRunningCheckMessage, userInitiated);
}

// Relies on the policy supplying a postpone message whenever it does not say proceed; the message
// is dereferenced without a test.
void UpdateController::validateShouldProceedWithUpdate(const std::optional<QString> &version, bool userInitiated)
{
    const auto decision = AppUpdatePolicy::evaluateInstallOrRelaunch(isNSPRunning(), version);
    if (decision.isProceed())
        return;
    refuseDuringSession(UpdaterRefusal::kUpdatePostponedDuringSession, *decision.postponeMessage, userInitiated);
}

void UpdateController::refuseDuringSession(int code, const QString &message, bool userInitiated)
{
    // The flag and the notice are set before the throw, so they survive the refusal. Only a check
    // the user started also calls the notice hook; a background one changes the published notice
    // quietly.
    setHasDeferredUpdateCheck(true);
    if (userInitiated)
        showDeferredNotice(message);
    else
        setDeferredNotice(message);
    throw UpdaterRefusal(m_bundleIdentifier, code, message);
}

// False means the updater may go on at once, and the handler is not kept. True means this object
// now holds the handler and the updater must wait for it to be called. A second postponement
// replaces the earlier handler and version.
bool UpdateController::shouldPostponeInstallOrRelaunch(const std::optional<QString> &version,
                                                       UpdateInstallHandler installHandler)
{
    const auto decision = AppUpdatePolicy::evaluateInstallOrRelaunch(isNSPRunning(), version);
    if (decision.isProceed())
        return false;
    m_pendingInstallHandler = std::move(installHandler);
    setHasDeferredInstall(true);
    setDeferredInstallVersion(version);
    showDeferredNotice(*decision.postponeMessage);
    return true;
}

void UpdateController::runBeforeRelaunch()
{
    if (m_onBeforeRelaunch)
        m_onBeforeRelaunch();
}

void UpdateController::handleNSPDidExit()
{
    // The provider is asked again, so a call that comes while a session is still active changes
    // nothing and the deferred state stays for the next one.
    if (isNSPRunning())
        return;
    // A waiting installation takes precedence over a remembered check. With both set, only the
    // install notice is shown and the check flag stays set.
    if (m_hasDeferredInstall) {
        const QString subject = m_deferredInstallVersion ? QStringLiteral("Orvane ") + *m_deferredInstallVersion
                                                         : QStringLiteral("An Orvane update");
        showDeferredNotice(subject + QStringLiteral(" is ready to install now that Haltech NSP has closed."));
        return;
    }
    if (!m_hasDeferredUpdateCheck)
        return;
    // The flag is cleared even when automatic checks are off; the remembered check is then
    // dropped, not run.
    setHasDeferredUpdateCheck(false);
    setDeferredNotice(std::nullopt);
    if (m_isConfigured && m_automaticallyChecksForUpdates)
        m_updaterController->checkForUpdatesInBackground();
}

void UpdateController::installPendingUpdateOnQuit()
{
    // An unconfigured updater was never started, so it is not asked to install.
    if (!m_isConfigured)
        return;
    // No time limit: its steps are bounded, and an unpacking cut short by
    // the program's end would leave a half-made folder beside the installation.
    waitOnNestedEventLoop(m_updaterController->installPendingUpdateOnQuit());
}

std::optional<QString> UpdateController::installDeferredUpdateNow()
{
    // The session is checked again because one may have started since the postponement. The
    // handler and the deferred state are left untouched in that case, so the user can try again
    // later.
    const auto decision = AppUpdatePolicy::evaluateInstallOrRelaunch(isNSPRunning(), m_deferredInstallVersion);
    if (!decision.isProceed()) {
        // Returned for the caller to show, as checkForUpdates() does.
        setDeferredNotice(*decision.postponeMessage);
        return decision.postponeMessage;
    }
    if (!m_pendingInstallHandler)
        return std::nullopt;
    // The handler is taken out and the state cleared before anything runs, so a repeated or nested
    // call finds no handler and cannot install twice. The explicit null is needed because a
    // moved-from std::function has an unspecified state.
    UpdateInstallHandler install = std::move(m_pendingInstallHandler);
    m_pendingInstallHandler = nullptr;
    setHasDeferredInstall(false);
    setDeferredInstallVersion(std::nullopt);
    setDeferredNotice(std::nullopt);
    // The relaunch callback must come first, since the handler may go on to end the program.
    runBeforeRelaunch();
    install();
    return std::nullopt;
}

// The setting is saved before the switch changes, so a failed save leaves the switch and the
// updater alone. Turning checks off also turns downloads off: with both on, a call with false
// stores false twice and passes both to the updater. Turning checks back on does not restore
// downloads.
bool UpdateController::setAutomaticallyChecksForUpdates(bool on)
{
    if (!m_defaults.setValue(UpdateSettingsKeys::kAutomaticallyChecks, on))
        return false;
    setAutomaticallyChecks(on);
    bool saved = true;
    if (!on && m_automaticallyDownloadsUpdates) {
        saved = m_defaults.setValue(UpdateSettingsKeys::kAutomaticallyDownloads, false);
        if (saved)
            setAutomaticallyDownloads(false);
    }
    // The updater is told last, after the settings and the published state.
    if (m_isConfigured) {
        m_updaterController->setAutomaticallyChecksForUpdates(on);
        if (!on)
            m_updaterController->setAutomaticallyDownloadsUpdates(false);
    }
    return saved;
}

bool UpdateController::setAutomaticallyDownloadsUpdates(bool on)
{
    // Asking for downloads while checks are off stores false and still returns true, because the
    // return value reports the save and not the resulting switch.
    const bool stored = on && m_automaticallyChecksForUpdates;
    if (!m_defaults.setValue(UpdateSettingsKeys::kAutomaticallyDownloads, stored))
        return false;
    setAutomaticallyDownloads(stored);
    if (m_isConfigured)
        m_updaterController->setAutomaticallyDownloadsUpdates(stored);
    return true;
}

void UpdateController::showDeferredNotice(const QString &message)
{
    // Published before the hook runs, so a hook that reads deferredNotice() sees the new text.
    setDeferredNotice(message);
    if (m_onDeferredNotice)
        m_onDeferredNotice(message);
}

// The field is written before the signal, so slots read the new value. An equal value emits
// nothing, which keeps repeated refusals with the same message from notifying again.
template <typename T>
void UpdateController::assign(T &field, T value, void (UpdateController::*changed)())
{
    if (field == value)
        return;
    field = std::move(value);
    Q_EMIT(this->*changed)();
}

void UpdateController::setCanCheckForUpdates(bool value)
{
    assign(m_canCheckForUpdates, value, &UpdateController::canCheckForUpdatesChanged);
}

void UpdateController::setAutomaticallyChecks(bool value)
{
    assign(m_automaticallyChecksForUpdates, value, &UpdateController::automaticallyChecksForUpdatesChanged);
}

void UpdateController::setAutomaticallyDownloads(bool value)
{
    assign(m_automaticallyDownloadsUpdates, value, &UpdateController::automaticallyDownloadsUpdatesChanged);
}

void UpdateController::setDeferredNotice(std::optional<QString> value)
{
    assign(m_deferredNotice, std::move(value), &UpdateController::deferredNoticeChanged);
}

void UpdateController::setHasDeferredUpdateCheck(bool value)
{
    assign(m_hasDeferredUpdateCheck, value, &UpdateController::hasDeferredUpdateCheckChanged);
}

void UpdateController::setDeferredInstallVersion(std::optional<QString> value)
{
    assign(m_deferredInstallVersion, std::move(value), &UpdateController::deferredInstallVersionChanged);
}

void UpdateController::setHasDeferredInstall(bool value)
{
    assign(m_hasDeferredInstall, value, &UpdateController::hasDeferredInstallChanged);
}
