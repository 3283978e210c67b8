/*
 * Decides when the program may end. Quit requests meet at requestTermination(), which either
 * terminates at once or starts the coroutine runQuitGuard() to ask, close NSP and then terminate.
 * m_terminationPending admits one guard at a time, m_terminated makes the shutdown happen once,
 * and m_runningWithoutWindow remembers that a session alone keeps the program alive.
 */
#include "Views/Shell/OrvaneAppDelegate.h"

#include "Views/Shell/ApplicationAppearance.h"
#include "Views/Shell/ShellRules.h"


OrvaneAppDelegate::OrvaneAppDelegate(QuitConfirmation confirmQuit, std::function<void()> endEventLoop, QObject *parent)
    : QObject(parent)
    , m_confirmQuit(std::move(confirmQuit))
    , m_endEventLoop(std::move(endEventLoop))
{
}

bool OrvaneAppDelegate::applicationDidFinishLaunching(SingleInstance &instance)
{
    // Claimed before the look is applied, so an instance that must end does no styling; a failed
    // claim only costs the one-instance rule.
    switch (instance.claim()) {
    case SingleInstance::Claim::activatedOther:
        return false;
    case SingleInstance::Claim::unavailable:
        qWarning("Orvane: running without the one-instance rule: %s", qPrintable(instance.problem()));
        break;
    case SingleInstance::Claim::primary:
        break;
    }
    ApplicationAppearance::apply();
    return true;
}

void OrvaneAppDelegate::applicationWillTerminate()
{
    if (m_terminated)
        return;
    // Set before the callback, so a nested or later call, such as the one from aboutToQuit,
    // returns at once.
    m_terminated = true;
    if (onTerminate)
        onTerminate();
}

std::optional<bool> OrvaneAppDelegate::askIsNSPRunning() const
{
    // No callback yet is passed to the rules as "unknown", distinct from a false answer.
    if (!isNSPRunning)
        return std::nullopt;
    return isNSPRunning();
}

bool OrvaneAppDelegate::applicationShouldTerminateAfterLastWindowClosed() const
{
    return ShellRules::shouldTerminateAfterLastWindowClosed(askIsNSPRunning());
}

bool OrvaneAppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows)
{
    if (!hasVisibleWindows && reopenMainWindow)
        reopenMainWindow();
    return true;
}

void OrvaneAppDelegate::requestTermination()
{
    if (m_terminationPending || m_terminated)
        return;
    if (ShellRules::quitGuardFirstStep(askIsNSPRunning(), bool(closeNSPGracefully))
        == ShellRules::QuitGuardStep::terminateNow) {
        terminate();
        return;
    }
    // Set before the call: the coroutine runs at once up to its first real wait, and an immediate
    // "no" clears the flag inside the call. Set afterwards, it would stay true and block every
    // later quit.
    m_terminationPending = true;
    runQuitGuard(QPointer<OrvaneAppDelegate>(this));
}

void OrvaneAppDelegate::lastWindowClosed()
{
    if (applicationShouldTerminateAfterLastWindowClosed()) {
        requestTermination();
        return;
    }
    // Nothing on the desktop shows that the program still runs, so it says so.
    if (m_runningWithoutWindow)
        return;
    m_runningWithoutWindow = true;
    Q_EMIT keptRunningWithoutWindow();
}

void OrvaneAppDelegate::windowShown()
{
    m_runningWithoutWindow = false;
}

void OrvaneAppDelegate::sessionStateChanged()
{
    // Acts only after a windowless stay was recorded, so a session ending with a window open quits
    // nothing.
    if (!m_runningWithoutWindow || !applicationShouldTerminateAfterLastWindowClosed())
        return;
    m_runningWithoutWindow = false;
    requestTermination();
}

void OrvaneAppDelegate::terminateOnSignal()
{
    // A pending quit question does not hold this back.
    if (m_terminated)
        return;
    terminate();
}

bool OrvaneAppDelegate::sessionEndRequested()
{
    if (ShellRules::quitGuardFirstStep(askIsNSPRunning(), bool(closeNSPGracefully))
        == ShellRules::QuitGuardStep::terminateNow)
        return false;
    requestTermination();
    return true;
}

// Static, with a QPointer, because the delegate may be destroyed during a wait; `self` is checked
// again after each one.
QCoro::Task<void> OrvaneAppDelegate::runQuitGuard(QPointer<OrvaneAppDelegate> self)
{
    // The copy keeps the callable and its captures alive while its coroutine is suspended.
    QuitConfirmation confirm = self->m_confirmQuit;
    QCoro::Task<bool> asking = confirm();
    const bool confirmed = co_await std::move(asking);
    if (!self)
        co_return;
    if (!confirmed) {
        self->m_terminationPending = false;
        Q_EMIT self->terminationReplied(false);
        co_return;
    }
    if (self->reopenMainWindow)
        self->reopenMainWindow();
    bool closed = true;
    if (self->closeNSPGracefully) {
        // Held here, since a later appearance of the main window replaces it.
        std::function<QCoro::Task<bool>()> close = self->closeNSPGracefully;
        QCoro::Task<bool> closing = close();
        closed = co_await std::move(closing);
    }
    if (!self)
        co_return;
    // Cleared before the callback and signal, so their receivers can request a new quit. With
    // `closed` false, onQuitCancelled runs, the reply is false and the program stays.
    self->m_terminationPending = false;
    if (!closed && self->onQuitCancelled)
        self->onQuitCancelled();
    Q_EMIT self->terminationReplied(closed);
    if (closed)
        self->terminate();
}

void OrvaneAppDelegate::terminate()
{
    // Shutdown comes first, while the event loop has not yet been told to end.
    applicationWillTerminate();
    if (m_endEventLoop)
        m_endEventLoop();
}
