#pragma once
// What the offscreen interface tests share: the test's folders from the
// launcher's variables and comparing drawn pixels with the palette (the
// event loop turns through support/WaitUntil.h).

#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QString>
#include <QStringList>

class QObject;
class QQuickItem;
class QQuickWindow;

namespace testsupport {

// A variable the test launcher sets (ORVANE_TEST_ENGINE_DIR, ORVANE_BINARY_DIR).
QString launcherVariable(const char *name);
// The source colour `over` drawn with `opacity` on the opaque `under`.
QColor blendOver(const QColor &under, const QColor &over, double opacity = 1);
// Each channel within `tolerance` of `expected`.
::testing::AssertionResult pixelNear(const QColor &actual, const QColor &expected, int tolerance = 2);

// Grabs what `window` shows and keeps it as
// <build>/test-artefacts/<area>/<name>.png (<area>-<dpi>dpi while QT_FONT_DPI
// is set).
QImage grabArtefact(QQuickWindow &window, const QString &area, const QString &name);
// Saves `image` as <build>/test-artefacts/<area>/<name>.png.
void keepArtefact(const QImage &image, const QString &area, const QString &name);
// The pixel at (x, y) inside `item` of a grab of its window.
QColor pixelInItem(const QImage &image, const QQuickItem *item, double x, double y);
// The brightest red channel inside `item` of a grab of its window: for text,
// the colour of its fully covered glyph pixels.
int brightestIn(const QImage &image, const QQuickItem *item);
// The first object named `name` at or below `from`, through the visual and
// the object tree (popups keep their items in the window's overlay).
QObject *findByObjectName(QObject *from, const QString &name);
// Every visible text of `window` (popups included) whose drawn bounds leave
// its own box, or the scroll area it lies in (its whole content, scrolled or
// not), or else the window: one line per text, empty when all fit.
QStringList textsDrawnOutside(QQuickWindow &window);
// Moves every flickable around `target` so that it shows the target (a
// screen's or a tab's scrolling body taller than its window).
void scrollIntoView(QQuickItem *target);

} // namespace testsupport
