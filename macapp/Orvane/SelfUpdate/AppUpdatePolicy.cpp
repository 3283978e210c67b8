#include "SelfUpdate/AppUpdatePolicy.h"

namespace AppUpdatePolicy {

DeferralDecision evaluateInstallOrRelaunch(bool isNSPRunning, const std::optional<QString> &version)
{
    if (!isNSPRunning)
        return DeferralDecision::proceed();
    // The version is shown as the feed wrote it; trimming only decides
    // whether there is one.
    if (version && !version->trimmed().isEmpty())
        return DeferralDecision::postpone(QStringLiteral("Orvane ") + *version
                                          + QStringLiteral(" is ready to install. Close Haltech NSP to finish updating."));
    return DeferralDecision::postpone(
        QStringLiteral("An Orvane update is ready to install. Close Haltech NSP to finish updating."));
}

} // namespace AppUpdatePolicy
