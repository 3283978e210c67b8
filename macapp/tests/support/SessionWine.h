#pragma once
// One NSP session as the application runs it: the real SessionLauncher, the
// real linkwell (on a pty-backed device tree), the stand-in NSP at NSP's own
// place in a copied workspace with the engine's FTD2XX.dll as its USB shim,
// real Wine and a private Xvfb. The stand-in's mode and the display reach
// NSP the way the launcher passes them: through this process's environment,
// set for the session and restored afterwards. Shared by the end-to-end tests
// and bench_session's "launch" section.

#include "support/RunTask.h"
#include "support/VirtualDisplay.h"
#include "support/WindowManager.h"
#include "support/WineWorkspace.h"

#include "Foundation/Clock.h"
#include "Platform/LinuxFileDialogPresenter.h"
#include "Platform/LinuxNSPWindowDetector.h"
#include "Session/SessionLauncher.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// The detector's window list in the open, for checking each of its passes
// and for waiting until a window is actually on screen.
class X11WindowList : public LinuxNSPWindowDetector {
public:
    using LinuxNSPWindowDetector::LinuxNSPWindowDetector;
    std::vector<NSPWindowEntry> windows(bool onScreenOnly)
    {
        return windowList(onScreenOnly).value_or(std::vector<NSPWindowEntry>{});
    }
};

class SessionWine {
public:
    struct Paths {
        QString standInNSP; // the stand-in NSP.exe
        QString ftd2xxDLL;  // the engine's 32-bit FTD2XX.dll
        QString linkwell;
    };

    // Copies the workspace, starts Xvfb and places NSP.exe; throws
    // std::runtime_error when one of them fails.
    explicit SessionWine(const Paths &paths);
    // Restores the environment, stops the session, the workspace's wineserver
    // and the window manager.
    ~SessionWine();
    SessionWine(const SessionWine &) = delete;
    SessionWine &operator=(const SessionWine &) = delete;

    // Sets (or, without a value, removes) a variable of this process until
    // the object goes; the launcher hands it on to linkwell and NSP.
    void setEnvironment(const QByteArray &name, const std::optional<QByteArray> &value);
    // Runs openbox on the display and waits until it manages it.
    bool startWindowManager();
    // The session's configuration: the workspace's, with this object's
    // linkwell and the engine's FTD2XX.dll, which the launch puts beside
    // NSP.exe itself.
    EngineConfig::Fields fields() const;
    // A launcher on that configuration, replaced when called again.
    SessionLauncher &makeLauncher(std::optional<QString> linkwell = std::nullopt,
                                  std::optional<int> configuredPort = std::nullopt);
    SessionLauncher &launcher() { return *m_launcher; }
    // The panel of NSP's file dialogs in the launchers made from now on
    // (Qt's file dialog until set). Their window detector is the display's.
    void setFileDialogPanel(FileDialogPresenter panel) { m_fileDialogPanel = std::move(panel); }

    // Runs a coroutine of the launcher to its end with the event loop turning;
    // rethrows its error.
    static void run(QCoro::Task<void> task);
    template <typename T>
    static T run(QCoro::Task<T> task);
    // Launches with this object's handlers.
    void launch(quint64 requestID = 1);
    // Waits until a window of `pid` is on screen (viewable), as the
    // detector's first pass sees it; false after `timeoutMs`.
    bool waitForWindow(qint32 pid, int timeoutMs);

    std::vector<SessionStateEvent> events() const;
    std::vector<BridgeDeviceEvent> deviceEvents() const;

    // The processes, besides this one, that carry this session's marker in
    // their environment (linkwell, Wine's programs and wineserver all
    // inherit it): "pid name" each.
    QStringList sessionProcesses() const;
    bool isSessionProcess(qint64 pid) const;
    // Waits until none is left; false, with them still running, after `timeoutMs`.
    bool waitForNoSessionProcesses(int timeoutMs);
    // The session's wineserver, when one runs.
    std::optional<qint64> wineserverPID() const;
    // The lines of a log of the workspace's log store ("app.log" and so on).
    QStringList logLines(const QString &file = QStringLiteral("app.log")) const;

    // The stand-in's folder inside the workspace.
    QString nspFolder() const;
    // A file under the workspace's drive C: and its Windows path.
    QString driveCFile(const QString &name) const;
    static QString driveCPath(const QString &name);

    WineWorkspace &workspace() { return *m_workspace; }
    const VirtualDisplay &display() const { return *m_display; }
    LinuxNSPWindowDetector detector() const { return LinuxNSPWindowDetector(m_display->name().toLatin1()); }
    X11WindowList windowList() const { return X11WindowList(m_display->name().toLatin1()); }

private:
    Paths m_paths;
    std::unique_ptr<WineWorkspace> m_workspace;
    std::unique_ptr<VirtualDisplay> m_display;
    WindowManager m_windowManager;
    std::map<QByteArray, std::optional<QByteArray>> m_savedEnvironment;
    QByteArray m_marker;
    FileDialogPresenter m_fileDialogPanel = &LinuxFileDialogPresenter::presentAsync;
    std::shared_ptr<SessionLauncher> m_launcher;
    mutable std::mutex m_eventsLock;
    std::vector<SessionStateEvent> m_events;
    std::vector<BridgeDeviceEvent> m_deviceEvents;
};

template <typename T>
T SessionWine::run(QCoro::Task<T> task)
{
    return testsupport::runTask(std::move(task));
}
