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

} // namespace tamsel::x11
