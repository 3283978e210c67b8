// The desktop's scale as the system reads it: the resource text's Xft.dpi,
// and a real program on a private Xvfb display (with the resource set by the
// test as xrdb sets it, and without), on Qt's xcb and offscreen platforms
// and with no display at all.
#include "Platform/LinuxDesktopScale.h"
#include "support/VirtualDisplay.h"
#include "support/X11Probe.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(XftDpiResource, TheLastXftDpiLineThatIsAPositiveNumber)
{
    const struct {
        const char *resources;
        std::optional<double> dpi;
    } cases[] = {
        {"Xft.dpi:\t192\n", 192},
        {"Xft.antialias:\t1\nXft.dpi:\t120\nXft.hinting:\t1\n", 120},
        {"  Xft.dpi :  144  ", 144},
        {"Xft.dpi:\t110.5\n", 110.5},
        {"Xft.dpi:\t96\nXft.dpi:\t192\n", 192},
        // X loads a later line over an earlier one, even a broken one.
        {"Xft.dpi:\t192\nXft.dpi:\tlarge\n", std::nullopt},
        {"", std::nullopt},
        {"Xft.antialias:\t1\n", std::nullopt},
        {"Xft.dpi:\n", std::nullopt},
        {"Xft.dpi:\t0\n", std::nullopt},
        {"Xft.dpi:\t-96\n", std::nullopt},
        {"Xft.dpi:\tinf\n", std::nullopt},
        {"Xft.dpi:\tnan\n", std::nullopt},
        // Other names that merely contain it.
        {"MyApp.Xft.dpi:\t192\nXft.dpiScale:\t2\n", std::nullopt},
        {"! Xft.dpi:\t192\n", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(LinuxDesktopScale::parseXftDpi(c.resources), c.dpi) << c.resources;
}

// The probe program on the display (none: no DISPLAY at all), with the
// extra environment given.
QString probe(const std::optional<QString> &display, const QString &mode,
              const QList<std::pair<QString, QString>> &extra = {})
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "QT_SCALE_FACTOR",
                             "QT_SCREEN_SCALE_FACTORS", "QT_ENABLE_HIGHDPI_SCALING", "QT_FONT_DPI"})
        environment.remove(QString::fromLatin1(name));
    if (display)
        environment.insert(QStringLiteral("DISPLAY"), *display);
    for (const auto &[name, value] : extra)
        environment.insert(name, value);
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(DESKTOP_SCALE_PROBE), {mode});
    if (!process.waitForFinished(30000) || process.exitCode() != 0)
        return QStringLiteral("failed: ") + QString::fromUtf8(process.readAllStandardError());
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

class DesktopScaleOnXvfb : public ::testing::Test {
protected:
    void SetUp() override
    {
        try {
            display = std::make_unique<VirtualDisplay>();
        } catch (const std::exception &error) {
            FAIL() << error.what();
        }
        x11 = std::make_unique<X11Probe>(display->name());
        ASSERT_TRUE(x11->usable());
    }
    std::unique_ptr<VirtualDisplay> display;
    std::unique_ptr<X11Probe> x11;
};

TEST_F(DesktopScaleOnXvfb, XftDpiIsTheScaleWhateverQtIsToldAndWithoutQtsScreens)
{
    x11->setResources("Xft.antialias:\t1\nXft.dpi:\t120\n");
    const QString expected = QStringLiteral("scale=1.25 source=Xft.dpi 120 on ") + display->name();
    EXPECT_EQ(probe(display->name(), QStringLiteral("gui"), {{QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb")}}),
              expected);
    EXPECT_EQ(probe(display->name(), QStringLiteral("core")), expected);
    // Wine draws on $DISPLAY, so that is the display asked, even while
    // Orvane itself draws elsewhere.
    EXPECT_EQ(probe(display->name(), QStringLiteral("gui"),
                    {{QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen")}}),
              expected);

    // A desktop with many settings: the resource is read past its first
    // few kilobytes.
    QByteArray many;
    for (int i = 0; many.size() < 64 * 1024; ++i)
        many += "Desktop.setting" + QByteArray::number(i) + ":\tsome value\n";
    x11->setResources(many + "Xft.dpi:\t192\n");
    EXPECT_EQ(probe(display->name(), QStringLiteral("core")),
              QStringLiteral("scale=2 source=Xft.dpi 192 on ") + display->name());
}

TEST_F(DesktopScaleOnXvfb, WithoutXftDpiTheScaleIsThePrimaryScreensAsQtReportsIt)
{
    // Qt splits a scale it is given between the device pixel ratio and the
    // logical DPI by its own settings; the product is the scale either way.
    // (Its own variables stand in here for a scale Qt takes from the
    // desktop, as a Wayland compositor's arrives.)
    const struct {
        QList<std::pair<QString, QString>> environment;
        const char *reading;
    } cases[] = {
        {{}, "scale=1 source=Qt's screen \"screen\": device pixel ratio 1, 96 logical dpi"},
        {{{QStringLiteral("QT_SCREEN_SCALE_FACTORS"), QStringLiteral("2")}},
         "scale=2 source=Qt's screen \"screen\": device pixel ratio 2, 96 logical dpi"},
        {{{QStringLiteral("QT_FONT_DPI"), QStringLiteral("144")}},
         "scale=1.5 source=Qt's screen \"screen\": device pixel ratio 1.5, 96 logical dpi"},
        {{{QStringLiteral("QT_FONT_DPI"), QStringLiteral("144")}, {QStringLiteral("QT_ENABLE_HIGHDPI_SCALING"), QStringLiteral("0")}},
         "scale=1.5 source=Qt's screen \"screen\": device pixel ratio 1, 144 logical dpi"},
    };
    for (const auto &c : cases) {
        QList<std::pair<QString, QString>> environment = c.environment;
        environment.append({QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb")});
        EXPECT_EQ(probe(display->name(), QStringLiteral("gui"), environment), QString::fromUtf8(c.reading));
    }

    // Without Qt's screens there is nothing more to ask.
    EXPECT_EQ(probe(display->name(), QStringLiteral("core")), QStringLiteral("none"));
}

TEST(DesktopScaleWithoutADisplay, IsNoneOnQtsOffscreenPlatformAndWithoutQt)
{
    EXPECT_EQ(probe(std::nullopt, QStringLiteral("gui"), {{QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen")}}),
              QStringLiteral("none"));
    EXPECT_EQ(probe(std::nullopt, QStringLiteral("core")), QStringLiteral("none"));
    // A display that cannot be reached counts as none.
    EXPECT_EQ(probe(QStringLiteral(":9999"), QStringLiteral("core")), QStringLiteral("none"));
}

} // namespace
