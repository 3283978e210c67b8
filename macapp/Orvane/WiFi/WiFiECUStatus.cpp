/*
 * Produces the one-line text for a status by visiting its variant with one overload per
 * alternative, so an alternative added without a matching overload fails to compile instead of
 * showing no text.
 */
#include "WiFi/WiFiECUStatus.h"

#include "Foundation/DesktopTexts.h"

namespace {

// An empty string counts as absent, so a blank SSID or model takes the fallback wording and "ECU
// answering ()" is not produced.
bool isPresent(const std::optional<QString> &text)
{
    return text && !text->isEmpty();
}

struct DisplayText {
    QString operator()(const WiFiECUStatus::JoinedWaitingForECU &joined) const
    {
        if (isPresent(joined.ssid))
            return QStringLiteral("Joined ") + *joined.ssid + QStringLiteral(", waiting for ECU");
        return QStringLiteral("Joined ECU network (") + joined.localIP + QStringLiteral("), waiting for ECU");
    }
    QString operator()(const WiFiECUStatus::ECUAnswering &answering) const
    {
        if (isPresent(answering.ecuModel))
            return QStringLiteral("ECU answering (") + *answering.ecuModel + QLatin1Char(')');
        return QStringLiteral("ECU answering");
    }
    QString operator()(const WiFiECUStatus::BlockedByLocalNetwork &) const
    {
        return DesktopTexts::kBlockedStatus;
    }
    QString operator()(const WiFiECUStatus::NotOnECUNetwork &) const
    {
        return QStringLiteral("Not on an ECU network");
    }
};

} // namespace

QString WiFiECUStatus::displayText() const
{
    return std::visit(DisplayText{}, value);
}
