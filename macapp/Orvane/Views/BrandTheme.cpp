/*
 * Defines the colours, fonts and symbol sizes of the interface and offers them to QML through
 * BrandTheme. QML passes text styles as strings, which styleNamed() turns into the enum that the
 * BrandFont functions take. Secondary and muted text depend on ContrastProvider, whose change
 * signal BrandTheme passes on. The shipped fonts must be registered before resolveStyleFonts() for
 * it to resolve the styles to them.
 */
#include "Views/BrandTheme.h"

#include <QDir>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QFontInfo>

#include <cmath>

namespace BrandColor {

QColor background() { return QColor::fromRgbF(0.063f, 0.071f, 0.086f); }
QColor surface() { return whiteAt(0.045); }
QColor surfaceRaised() { return whiteAt(0.085); }
QColor accent() { return QColor::fromRgbF(0.f, 0.7765f, 0.9882f); }
QColor accentPressed() { return QColor::fromRgbF(0.f, 0.655f, 0.847f); }
QColor accentInk() { return QColor::fromRgbF(0.035f, 0.055f, 0.075f); }
// The same red, green and blue as accent(), at 14 % opacity; change the two together.
QColor accentTint() { return QColor::fromRgbF(0.f, 0.7765f, 0.9882f, 0.14f); }
QColor textPrimary() { return whiteLevel(1); }
QColor textSecondary() { return whiteLevel(0.68); }
QColor textMuted() { return whiteLevel(0.58); }
QColor pendingDot() { return whiteAt(0.35); }
QColor positive() { return QColor::fromRgbF(0.3f, 0.82f, 0.48f); }
QColor warning() { return QColor::fromRgbF(0.98f, 0.76f, 0.28f); }
QColor warningSurface() { return QColor::fromRgbF(0.38f, 0.28f, 0.06f, 0.42f); }
QColor error() { return QColor::fromRgbF(1.f, 0.46f, 0.42f); }
QColor errorSurface() { return QColor::fromRgbF(0.36f, 0.1f, 0.1f, 0.44f); }
QColor destructive() { return QColor::fromRgbF(0.78f, 0.22f, 0.2f); }

// An opaque grey, unlike whiteAt(): level 0.68 gives about 173 of 255 in each channel, whatever
// lies behind it.
QColor whiteLevel(double level)
{
    return QColor::fromRgbF(float(level), float(level), float(level));
}

// Translucent white, so the result depends on what it is drawn over. Stacked surfaces therefore
// grow lighter.
QColor whiteAt(double opacity)
{
    return QColor::fromRgbF(1.f, 1.f, 1.f, float(opacity));
}

QColor secondaryText(bool increasedContrast)
{
    return increasedContrast ? whiteLevel(0.78) : textSecondary();
}

QColor mutedText(bool increasedContrast)
{
    return increasedContrast ? whiteLevel(0.72) : textMuted();
}

} // namespace BrandColor

void ContrastProvider::setIncreasedContrast(bool on)
{
    // Setting the same value again emits nothing, so bindings are evaluated again only on a real
    // change.
    if (m_increasedContrast == on)
        return;
    m_increasedContrast = on;
    Q_EMIT increasedContrastChanged();
}

