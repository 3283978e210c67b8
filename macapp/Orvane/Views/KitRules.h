#pragma once
// The rules behind the UI kit's views, as plain functions: the progress
// bar's fill and percentage, the dimming of disabled content and which parts
// of an error card exist. KitRules hands them to QML.

#include <QObject>
#include <QString>
#include <QVariant>

#include <optional>

namespace KitRule {

constexpr double kProgressMinimumFill = 6;
constexpr double kDisabledOpacity = 0.45;

// The width of the accent fill of a bar `width` wide, never below 6.
double progressFillWidth(double progress, double width);
// The whole percentage the bar reads as: 100 at or past the end and for a
// value that is not a number, halves rounded away from zero.
int progressPercent(double progress);
// The bar's accessible value, "<n> percent".
QString progressAccessibleValue(double progress);

double dimmedOpacity(bool enabled);

struct ErrorCardParts {
    bool actionsRow = false;
    bool primaryButton = false;
    bool secondaryButton = false;
    bool details = false;
    bool operator==(const ErrorCardParts &) const = default;
};
ErrorCardParts errorCardParts(const std::optional<QString> &primaryActionTitle, bool hasPrimaryAction,
                              const std::optional<QString> &secondaryActionTitle, bool hasSecondaryAction,
                              const std::optional<QString> &details);

} // namespace KitRule

// The same rules for the kit's QML. Optional texts arrive as QVariant:
// undefined and null are absent.
class KitRules : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    Q_INVOKABLE double progressFillWidth(double progress, double width) const;
    Q_INVOKABLE int progressPercent(double progress) const;
    Q_INVOKABLE QString progressAccessibleValue(double progress) const;
    Q_INVOKABLE double dimmedOpacity(bool enabled) const;
    // {actionsRow, primaryButton, secondaryButton, details}
    Q_INVOKABLE QVariantMap errorCardParts(const QVariant &primaryActionTitle, bool hasPrimaryAction,
                                           const QVariant &secondaryActionTitle, bool hasSecondaryAction,
                                           const QVariant &details) const;
};
