#include "media/video_frame.h"

#include <libyuv/convert_from_argb.h>

#include <algorithm>
#include <atomic>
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
    std::vector<Buffer> spare;                            // guarded by lock
    std::vector<std::weak_ptr<VideoFrame::Storage>> kept; // guarded by lock: frames KeptFrames hold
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
            if (spare.size() < capacity) {
                spare.push_back({data, bytes});
                return;
            }
        }
        std::free(data);
    }

    // The memory of a frame of `bytes` that only keepers hold, which they lose; or null.
    uchar* takeKept(size_t bytes);
};

VideoFramePool::VideoFramePool(int spare)
    : m_shelf(std::make_shared<Shelf>()) {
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
    // How many of the holders are KeptFrames. A KeptFrame counts itself after it holds the
    // storage and before it lets go, so the count never exceeds the holders meanwhile.
    std::atomic<long> keepers{0};
    std::atomic<bool> taken{false}; // the pool took the memory for another frame (under its lock)

    ~Storage() {
        if (taken)
            return; // the memory is another frame's now
        if (const auto home = shelf.lock())
            home->give(data, bytes);
        else
            std::free(data);
    }
};

uchar* VideoFramePool::Shelf::takeKept(size_t wanted) {
    std::lock_guard guard(lock);
    uchar* found = nullptr;
    for (auto it = kept.begin(); it != kept.end();) {
        const auto storage = it->lock();
        if (!storage || storage->taken) {
            it = kept.erase(it);
            continue;
        }
        // No VideoFrame holds it, and none can be made meanwhile: KeptFrame::frame() takes the
        // same lock. (One here, the rest keepers.)
        if (!found && storage->bytes == wanted && storage.use_count() == storage->keepers.load() + 1) {
            storage->taken = true;
            found = storage->data;
            it = kept.erase(it);
            continue;
        }
        ++it;
    }
    return found;
}

KeptFrame::KeptFrame(const VideoFrame& frame)
    : m_storage(frame.m_storage) {
    if (!m_storage)
        return;
    if (++m_storage->keepers == 1)
        if (const auto home = m_storage->shelf.lock()) {
            std::lock_guard guard(home->lock);
            std::erase_if(home->kept, [](const auto& k) { return k.expired(); });
            home->kept.push_back(m_storage);
        }
}

KeptFrame::KeptFrame(const KeptFrame& other)
    : m_storage(other.m_storage) {
    if (m_storage)
        ++m_storage->keepers;
}

KeptFrame& KeptFrame::operator=(const KeptFrame& other) {
    if (this != &other) {
        KeptFrame copy(other);
        release();
        m_storage = std::move(copy.m_storage);
        copy.m_storage.reset(); // its count is ours now
    }
    return *this;
}

KeptFrame::~KeptFrame() {
    release();
}

void KeptFrame::release() {
    if (!m_storage)
        return;
    --m_storage->keepers;
    m_storage.reset();
}

VideoFrame KeptFrame::frame() const {
    VideoFrame frame;
    if (!m_storage)
        return frame;
    const auto home = m_storage->shelf.lock();
    if (!home) { // from no pool, or its pool is gone: nothing takes it any more
        if (!m_storage->taken)
            frame.m_storage = m_storage;
        return frame;
    }
    std::lock_guard guard(home->lock);
    if (!m_storage->taken)
        frame.m_storage = m_storage;
    return frame;
}

namespace {

constexpr int alignment = 64; // rows start on cache lines, as libyuv and x264 like them

} // namespace

VideoFrame VideoFrame::allocate(int width, int height, VideoFramePool* pool) {
    if (width < 2 || height < 2 || width % 2 || height % 2 || width > 16384 || height > 16384)
        return {};
    auto storage = std::make_shared<Storage>();
    storage->width = width;
    storage->height = height;
    storage->stride = (width + alignment - 1) / alignment * alignment;
    const size_t bytes = size_t(storage->stride) * size_t(height) * 3 / 2;
    storage->bytes = bytes;
    if (pool) {
        storage->data = pool->m_shelf->take(bytes);
        if (!storage->data)
            storage->data = pool->m_shelf->takeKept(bytes);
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
