#pragma once

#include <QtGlobal>

#include <memory>

namespace tamsel {

class VideoFramePool;

// One screen picture in NV12: a full-size luma plane and a half-size plane of interleaved U and V,
// video range, BT.601 colours (what libyuv's conversion from the grabbed pixels makes). Copies
// share the pixels; once a frame has been handed to the movie writer they must not change. A
// null frame has no pixels. Safe to pass between threads.
class VideoFrame {
public:
    VideoFrame() = default;

    // A frame with uninitialised pixels, taken from `pool` when given; null when the size is not
    // even and positive.
    static VideoFrame allocate(int width, int height, VideoFramePool* pool = nullptr);
    // Converts a 32-bit picture with the bytes B, G, R, A (or X) in memory, as X11 grabs give,
    // with libyuv (BT.601, video range), into pixels from `pool` when given. Null when the size
    // is not even and positive.
    static VideoFrame fromBGRA(const uchar* pixels, qsizetype stride, int width, int height,
                               VideoFramePool* pool = nullptr);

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

// Pixel memory for a stream of frames: a frame's memory comes back here once its last copy (and
// every holder of pixels()) is gone, and the next frame of the same size reuses it. A capture
// then writes each picture into memory that is mapped already instead of faulting in a few
// megabytes of fresh pages for every frame. Frames may outlive the pool (their memory is then
// freed). Thread-safe: frames are made on one thread and dropped on others.
class VideoFramePool {
public:
    // Keeps at most `spare` unused buffers (by default about as many frames as wait for the
    // writer and the encoder when they fall behind for a moment); more are freed.
    explicit VideoFramePool(int spare = 8);
    ~VideoFramePool();
    VideoFramePool(const VideoFramePool&) = delete;
    VideoFramePool& operator=(const VideoFramePool&) = delete;

private:
    friend class VideoFrame;
    struct Shelf;
    std::shared_ptr<Shelf> m_shelf;
};

} // namespace tamsel
