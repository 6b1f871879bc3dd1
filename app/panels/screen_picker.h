#pragma once

// The first step of a display recording with several displays: a dimmed overlay on every screen,
// and the user clicks the one to record.

#include <QCoroTask>
#include <QSize>
#include <QString>

#include <optional>

class QScreen;

namespace tamsel::ScreenPicker {

// Covers every screen with an overlay and waits for the user: a click anywhere on one picks its
// display; "Cancel (Esc)" or Escape cancels. Answers the display's id (its RandR output id, 0 when
// it cannot be read) or none when cancelled, exactly once; the overlays are gone when it returns.
// With no screen at all it answers none at once. GUI thread; suspends without blocking.
QCoro::Task<std::optional<quint32>> pick();

// The display id of `screen`: the RandR output (or monitor) the capture knows by the same name,
// else by the same frame; 0 when none matches.
quint32 displayID(const QScreen* screen);

// "1280 × 720": the whole points of `size`.
QString sizeText(QSizeF size);

} // namespace tamsel::ScreenPicker
