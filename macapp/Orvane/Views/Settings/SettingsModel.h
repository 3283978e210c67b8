#pragma once
// The settings window's view of the controllers. It reads the application
// controller through the shell's model (by property name, following every
// NOTIFY), turns its value types into the texts of the Advanced tab's rows
// and the "Haltech data" row, and forwards the update controller's options
// and the calls whose answer the General tab shows.

#include "Foundation/Clock.h"
#include "Views/Ready/ReadyRules.h"
#include "Views/Settings/SettingsRules.h"

#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QVariant>

#include <functional>
#include <memory>

class ShellModel;
class UpdateController;

class SettingsModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(int revision READ revision NOTIFY changed)
    Q_PROPERTY(QVariantList statusRows READ statusRowList NOTIFY changed)
    Q_PROPERTY(QString haltechDataText READ haltechDataText NOTIFY changed)
    Q_PROPERTY(bool haltechDataCheckShown READ haltechDataCheckShown NOTIFY changed)
    Q_PROPERTY(bool reinstallEnabled READ reinstallEnabled NOTIFY changed)
    Q_PROPERTY(bool automaticallyChecksForUpdates READ automaticallyChecksForUpdates NOTIFY changed)
    Q_PROPERTY(bool automaticallyDownloadsUpdates READ automaticallyDownloadsUpdates NOTIFY changed)
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY changed)
    Q_PROPERTY(QString currentVersionText READ currentVersionText CONSTANT)
    Q_PROPERTY(QString websiteTitle READ websiteTitle CONSTANT)
    Q_PROPERTY(bool localNetworkSettingsAvailable READ localNetworkSettingsAvailable CONSTANT)

public:
    struct Options {
        // `kind` is "info", "warning" or "error".
        std::function<void(const QString &message, const QString &kind)> showNotice;
        // Opens the system's network privacy settings; the button is hidden without it.
        std::function<void()> openLocalNetworkSettings;
        std::shared_ptr<Clock> clock = Clock::system();
    };

    // `shell` and `updateController` (which may be null) outlive the model.
    SettingsModel(ShellModel &shell, UpdateController *updateController, Options options, QObject *parent = nullptr);

    int revision() const { return m_revision; }
    AdvancedStatusState advancedState() const;
    QList<SettingsStatusRow> statusRows() const { return SettingsRules::advancedStatusRows(advancedState()); }
    QVariantList statusRowList() const;
    // The data state's one line at the clock's time, as the main window's
    // data row says it; redrawn on every change of the controller, the
    // 30-second relative-time tick included.
    QString haltechDataText() const;
    // Check Now is shown only where the main window shows its button: not
    // in a build without the updater tool.
    bool haltechDataCheckShown() const;
    bool reinstallEnabled() const;
    bool automaticallyChecksForUpdates() const;
    bool automaticallyDownloadsUpdates() const;
    bool canCheckForUpdates() const;
    QString currentVersionText() const;
    QString websiteTitle() const;
    bool localNetworkSettingsAvailable() const { return bool(m_options.openLocalNetworkSettings); }

    // {visible, message, symbol, relaunchVisible} for the tab's own last
    // message (a text, or null for none); QML passes `revision` so the row
    // follows the controllers.
    Q_INVOKABLE QVariantMap updateStatusRow(const QVariant &updateStatusMessage, int revision) const;
    // The update controller's answer (a text, or null when a check started);
    // a text is also posted as an info banner.
    Q_INVOKABLE QVariant checkForUpdates();
    // A text while the installation must still wait, else null; the tab
    // shows it in its own row only.
    Q_INVOKABLE QVariant installDeferredUpdateNow();
    Q_INVOKABLE void setAutomaticallyChecksForUpdates(bool on);
    Q_INVOKABLE void setAutomaticallyDownloadsUpdates(bool on);
    Q_INVOKABLE void openLocalNetworkSettings();

Q_SIGNALS:
    void changed();

private:
    void bump();
    ReadyRules::DataRowLook haltechDataLook() const;
    // The warning banner for a switch whose setting could not be saved.
    void showNotSaved() const;

    ShellModel &m_shell;
    QPointer<UpdateController> m_updateController;
    Options m_options;
    int m_revision = 0;
};
