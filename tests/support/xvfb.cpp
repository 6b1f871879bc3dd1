/*
 * Launches real X servers as child processes and talks to them over a raw xcb connection. Starting
 * a server waits for the display number on its standard output and exports it as DISPLAY in this
 * process, which is how a client built afterwards, connecting with no display name, finds it. So a
 * server has to be up before a client is made. The client's drawing and window calls queue
 * requests and end in a round trip, so when they return the server has handled them, though
 * another program such as a window manager may not have reacted yet.
 */
#include "xvfb.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QtDebug>

#include <xcb/composite.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace tamsel::test {

// Collects output until a newline arrives, since the number may come in pieces. "99\n" becomes
// ":99".
QString readDisplay(QProcess& server, const QString& name, int ms) {
    QByteArray out;
    QDeadlineTimer deadline(ms);
    while (!out.contains('\n') && !deadline.hasExpired() && server.state() == QProcess::Running) {
        // Waits at least 1 ms: a negative timeout would make QProcess wait without limit.
        server.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())));
        out += server.readAllStandardOutput();
    }
    if (!out.contains('\n')) {
        // Only the last 2000 bytes of the server's errors are shown, where the reason for an early
        // exit is likeliest to be.
        qWarning() << name << "gave no display number:" << server.readAllStandardError().right(2000);
        return {};
    }
    return ":" + QString::fromLatin1(out.trimmed());
}

// Searches the whole mapping table, so a keysym found in a shifted column gives the same keycode
// as the unshifted one; the caller is not told which modifier it needs.
uint8_t keycodeOf(xcb_connection_t* c, uint32_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    // Both ends count: keycodes 8 to 255 make 248, which still fits the request's 8-bit count.
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto* reply = xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, uint8_t(count)), nullptr);
    if (!reply)
        return 0;
    xcb_keycode_t found = 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    // The table is flat, with keysyms_per_keycode entries for each key. With 7 per key and a
    // lowest keycode of 8, entry 30 belongs to keycode 8 + 30 / 7 = 12.
    for (int i = 0; i < count * reply->keysyms_per_keycode && !found; ++i)
        if (syms[i] == keysym)
            found = xcb_keycode_t(setup->min_keycode + i / reply->keysyms_per_keycode);
    std::free(reply);
    return found;
}

Xvfb::~Xvfb() {
    kill();
}

bool Xvfb::available() {
    return !QStandardPaths::findExecutable("Xvfb").isEmpty();
}

bool Xvfb::start(QSize size) {
    // -displayfd 1: the server picks a free display number and writes it on its standard output
    // once it accepts connections.
    m_process.setProgram(QStandardPaths::findExecutable("Xvfb"));
    m_process.setArguments({"-displayfd", "1", "-screen", "0",
                            QStringLiteral("%1x%2x24").arg(size.width()).arg(size.height()), "+extension",
                            "Composite", "+extension", "DAMAGE", "-nolisten", "tcp", "-noreset"});
    // Standard output must carry nothing but the display number, so the server's messages stay on
    // their own channel.
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.start();
    if (!m_process.waitForStarted(5000)) {
        qWarning() << "Xvfb did not start:" << m_process.errorString();
        return false;
    }
    m_display = readDisplay(m_process, QStringLiteral("Xvfb"), 10000);
    if (m_display.isEmpty()) {
        kill();
        return false;
    }
    // Changes the environment of the whole test process: clients and child processes started later
    // inherit it, and a second server started here takes it over.
    qputenv("DISPLAY", m_display.toLatin1());
    return true;
}

