#pragma once

// The pointer's image drawn into a captured picture, shared by the X11 grabber and the portal's
// PipeWire stream. Private to kit/capture.

#include <QPoint>
#include <QSize>

#include <cstdint>

namespace tamsel {

// Blends `cursor` (premultiplied pixels B, G, R, A as one uint32 each, rows packed, `size`) over
// `pixels` (B, G, R, X rows of `stride` bytes, `width` x `height`) with its top-left corner at
// `at`, clipped to the picture. Never fails. Any thread.
void blendCursor(uchar* pixels, int stride, int width, int height, const uint32_t* cursor, QSize size,
                 QPoint at);

} // namespace tamsel
