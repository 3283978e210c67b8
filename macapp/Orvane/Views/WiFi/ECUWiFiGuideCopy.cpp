/*
 * Keeps the join guide's wording in one fixed table and answers callers that ask for a settings
 * link with none. The table's rows are a mix: the first two are written out here, the last two
 * come from the desktop's shared texts.
 */
#include "Views/WiFi/ECUWiFiGuideCopy.h"

#include "Foundation/DesktopTexts.h"

namespace ECUWiFiGuideCopy {

const QList<Step> &steps()
{
    // Built on the first call and kept until the process ends, so a caller may hold the reference.
    static const QList<Step> table{
        {QStringLiteral("1"), QStringLiteral("Enable Wi-Fi on the ECU first (over USB)"),
         QStringLiteral("Connect to your ECU with a USB cable in Haltech NSP, open Connections, enable Wi-Fi, choose "
                        "a network name (SSID) and an 8+ character password, then click Apply.")},
        {QStringLiteral("2"), QStringLiteral("Power the ECU from main vehicle power"),
         QStringLiteral("Turn the ignition on so the ECU has main 12 V power. USB power alone does not run the Wi-Fi "
                        "radio.")},
        {QStringLiteral("3"), DesktopTexts::kGuideJoinTitle, DesktopTexts::kGuideJoinDetail},
        {QStringLiteral("4"), DesktopTexts::kGuideAllowTitle, DesktopTexts::kGuideAllowDetail},
    };
    return table;
}

std::optional<QUrl> localNetworkSettingsURL()
{
    return std::nullopt;
}

} // namespace ECUWiFiGuideCopy
