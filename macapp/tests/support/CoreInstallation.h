#pragma once
// The core installation laid into a workspace by hand, as the maker's
// installers leave it: NSP.exe in NSP's folder with the configuration's
// FTD2XX.dll beside it, the datalog viewer, .NET 4.8's release number and the
// updater service "NexusUpdaterAWS" (the stand-in service). The later
// additions (sign-in package, fonts, dialogs, Wi-Fi shim) are left to the
// product's own repair. Stops the workspace's wineserver at the end, so the
// registry files on disk hold the new keys.

#include <QString>

class EngineConfig;
class WineWorkspace;

namespace CoreInstallation {

// `config` is the workspace's configuration (its NSP folder and USB shim).
// An NSP.exe already in place is kept; otherwise a placeholder is written.
// Throws std::runtime_error when a file or a Wine command fails.
void lay(const WineWorkspace &workspace, const EngineConfig &config);

} // namespace CoreInstallation
