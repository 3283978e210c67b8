#pragma once
// Failed comparisons of the updater's value types print their case and
// payload.

#include "Updates/FirmwarePrewarmState.h"
#include "Updates/HaltechDataState.h"
#include "Updates/UpdaterCLIEvent.h"

#include <ostream>

inline void PrintTo(const HaltechDataState &state, std::ostream *out)
{
    *out << debugText(state).toStdString();
}

inline void PrintTo(const FirmwarePrewarmState &state, std::ostream *out)
{
    *out << debugText(state).toStdString();
}

inline void PrintTo(const UpdaterCLIEvent &event, std::ostream *out)
{
    *out << "UpdaterCLIEvent#" << event.value().index();
}
