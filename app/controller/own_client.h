#pragma once

// Which X windows are the application's own, so that a display recording can hide them.

#include "capture/capture_source.h"

namespace tamsel {

// The resource-id base and mask of the GUI's X connection: every window of ours carries them. No
// client (a mask of 0) when the GUI is not on X11. GUI thread, once the QGuiApplication exists.
OwnClient ownClient();

} // namespace tamsel
