#pragma once
// The texts of the ECU Wi-Fi join guide and where the system's network
// settings are opened from.

#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

namespace ECUWiFiGuideCopy {

struct Step {
    QString number;
    QString title;
    QString detail;
    bool operator==(const Step &) const = default;
};

// The four steps, numbered "1" to "4".
const QList<Step> &steps();

// The address that opens the desktop's own network settings. No Linux
// desktop registers a URL for its network settings page, so there is none
// and the views hide the links that would open it.
std::optional<QUrl> localNetworkSettingsURL();

} // namespace ECUWiFiGuideCopy