// Waits for the process to end, so the server is normally gone on return. Does nothing when it is
// not running; the display name and DISPLAY keep their old values.
void Xvfb::kill() {
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

DummyXorg::~DummyXorg() {
    kill();
}

// Checks the fixed paths because start() runs Xorg by that same path, not through PATH.
bool DummyXorg::available() {
    return QFileInfo::exists("/usr/lib/xorg/Xorg") &&
           QFileInfo::exists("/usr/lib/xorg/modules/drivers/dummy_drv.so") &&
           !QStandardPaths::findExecutable("xrandr").isEmpty();
}

bool DummyXorg::start(int monitors) {
    // A fresh folder for each start holds the configuration and the log. It is declared before the
    // process, so it is destroyed after it.
    m_dir = std::make_unique<QTemporaryDir>();
    QDir(m_dir->path()).mkdir("conf.d");
    // An empty configuration folder makes Xorg log an error; a comment is enough.
    QFile empty(m_dir->filePath("conf.d/none.conf"));
    if (!empty.open(QIODevice::WriteOnly) || empty.write("# nothing\n") < 0)
        return false;
    empty.close();
    QString config = QStringLiteral("Section \"Device\"\n  Identifier \"dummy\"\n  Driver \"dummy\"\n"
                                    "  VideoRam 131072\nEndSection\n");
    QString options;
    // Lays the outputs in a row: m0 at "0 0", m1 at "800 0", m2 at "1600 0". Each monitor-DUMMYn
    // option ties the output of that name to its Monitor section.
    for (int i = 0; i < monitors; ++i) {
        config += QStringLiteral("Section \"Monitor\"\n  Identifier \"m%1\"\n  Option \"Enable\" \"true\"\n"
                                 "  Option \"Position\" \"%2 0\"\n  Option \"PreferredMode\" \"800x600\"\n"
                                 "EndSection\n")
                      .arg(i)
                      .arg(i * 800);
        options += QStringLiteral("  Option \"monitor-DUMMY%1\" \"m%1\"\n").arg(i);
    }
    // The virtual screen bounds what xrandr can arrange later: four outputs of 800 take 3200 of
    // its 4096 pixels. At 4 bytes a pixel it needs 32 MiB, within the 128 MiB of VideoRam above.
    config += QStringLiteral("Section \"Screen\"\n  Identifier \"screen\"\n  Device \"dummy\"\n"
                             "  Monitor \"m0\"\n%1  SubSection \"Display\"\n    Depth 24\n"
                             "    Virtual 4096 2048\n  EndSubSection\nEndSection\n")
                  .arg(options);
    QFile file(m_dir->filePath("xorg.conf"));
    if (!file.open(QIODevice::WriteOnly) || file.write(config.toUtf8()) < 0)
        return false;
    // Closing flushes the text to disk before Xorg reads it.
    file.close();

    m_process.setProgram("/usr/lib/xorg/Xorg");
    m_process.setArguments({"-displayfd", "1", "-config", file.fileName(), "-configdir",
                            m_dir->filePath("conf.d"), "-logfile", m_dir->filePath("xorg.log"), "-noreset",
                            "-nolisten", "tcp"});
    m_process.start();
    if (!m_process.waitForStarted(5000)) {
        qWarning() << "Xorg did not start:" << m_process.errorString();
        return false;
    }
    m_display = readDisplay(m_process, QStringLiteral("Xorg"), 10000);
    if (m_display.isEmpty()) {
        kill();
        return false;
    }
    qputenv("DISPLAY", m_display.toLatin1());
    return true;
}

void DummyXorg::kill() {
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

bool DummyXorg::xrandr(const QStringList& arguments) {
    QProcess p;
    // Names the display explicitly, so the command reaches this server even if DISPLAY has since
    // been pointed elsewhere.
    p.start("xrandr", QStringList{"-display", m_display} + arguments);
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        qWarning() << "xrandr" << arguments << "failed:" << p.readAllStandardError();
        return false;
    }
    return true;
}

namespace {

// Owns a malloc'ed xcb reply or error and frees it at the end of the scope. Don't copy one: both
// copies would free the same pointer.
template <typename T> struct Freed {
    T* p;
    ~Freed() { std::free(p); }
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

} // namespace

XClient::XClient() {
    m_c = xcb_connect(nullptr, nullptr);
    // xcb_connect returns an object even on failure, so the error has to be asked for. The root
    // and visual then stay 0, and connected() tells the caller.
    if (xcb_connection_has_error(m_c))
        return;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data;
    m_root = screen->root;
    m_visual = screen->root_visual;
}

XClient::~XClient() {
    if (m_c)
        xcb_disconnect(m_c);
}

bool XClient::connected() const {
    return m_c && !xcb_connection_has_error(m_c);
}

// Needs a working connection, as does the mask. An id belongs to this client when id & ~mask
// equals the base: with base 0x400000 and mask 0x1fffff, 0x400003 does.
quint32 XClient::resourceBase() const {
    return xcb_get_setup(m_c)->resource_id_base;
}

quint32 XClient::resourceMask() const {
    return xcb_get_setup(m_c)->resource_id_mask;
}

// Creates the atom if the server doesn't know it yet, at the cost of a round trip; 0 means the
// request failed.
uint32_t XClient::atom(const char* name) {
    Freed<xcb_intern_atom_reply_t> reply{
        xcb_intern_atom_reply(m_c, xcb_intern_atom(m_c, 0, uint16_t(strlen(name)), name), nullptr)};
    return reply ? reply->atom : 0;
}

// Only queues the property changes. A caller using its own connection must flush it before they
// are sure to reach the server.
void placeAsAsked(xcb_connection_t* c, uint32_t window, const QRect& frame, bool undecorated) {
    // WM_SIZE_HINTS: flags, then x, y, width, height (USPosition 1, USSize 2), the rest unused.
    uint32_t hints[18] = {1 | 2, uint32_t(frame.x()), uint32_t(frame.y()), uint32_t(frame.width()),
                          uint32_t(frame.height())};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS,
                        32, 18, hints);
    if (!undecorated)
        return;
    // _MOTIF_WM_HINTS: flags (decorations given), functions, decorations (none), input mode, status.
    const uint32_t motif[5] = {2, 0, 0, 0, 0};
    static const char name[] = "_MOTIF_WM_HINTS";
    // sizeof counts the closing NUL, which is not part of an atom's name, hence the - 1.
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
    if (reply)
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, reply->atom, reply->atom, 32, 5, motif);
    std::free(reply);
}

