// The UI kit drawn offscreen: screenshots of the gallery (kept under
// <build>/test-artefacts/Views/), pixels against the palette in normal and
// increased contrast, what accessibility reads, and outside text shown as
// plain text (an <img> in it loads nothing).
#include "Views/BrandSymbolProvider.h"
#include "Views/BrandTheme.h"
#include "Views/UiKit.h"
#include "support/OffscreenPixels.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QDir>
#include <QElapsedTimer>
#include <QFontInfo>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTcpServer>
#include <QTest>

#include <memory>
#include <stdexcept>

namespace {

using testsupport::blendOver;
using testsupport::launcherVariable;
using testsupport::pixelNear;
using testsupport::turnEventLoop;

// Loads KitGallery.qml into a window with the kit installed on an engine of its own, and gives the
// tests lookup, pixels and clicks on it. Each test builds a fresh one, so a switched contrast or a
// folded card does not carry over to the next.
class Gallery {
public:
    explicit Gallery(const QString &outside = {})
    {
        // The kit goes into the engine before the gallery is loaded, because the QML is resolved
        // against what the engine holds by then. The contrast and link objects are this class's
        // own members, so a test can switch the one and listen to the other later.
        installUiKit(engine, UiKitResources::inEngineFolder(launcherVariable("ORVANE_TEST_ENGINE_DIR")), contrast, settingsLink);
        view = std::make_unique<QQuickView>(&engine, nullptr);
        // Initial properties are applied while the root object is created, so they have to be set
        // before setSource().
        view->setInitialProperties({{QStringLiteral("outside"), outside}});
        view->setSource(QUrl::fromLocalFile(launcherVariable("ORVANE_SOURCE_DIR") + QStringLiteral("/macapp/tests/Views/KitGallery.qml")));
        // A QML error would otherwise show up only as a null root object a few lines on. Thrown
        // with the engine's messages, it fails the test with its cause.
        if (view->status() != QQuickView::Ready) {
            QString errors;
            for (const auto &error : view->errors())
                errors += error.toString() + QLatin1Char('\n');
            throw std::runtime_error(errors.toStdString());
        }
        view->resize(view->rootObject()->size().toSize());
        view->show();
        // Showing, layout and the first frame are driven by events, so the loop turns before a
        // test reads sizes or pixels.
        turnEventLoop(50);
    }

