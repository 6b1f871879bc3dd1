// The controller's side of the recording tools (control bar, drawing overlay, pen) and of the
// speaker notes.

#include "app_delegate.h"

namespace tamsel {

void AppDelegate::setUpTools() {}

std::optional<quint32> AppDelegate::toolsBegin(QScreen* on, bool canDraw, bool hasCamera) {
    Q_UNUSED(on);
    Q_UNUSED(canDraw);
    Q_UNUSED(hasCamera);
    return std::nullopt;
}

void AppDelegate::toolsEnd() {}

void AppDelegate::toolsSetPen(bool on) {
    Q_UNUSED(on);
}

void AppDelegate::toolsSetElapsed(int seconds) {
    Q_UNUSED(seconds);
}

void AppDelegate::toolsSetPaused(bool paused) {
    Q_UNUSED(paused);
}

void AppDelegate::toggleNotes() {}

} // namespace tamsel
