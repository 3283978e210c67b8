#pragma once
// The desktop's display scale, which setup turns into the workspace's
// LogPixels so that NSP is drawn at the size of the desktop's own programs:
// Wine's X11 driver draws at the workspace's LogPixels and reads nothing of
// the desktop's scale itself. The system's reading is LinuxDesktopScale; tests
// use FakeDesktopScale.

#include <QString>

#include <memory>
#include <optional>

struct DesktopScaleReading {
    // 1 at 96 dots per inch, 2 at 192.
    double scale = 1;
    // Where the scale came from, for the log ("Xft.dpi 192 on :0").
    QString source;

    bool operator==(const DesktopScaleReading &) const = default;
};

class DesktopScale {
public:
    virtual ~DesktopScale() = default;

    // The scale now; none when there is no display. Called on the main
    // thread, since Qt's screens may only be read there. Never throws.
    virtual std::optional<DesktopScaleReading> read() const = 0;
};
