#pragma once

// The application's own X connection (Qt's) and atoms on it, for the panels' window-manager hints.
// GUI thread.

#include <QGuiApplication>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace tamsel::x11 {

// Qt's connection to the X server; null off X11 (Wayland, offscreen).
inline xcb_connection_t* connection() {
    if (auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr)
        return x11->connection();
    return nullptr;
}

// The atom `name` on `c` (made when missing); XCB_ATOM_NONE when the server does not answer.
inline xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return value;
}

// True when a compositing manager runs on the display (it owns the _NET_WM_CM_S0 selection): it
// blends translucent windows with what lies below. Without one, X shows a translucent window's
// pixels as they are.
inline bool compositing(xcb_connection_t* c) {
    const xcb_atom_t selection = atom(c, "_NET_WM_CM_S0");
    if (selection == XCB_ATOM_NONE)
        return false;
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
    const bool owned = owner && owner->owner != XCB_WINDOW_NONE;
    std::free(owner);
    return owned;
}

} // namespace tamsel::x11
