// Every text style the screens draw, against the background it is drawn
// on, computed from the palette: at least 3:1 in the normal look and 4.5:1
// in the increased-contrast look (WCAG 2 contrast ratio). Translucent
// colours are laid over what lies beneath them, as the screens lay them.
#include "Views/BrandTheme.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace {

using namespace BrandColor;

// `top` drawn with its own opacity over the opaque `under`.
QColor over(const QColor &under, const QColor &top)
{
    // Each channel is top times its alpha plus under times the rest: white at 0.09 over black
    // gives 0.09. The alpha of under is ignored and the result is opaque, so layers have to be
    // stacked from the bottom up.
    const double a = top.alphaF();
    return QColor::fromRgbF(float(top.redF() * a + under.redF() * (1 - a)),
                            float(top.greenF() * a + under.greenF() * (1 - a)),
                            float(top.blueF() * a + under.blueF() * (1 - a)));
}

// Relative luminance, from 0 for black to 1 for white. Alpha is ignored, so a translucent colour
// must be flattened with over first or its contrast would be wrong.
double luminance(const QColor &c)
{
    // Undoes the sRGB curve before weighting, because the stored values are not proportional to
    // light: 0.5 becomes about 0.21. Near black the curve is a straight line.
    const auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrast(const QColor &a, const QColor &b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    // The lighter colour goes on top, so the order of the arguments does not matter. The 0.05
    // keeps a black background from dividing by zero; white on black gives 1.05 / 0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor onBackground(const QColor &layer) { return over(background(), layer); }
// Three layers: the window, the surface box on it, then the given layer. Use it for things drawn
// inside a box; onBackground would measure them against the wrong shade.
QColor onSurface(const QColor &layer) { return over(onBackground(surface()), layer); }

struct TextOnBackground {
    const char *what;
    // The text's colour in the normal (false) or increased (true) look.
    std::function<QColor(bool)> text;
    // Must already be opaque, because contrast reads no alpha.
    QColor background;
};

// Ignores the look, so a fixed colour is held to both limits with the same ratio and in effect
// needs 4.5:1. The colour is captured by value because the function outlives this call.
std::function<QColor(bool)> fixed(QColor c) { return [c](bool) { return c; }; }
const std::function<QColor(bool)> secondary = [](bool increased) { return secondaryText(increased); };
const std::function<QColor(bool)> muted = [](bool increased) { return mutedText(increased); };

} // namespace

TEST(PaletteContrast, EveryTextReadsOnItsBackgroundInBothLooks)
{
    const QColor bg = background();
    const QColor surfaceBg = onBackground(surface());
    const QColor raisedBg = onBackground(surfaceRaised());
    // A new text style, or a known one on a new background, needs its own row to be measured. The
    // pressed destructive button is listed at 0.8 opacity, with the window showing through.
    const TextOnBackground table[] = {
        {"primary text on the window", fixed(textPrimary()), bg},
        {"primary text on a raised card", fixed(textPrimary()), raisedBg},
        {"primary text on an error card", fixed(textPrimary()), onBackground(errorSurface())},
        {"secondary text on the window", secondary, bg},
        {"secondary text on a surface box", secondary, surfaceBg},
        {"secondary text on a raised card", secondary, raisedBg},
        {"secondary text on the timed-out closing card", secondary, onBackground(warningSurface())},
        {"secondary text (details) on an error card", secondary, onBackground(errorSurface())},
        {"secondary text on an error card in the status box", secondary, onSurface(errorSurface())},
        {"muted text on the window", muted, bg},
        {"muted text on a surface box", muted, surfaceBg},
        {"muted text on a raised card", muted, raisedBg},
        {"muted text on a disabled check button", muted, onSurface(whiteAt(0.04))},
        {"error card message", fixed(whiteLevel(0.86)), onBackground(errorSurface())},
        {"sheet facts and backup message", fixed(whiteLevel(0.86)), surfaceBg},
        {"completed phase title", fixed(whiteLevel(0.88)), surfaceBg},
        {"repair box text", fixed(whiteLevel(0.9)), raisedBg},
        {"data value", fixed(whiteLevel(0.9)), surfaceBg},
        {"joined Wi-Fi value", fixed(whiteLevel(0.92)), surfaceBg},
        {"subtle button label", fixed(whiteLevel(0.9)), over(raisedBg, whiteAt(0.09))},
        {"banner text, info", fixed(whiteLevel(0.94)), onBackground(accentTint())},
        {"banner text, warning", fixed(whiteLevel(0.94)), onBackground(warningSurface())},
        {"banner text, error", fixed(whiteLevel(0.94)), onBackground(errorSurface())},
        {"about disclaimer", fixed(whiteLevel(0.74)), surfaceBg},
        {"licence text", fixed(whiteLevel(0.82)), surfaceBg},
        {"link on the window", fixed(accent()), bg},
        {"link on a raised card", fixed(accent()), raisedBg},
        {"link on an error card", fixed(accent()), onBackground(errorSurface())},
        {"check button and licence badge", fixed(accent()), onSurface(accentTint())},
        {"selected settings tab", fixed(accent()), onBackground(whiteAt(0.09))},
        {"positive value", fixed(positive()), surfaceBg},
        {"warning value and hint", fixed(warning()), surfaceBg},
        {"warning text on a warning card", fixed(warning()), onBackground(warningSurface())},
        {"error value and failed title", fixed(error()), surfaceBg},
        {"failed phase detail on the window", fixed(error()), bg},
        {"failed step detail", fixed(QColor::fromRgbF(1.0f, 0.65f, 0.62f)), surfaceBg},
        {"primary button label", fixed(accentInk()), accent()},
        {"pressed primary button label", fixed(accentInk()), accentPressed()},
        {"update-ready bar button", fixed(accentInk()), accent()},
        {"destructive button label", fixed(textPrimary()), destructive()},
        {"pressed destructive button label", fixed(textPrimary()), onBackground(QColor::fromRgbF(
                                                                     destructive().redF(), destructive().greenF(),
                                                                     destructive().blueF(), 0.8f))},
    };
    for (const TextOnBackground &row : table) {
        const double normal = contrast(row.text(false), row.background);
        const double increased = contrast(row.text(true), row.background);
        EXPECT_GE(normal, 3.0) << row.what << " in the normal look: " << normal << ":1";
        EXPECT_GE(increased, 4.5) << row.what << " with increased contrast: " << increased << ":1";
    }
}

// The one shade changed for legibility: white on the Part's `error` fill
// read 2.6:1, so the destructive button has a deeper red of its own.
TEST(PaletteContrast, TheDestructiveFillIsDeeperThanTheErrorColour)
{
    // The error colour, ff756b, has a luminance of about 0.35, so white on it gives 1.05 / 0.40,
    // roughly 2.6.
    EXPECT_LT(contrast(textPrimary(), error()), 3.0);
    // For white text, 5.2 puts the fill's luminance near 0.15, since 1.05 / 5.2 is about 0.20. The
    // tolerance is narrow, so even a small change of either shade has to be made here too.
    EXPECT_NEAR(contrast(textPrimary(), destructive()), 5.2, 0.05);
    EXPECT_GT(contrast(error(), background()), 4.5) << "error texts stay in the lighter red";
}
