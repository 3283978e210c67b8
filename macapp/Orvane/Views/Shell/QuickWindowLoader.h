#pragma once
// Makes one of the shell's top-level windows from its QML file.

#include <QUrl>
#include <QVariantMap>

class QQmlEngine;
class QQuickWindow;

// The window that `source` declares, made with `properties`, its controls in
// the application's palette (ApplicationAppearance), and owned by the
// caller; null (with the QML errors in the warning log) when it is no window.
QQuickWindow *loadQuickWindow(QQmlEngine &engine, const QUrl &source, const QVariantMap &properties);
