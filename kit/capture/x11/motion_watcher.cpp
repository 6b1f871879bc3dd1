/*
 * Reports pointer motion through a callback, at most about once per interval. Raw motion events
 * wake a socket notifier; the queue is read, the notifier goes off, a single-shot timer starts and
 * the callback runs. The timer's end reads the queue again: new motion is reported and starts
 * another rest, none turns the notifier back on.
 */
#include "capture/motion_watcher.h"

#include "capture/x11/xcb_p.h"

#include <QSocketNotifier>

#include <xcb/xinput.h>

namespace tamsel {

Result<std::unique_ptr<MotionWatcher>> MotionWatcher::start(std::chrono::milliseconds interval,
                                                            std::function<void()> onMoved) {
    auto connection = x11::Connection::open();
    if (!connection)
        return fail(connection.error());
    const auto opcode = x11::selectRawInput(**connection, XCB_INPUT_XI_EVENT_MASK_RAW_MOTION);
    if (!opcode)
        return fail(opcode.error());

    std::unique_ptr<MotionWatcher> w(new MotionWatcher);
    w->m_opcode = *opcode;
    w->m_onMoved = std::move(onMoved);
    xcb_connection_t* c = (*connection)->get();
    w->m_connection = std::move(*connection);
    w->m_notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(c), QSocketNotifier::Read);
    QObject::connect(w->m_notifier.get(), &QSocketNotifier::activated,
                     [watcher = w.get()] { watcher->readEvents(); });
    w->m_rest.setSingleShot(true);
    w->m_rest.setInterval(interval);
    QObject::connect(&w->m_rest, &QTimer::timeout, [watcher = w.get()] { watcher->readEvents(); });
    return w;
}

MotionWatcher::~MotionWatcher() = default;

bool MotionWatcher::drain() {
    bool moved = false;
    // Empties the queue even after a move is found, since leftovers would count as fresh motion
    // after the rest. The mask 0x7f drops the bit that marks events sent by another client.
    while (x11::Reply<xcb_generic_event_t> event{xcb_poll_for_event(m_connection->get())}) {
        if ((event->response_type & 0x7f) != XCB_GE_GENERIC)
            continue;
        const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(event.get());
        moved = moved || (ge->extension == m_opcode && ge->event_type == XCB_INPUT_RAW_MOTION);
    }
    return moved;
}

void MotionWatcher::readEvents() {
    if (m_connection->broken()) {
        m_notifier->setEnabled(false); // the server went away: no more moves to tell
        return;
    }
    if (!drain()) {
        // Still since the last report (or a wake without a move): wait for the next event.
        m_notifier->setEnabled(true);
        return;
    }
    // With an interval of 100 ms, motion at 0, 30 and 60 ms gives calls at 0 and at about 100 ms.
    m_notifier->setEnabled(false);
    m_rest.start(); // its end reads what came meanwhile
    m_onMoved();
}

} // namespace tamsel
