#pragma once
// The texts shown in the program's windows, banners and cards that name a
// facility of the desktop: the computer itself, its file manager, its network
// menu and firewall, the display scale given to NSP, the program's
// installation and its Applications folder. They are kept in the words a
// Linux desktop uses, here and nowhere else: the views (through the
// DesktopTexts QML singleton), the controller, the error mapper, the Wi-Fi
// guide and the engines whose texts the views show take them from this table.
// Log and support-file lines say the same words where they are written.
// docs/ARCHITECTURE.md ("On a Linux desktop") lists the words chosen.

#include <QString>

namespace DesktopTexts {

// Opening the logs folder, or selecting a file, in the file manager.
inline const QString kShowLogs = QStringLiteral("Show Logs");
inline const QString kShowInFiles = QStringLiteral("Show in Files");

// The settings link's tooltip names the settings window's shortcut.
inline const QString kSettingsLinkToolTip = QStringLiteral("Settings (Ctrl+,)");

// The computer Orvane runs on.
inline const QString kSetupSubtitle =
    QStringLiteral("Set up Haltech NSP on your computer. About 15 minutes. Keep your computer plugged in.");
inline const QString kSetupWhatItDoes =
    QStringLiteral("Orvane downloads Haltech's official NSP installer from haltech.com, checks Haltech's signature, "
                   "and installs it in a private space on this computer.");
inline const QString kSetupDownloadNote =
    QStringLiteral("Downloads about 4 GB in total: 630 MB now, then about 3.3 GB of Haltech firmware and base maps "
                   "in the background. Needs 10 GB free. Keep your computer plugged in; it stays awake until setup "
                   "is done.");
inline const QString kSetupStaysAwake = QStringLiteral("Your computer stays awake until setup is done.");
inline const QString kPrepareComputerPhaseTitle = QStringLiteral("Get it ready for your computer");
inline const QString kECUConnectedHint = QStringLiteral("Your computer will stay awake while the ECU is connected.");
inline const QString kConnectionLostDuringDownload =
    QStringLiteral("Your computer lost its internet connection during the download.");
// Follows the name of the program that could not be started.
inline const QString kCouldNotStartOnThisComputer = QStringLiteral(" could not be started on this computer.");

// The display scale and fonts that setup gives NSP ("HiDPI").
inline const QString kDisplayStepTitle = QStringLiteral("Configure HiDPI display & fonts");
inline const QString kDisplayRepairRunning =
    QStringLiteral("Updating Haltech NSP settings (sign-in, fonts and HiDPI display)\u2026");
inline const QString kDisplayRepairDone =
    QStringLiteral("Updated Haltech NSP settings (sign-in, fonts and HiDPI display).");
inline const QString kDisplayRepairFailed =
    QStringLiteral("Orvane couldn't finish updating sign-in and HiDPI display settings. Try again, or reinstall "
                   "Haltech NSP if it persists.");
// Setup's detail while it gives the workspace the desktop's display scale.
inline const QString kEnablingDisplayScaling = QStringLiteral("Enabling native HiDPI display scaling\u2026");
// The Advanced tab's display row once the workspace is ready: the scale NSP
// is drawn at, in whole percent, and its LogPixels; without a recorded value
// only that it is ready.
inline QString displayScaleReady(qint64 percent, qint64 logPixels)
{
    return QStringLiteral("HiDPI scale: %1 % (LogPixels %2)").arg(percent).arg(logPixels);
}
inline const QString kDisplayReady = QStringLiteral("HiDPI ready");
// NSP's file dialogs shown as the desktop's own.
inline const QString kEnablingNativeFileDialogs = QStringLiteral("Enabling native file dialogs\u2026");

// A licence file that the installation lacks.
inline QString licenceFileMissing(const QString &fileName)
{
    return QStringLiteral("Licence text file (") + fileName +
           QStringLiteral(") could not be found in the installation.");
}

// The move from removable media or an image mount into ~/Applications.
inline const QString kMoveToApplicationsTitle = QStringLiteral("Move Orvane to your Applications folder?");
inline const QString kMoveToApplicationsMessage =
    QStringLiteral("It needs to live in ~/Applications to update itself.");
inline const QString kMoveToApplicationsButton = QStringLiteral("Move to Applications Folder");
// Followed by the reason.
inline const QString kMoveToApplicationsFailed = QStringLiteral("Could not move Orvane to your Applications folder: ");

// Joining the ECU's network from the desktop's network menu, and the
// firewall that can block the local network.
inline const QString kGuideJoinTitle = QStringLiteral("Join the ECU network from the network menu");
inline const QString kGuideJoinDetail =
    QStringLiteral("Click the network icon in your desktop's panel and select your ECU's network. Your computer "
                   "will not have internet access while joined to the ECU.");
inline const QString kGuideAllowTitle = QStringLiteral("Allow local network access and open Haltech NSP");
inline const QString kGuideAllowDetail =
    QStringLiteral("If a firewall runs on this computer, let Orvane reach the ECU's network. Then open Haltech NSP "
                   "and it will connect to your ECU automatically.");
inline const QString kBlockedStatus = QStringLiteral("Blocked by a firewall");
inline const QString kBlockedHint =
    QStringLiteral("If a firewall blocked access, allow Orvane to reach the ECU's network in the firewall's "
                   "settings.");

} // namespace DesktopTexts
