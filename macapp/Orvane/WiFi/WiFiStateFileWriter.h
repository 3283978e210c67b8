#pragma once
// The Wi-Fi shim's state file, "wifi-state.ini" in the workspace's
// C:\ProgramData\Orvane. The shim inside NSP rereads it whenever it changes.

#include <QString>
#include <QStringList>

class WiFiStateFileWriter {
public:
    // Written as "auto", "always" and "never".
    enum class Mode { automatic, always, never };

    static QString modeText(Mode mode);

    // The six lines of the file, each ended by a line feed. Empty interface
    // names are dropped.
    static QString render(const QStringList &wifiInterfaces, const QString &targetIP, Mode mode, bool ecuAnswering,
                          bool logEnabled);

    // The file's place in the workspace at `prefixDirectory`.
    static QString stateFilePath(const QString &prefixDirectory);

    // Writes `text` as UTF-8 to the state file of the workspace, replacing the
    // old file whole; makes the folder first. False, with nothing written,
    // when the workspace folder is missing. A failure throws FileSystemError
    // and leaves the old file as it was.
    static bool writeAtomically(const QString &prefixDirectory, const QString &text);
};
