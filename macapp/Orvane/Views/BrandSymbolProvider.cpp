/*
 * Draws SVG files into images for QML, with two paths through requestImage(). The maker's mark
 * comes from the program's resources, keeps its own colours and is fitted by scaledSize(). Other
 * symbols are mapped to an icon file by fileForSymbol(), drawn, and then recoloured with the
 * colour from the request's query.
 */
#include "Views/BrandSymbolProvider.h"

#include <QColor>
#include <QDir>
#include <QPainter>
#include <QSvgRenderer>
#include <QUrlQuery>

BrandSymbolProvider::BrandSymbolProvider(QString iconsFolder)
    : QQuickImageProvider(QQuickImageProvider::Image)
    , m_iconsFolder(std::move(iconsFolder))
{
}

QString BrandSymbolProvider::fileForSymbol(const QString &symbol)
{
    // Several symbols may share a file, as the two download symbols do. A name not listed here
    // yields an empty string, which requestImage() treats as a missing symbol.
    static const QMap<QString, QString> files{
        {QStringLiteral("exclamationmark.circle.fill"), QStringLiteral("emblem-important-symbolic.svg")},
        {QStringLiteral("exclamationmark.triangle.fill"), QStringLiteral("dialog-warning-symbolic.svg")},
        {QStringLiteral("info.circle.fill"), QStringLiteral("orvane-info-symbolic.svg")},
        {QStringLiteral("xmark"), QStringLiteral("window-close-symbolic.svg")},
        {QStringLiteral("arrow.down.circle.fill"), QStringLiteral("folder-download-symbolic.svg")},
        {QStringLiteral("arrow.counterclockwise.circle.fill"), QStringLiteral("view-refresh-symbolic.svg")},
        {QStringLiteral("trash"), QStringLiteral("user-trash-symbolic.svg")},
        {QStringLiteral("checkmark.shield"), QStringLiteral("security-high-symbolic.svg")},
        {QStringLiteral("clock"), QStringLiteral("preferences-system-time-symbolic.svg")},
        {QStringLiteral("checkmark.circle.fill"), QStringLiteral("emblem-default-symbolic.svg")},
        {QStringLiteral("play.fill"), QStringLiteral("media-playback-start-symbolic.svg")},
        {QStringLiteral("gearshape"), QStringLiteral("emblem-system-symbolic.svg")},
        {QStringLiteral("macwindow.badge.plus"), QStringLiteral("window-new-symbolic.svg")},
        {QStringLiteral("cable.connector"), QStringLiteral("orvane-usb-symbolic.svg")},
        {QStringLiteral("wifi"), QStringLiteral("network-wireless-symbolic.svg")},
        {QStringLiteral("wifi.exclamationmark"), QStringLiteral("orvane-wifi-blocked-symbolic.svg")},
        {QStringLiteral("tray.and.arrow.down"), QStringLiteral("folder-download-symbolic.svg")},
        {QStringLiteral("wrench.and.screwdriver"), QStringLiteral("applications-engineering-symbolic.svg")},
    };
    return files.value(symbol);
}

QSize BrandSymbolProvider::scaledSize(const QSize &original, const QSize &requested)
{
    // Handles a request with neither side given, and also keeps an empty original from causing a
    // division by zero below.
    if ((requested.width() <= 0 && requested.height() <= 0) || original.isEmpty())
        return original;
    double ratio = 0;
    if (requested.width() > 0)
        ratio = double(requested.width()) / original.width();
    if (requested.height() > 0) {
        const double heightRatio = double(requested.height()) / original.height();
        // The smaller ratio wins, so the image fits inside both sides. For an original of 100x50,
        // a request of 50x0 gives 50x25, and 50x10 gives 20x10, since 0.2 is below 0.5.
        if (ratio == 0 || heightRatio < ratio)
            ratio = heightRatio;
    }
    return {qRound(original.width() * ratio), qRound(original.height() * ratio)};
}

QImage BrandSymbolProvider::requestImage(const QString &id, QSize *size, const QSize &requestedSize)
{
    const qsizetype query = id.indexOf(QLatin1Char('?'));
    // Without a "?" the index is -1, and left(-1) returns the whole string, so a bare symbol name
    // works too.
    const QString symbol = id.left(query);
    if (symbol == kMarkSymbol) {
        QSvgRenderer renderer(QStringLiteral(":/Orvane/Kit/CVNLogo.svg"));
        const QSize target = scaledSize(renderer.defaultSize(), requestedSize);
        QImage image(target, QImage::Format_ARGB32_Premultiplied);
        // A new QImage has undefined contents, so it must be cleared before drawing on it.
        image.fill(Qt::transparent);
        QPainter painter(&image);
        renderer.render(&painter);
        painter.end();
        if (size)
            *size = target;
        return image;
    }
    const QString hex = QUrlQuery(query >= 0 ? id.mid(query + 1) : QString()).queryItemValue(QStringLiteral("color"));
    // The address carries the colour without "#", which is put back here. A missing or malformed
    // colour makes an invalid QColor, and the symbol is then drawn in white.
    const QColor color(QLatin1Char('#') + hex);
    const QString file = fileForSymbol(symbol);
    QSvgRenderer renderer(QDir(m_iconsFolder).filePath(file));
    // The empty name is tested as well because the path would then be the icon folder itself. The
    // caller gets a null image.
    if (file.isEmpty() || !renderer.isValid()) {
        qWarning("BrandSymbolProvider: no symbol %s in %s", qPrintable(symbol), qPrintable(m_iconsFolder));
        return {};
    }
    // The requested size is used as it stands when both sides are above 0, without the fitting of
    // scaledSize(). With a side at 0, such as 24x0, the file's default size is used.
    const QSize target = requestedSize.isValid() && !requestedSize.isEmpty() ? requestedSize : renderer.defaultSize();
    QImage image(target, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderer.render(&painter);
    // The icon set draws in one dark colour; the kit draws symbols in its own.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    // SourceIn keeps the alpha of what is already drawn and takes only the colour from the fill.
    // Edges stay smooth and the background stays transparent.
    painter.fillRect(image.rect(), color.isValid() ? color : QColor(Qt::white));
    painter.end();
    if (size)
        *size = target;
    return image;
}
