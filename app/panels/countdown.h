#pragma once

// The 3, 2, 1 before a display recording starts, in a small panel centred on the recorded screen.

#include <QCoroTask>

class QScreen;

namespace tamsel::Countdown {

// Shows 3, 2 and 1 for a second each (ten ticks of 0.1 s) in a panel centred on `on` (the primary
// screen when null). Answers true when the user cancelled and false when the recording is to
// start: the count ran out, or "Click to start now" was clicked; a click ends it within a tick.
// The panel is gone when it returns. GUI thread; suspends without blocking.
QCoro::Task<bool> run(QScreen* on);

} // namespace tamsel::Countdown
