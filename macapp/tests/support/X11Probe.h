#pragma once
// Just enough of the X protocol for the window tests: what the window
// manager reports as active, the focus and the stacking, a window of the
// test's own that can hold the front, the wait until a window manager really
// manages windows, the managed windows by title, the close a taskbar asks
// for, the screen's pixels, and which parts of the screen were drawn since
// a moment the test chose.

#include <QByteArray>
#include <QImage>
#include <QRect>
#include <QRegion>
#include <QString>

#include <xcb/xcb.h>

#include <initializer_list>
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
    // A desktop's panel: a dock window along the screen's bottom edge that
    // reserves `height` pixels there (_NET_WM_STRUT_PARTIAL), so the window
    // manager's work area (_NET_WORKAREA) leaves them out.
    xcb_window_t makeBottomPanel(int height);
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
    // The window manager's clients whose title (_NET_WM_NAME) is `title`.
    std::vector<xcb_window_t> clientsTitled(const QString &title);
    bool isViewable(xcb_window_t window);
    // Whether the window says it is of the type (_NET_WM_WINDOW_TYPE_DIALOG, ...).
    bool hasWindowType(xcb_window_t window, const char *type);
    // What a taskbar's close button sends: the window manager asks the
    // window's program to close it, as its title bar's button would.
    void requestClose(xcb_window_t window);
    // The whole screen as it is drawn now.
    QImage screenImage();
    // Where the window's own area (its frame left out) lies on the screen;
    // none for a window that is gone.
    std::optional<QRect> screenRect(xcb_window_t window);
    // The same with the frame its window manager drew around it
    // (_NET_FRAME_EXTENTS); the window's own area when it has none.
    std::optional<QRect> frameRect(xcb_window_t window);
    // From now on, what any program draws on the screen is collected (the
    // DAMAGE extension on the root, which sees every window's drawing), and
    // when each top-level window is mapped; false without the extension.
    bool watchDrawing();
    // A moment of the watch, such as a click, that drawnSince() can count from.
    void markDrawing();
    // The parts of the screen drawn since `window`'s top-level window was
    // last mapped (or the watch began), and with `sinceMark` since the last
    // markDrawing() as well. A window only mapped shows what lay beneath it
    // until its program paints it, and mapping draws nothing; so this tells a
    // painted window from one not yet painted.
    QRegion drawnSince(xcb_window_t window, bool sinceMark);

    // Openbox names its features before it takes over the root, and a window
    // mapped in between stays unmanaged; so a probe window is mapped until it
    // shows in the client list, then destroyed. True once that happened.
    bool windowManagerManagesWindows();

private:
    xcb_atom_t atom(const char *name);
    std::vector<quint32> cardinals(xcb_window_t window, const char *property);
    // An EWMH request about `window` to the window manager, with its values.
    void sendToWindowManager(xcb_window_t window, const char *request, std::initializer_list<quint32> values);
    // A reply from the server: every request before it has been handled.
    void roundTrip();

    xcb_connection_t *m_connection;
    xcb_window_t m_root = XCB_WINDOW_NONE;
    // The damage object of watchDrawing(), and the first event number of
    // the extension (0 without it).
    quint32 m_damage = 0;
    quint8 m_damageEventBase = 0;
    // What the watch saw, in the server's order: a top-level window mapped,
    // a part of the screen drawn, or a mark.
    struct Seen {
        xcb_window_t mapped = XCB_WINDOW_NONE;
        QRect drawn;
        bool mark = false;
    };
    std::vector<Seen> m_seen;
    void collectEvents();
    // The root's child that holds `window` (its window manager's frame).
    xcb_window_t topLevelOf(xcb_window_t window);
};
