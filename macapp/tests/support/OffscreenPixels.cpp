#include "support/OffscreenPixels.h"

#include <QCoreApplication>
#include <QElapsedTimer>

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

} // namespace testsupport
