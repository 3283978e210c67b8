/*
 * Talks to an X display over its own xcb connection, as a test's second client: it makes windows,
 * sends the requests a pager would, and reads properties, geometry and pixels. xcb buffers
 * requests, so methods that change something end with roundTrip(), after which the server has
 * processed them, though a window manager may not have reacted yet. Drawing is followed
 * separately: watchDrawing() starts a record, collectEvents() appends damage and map events to
 * m_seen in order, markDrawing() adds a mark, and drawnSince() replays the record. Replies are
 * freed by the method that asked for them.
 */
#include "support/X11Probe.h"

#include <QDeadlineTimer>
#include <QThread>

#include <xcb/damage.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace {

// Tests the condition before the clock, so it is tried at least once. It only sleeps between tries
// and does not turn Qt's event loop, so windows of this process are not served meanwhile.
bool pollUntil(const std::function<bool()> &condition, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(10);
    }
    return true;
}

} // namespace

X11Probe::X11Probe(const QString &display)
    : m_connection(xcb_connect(display.toLatin1().constData(), nullptr))
{
    // xcb_connect returns an object even when it fails, and the destructor must still disconnect
    // it. Nothing may be asked of the server through it.
    if (xcb_connection_has_error(m_connection))
        return;
    m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
    const xcb_query_extension_reply_t *damage = xcb_get_extension_data(m_connection, &xcb_damage_id);
    if (!damage || !damage->present)
        return;
    // The extension answers nothing before its version is asked.
    xcb_damage_query_version_reply_t *version = xcb_damage_query_version_reply(
        m_connection, xcb_damage_query_version(m_connection, XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION),
        nullptr);
    // Set only once the version is agreed, because watchDrawing() reads 0 as "no damage reports".
    // Extension events are numbered from 64, so 0 is never a real base.
    if (version)
        m_damageEventBase = damage->first_event;
    std::free(version);
}

X11Probe::~X11Probe()
{
    // The server also destroys the windows and the damage object this connection made and did not
    // destroy.
    xcb_disconnect(m_connection);
}

xcb_window_t X11Probe::makeWindow()
{
    const xcb_window_t window = xcb_generate_id(m_connection);
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
    xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, window, m_root, 0, 0, 200, 200, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    // The window is an ordinary one, so a window manager intercepts this request. After the round
    // trip it may still be waiting to be shown.
    xcb_map_window(m_connection, window);
    roundTrip();
    return window;
}

xcb_window_t X11Probe::makeBottomPanel(int height)
{
    const xcb_window_t window = xcb_generate_id(m_connection);
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
    const int width = screen->width_in_pixels;
    // On a 1024x768 screen a panel of height 40 sits at y = 768 - 40 = 728 and is 1024 wide. The
    // height must lie between 1 and the screen's height.
    xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, window, m_root, 0, int16_t(screen->height_in_pixels - height),
                      uint16_t(width), uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0,
                      nullptr);
    const xcb_atom_t dock = atom("_NET_WM_WINDOW_TYPE_DOCK");
    xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32,
                        1, &dock);
    // left, right, top, bottom, then the start and end of each edge's strip.
    const quint32 strut[12] = {0, 0, 0, quint32(height), 0, 0, 0, 0, 0, 0, 0, quint32(width - 1)};
    // For that same panel, item 3 is 40 and the bottom strip runs from item 10, 0, to item 11,
    // 1023: both ends are inclusive, hence the width less one.
    xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_STRUT_PARTIAL"), XCB_ATOM_CARDINAL,
                        32, 12, strut);
    // The older property is just the first four items of the same array, for managers that do not
    // read the partial one.
    xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_STRUT"), XCB_ATOM_CARDINAL, 32, 4,
                        strut);
    // Its place and size as the user's (USPosition, USSize): openbox puts a
    // window without them where its placement rule says, across the screen's
    // middle, where the panel covered the windows under test.
    quint32 hints[18] = {};
    // Item 0 holds the flags, and items 1 to 4 are x, y, width and height; x stays 0.
    hints[0] = 1 | 2;
    hints[2] = quint32(screen->height_in_pixels - height);
    hints[3] = quint32(width);
    hints[4] = quint32(height);
    xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS,
                        32, 18, hints);
    // Mapped last, because a manager reads the type, strut and hints when it takes the window
    // over.
    xcb_map_window(m_connection, window);
    roundTrip();
    return window;
}

