#pragma once
// Serves the kit's symbols to QML as "image://brandsymbol/<symbol>?color=<rrggbb>":
// SVG files of the shipped icon set, drawn at the requested size in one colour.

#include <QMap>
#include <QQuickImageProvider>
#include <QString>

class BrandSymbolProvider final : public QQuickImageProvider {
public:
    static inline const QString kProviderId = QStringLiteral("brandsymbol");

    // `iconsFolder` holds the shipped SVG files.
    explicit BrandSymbolProvider(QString iconsFolder);

    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;

    // The icon-set file that draws a symbol name; empty for an unknown one.
    static QString fileForSymbol(const QString &symbol);

private:
    QString m_iconsFolder;
};
