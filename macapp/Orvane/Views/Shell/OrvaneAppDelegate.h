#pragma once
// The application delegate: one instance per user, the dark look, staying
// alive while an NSP session runs with no window open (and ending once that
// session is over), bringing the main window back on a later start, the quit
// guard that closes NSP gracefully before quitting, and the controller's
// shutdown exactly once at the end. Every quit request (the Quit item, the
// last window's close, the session manager's logout) goes through
// requestTermination(); a termination signal goes through terminateOnSignal().

#include "Platform/SingleInstance.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>

#include <functional>

class OrvaneAppDelegate : public QObject {
    Q_OBJECT
public:
    // Asks whether to close NSP and quit; true for "Close NSP and Quit".
    using QuitConfirmation = std::function<QCoro::Task<bool>()>;

    OrvaneAppDelegate(QuitConfirmation confirmQuit, std::function<void()> endEventLoop, QObject *parent = nullptr);

    // Absent until the main window is first shown; the shell sets them.
    std::function<void()> onTerminate;
    std::function<bool()> isNSPRunning;
    std::function<QCoro::Task<bool>()> closeNSPGracefully;
    std::function<void()> reopenMainWindow;
    std::function<void()> onQuitCancelled;

    // The single-instance rule, then the dark look. False when another
    // instance of this user was brought forward and this one must end.
    bool applicationDidFinishLaunching(SingleInstance &instance);
    // Runs onTerminate, once however the program ends.
    void applicationWillTerminate();
    bool applicationShouldTerminateAfterLastWindowClosed() const;
    // A later start asked this instance forward.
    bool applicationShouldHandleReopen(bool hasVisibleWindows);

    // The quit guard. Asks when an NSP session is active, then closes NSP
    // and terminates, or keeps running; a request while one is pending is
    // ignored, as the first one's answer is still awaited.
    void requestTermination();
    // The last window closed: quit unless an NSP session keeps the program,
    // which is then reported once (keptRunningWithoutWindow) until a window
    // shows again (windowShown).
    void lastWindowClosed();
    void windowShown();
    // The controller's state changed: when the program was kept running with
    // no window and no session keeps it any longer, it quits.
    void sessionStateChanged();
    bool isRunningWithoutWindow() const { return m_runningWithoutWindow; }
    // SIGTERM, SIGINT or SIGHUP: the end the session manager's quit takes,
    // without asking (nobody may be there to answer): the controller's
    // shutdown, then the event loop's end. Once; later signals change nothing.
    void terminateOnSignal();
    // The session manager asks to end the session: true when this program
    // must refuse for now (the quit guard then runs and may quit later).
    bool sessionEndRequested();

    bool isTerminationPending() const { return m_terminationPending; }

Q_SIGNALS:
    // A quit answered "terminate later" was settled: true when it terminates.
    void terminationReplied(bool terminates);
    // The last window closed while an NSP session keeps the program running.
    void keptRunningWithoutWindow();

private:
    static QCoro::Task<void> runQuitGuard(QPointer<OrvaneAppDelegate> self);
    std::optional<bool> askIsNSPRunning() const;
    void terminate();

    QuitConfirmation m_confirmQuit;
    std::function<void()> m_endEventLoop;
    bool m_terminationPending = false;
    bool m_terminated = false;
    bool m_runningWithoutWindow = false;
};