quint32 XClient::createWindow(const QRect& frame, quint32 colour, const WindowOptions& options) {
    const uint32_t id = options.id ? options.id : xcb_generate_id(m_c);
    // X reads the values in ascending order of their mask bits, so the background pixel must come
    // before override-redirect.
    const uint32_t values[] = {colour, options.overrideRedirect ? 1u : 0u};
    xcb_create_window(m_c, XCB_COPY_FROM_PARENT, id, options.parent ? options.parent : m_root,
                      int16_t(frame.x()), int16_t(frame.y()), uint16_t(frame.width()),
                      uint16_t(frame.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, m_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    // A window manager places neither override-redirect windows nor children of other windows, so
    // the hints would mean nothing there.
    if (!options.overrideRedirect && !options.parent)
        placeAsAsked(m_c, id, frame);
    if (!options.title.isEmpty()) {
        const QByteArray title = options.title.toUtf8();
        xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, id, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                            uint32_t(title.size()), title.constData());
    }
    // The STRING type is Latin-1, so characters outside it are lost here, unlike in the UTF-8
    // title above.
    if (!options.wmName.isEmpty()) {
        const QByteArray name = options.wmName.toLatin1();
        xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                            uint32_t(name.size()), name.constData());
    }
    if (!options.wmClass.isEmpty())
        xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                            uint32_t(options.wmClass.size()), options.wmClass.constData());
    if (!options.type.isEmpty()) {
        const uint32_t type = atom(options.type.constData());
        xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, id, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1,
                            &type);
    }
    // Mapped last, so that a window manager finds the title, class, type and position already set
    // when it first sees the window.
    if (options.map)
        xcb_map_window(m_c, id);
    sync();
    return id;
}

quint32 XClient::newId() {
    return xcb_generate_id(m_c);
}

void XClient::setColour(quint32 window, quint32 colour) {
    xcb_change_window_attributes(m_c, window, XCB_CW_BACK_PIXEL, &colour);
    // A new background pixel alone repaints nothing. Clearing with width and height 0 covers the
    // window to its edges, and wipes what fill() drew.
    xcb_clear_area(m_c, 0, window, 0, 0, 0, 0);
    sync();
}

