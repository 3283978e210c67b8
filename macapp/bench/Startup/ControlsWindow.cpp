// The fair anchor of bench_startup: what Qt itself costs for a window built
// like Orvane's main window, with none of Orvane's code. A QApplication, the
// Basic Qt Quick Controls style, every shipped font face registered and the
// UI face as the application font, and the QML file the bench wrote from
// Orvane's menu rules: an ApplicationWindow with a menu bar of the same
// menus, titles and shortcuts, above a Layouts column of Controls with the
// texts of Orvane's first screen. It reports its first frame through the
// same code as Orvane.
//   bench_startup_controls <window.qml>
#include "App/FirstFrameReport.h"

#include <QApplication>
#include <QDir>
#include <QFont>
#include <QFontDatabase>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>

#include <algorithm>
#include <cstdio>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (app.arguments().size() != 2) {
        std::fprintf(stderr, "usage: bench_startup_controls <window.qml>\n");
        return 2;
    }
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    const QDir fonts(QStringLiteral(ORVANE_BENCH_FONTS_DIR));
    for (const QString &name : fonts.entryList({QStringLiteral("*.ttf")}, QDir::Files, QDir::Name))
        QFontDatabase::addApplicationFont(fonts.filePath(name));
    // The desktop's size, at least 10 points, as Orvane's UI font has.
    QFont font(QStringLiteral("CVN Sans UI"));
    font.setPointSizeF(std::max(QFontDatabase::systemFont(QFontDatabase::GeneralFont).pointSizeF(), 10.0));
    QApplication::setFont(font);

    QQmlApplicationEngine engine;
    engine.load(QUrl::fromLocalFile(app.arguments().at(1)));
    auto *window = engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(engine.rootObjects().first());
    if (!window)
        return 1;
    reportFirstFrameWhenAsked(window);
    return app.exec();
}
