/*
 * Turns Wi-Fi settings into key=value text and stores that text inside a workspace. render builds
 * the whole text without touching the disk, and writeAtomically takes finished text, so a caller
 * runs them in that order. No state is kept between calls.
 */
#include "WiFi/WiFiStateFileWriter.h"

#include "Foundation/FileOperations.h"
#include "Foundation/FileOperations.h"

#include <QDir>
#include <QFileInfo>

QString WiFiStateFileWriter::modeText(Mode mode)
{
    switch (mode) {
    case Mode::automatic:
        return QStringLiteral("auto");
    case Mode::always:
        return QStringLiteral("always");
    case Mode::never:
        return QStringLiteral("never");
    }
    // Reached only by a value cast from outside the enum, which is then written like automatic.
    return QStringLiteral("auto");
}

QString WiFiStateFileWriter::render(const QStringList &wifiInterfaces, const QString &targetIP, Mode mode,
                                    bool ecuAnswering, bool logEnabled)
{
    QStringList names;
    for (const QString &name : wifiInterfaces) {
        // An empty name would leave a stray comma in the joined list; "en0", "", "en1" becomes
        // "en0,en1".
        if (!name.isEmpty())
            names.append(name);
    }
    const auto flag = [](bool value) { return value ? QStringLiteral("1") : QStringLiteral("0"); };
    QString text;
    text += QStringLiteral("# Managed by Orvane; reloaded dynamically by iphlpapi.dll\n");
    text += QStringLiteral("ifaces=") + names.join(QLatin1Char(',')) + QLatin1Char('\n');
    text += QStringLiteral("target=") + targetIP + QLatin1Char('\n');
    text += QStringLiteral("mode=") + modeText(mode) + QLatin1Char('\n');
    text += QStringLiteral("ecu_answering=") + flag(ecuAnswering) + QLatin1Char('\n');
    text += QStringLiteral("log=") + flag(logEnabled) + QLatin1Char('\n');
    return text;
}

QString WiFiStateFileWriter::stateFilePath(const QString &prefixDirectory)
{
    return QDir(prefixDirectory).filePath(QStringLiteral("drive_c/ProgramData/Orvane/wifi-state.ini"));
}

bool WiFiStateFileWriter::writeAtomically(const QString &prefixDirectory, const QString &text)
{
    // Has to come before createDirectories, which could otherwise bring a missing workspace into
    // being with little more than this file in it.
    if (!QFileInfo(prefixDirectory).isDir())
        return false;
    const QString path = stateFilePath(prefixDirectory);
    createDirectories(QFileInfo(path).absolutePath());
    writeFileAtomically(path, text.toUtf8());
    return true;
}
