#pragma once

// A private X server for tests (Xvfb with Composite and DAMAGE, on a free display number) and a
// small X client that plays the other programs on it: it makes windows, publishes them as a
// window manager would, sets the wallpaper and the pointer, and reads the screen back.

#include <QList>
#include <QProcess>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdint>
#include <memory>
#include <vector>

struct xcb_connection_t;

namespace tamsel::test {

// The display (":N") an X server started with -displayfd 1 writes on its standard output once it
// takes connections; empty, with a warning naming `name`, when none comes within `ms` or the
// server ends first.
QString readDisplay(QProcess& server, const QString& name, int ms);

// The first keycode that types `keysym` on the X connection `c` (a Latin-1 character is its own
// keysym: 'd'); 0 when no key does.
uint8_t keycodeOf(xcb_connection_t* c, uint32_t keysym);

// Asks a window manager to put the top-level `window` at `frame` (WM_NORMAL_HINTS with the user's
// position and size), as a program that places its own windows does; `undecorated` also asks for
// no title bar or border (Motif hints), so that the window's content is exactly at `frame`. Call
// it before the window is mapped.
void placeAsAsked(xcb_connection_t* c, uint32_t window, const QRect& frame, bool undecorated = false);

class Xvfb {
public:
    Xvfb() = default;
    ~Xvfb();

    // True when the Xvfb program is installed.
    static bool available();
    // Starts the server with one screen of `size` (24-bit) and points $DISPLAY at it. False (with
    // a warning) when it does not come up within a few seconds.
    bool start(QSize size = QSize(1280, 720));
    // Kills the server, as a crash would.
    void kill();
    QString display() const { return m_display; }

private:
    QProcess m_process;
    QString m_display;
};

// A private Xorg with the dummy video driver: real RandR outputs (DUMMY0, DUMMY1, ...) side by
// side, 800 x 600 each at first, that xrandr can resize, move and switch off while it runs, as
// a user does with monitors.
class DummyXorg {
public:
    DummyXorg() = default;
    ~DummyXorg();

    // True when Xorg, its dummy driver and xrandr are installed.
    static bool available();
    // Starts the server with `monitors` outputs (at most 4) and points $DISPLAY at it. False (with
    // a warning) when it does not come up within a few seconds.
    bool start(int monitors);
    void kill();
    QString display() const { return m_display; }
    // Runs xrandr with `arguments` on this server; false (with a warning) when it fails.
    bool xrandr(const QStringList& arguments);

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QProcess m_process;
    QString m_display;
};

// How XClient::createWindow makes a window.
struct WindowOptions {
    QString title;                 // _NET_WM_NAME; none when empty
    QString wmName;                // WM_NAME (the old title); none when empty
    QByteArray wmClass;            // "instance\0Class\0"; none when empty
    QByteArray type;               // _NET_WM_WINDOW_TYPE_... atom name; none when empty
    bool overrideRedirect = false; // a menu or tooltip
    quint32 parent = 0;            // 0: the root
    bool map = true;
    quint32 id = 0; // 0: a new one
};

// One X client on $DISPLAY. Its colours are 0xRRGGBB; the screen is 24-bit TrueColor.
class XClient {
public:
    XClient();
    ~XClient();
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    bool connected() const;
    // The resource-id base and mask of this connection: every window it makes carries them.
    quint32 resourceBase() const;
    quint32 resourceMask() const;

    // An id for a window made later.
    quint32 newId();
    // A window filled with `colour`; its id.
    quint32 createWindow(const QRect& frame, quint32 colour, const WindowOptions& options = {});
    void setColour(quint32 window, quint32 colour); // repaints it
    // Draws a rectangle of `colour` into the window (window coordinates), as a program draws.
    void fill(quint32 window, const QRect& rect, quint32 colour);
    // True when the window is redirected through Composite (it has an off-screen picture).
    bool isRedirected(quint32 window);
    void move(quint32 window, const QRect& frame);
    void map(quint32 window);
    void unmap(quint32 window);
    void destroy(quint32 window);
    void raise(quint32 window);
    // Sets _NET_CLIENT_LIST on the root, as a window manager does.
    void setClientList(const QList<quint32>& windows);
    // A wallpaper of vertical stripes, set as the root's background and published in _XROOTPMAP_ID.
    void setStripedWallpaper(quint32 colourA, quint32 colourB, int stripe);
    // The root's pointer: an invisible one, or a `size`-pixel square of white with its hot spot
    // at the top left.
    void setInvisiblePointer();
    void setSquarePointer(int size);
    void warpPointer(QPoint to);
    // The screen as the server shows it, bytes B, G, R, X; stride width * 4.
    std::vector<uint8_t> grabScreen(const QRect& area);
    // Waits until the server has handled everything sent so far.
    void sync();

private:
    uint32_t atom(const char* name);
    xcb_connection_t* m_c = nullptr;
    uint32_t m_root = 0;
    uint32_t m_visual = 0;
    uint32_t m_wallpaper = 0;
};

} // namespace tamsel::test
