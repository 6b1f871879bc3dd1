#pragma once

// Private to the movie writer: the poster still of a recording.

#include "media/video_frame.h"

#include <QString>

namespace tamsel {

// The widest poster; narrower frames keep their size.
constexpr int posterMaxWidth = 1280;

// Writes `frame` to `path` as a JPEG (quality 85, full-range BT.601 YCbCr as JFIF expects),
// scaled down uniformly to at most 1280 pixels wide with area averaging, never enlarged; the
// file is replaced atomically, 0600, and synced to the disk. Lets go of `frame` as soon as it is
// scaled, before the encoding and the disk, so that its memory is free for the next picture.
// Answers false when scaling, encoding or writing fails. Any thread; blocks.
bool savePoster(VideoFrame frame, const QString& path);

} // namespace tamsel
