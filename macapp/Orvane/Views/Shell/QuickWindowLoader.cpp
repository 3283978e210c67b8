/*
 * Builds a QML file's root object and hands it over only if it is a window.
 */
#include "Views/Shell/QuickWindowLoader.h"

#include "Views/Shell/ApplicationAppearance.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>

QQuickWindow *loadQuickWindow(QQmlEngine &engine, const QUrl &source, const QVariantMap &properties)
{
    QQmlComponent component(&engine, source);
    QObject *object = component.createWithInitialProperties(properties);
    auto *window = qobject_cast<QQuickWindow *>(object);
    // Also reached when the root is another type; that object is deleted here, and deleting null
    // is harmless.
    if (!window) {
        for (const QQmlError &error : component.errors())
            qWarning("Orvane: %s", qPrintable(error.toString()));
        delete object;
        return nullptr;
    }
    // Keeps the QML engine's garbage collector from deleting the window.
    QQmlEngine::setObjectOwnership(window, QQmlEngine::CppOwnership);
    ApplicationAppearance::applyTo(*window);
    return window;
}
