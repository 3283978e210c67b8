/*
 * Turns an ECU Wi-Fi status into everything its row shows, and a running check into its button's
 * colours. The row's style starts from shared defaults, then one branch per kind of status
 * overrides what differs, so a field that a branch leaves alone keeps its default. Nothing is
 * stored between calls: the same status and contrast setting give the same look.
 */
#include "Views/WiFi/WiFiRules.h"

#include "Foundation/DesktopTexts.h"
#include "Views/BrandTheme.h"

namespace WiFiRules {

ECUWiFiRowStyle rowStyle(const WiFiECUStatus &status, bool increasedContrast)
{
    const QColor muted = BrandColor::mutedText(increasedContrast);
    // The icon and hint colours set here stand unless a branch replaces them: a blocked row, for
    // example, changes its symbol but keeps the muted icon colour.
    ECUWiFiRowStyle style;
    style.symbol = QStringLiteral("wifi");
    style.iconColor = muted;
    style.valueText = status.displayText();
    style.hintColor = muted;
    if (std::holds_alternative<WiFiECUStatus::JoinedWaitingForECU>(status.value)) {
        style.dotColor = BrandColor::accent();
        style.valueColor = BrandColor::whiteLevel(0.92);
        style.hint = WiFiHint::waitingForECU;
        style.hintText = QStringLiteral("Check that the ECU has main vehicle power (ignition on).");
        style.hintButtonTitle = QStringLiteral("Help…");
    } else if (status.isECUAnswering()) {
        // The only branch that sets no hint, so the hint stays none and its text and button title
        // stay empty.
        style.iconColor = BrandColor::positive();
        style.dotColor = BrandColor::positive();
        style.valueColor = BrandColor::textPrimary();
        style.semibold = true;
    } else if (std::holds_alternative<WiFiECUStatus::BlockedByLocalNetwork>(status.value)) {
        style.symbol = QStringLiteral("wifi.exclamationmark");
        style.dotColor = BrandColor::warning();
        style.valueColor = BrandColor::warning();
        style.hint = WiFiHint::blocked;
        style.hintText = DesktopTexts::kBlockedHint;
        style.hintColor = BrandColor::warning();
        style.hintButtonTitle = QStringLiteral("Open Settings");
    } else {
        // Takes every status the tests above did not match, so a status added later lands here
        // until it gets its own branch.
        style.dotColor = BrandColor::textMuted();
        style.valueColor = BrandColor::secondaryText(increasedContrast);
        style.hint = WiFiHint::notOnNetwork;
        style.hintText = QStringLiteral("Nexus and Rebel ECUs only.");
        style.hintButtonTitle = QStringLiteral("How to join…");
    }
    return style;
}

QString accessibleLabel(const WiFiECUStatus &status)
{
    return QStringLiteral("ECU Wi-Fi: ") + status.displayText();
}

QColor checkButtonTextColor(bool isChecking, bool increasedContrast)
{
    return isChecking ? BrandColor::mutedText(increasedContrast) : BrandColor::accent();
}

QColor checkButtonFill(bool isChecking)
{
    return isChecking ? BrandColor::whiteAt(0.04) : BrandColor::accentTint();
}

} // namespace WiFiRules
