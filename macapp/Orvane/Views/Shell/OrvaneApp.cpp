#include "Views/Shell/OrvaneApp.h"

#include "SelfUpdate/UpdateController.h"
#include "Views/Shell/QuickWindowLoader.h"
#include "Views/Shell/ShellDialog.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QScreen>
#include <QSessionManager>
#include <QThread>

namespace {

// The room kept for a window manager's frame that no window has shown yet:
// a title bar and thin borders, as the usual desktops draw them.
constexpr QMargins kAssumedFrameMargins(8, 40, 8, 8);

void assertMainThread()
{
    Q_ASSERT(QThread::currentThread() == QCoreApplication::instance()->thread());
}

} // namespace

OrvaneApp::OrvaneApp(ShellControllerLink controller, UpdateController *updateController, Options options,
                     QObject *parent)
    : QObject(parent)
    , m_controller(std::move(controller))
    , m_updateController(updateController)
    , m_options(std::move(options))
    , m_delegate(m_options.confirmQuit ? m_options.confirmQuit
                                       : OrvaneAppDelegate::QuitConfirmation([this] { return askToCloseNSPAndQuit(); }),
                 m_options.endEventLoop ? m_options.endEventLoop : std::function<void()>([] { QCoreApplication::quit(); }))
    , m_instance(m_options.instance ? m_options.instance : std::make_shared<SingleInstance>(m_options.instanceFolder))
    , m_shell(m_controller.object, updateController)
    , m_settings(m_shell, updateController,
                 SettingsModel::Options{m_controller.showNotice, m_options.openLocalNetworkSettings, m_options.clock})
    , m_about(m_options.bundle.shortVersion, m_options.bundle.version, m_options.licencesFolder)
    , m_engine(m_options.engine ? std::move(m_options.engine) : std::make_shared<ShellEngine>())
{
    // The first screen compiles on the loader thread until start() needs it.
    m_engine->preload(m_shell.screenSource());
}

OrvaneApp::~OrvaneApp()
{
    for (QQuickWindow *window : {m_mainWindow.data(), m_settingsWindow.data(), m_aboutWindow.data()})
        delete window;
}

bool OrvaneApp::start()
{
    assertMainThread();
    if (!m_delegate.applicationDidFinishLaunching(*m_instance))
        return false;

    auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    if (app) {
        // The delegate decides whether the last window's close quits.
        app->setQuitOnLastWindowClosed(false);
        connect(app, &QGuiApplication::commitDataRequest, this, [this](QSessionManager &manager) {
            if (manager.allowsInteraction() && m_delegate.sessionEndRequested())
                manager.cancel();
        });
    }
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this,
            [this] { m_delegate.applicationWillTerminate(); });
    connect(m_instance.get(), &SingleInstance::activationRequested, this, [this] {
        const bool visible = hasVisibleWindow();
        m_delegate.applicationShouldHandleReopen(visible);
        if (visible)
            openWindow(QStringLiteral("main"));
    });
    connect(&m_settingsLink, &SettingsLinkTarget::settingsRequested, this,
            [this] { openWindow(QStringLiteral("settings")); });
    connect(&m_delegate, &OrvaneAppDelegate::keptRunningWithoutWindow, this, &OrvaneApp::announceKeptRunning);
    // Queued: the quit it may start runs the controller's shutdown, which
    // must not run inside one of the controller's own property changes.
    connect(&m_shell, &ShellModel::changed, &m_delegate, &OrvaneAppDelegate::sessionStateChanged,
            Qt::QueuedConnection);

    // Between its steps this thread makes the calls the loader thread waits
    // for, so the main window's QML goes on compiling meanwhile.
    installUiKit(engine(), m_options.resources, m_contrast, m_settingsLink, &ShellEngine::serveLoader);
    if (m_options.updaterDialogs)
        m_options.updaterDialogs->attach(&engine());
    // While Qt's loader thread finishes the main window's QML, this thread
    // has nothing else to do until the window is made.
    BrandFont::resolveStyleFonts(&ShellEngine::serveLoader);
    m_mainWindow = createWindow(ShellEngine::mainWindowSource());
    if (!m_mainWindow)
        qFatal("Orvane: the main window could not be built");
    // Queued: the frame is swapped on the render thread, fonts are added on this one.
    connect(
        m_mainWindow, &QQuickWindow::frameSwapped, this, [this] { registerRemainingUiKitFonts(m_options.resources); },
        static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
    openWindow(QStringLiteral("main"));
    return true;
}

