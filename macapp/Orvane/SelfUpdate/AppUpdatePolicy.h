#pragma once
// Whether an installation or relaunch of the application may go ahead now:
// never while an NSP session is active.

#include <QString>

#include <optional>

namespace AppUpdatePolicy {

// proceed when `postponeMessage` is absent; otherwise postpone and show it.
struct DeferralDecision {
    std::optional<QString> postponeMessage;

    static DeferralDecision proceed() { return {}; }
    static DeferralDecision postpone(QString message) { return {std::move(message)}; }
    bool isProceed() const { return !postponeMessage.has_value(); }
    bool operator==(const DeferralDecision &) const = default;
};

DeferralDecision evaluateInstallOrRelaunch(bool isNSPRunning, const std::optional<QString> &version);

} // namespace AppUpdatePolicy
