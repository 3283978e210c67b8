#pragma once
// Just enough of the X protocol for the session's window tests: what the
// window manager reports as active, the focus and the stacking, a window of
// the test's own that can hold the front, and the wait until a window
// manager really manages windows.

#include <QByteArray>
#include <QString>

#include <xcb/xcb.h>

#include <optional>
#include <vector>

class X11Probe {
public:
    // `usable()` is false when the display cannot be reached.
    explicit X11Probe(const QString &display);
    ~X11Probe();
    X11Probe(const X11Probe &) = delete;
    X11Probe &operator=(const X11Probe &) = delete;

    bool usable() const { return m_root != XCB_WINDOW_NONE; }

    // A mapped 200 x 200 top-level window.
    xcb_window_t makeWindow();
    void destroyWindow(xcb_window_t window);
    // The window manager's activation request, as a pager sends it.
    void requestActivation(xcb_window_t window);
    // What a client does without a window manager: raise and focus.
    void raiseAndFocus(xcb_window_t window);

    std::optional<xcb_window_t> activeWindow();
    xcb_window_t focus();
    // The topmost of the root's viewable children.
    xcb_window_t topmostViewable();
    // A root property of 32-bit values (_NET_SUPPORTED, _NET_CLIENT_LIST).
    std::vector<quint32> rootCardinals(const char *property);
    // Sets the root's resource database (RESOURCE_MANAGER) as xrdb does.
    void setResources(const QByteArray &text);

    // Openbox names its features before it takes over the root, and a window
    // mapped in between stays unmanaged; so a probe window is mapped until it
    // shows in the client list, then destroyed. True once that happened.
    bool windowManagerManagesWindows();

private:
    xcb_atom_t atom(const char *name);
    // A reply from the server: every request before it has been handled.
    void roundTrip();

    xcb_connection_t *m_connection;
    xcb_window_t m_root = XCB_WINDOW_NONE;
};
