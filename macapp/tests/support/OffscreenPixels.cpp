/*
 * Helpers that turn a rendered Qt Quick window into something a test can assert on. One path goes
 * through images: a grab is saved as a PNG, then read at points or boxes mapped from an item to
 * the scene, so the item must belong to the grabbed window and the image must have one pixel per
 * scene unit. The other path walks the item tree to find objects by name, to measure laid-out text
 * against the area that should hold it and to move flickables. No state is kept between calls.
 */
#include "support/OffscreenPixels.h"

#include <QDir>
#include <QQuickItem>
#include <QQuickWindow>

#include <algorithm>

namespace testsupport {

QString launcherVariable(const char *name)
{
    return QString::fromLocal8Bit(qgetenv(name));
}

// The result is opaque, as the alpha of `under` is ignored. White at opacity 0.25 on black gives
// 0.25 in each channel, which reads back as 64.
QColor blendOver(const QColor &under, const QColor &over, double opacity)
{
    // The colour's own alpha and the item opacity multiply: alpha 0.5 at opacity 0.5 covers a
    // quarter.
    const double a = over.alphaF() * opacity;
    auto mix = [a](double u, double o) { return u * (1 - a) + o * a; };
    return QColor::fromRgbF(float(mix(under.redF(), over.redF())), float(mix(under.greenF(), over.greenF())),
                            float(mix(under.blueF(), over.blueF())));
}

::testing::AssertionResult pixelNear(const QColor &actual, const QColor &expected, int tolerance)
{
    // The limit is inclusive, so with a tolerance of 2 an expected 100 accepts 98 to 102. Alpha is
    // not compared.
    if (std::abs(actual.red() - expected.red()) <= tolerance && std::abs(actual.green() - expected.green()) <= tolerance
        && std::abs(actual.blue() - expected.blue()) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "pixel " << actual.name().toStdString() << ", expected "
                                         << expected.name().toStdString();
}

QImage grabArtefact(QQuickWindow &window, const QString &area, const QString &name)
{
    const QImage image = window.grabWindow();
    // Kept before the caller asserts anything, so a failing test still leaves its picture.
    keepArtefact(image, area, name);
    return image;
}

void keepArtefact(const QImage &image, const QString &area, const QString &name)
{
    // A run at another font DPI keeps its pictures beside the usual ones.
    const QString dpi = launcherVariable("QT_FONT_DPI");
    const QString folder = launcherVariable("ORVANE_BINARY_DIR") + QStringLiteral("/test-artefacts/") + area
                           + (dpi.isEmpty() ? QString() : QStringLiteral("-%1dpi").arg(dpi));
    // QImage::save makes no folders, so the path has to exist first.
    QDir().mkpath(folder);
    image.save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
}

QColor pixelInItem(const QImage &image, const QQuickItem *item, double x, double y)
{
    // Scene coordinates match the grab's pixels. The fraction is cut off, so x = 10.7 reads column
    // 10.
    const QPointF p = item->mapToScene(QPointF(x, y));
    return image.pixelColor(int(p.x()), int(p.y()));
}

int brightestIn(const QImage &image, const QQuickItem *item)
{
    // The right and bottom edges are excluded: an item at 10.5 with width 20 scans columns 10 to
    // 29. An item without area gives 0.
    const QRectF box = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    int brightest = 0;
    for (int y = int(box.top()); y < int(box.bottom()); ++y)
        for (int x = int(box.left()); x < int(box.right()); ++x)
            brightest = std::max(brightest, image.pixelColor(x, y).red());
    return brightest;
}

// Depth first: the object itself, then its visual children, then its QObject children. With
// duplicate names the first one met in that order wins.
QObject *findByObjectName(QObject *from, const QString &name)
{
    if (!from)
        return nullptr;
    if (from->objectName() == name)
        return from;
    // An item's visual parent can differ from its QObject parent, so neither list alone reaches
    // everything.
    if (auto *item = qobject_cast<QQuickItem *>(from))
        for (QQuickItem *child : item->childItems())
            if (QObject *found = findByObjectName(child, name))
                return found;
    for (QObject *child : from->children())
        if (QObject *found = findByObjectName(child, name))
            return found;
    return nullptr;
}

namespace {

bool isText(const QQuickItem *item)
{
    // A prefix is compared because a type extended in QML gets a suffix on its class name. The
    // prefix also covers QQuickTextInput, which is ruled out by name.
    const QByteArray type = item->metaObject()->className();
    return type.startsWith("QQuickText") && !type.startsWith("QQuickTextInput");
}

// The text's drawn rectangle in its own coordinates: its box, widened to
// the laid-out text, which a right or centred alignment pushes to the left.
QRectF drawnRect(const QQuickItem *text)
{
    const double width = text->width();
    const double height = text->height();
    const double contentWidth = text->property("contentWidth").toDouble();
    const double contentHeight = text->property("contentHeight").toDouble();
    const int alignment = text->property("horizontalAlignment").toInt();
    // For a box 80 wide with text 100 wide, x is -20 when right-aligned, -10 when centred and 0
    // otherwise.
    double x = 0;
    if (contentWidth > width && (alignment & Qt::AlignRight))
        x = width - contentWidth;
    else if (contentWidth > width && (alignment & Qt::AlignHCenter))
        x = (width - contentWidth) / 2;
    return QRectF(x, 0, std::max(width, contentWidth), std::max(height, contentHeight));
}

// `drawn` and `bounds` must be in the same coordinates, those of the area that `outside` names.
// Long text is cut to 60 characters.
QString describe(const QQuickItem *text, const QRectF &drawn, const QString &outside, const QRectF &bounds)
{
    return QStringLiteral("\"%1\" (%2) drawn at %3,%4 %5 x %6 outside %7 %8,%9 %10 x %11")
        .arg(text->property("text").toString().left(60), text->objectName())
        .arg(drawn.x()).arg(drawn.y()).arg(drawn.width()).arg(drawn.height())
        .arg(outside).arg(bounds.x()).arg(bounds.y()).arg(bounds.width()).arg(bounds.height());
}

// Checks one item and then its children. A text can add two lines: one for leaving its own box and
// one for leaving its scroll area or the window.
void collectTextFaults(QQuickItem *item, const QRectF &windowRect, QStringList &faults)
{
    // Returning here skips the whole subtree, which is right for opacity too: children of a fully
    // transparent item are not drawn either.
    if (!item->isVisible() || item->opacity() <= 0)
        return;
    if (isText(item) && !item->property("text").toString().isEmpty()) {
        // One unit absorbs rounding in text layout: 100.8 in a box of 100 passes, 101.5 does not.
        constexpr double kSlack = 1;
        const QRectF drawn = drawnRect(item);
        const QRectF own(0, 0, item->width(), item->height());
        if (!own.adjusted(-kSlack, -kSlack, kSlack, kSlack).contains(drawn))
            faults.append(describe(item, drawn, QStringLiteral("its box"), own));
        // Only the nearest flickable counts; text inside one is not held against the window, since
        // it may be scrolled out of view.
        QQuickItem *flickable = item->parentItem();
        while (flickable && !flickable->inherits("QQuickFlickable"))
            flickable = flickable->parentItem();
        if (flickable) {
            auto *content = flickable->property("contentItem").value<QQuickItem *>();
            // Measured in the content item's coordinates, so the current scroll position has no
            // effect.
            const QRectF inContent = item->mapRectToItem(content, drawn);
            // Content may be smaller than its viewport, so the larger of the two is the area:
            // height 300 with contentHeight 900 gives 900.
            const QRectF area(0, 0, std::max(flickable->width(), flickable->property("contentWidth").toDouble()),
                              std::max(flickable->height(), flickable->property("contentHeight").toDouble()));
            if (!area.adjusted(-kSlack, -kSlack, kSlack, kSlack).contains(inContent))
                faults.append(describe(item, inContent, QStringLiteral("its scroll area"), area));
        } else {
            const QRectF inWindow = item->mapRectToScene(drawn);
            if (!windowRect.adjusted(-kSlack, -kSlack, kSlack, kSlack).contains(inWindow))
                faults.append(describe(item, inWindow, QStringLiteral("the window"), windowRect));
        }
    }
    for (QQuickItem *child : item->childItems())
        collectTextFaults(child, windowRect, faults);
}

} // namespace

QStringList textsDrawnOutside(QQuickWindow &window)
{
    QStringList faults;
    QQuickItem *root = window.contentItem();
    // The overlay that holds the popups sits beside the content item.
    if (root->parentItem())
        root = root->parentItem();
    collectTextFaults(root, QRectF(0, 0, window.width(), window.height()), faults);
    return faults;
}

// Works outwards from the nearest flickable. With y = 500, contentHeight 900 and height 300,
// contentY becomes 480; y = 700 stops at the maximum of 600, and y = 10 at 0.
void scrollIntoView(QQuickItem *target)
{
    for (QQuickItem *up = target->parentItem(); up; up = up->parentItem()) {
        // Flickables are recognised by these two properties, so derived views such as a list count
        // as well.
        if (up->metaObject()->indexOfProperty("contentY") < 0 || up->metaObject()->indexOfProperty("contentItem") < 0)
            continue;
        auto *content = up->property("contentItem").value<QQuickItem *>();
        if (!content)
            continue;
        const double y = target->mapToItem(content, QPointF(0, 0)).y();
        // Content shorter than the viewport would give a negative maximum, and std::clamp needs
        // its upper bound not to be below the lower.
        const double maxY = std::max(0.0, up->property("contentHeight").toDouble() - up->height());
        up->setProperty("contentY", std::clamp(y - 20, 0.0, maxY));
    }
    turnEventLoop(20);
}

} // namespace testsupport
