/*
 * Each call connects to the display afresh, and a display that cannot be used gives no list or a
 * failed activation. Listing takes the windows' ids first, then sends the questions about each
 * window, and only then turns the answers into entries, frontmost window first. Activation takes
 * one such entry and needs only its window id, so an entry from an earlier listing may name a
 * window that has since closed; the X server's error then makes the fallback path report failure.
 */
#include "Platform/LinuxNSPWindowDetector.h"

#include "Platform/X11Connection.h"

#include <QList>

#include <algorithm>

namespace {

// Reads a 32-bit-format property as whole values; leftover bytes are dropped, so 10 bytes give two
// values. A missing property and an empty one both come back as an empty vector, so a caller that
// must tell them apart has to test the optional first, as topLevelWindows does.
std::vector<quint32> cardinals(const std::optional<QByteArray> &bytes)
{
    std::vector<quint32> values;
    if (!bytes)
        return values;
    values.resize(bytes->size() / sizeof(quint32));
    std::copy_n(bytes->constData(), values.size() * sizeof(quint32), reinterpret_cast<char *>(values.data()));
    return values;
}

// Bottom to top, as X11 keeps stacking order.
std::optional<std::vector<xcb_window_t>> topLevelWindows(const X11Connection &connection)
{
    const xcb_atom_t stacking = connection.atom("_NET_CLIENT_LIST_STACKING");
    if (stacking != XCB_ATOM_NONE) {
        // An empty list still counts as an answer; only a list that could not be read leads on to
        // the root's children.
        const auto list = connection.propertyBytes(connection.askProperty(connection.root(), stacking), 32);
        if (list)
            return cardinals(list);
    }
    const auto tree =
        x11Owned(xcb_query_tree_reply(connection.handle(), xcb_query_tree(connection.handle(), connection.root()), nullptr));
    if (!tree)
        return std::nullopt;
    // The children lie inside the reply's memory, so they are copied into a vector before the
    // reply goes out of scope.
    const xcb_window_t *children = xcb_query_tree_children(tree.get());
    return std::vector<xcb_window_t>(children, children + xcb_query_tree_children_length(tree.get()));
}

// WM_CLASS holds the instance and the class name, each ended by a NUL; the
// class names the application.
QString applicationName(const std::optional<QByteArray> &wmClass)
{
    if (!wmClass)
        return {};
    // "xterm\0XTerm\0" splits into "xterm", "XTerm" and an empty part, so index 1 is the class.
    // Text without a NUL has one part, which is used as it is.
    const QList<QByteArray> parts = wmClass->split('\0');
    return QString::fromUtf8(parts.size() > 1 ? parts.at(1) : parts.value(0));
}

} // namespace

LinuxNSPWindowDetector::LinuxNSPWindowDetector(QByteArray displayName, OwnerRule mayOwnNSP)
    : NSPWindowDetector(std::move(mayOwnNSP)), m_displayName(std::move(displayName))
{
}

