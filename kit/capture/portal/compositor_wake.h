#pragma once

// A change on a wlroots desktop's screen that leaves its picture as it was. Private to
// kit/capture/portal.

#include <memory>

namespace tamsel::portal {

// Wakes the screen copy of a wlroots compositor. Its portal backend keeps one screen-copy
// connection for every cast, and the compositor keeps the screen's damage per connection: a new
// cast of a screen unchanged since the last cast's picture gets no picture until something
// changes on screen. This client of $WAYLAND_DISPLAY maps a 1 x 1 fully transparent overlay
// surface that takes no input on every output, commits its damage twice and takes it away on
// finish() or after a few seconds: a change on screen that changes no pixel. On a compositor
// without the wlroots layer shell and screen copy, or without a Wayland display, it does nothing.
// Runs on a thread of its own.
class CompositorWake {
public:
    // Starts the client's thread. Never fails: what cannot be done is left undone.
    static std::unique_ptr<CompositorWake> start();
    // Takes the surfaces away and waits for the thread (a moment at most).
    ~CompositorWake();
    CompositorWake(const CompositorWake&) = delete;
    CompositorWake& operator=(const CompositorWake&) = delete;

    // The picture came: the surfaces go now. Any thread; never blocks.
    void finish();

    struct State; // defined in the source file

private:
    CompositorWake();
    std::unique_ptr<State> m_state;
};

} // namespace tamsel::portal
