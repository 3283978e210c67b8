// The reference for bench_startup: the least a Qt Quick program does to show
// a window like Orvane's, in the fonts Orvane ships. It reports its first
// frame through the same code as Orvane.
#include "App/FirstFrameReport.h"

#include <QDir>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

namespace {

constexpr char kWindow[] = R"(
import QtQuick
import QtQuick.Window

Window {
    width: 540
    height: 680
    visible: true
    title: "Orvane"
    color: "#101216"

    Column {
        x: 20
        y: 20
        spacing: 10
        Text { text: "Orvane"; font.family: "CVN Sans UI"; font.pixelSize: 17; font.weight: Font.DemiBold; color: "white" }
        Text { text: "Haltech NSP is ready."; font.family: "CVN Sans UI"; font.pixelSize: 12; color: "#adadad" }
    }
}
)";

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    const QDir fonts(QStringLiteral(ORVANE_BENCH_FONTS_DIR));
    for (const QString &name : fonts.entryList({QStringLiteral("*.ttf")}, QDir::Files, QDir::Name))
        QFontDatabase::addApplicationFont(fonts.filePath(name));

    QQmlApplicationEngine engine;
    engine.loadData(kWindow);
    auto *window = engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(engine.rootObjects().first());
    if (!window)
        return 1;
    reportFirstFrameWhenAsked(window);
    return app.exec();
}