    // A name that is not found is recorded as a failure but does not end the test: the null goes
    // back to the caller.
    QQuickItem *item(const char *name) const
    {
        QQuickItem *found = find(view->rootObject(), QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    // Looks below one named parent, for part names that occur in more than one card. If the parent
    // is missing, find() takes the null, and a second failure names the pair.
    QQuickItem *itemIn(const char *parent, const char *name) const
    {
        QQuickItem *found = find(item(parent), QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << parent << "/" << name;
        return found;
    }
    // Searched through the visual tree, which holds what a Repeater made.
    static QQuickItem *find(QQuickItem *from, const QString &name)
    {
        if (!from)
            return nullptr;
        // Depth first: a child's whole subtree is searched before its next sibling, so among equal
        // names the first in that order wins. The starting item itself is not compared.
        for (QQuickItem *child : from->childItems()) {
            if (child->objectName() == name)
                return child;
            if (QQuickItem *found = find(child, name))
                return found;
        }
        return nullptr;
    }

    QImage grab(const QString &artefactName) const
    {
        return testsupport::grabArtefact(*view, QStringLiteral("Views"), artefactName);
    }

    // x and y count from the item's own top left corner, so a test can name a point in a button
    // wherever the gallery places it.
    static QColor pixel(const QImage &image, const QQuickItem *item, double x, double y)
    {
        return testsupport::pixelInItem(image, item, x, y);
    }
    static int brightest(const QImage &image, const QQuickItem *item) { return testsupport::brightestIn(image, item); }

    void click(QQuickItem *target) const
    {
        // The click goes to the window and not to the item, so the centre is turned into scene
        // coordinates. Qt then picks the receiver by position, as it does for a real click.
        const QPointF p = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(view.get(), Qt::LeftButton, Qt::NoModifier, p.toPoint());
        turnEventLoop(20);
    }

    // Members are destroyed from the last to the first: the view goes before its engine, and both
    // go before the two objects the kit was installed with. Keep this order.
    ContrastProvider contrast;
    SettingsLinkTarget settingsLink;
    QQmlEngine engine;
    std::unique_ptr<QQuickView> view;
};

} // namespace

TEST(UiKitGallery, ButtonsAndBarsAreDrawnInThePalette)
{
    Gallery g;
    const QImage shot = g.grab(QStringLiteral("kit-gallery"));
    const QColor bg = BrandColor::background();
    EXPECT_TRUE(pixelNear(shot.pixelColor(2, 2), bg));

    // Each expected colour is what is left after mixing over the background, with the last
    // argument of blendOver() as the opacity of the whole item. subtleDisabled is mixed twice: 9 %
    // white, then that result at 0.45, which leaves about 4 % white (0.09 x 0.45 = 0.0405). A
    // disabled primary button is expected to keep the full accent.
    const struct {
        const char *name;
        QColor expected;
    } fills[] = {
        {"primary", BrandColor::accent()},
        {"primaryPressed", BrandColor::accentPressed()},
        {"primaryDisabled", BrandColor::accent()},
        {"subtle", blendOver(bg, BrandColor::whiteAt(0.09), 1)},
        {"subtleDisabled", blendOver(bg, blendOver(bg, BrandColor::whiteAt(0.09), 1), 0.45)},
        {"destructive", BrandColor::destructive()},
        {"destructivePressed", blendOver(bg, BrandColor::destructive(), 0.8)},
        {"destructiveInDisabledRow", blendOver(bg, BrandColor::destructive(), 0.45)},
        {"dimmed", blendOver(bg, BrandColor::positive(), 0.45)},
    };
    for (const auto &f : fills) {
        QQuickItem *button = g.item(f.name);
        ASSERT_NE(button, nullptr);
        // Inside the padding, clear of the label and the rounded corners.
        EXPECT_TRUE(pixelNear(Gallery::pixel(shot, button, 5, button->height() / 2), f.expected)) << f.name;
    }
    // QFontInfo reports the family that was really matched, so a fallback font would show here
    // even though the requested name is right.
    EXPECT_EQ(QFontInfo(BrandFont::font(BrandFont::Style::headline)).family(), BrandFont::kFamily);
    EXPECT_EQ(g.item("primary")->height(), 44);
    EXPECT_EQ(g.item("subtle")->height(), 32);

    // Fill widths for bars 300 wide: half full gives 150 and 12.5 % gives 37.5. An empty bar still
    // shows a fill of 6, as wide as the bar is high.
    const double fills300[] = {6, 150, 37.5, 300, 6, 300};
    for (int i = 0; i < 6; ++i) {
        const QByteArray name = "progress" + QByteArray::number(i);
        QQuickItem *bar = g.item(name.constData());
        ASSERT_NE(bar, nullptr);
        QQuickItem *fill = bar->findChild<QQuickItem *>(QStringLiteral("fill"));
        EXPECT_EQ(bar->height(), 6);
        EXPECT_DOUBLE_EQ(fill->width(), fills300[i]) << name.constData();
        // Three points in lies inside even the narrowest fill of 6, so the accent is expected in
        // every bar.
        EXPECT_TRUE(pixelNear(Gallery::pixel(shot, bar, 3, 3), BrandColor::accent())) << name.constData();
        // The track is sampled 4 points past the end of the fill, at 154 for the half full bar. A
        // full bar has no track left to sample: 304 would lie outside it.
        if (fills300[i] < 290) {
            EXPECT_TRUE(pixelNear(Gallery::pixel(shot, bar, fills300[i] + 4, 3), blendOver(bg, BrandColor::whiteAt(0.12), 1)))
                << name.constData();
        }
    }
    EXPECT_TRUE(pixelNear(Gallery::pixel(shot, g.item("divider"), 30, 0), blendOver(bg, BrandColor::whiteAt(0.07), 1)));
    EXPECT_TRUE(pixelNear(Gallery::pixel(shot, g.item("divider"), 10, 0), bg)) << "the inset is left clear";
    QQuickItem *scroll = g.item("scroll");
    EXPECT_GT(scroll->property("contentHeight").toDouble(), scroll->height()) << "the body scrolls";
}

TEST(UiKitGallery, IncreasedContrastBrightensSecondaryAndMutedTextOnly)
{
    Gallery g;
    // The order of these four readings is the order of the rows in levels below, so the two must
    // be changed together.
    const auto measure = [&](const QImage &shot) {
        return std::array<int, 4>{Gallery::brightest(shot, g.itemIn("header", "subtitle")),
                                  Gallery::brightest(shot, g.itemIn("header", "byline")),
                                  Gallery::brightest(shot, g.itemIn("detailsCard", "disclosureLabel")),
                                  Gallery::brightest(shot, g.itemIn("detailsCard", "errorMessage"))};
    };
    const auto normal = measure(g.grab(QStringLiteral("kit-gallery-normal")));
    // The switch is made on the gallery already shown, so the second reading also proves that the
    // colours follow a change after loading.
    g.contrast.setIncreasedContrast(true);
    turnEventLoop(20);
    const auto increased = measure(g.grab(QStringLiteral("kit-gallery-increased-contrast")));

    // The brightest glyph pixels come close to the text colour itself (small
    // faces never cover a pixel fully); the two levels lie 26 or more apart.
    const int levels[][2] = {{173, 199}, {148, 184}, {173, 199}, {219, 219}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_GE(normal[i], levels[i][0] - 7) << i;
        EXPECT_LE(normal[i], levels[i][0] + 1) << i;
        EXPECT_GE(increased[i], levels[i][1] - 7) << i;
        EXPECT_LE(increased[i], levels[i][1] + 1) << i;
    }
}

TEST(UiKitGallery, AccessibilityReadsNamesAndValues)
{
    Gallery g;
    // The spoken value is a whole number: progress2, whose fill is 37.5 of 300 or 12.5 %, is read
    // as 13.
    for (const auto &[name, value] : {std::pair{"progress0", 0}, {"progress1", 50}, {"progress2", 13}, {"progress3", 100},
                                      {"progress4", 0}, {"progress5", 100}}) {
        QAccessibleInterface *bar = QAccessible::queryAccessibleInterface(g.item(name));
        ASSERT_NE(bar, nullptr);
        EXPECT_EQ(bar->role(), QAccessible::ProgressBar);
        EXPECT_EQ(bar->text(QAccessible::Name), QStringLiteral("Setup progress"));
        // Qt 6.4 gives a progress bar no value interface; its value text is the description.
        EXPECT_EQ(bar->text(QAccessible::Description), QStringLiteral("%1 percent").arg(value)) << name;
        EXPECT_EQ(bar->childCount(), 0) << "the bar's parts are not exposed";
    }
    QAccessibleInterface *mark = QAccessible::queryAccessibleInterface(g.itemIn("header", "brandMark"));
    ASSERT_NE(mark, nullptr);
    EXPECT_EQ(mark->text(QAccessible::Name), QStringLiteral("CVN"));
    // Layouts round to whole points.
    EXPECT_NEAR(g.itemIn("header", "brandMark")->width(), 24.0 * 445 / 189, 0.5);
    EXPECT_EQ(g.itemIn("header", "brandMark")->height(), 24);

    QAccessibleInterface *link = QAccessible::queryAccessibleInterface(g.item("settingsLink"));
    EXPECT_EQ(link->text(QAccessible::Name), QStringLiteral("Open Settings"));
    // A count, unlike a flag, also catches one click that asks for the settings twice.
    int opened = 0;
    QObject::connect(&g.settingsLink, &SettingsLinkTarget::settingsRequested, [&] { ++opened; });
    g.click(g.item("settingsLink"));
    EXPECT_EQ(opened, 1);
}

TEST(UiKitGallery, ErrorCardsShowOnlyThePartsTheyHave)
{
    Gallery g;
    // A primary action without a title in the error shows no primary button.
    EXPECT_FALSE(g.itemIn("plainCard", "primaryButton")->isVisible());
    EXPECT_FALSE(g.itemIn("plainCard", "detailsDisclosure")->isVisible());
    EXPECT_FALSE(g.itemIn("plainCard", "secondaryButton")->isVisible());

    // isVisible() also takes the item's parents into account, so a true result means that the card
    // around the button is visible as well.
    EXPECT_TRUE(g.itemIn("detailsCard", "primaryButton")->isVisible());
    EXPECT_TRUE(g.itemIn("detailsCard", "secondaryButton")->isVisible());
    QQuickItem *details = g.itemIn("detailsCard", "detailsText");
    EXPECT_TRUE(details->isVisible());
    EXPECT_TRUE(details->property("selectByMouse").toBool());
    // The details start open on this card. The first click folds them and the second opens them
    // again, and the same text item is asked each time.
    g.click(g.itemIn("detailsCard", "detailsDisclosure"));
    EXPECT_FALSE(details->isVisible());
    EXPECT_FALSE(g.item("detailsCard")->property("showDetails").toBool());
    g.click(g.itemIn("detailsCard", "detailsDisclosure"));
    EXPECT_TRUE(details->isVisible());
}

TEST(UiKitGallery, OutsideTextIsPlainTextAndItsImagesLoadNothing)
{
    QTcpServer listener;
    // No port is given, so the system picks a free one and the markup is built afterwards with
    // that number. The listener stands where the image would be fetched from, and is counting
    // before the gallery loads.
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
    int connections = 0;
    QObject::connect(&listener, &QTcpServer::newConnection, [&] { ++connections; });
    const QString markup = QStringLiteral("<b>bold</b><img src=\"http://127.0.0.1:%1/probe.png\">").arg(listener.serverPort());

    Gallery g(markup);
    g.grab(QStringLiteral("kit-gallery-outside-text"));
    // The test expects that nothing happens, so it has to leave time for a request that would
    // start late.
    turnEventLoop(300);
    EXPECT_EQ(connections, 0);

    int texts = 0;
    for (QQuickItem *item : g.view->rootObject()->findChildren<QQuickItem *>()) {
        const QByteArray type = item->metaObject()->className();
        // The prefix also matches TextEdit, which has a text format and is checked too. TextInput
        // has no such property and is left out.
        if (!type.startsWith("QQuickText") || type.startsWith("QQuickTextInput"))
            continue;
        ++texts;
        // 0 is Qt::PlainText. A Text item's default is to detect markup by itself, so one that
        // merely leaves the format unset fails here.
        EXPECT_EQ(item->property("textFormat").toInt(), 0) << type.constData() << " " << item->property("text").toString().toStdString();
    }
    // Guards the loop above, which would pass without checking anything if the class names stopped
    // matching.
    EXPECT_GT(texts, 10);
    // The tags must still be there as characters: the text is shown as given, neither interpreted
    // nor stripped.
    EXPECT_TRUE(g.itemIn("detailsCard", "errorMessage")->property("text").toString().contains(markup));
}

int main(int argc, char **argv)
{
    // Drawn by the software renderer, so the pixels do not depend on a GPU.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    // The test below main() runs too, since each TEST registers itself during static
    // initialisation.
    return RUN_ALL_TESTS();
}

// The maker's mark comes from the symbol provider: at the size Qt Quick
// gives a scalable file image for the same source size, and with the pixels
// Qt's SVG image reader draws from the file.
TEST(UiKitMark, TheProviderDrawsTheMarkAsTheFileImageWas)
{
    const QSize original(445, 189);
    // The proportions are kept and a zero side is left free: height 72 gives 445 x 72 / 189 =
    // 169.5, so 170, and width 89 gives 37.8, so 38. With both sides given the smaller scale wins,
    // so 100 x 100 becomes 100 x 42. Doubling is allowed, and no usable side means the original
    // size.
    const struct {
        QSize requested;
        QSize expected;
    } cases[] = {
        {{0, 72}, {170, 72}},    {{0, 0}, original},       {{-1, -1}, original}, {{89, 0}, {89, 38}},
        {{445, 72}, {170, 72}}, {{100, 100}, {100, 42}}, {{890, 378}, {890, 378}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(BrandSymbolProvider::scaledSize(original, c.requested), c.expected)
            << c.requested.width() << "x" << c.requested.height();

    BrandSymbolProvider provider(QString{});
    QSize size;
    const QImage drawn = provider.requestImage(BrandSymbolProvider::kMarkSymbol, &size, QSize(0, 72));
    ASSERT_EQ(size, QSize(170, 72));
    QImageReader reader(QStringLiteral(":/Orvane/Kit/CVNLogo.svg"));
    // The reader gets the size the provider reported, so both draw the SVG directly at 170 x 72
    // and no later scaling blurs the comparison.
    reader.setScaledSize(size);
    const QImage file = reader.read();
    ASSERT_FALSE(file.isNull()) << reader.errorString().toStdString();
    // QImages of different formats compare as unequal, so both are brought to one format first.
    // The comparison itself is exact, without a tolerance.
    EXPECT_EQ(drawn.convertToFormat(QImage::Format_ARGB32_Premultiplied),
              file.convertToFormat(QImage::Format_ARGB32_Premultiplied));
}