QQuickWindow *OrvaneApp::createWindow(const QUrl &source)
{
    QQuickWindow *made = loadQuickWindow(engine(), source,
                                         {{QStringLiteral("app"), QVariant::fromValue<QObject *>(this)},
                                          {QStringLiteral("shell"), QVariant::fromValue<QObject *>(&m_shell)}});
    if (made)
        connect(made, &QWindow::visibleChanged, this, &OrvaneApp::windowVisibilityChanged, Qt::QueuedConnection);
    return made;
}

QQuickWindow *OrvaneApp::windowMadeOnFirstUse(const QString &id)
{
    // The settings and about windows are built when first opened, so the
    // main window's first frame waits for none of their QML; they may draw
    // in any shipped face.
    if (id != QLatin1String("main"))
        registerRemainingUiKitFonts(m_options.resources);
    if (id == QLatin1String("settings") && !m_settingsWindow && m_mainWindow)
        m_settingsWindow = createWindow(ShellEngine::shellFile(QStringLiteral("SettingsWindow.qml")));
    else if (id == QLatin1String("about") && !m_aboutWindow && m_mainWindow)
        m_aboutWindow = createWindow(ShellEngine::shellFile(QStringLiteral("AboutWindow.qml")));
    return window(id);
}

QQuickWindow *OrvaneApp::window(const QString &id) const
{
    if (id == QLatin1String("main"))
        return m_mainWindow;
    if (id == QLatin1String("settings"))
        return m_settingsWindow;
    if (id == QLatin1String("about"))
        return m_aboutWindow;
    return nullptr;
}

void OrvaneApp::openWindow(const QString &id)
{
    assertMainThread();
    QQuickWindow *target = windowMadeOnFirstUse(id);
    if (!target)
        return;
    if (!m_placedWindows.contains(id)) {
        m_placedWindows.insert(id);
        placeOnScreen(*target, id);
    }
    target->show();
    target->raise();
    target->requestActivate();
}

void OrvaneApp::placeOnScreen(QQuickWindow &window, const QString &id)
{
    const bool mainShown = m_mainWindow && m_mainWindow->isVisible() && &window != m_mainWindow;
    QScreen *screen = mainShown ? m_mainWindow->screen() : window.screen();
    if (!screen)
        return;
    // The frames a window manager draws are alike, so a shown window's
    // stands for the new one's until that has its own.
    QMargins frame = window.frameMargins();
    if (frame.isNull())
        frame = mainShown && !m_mainWindow->frameMargins().isNull() ? m_mainWindow->frameMargins() : kAssumedFrameMargins;
    const bool overMain = mainShown && id == QLatin1String("settings");
    const QRect placed = ShellRules::windowPlacement(screen->availableGeometry(), window.size().grownBy(frame),
                                                     overMain ? std::optional<QRect>(m_mainWindow->frameGeometry())
                                                              : std::nullopt);
    window.setGeometry(placed.marginsRemoved(frame));
}

void OrvaneApp::windowVisibilityChanged()
{
    // Qt reports the last window's close only inside exec(); this follows
    // every close and hide, wherever the event loop runs.
    if (hasVisibleWindow())
        m_delegate.windowShown();
    else
        m_delegate.lastWindowClosed();
}

void OrvaneApp::announceKeptRunning()
{
    if (m_options.notifications)
        m_options.notifications->post(kKeptRunningNotificationID, ShellRules::kKeptRunningTitle,
                                      ShellRules::kKeptRunningBody);
}

bool OrvaneApp::hasVisibleWindow() const
{
    for (QQuickWindow *window : {m_mainWindow.data(), m_settingsWindow.data(), m_aboutWindow.data()})
        if (window && window->isVisible())
            return true;
    return false;
}

bool OrvaneApp::isAnyNSPSessionActive() const
{
    return m_shell.controllerFlag("isAnyNSPSessionActive");
}

