#pragma once
// The desktop's facilities as the program hands them to the controller: the
// Linux implementations of the window detector, the power-supply notifier,
// the sleep inhibitor, the Wi-Fi inspector, the file-dialog panel, the display
// scale, notifications, the file manager and the announcer. The program's
// entry is the one place that builds them; the end-to-end tests and the
// benchmarks build the controller the same way.

class EngineConfig;
struct ControllerEngines;

// Fills every facility of `engines` that is still empty; NSP's window counts
// only when a process of the configuration's workspace owns it.
void addLinuxFacilities(ControllerEngines &engines, const EngineConfig &config);
