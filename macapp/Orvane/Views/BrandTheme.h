#pragma once
// The fixed palette and text styles every view draws with. The palette does
// not follow the system's appearance; only the secondary and muted text
// colours change, and only while increased contrast is on.

#include <functional>
#include <QColor>
#include <QFont>
#include <QObject>
#include <QPointer>
#include <QString>

namespace BrandColor {
QColor background();
QColor surface();
QColor surfaceRaised();
QColor accent();
QColor accentPressed();
QColor accentInk();
QColor accentTint();
QColor textPrimary();
QColor textSecondary();
QColor textMuted();
QColor pendingDot();
QColor positive();
QColor warning();
QColor warningSurface();
QColor error();
QColor errorSurface();
// The destructive button's fill: a deeper red than `error`, so its white
// label reads at 5.2:1 (on `error` itself it is 2.6:1).
QColor destructive();
// "sRGB white L": the opaque grey whose components all equal `level`.
QColor whiteLevel(double level);
// "white at opacity x".
QColor whiteAt(double opacity);
// What secondary and muted text are drawn in, after the increased-contrast rule.
QColor secondaryText(bool increasedContrast);
QColor mutedText(bool increasedContrast);
} // namespace BrandColor

// Whether the user asked for increased contrast. Qt 6.4 reads no such
// setting from the desktop, so the shell (or a test) sets it.
class ContrastProvider : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool increasedContrast READ increasedContrast WRITE setIncreasedContrast NOTIFY increasedContrastChanged)
public:
    using QObject::QObject;
    bool increasedContrast() const { return m_increasedContrast; }
    void setIncreasedContrast(bool on);
Q_SIGNALS:
    void increasedContrastChanged();

private:
    bool m_increasedContrast = false;
};

// The text styles: their sizes in points in the shipped "CVN Sans UI"
// family, so they follow the desktop's font DPI.
namespace BrandFont {
inline const QString kFamily = QStringLiteral("CVN Sans UI");
enum class Style { title2, title3, headline, callout, footnote, caption, captionMonospaced };
// `weight` replaces the style's own weight when given (QFont::Weight).
QFont font(Style style, int weight = -1);
// The side, in pixels, of a symbol drawn in `style`: the style's em.
double symbolSize(Style style);
// The shipped faces (the .ttf files of the fonts folder) by when they are
// needed: the first screen's are every weight the views ask for (regular,
// medium, semibold, bold), the others (light, semilight) none of them.
enum class ShippedFaces { firstScreen, others, all };
// Registers those `faces` of `fontsFolder` with the application; false when
// none could be added. `betweenFaces` runs after each face.
bool registerShippedFonts(const QString &fontsFolder, ShippedFaces faces = ShippedFaces::all,
                          const std::function<void()> &betweenFaces = {});
// Resolves the font of every text style in every weight the views ask for,
// on this thread, so the texts made later find them in Qt's font cache
// instead of each first use matching it through fontconfig. `betweenStyles`
// runs after each style.
void resolveStyleFonts(const std::function<void()> &betweenStyles = {});
} // namespace BrandFont

// BrandTheme as QML reads it: the colours by name, the two contrast-aware
// text colours and the text styles.
class BrandTheme : public QObject {
    Q_OBJECT
    Q_PROPERTY(QColor background READ background CONSTANT)
    Q_PROPERTY(QColor surface READ surface CONSTANT)
    Q_PROPERTY(QColor surfaceRaised READ surfaceRaised CONSTANT)
    Q_PROPERTY(QColor accent READ accent CONSTANT)
    Q_PROPERTY(QColor accentPressed READ accentPressed CONSTANT)
    Q_PROPERTY(QColor accentInk READ accentInk CONSTANT)
    Q_PROPERTY(QColor accentTint READ accentTint CONSTANT)
    Q_PROPERTY(QColor textPrimary READ textPrimary CONSTANT)
    Q_PROPERTY(QColor textSecondary READ textSecondary CONSTANT)
    Q_PROPERTY(QColor textMuted READ textMuted CONSTANT)
    Q_PROPERTY(QColor pendingDot READ pendingDot CONSTANT)
    Q_PROPERTY(QColor positive READ positive CONSTANT)
    Q_PROPERTY(QColor warning READ warning CONSTANT)
    Q_PROPERTY(QColor warningSurface READ warningSurface CONSTANT)
    Q_PROPERTY(QColor error READ error CONSTANT)
    Q_PROPERTY(QColor errorSurface READ errorSurface CONSTANT)
    Q_PROPERTY(QColor destructive READ destructive CONSTANT)
    Q_PROPERTY(QColor secondaryText READ secondaryText NOTIFY contrastChanged)
    Q_PROPERTY(QColor mutedText READ mutedText NOTIFY contrastChanged)
    Q_PROPERTY(QString makerName READ makerName CONSTANT)

public:
    explicit BrandTheme(ContrastProvider *contrast, QObject *parent = nullptr);

    QColor background() const { return BrandColor::background(); }
    QColor surface() const { return BrandColor::surface(); }
    QColor surfaceRaised() const { return BrandColor::surfaceRaised(); }
    QColor accent() const { return BrandColor::accent(); }
    QColor accentPressed() const { return BrandColor::accentPressed(); }
    QColor accentInk() const { return BrandColor::accentInk(); }
    QColor accentTint() const { return BrandColor::accentTint(); }
    QColor textPrimary() const { return BrandColor::textPrimary(); }
    QColor textSecondary() const { return BrandColor::textSecondary(); }
    QColor textMuted() const { return BrandColor::textMuted(); }
    QColor pendingDot() const { return BrandColor::pendingDot(); }
    QColor positive() const { return BrandColor::positive(); }
    QColor warning() const { return BrandColor::warning(); }
    QColor warningSurface() const { return BrandColor::warningSurface(); }
    QColor error() const { return BrandColor::error(); }
    QColor errorSurface() const { return BrandColor::errorSurface(); }
    QColor destructive() const { return BrandColor::destructive(); }
    QColor secondaryText() const;
    QColor mutedText() const;
    QString makerName() const;

    Q_INVOKABLE QColor whiteLevel(double level) const { return BrandColor::whiteLevel(level); }
    Q_INVOKABLE QColor whiteAt(double opacity) const { return BrandColor::whiteAt(opacity); }
    // style: "title2", "title3", "headline", "callout", "footnote", "caption" or
    // "captionMonospaced"; weight as Font.Medium and the like, -1 for the style's.
    Q_INVOKABLE QFont font(const QString &style, int weight = -1) const;
    // The side of a symbol drawn in the text style `style`, in pixels.
    Q_INVOKABLE qreal symbolSize(const QString &style) const;
    // The image address of a symbol drawn in `color` (BrandSymbolProvider).
    Q_INVOKABLE QString symbolSource(const QString &symbol, const QColor &color) const;

Q_SIGNALS:
    void contrastChanged();

private:
    QPointer<ContrastProvider> m_contrast;
};
