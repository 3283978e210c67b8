/*
 * One table of state and text pairs serves both conversions, so a pair edited there changes the
 * two directions together, and the hash is taken from the text the table gives.
 */
#include "Foundation/UpdaterServiceState.h"

#include <QHashFunctions>

#include <array>
#include <utility>

namespace {

constexpr std::array<std::pair<UpdaterServiceState, const char *>, 6> kRawValues{{
    {UpdaterServiceState::notInstalled, "Not installed"},
    {UpdaterServiceState::stopped, "Stopped"},
    {UpdaterServiceState::starting, "Starting"},
    {UpdaterServiceState::running, "Running"},
    {UpdaterServiceState::failed, "Failed"},
    {UpdaterServiceState::unknown, "Unknown"},
}};

} // namespace

QString rawValue(UpdaterServiceState state)
{
    for (const auto &[candidate, text] : kRawValues) {
        if (candidate == state)
            return QString::fromLatin1(text);
    }
    // Reached only by a value the table lacks, such as an integer cast to the enum, which then
    // reads like the unknown state.
    return QStringLiteral("Unknown");
}

std::optional<UpdaterServiceState> updaterServiceStateFromRawValue(const QString &raw)
{
    for (const auto &[state, text] : kRawValues) {
        if (raw == QLatin1String(text))
            return state;
    }
    return std::nullopt;
}

size_t qHash(UpdaterServiceState state, size_t seed) noexcept
{
    return ::qHash(rawValue(state), seed);
}
