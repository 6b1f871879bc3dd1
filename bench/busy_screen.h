#pragma once

// The benchmarks' busy screen: NV12 frames of a screen in motion, made once and cycled.

#include "media/video_frame.h"

// Frame `index` of `distinct` frames of a screen in motion: a luma gradient that drifts, lines of
// "text" that scroll, a bar that moves across, and colour that changes with it.
inline tamsel::VideoFrame busyScreen(int width, int height, int index, int distinct) {
    tamsel::VideoFrame frame = tamsel::VideoFrame::allocate(width, height);
    const int bar = index * width / distinct;
    for (int y = 0; y < height; ++y) {
        uchar* row = frame.y() + qsizetype(y) * frame.yStride();
        for (int x = 0; x < width; ++x) {
            int v = 16 + ((x + y + index * 7) & 0xff) * 219 / 255;
            if ((y / 12) % 3 == 0 && ((x + index * 5) / 6) % 9 < 6)
                v = 30;
            if (x >= bar && x < bar + 160)
                v = 200;
            row[x] = uchar(v);
        }
    }
    for (int y = 0; y < height / 2; ++y) {
        uchar* row = frame.uv() + qsizetype(y) * frame.uvStride();
        for (int x = 0; x < width / 2; ++x) {
            row[2 * x] = uchar(128 + ((x + index * 3) & 63) - 32);
            row[2 * x + 1] = uchar(128 + ((y - index * 2) & 63) - 32);
        }
    }
    return frame;
}