void X11Probe::destroyWindow(xcb_window_t window)
{
    xcb_destroy_window(m_connection, window);
    roundTrip();
}

void X11Probe::requestActivation(xcb_window_t window)
{
    // Sent by a pager or taskbar.
    sendToWindowManager(window, "_NET_ACTIVE_WINDOW", {2});
}

void X11Probe::sendToWindowManager(xcb_window_t window, const char *request, std::initializer_list<quint32> values)
{
    // Zeroed first, so data items the caller does not give are 0. There is room for five 32-bit
    // values, and `values` must not hold more.
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = atom(request);
    std::copy(values.begin(), values.end(), message.data.data32);
    // The event goes to the root window with these masks because that is where a window manager
    // listens; message.window names the window meant.
    xcb_send_event(m_connection, 0, m_root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char *>(&message));
    // Shows only that the server passed the message on. A caller has to wait for the effect
    // itself.
    roundTrip();
}

void X11Probe::raiseAndFocus(xcb_window_t window)
{
    const quint32 above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(m_connection, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    // The server refuses the focus for a window that is not viewable, so map it and wait for it
    // first. If it is hidden later, the focus falls back to its parent.
    xcb_set_input_focus(m_connection, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME);
    roundTrip();
}

std::optional<xcb_window_t> X11Probe::activeWindow()
{
    const std::vector<quint32> values = rootCardinals("_NET_ACTIVE_WINDOW");
    // Empty when the root has no such property. A manager that reports "no active window" as None
    // gives a value of 0 instead, so test for both.
    return values.size() == 1 ? std::optional<xcb_window_t>(values[0]) : std::nullopt;
}

xcb_window_t X11Probe::focus()
{
    xcb_get_input_focus_reply_t *reply =
        xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr);
    // Not always a real window: 0 is no focus, and 1 means the focus follows the pointer's root.
    const xcb_window_t window = reply ? reply->focus : xcb_window_t(XCB_WINDOW_NONE);
    std::free(reply);
    return window;
}

xcb_window_t X11Probe::topmostViewable()
{
    xcb_query_tree_reply_t *tree = xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, m_root), nullptr);
    xcb_window_t top = XCB_WINDOW_NONE;
    if (tree) {
        const xcb_window_t *children = xcb_query_tree_children(tree);
        // The server lists children from bottom to top, so the search runs from the end. With a
        // manager that reparents, the result is the frame, not the program's window. A window that
        // vanished since the list was read has no attributes and is passed over.
        for (int i = xcb_query_tree_children_length(tree) - 1; i >= 0 && top == XCB_WINDOW_NONE; --i) {
            xcb_get_window_attributes_reply_t *attributes = xcb_get_window_attributes_reply(
                m_connection, xcb_get_window_attributes(m_connection, children[i]), nullptr);
            if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE)
                top = children[i];
            std::free(attributes);
        }
    }
    std::free(tree);
    return top;
}

std::vector<quint32> X11Probe::rootCardinals(const char *property)
{
    return cardinals(m_root, property);
}

