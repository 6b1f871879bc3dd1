#include "capture/pointer_reader.h"

#include "capture/x11/xcb_p.h"

namespace tamsel {

PointerReader::PointerReader() {
    if (auto connection = x11::Connection::open())
        m_connection = std::move(*connection);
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
        for (const auto& d : x11::monitors(*m_connection))
            if (d.displayID == display->displayID)
                return d.frame;
        return source.frame();
    }
    return x11::frameOnRoot(*m_connection, source.id()).value_or(source.frame());
}

} // namespace tamsel