// Draws once and keeps no record: if the server has to repaint the area from the background, the
// rectangle is gone.
void XClient::fill(quint32 window, const QRect& rect, quint32 colour) {
    const uint32_t gc = xcb_generate_id(m_c);
    xcb_create_gc(m_c, gc, window, XCB_GC_FOREGROUND, &colour);
    const xcb_rectangle_t r{int16_t(rect.x()), int16_t(rect.y()), uint16_t(rect.width()),
                            uint16_t(rect.height())};
    xcb_poly_fill_rectangle(m_c, window, gc, 1, &r);
    xcb_free_gc(m_c, gc);
    sync();
}

// Asks for the window's pixmap and takes an error as no. An unmapped window also gives false, as
// the server names pixmaps for viewable windows only.
bool XClient::isRedirected(quint32 window) {
    // Only a redirected window has a picture of its own to name.
    Freed<xcb_composite_query_version_reply_t> version{
        xcb_composite_query_version_reply(m_c, xcb_composite_query_version(m_c, 0, 4), nullptr)};
    const uint32_t pixmap = xcb_generate_id(m_c);
    Freed<xcb_generic_error_t> error{
        xcb_request_check(m_c, xcb_composite_name_window_pixmap_checked(m_c, window, pixmap))};
    if (error)
        return false;
    // On success the name holds a reference to the picture; freeing it leaves the window's own
    // intact.
    xcb_free_pixmap(m_c, pixmap);
    sync();
    return true;
}

// For a managed window the request may go to the window manager, which can choose another frame
// after this returns.
void XClient::move(quint32 window, const QRect& frame) {
    const uint32_t values[] = {uint32_t(frame.x()), uint32_t(frame.y()), uint32_t(frame.width()),
                               uint32_t(frame.height())};
    xcb_configure_window(m_c, window,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                             XCB_CONFIG_WINDOW_HEIGHT,
                         values);
    sync();
}

void XClient::map(quint32 window) {
    xcb_map_window(m_c, window);
    sync();
}

void XClient::unmap(quint32 window) {
    xcb_unmap_window(m_c, window);
    sync();
}

void XClient::destroy(quint32 window) {
    xcb_destroy_window(m_c, window);
    sync();
}

void XClient::raise(quint32 window) {
    const uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(m_c, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    sync();
}

// Replaces the whole list; an empty one leaves the property present with no entries.
void XClient::setClientList(const QList<quint32>& windows) {
    xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, m_root, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 32,
                        uint32_t(windows.size()), windows.constData());
    sync();
}

// Needs a positive `stripe`, or the loop below would not advance.
void XClient::setStripedWallpaper(quint32 colourA, quint32 colourB, int stripe) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data;
    const uint16_t width = screen->width_in_pixels, height = screen->height_in_pixels;
    m_wallpaper = xcb_generate_id(m_c);
    xcb_create_pixmap(m_c, screen->root_depth, m_wallpaper, m_root, width, height);
    const uint32_t gc = xcb_generate_id(m_c);
    xcb_create_gc(m_c, gc, m_wallpaper, XCB_GC_FOREGROUND, &colourA);
    const xcb_rectangle_t all{0, 0, width, height};
    xcb_poly_fill_rectangle(m_c, m_wallpaper, gc, 1, &all);
    xcb_change_gc(m_c, gc, XCB_GC_FOREGROUND, &colourB);
    std::vector<xcb_rectangle_t> stripes;
    // Paints colourB over a field of colourA, starting at the left edge. With a stripe of 40, B
    // covers x 0 to 39, A 40 to 79, B 80 to 119.
    for (int x = 0; x < width; x += 2 * stripe)
        stripes.push_back({int16_t(x), 0, uint16_t(stripe), height});
    xcb_poly_fill_rectangle(m_c, m_wallpaper, gc, uint32_t(stripes.size()), stripes.data());
    xcb_free_gc(m_c, gc);
    // The pixmap is not freed, because the property set next names it for other programs. It lasts
    // until this client disconnects.
    xcb_change_window_attributes(m_c, m_root, XCB_CW_BACK_PIXMAP, &m_wallpaper);
    xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, m_root, atom("_XROOTPMAP_ID"), XCB_ATOM_PIXMAP, 32, 1,
                        &m_wallpaper);
    xcb_clear_area(m_c, 0, m_root, 0, 0, 0, 0);
    sync();
}

