/*
 * Answers where the pointer is and which rectangle of the root window a source covers, over an X
 * connection of its own. A display's rectangle is cached and re-read after a layout event or a
 * change of display; a window's is asked for on each call. Without a working connection the
 * answers fall back to a null point and the source's own frame.
 */
#include "capture/pointer_reader.h"

#include "capture/x11/xcb_p.h"

#include <xcb/randr.h>

#include <cstdlib>

namespace tamsel {

PointerReader::PointerReader() {
    if (auto connection = x11::Connection::open())
        m_connection = std::move(*connection);
    if (!m_connection)
        return;
    // The events that tell of a new screen size or monitor layout, as the capture follows them.
    xcb_connection_t* c = m_connection->get();
    const uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, m_connection->root(), XCB_CW_EVENT_MASK, &events);
    xcb_randr_select_input(c, m_connection->root(),
                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    // Requests wait in xcb's output buffer, so without this the selection would reach the server
    // only with some later request.
    xcb_flush(c);
}

// Needs a non-null connection, which area() checks first. The queue is emptied, so a burst of
// events costs one re-read.
bool PointerReader::layoutChanged() {
    bool changed = false;
    // Only the events selected above come in; a window's own ConfigureNotify does not.
    while (auto* event = xcb_poll_for_event(m_connection->get())) {
        changed = true;
        std::free(event);
    }
    return changed || m_connection->broken();
}

PointerReader::~PointerReader() = default;

QPoint PointerReader::position() {
    if (!m_connection || m_connection->broken())
        return {};
    xcb_connection_t* c = m_connection->get();
    x11::Reply<xcb_query_pointer_reply_t> reply(
        xcb_query_pointer_reply(c, xcb_query_pointer(c, m_connection->root()), nullptr));
    if (!reply)
        return {};
    return QPoint(reply->root_x, reply->root_y);
}

QRect PointerReader::area(const CaptureSource& source) {
    if (!m_connection || m_connection->broken())
        return source.frame();
    if (auto display = source.display()) {
        if (layoutChanged() || !m_display || m_display->first != display->displayID) {
            // The source's own frame stands in when the monitor is not listed.
            m_display = qMakePair(display->displayID, source.frame());
            for (const auto& d : x11::monitors(*m_connection))
                if (d.displayID == display->displayID)
                    m_display->second = d.frame;
        }
        return m_display->second;
    }
    return x11::frameOnRoot(*m_connection, source.id()).value_or(source.frame());
}

} // namespace tamsel
