#pragma once

// Small RAII helpers around xcb for the capture code. Private: only kit/capture includes this.

#include "capture/capture_source.h"
#include "media/error.h"

#include <QByteArray>
#include <QList>
#include <QRect>
#include <QString>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <optional>

namespace tamsel::x11 {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
// A reply, event or error from xcb, freed with free().
template <typename T> using Reply = std::unique_ptr<T, FreeDeleter>;

struct ConnectionDeleter {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

// One connection to the X server with its default screen. Closing it undoes everything it set up
// on the server (redirections, damage objects, shared-memory segments).
class Connection {
public:
    // Connects to $DISPLAY and checks for the extensions the capture needs.
    static Result<std::unique_ptr<Connection>> open();

    xcb_connection_t* get() const { return m_connection.get(); }
    xcb_screen_t* screen() const { return m_screen; }
    xcb_window_t root() const { return m_screen->root; }
    bool hasShm() const { return m_hasShm; }
    // First event codes of DAMAGE, XFIXES and RandR.
    uint8_t damageEvent() const { return m_damageEvent; }
    uint8_t xfixesEvent() const { return m_xfixesEvent; }
    uint8_t randrEvent() const { return m_randrEvent; }
    bool broken() const { return xcb_connection_has_error(get()) != 0; }

    // The atom of `name` (created if missing), cached.
    xcb_atom_t atom(const char* name);

private:
    std::unique_ptr<xcb_connection_t, ConnectionDeleter> m_connection;
    xcb_screen_t* m_screen = nullptr;
    bool m_hasShm = false;
    uint8_t m_damageEvent = 0;
    uint8_t m_xfixesEvent = 0;
    uint8_t m_randrEvent = 0;
    QList<QPair<QByteArray, xcb_atom_t>> m_atoms;
};

Error platformError(const QString& description);

// A window's property as raw bytes (format 8 or 32), or nothing when it is missing.
std::optional<QByteArray> property(Connection& c, xcb_window_t window, xcb_atom_t name, xcb_atom_t type);
// A property of 32-bit items (windows, atoms, cardinals).
QList<quint32> property32(Connection& c, xcb_window_t window, xcb_atom_t name, xcb_atom_t type);

// The window's frame on the root window (border included), or nothing when it is gone.
std::optional<QRect> frameOnRoot(Connection& c, xcb_window_t window);

// The RandR monitors, in the server's order.
QList<CaptureDisplay> monitors(Connection& c);

// The managed windows that can be recorded (see ScreenCapture::sources).
QList<CaptureWindow> recordableWindows(Connection& c, const OwnClient& own);

// True when the window exists on the server.
bool exists(Connection& c, xcb_window_t window);

// Asks for XInput 2's raw events of `mask` (XCB_INPUT_XI_EVENT_MASK_RAW_*) from every master
// device on the root window, which they reach whatever the pointer is over and whoever grabbed
// it. Answers XInput's opcode, which its generic events carry; fails when the server has no
// XInput 2 or refuses.
Result<uint8_t> selectRawInput(Connection& c, uint32_t mask);

} // namespace tamsel::x11