// The menu's check does what the settings window's button does, banner
// included; only the settings window shows the returned text in its row.
void OrvaneApp::checkForUpdates()
{
    assertMainThread();
    m_settings.checkForUpdates();
}

// The update bar's "Relaunch Now": its answer goes to the banner, where the
// settings tab's button shows it in its row instead.
void OrvaneApp::installDeferredUpdateNow()
{
    assertMainThread();
    if (!m_updateController)
        return;
    const std::optional<QString> message = m_updateController->installDeferredUpdateNow();
    if (message && m_controller.showNotice)
        m_controller.showNotice(*message, QStringLiteral("info"));
}

void OrvaneApp::quit()
{
    assertMainThread();
    m_delegate.requestTermination();
}

void OrvaneApp::openSupportWebsite()
{
    const QUrl address(ShellRules::kSupportWebsiteURL);
    if (m_options.openExternal)
        m_options.openExternal(address);
    else
        QDesktopServices::openUrl(address);
}

void OrvaneApp::mainWindowAppeared()
{
    assertMainThread();
    const QPointer<OrvaneApp> self(this);
    const auto showNotice = m_controller.showNotice;
    const auto shutdown = m_controller.shutdownForTermination;
    const auto isActive = [self] { return self && self->isAnyNSPSessionActive(); };
    const auto openMain = [self] {
        if (self)
            self->openWindow(QStringLiteral("main"));
    };
    const QPointer<UpdateController> updates = m_updateController;

    if (updates) {
        updates->setIsNSPRunningProvider(isActive);
        updates->setOnBeforeRelaunch(shutdown);
        updates->setOnDeferredNotice([showNotice](const QString &text) {
            if (showNotice)
                showNotice(text, QStringLiteral("info"));
        });
    }
    if (m_controller.setOnNSPDidExit)
        m_controller.setOnNSPDidExit([updates] {
            if (updates)
                updates->handleNSPDidExit();
        });
    m_delegate.isNSPRunning = isActive;
    m_delegate.closeNSPGracefully = m_controller.closeNSPGracefully;
    m_delegate.reopenMainWindow = openMain;
    if (m_controller.setReopenMainWindow)
        m_controller.setReopenMainWindow(openMain);
    m_delegate.onQuitCancelled = [showNotice] {
        if (showNotice)
            showNotice(ShellRules::kQuitCancelledNotice, QStringLiteral("warning"));
    };
    m_delegate.onTerminate = [shutdown, updates] {
        assertMainThread();
        if (shutdown)
            shutdown();
        // With the session closed and its processes stopped, an update
        // downloaded on its own takes the installation's place.
        if (updates)
            updates->installPendingUpdateOnQuit();
    };
    if (m_controller.onAppear)
        m_controller.onAppear();
}

QVariantMap OrvaneApp::quitQuestionContent()
{
    QVariantMap content = ShellDialog::content(
        QStringLiteral("Quit Orvane"), QStringLiteral("exclamationmark.triangle.fill"), BrandColor::warning(),
        ShellRules::kQuitGuardTitle, ShellRules::kQuitGuardMessage, QString(),
        {ShellDialog::button(ShellRules::kQuitGuardCancel, QStringLiteral("subtle"), kKeepRunningAnswer),
         ShellDialog::button(ShellRules::kQuitGuardConfirm, QStringLiteral("primary"), kQuitAnswer)},
        kKeepRunningAnswer);
    content.insert(QStringLiteral("objectName"), QStringLiteral("quitGuard"));
    return content;
}

QCoro::Task<bool> OrvaneApp::askToCloseNSPAndQuit()
{
    ShellDialogReply *reply = nullptr;
    if (!ShellDialog::open(engine(), quitQuestionContent(), this, reply)) {
        // Quitting unasked could leave NSP writing to the ECU: the program stays.
        qWarning("Orvane: the quit question could not be shown; Orvane keeps running");
        co_return false;
    }
    // Nothing of this object is touched after the wait.
    QCoro::Task<QString> answering = ShellDialog::answer(reply);
    const QString answer = co_await std::move(answering);
    co_return answer == kQuitAnswer;
}
