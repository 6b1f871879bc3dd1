#pragma once

#include "capture/capture_source.h"

#include <QPair>
#include <QPoint>
#include <QRect>

#include <memory>
#include <optional>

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
    // connection. Never fails: the listed frame when it cannot be asked. A display's is asked
    // again only after the screen's size or monitors changed (a window's every time).
    QRect area(const CaptureSource& source);

private:
    // True when the screen's size or monitors changed since the last call (or it cannot tell).
    bool layoutChanged();

    std::unique_ptr<x11::Connection> m_connection;
    std::optional<QPair<quint32, QRect>> m_display; // the last display asked for, and its frame
};

} // namespace tamsel
