#pragma once
// The state of the ECU maker's updater Windows service "NexusUpdaterAWS", as
// the service query reports it. The raw values are also the display texts.

#include <QString>

#include <optional>

enum class UpdaterServiceState { notInstalled, stopped, starting, running, failed, unknown };

// "Not installed", "Stopped", "Starting", "Running", "Failed", "Unknown".
QString rawValue(UpdaterServiceState state);
// Inverse of rawValue: exactly the six texts, case-sensitive; anything else
// gives no state.
std::optional<UpdaterServiceState> updaterServiceStateFromRawValue(const QString &raw);
// The display text, the same as the raw value.
inline QString displayText(UpdaterServiceState state)
{
    return rawValue(state);
}

// Hashing follows the raw value, as equality does.
size_t qHash(UpdaterServiceState state, size_t seed = 0) noexcept;
