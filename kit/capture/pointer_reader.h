#pragma once

#include "capture/capture_source.h"

#include <QPoint>
#include <QRect>

#include <memory>

namespace tamsel {

namespace x11 {
class Connection;
}

// Where the pointer is and where a source sits now, read over an X connection of its own that
// stays open, so the recorder's tick costs a round trip or two and no new connection. One thread
// at a time (the recorder's).
class PointerReader {
public:
    // Connects to $DISPLAY; without a display every read answers its fallback.
    PointerReader();
    ~PointerReader();
    PointerReader(const PointerReader&) = delete;
    PointerReader& operator=(const PointerReader&) = delete;

    // The pointer in root-window coordinates (xcb_query_pointer on the root); (0, 0) when it
    // cannot be read. Blocks for one round trip.
    QPoint position();
    // The source's rectangle on the root now, as ScreenCapture::area answers it, on this
    // connection. Never fails: the listed frame when it cannot be asked.
    QRect area(const CaptureSource& source);

private:
    std::unique_ptr<x11::Connection> m_connection;
};

} // namespace tamsel
