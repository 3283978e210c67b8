#pragma once
// The kernel's view of the power supplies: one folder per supply under
// /sys/class/power_supply with small text files ("type", "online",
// "status", "scope", "capacity"). The root is settable so tests use a tree
// of their own.

#include "Foundation/PowerSourceMonitor.h"

#include <QList>
#include <QString>

inline constexpr const char *kPowerSupplySysfsRoot = "/sys/class/power_supply";

struct PowerSupplyEntry {
    QString name;
    QString type;     // "Mains", "Battery", "UPS", "USB", ...
    QString online;   // "1" when a mains or USB supply is connected
    QString status;   // a battery's "Charging", "Discharging", "Full", ...
    QString scope;    // "Device" for batteries of peripherals
    QString capacity; // a battery's charge in percent
};

// Every supply found under root, in name order; an unreadable root gives none.
QList<PowerSupplyEntry> readPowerSupplies(const QString &root);

// An online mains supply means ac; otherwise a discharging system battery
// means battery; anything else (no supplies, a UPS, a battery that is not
// discharging) is unknown. Peripheral batteries (scope "Device") do not count.
PowerSource powerSourceFromSupplies(const QList<PowerSupplyEntry> &supplies);

// One line per supply with everything read, so that a poll can tell that the
// power-supply information changed.
QString powerSupplySnapshot(const QList<PowerSupplyEntry> &supplies);
