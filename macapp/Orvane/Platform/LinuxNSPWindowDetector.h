#pragma once
// NSP's window on an X11 desktop, read through xcb: the window manager's
// client list (_NET_CLIENT_LIST_STACKING), else the root's children; the
// owner from _NET_WM_PID and WM_CLASS, the title from _NET_WM_NAME or
// WM_NAME; on screen means viewable. Activation asks the window manager
// through _NET_ACTIVE_WINDOW when it supports that, else raises and focuses
// the window itself. Each call opens its own short connection.

#include "Foundation/NSPWindowDetector.h"

#include <QByteArray>

class LinuxNSPWindowDetector : public NSPWindowDetector {
public:
    // `displayName` empty: the display of $DISPLAY. `mayOwnNSP` decides which
    // processes' windows named like NSP's count.
    explicit LinuxNSPWindowDetector(QByteArray displayName = {}, OwnerRule mayOwnNSP = {});

protected:
    std::optional<std::vector<NSPWindowEntry>> windowList(bool onScreenOnly) override;
    bool activate(const NSPWindowEntry &entry) override;

private:
    QByteArray m_displayName;
};
