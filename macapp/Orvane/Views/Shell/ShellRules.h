#pragma once
// The rules behind the application shell: which menu items show and are
// enabled and how their titles and shortcuts read, where a window opens,
// what the quit guard and the last window's close decide, how a banner
// looks, the update-ready bar's text and the reinstall sheet's controls.
// Plain functions of the controllers' state, tested without a window.

#include <QList>
#include <QRect>
#include <QString>

#include <optional>

// What the shell reads of the controller and the update controller.
struct ShellControllerState {
    bool isNSPRunning = false;
    bool isStartingNSP = false;
    bool orphanNSPDetected = false;
    bool isClosingNSP = false;
    bool isResetting = false;
    bool isAnyNSPSessionActive = false;
    bool canLaunchNSP = false;
    bool canOpenDatalogViewer = false;
    bool canCheckHaltechDataNow = false;
    bool canCheckForUpdates = true;
};

struct MenuItemState {
    QString id;
    QString title;
    // In Qt's portable form ("Ctrl+O"); empty for none.
    QString shortcut;
    bool visible = true;
    bool enabled = true;
    bool operator==(const MenuItemState &) const = default;
};

struct MenuState {
    QString title;
    // An item whose id is empty is a separator.
    QList<MenuItemState> items;
};

namespace ShellRules {

inline const QString kSupportWebsiteURL = QStringLiteral("https://www.haltech.com/support/");

// The menu bar, menus in order and items top to bottom.
QList<MenuState> menuBar(const ShellControllerState &state);
// One item of the menu bar by id; an invisible, disabled item for an unknown id.
MenuItemState menuItem(const ShellControllerState &state, const QString &id);
// The text an item's action carries: Qt takes "&" in it as a mnemonic
// marker, so each is doubled and the title keeps its "&".
QString menuActionText(const QString &title);
// A portable shortcut ("Ctrl+Shift+L") as the menu shows it, in the
// desktop's words for the keys; empty for none.
QString menuShortcutText(const QString &portableShortcut);

// Where a window whose frame is `frame` large first opens: centred on
// `over` (the frame of the window it belongs with) when given, else on the
// screen's available area `available` (the screen less the desktop's
// panels); never larger than that area and always inside it.
QRect windowPlacement(const QRect &available, const QSize &frame, const std::optional<QRect> &over);

// The first decision of the quit guard: terminate at once, or ask the user.
enum class QuitGuardStep { terminateNow, askUser };
// `isNSPRunning` is absent until the main window was first shown; so is
// `canCloseNSP`, which says whether the graceful close is wired.
QuitGuardStep quitGuardFirstStep(std::optional<bool> isNSPRunning, bool canCloseNSP);
// The last window closed: quit unless an NSP session keeps the program running.
bool shouldTerminateAfterLastWindowClosed(std::optional<bool> isNSPRunning);
// The desktop's notification when the last window closes during a session:
// no icon stays on the desktop to show that the program still runs.
inline const QString kKeptRunningTitle = QStringLiteral("Orvane is still open");
inline const QString kKeptRunningBody =
    QStringLiteral("Orvane stays open until Haltech NSP closes. Start Orvane again to bring its window back.");

inline const QString kQuitGuardTitle = QStringLiteral("Haltech NSP is still open");
inline const QString kQuitGuardMessage =
    QStringLiteral("Orvane will close NSP first so you can save your map. If NSP is writing to or updating your "
                   "ECU, wait for it to finish before you quit.");
inline const QString kQuitGuardConfirm = QStringLiteral("Close NSP and Quit");
inline const QString kQuitGuardCancel = QStringLiteral("Cancel");
inline const QString kQuitCancelledNotice =
    QStringLiteral("Orvane didn't quit because Haltech NSP is still open. Save or close your map in NSP, then quit again.");

// The banner's look by kind ("info", "warning", "error"); an unknown kind
// looks like info. Colours are BrandTheme member names.
struct BannerStyle {
    QString symbol;
    QString symbolColor;
    QString background;
    bool operator==(const BannerStyle &) const = default;
};
BannerStyle bannerStyle(const QString &kind);

bool updateReadyBarVisible(bool hasUpdateController, bool hasDeferredInstall, bool isAnyNSPSessionActive);
QString updateReadyText(const std::optional<QString> &deferredInstallVersion);

// The reinstall sheet's controls for the controller's state.
struct ResetSheetState {
    QString backupButtonTitle;
    bool backupButtonEnabled = true;
    bool backupSpinnerVisible = false;
    bool resultRowVisible = false;
    bool revealLinkVisible = false;
    bool reinstallButtonEnabled = true;
    bool operator==(const ResetSheetState &) const = default;
};
ResetSheetState resetSheetState(bool isResetting, bool isBackingUpMaps, const std::optional<QString> &backupMessage,
                                bool hasLastBackup);

} // namespace ShellRules
