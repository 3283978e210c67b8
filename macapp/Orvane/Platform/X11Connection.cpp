/*
 * Wraps one xcb connection for simple questions about atoms and properties. The constructor
 * connects and looks for the default screen's root window; callers check usable() before they ask
 * anything. atom() waits for its answer, whereas a property takes two steps: askProperty() only
 * queues the request and propertyBytes() waits for the reply, so several can be under way at once.
 */
#include "Platform/X11Connection.h"

X11Connection::X11Connection(const QByteArray &displayName)
{
    int screenNumber = 0;
    m_handle = xcb_connect(displayName.isEmpty() ? nullptr : displayName.constData(), &screenNumber);
    if (xcb_connection_has_error(m_handle))
        return;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(m_handle));
    // The display name picks the screen: ":0.1" gives screenNumber 1, the second root. Without a
    // match m_root stays XCB_NONE and usable() is false.
    for (int i = 0; screens.rem > 0; ++i, xcb_screen_next(&screens)) {
        if (i == screenNumber)
            m_root = screens.data->root;
    }
}

X11Connection::~X11Connection()
{
    // xcb_connect always hands back a connection, even a failed one, and
    // each must be disconnected.
    xcb_disconnect(m_handle);
}

bool X11Connection::usable() const
{
    return !xcb_connection_has_error(m_handle) && m_root != XCB_NONE;
}

xcb_atom_t X11Connection::atom(const char *name) const
{
    // The 1 means "only if it exists", so asking never creates an atom on the server.
    const auto reply =
        x11Owned(xcb_intern_atom_reply(m_handle, xcb_intern_atom(m_handle, 1, qstrlen(name), name), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// Rounds up to whole units: 5 bytes give (5 + 3) / 4 = 2 units, so up to 8 bytes may come back.
xcb_get_property_cookie_t X11Connection::askProperty(xcb_window_t window, xcb_atom_t property,
                                                     quint32 maxBytes) const
{
    // The length counts 32-bit units.
    return xcb_get_property(m_handle, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, (maxBytes + 3) / 4);
}

std::optional<QByteArray> X11Connection::propertyBytes(xcb_get_property_cookie_t cookie, int format) const
{
    const auto reply = x11Owned(xcb_get_property_reply(m_handle, cookie, nullptr));
    if (!reply || reply->type == XCB_ATOM_NONE || reply->format != format)
        return std::nullopt;
    const auto *data = static_cast<const char *>(xcb_get_property_value(reply.get()));
    // Copies the bytes, since the reply that holds them is freed on return.
    return QByteArray(data, xcb_get_property_value_length(reply.get()));
}
