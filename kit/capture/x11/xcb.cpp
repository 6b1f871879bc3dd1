/*
 * Opens the X connection the capture works on and answers questions about windows, monitors and
 * input over it. Connection::open() has to succeed first, since it picks the screen and negotiates
 * the extension versions the other functions build on. Most questions are blocking round trips,
 * and a window may vanish between two of them, so a failed reply becomes an empty result instead
 * of an error. recordableWindows() combines the property, geometry and process lookups into the
 * list of windows on offer.
 */
#include "capture/x11/xcb_p.h"

#include <QFile>

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/render.h>
#include <xcb/res.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

namespace tamsel::x11 {

Error platformError(const QString& description) {
    return SystemError{SystemError::Domain::Platform, 0, description};
}

Result<std::unique_ptr<Connection>> Connection::open() {
    auto c = std::make_unique<Connection>();
    int screenNumber = 0;
    c->m_connection.reset(xcb_connect(nullptr, &screenNumber));
    // xcb_connect() returns an object even when it fails, so the error state has to be asked for;
    // the unique_ptr then disconnects that object too.
    if (xcb_connection_has_error(c->get()))
        return fail(platformError(QStringLiteral("Can't reach the X display \"%1\".")
                                      .arg(QString::fromLocal8Bit(qgetenv("DISPLAY")))));
    // With DISPLAY ":0.1" screenNumber is 1 and the iterator advances once. The screen data
    // belongs to the connection's setup, so m_screen is valid only as long as the connection.
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c->get()));
    for (int i = 0; i < screenNumber && it.rem; ++i)
        xcb_screen_next(&it);
    c->m_screen = it.data;

    xcb_connection_t* x = c->get();
    // Every extension must be asked for its version before its first request.
    auto composite = xcb_composite_query_version(x, 0, 4);
    auto damage = xcb_damage_query_version(x, 1, 1);
    auto xfixes = xcb_xfixes_query_version(x, 5, 0);
    auto render = xcb_render_query_version(x, 0, 11);
    auto randr = xcb_randr_query_version(x, 1, 5);
    auto shm = xcb_shm_query_version(x);
    // The version requests were all sent before this first wait, so the waits for their answers
    // overlap instead of adding up.
    Reply<xcb_composite_query_version_reply_t> compositeReply(
        xcb_composite_query_version_reply(x, composite, nullptr));
    Reply<xcb_damage_query_version_reply_t> damageReply(xcb_damage_query_version_reply(x, damage, nullptr));
    Reply<xcb_xfixes_query_version_reply_t> xfixesReply(xcb_xfixes_query_version_reply(x, xfixes, nullptr));
    Reply<xcb_render_query_version_reply_t> renderReply(xcb_render_query_version_reply(x, render, nullptr));
    Reply<xcb_randr_query_version_reply_t> randrReply(xcb_randr_query_version_reply(x, randr, nullptr));
    Reply<xcb_shm_query_version_reply_t> shmReply(xcb_shm_query_version_reply(x, shm, nullptr));
    QStringList missing;
    // Version 0.2 is the lowest accepted, the one that brought named window pixmaps: 0.1 is
    // refused, 0.4 and 1.0 pass.
    if (!compositeReply || (compositeReply->major_version == 0 && compositeReply->minor_version < 2))
        missing << QStringLiteral("Composite");
    if (!damageReply)
        missing << QStringLiteral("DAMAGE");
    if (!xfixesReply || xfixesReply->major_version < 2)
        missing << QStringLiteral("XFIXES");
    if (!renderReply)
        missing << QStringLiteral("RENDER");
    // The monitor requests used by monitors() came with RandR 1.5, so 1.4 is refused.
    if (!randrReply || (randrReply->major_version == 1 && randrReply->minor_version < 5))
        missing << QStringLiteral("RandR 1.5");
    if (!missing.isEmpty())
        return fail(platformError(
            QStringLiteral("The X server lacks what screen capture needs: %1.").arg(missing.join(", "))));
    c->m_hasShm = shmReply != nullptr;
    // The server assigns event codes when it starts, so they are read for each connection. xcb
    // owns the extension data; it must not be freed.
    c->m_damageEvent = xcb_get_extension_data(x, &xcb_damage_id)->first_event;
    c->m_xfixesEvent = xcb_get_extension_data(x, &xcb_xfixes_id)->first_event;
    c->m_randrEvent = xcb_get_extension_data(x, &xcb_randr_id)->first_event;
    return c;
}

