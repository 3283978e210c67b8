#pragma once
// The host's one record of where everything lives: the Wine runtime, every
// part the package ships, the application-support and logs folders, and the
// ECU maker's installer endpoint. Resolved once at start-up and handed by
// value to every engine; nothing changes it afterwards. All paths are
// absolute.

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

class AppSettings;
struct PackageLayout;

// Where the engine's locations came from.
enum class EngineSource { bundled };
QString engineSourceName(EngineSource source); // "bundled"

class EngineConfig {
public:
    // The ECU's own address on its Wi-Fi network.
    static inline const QString kDefaultECUWiFiAddress = QStringLiteral("192.168.5.2");

    // Every stored location, in declaration order. Build one to make a
    // configuration of your own (tests root every folder in a temporary one).
    struct Fields {
        QString wineRoot;             // folder; its programs lie in bin/
        QString linkwellBinary;
        std::optional<int> configuredBridgePort; // always empty from defaultConfig
        QString ftd2xxShim;
        QString cvnLocalAuthArm64x;
        QString cvnLocalAuthI686;
        QString cvnFileDialogArm64x;
        QString cvnFileDialogI686;
        QString wifiShimDLL;
        QString netDiagExecutable;
        QString winetricksScript;
        QString keepAliveExecutable;
        QString updaterCLIExecutable;
        QString fontsDirectory;       // folder
        QString gnutlsPriorityFile;
        QString appSupportDirectory;  // folder
        QString logsDirectory;        // folder
        QUrl haltechDownloadURL;
        // Lower-case registered domains every download hop must lie in; the
        // endpoint's host lies inside the first.
        QStringList downloadAllowedDomains;
        // The ECU's address on its own Wi-Fi network, probed and handed to
        // the Wi-Fi shim.
        QString ecuWiFiAddress = kDefaultECUWiFiAddress;
        EngineSource engineSource = EngineSource::bundled;

        bool operator==(const Fields &) const = default;
    };

    explicit EngineConfig(Fields fields);

    // The configuration of this installation: the package's shipped parts,
    // the Wine root (setting "Orvane.wineRoot", else Debian's Wine in /usr),
    // winetricks from PATH when installed (else the package's own copy of
    // Debian's script), the user's
    // folders under `homeDirectory`, the maker's endpoint host from
    // "Orvane.haltechDownloadHost" (a host, optionally with a port) and the
    // download domains from "Orvane.downloadAllowedDomains". Until both are
    // set, the host and the domains are placeholders that never resolve. A
    // setting that is not of its kind is ignored with a warning. This is the
    // one place the engines' settings are read. Reads no file (only the PATH
    // search for winetricks looks at the disk) and cannot fail.
    static EngineConfig defaultConfig(const QString &homeDirectory, const AppSettings &settings,
                                      const PackageLayout &package,
                                      const QProcessEnvironment &environment);

    // Every location below `root`: root/engine (the package's engine folder),
    // root/wine, root/linkwell, root/appsupport, root/logs; the endpoint is
    // https://127.0.0.1/..., the one allowed download domain 127.0.0.1. For
    // tests.
    static Fields fieldsUnder(const QString &root);

    const Fields &fields() const { return m_fields; }

    const QString &wineRoot() const { return m_fields.wineRoot; }
    const QString &linkwellBinary() const { return m_fields.linkwellBinary; }
    const std::optional<int> &configuredBridgePort() const { return m_fields.configuredBridgePort; }
    const QString &ftd2xxShim() const { return m_fields.ftd2xxShim; }
    const QString &cvnLocalAuthArm64x() const { return m_fields.cvnLocalAuthArm64x; }
    const QString &cvnLocalAuthI686() const { return m_fields.cvnLocalAuthI686; }
    const QString &cvnFileDialogArm64x() const { return m_fields.cvnFileDialogArm64x; }
    const QString &cvnFileDialogI686() const { return m_fields.cvnFileDialogI686; }
    const QString &wifiShimDLL() const { return m_fields.wifiShimDLL; }
    const QString &netDiagExecutable() const { return m_fields.netDiagExecutable; }
    const QString &winetricksScript() const { return m_fields.winetricksScript; }
    const QString &keepAliveExecutable() const { return m_fields.keepAliveExecutable; }
    const QString &updaterCLIExecutable() const { return m_fields.updaterCLIExecutable; }
    const QString &fontsDirectory() const { return m_fields.fontsDirectory; }
    const QString &gnutlsPriorityFile() const { return m_fields.gnutlsPriorityFile; }
    const QString &appSupportDirectory() const { return m_fields.appSupportDirectory; }
    const QString &logsDirectory() const { return m_fields.logsDirectory; }
    const QUrl &haltechDownloadURL() const { return m_fields.haltechDownloadURL; }
    const QStringList &downloadAllowedDomains() const { return m_fields.downloadAllowedDomains; }
    const QString &ecuWiFiAddress() const { return m_fields.ecuWiFiAddress; }
    EngineSource engineSource() const { return m_fields.engineSource; }

    // Whether the maker's download host and the download domains were set:
    // until both are, the endpoint is a placeholder that cannot be reached,
    // and nothing should try.
    bool isDownloadAddressConfigured() const;

    // Locations inside the application-support folder.
    QString prefixDirectory() const;      // <appSupport>/prefix, the workspace
    QString downloadsDirectory() const;   // <appSupport>/downloads
    QString extractedDirectory() const;   // <appSupport>/downloads/extracted
    QString installMetadataFile() const;  // <appSupport>/install-metadata.json

    // <appSupport>/prefix/drive_c/Program Files (x86)/Haltech/Haltech NSP
    QString nspDirectory() const;
    // NSP's program as Windows programs in the workspace name it.
    static inline const QString kNSPWindowsPath =
        QStringLiteral("C:\\Program Files (x86)\\Haltech\\Haltech NSP\\NSP.exe");
    // <appSupport>/prefix/drive_c/ProgramData/Haltech/Nexus
    QString nexusProgramDataDirectory() const;
    // The three folders the datalog viewer may be installed in, in order.
    QStringList dlvDirectoryCandidates() const;
    // "C:\Program Files (x86)\Haltech\<folder>\DataLogViewer.exe" for the first
    // of "Haltech Datalog Viewer" and "Datalog Viewer" that holds the
    // program; empty when neither does. Reads the disk on every call.
    std::optional<QString> datalogViewerWindowsPath() const;

    // One "<label><path>)" entry per missing package component, in a fixed
    // order; empty when the package is complete. Reads the disk on every call.
    QStringList missingEngineComponents() const;

    // The search path of every Wine-side command: <wineRoot>/bin, /usr/bin,
    // /bin, /usr/sbin, /sbin.
    QString winePathEnv() const;

    // Creates <appSupport>, its downloads/ and downloads/extracted/, and the
    // logs folder, in that order. Throws an OrvaneError of the domain
    // "Orvane.FileSystem" (code: errno) at the first folder that cannot be
    // made; folders made before it remain.
    void ensureDirectoriesExist() const;

    bool operator==(const EngineConfig &) const = default;

private:
    Fields m_fields;
};
