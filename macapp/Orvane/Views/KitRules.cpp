/*
 * Works out what a progress bar, disabled content and an error card show from plain values. The
 * KitRule functions hold the logic and keep no state; the KitRules methods forward to them, so C++
 * and QML get the same results. Only the error card needs converting: QVariants become optional
 * strings on the way in, and the result struct becomes a map on the way out.
 */
#include "Views/KitRules.h"

#include <algorithm>
#include <cmath>

namespace KitRule {

double progressFillWidth(double progress, double width)
{
    double fill = width;
    // NaN needs its own test because comparisons with it are false, so it would otherwise reach
    // the multiplication and give a NaN width.
    if (std::isnan(progress) || progress >= 1)
        fill = width;
    else if (progress < 0)
        fill = 0;
    else
        fill = progress * width;
    // The minimum comes last: at width 200, progress 0.01 gives 2 and is raised to 6. It also wins
    // over a bar narrower than 6.
    return std::max(fill, kProgressMinimumFill);
}

int progressPercent(double progress)
{
    if (std::isnan(progress) || progress >= 1)
        return 100;
    // Negative progress counts as 0. 0.125 becomes 12.5 and reads as 13; 0.996 already reads as
    // 100.
    return static_cast<int>(std::round(std::max(progress, 0.0) * 100));
}

QString progressAccessibleValue(double progress)
{
    return QStringLiteral("%1 percent").arg(progressPercent(progress));
}

double dimmedOpacity(bool enabled)
{
    return enabled ? 1.0 : kDisabledOpacity;
}

ErrorCardParts errorCardParts(const std::optional<QString> &primaryActionTitle, bool hasPrimaryAction,
                              const std::optional<QString> &secondaryActionTitle, bool hasSecondaryAction,
                              const std::optional<QString> &details)
{
    ErrorCardParts parts;
    parts.actionsRow = hasPrimaryAction || hasSecondaryAction;
    parts.primaryButton = hasPrimaryAction && primaryActionTitle.has_value();
    parts.secondaryButton = hasSecondaryAction && secondaryActionTitle.has_value();
    // A text of spaces is still details.
    parts.details = details.has_value() && !details->isEmpty();
    return parts;
}

} // namespace KitRule

namespace {

std::optional<QString> optionalText(const QVariant &value)
{
    // Undefined and null must become nullopt here: toString() would make them empty strings, and
    // an empty title still counts as present.
    if (!value.isValid() || value.isNull())
        return std::nullopt;
    return value.toString();
}

} // namespace

double KitRules::progressFillWidth(double progress, double width) const
{
    return KitRule::progressFillWidth(progress, width);
}

int KitRules::progressPercent(double progress) const
{
    return KitRule::progressPercent(progress);
}

QString KitRules::progressAccessibleValue(double progress) const
{
    return KitRule::progressAccessibleValue(progress);
}

double KitRules::dimmedOpacity(bool enabled) const
{
    return KitRule::dimmedOpacity(enabled);
}

QVariantMap KitRules::errorCardParts(const QVariant &primaryActionTitle, bool hasPrimaryAction,
                                     const QVariant &secondaryActionTitle, bool hasSecondaryAction,
                                     const QVariant &details) const
{
    const auto parts = KitRule::errorCardParts(optionalText(primaryActionTitle), hasPrimaryAction,
                                               optionalText(secondaryActionTitle), hasSecondaryAction,
                                               optionalText(details));
    return {{QStringLiteral("actionsRow"), parts.actionsRow},
            {QStringLiteral("primaryButton"), parts.primaryButton},
            {QStringLiteral("secondaryButton"), parts.secondaryButton},
            {QStringLiteral("details"), parts.details}};
}
