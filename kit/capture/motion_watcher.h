#pragma once

#include "media/error.h"

#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace tamsel {

namespace x11 {
class Connection;
}

// Where the pointer goes, anywhere on the screen and over any application, told as it moves:
// XInput 2 raw motion events on the root window, read on the event loop of the thread that made
// the watcher (an X connection of its own watched by a socket notifier). A still pointer costs no
// wake-up. Moves are told at most once per `interval`: after a report the socket is left unwatched
// until the interval has passed, so a fast mouse wakes the thread no more often than that, and the
// last position is always told. A pointer that a program warps (XWarpPointer) makes no raw motion
// and is not told. Not thread-safe.
class MotionWatcher {
public:
    // Starts watching; `onMoved` runs on this thread after the pointer moved (where to, the caller
    // asks: QCursor::pos knows the screens' scaling) and must not destroy the watcher. Fails when
    // the display cannot be reached or has no XInput 2.
    static Result<std::unique_ptr<MotionWatcher>> start(std::chrono::milliseconds interval,
                                                        std::function<void()> onMoved);
    ~MotionWatcher();
    MotionWatcher(const MotionWatcher&) = delete;
    MotionWatcher& operator=(const MotionWatcher&) = delete;

private:
    MotionWatcher() = default;
    // Reads what the server sent; true when the pointer moved.
    bool drain();
    void readEvents();

    std::unique_ptr<x11::Connection> m_connection;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QTimer m_rest; // the interval after a report, with the socket unwatched
    std::function<void()> m_onMoved;
    quint8 m_opcode = 0;
};

} // namespace tamsel
