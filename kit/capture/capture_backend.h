#pragma once

#include <QString>

namespace tamsel {

// How the screen is captured in this session: through the X server, or through the desktop
// portal's ScreenCast interface and PipeWire (Wayland sessions, where X11 capture sees nothing).
enum class CaptureBackend { x11, portal };

// The backend of this session: TAMSEL_CAPTURE_BACKEND ("x11" or "portal") when set; else the
// portal when XDG_SESSION_TYPE is "wayland" or WAYLAND_DISPLAY is set; else X11. Any thread.
CaptureBackend captureBackend();

// "x11" or "portal", as the environment variable and `tamsel sources --json` name them.
QString captureBackendName(CaptureBackend backend);

} // namespace tamsel
