#pragma once

// ScreenCapture's answers on the portal backend. Private to kit/capture.

#include "capture/capture_source.h"
#include "media/error.h"

#include <QCoroTask>
#include <QString>

namespace tamsel::portal {

// The ids of what the portal can record: the user (or the desktop) chooses the actual monitor
// or window in the portal's own dialog when the recording starts.
constexpr quint32 chosenDisplayID = 1;
constexpr quint32 chosenWindowID = 1;

// A display (and a window, when the portal offers windows) to be chosen in the portal's dialog.
// Blocks for a round trip or two; any thread. Fails when the portal is missing.
Result<CaptureSources> sources();

// Starts a cast of the kind of `source` (asking the user unless a stored restore token is still
// valid; a refused token falls back to asking), stores the portal's new restore token, opens the
// cast's PipeWire stream and answers the filter: its source is what the portal chose, with the
// size of the pictures PipeWire agreed on (the portal's when PipeWire does not say in time), and
// its cast is the open stream. The portal's dialog belongs to `parentWindow` ("x11:…") when one is
// given. Suspends; the caller's thread.
QCoro::Task<Result<CaptureFilter>> filter(CaptureSource source, QString parentWindow = {});

// The restore token kept for this desktop (XDG_CURRENT_DESKTOP) with the preferences; empty when
// none. Any thread.
QString savedRestoreToken();
void saveRestoreToken(const QString& token);

} // namespace tamsel::portal
