/*
 * Finds the desktop's scale as a factor of 96 dots per inch, with a text saying where it came
 * from. The X server's Xft.dpi resource is asked first because it is the desktop's own setting;
 * Qt's primary screen is the fallback. Each source gives nothing when it is unavailable or its
 * number is unusable, so a caller may end up with no reading.
 */
#include "Platform/LinuxDesktopScale.h"

#include "Platform/X11Connection.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QList>
#include <QScreen>
#include <QThread>

#include <cmath>

namespace {

constexpr double kBaseDotsPerInch = 96;
// A resource database holds the whole desktop's settings; one of a megabyte
// is already far past what desktops write.
constexpr quint32 kMaxResourceBytes = 1024 * 1024;
constexpr QByteArrayView kXftDpiName = "Xft.dpi";

// Refuses zero, negative, infinite and NaN values, which would make a meaningless scale.
bool usableNumber(double value)
{
    return std::isfinite(value) && value > 0;
}

} // namespace

std::shared_ptr<const DesktopScale> LinuxDesktopScale::system()
{
    static const auto scale = std::make_shared<const LinuxDesktopScale>();
    return scale;
}

LinuxDesktopScale::LinuxDesktopScale(QByteArray displayName) : m_displayName(std::move(displayName)) {}

std::optional<DesktopScaleReading> LinuxDesktopScale::read() const
{
    if (auto reading = readXftDpi())
        return reading;
    return readQtScreen();
}

// Reads lines of the form "Xft.dpi: 144"; blanks around the name and the number do not matter, and
// lines without a colon are passed over.
std::optional<double> LinuxDesktopScale::parseXftDpi(QByteArrayView resources)
{
    std::optional<double> dpi;
    for (const QByteArray &line : resources.toByteArray().split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon < 0 || line.first(colon).trimmed() != kXftDpiName)
            continue;
        bool ok = false;
        const double value = line.mid(colon + 1).trimmed().toDouble(&ok);
        // The last matching line decides: 96 followed by 144 gives 144, and a malformed last line
        // clears an earlier good value.
        dpi = ok && usableNumber(value) ? std::optional<double>(value) : std::nullopt;
    }
    return dpi;
}

std::optional<DesktopScaleReading> LinuxDesktopScale::readXftDpi() const
{
    const X11Connection connection(m_displayName);
    if (!connection.usable())
        return std::nullopt;
    const auto resources = connection.propertyBytes(
        connection.askProperty(connection.root(), XCB_ATOM_RESOURCE_MANAGER, kMaxResourceBytes), 8);
    if (!resources)
        return std::nullopt;
    const std::optional<double> dpi = parseXftDpi(*resources);
    if (!dpi)
        return std::nullopt;
    // Used only in the description; an empty name stands for the display in the environment.
    const QByteArray display = m_displayName.isEmpty() ? qgetenv("DISPLAY") : m_displayName;
    // For example, 144 dpi gives 144 / 96 = 1.5.
    return DesktopScaleReading{*dpi / kBaseDotsPerInch,
                               QStringLiteral("Xft.dpi %1 on %2").arg(*dpi).arg(QString::fromLocal8Bit(display))};
}

std::optional<DesktopScaleReading> LinuxDesktopScale::readQtScreen()
{
    const auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    // Screen objects belong to the GUI thread, so a call from another thread gets no reading from
    // Qt.
    if (!app || QThread::currentThread() != app->thread())
        return std::nullopt;
    // Qt's stand-in platforms draw nowhere a person looks.
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal"))
        return std::nullopt;
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return std::nullopt;
    const double ratio = screen->devicePixelRatio();
    const double logicalDpi = screen->logicalDotsPerInch();
    // Both factors count: ratio 2 at 96 dpi gives 2.0, and ratio 1 at 120 dpi gives 1.25.
    const double scale = ratio * logicalDpi / kBaseDotsPerInch;
    if (!usableNumber(scale))
        return std::nullopt;
    return DesktopScaleReading{scale, QStringLiteral("Qt's screen \"%1\": device pixel ratio %2, %3 logical dpi")
                                          .arg(screen->name())
                                          .arg(ratio)
                                          .arg(logicalDpi)};
}
