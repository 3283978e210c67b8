/*
 * Reads the attribute files of each power supply into text entries, then reduces the entries in
 * two ways: to one power source, and to a text that can be compared between polls. Both reductions
 * work on the entries alone and touch no files.
 */
#include "Platform/PowerSupplySysfs.h"

#include <QDir>
#include <QFile>

namespace {

QString readAttribute(const QString &folder, const char *name)
{
    QFile file(folder + QLatin1Char('/') + QLatin1String(name));
    // A file that cannot be opened reads as empty text, which matches none of the values compared
    // below.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // sysfs attributes are one short line.
    return QString::fromUtf8(file.read(256)).trimmed();
}

} // namespace

QList<PowerSupplyEntry> readPowerSupplies(const QString &root)
{
    QList<PowerSupplyEntry> supplies;
    const QDir dir(root);
    // The entries are symbolic links to the devices' folders.
    const QStringList names = dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &name : names) {
        const QString folder = dir.filePath(name);
        PowerSupplyEntry entry;
        entry.name = name;
        entry.type = readAttribute(folder, "type");
        entry.online = readAttribute(folder, "online");
        entry.status = readAttribute(folder, "status");
        entry.scope = readAttribute(folder, "scope");
        entry.capacity = readAttribute(folder, "capacity");
        supplies.append(entry);
    }
    return supplies;
}

PowerSource powerSourceFromSupplies(const QList<PowerSupplyEntry> &supplies)
{
    bool batteryDischarging = false;
    for (const PowerSupplyEntry &supply : supplies) {
        if (supply.scope == QLatin1String("Device"))
            continue;
        if (supply.type == QLatin1String("Mains") && supply.online == QLatin1String("1"))
            return PowerSource::ac;
        // Only noted here, since a later supply may still be an online mains: a discharging BAT0
        // followed by such a supply gives ac.
        if (supply.type == QLatin1String("Battery") && supply.status == QLatin1String("Discharging"))
            batteryDischarging = true;
    }
    return batteryDischarging ? PowerSource::battery : PowerSource::unknown;
}

QString powerSupplySnapshot(const QList<PowerSupplyEntry> &supplies)
{
    QString snapshot;
    for (const PowerSupplyEntry &s : supplies) {
        // Missing attributes leave their field empty, so the positions hold: a discharging BAT0 at
        // 80 percent gives "BAT0|Battery||Discharging||80", and a drop to 79 already changes the
        // text.
        snapshot += s.name + QLatin1Char('|') + s.type + QLatin1Char('|') + s.online + QLatin1Char('|') + s.status
                    + QLatin1Char('|') + s.scope + QLatin1Char('|') + s.capacity + QLatin1Char('\n');
    }
    return snapshot;
}
