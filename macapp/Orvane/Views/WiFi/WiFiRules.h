#pragma once
// The ECU Wi-Fi status row's look for each status and while a check runs:
// a plain function of the status, tested without a window.

#include "WiFi/WiFiECUStatus.h"

#include <QColor>
#include <QString>

enum class WiFiHint { none, waitingForECU, blocked, notOnNetwork };

struct ECUWiFiRowStyle {
    QString symbol;
    QColor iconColor;
    QColor dotColor;
    QString valueText;
    QColor valueColor;
    bool semibold = false;
    WiFiHint hint = WiFiHint::none;
    QString hintText;
    QColor hintColor;
    // "Help…", "Open Settings" or "How to join…"; empty without a hint.
    QString hintButtonTitle;
    bool operator==(const ECUWiFiRowStyle &) const = default;
};

namespace WiFiRules {
ECUWiFiRowStyle rowStyle(const WiFiECUStatus &status, bool increasedContrast);
// "ECU Wi-Fi: <display text>".
QString accessibleLabel(const WiFiECUStatus &status);
QColor checkButtonTextColor(bool isChecking, bool increasedContrast);
QColor checkButtonFill(bool isChecking);
} // namespace WiFiRules
