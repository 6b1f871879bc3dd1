#pragma once

// SIGTERM and SIGINT (the session ending, kill, Ctrl+C in a terminal) reach the event loop through
// a pipe: the handler only writes a byte, and a notifier on the other end calls back in the loop.
// The tray application and `tamsel record` both end this way.

#include <QSocketNotifier>

#include <functional>
#include <memory>

namespace tamsel {

// Catches SIGTERM and SIGINT from now on for the whole process, and calls `received` in this
// thread's event loop for each batch of them while the answered notifier lives (signals in
// between are caught and dropped). Null when the pipe or the handlers cannot be set up. Main thread.
std::unique_ptr<QSocketNotifier> catchQuitSignals(std::function<void()> received);

} // namespace tamsel