std::vector<quint32> X11Probe::cardinals(xcb_window_t window, const char *property)
{
    // The length is counted in 32-bit units, so at most 1024 values are read.
    xcb_get_property_reply_t *reply = xcb_get_property_reply(
        m_connection, xcb_get_property(m_connection, 0, window, atom(property), XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
        nullptr);
    std::vector<quint32> values;
    // A missing property comes back with format 0 and so gives an empty list, as does a window
    // that is gone.
    if (reply && reply->format == 32) {
        // The value length is in bytes: 12 bytes make 3 values.
        const auto *data = static_cast<const quint32 *>(xcb_get_property_value(reply));
        values.assign(data, data + xcb_get_property_value_length(reply) / 4);
    }
    std::free(reply);
    return values;
}

std::vector<xcb_window_t> X11Probe::clientsTitled(const QString &title)
{
    std::vector<xcb_window_t> found;
    for (const quint32 window : rootCardinals("_NET_CLIENT_LIST")) {
        // The type is asked for as well: a name stored under another type arrives without its
        // bytes and so reads as empty. A window closed since the list was read gives no reply.
        xcb_get_property_reply_t *reply = xcb_get_property_reply(
            m_connection,
            xcb_get_property(m_connection, 0, window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 0, 1024), nullptr);
        if (reply) {
            const QString name = QString::fromUtf8(static_cast<const char *>(xcb_get_property_value(reply)),
                                                   xcb_get_property_value_length(reply));
            if (name == title)
                found.push_back(window);
        }
        std::free(reply);
    }
    return found;
}

bool X11Probe::isViewable(xcb_window_t window)
{
    xcb_get_window_attributes_reply_t *attributes =
        xcb_get_window_attributes_reply(m_connection, xcb_get_window_attributes(m_connection, window), nullptr);
    // Viewable means that the window and all its ancestors are mapped, so a mapped window in an
    // unmapped frame gives false. So does a window that no longer exists.
    const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(attributes);
    return viewable;
}

bool X11Probe::hasWindowType(xcb_window_t window, const char *type)
{
    const std::vector<quint32> types = cardinals(window, "_NET_WM_WINDOW_TYPE");
    // A window may list several types in order of preference; a match at any place counts.
    return std::find(types.begin(), types.end(), atom(type)) != types.end();
}

void X11Probe::requestClose(xcb_window_t window)
{
    // At the current time, sent by a pager or taskbar.
    sendToWindowManager(window, "_NET_CLOSE_WINDOW", {XCB_CURRENT_TIME, 2});
}

QImage X11Probe::screenImage()
{
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
    // All planes of the whole root window, so what is seen is what the screen shows, overlapping
    // windows included.
    xcb_get_image_reply_t *reply = xcb_get_image_reply(
        m_connection,
        xcb_get_image(m_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, m_root, 0, 0, screen->width_in_pixels,
                      screen->height_in_pixels, ~0u),
        nullptr);
    QImage image;
    // A screen of depth 24 comes as 32 bits a pixel, which is Qt's RGB32.
    if (reply && xcb_get_image_data_length(reply) == screen->width_in_pixels * screen->height_in_pixels * 4)
        image = QImage(xcb_get_image_data(reply), screen->width_in_pixels, screen->height_in_pixels, QImage::Format_RGB32)
                    .copy();
    // The QImage built on the reply only points into its buffer, so the copy above must come
    // before this. A failed request or another pixel size leaves the image null; 1024x768 must
    // give 3145728 bytes.
    std::free(reply);
    return image;
}

std::optional<QRect> X11Probe::screenRect(xcb_window_t window)
{
    xcb_get_geometry_reply_t *geometry =
        xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, window), nullptr);
    // The geometry's own x and y are relative to the parent, which may be a frame. Translating the
    // window's (0, 0) to the root gives its place on the screen.
    xcb_translate_coordinates_reply_t *origin = xcb_translate_coordinates_reply(
        m_connection, xcb_translate_coordinates(m_connection, window, m_root, 0, 0), nullptr);
    std::optional<QRect> rect;
    if (geometry && origin)
        rect = QRect(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
    std::free(geometry);
    std::free(origin);
    return rect;
}

std::optional<QRect> X11Probe::frameRect(xcb_window_t window)
{
    std::optional<QRect> rect = screenRect(window);
    // Left, right, top and bottom.
    const std::vector<quint32> extents = cardinals(window, "_NET_FRAME_EXTENTS");
    // QMargins takes left, top, right, bottom, so the middle two items change places. A window at
    // (100, 100) of 300x200 with extents 1, 1, 20, 5 gives (99, 80) and 302x225. Without the
    // property the plain window rectangle is returned.
    if (rect && extents.size() == 4)
        rect = rect->marginsAdded(QMargins(int(extents[0]), int(extents[2]), int(extents[1]), int(extents[3])));
    return rect;
}

