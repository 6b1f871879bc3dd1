#pragma once

// Where the application's windows live. In a Wayland session they run on XWayland whenever it is
// there: an X11 window of ours can be placed where we want it, kept above others, left out of the
// task switcher and made transparent to the pointer, none of which a Wayland client can ask of
// every desktop (Debian 12's GNOME has no layer shell, and there is no Qt 6 library for one). The
// screen is still captured through the desktop portal. Only without XWayland do the windows run as
// native Wayland windows, and then what cannot work there is turned off (see the functions below).

#include <QString>

namespace tamsel {

enum class WindowSystem {
    x11,      // an X11 session
    xwayland, // X11 windows on a Wayland desktop
    wayland,  // native Wayland windows
};

// Chooses Qt's platform for the application before the QGuiApplication exists: "xcb" in a Wayland
// session with XWayland (DISPLAY set), unless QT_QPA_PLATFORM says otherwise. Main thread, once.
void chooseWindowSystem();

// The windowing of the running application (after the QGuiApplication exists). GUI thread.
WindowSystem windowSystem();
// True on a Wayland desktop, natively or through XWayland.
bool waylandDesktop();

// Whether the drawing overlay can work: it must cover the screen above other windows and let the
// pointer through, which only X11 windows can (on XWayland too). False natively on Wayland.
bool canDrawOnScreen();
// Whether the cursor spotlight can follow the pointer: only X11 knows where the pointer is outside
// our windows. False on any Wayland desktop.
bool canFollowPointer();

} // namespace tamsel
