#include "support/OffscreenPixels.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QQuickItem>
#include <QQuickWindow>

#include <algorithm>

namespace testsupport {

QString launcherVariable(const char *name)
{
    return QString::fromLocal8Bit(qgetenv(name));
}

void spinEventLoop(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

QColor blendOver(const QColor &under, const QColor &over, double opacity)
{
    const double a = over.alphaF() * opacity;
    auto mix = [a](double u, double o) { return u * (1 - a) + o * a; };
    return QColor::fromRgbF(float(mix(under.redF(), over.redF())), float(mix(under.greenF(), over.greenF())),
                            float(mix(under.blueF(), over.blueF())));
}

::testing::AssertionResult pixelNear(const QColor &actual, const QColor &expected, int tolerance)
{
    if (std::abs(actual.red() - expected.red()) <= tolerance && std::abs(actual.green() - expected.green()) <= tolerance
        && std::abs(actual.blue() - expected.blue()) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "pixel " << actual.name().toStdString() << ", expected "
                                         << expected.name().toStdString();
}

QImage grabArtefact(QQuickWindow &window, const QString &area, const QString &name)
{
    const QImage image = window.grabWindow();
    keepArtefact(image, area, name);
    return image;
}

void keepArtefact(const QImage &image, const QString &area, const QString &name)
{
    const QString folder = launcherVariable("ORVANE_BINARY_DIR") + QStringLiteral("/test-artefacts/") + area;
    QDir().mkpath(folder);
    image.save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
}

QColor pixelInItem(const QImage &image, const QQuickItem *item, double x, double y)
{
    const QPointF p = item->mapToScene(QPointF(x, y));
    return image.pixelColor(int(p.x()), int(p.y()));
}

QObject *findByObjectName(QObject *from, const QString &name)
{
    if (!from)
        return nullptr;
    if (from->objectName() == name)
        return from;
    if (auto *item = qobject_cast<QQuickItem *>(from))
        for (QQuickItem *child : item->childItems())
            if (QObject *found = findByObjectName(child, name))
                return found;
    for (QObject *child : from->children())
        if (QObject *found = findByObjectName(child, name))
            return found;
    return nullptr;
}

void scrollIntoView(QQuickItem *target)
{
    for (QQuickItem *up = target->parentItem(); up; up = up->parentItem()) {
        if (up->metaObject()->indexOfProperty("contentY") < 0 || up->metaObject()->indexOfProperty("contentItem") < 0)
            continue;
        auto *content = up->property("contentItem").value<QQuickItem *>();
        if (!content)
            continue;
        const double y = target->mapToItem(content, QPointF(0, 0)).y();
        const double maxY = std::max(0.0, up->property("contentHeight").toDouble() - up->height());
        up->setProperty("contentY", std::clamp(y - 20, 0.0, maxY));
    }
    spinEventLoop(20);
}

} // namespace testsupport
