#pragma once

#include "capture/capture_source.h"
#include "media/error.h"

#include <QCoroTask>
#include <QSize>

namespace tamsel::ScreenCapture {

// Every connection these functions open goes to the X display named by $DISPLAY; without one
// (or without the Composite, DAMAGE, XFIXES, RandR and Render extensions) they fail with a
// platform error that says so.

// Lists the RandR monitors and the managed windows (_NET_CLIENT_LIST) that can be recorded: normal
// windows that are viewable, at least 200 x 150, titled and not made by `own`. Blocks for a few
// round trips to the X server; any thread. Fails when the display cannot be reached.
Result<CaptureSources> sources(const OwnClient& own);

// The filter for recording `source`. A window needs no look-up and is ready at once. A display
// waits, up to 5 x 100 ms, for every window of `including` to exist, then keeps those that do
// as the windows of `own` that stay visible. On the portal backend the desktop's dialog belongs to
// `parentWindow` ("x11:…") when one is given. Suspends without blocking; the caller's thread.
// Fails when the display cannot be reached.
QCoro::Task<Result<CaptureFilter>> filter(CaptureSource source, QList<quint32> including, OwnClient own,
                                          QString parentWindow = {});

// The source's rectangle on the root window now, in pixels: a display's monitor, a window's frame
// (its listed frame when it cannot be asked). Any thread; never fails.
QRect area(const CaptureSource& source);

// The size of the recorded picture for content of `width` x `height` pixels: shrunk, never
// enlarged, to fit 1920 x 1080, each side rounded to an even number of at least 2.
QSize outputSize(double width, double height);

} // namespace tamsel::ScreenCapture
