/*
 * Gives Qt Quick and Qt Widgets one shared look. apply() sets the process-wide styles, palette and
 * font, while applyTo() writes the same colours into a single Quick window through its QML palette
 * properties. Both take their colours from palette(), and the two tables translate its roles and
 * groups into QML names. Qt Quick Controls wants its style chosen before any QML importing it is
 * loaded, so apply() belongs ahead of that.
 */
#include "Views/Shell/ApplicationAppearance.h"

#include "Views/BrandTheme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QQmlEngine>
#include <QQmlProperty>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QStyle>
#include <QStyleFactory>

#include <algorithm>

namespace {

// The raised greys of lists, fields and buttons, between the window's
// background and its surfaces.
QColor raised() { return QColor::fromRgbF(0.13f, 0.14f, 0.155f); }
QColor light() { return QColor::fromRgbF(0.165f, 0.176f, 0.2f); }
QColor midlight() { return QColor::fromRgbF(0.141f, 0.153f, 0.173f); }
QColor mid() { return QColor::fromRgbF(0.227f, 0.243f, 0.271f); }

// Each palette role under the name Qt Quick's palette gives it.
struct NamedRole {
    QPalette::ColorRole role;
    const char *name;
};
// applyTo() writes only the roles listed here, so a role added to palette() needs an entry too or
// Quick windows will not get it. The names are looked up at run time and must match QML's
// spelling, including case.
constexpr NamedRole kRoles[] = {
    {QPalette::Window, "window"},
    {QPalette::WindowText, "windowText"},
    {QPalette::Base, "base"},
    {QPalette::AlternateBase, "alternateBase"},
    {QPalette::Text, "text"},
    {QPalette::PlaceholderText, "placeholderText"},
    {QPalette::Button, "button"},
    {QPalette::ButtonText, "buttonText"},
    {QPalette::BrightText, "brightText"},
    {QPalette::Light, "light"},
    {QPalette::Midlight, "midlight"},
    {QPalette::Mid, "mid"},
    {QPalette::Dark, "dark"},
    {QPalette::Shadow, "shadow"},
    {QPalette::Highlight, "highlight"},
    {QPalette::HighlightedText, "highlightedText"},
    {QPalette::Link, "link"},
    {QPalette::LinkVisited, "linkVisited"},
    {QPalette::ToolTipBase, "toolTipBase"},
    {QPalette::ToolTipText, "toolTipText"},
};
struct NamedGroup {
    QPalette::ColorGroup group;
    const char *name;
};
constexpr NamedGroup kGroups[] = {
    {QPalette::Active, "active"},
    {QPalette::Inactive, "inactive"},
    {QPalette::Disabled, "disabled"},
};

} // namespace

namespace ApplicationAppearance {

QPalette palette()
{
    QPalette result;
    // Without a group, setColor sets the role in every group.
    result.setColor(QPalette::Window, BrandColor::background());
    result.setColor(QPalette::WindowText, BrandColor::textPrimary());
    result.setColor(QPalette::Base, raised());
    result.setColor(QPalette::AlternateBase, BrandColor::background());
    result.setColor(QPalette::Text, BrandColor::textPrimary());
    result.setColor(QPalette::PlaceholderText, BrandColor::textMuted());
    result.setColor(QPalette::Button, raised());
    result.setColor(QPalette::ButtonText, BrandColor::textPrimary());
    result.setColor(QPalette::BrightText, BrandColor::textPrimary());
    result.setColor(QPalette::Light, light());
    result.setColor(QPalette::Midlight, midlight());
    result.setColor(QPalette::Mid, mid());
    result.setColor(QPalette::Dark, BrandColor::background());
    result.setColor(QPalette::Shadow, Qt::black);
    result.setColor(QPalette::Highlight, BrandColor::accent());
    result.setColor(QPalette::HighlightedText, BrandColor::accentInk());
    result.setColor(QPalette::Link, BrandColor::accent());
    result.setColor(QPalette::LinkVisited, BrandColor::accentPressed());
    result.setColor(QPalette::ToolTipBase, raised());
    result.setColor(QPalette::ToolTipText, BrandColor::textPrimary());
    // Has to come after the calls without a group, since each of those also sets the disabled
    // colour and would overwrite this one.
    for (QPalette::ColorRole role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
        result.setColor(QPalette::Disabled, role, BrandColor::textMuted());
    return result;
}

QFont font()
{
    QFont result(BrandFont::kFamily);
    const double desktop = QFontDatabase::systemFont(QFontDatabase::GeneralFont).pointSizeF();
    // The larger size wins, so a desktop set to bigger text keeps it. pointSizeF is -1 for a font
    // sized in pixels, and the minimum then applies.
    result.setPointSizeF(std::max(desktop, kMinimumPointSize));
    return result;
}

void apply()
{
    // The check lets a repeated call pass without setting the style again after Controls may have
    // been loaded.
    if (QQuickStyle::name() != QLatin1String("Basic"))
        QQuickStyle::setStyle(QStringLiteral("Basic"));
    // Widget styles need a QApplication; under a plain QGuiApplication only the Quick style is
    // set, and the palette and font below are left alone.
    if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
        return;
    // QApplication takes ownership of the created style, and the name check avoids building a new
    // one at each call.
    if (QApplication::style()->name() != QLatin1String("fusion"))
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setPalette(palette());
    QApplication::setFont(font());
}

void applyTo(QQuickWindow &window)
{
    const QPalette colours = palette();
    QQmlEngine *engine = qmlEngine(&window);
    for (const NamedGroup &group : kGroups) {
        for (const NamedRole &role : kRoles) {
            // Builds dotted paths such as "palette.disabled.buttonText", which QQmlProperty
            // follows through the nested palette objects. Three groups of twenty roles make 60
            // writes per window.
            const QString name =
                QStringLiteral("palette.%1.%2").arg(QLatin1String(group.name), QLatin1String(role.name));
            QQmlProperty property(&window, name, engine);
            // A refused write is logged and the loop goes on, so one unknown name does not leave
            // the remaining colours unset.
            if (!property.write(colours.color(group.group, role.role)))
                qWarning("Orvane: the window %s takes no %s", qPrintable(window.objectName()), qPrintable(name));
        }
    }
}

} // namespace ApplicationAppearance
