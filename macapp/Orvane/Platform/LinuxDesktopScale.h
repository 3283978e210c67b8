#pragma once
// The desktop's scale on a Linux desktop. First the X server's Xft.dpi
// resource (the RESOURCE_MANAGER property of the root window), which the
// desktops set for their scale and which Qt and GTK follow on X11; it is read
// from the display Wine draws on, whatever display Orvane itself uses. Else
// the primary screen's scale as Qt reports it: the device pixel ratio times
// the logical dots per inch over 96. Qt turns the desktop's scale into either
// factor depending on its high-DPI settings (on X11 Xft.dpi becomes the
// device pixel ratio and the logical DPI stays 96; with high-DPI scaling off
// it is the reverse; on Wayland the compositor's scale arrives as the device
// pixel ratio), so only their product is the whole scale. No display: no X
// server to reach and no screen of Qt's but an offscreen one.

#include "Foundation/DesktopScale.h"

#include <QByteArray>
#include <QByteArrayView>

class LinuxDesktopScale final : public DesktopScale {
public:
    // `displayName` empty: the display of $DISPLAY.
    explicit LinuxDesktopScale(QByteArray displayName = {});

    std::optional<DesktopScaleReading> read() const override;

    // The process-wide system implementation.
    static std::shared_ptr<const DesktopScale> system();

    // The Xft.dpi value of an X resource database's text, one "name: value"
    // per line (the last one counts, as when X loads the text); none when it
    // is absent or not a positive number.
    static std::optional<double> parseXftDpi(QByteArrayView resources);

private:
    std::optional<DesktopScaleReading> readXftDpi() const;
    static std::optional<DesktopScaleReading> readQtScreen();

    QByteArray m_displayName;
};
