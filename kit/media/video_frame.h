#pragma once

#include <QtGlobal>

#include <memory>

namespace tamsel {

// One screen picture in NV12: a full-size luma plane and a half-size plane of interleaved U and V,
// video range, BT.601 colours (what libyuv's conversion from the grabbed pixels makes). Copies
// share the pixels; once a frame has been handed to the movie writer they must not change. A
// null frame has no pixels. Safe to pass between threads.
class VideoFrame {
public:
    VideoFrame() = default;

    // A frame with uninitialised pixels; null when the size is not even and positive.
    static VideoFrame allocate(int width, int height);
    // Converts a 32-bit picture with the bytes B, G, R, A (or X) in memory, as X11 grabs give,
    // with libyuv (BT.601, video range). Null when the size is not even and positive.
    static VideoFrame fromBGRA(const uchar* pixels, qsizetype stride, int width, int height);

    bool isNull() const { return !m_storage; }
    int width() const;
    int height() const;
    uchar* y();
    const uchar* y() const;
    int yStride() const;
    uchar* uv();
    const uchar* uv() const;
    int uvStride() const;
    // Keeps the pixels alive for as long as the holder lives (for an encoder's reference).
    std::shared_ptr<const void> pixels() const { return m_storage; }

private:
    struct Storage;
    std::shared_ptr<Storage> m_storage;
};

} // namespace tamsel
