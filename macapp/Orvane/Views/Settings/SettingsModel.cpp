/*
 * Getters here keep no copy of the controllers' state: each call reads the application controller
 * by property name through the shell's model, or asks the update controller, and mostly leaves the
 * wording to SettingsRules or ReadyRules. One connection drives every refresh, from the shell's
 * change signal through the revision counter to `changed`, on which QML reads the properties
 * again. The update controller may be absent, so its uses are guarded by a null test. Presses go
 * straight to the update controller or to the callbacks in the options.
 */
#include "Views/Settings/SettingsModel.h"

#include "Foundation/AppSettings.h"
#include "SelfUpdate/UpdateController.h"
#include "Updates/HaltechDataState.h"
#include "Views/About/OpenSourceNotice.h"
#include "Views/Ready/ReadyRules.h"
#include "Views/Setup/ScreenSupport.h"
#include "Views/Shell/ShellModel.h"

using ScreenSupport::typed;

SettingsModel::SettingsModel(ShellModel &shell, UpdateController *updateController, Options options, QObject *parent)
    : QObject(parent)
    , m_shell(shell)
    , m_updateController(updateController)
    , m_options(std::move(options))
{
    // Options fills in a clock by default, but a caller may still pass a null one, and
    // haltechDataLook() dereferences it without a test.
    if (!m_options.clock)
        m_options.clock = Clock::system();
    // The shell's model already follows every NOTIFY of both controllers.
    connect(&m_shell, &ShellModel::changed, this, &SettingsModel::bump);
}

void SettingsModel::bump()
{
    // Raised before the signal, so that a binding run by `changed` already reads the new number.
    // QML passes it to updateStatusRow(), whose result has no NOTIFY of its own; a changed
    // argument is what makes that call run again.
    ++m_revision;
    Q_EMIT changed();
}

// Takes a fresh snapshot for statusRows(), so one pass over the rows works from one set of values.
// A value that can't be read as its type falls back to a neutral one instead of failing.
AdvancedStatusState SettingsModel::advancedState() const
{
    AdvancedStatusState s;
    s.engineReady = m_shell.controllerFlag("engineReady");
    s.nspVersion = ShellModel::optionalText(m_shell.controllerValue("nspVersion"));
    // Derived from the screen being shown, not from a flag of the controller: any screen but
    // "ready" counts as not installed, which matters only while there is no version to show.
    s.nspInstalled = m_shell.screen() == QStringLiteral("ready");
    // The fallback `unknown` makes the updater row read "Checking…".
    s.updaterState = typed<UpdaterServiceState>(m_shell.controllerValue("updaterState")).value_or(UpdaterServiceState::unknown);
    s.isKeepAliveRunning = m_shell.controllerFlag("isKeepAliveRunning");
    s.isNSPRunning = m_shell.controllerFlag("isNSPRunning");
    s.isUSBHelperRunning = m_shell.controllerFlag("isUSBHelperRunning");
    s.localAuthReady = m_shell.controllerFlag("localAuthReady");
    s.localAuthFailed = m_shell.controllerFlag("localAuthFailed");
    s.isRepairingLocalAuth = m_shell.controllerFlag("isRepairingLocalAuth");
    s.fontsAndDisplayReady = m_shell.controllerFlag("fontsAndDisplayReady");
    // Stays empty when there is no value, and the display row then gives its ready text without a
    // scale.
    s.setupLogPixels = ScreenSupport::optional<qint64>(m_shell.controllerValue("setupLogPixels"));
    s.dialogPolicyReady = m_shell.controllerFlag("dialogPolicyReady");
    s.wifiStatus = typed<WiFiECUStatus>(m_shell.controllerValue("wifiStatus")).value_or(WiFiECUStatus{});
    return s;
}

QVariantList SettingsModel::statusRowList() const
{
    // QML can't read the plain row struct, so each row becomes a map; the delegates depend on
    // these key names.
    QVariantList rows;
    for (const SettingsStatusRow &row : statusRows())
        rows.append(QVariantMap{{QStringLiteral("label"), row.label},
                                {QStringLiteral("value"), row.value},
                                {QStringLiteral("monospacedDigits"), row.monospacedDigits}});
    return rows;
}

ReadyRules::DataRowLook SettingsModel::haltechDataLook() const
{
    // Without a readable state the row is drawn as idle with no value given, so the rule below has
    // a state to work on in every case.
    const HaltechDataState state =
        typed<HaltechDataState>(m_shell.controllerValue("haltechDataState")).value_or(HaltechDataState::idle(std::nullopt));
    // The main window's rule, so that both rows say the same, "Not available"
    // without the updater tool included.
    return ReadyRules::dataRowLook(state, m_shell.controllerFlag("hasUpdaterTool"), m_options.clock->wallNow());
}