// Costs a round trip for the first use of a name and a linear search afterwards. A failed lookup
// is cached as XCB_ATOM_NONE too, so it is not tried again on this connection.
xcb_atom_t Connection::atom(const char* name) {
    for (const auto& [n, a] : m_atoms)
        if (n == name)
            return a;
    Reply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(get(), xcb_intern_atom(get(), 0, uint16_t(strlen(name)), name), nullptr));
    const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    m_atoms.append({QByteArray(name), a});
    return a;
}

// The length limit counts 4-byte units: 1 << 16 of them are 262144 bytes, and a longer value is
// cut there. A property that exists with another type than `type` yields an empty array, not
// nullopt, so callers have to check for emptiness as well.
std::optional<QByteArray> property(Connection& c, xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c.get(), xcb_get_property(c.get(), 0, window, name, type, 0, 1 << 16), nullptr));
    if (!reply || reply->type == XCB_ATOM_NONE)
        return std::nullopt;
    const int length = xcb_get_property_value_length(reply.get());
    return QByteArray(static_cast<const char*>(xcb_get_property_value(reply.get())), length);
}

QList<quint32> property32(Connection& c, xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c.get(), xcb_get_property(c.get(), 0, window, name, type, 0, 1 << 16), nullptr));
    QList<quint32> items;
    if (!reply || reply->format != 32)
        return items;
    const auto* values = static_cast<const quint32*>(xcb_get_property_value(reply.get()));
    // The length is in bytes: three window ids give 12, hence 3 items. A property of another type
    // has length 0 and gives an empty list.
    const int count = xcb_get_property_value_length(reply.get()) / 4;
    for (int i = 0; i < count; ++i)
        items.append(values[i]);
    return items;
}

std::optional<QRect> frameOnRoot(Connection& c, xcb_window_t window) {
    // Both requests go out before either reply is awaited, which saves a round trip. The window
    // can be destroyed between them, so both replies must be there.
    auto geometryCookie = xcb_get_geometry(c.get(), window);
    auto translateCookie = xcb_translate_coordinates(c.get(), window, c.root(), 0, 0);
    Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c.get(), geometryCookie, nullptr));
    Reply<xcb_translate_coordinates_reply_t> origin(
        xcb_translate_coordinates_reply(c.get(), translateCookie, nullptr));
    if (!geometry || !origin)
        return std::nullopt;
    return QRect(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
}

// The server answers a destroyed window with an error, which leaves the reply null. A broken
// connection gives false as well.
bool exists(Connection& c, xcb_window_t window) {
    Reply<xcb_get_window_attributes_reply_t> reply(
        xcb_get_window_attributes_reply(c.get(), xcb_get_window_attributes(c.get(), window), nullptr));
    return reply != nullptr;
}

// The last argument of the request limits the answer to active monitors. An empty list can also
// mean that the request failed. Each monitor costs one more round trip for its name.
QList<CaptureDisplay> monitors(Connection& c) {
    QList<CaptureDisplay> displays;
    Reply<xcb_randr_get_monitors_reply_t> reply(
        xcb_randr_get_monitors_reply(c.get(), xcb_randr_get_monitors(c.get(), c.root(), 1), nullptr));
    if (!reply)
        return displays;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem;
         xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* m = it.data;
        CaptureDisplay d;
        // A monitor without an output (one set up by hand with xrandr --setmonitor) is named by
        // its name atom instead, which is unique among monitors as well.
        d.displayID =
            xcb_randr_monitor_info_outputs_length(m) > 0 ? xcb_randr_monitor_info_outputs(m)[0] : m->name;
        d.frame = QRect(m->x, m->y, m->width, m->height);
        d.primary = m->primary != 0;
        Reply<xcb_get_atom_name_reply_t> name(
            xcb_get_atom_name_reply(c.get(), xcb_get_atom_name(c.get(), m->name), nullptr));
        if (name)
            d.name = QString::fromUtf8(xcb_get_atom_name_name(name.get()),
                                       xcb_get_atom_name_name_length(name.get()));
        displays.append(d);
    }
    return displays;
}

