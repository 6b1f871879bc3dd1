#pragma once

#include "camera/picture.h"

#include <array>

namespace tamsel {

// One camera frame as a camera delivers it: up to three planes in one of the layouts cameras
// and decoders use. The planes are borrowed: they must stay readable while toPicture() runs.
struct CameraFrame {
    enum class Layout {
        BGRA, // bytes B, G, R, A (or X)
        RGBA, // bytes R, G, B, A (or X)
        ARGB, // bytes A (or X), R, G, B
        ABGR, // bytes A (or X), B, G, R
        NV12, // Y plane, then interleaved U and V at half size
        NV21, // Y plane, then interleaved V and U
        I420, // Y, U, V planes, U and V at half size
        YV12, // Y, V, U planes
        YUYV, // packed 4:2:2: Y0 U Y1 V
        UYVY, // packed 4:2:2: U Y0 V Y1
    };
    enum class Matrix { bt601, bt709, bt2020 };

    Layout layout = Layout::BGRA;
    Matrix matrix = Matrix::bt601;
    bool fullRange = false; // YUV levels 0..255 rather than 16..235
    int width = 0;
    int height = 0;
    std::array<const uchar*, 3> planes{};
    std::array<int, 3> strides{};

    // The frame as a BGRA picture (converted with libyuv into new memory). YUV layouts give
    // opaque pictures; the 32-bit layouts keep their fourth byte as it was (cameras often leave
    // it undefined: CameraEffect never reads it). Null when a plane the layout needs is missing
    // or the size is out of range. Any thread.
    Picture toPicture() const;
    // The frame's centred square (all of it the effects use) as a BGRA picture: the same pixels
    // as that square of toPicture(), converted alone, so a 16:9 frame costs little more than
    // half. Null as for toPicture(). Any thread.
    Picture toSquarePicture() const;
};

} // namespace tamsel
