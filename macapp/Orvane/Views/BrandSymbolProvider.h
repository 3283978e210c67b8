#pragma once
// Serves the kit's symbols to QML as "image://brandsymbol/<symbol>?color=<rrggbb>":
// SVG files of the shipped icon set, drawn at the requested size in one colour;
// and the maker's mark as "image://brandsymbol/cvn.mark", in its own colours.

#include <QMap>
#include <QQuickImageProvider>
#include <QString>

class BrandSymbolProvider final : public QQuickImageProvider {
public:
    static inline const QString kProviderId = QStringLiteral("brandsymbol");
    // The maker's mark. Through the provider rather than as a file: Qt
    // Quick's first file image lists the suffixes of every image-format
    // plugin, loading each one, before the window's first frame.
    static inline const QString kMarkSymbol = QStringLiteral("cvn.mark");

    // `iconsFolder` holds the shipped SVG files.
    explicit BrandSymbolProvider(QString iconsFolder);

    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;

    // The icon-set file that draws a symbol name; empty for an unknown one.
    static QString fileForSymbol(const QString &symbol);
    // The size an image of `original` size is drawn at for `requested`, as
    // Qt Quick sizes a scalable file image: a side left at 0 keeps the
    // aspect ratio, none given keeps `original`.
    static QSize scaledSize(const QSize &original, const QSize &requested);

private:
    QString m_iconsFolder;
};
