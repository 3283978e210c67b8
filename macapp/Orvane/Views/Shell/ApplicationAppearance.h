#pragma once
// The program's one look wherever the UI kit does not draw by itself: Qt's
// Fusion widgets (the file dialog NSP opens, the start-up failure's message
// box) and the Basic controls (the menus) on one dark palette of the brand's
// colours, in the shipped UI font at the desktop's text size. The entry sets
// it for the application before anything is drawn; every window the shell
// makes takes the same palette, since Qt Quick windows do not inherit the
// application's.

#include <QFont>
#include <QPalette>

class QQuickWindow;

namespace ApplicationAppearance {

// The dark palette, every colour group of it.
QPalette palette();
// "CVN Sans UI" at the desktop's general font size, never below
// kMinimumPointSize (Qt's generic 9 pt stands in when no desktop names one).
QFont font();
inline constexpr double kMinimumPointSize = 10;

// Fusion for widgets, Basic for Qt Quick Controls, the palette and the font
// for the whole application. Run right after the QApplication exists and
// before any QML is loaded (Qt takes the Quick style only then); running it
// again changes nothing.
void apply();
// The palette on a Qt Quick window's controls.
void applyTo(QQuickWindow &window);

} // namespace ApplicationAppearance