// One bitmap serves as both shape and mask, and its single 0 bit in the mask leaves no pixel to
// show.
void XClient::setInvisiblePointer() {
    const uint32_t pixmap = xcb_generate_id(m_c);
    xcb_create_pixmap(m_c, 1, pixmap, m_root, 1, 1);
    const uint32_t gc = xcb_generate_id(m_c);
    const uint32_t zero = 0;
    xcb_create_gc(m_c, gc, pixmap, XCB_GC_FOREGROUND, &zero);
    const xcb_rectangle_t one{0, 0, 1, 1};
    // A new pixmap's contents are undefined, so the bit has to be written.
    xcb_poly_fill_rectangle(m_c, pixmap, gc, 1, &one);
    const uint32_t cursor = xcb_generate_id(m_c);
    xcb_create_cursor(m_c, cursor, pixmap, pixmap, 0, 0, 0, 0, 0, 0, 0, 0);
    xcb_change_window_attributes(m_c, m_root, XCB_CW_CURSOR, &cursor);
    xcb_free_gc(m_c, gc);
    // The cursor no longer needs its pixmap once it is created.
    xcb_free_pixmap(m_c, pixmap);
    sync();
}

// All bits are 1, so the mask shows the full square in the foreground colour. With size 16 and the
// pointer at 100,50 it covers x 100 to 115 and y 50 to 65.
void XClient::setSquarePointer(int size) {
    const uint32_t pixmap = xcb_generate_id(m_c);
    xcb_create_pixmap(m_c, 1, pixmap, m_root, uint16_t(size), uint16_t(size));
    const uint32_t gc = xcb_generate_id(m_c);
    const uint32_t one = 1;
    xcb_create_gc(m_c, gc, pixmap, XCB_GC_FOREGROUND, &one);
    const xcb_rectangle_t all{0, 0, uint16_t(size), uint16_t(size)};
    xcb_poly_fill_rectangle(m_c, pixmap, gc, 1, &all);
    const uint32_t cursor = xcb_generate_id(m_c);
    xcb_create_cursor(m_c, cursor, pixmap, pixmap, 0xffff, 0xffff, 0xffff, 0, 0, 0, 0, 0);
    xcb_change_window_attributes(m_c, m_root, XCB_CW_CURSOR, &cursor);
    xcb_free_gc(m_c, gc);
    xcb_free_pixmap(m_c, pixmap);
    sync();
}

void XClient::warpPointer(QPoint to) {
    // With no source window the move is unconditional, and the root as destination makes the
    // coordinates absolute.
    xcb_warp_pointer(m_c, XCB_NONE, m_root, 0, 0, 0, 0, int16_t(to.x()), int16_t(to.y()));
    sync();
}

// The area must lie within the screen, or the server refuses and the result is empty. Windows are
// in the picture, the pointer is not. An area of 100 x 50 gives 20000 bytes.
std::vector<uint8_t> XClient::grabScreen(const QRect& area) {
    Freed<xcb_get_image_reply_t> reply{xcb_get_image_reply(
        m_c,
        xcb_get_image(m_c, XCB_IMAGE_FORMAT_Z_PIXMAP, m_root, int16_t(area.x()), int16_t(area.y()),
                      uint16_t(area.width()), uint16_t(area.height()), ~0u),
        nullptr)};
    if (!reply)
        return {};
    const uint8_t* data = xcb_get_image_data(reply.p);
    return std::vector<uint8_t>(data, data + xcb_get_image_data_length(reply.p));
}

// The server handles one client's requests in order, so the reply to this small query proves the
// earlier ones are done. It doesn't report whether they succeeded.
void XClient::sync() {
    free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr));
}

} // namespace tamsel::test
