/*
 * Puts the Linux implementation into each facility slot of the controller's engines that the
 * caller left empty. Every slot is tested on its own, so a caller can set one beforehand and keep
 * it, and a second call replaces nothing already filled.
 */
#include "App/LinuxFacilities.h"

#include "Controller/ControllerEngines.h"
#include "Foundation/EngineConfig.h"
#include "Platform/LinuxAnnouncer.h"
#include "Platform/LinuxDesktopNotifications.h"
#include "Platform/LinuxDesktopScale.h"
#include "Platform/LinuxFileDialogPresenter.h"
#include "Platform/LinuxFileRevealer.h"
#include "Platform/LinuxNSPWindowDetector.h"
#include "Platform/LinuxPowerSupplyNotifier.h"
#include "Platform/LinuxSleepInhibitor.h"
#include "Platform/LinuxWiFiInterfaceInspector.h"
#include "Session/WorkspaceProcesses.h"

void addLinuxFacilities(ControllerEngines &engines, const EngineConfig &config)
{
    // The only facility here that depends on the configuration: Wine root and prefix together make
    // the rule for which processes count.
    if (!engines.windowDetector)
        engines.windowDetector = std::make_shared<LinuxNSPWindowDetector>(
            QByteArray(), WorkspaceProcesses::workspaceProcessRule(config.wineRoot(), config.prefixDirectory()));
    if (!engines.powerNotifier)
        engines.powerNotifier = LinuxPowerSupplyNotifier::system();
    if (!engines.sleepInhibitor)
        engines.sleepInhibitor = LinuxSleepInhibitor::system();
    if (!engines.wifiInspector)
        engines.wifiInspector = std::make_shared<LinuxWiFiInterfaceInspector>();
    if (!engines.fileDialogPanel)
        engines.fileDialogPanel = &LinuxFileDialogPresenter::presentAsync;
    if (!engines.desktopScale)
        engines.desktopScale = LinuxDesktopScale::system();
    // The program's entry passes the shell its notifications separately, so a replacement set here
    // reaches only the controller's side.
    if (!engines.desktop)
        engines.desktop = LinuxDesktopNotifications::system();
    if (!engines.fileRevealer)
        engines.fileRevealer = LinuxFileRevealer::system();
    // The closure holds the announcer, obtained once here rather than at each announcement.
    if (!engines.announce)
        engines.announce = [announcer = LinuxAnnouncer::system()](const QString &text) { announcer->announce(text); };
}
