#pragma once

// The sway compositor's command socket ($SWAYSOCK, i3's IPC): sway centres every floating window
// it maps, XWayland's included, whatever place the window asks for, and keeps no window on every
// workspace unless told. Our managed windows (the speaker notes) ask it there. Nothing elsewhere.

#include <QPoint>
#include <QString>

namespace tamsel::sway {

// True in a sway session: $SWAYSOCK names sway's socket.
bool running();

// Runs `command` in sway's command language and answers whether sway did all of it; false when
// sway is not there or did not answer within half a second. Blocks that long at most; GUI thread.
bool command(const QString& command);

// Moves this process's floating window whose title starts with `titlePrefix` (a plain prefix of
// our own, no quotes) to `at` on the layout and puts it on every workspace, once sway has mapped
// it: asked again every 100 ms for a second until sway finds it. Nothing when sway is not
// running. GUI thread.
// With Frame::none, sway draws no border or title around it (a panel draws its own look).
enum class Frame { normal, none };
void place(const QString& titlePrefix, QPoint at, Frame frame = Frame::normal);

} // namespace tamsel::sway
