/*
 * Hands out NV12 pictures that share reference-counted pixel memory and lets that memory be
 * recycled. allocate() takes a block from the pool's shelf or, failing that, from aligned_alloc,
 * and fromBGRA() fills such a block through libyuv. When the last holder of a Storage goes, its
 * destructor returns the block to the shelf, or frees it if the pool is gone. The shelf's mutex
 * guards the list of spare blocks, not the pixels.
 */
#include "media/video_frame.h"

#include <libyuv/convert_from_argb.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace tamsel {

struct VideoFramePool::Shelf {
    struct Buffer {
        uchar* data;
        size_t bytes;
    };
    std::mutex lock;
    std::vector<Buffer> spare; // guarded by lock
    size_t capacity = 0;

    ~Shelf() {
        for (const Buffer& b : spare)
            std::free(b.data);
    }

    // Unused memory of exactly `bytes`, or null.
    uchar* take(size_t bytes) {
        std::lock_guard guard(lock);
        for (auto it = spare.begin(); it != spare.end(); ++it)
            if (it->bytes == bytes) {
                uchar* data = it->data;
                spare.erase(it);
                return data;
            }
        return nullptr;
    }

    void give(uchar* data, size_t bytes) {
        {
            std::lock_guard guard(lock);
            // Checked under the same lock as the push, so threads that drop frames together cannot
            // overfill the shelf.
            if (spare.size() < capacity) {
                spare.push_back({data, bytes});
                return;
            }
        }
        // Reached when the shelf is full; the lock is released by now, so freeing holds up no
        // other thread.
        std::free(data);
    }
};

VideoFramePool::VideoFramePool(int spare)
    : m_shelf(std::make_shared<Shelf>()) {
    // A negative count becomes 0, and give() then frees every buffer it gets.
    m_shelf->capacity = size_t(std::max(spare, 0));
}

VideoFramePool::~VideoFramePool() = default;

struct VideoFrame::Storage {
    int width = 0;
    int height = 0;
    int stride = 0; // of both planes: the UV plane has width / 2 pairs
    uchar* data = nullptr;
    size_t bytes = 0;
    std::weak_ptr<VideoFramePool::Shelf> shelf; // where the memory goes back to, if still there

    ~Storage() {
        // The locked pointer keeps the shelf alive until give() returns, even if the pool is
        // destroyed on another thread meanwhile.
        if (const auto home = shelf.lock())
            home->give(data, bytes);
        else
            std::free(data);
    }
};

namespace {

constexpr int alignment = 64; // rows start on cache lines, as libyuv and x264 like them

} // namespace

VideoFrame VideoFrame::allocate(int width, int height, VideoFramePool* pool) {
    // Each U and V pair covers two by two pixels, hence the even sizes.
    if (width < 2 || height < 2 || width % 2 || height % 2 || width > 16384 || height > 16384)
        return {};
    auto storage = std::make_shared<Storage>();
    storage->width = width;
    storage->height = height;
    // Rounds up to a multiple of 64: a width of 1366 gives 1429 / 64 = 22, so 1408.
    storage->stride = (width + alignment - 1) / alignment * alignment;
    // Luma plus half as much for UV: 1408 * 768 * 3 / 2 = 1622016. The stride makes this a
    // multiple of 64, as aligned_alloc expects.
    const size_t bytes = size_t(storage->stride) * size_t(height) * 3 / 2;
    storage->bytes = bytes;
    if (pool) {
        storage->data = pool->m_shelf->take(bytes);
        storage->shelf = pool->m_shelf;
    }
    if (!storage->data)
        storage->data = static_cast<uchar*>(std::aligned_alloc(alignment, bytes));
    if (!storage->data)
        throw std::bad_alloc();
    VideoFrame frame;
    frame.m_storage = std::move(storage);
    return frame;
}

VideoFrame VideoFrame::fromBGRA(const uchar* pixels, qsizetype stride, int width, int height,
                                VideoFramePool* pool) {
    VideoFrame frame = allocate(width, height, pool);
    if (frame.isNull() || !pixels)
        return {};
    // libyuv names ARGB after the little-endian word, which is B, G, R, A in memory.
    libyuv::ARGBToNV12(pixels, int(stride), frame.y(), frame.yStride(), frame.uv(), frame.uvStride(), width,
                       height);
    return frame;
}

int VideoFrame::width() const {
    return m_storage ? m_storage->width : 0;
}

int VideoFrame::height() const {
    return m_storage ? m_storage->height : 0;
}

uchar* VideoFrame::y() {
    return m_storage ? m_storage->data : nullptr;
}

const uchar* VideoFrame::y() const {
    return m_storage ? m_storage->data : nullptr;
}

int VideoFrame::yStride() const {
    return m_storage ? m_storage->stride : 0;
}

uchar* VideoFrame::uv() {
    return m_storage ? m_storage->data + size_t(m_storage->stride) * size_t(m_storage->height) : nullptr;
}

const uchar* VideoFrame::uv() const {
    return m_storage ? m_storage->data + size_t(m_storage->stride) * size_t(m_storage->height) : nullptr;
}

int VideoFrame::uvStride() const {
    return yStride();
}

} // namespace tamsel
