#pragma once
// Puts the Wi-Fi network shim into the workspace and tells whether it is
// current. NSP learns the adapters through the IP Helper library, so the shim
// goes into NSP's folder and into syswow64 under the system name
// "iphlpapi.dll"; beside it lies "iphlpwine.dll", Wine's own i386 IP Helper
// with its builtin marker cleared so that Wine loads the copy as a native
// library, and the shim forwards everything it does not override to it.
//
// The only writer of these files. A plain value: every call derives its paths
// from the configuration and reads the disk afresh; no digest is cached, so an
// update of Wine makes the installation out of date even when the shim itself
// is unchanged.

#include "Foundation/EngineConfig.h"

#include <QCoro/QCoroTask>
#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

class LogStore;

class WiFiShimInstaller {
public:
    static inline const QString kShimFileName = QStringLiteral("iphlpapi.dll");
    static inline const QString kForwarderFileName = QStringLiteral("iphlpwine.dll");
    // The workspace's own library, kept once before the shim first replaces it.
    static inline const QString kBackupFileName = QStringLiteral("iphlpapi.dll.cvn-orig");
    // Where Wine writes its builtin marker into its libraries.
    static constexpr qsizetype kBuiltinMarkerOffset = 64;

    // The i386 builtin IP Helper of the Wine runtime at `wineRoot`: its own
    // lib/wine/i386-windows/iphlpapi.dll, or Debian's multiarch place for it
    // (lib/i386-linux-gnu/wine/i386-windows/iphlpapi.dll) when that is where
    // the runtime keeps it.
    static QString defaultWineBuiltinIPHelper(const QString &wineRoot = QStringLiteral("/usr"));

    // An empty `wineBuiltinIPHelper` means the one of the configured runtime.
    WiFiShimInstaller(EngineConfig config, std::shared_ptr<LogStore> logStore, QString wineBuiltinIPHelper = {});

    EngineConfig config;
    // Receives the one success line.
    std::shared_ptr<LogStore> logStore;
    // Wine's builtin IP Helper that the forwarder is made from.
    QString wineBuiltinIPHelper;

    // The 16 ASCII bytes "Wine builtin DLL", without terminator.
    static const QByteArray &wineBuiltinMarker();

    // The NSP folder and the workspace's 32-bit system folder.
    QString nspDirectory() const;
    QString syswow64Directory() const;

    // Both the shim and Wine's builtin library exist.
    bool isSourceAvailable() const;

    // Wine's builtin library with the marker at offset 64 set to zero bytes;
    // any other input (shorter than 80 bytes, no marker there) unchanged. No
    // other byte is touched.
    static QByteArray makeNativeForwarderBytes(const QByteArray &wineBuiltin);

    // Whether the four installed files are current: true when there is
    // nothing that could be installed (a source missing); false when NSP's
    // folder or syswow64 is missing, a source cannot be read, or an installed
    // copy is missing, unreadable or different. Never fails.
    bool isUpToDate() const;

    // Installs or refreshes all four files when they are not current, keeping
    // a one-time backup of syswow64's own "iphlpapi.dll" first; logs the
    // success line to `logFile` and answers true. Answers false when there is
    // nothing to do or nothing it could do (a source, NSP's folder or
    // syswow64 missing). The files are written beside their targets and
    // renamed into place only once all four are written, so a folder that
    // cannot be written fails the call with nothing changed; a link in a
    // target's place is replaced, never written through. Throws
    // FileSystemError when a source cannot be read or a file not written.
    // The file work runs on the thread pool.
    QCoro::Task<bool> ensureInstalled(QString logFile) const;

private:
    // The file work of ensureInstalled, on the calling thread.
    bool install() const;
};
