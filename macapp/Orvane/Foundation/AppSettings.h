#pragma once
// The user's settings ("Orvane." keys). On Linux they live in QSettings' INI
// file (~/.config/Orvane/Orvane.conf), written through the host's staged
// writer (Platform/LinuxAppSettings, Platform/SettingsFile); tests use the
// in-memory store (InMemoryAppSettings).

#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>

namespace AppSettingsKeys {
inline const QString kKeepHaltechUpdatesReady = QStringLiteral("Orvane.keepHaltechUpdatesReady");
inline const QString kUpdatesOnlyOnPower = QStringLiteral("Orvane.updatesOnlyOnPower");
inline const QString kWifiAlwaysExposeAdapter = QStringLiteral("Orvane.wifiAlwaysExposeAdapter");
inline const QString kBridgePort = QStringLiteral("Orvane.bridgePort");
// The ECU's address on its own Wi-Fi network (dotted IPv4), 192.168.5.2 when
// unset; tests point it at a stand-in ECU on 127.0.0.1.
inline const QString kECUWiFiAddress = QStringLiteral("Orvane.ecuWiFiAddress");
// The folder whose bin/ holds wine and wineserver; Debian's Wine (/usr) when unset.
inline const QString kWineRoot = QStringLiteral("Orvane.wineRoot");
// Host (optionally host:port) of the ECU maker's installer endpoint.
inline const QString kHaltechDownloadHost = QStringLiteral("Orvane.haltechDownloadHost");
// The registered domains every download hop must lie in: the maker's web
// domain and its two content-delivery domains.
inline const QString kDownloadAllowedDomains = QStringLiteral("Orvane.downloadAllowedDomains");
} // namespace AppSettingsKeys

class AppSettings {
public:
    virtual ~AppSettings() = default;

    // Absent when the key was never set.
    virtual std::optional<QVariant> value(const QString &key) const = 0;
    // Each stores the change and tells whether it was kept: false when the
    // store cannot be written (a full or read-only disk), and the key then
    // keeps reading what is stored.
    virtual bool setValue(const QString &key, const QVariant &value) = 0;
    virtual bool remove(const QString &key) = 0;

    // What the user reads when a setting they changed could not be saved.
    static inline const QString kNotSavedMessage =
        QStringLiteral("Orvane couldn't save this setting, so it stays as it was. Check that the disk isn't full or "
                       "read-only, then try again.");

    // Typed reads. A stored value of another type reads as absent, with a
    // warning that names the key, so a hand-edited setting falls back to its
    // default instead of a guess. Text that an INI file keeps for a value
    // counts as its type only in the exact form QSettings writes ("true",
    // "false", a decimal integer, a single list item).
    bool boolValue(const QString &key, bool defaultValue) const;
    std::optional<QString> stringValue(const QString &key) const;
    std::optional<qint64> integerValue(const QString &key) const;
    std::optional<QStringList> stringListValue(const QString &key) const;
};
