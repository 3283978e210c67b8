#pragma once
// A short connection to an X server through xcb, for the platform layers that
// ask the desktop one question at a time (NSP's window, the desktop's scale):
// each question opens its own, so no connection outlives a display that went
// away.

#include <QByteArray>
#include <QtGlobal>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <optional>

template <typename Reply>
using X11ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;

// Takes ownership of a reply that xcb allocated.
template <typename Reply>
X11ReplyPtr<Reply> x11Owned(Reply *reply)
{
    return X11ReplyPtr<Reply>(reply, &std::free);
}

class X11Connection {
public:
    // `displayName` empty: the display of $DISPLAY.
    explicit X11Connection(const QByteArray &displayName);
    ~X11Connection();
    X11Connection(const X11Connection &) = delete;
    X11Connection &operator=(const X11Connection &) = delete;

    // Connected, and the display's default screen has a root window.
    bool usable() const;

    xcb_connection_t *handle() const { return m_handle; }
    xcb_window_t root() const { return m_root; }

    // The atom of an existing name; XCB_ATOM_NONE when the server has none.
    xcb_atom_t atom(const char *name) const;
    // Asks for the first `maxBytes` of a property of any type.
    static constexpr quint32 kDefaultPropertyBytes = 16384;
    xcb_get_property_cookie_t askProperty(xcb_window_t window, xcb_atom_t property,
                                          quint32 maxBytes = kDefaultPropertyBytes) const;
    // The bytes of an asked property when it is set with `format` (8, 16 or
    // 32 bits per item); none when it is not set or has another format.
    std::optional<QByteArray> propertyBytes(xcb_get_property_cookie_t cookie, int format) const;

private:
    xcb_connection_t *m_handle = nullptr;
    xcb_window_t m_root = XCB_NONE;
};
