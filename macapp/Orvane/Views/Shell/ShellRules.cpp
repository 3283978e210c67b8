/*
 * Decides what the shell shows and does from plain values passed in, keeping no state and touching
 * no controller or window. menuBar() is the one source of the menus: menuItem() searches its
 * result, so a change to an entry there reaches both. The other functions each answer one
 * question, such as where a window goes, whether quitting needs a question or which controls of
 * the reinstall sheet are enabled.
 */
#include "Views/Shell/ShellRules.h"

#include "Foundation/DesktopTexts.h"

#include <QKeySequence>
#include <QUrl>

namespace ShellRules {

namespace {

MenuItemState item(const char *id, const QString &title, const char *shortcut = "", bool visible = true,
                   bool enabled = true)
{
    return {QString::fromLatin1(id), title, QString::fromLatin1(shortcut), visible, enabled};
}

// The empty id marks the separator; visible and enabled keep their defaults of true.
MenuItemState separator()
{
    return {};
}

QString websiteTitle()
{
    return QStringLiteral("Orvane Website (") + QUrl(kSupportWebsiteURL).host() + QLatin1Char(')');
}

} // namespace

QList<MenuState> menuBar(const ShellControllerState &s)
{
    // One of Open and Close shows: Close while NSP runs, starts or an orphan is known.
    const bool nspPresent = s.isNSPRunning || s.isStartingNSP || s.orphanNSPDetected;
    // An id must be unique across all menus, since menuItem() returns the first match. Entries
    // offered twice, such as the logs, therefore have a second id under Help, and only the first
    // carries the shortcut, as Qt treats one shortcut on two actions as ambiguous. While a running
    // NSP is closing, Open is hidden and Close is shown but disabled.
    return {
        {QStringLiteral("Orvane"),
         {item("about", QStringLiteral("About Orvane")),
          item("checkForUpdates", QStringLiteral("Check for Updates…"), "", true, s.canCheckForUpdates), separator(),
          item("settings", QStringLiteral("Settings…"), "Ctrl+,"), separator(),
          item("quit", QStringLiteral("Quit Orvane"), "Ctrl+Q")}},
        {QStringLiteral("Haltech"),
         {item("openNSP", QStringLiteral("Open Haltech NSP"), "Ctrl+O", !nspPresent, s.canLaunchNSP),
          item("closeNSP", QStringLiteral("Close Haltech NSP"), "", nspPresent, !s.isClosingNSP),
          item("openDatalogViewer", QStringLiteral("Open Datalog Viewer"), "", true, s.canOpenDatalogViewer),
          item("checkHaltechUpdates", QStringLiteral("Check Haltech Updates Now"), "Ctrl+U", true,
               s.canCheckHaltechDataNow),
          separator(), item("showLogs", DesktopTexts::kShowLogs, "Ctrl+Shift+L"),
          item("createSupportFile", QStringLiteral("Create Support File…"), "Ctrl+Shift+D"), separator(),
          item("reinstall", QStringLiteral("Reinstall Haltech NSP…"), "", true,
               !s.isResetting && !s.isAnyNSPSessionActive)}},
        {QStringLiteral("Window"), {item("windowMain", QStringLiteral("Orvane"), "Ctrl+0")}},
        {QStringLiteral("Help"),
         {item("helpWebsite", websiteTitle()), item("helpNotices", QStringLiteral("Open-Source Licences & Notices…")),
          separator(), item("helpShowLogs", DesktopTexts::kShowLogs),
          item("helpCreateSupportFile", QStringLiteral("Create Support File…"))}},
    };
}

// An empty id is refused explicitly, because it would otherwise match the first separator.
MenuItemState menuItem(const ShellControllerState &state, const QString &id)
{
    for (const MenuState &menu : menuBar(state))
        for (const MenuItemState &entry : menu.items)
            if (!id.isEmpty() && entry.id == id)
                return entry;
    return {id, QString(), QString(), false, false};
}

QString menuActionText(const QString &title)
{
    return QString(title).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

QString menuShortcutText(const QString &portableShortcut)
{
    return QKeySequence(portableShortcut, QKeySequence::PortableText).toString(QKeySequence::NativeText);
}

// The size is cut to the available area first, so that moving the window in from one edge can't
// push it out past the opposite one. Example: with an area of 1000 by 800 at 0,0 and a 400 by 300
// frame over a window of that size at 800,0, centring gives left 800 and right 1199. The right
// edge moves to 999, which leaves left at 600.
QRect windowPlacement(const QRect &available, const QSize &frame, const std::optional<QRect> &over)
{
    QRect placed(QPoint(0, 0), frame.boundedTo(available.size()));
    placed.moveCenter(over ? over->center() : available.center());
    if (placed.right() > available.right())
        placed.moveRight(available.right());
    if (placed.bottom() > available.bottom())
        placed.moveBottom(available.bottom());
    if (placed.left() < available.left())
        placed.moveLeft(available.left());
    if (placed.top() < available.top())
        placed.moveTop(available.top());
    return placed;
}

// Asks only when NSP is known to run and can be closed. An absent running state counts as not
// running, and a running NSP that can't be closed from here doesn't hold up the quit.
QuitGuardStep quitGuardFirstStep(std::optional<bool> isNSPRunning, bool canCloseNSP)
{
    if (!isNSPRunning.value_or(false) || !canCloseNSP)
        return QuitGuardStep::terminateNow;
    return QuitGuardStep::askUser;
}

bool shouldTerminateAfterLastWindowClosed(std::optional<bool> isNSPRunning)
{
    return !isNSPRunning.value_or(false);
}

// The match is exact and case-sensitive, so "Warning" would get the info look.
BannerStyle bannerStyle(const QString &kind)
{
    if (kind == QLatin1String("warning"))
        return {QStringLiteral("exclamationmark.triangle.fill"), QStringLiteral("warning"),
                QStringLiteral("warningSurface")};
    if (kind == QLatin1String("error"))
        return {QStringLiteral("exclamationmark.circle.fill"), QStringLiteral("error"), QStringLiteral("errorSurface")};
    return {QStringLiteral("info.circle.fill"), QStringLiteral("accent"), QStringLiteral("accentTint")};
}

bool updateReadyBarVisible(bool hasUpdateController, bool hasDeferredInstall, bool isAnyNSPSessionActive)
{
    return hasUpdateController && hasDeferredInstall && !isAnyNSPSessionActive;
}

QString updateReadyText(const std::optional<QString> &deferredInstallVersion)
{
    if (deferredInstallVersion)
        return QStringLiteral("Orvane ") + *deferredInstallVersion + QStringLiteral(" is ready. It installs when you relaunch.");
    return QStringLiteral("An Orvane update is ready. It installs when you relaunch.");
}

// Backup and reinstall exclude each other: while either runs, both buttons are disabled. An
// earlier backup's message is hidden during a new backup, so it doesn't stand beside the spinner,
// and the reveal link never shows without that result row.
ResetSheetState resetSheetState(bool isResetting, bool isBackingUpMaps, const std::optional<QString> &backupMessage,
                                bool hasLastBackup)
{
    ResetSheetState state;
    state.backupButtonTitle = isBackingUpMaps ? QStringLiteral("Backing Up Maps…") : QStringLiteral("Back Up Maps First");
    state.backupButtonEnabled = !isBackingUpMaps && !isResetting;
    state.backupSpinnerVisible = isBackingUpMaps;
    state.resultRowVisible = backupMessage.has_value() && !isBackingUpMaps;
    state.revealLinkVisible = state.resultRowVisible && hasLastBackup;
    state.reinstallButtonEnabled = !isResetting && !isBackingUpMaps;
    return state;
}

} // namespace ShellRules
