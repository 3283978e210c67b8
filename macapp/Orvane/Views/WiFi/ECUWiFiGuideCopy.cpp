#include "Views/WiFi/ECUWiFiGuideCopy.h"

namespace ECUWiFiGuideCopy {

const QList<Step> &steps()
{
    static const QList<Step> table{
        {QStringLiteral("1"), QStringLiteral("Enable Wi-Fi on the ECU first (over USB)"),
         QStringLiteral("Connect to your ECU with a USB cable in Haltech NSP, open Connections, enable Wi-Fi, choose "
                        "a network name (SSID) and an 8+ character password, then click Apply.")},
        {QStringLiteral("2"), QStringLiteral("Power the ECU from main vehicle power"),
         QStringLiteral("Turn the ignition on so the ECU has main 12 V power. USB power alone does not run the Wi-Fi "
                        "radio.")},
        {QStringLiteral("3"), QStringLiteral("Join the ECU network in macOS Wi-Fi"),
         QStringLiteral("Click the Wi-Fi icon in your Mac's menu bar and select your ECU's network. Your Mac will not "
                        "have internet access while joined to the ECU.")},
        {QStringLiteral("4"), QStringLiteral("Allow Local Network access and open Haltech NSP"),
         QStringLiteral("If macOS asks whether Orvane can find devices on local networks, click Allow. Then open "
                        "Haltech NSP and it will connect to your ECU automatically.")},
    };
    return table;
}

std::optional<QUrl> localNetworkSettingsURL()
{
    return std::nullopt;
}

} // namespace ECUWiFiGuideCopy