QString SettingsModel::haltechDataText() const
{
    return haltechDataLook().value;
}

bool SettingsModel::haltechDataCheckShown() const
{
    // The button's title doubles as its visibility: the shared rule leaves it out where no check
    // is offered.
    return haltechDataLook().buttonTitle.has_value();
}

bool SettingsModel::reinstallEnabled() const
{
    return SettingsRules::reinstallEnabled(m_shell.controllerFlag("isResetting"),
                                           m_shell.controllerFlag("isAnyNSPSessionActive"));
}

bool SettingsModel::automaticallyChecksForUpdates() const
{
    // Without an update controller the switch reads as off; the two getters below answer false in
    // the same way.
    return m_updateController && m_updateController->automaticallyChecksForUpdates();
}

bool SettingsModel::automaticallyDownloadsUpdates() const
{
    return m_updateController && m_updateController->automaticallyDownloadsUpdates();
}

bool SettingsModel::canCheckForUpdates() const
{
    return m_updateController && m_updateController->canCheckForUpdates();
}

QString SettingsModel::currentVersionText() const
{
    // The property is CONSTANT, so QML doesn't expect it to change; the default version and build
    // stand in when there is no update controller.
    if (!m_updateController)
        return SettingsRules::currentVersionText(AboutRules::kDefaultVersion, AboutRules::kDefaultBuild);
    return SettingsRules::currentVersionText(m_updateController->currentVersion(), m_updateController->currentBuild());
}

QString SettingsModel::websiteTitle() const
{
    return SettingsRules::websiteTitle(ShellRules::kSupportWebsiteURL);
}

// The unnamed int is the revision, which is there only to make the QML binding depend on it and
// has no part in the result.
QVariantMap SettingsModel::updateStatusRow(const QVariant &updateStatusMessage, int) const
{
    const std::optional<QString> own = ShellModel::optionalText(updateStatusMessage);
    const bool waiting = m_updateController && m_updateController->hasDeferredInstall();
    const auto row = SettingsRules::updateStatusRow(m_updateController ? m_updateController->deferredNotice()
                                                                       : std::nullopt,
                                                    own, waiting, m_shell.controllerFlag("isAnyNSPSessionActive"));
    // With no message the map holds `visible` alone, so QML must test that key before it reads the
    // others.
    if (!row)
        return {{QStringLiteral("visible"), false}};
    return {{QStringLiteral("visible"), true},
            {QStringLiteral("message"), row->message},
            {QStringLiteral("symbol"), row->symbol},
            {QStringLiteral("relaunchVisible"), row->relaunchVisible}};
}

QVariant SettingsModel::checkForUpdates()
{
    // Returns an invalid QVariant, which QML sees as undefined, and posts no banner.
    if (!m_updateController)
        return {};
    const std::optional<QString> message = m_updateController->checkForUpdates();
    // The same text goes two ways: to the banner here and back to the tab, which hands it to
    // updateStatusRow() as its own last message.
    if (message && m_options.showNotice)
        m_options.showNotice(*message, QStringLiteral("info"));
    return ScreenSupport::orNull(message);
}

QVariant SettingsModel::installDeferredUpdateNow()
{
    if (!m_updateController)
        return {};
    return ScreenSupport::orNull(m_updateController->installDeferredUpdateNow());
}

void SettingsModel::setAutomaticallyChecksForUpdates(bool on)
{
    // A false answer from the setter means the setting was not saved, and only then does the
    // banner appear. With no update controller the call does nothing and shows nothing.
    if (m_updateController && !m_updateController->setAutomaticallyChecksForUpdates(on))
        showNotSaved();
}

void SettingsModel::setAutomaticallyDownloadsUpdates(bool on)
{
    if (m_updateController && !m_updateController->setAutomaticallyDownloadsUpdates(on))
        showNotSaved();
}

void SettingsModel::showNotSaved() const
{
    // The application controller's own settings say so themselves.
    if (m_options.showNotice)
        m_options.showNotice(AppSettings::kNotSavedMessage, QStringLiteral("warning"));
}

void SettingsModel::openLocalNetworkSettings()
{
    // Calling an empty std::function throws, so the test is needed even though the button is
    // hidden in that case.
    if (m_options.openLocalNetworkSettings)
        m_options.openLocalNetworkSettings();
}