// No value means the display or its window list could not be read; an empty vector means the list
// was read and no window qualified.
std::optional<std::vector<NSPWindowEntry>> LinuxNSPWindowDetector::windowList(bool onScreenOnly)
{
    const X11Connection connection(m_displayName);
    if (!connection.usable())
        return std::nullopt;
    const auto windows = topLevelWindows(connection);
    if (!windows)
        return std::nullopt;
    const xcb_atom_t pidAtom = connection.atom("_NET_WM_PID");
    const xcb_atom_t netNameAtom = connection.atom("_NET_WM_NAME");

    // Every question goes out before the first answer is read: one round
    // trip for the whole list.
    struct Pending {
        // Cookies for one window's questions, valid only on the connection that sent them.
        xcb_window_t window;
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_geometry_cookie_t geometry;
        xcb_get_property_cookie_t pid, wmClass, netName, name;
    };
    std::vector<Pending> pending;
    // Walked backwards to put the topmost window first: a stacking of A, B, C gives entries C, B,
    // A.
    for (auto it = windows->rbegin(); it != windows->rend(); ++it) {
        const xcb_window_t window = *it;
        pending.push_back({window, xcb_get_window_attributes(connection.handle(), window),
                           xcb_get_geometry(connection.handle(), window), connection.askProperty(window, pidAtom),
                           connection.askProperty(window, XCB_ATOM_WM_CLASS),
                           connection.askProperty(window, netNameAtom),
                           connection.askProperty(window, XCB_ATOM_WM_NAME)});
    }

    std::vector<NSPWindowEntry> entries;
    for (const Pending &asked : pending) {
        // All six answers are collected before the window can be skipped, so none is left queued
        // in the connection.
        const auto attributes =
            x11Owned(xcb_get_window_attributes_reply(connection.handle(), asked.attributes, nullptr));
        const auto geometry = x11Owned(xcb_get_geometry_reply(connection.handle(), asked.geometry, nullptr));
        const auto pid = cardinals(connection.propertyBytes(asked.pid, 32));
        const auto wmClass = connection.propertyBytes(asked.wmClass, 8);
        const auto netName = connection.propertyBytes(asked.netName, 8);
        const auto name = connection.propertyBytes(asked.name, 8);
        // A window that is gone by now answers with errors only.
        if (!attributes)
            continue;
        // Viewable means that the window and all its ancestors are mapped, so a window covered by
        // others still passes while an unmapped one does not.
        if (onScreenOnly && attributes->map_state != XCB_MAP_STATE_VIEWABLE)
            continue;
        NSPWindowEntry entry;
        entry.window = asked.window;
        if (geometry) {
            entry.width = geometry->width;
            entry.height = geometry->height;
        }
        if (!pid.empty())
            entry.ownerPID = static_cast<qint32>(pid.front());
        entry.ownerName = applicationName(wmClass);
        // A _NET_WM_NAME that was read wins even when empty; WM_NAME serves only when there is
        // none.
        entry.windowName = QString::fromUtf8(netName ? *netName : name.value_or(QByteArray()));
        entries.push_back(std::move(entry));
    }
    return entries;
}

// True means the X server took the requests without an error, not that the window is already in
// front: a window manager may still act later or decline.
bool LinuxNSPWindowDetector::activate(const NSPWindowEntry &entry)
{
    const X11Connection connection(m_displayName);
    if (!connection.usable())
        return false;
    const xcb_atom_t activeWindow = connection.atom("_NET_ACTIVE_WINDOW");
    const auto supported = cardinals(
        connection.propertyBytes(connection.askProperty(connection.root(), connection.atom("_NET_SUPPORTED")), 32));
    // A window manager that does not know the message would ignore it without any error, so
    // support is checked first.
    if (activeWindow != XCB_ATOM_NONE
        && std::find(supported.begin(), supported.end(), activeWindow) != supported.end()) {
        // Source 2 (a pager) on behalf of the user's request, which window
        // managers honour without their focus-stealing rules.
        xcb_client_message_event_t message{};
        // The remaining data fields stay zero from the initialiser; the third one, the sender's
        // own active window, thereby reads as none.
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = entry.window;
        message.type = activeWindow;
        message.data.data32[0] = 2;
        message.data.data32[1] = XCB_CURRENT_TIME;
        // The event goes to the root with the substructure masks because that is where the window
        // manager listens. Waiting for the check also ensures that the server has handled the
        // request before the connection closes.
        const auto error = x11Owned(xcb_request_check(
            connection.handle(),
            xcb_send_event_checked(connection.handle(), 0, connection.root(),
                                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                                   reinterpret_cast<const char *>(&message))));
        return !error;
    }
    const quint32 above = XCB_STACK_MODE_ABOVE;
    const auto raised = x11Owned(xcb_request_check(
        connection.handle(),
        xcb_configure_window_checked(connection.handle(), entry.window, XCB_CONFIG_WINDOW_STACK_MODE, &above)));
    // Focus is tried even if raising failed, and the server refuses it for a window that is not
    // viewable; success needs both steps.
    const auto focused = x11Owned(xcb_request_check(
        connection.handle(), xcb_set_input_focus_checked(connection.handle(), XCB_INPUT_FOCUS_PARENT, entry.window,
                                                        XCB_CURRENT_TIME)));
    return !raised && !focused;
}
