#pragma once
// The program's interface root: the three windows (main, settings, about)
// with the menu bar, the application delegate, and the wiring between the
// application controller, the update controller and the delegate that runs
// on each appearance of the main window.

#include "Foundation/Clock.h"
#include "Foundation/DesktopNotifications.h"
#include "SelfUpdate/UpdateBundleInfo.h"
#include "Views/About/AboutModel.h"
#include "Views/BrandTheme.h"
#include "Views/Settings/SettingsModel.h"
#include "Views/Shell/OrvaneAppDelegate.h"
#include "Views/Shell/ShellEngine.h"
#include "Views/Shell/ShellControllerLink.h"
#include "Views/Shell/ShellModel.h"
#include "Views/Shell/ShellUpdaterDialogs.h"
#include "Views/UiKit.h"

#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QSet>

#include <memory>

class QQuickWindow;
class UpdateController;

class OrvaneApp : public QObject {
    Q_OBJECT
    Q_PROPERTY(ShellModel *shell READ shell CONSTANT)
    Q_PROPERTY(SettingsModel *settings READ settings CONSTANT)
    Q_PROPERTY(AboutModel *about READ about CONSTANT)

public:
    struct Options {
        UiKitResources resources;
        // Where the one-instance socket lives (SingleInstance::defaultFolder()).
        QString instanceFolder = SingleInstance::defaultFolder();
        // The instance the entry claimed before it built anything else; when
        // absent, start() claims one in `instanceFolder`.
        std::shared_ptr<SingleInstance> instance;
        // The self-update's dialogs, drawn with the shell's engine once it starts.
        std::shared_ptr<ShellUpdaterDialogs> updaterDialogs;
        // The quit guard's question; the shell's quit question by default.
        OrvaneAppDelegate::QuitConfirmation confirmQuit;
        // Ends the event loop; QCoreApplication::quit by default.
        std::function<void()> endEventLoop;
        // Opens an outside address (the Help menu's web site).
        std::function<void(const QUrl &)> openExternal;
        // The versions the About window names.
        UpdateBundleInfo bundle = UpdateBundleInfo::fromBuildConfiguration();
        // The engine folder's "licences" folder, which the About window reads.
        QString licencesFolder;
        // The settings' "Local Network Settings…"; hidden when empty.
        std::function<void()> openLocalNetworkSettings;
        // The clock of the settings' relative times.
        std::shared_ptr<Clock> clock = Clock::system();
        // The engine the entry made early and started compiling the main
        // window with; the shell makes its own when none is given.
        std::shared_ptr<ShellEngine> engine;
        // Where the notice goes that Orvane stays open without a window
        // while NSP runs; none shows nothing.
        std::shared_ptr<DesktopNotifications> notifications;
    };

    // `controller.object` and `updateController` (which may be null) outlive
    // the shell.
    OrvaneApp(ShellControllerLink controller, UpdateController *updateController, Options options,
              QObject *parent = nullptr);
    ~OrvaneApp() override;

    // The delegate's launch steps, then the windows, with the main window
    // shown. False when another instance was brought forward instead.
    bool start();

    ShellModel *shell() { return &m_shell; }
    SettingsModel *settings() { return &m_settings; }
    AboutModel *about() { return &m_about; }
    OrvaneAppDelegate &delegate() { return m_delegate; }
    QQmlEngine &engine() { return m_engine->engine(); }
    ContrastProvider &contrast() { return m_contrast; }
    // "main", "settings" or "about"; null before start(), and for settings
    // and about until they are first opened.
    QQuickWindow *window(const QString &id) const;

    // Opens the window or brings it to the front.
    Q_INVOKABLE void openWindow(const QString &id);
    Q_INVOKABLE void checkForUpdates();
    Q_INVOKABLE void installDeferredUpdateNow();
    Q_INVOKABLE void quit();
    Q_INVOKABLE void openSupportWebsite();
    // Each appearance of the main window's content: the ten callbacks, then
    // the controller's onAppear.
    Q_INVOKABLE void mainWindowAppeared();

    // The quit guard's question in its window (ShellDialog::content), and
    // what its confirming button answers.
    static QVariantMap quitQuestionContent();
    static inline const QString kQuitAnswer = QStringLiteral("quit");
    static inline const QString kKeepRunningAnswer = QStringLiteral("cancel");

    // The identifier of the notice that Orvane stays open until NSP closes.
    static inline const QString kKeptRunningNotificationID =
        QStringLiteral(ORVANE_BUNDLE_IDENTIFIER) + QStringLiteral(".kept-running");

private:
    // The quit question, answered by the user: true for "Close NSP and Quit".
    QCoro::Task<bool> askToCloseNSPAndQuit();
    void windowVisibilityChanged();
    void announceKeptRunning();
    QQuickWindow *createWindow(const QUrl &source);
    QQuickWindow *windowMadeOnFirstUse(const QString &id);
    // Before a window's first showing: inside the available area of its
    // screen, the settings window over the main window.
    void placeOnScreen(QQuickWindow &window, const QString &id);
    bool hasVisibleWindow() const;
    bool isAnyNSPSessionActive() const;

    ShellControllerLink m_controller;
    QPointer<UpdateController> m_updateController;
    Options m_options;
    OrvaneAppDelegate m_delegate;
    std::shared_ptr<SingleInstance> m_instance;
    ShellModel m_shell;
    SettingsModel m_settings;
    AboutModel m_about;
    ContrastProvider m_contrast;
    SettingsLinkTarget m_settingsLink;
    std::shared_ptr<ShellEngine> m_engine;
    QPointer<QQuickWindow> m_mainWindow;
    QPointer<QQuickWindow> m_settingsWindow;
    QPointer<QQuickWindow> m_aboutWindow;
    // The windows placed once; later showings keep where the user left them.
    QSet<QString> m_placedWindows;
};