namespace {

// A blank _NET_WM_NAME, or one of the wrong type, which property() returns as empty bytes, falls
// through to the older WM_NAME.
QString title(Connection& c, xcb_window_t window) {
    if (auto name = property(c, window, c.atom("_NET_WM_NAME"), c.atom("UTF8_STRING")))
        if (!name->trimmed().isEmpty())
            return QString::fromUtf8(*name);
    if (auto name = property(c, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY))
        return QString::fromLatin1(*name); // STRING is Latin-1; COMPOUND_TEXT reads close enough
    return {};
}

// Prefers the process ID the server itself knows for the client owning the window over
// _NET_WM_PID, which the client writes. Gives 0 when neither is available, and application() then
// skips its /proc lookup.
qint64 processID(Connection& c, xcb_window_t window) {
    xcb_res_client_id_spec_t wanted{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    Reply<xcb_res_query_client_ids_reply_t> reply(
        xcb_res_query_client_ids_reply(c.get(), xcb_res_query_client_ids(c.get(), 1, &wanted), nullptr));
    if (reply) {
        for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem;
             xcb_res_client_id_value_next(&it))
            if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
                xcb_res_client_id_value_value_length(it.data) >= 1)
                return *xcb_res_client_id_value_value(it.data);
    }
    const auto pid = property32(c, window, c.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL);
    return pid.isEmpty() ? 0 : pid.first();
}

QString application(Connection& c, xcb_window_t window, qint64 pid) {
    if (auto wmClass = property(c, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING)) {
        // Two NUL-terminated strings: instance, then class.
        const QList<QByteArray> parts = wmClass->split('\0');
        if (parts.size() >= 2 && !parts[1].isEmpty())
            return QString::fromLatin1(parts[1]);
        if (!parts.isEmpty() && !parts[0].isEmpty())
            return QString::fromLatin1(parts[0]);
    }
    if (pid > 0) {
        QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
        if (comm.open(QIODevice::ReadOnly))
            return QString::fromLocal8Bit(comm.readAll().trimmed());
    }
    return {};
}

// Normal application windows: no _NET_WM_WINDOW_TYPE, or NORMAL as the preferred type.
bool isNormal(Connection& c, xcb_window_t window) {
    // The list is in order of preference, so only its first entry counts. A failed read gives an
    // empty list too and passes as normal.
    const auto types = property32(c, window, c.atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM);
    return types.isEmpty() || types.first() == c.atom("_NET_WM_WINDOW_TYPE_NORMAL");
}

} // namespace

// Keeps the order of _NET_CLIENT_LIST, which the window manager maintains; without that property
// the result is empty. A window that vanishes during the loop fails one of the queries and is
// skipped.
QList<CaptureWindow> recordableWindows(Connection& c, const OwnClient& own) {
    QList<CaptureWindow> windows;
    const auto clients = property32(c, c.root(), c.atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
    for (const quint32 id : clients) {
        if (own.owns(id))
            continue;
        Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(c.get(), xcb_get_window_attributes(c.get(), id), nullptr));
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
            continue;
        const auto frame = frameOnRoot(c, id);
        // Both limits must be met: 200 by 150 is kept, 199 by 600 and 800 by 149 are dropped.
        if (!frame || frame->width() < 200 || frame->height() < 150)
            continue;
        if (!isNormal(c, id))
            continue;
        CaptureWindow w;
        w.windowID = id;
        w.frame = *frame;
        w.title = title(c, id);
        if (w.title.trimmed().isEmpty())
            continue;
        w.pid = processID(c, id);
        w.application = application(c, id, w.pid);
        windows.append(w);
    }
    return windows;
}

Result<uint8_t> selectRawInput(Connection& c, uint32_t mask) {
    xcb_connection_t* x = c.get();
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(x, &xcb_input_id);
    if (!extension || !extension->present)
        return fail(platformError(QStringLiteral("The X server has no XInput extension.")));
    // The client has to announce its XInput 2 version before it selects events.
    Reply<xcb_input_xi_query_version_reply_t> version(
        xcb_input_xi_query_version_reply(x, xcb_input_xi_query_version(x, 2, 0), nullptr));
    if (!version || version->major_version < 2)
        return fail(platformError(QStringLiteral("The X server has no XInput 2.")));
    // The request expects the mask words directly behind the header. The header is 4 bytes, so no
    // padding comes between; the 1 is the number of 32-bit mask words that follow.
    struct {
        xcb_input_event_mask_t head;
        uint32_t mask;
    } selection{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, mask};
    // The checked form waits for the server's verdict, so a refusal is reported here instead of
    // turning up later among the events.
    Reply<xcb_generic_error_t> refused(
        xcb_request_check(x, xcb_input_xi_select_events_checked(x, c.root(), 1, &selection.head)));
    if (refused)
        return fail(platformError(QStringLiteral("The X server refused to report input events.")));
    return extension->major_opcode;
}

} // namespace tamsel::x11