bool X11Probe::watchDrawing()
{
    if (m_damageEventBase == 0)
        return false;
    // A new watch replaces the old one, otherwise both would report the same drawing.
    if (m_damage != 0)
        xcb_damage_destroy(m_connection, m_damage);
    m_damage = xcb_generate_id(m_connection);
    // Raw rectangles report each drawing as it happens, with no need to subtract damage between
    // reports. Watching the root takes in the windows inside it.
    xcb_damage_create(m_connection, m_damage, m_root, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
    const quint32 mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    // Adds map events for the root's direct children only, which is why drawnSince() looks for the
    // top-level window.
    xcb_change_window_attributes(m_connection, m_root, XCB_CW_EVENT_MASK, &mask);
    // Once this reply is in, events from before the watch are already queued here and can be
    // thrown away.
    roundTrip();
    // Events from before this watch are not its own.
    while (xcb_generic_event_t *event = xcb_poll_for_event(m_connection))
        std::free(event);
    m_seen.clear();
    return true;
}

void X11Probe::collectEvents()
{
    // The reply comes after every event the server sent before it.
    roundTrip();
    while (xcb_generic_event_t *event = xcb_poll_for_event(m_connection)) {
        // The top bit only marks events sent by another client. Errors have type 0 and match
        // neither case.
        const int type = event->response_type & 0x7f;
        if (type == m_damageEventBase + XCB_DAMAGE_NOTIFY) {
            const auto *notify = reinterpret_cast<const xcb_damage_notify_event_t *>(event);
            // Reports of an earlier, destroyed damage object may still arrive and are not counted.
            if (notify->damage == m_damage)
                m_seen.push_back({XCB_WINDOW_NONE,
                                  QRect(notify->area.x, notify->area.y, notify->area.width, notify->area.height)});
        } else if (type == XCB_MAP_NOTIFY) {
            // Kept in the same list as the drawing, since the order of the two decides what
            // drawnSince() returns.
            m_seen.push_back({reinterpret_cast<const xcb_map_notify_event_t *>(event)->window, QRect()});
        }
        std::free(event);
    }
}

xcb_window_t X11Probe::topLevelOf(xcb_window_t window)
{
    while (true) {
        xcb_query_tree_reply_t *tree = xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, window), nullptr);
        const xcb_window_t parent = tree ? tree->parent : xcb_window_t{XCB_WINDOW_NONE};
        std::free(tree);
        // Stops below the root, so a window inside a manager's frame gives the frame. If the query
        // fails, the window reached so far is returned.
        if (parent == XCB_WINDOW_NONE || parent == m_root)
            return window;
        window = parent;
    }
}

void X11Probe::markDrawing()
{
    // Events already under way must be recorded ahead of the mark, or drawing from before it would
    // count as later.
    collectEvents();
    m_seen.push_back({XCB_WINDOW_NONE, QRect(), true});
}

QRegion X11Probe::drawnSince(xcb_window_t window, bool sinceMark)
{
    // The record is replayed and not cleared, so it can be asked again with another window or
    // flag. For the order draw A, map of the window, draw B, mark, draw C, the result is B and C,
    // or only C with `sinceMark`. The region is in screen coordinates and is not cut to the
    // window.
    collectEvents();
    const xcb_window_t topLevel = topLevelOf(window);
    QRegion drawn;
    for (const Seen &seen : m_seen) {
        // Starts over at each map of the window. Maps of other windows match neither branch, and a
        // mark that is not asked for adds only its empty rectangle.
        if (seen.mapped == topLevel || (seen.mark && sinceMark))
            drawn = QRegion();
        else if (seen.mapped == XCB_WINDOW_NONE)
            drawn += seen.drawn;
    }
    return drawn;
}

bool X11Probe::windowManagerManagesWindows()
{
    // The property shows that a manager announced itself; the probe window then shows that it acts
    // on map requests.
    if (rootCardinals("_NET_SUPPORTED").empty())
        return false;
    const xcb_window_t probe = makeWindow();
    const bool managed = pollUntil([&] { return !rootCardinals("_NET_CLIENT_LIST").empty(); }, 1000);
    // Destroyed whether or not it was managed, so no probe is left for the next try.
    destroyWindow(probe);
    // Waits until the list is empty again so that a test starts without the probe in it. This
    // needs a display with no other managed windows: one of them would keep the list filled and
    // make this false after 5 s.
    return managed && pollUntil([&] { return rootCardinals("_NET_CLIENT_LIST").empty(); }, 5000);
}

xcb_atom_t X11Probe::atom(const char *name)
{
    // The 0 lets the server create a name it does not know yet, so a test can use an atom before a
    // manager has. Each call costs a round trip.
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
        m_connection, xcb_intern_atom(m_connection, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t result = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return result;
}

void X11Probe::roundTrip()
{
    // The server handles one connection's requests in order, so the reply to this small question
    // proves that the earlier ones were processed. Waiting for it also sends what xcb still had
    // buffered.
    std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
}

void X11Probe::setResources(const QByteArray &text)
{
    // Replaces the whole resource text, one byte per item. Xlib programs read it when they open
    // the display, so set it before starting the program that should see it.
    xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, m_root, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 8,
                        quint32(text.size()), text.constData());
    roundTrip();
}