namespace BrandFont {

// A negative weight means the style's own weight; zero or above replaces it. The size always comes
// from the style.
QFont font(Style style, int weight)
{
    struct Metrics {
        double points;
        int weight;
    };
    Metrics metrics{10, QFont::Normal};
    switch (style) {
    case Style::title2: metrics = {17, QFont::Normal}; break;
    case Style::title3: metrics = {15, QFont::Normal}; break;
    case Style::headline: metrics = {13, QFont::Bold}; break;
    case Style::callout: metrics = {12, QFont::Normal}; break;
    case Style::footnote: metrics = {10, QFont::Normal}; break;
    case Style::caption:
    case Style::captionMonospaced: metrics = {10, QFont::Normal}; break;
    }
    QFont result(kFamily);
    if (style == Style::captionMonospaced) {
        // The shipped family has no monospaced design; the system's fixed font stands in.
        result = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        result.setStyleHint(QFont::Monospace);
    }
    // Points, not pixels: the text follows the desktop's font DPI as the
    // rest of the desktop's text does.
    result.setPointSizeF(metrics.points);
    result.setWeight(QFont::Weight(weight >= 0 ? weight : metrics.weight));
    return result;
}

// Loads the chosen share of the folder's .ttf files in name order and tells whether at least one
// was added. A missing or empty folder gives false. The firstScreen and others sets do not
// overlap, so loading one after the other registers no file twice.
bool registerShippedFonts(const QString &fontsFolder, ShippedFaces faces, const std::function<void()> &betweenFaces)
{
    // Regular, bold and semibold; a medium weight is drawn in the nearest.
    static const QStringList firstScreen{QStringLiteral("cvnsansui.ttf"), QStringLiteral("cvnsansuib.ttf"),
                                         QStringLiteral("cvnsansuisb.ttf")};
    bool added = false;
    const QDir folder(fontsFolder);
    for (const QString &name : folder.entryList({QStringLiteral("*.ttf")}, QDir::Files, QDir::Name)) {
        const bool onFirstScreen = firstScreen.contains(name);
        if ((faces == ShippedFaces::firstScreen && !onFirstScreen) || (faces == ShippedFaces::others && onFirstScreen))
            continue;
        // The call stands before "|| added" on purpose: the other way round, the first success
        // would short-circuit and the remaining faces would not be loaded.
        added = QFontDatabase::addApplicationFont(folder.filePath(name)) >= 0 || added;
        // Runs after each attempted face, including one that failed to load, but not after skipped
        // ones.
        if (betweenFaces)
            betweenFaces();
    }
    return added;
}

// Resolves the fonts ahead of their first use, so that the cost does not fall on the first text
// drawn. The callback gives the caller a turn after each style.
void resolveStyleFonts(const std::function<void()> &betweenStyles)
{
    for (Style style : {Style::title2, Style::title3, Style::headline, Style::callout, Style::footnote, Style::caption,
                        Style::captionMonospaced}) {
        // Asking for the height makes Qt find and load the font; the number itself is not needed.
        // -1 stands for the style's own weight, and with four weights for seven styles this makes
        // 28 lookups.
        for (int weight : {-1, int(QFont::Medium), int(QFont::DemiBold), int(QFont::Bold)})
            QFontMetricsF(font(style, weight)).height();
        if (betweenStyles)
            betweenStyles();
    }
}

double symbolSize(Style style)
{
    // A symbol drawn "in" a text style is as tall as the style's em.
    return std::round(QFontInfo(font(style)).pixelSize());
}

} // namespace BrandFont

BrandTheme::BrandTheme(ContrastProvider *contrast, QObject *parent)
    : QObject(parent)
    , m_contrast(contrast)
{
    // One signal is connected to the other, so QML rereads the text colours when the contrast
    // changes. Without a provider the normal contrast applies and the signal is not passed on.
    if (contrast)
        connect(contrast, &ContrastProvider::increasedContrastChanged, this, &BrandTheme::contrastChanged);
}

QColor BrandTheme::secondaryText() const
{
    return BrandColor::secondaryText(m_contrast && m_contrast->increasedContrast());
}

QColor BrandTheme::mutedText() const
{
    return BrandColor::mutedText(m_contrast && m_contrast->increasedContrast());
}

QString BrandTheme::makerName() const
{
    return QStringLiteral("CVN");
}

namespace {

// Matches exactly, including case. An unknown name is logged and drawn as callout, so a typing
// mistake in QML still shows text. A new style needs a row here as well as a case in
// BrandFont::font().
BrandFont::Style styleNamed(const QString &style)
{
    using BrandFont::Style;
    static const std::pair<const char *, Style> styles[] = {
        {"title2", Style::title2},     {"title3", Style::title3},     {"headline", Style::headline}, {"callout", Style::callout},
        {"footnote", Style::footnote}, {"caption", Style::caption},   {"captionMonospaced", Style::captionMonospaced},
    };
    for (const auto &[name, value] : styles)
        if (style == QLatin1String(name))
            return value;
    qWarning("BrandTheme: unknown text style %s", qPrintable(style));
    return Style::callout;
}

} // namespace

QFont BrandTheme::font(const QString &style, int weight) const
{
    return BrandFont::font(styleNamed(style), weight);
}

qreal BrandTheme::symbolSize(const QString &style) const
{
    return BrandFont::symbolSize(styleNamed(style));
}

// Builds the address that BrandSymbolProvider::requestImage() takes apart. The symbol "wifi" in
// the accent colour ends in "wifi?color=00c6fc". HexRgb leaves out the alpha, so a translucent
// colour arrives opaque.
QString BrandTheme::symbolSource(const QString &symbol, const QColor &color) const
{
    // "#" would start the address's fragment, so the colour goes without it.
    return QStringLiteral("image://brandsymbol/%1?color=%2").arg(symbol, color.name(QColor::HexRgb).mid(1));
}
