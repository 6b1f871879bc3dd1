#include "capture/portal/pipewire_stream.h"

#include "capture/cursor_image.h"
#include "capture/portal/compositor_wake.h"
#include "capture/portal/portal_session.h"
#include "media/serial_executor.h"

#include <QCoroTimer>
#include <QLoggingCategory>
#include <QRect>
#include <QTimer>

#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/utils/result.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

Q_LOGGING_CATEGORY(lcPipeWire, "tamsel.capture.pipewire", QtWarningMsg)

namespace tamsel::portal {

namespace {

constexpr qint64 frameInterval = 1'000'000'000 / 30; // at most 30 frames a second
constexpr qint64 retryInterval = 5'000'000;          // the writer queue was full: try again soon
// A producer paced at 30 a second delivers with some jitter: a frame up to this much ahead of its
// turn goes out at once, stamped on its turn, rather than wait and be replaced by the next one.
constexpr qint64 earlyAllowance = frameInterval / 2;
constexpr int queueDepth = 6; // frames waiting on the writer queue at most
// A producer sends its first picture right after the format. When none came this long after it,
// the screen is taken to be still (see CompositorWake) and the compositor is woken.
constexpr qint64 wakeAfter = 300'000'000;

// The room a buffer's cursor metadata takes with an image of `width` x `height` 32-bit pixels.
constexpr int cursorMetaSize(int width, int height) {
    return int(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap)) + width * height * 4;
}
// Cursor images larger than this on a side are not drawn (desktops send 64 to 384).
constexpr int largestCursor = 1024;

qint64 monotonicNow() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return qint64(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

Error platformError(const QString& description) {
    return SystemError{SystemError::Domain::Platform, 0, description};
}

void initialisePipeWire() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// The picture at the output size, bytes B, G, R, X: as it is when the sizes match, else scaled
// to fit and centred on black.
VideoFrame toFrame(const uchar* pixels, int stride, int width, int height, QSize out,
                   std::vector<uchar>& buffer, VideoFramePool& pool) {
    if (width == out.width() && height == out.height())
        return VideoFrame::fromBGRA(pixels, stride, width, height, &pool);
    const double scale = std::min(double(out.width()) / width, double(out.height()) / height);
    const int fitWidth = std::clamp(int(width * scale + 0.5), 1, out.width());
    const int fitHeight = std::clamp(int(height * scale + 0.5), 1, out.height());
    const int outStride = out.width() * 4;
    buffer.resize(size_t(outStride) * out.height());
    if (fitWidth != out.width() || fitHeight != out.height()) {
        uint32_t* fill = reinterpret_cast<uint32_t*>(buffer.data());
        std::fill(fill, fill + size_t(out.width()) * out.height(), 0xff000000u);
    }
    uchar* target = buffer.data() + size_t((out.height() - fitHeight) / 2) * outStride +
                    size_t((out.width() - fitWidth) / 2) * 4;
    libyuv::ARGBScale(pixels, stride, width, height, target, outStride, fitWidth, fitHeight,
                      libyuv::kFilterBox);
    return VideoFrame::fromBGRA(buffer.data(), outStride, out.width(), out.height(), &pool);
}

// Where the bytes of a cursor image's pixel formats keep each channel: indices of blue, green,
// red and alpha in a pixel (alpha -1: opaque).
struct ChannelOrder {
    int b, g, r, a;
};

std::optional<ChannelOrder> channelOrder(uint32_t format) {
    switch (format) {
    case SPA_VIDEO_FORMAT_BGRA:
        return ChannelOrder{0, 1, 2, 3};
    case SPA_VIDEO_FORMAT_BGRx:
        return ChannelOrder{0, 1, 2, -1};
    case SPA_VIDEO_FORMAT_RGBA:
        return ChannelOrder{2, 1, 0, 3};
    case SPA_VIDEO_FORMAT_RGBx:
        return ChannelOrder{2, 1, 0, -1};
    case SPA_VIDEO_FORMAT_ARGB:
        return ChannelOrder{3, 2, 1, 0};
    case SPA_VIDEO_FORMAT_xRGB:
        return ChannelOrder{3, 2, 1, -1};
    case SPA_VIDEO_FORMAT_ABGR:
        return ChannelOrder{1, 2, 3, 0};
    case SPA_VIDEO_FORMAT_xBGR:
        return ChannelOrder{1, 2, 3, -1};
    default:
        return std::nullopt;
    }
}

} // namespace

// What the jobs on the writer queue share with the stream; never the session or PipeWire.
struct Gate {
    PipeWireStream::VideoHandler handler;
    std::atomic<bool> delivering{true}; // cleared by a stop() on the writer queue itself
    std::atomic<int> queued{0};
};

struct PipeWireStream::State {
    std::shared_ptr<Session> session; // none for a producer that is no portal's cast
    int fd = -1;                      // the PipeWire connection: the session's, or ours (ownsFd)
    bool ownsFd = false;
    quint32 node = 0;
    bool cursorMeta = false; // the cast carries the cursor as metadata: we draw it

    ~State() {
        if (ownsFd && fd >= 0)
            ::close(fd);
    }

    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_registry* registry = nullptr;
    pw_stream* stream = nullptr;
    spa_source* timer = nullptr;
    spa_source* wakeTimer = nullptr;
    spa_hook coreListener{};
    spa_hook registryListener{};
    spa_hook streamListener{};

    // Set by start() under the loop's lock; the loop thread's once it runs with them.
    SerialExecutor* queue = nullptr;
    std::shared_ptr<Gate> gate;
    std::function<void()> onStopped;
    QSize outputSize;
    bool started = false;
    qint64 startedAt = 0; // when start() ran: the first frame's stamp

    // The loop thread's alone while it runs.
    spa_video_info_raw format{};
    bool haveFormat = false;
    // The newest picture, B G R X at its own size: before start(), and all along when we draw
    // the cursor (a cursor that moves makes a new frame of it).
    std::vector<uchar> held;
    int heldWidth = 0;
    int heldHeight = 0;
    // The cursor as its metadata last said: whether one is shown (a valid id), where its hotspot
    // is in the picture and its last image, premultiplied B G R A (empty: nothing to draw).
    bool cursorShown = false;
    QPoint cursorPosition;
    QPoint cursorHotspot;
    std::vector<uint32_t> cursorImage;
    QSize cursorSize;
    bool dirty = false;          // metadata: the held picture or the cursor changed since the last frame
    std::vector<uint32_t> under; // what the cursor covers in `held` while a frame is made
    std::vector<pw_buffer*> dequeued;
    VideoFrame pending; // the newest frame not yet handed over
    qint64 pendingStamp = 0;
    qint64 nextFrame = 0;
    qint64 lastStamp = 0;
    std::vector<uchar> converted;
    std::vector<uchar> scaled;
    VideoFramePool frames; // the pictures' memory, reused
    bool wakeArmed = false;
    std::unique_ptr<CompositorWake> wake; // while it waits for the first picture

    // What negotiatedSize() reads from another thread: width << 32 | height, 0 when unknown.
    std::atomic<quint64> formatSize{0};
    std::atomic<qint64> formatAt{0};     // when the format was agreed (CLOCK_MONOTONIC)
    std::atomic<quint64> pictureSize{0}; // of the newest picture

    std::atomic<bool> stopping{false};
    std::atomic<bool> ended{false};
    std::atomic<quint64> delivered{0};
    std::atomic<quint64> received{0};

    mutable std::mutex pointerLock;
    std::optional<PipeWireStream::Pointer> pointerNow; // guarded by pointerLock

    void end(const char* why) {
        if (ended.exchange(true))
            return;
        qCDebug(lcPipeWire) << "the cast ended:" << why;
        if (!stopping && onStopped)
            onStopped();
    }

    // Queues the pending frame for the writer, stamped at the earliest 1/30 s after the last.
    void handOver() {
        if (dirty)
            compose();
        if (pending.isNull())
            return;
        ++gate->queued;
        ++delivered;
        // A frame that waited for its turn is shown when its turn came: stamps stay at least
        // 1/30 s apart, as the movie's frames must. The first frame is the screen as it was when
        // the recording started, however late the producer sent it (it sends a picture only when
        // the screen changes, and a loaded desktop may take seconds over the first): the movie
        // starts with the recording, and the writer repeats that picture until the next.
        const qint64 stamp = lastStamp ? std::max(pendingStamp, lastStamp + frameInterval) : startedAt;
        lastStamp = stamp;
        queue->async([gate = gate, frame = std::move(pending), stamp] {
            if (gate->delivering && gate->handler)
                gate->handler(frame, MediaTime::fromNanoseconds(stamp));
            --gate->queued;
        });
        pending = VideoFrame();
    }

    // Hands the pending frame over when its turn has come, else wakes up when it does.
    void deliver() {
        if ((pending.isNull() && !dirty) || stopping || !started)
            return;
        const qint64 now = monotonicNow();
        if (now + earlyAllowance < nextFrame || gate->queued.load() >= queueDepth) {
            const qint64 wait = std::max(nextFrame - earlyAllowance - now, retryInterval);
            timespec at{time_t(wait / 1'000'000'000), long(wait % 1'000'000'000)};
            pw_loop_update_timer(pw_thread_loop_get_loop(loop), timer, &at, nullptr, false);
            return;
        }
        handOver();
        // Frames keep to a grid of 1/30 s, so one that arrives a little early waits a little.
        nextFrame = (now - nextFrame < frameInterval ? nextFrame : now) + frameInterval;
    }

    // Where the cursor is drawn in the held picture; empty when nothing is.
    QRect drawnCursor() const {
        if (!cursorShown || cursorImage.empty())
            return {};
        return QRect(cursorPosition - cursorHotspot, cursorSize);
    }

    // Makes the pending frame of the held picture with the cursor drawn in.
    void compose() {
        dirty = false;
        if (heldWidth < 1 || heldHeight < 1)
            return;
        const int stride = heldWidth * 4;
        const QRect drawn = drawnCursor() & QRect(0, 0, heldWidth, heldHeight);
        const size_t rowBytes = size_t(drawn.width()) * 4;
        const auto row = [&](int y) {
            return held.data() + size_t(drawn.top() + y) * stride + size_t(drawn.left()) * 4;
        };
        if (!drawn.isEmpty()) { // drawn into the picture itself, and taken out again after
            under.resize(size_t(drawn.width()) * drawn.height());
            for (int y = 0; y < drawn.height(); ++y)
                std::memcpy(under.data() + size_t(y) * drawn.width(), row(y), rowBytes);
            blendCursor(held.data(), stride, heldWidth, heldHeight, cursorImage.data(), cursorSize,
                        cursorPosition - cursorHotspot);
        }
        pending = toFrame(held.data(), stride, heldWidth, heldHeight, outputSize, scaled, frames);
        for (int y = 0; !drawn.isEmpty() && y < drawn.height(); ++y)
            std::memcpy(row(y), under.data() + size_t(y) * drawn.width(), rowBytes);
    }

    // Reads the image of a cursor's metadata; true when the image we draw changed.
    bool readBitmap(const spa_meta_bitmap* bitmap, size_t room) {
        if (bitmap->format == 0)
            return false; // no new image: the last one stays
        const int width = int(bitmap->size.width);
        const int height = int(bitmap->size.height);
        const auto order = channelOrder(bitmap->format);
        const size_t stride = bitmap->stride > 0 ? size_t(bitmap->stride) : size_t(width) * 4;
        const bool usable = bitmap->offset >= sizeof(spa_meta_bitmap) && width > 0 && height > 0 &&
                            width <= largestCursor && height <= largestCursor && order &&
                            stride >= size_t(width) * 4 &&
                            bitmap->offset + stride * (height - 1) + size_t(width) * 4 <= room;
        if (!usable) { // an invisible cursor, or one we cannot read: nothing is drawn
            const bool had = !cursorImage.empty();
            cursorImage.clear();
            cursorSize = QSize();
            return had;
        }
        cursorImage.resize(size_t(width) * height);
        const auto* bytes = reinterpret_cast<const uchar*>(bitmap) + bitmap->offset;
        for (int y = 0; y < height; ++y) {
            const uchar* from = bytes + stride * y;
            uint32_t* to = cursorImage.data() + size_t(y) * width;
            for (int x = 0; x < width; ++x, from += 4) {
                // Desktops send premultiplied pixels, as X11 does.
                const uint32_t a = order->a < 0 ? 255u : from[order->a];
                to[x] =
                    a << 24 | uint32_t(from[order->r]) << 16 | uint32_t(from[order->g]) << 8 | from[order->b];
            }
        }
        cursorSize = QSize(width, height);
        return true;
    }

    // Reads the cursor's metadata of `buffer`; true when what we draw changed (moved, another
    // image, shown or hidden).
    bool readCursor(const spa_buffer* buffer) {
        const spa_meta* meta = spa_buffer_find_meta(buffer, SPA_META_Cursor);
        if (!meta || !meta->data || meta->size < sizeof(spa_meta_cursor))
            return false;
        const auto* cursor = static_cast<const spa_meta_cursor*>(meta->data);
        const QRect before = drawnCursor();
        bool newImage = false;
        cursorShown = spa_meta_cursor_is_valid(cursor); // id 0: no cursor on the recorded screen
        if (cursorShown) {
            cursorPosition = QPoint(cursor->position.x, cursor->position.y);
            cursorHotspot = QPoint(cursor->hotspot.x, cursor->hotspot.y);
            // No image in this buffer: the last one stays.
            if (cursor->bitmap_offset >= sizeof(spa_meta_cursor) &&
                size_t(cursor->bitmap_offset) + sizeof(spa_meta_bitmap) <= meta->size)
                newImage = readBitmap(SPA_PTROFF(cursor, cursor->bitmap_offset, const spa_meta_bitmap),
                                      meta->size - cursor->bitmap_offset);
        }
        {
            std::lock_guard lock(pointerLock);
            if (cursorShown)
                pointerNow = PipeWireStream::Pointer{cursorPosition,
                                                     QSize(int(format.size.width), int(format.size.height))};
            else
                pointerNow.reset();
        }
        const QRect after = drawnCursor();
        return newImage ? !before.isEmpty() || !after.isEmpty() : before != after;
    }

    static bool hasPicture(const spa_buffer* buffer) {
        if (buffer->n_datas < 1)
            return false;
        const spa_chunk* chunk = buffer->datas[0].chunk;
        // None in a cursor-only update, or a damaged frame.
        return chunk && chunk->size > 0 && !(chunk->flags & SPA_CHUNK_FLAG_CORRUPTED);
    }

    // Takes the picture of `buffer`: kept at its own size before start() or when we draw the
    // cursor, else made the pending frame. False when it cannot be read.
    bool takePicture(const spa_buffer* buffer) {
        const spa_data& data = buffer->datas[0];
        const int width = int(format.size.width);
        const int height = int(format.size.height);
        const int stride = data.chunk->stride > 0 ? data.chunk->stride : width * 4;
        if (width < 1 || height < 1 || size_t(stride) * size_t(height) > data.maxsize)
            return false;

        const uchar* pixels = static_cast<const uchar*>(data.data);
        void* mapped = MAP_FAILED;
        size_t mappedSize = 0;
        if (!pixels && data.type == SPA_DATA_DmaBuf && data.fd >= 0) {
            // A DMA-BUF the producer chose although we asked for memory: read a linear one
            // through a mapping.
            mappedSize = size_t(data.mapoffset) + data.maxsize;
            mapped = mmap(nullptr, mappedSize, PROT_READ, MAP_SHARED, int(data.fd), 0);
            if (mapped != MAP_FAILED)
                pixels = static_cast<const uchar*>(mapped) + data.mapoffset;
        }
        if (!pixels)
            return false;
        pixels += data.chunk->offset % std::max<uint32_t>(data.maxsize, 1);
        ++received;
        if (wake)
            wake->finish();
        pictureSize = quint64(width) << 32 | quint64(height);
        pendingStamp = monotonicNow();

        const uchar* bgra = pixels;
        int bgraStride = stride;
        const bool swapped = format.format == SPA_VIDEO_FORMAT_RGBx || format.format == SPA_VIDEO_FORMAT_RGBA;
        if (!started || cursorMeta) { // kept at its own size
            held.resize(size_t(width) * 4 * height);
            if (swapped)
                libyuv::ABGRToARGB(pixels, stride, held.data(), width * 4, width, height);
            else
                libyuv::ARGBCopy(pixels, stride, held.data(), width * 4, width, height);
            heldWidth = width;
            heldHeight = height;
            dirty = started;
        } else {
            if (swapped) {
                converted.resize(size_t(width) * 4 * height);
                libyuv::ABGRToARGB(pixels, stride, converted.data(), width * 4, width, height);
                bgra = converted.data();
                bgraStride = width * 4;
            }
            pending = toFrame(bgra, bgraStride, width, height, outputSize, scaled, frames);
        }
        if (mapped != MAP_FAILED)
            munmap(mapped, mappedSize);
        return true;
    }

    // Takes what the dequeued buffers carry: the cursor of each, in order, and the newest picture.
    void take() {
        if (!haveFormat)
            return;
        bool cursorChanged = false;
        const spa_buffer* picture = nullptr;
        for (pw_buffer* buffer : dequeued) {
            if (cursorMeta)
                cursorChanged |= readCursor(buffer->buffer);
            if (hasPicture(buffer->buffer))
                picture = buffer->buffer;
        }
        const bool pictured = picture && takePicture(picture);
        if (cursorChanged && started && heldWidth > 0 && !pictured) { // the last picture, cursor moved
            dirty = true;
            pendingStamp = monotonicNow();
        }
        if (pictured || dirty)
            deliver();
    }
};

namespace {

using State = PipeWireStream::State;

void onProcess(void* data) {
    auto* s = static_cast<State*>(data);
    // Only the newest picture matters, but the cursor of every buffer counts (a buffer that only
    // moves the cursor may follow the last picture).
    s->dequeued.clear();
    while (pw_buffer* next = pw_stream_dequeue_buffer(s->stream))
        s->dequeued.push_back(next);
    if (s->dequeued.empty())
        return;
    s->take();
    for (pw_buffer* buffer : s->dequeued)
        pw_stream_queue_buffer(s->stream, buffer);
    s->dequeued.clear();
}

void onParamChanged(void* data, uint32_t id, const spa_pod* param) {
    auto* s = static_cast<State*>(data);
    if (id != SPA_PARAM_Format || !param)
        return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0)
        return;
    s->format = info;
    s->haveFormat = true;
    s->formatSize = quint64(info.size.width) << 32 | quint64(info.size.height);
    s->formatAt = monotonicNow();
    qCDebug(lcPipeWire) << "format" << info.format << info.size.width << "x" << info.size.height;
    if (!s->wakeArmed && s->wakeTimer) {
        s->wakeArmed = true;
        timespec at{0, long(wakeAfter)};
        pw_loop_update_timer(pw_thread_loop_get_loop(s->loop), s->wakeTimer, &at, nullptr, false);
    }

    // Buffers in memory we can read: MemFd or MemPtr (and DMA-BUF, read through a mapping, for a
    // producer that has nothing else).
    uint8_t bytes[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
    const int dataTypes = (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_DmaBuf);
    const spa_pod* params[3];
    uint32_t count = 2;
    params[0] = static_cast<const spa_pod*>(
        spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,
                                   SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(dataTypes)));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    // The cursor's position and image on every buffer, room for images up to 1024 x 1024.
    if (s->cursorMeta)
        params[count++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
            SPA_POD_Id(SPA_META_Cursor), SPA_PARAM_META_size,
            SPA_POD_CHOICE_RANGE_Int(cursorMetaSize(64, 64), cursorMetaSize(1, 1),
                                     cursorMetaSize(largestCursor, largestCursor))));
    pw_stream_update_params(s->stream, params, count);
}

// One call for each buffer agreed with the producer: the debug log tells how many there are.
void onAddBuffer(void*, pw_buffer* buffer) {
    qCDebug(lcPipeWire) << "buffer added, data type"
                        << (buffer->buffer->n_datas ? buffer->buffer->datas[0].type : 0);
}

void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* s = static_cast<State*>(data);
    qCDebug(lcPipeWire) << "stream state" << pw_stream_state_as_string(state) << (error ? error : "");
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED)
        s->end(error ? error : "the stream was disconnected");
}

void onCoreError(void* data, uint32_t id, int, int, const char* message) {
    auto* s = static_cast<State*>(data);
    qCDebug(lcPipeWire) << "core error on" << id << message;
    if (id == PW_ID_CORE)
        s->end(message);
}

void onGlobalRemoved(void* data, uint32_t id) {
    auto* s = static_cast<State*>(data);
    if (id == s->node)
        s->end("the cast's node was removed");
}

void onTimer(void* data, uint64_t) {
    static_cast<State*>(data)->deliver();
}

void onWakeTimer(void* data, uint64_t) {
    auto* s = static_cast<State*>(data);
    if (s->received.load() == 0 && !s->wake && !s->stopping && !s->ended) {
        qCDebug(lcPipeWire) << "no picture since the format: waking the compositor";
        s->wake = CompositorWake::start();
    }
}

const pw_stream_events streamEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = onStateChanged;
    e.param_changed = onParamChanged;
    e.process = onProcess;
    e.add_buffer = onAddBuffer;
    return e;
}();

const pw_core_events coreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.error = onCoreError;
    return e;
}();

const pw_registry_events registryEvents = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global_remove = onGlobalRemoved;
    return e;
}();

} // namespace

PipeWireStream::PipeWireStream(std::shared_ptr<Session> session)
    : m_state(std::make_shared<State>()) {
    m_state->session = std::move(session);
    if (m_state->session) {
        m_state->fd = m_state->session->pipeWireFd();
        m_state->node = m_state->session->node();
        m_state->cursorMeta = m_state->session->cursorMode() == metadataCursor;
    }
}

PipeWireStream::PipeWireStream(int fd, quint32 node, uint cursorMode)
    : m_state(std::make_shared<State>()) {
    m_state->fd = fd;
    m_state->ownsFd = true;
    m_state->node = node;
    m_state->cursorMeta = cursorMode == metadataCursor;
}

PipeWireStream::~PipeWireStream() {
    stop();
}

bool PipeWireStream::isRunning() const {
    return m_state->loop != nullptr;
}

quint64 PipeWireStream::framesDelivered() const {
    return m_state->delivered.load();
}

quint64 PipeWireStream::framesReceived() const {
    return m_state->received.load();
}

bool PipeWireStream::hasEnded() const {
    return m_state->ended.load();
}

std::optional<PipeWireStream::Pointer> PipeWireStream::pointer() const {
    std::lock_guard lock(m_state->pointerLock);
    return m_state->pointerNow;
}

Result<void> PipeWireStream::open() {
    State& s = *m_state;
    if (s.loop || s.stopping)
        return fail(platformError(QStringLiteral("The screen cast is open already.")));
    if (s.fd < 0)
        return fail(platformError(QStringLiteral("The screen cast has no PipeWire connection.")));
    initialisePipeWire();

    s.loop = pw_thread_loop_new("tamsel-capture", nullptr);
    if (!s.loop)
        return fail(platformError(QStringLiteral("Can't start the PipeWire thread.")));
    const auto failWith = [this](const QString& why) {
        stop();
        return fail(platformError(why));
    };
    pw_thread_loop_lock(s.loop);
    s.context = pw_context_new(pw_thread_loop_get_loop(s.loop), nullptr, 0);
    // The core takes the descriptor it is given: hand it a copy, the session keeps its own.
    const int fd = s.context ? fcntl(s.fd, F_DUPFD_CLOEXEC, 3) : -1;
    s.core = fd >= 0 ? pw_context_connect_fd(s.context, fd, nullptr, 0) : nullptr;
    if (!s.core) {
        if (fd >= 0 && !s.context)
            ::close(fd);
        pw_thread_loop_unlock(s.loop);
        return failWith(QStringLiteral("Can't connect to PipeWire through the desktop portal."));
    }
    pw_core_add_listener(s.core, &s.coreListener, &coreEvents, &s);
    s.registry = pw_core_get_registry(s.core, PW_VERSION_REGISTRY, 0);
    if (s.registry)
        pw_registry_add_listener(s.registry, &s.registryListener, &registryEvents, &s);
    s.timer = pw_loop_add_timer(pw_thread_loop_get_loop(s.loop), onTimer, &s);
    s.wakeTimer = pw_loop_add_timer(pw_thread_loop_get_loop(s.loop), onWakeTimer, &s);

    s.stream = pw_stream_new(s.core, "Tamsel",
                             pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                               PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!s.stream) {
        pw_thread_loop_unlock(s.loop);
        return failWith(QStringLiteral("Can't make a PipeWire stream."));
    }
    pw_stream_add_listener(s.stream, &s.streamListener, &streamEvents, &s);

    // Raw video in 32-bit pixels, any size, at most 30 frames a second. No DMA-BUF modifiers are
    // offered, so the producer sends buffers in memory.
    uint8_t bytes[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
    spa_rectangle defaultSize{1920, 1080}, minSize{1, 1}, maxSize{16384, 16384};
    spa_fraction anyRate{0, 1}, defaultMax{30, 1}, minMax{0, 1}, maxMax{30, 1};
    const spa_pod* format = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
        SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                               SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defaultSize, &minSize, &maxSize),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&anyRate), SPA_FORMAT_VIDEO_maxFramerate,
        SPA_POD_CHOICE_RANGE_Fraction(&defaultMax, &minMax, &maxMax)));
    const int connected = pw_stream_connect(
        s.stream, PW_DIRECTION_INPUT, s.node,
        pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), &format, 1);
    pw_thread_loop_unlock(s.loop);
    if (connected < 0)
        return failWith(QStringLiteral("PipeWire refused the screen stream: %1")
                            .arg(QString::fromLocal8Bit(spa_strerror(connected))));
    if (pw_thread_loop_start(s.loop) < 0)
        return failWith(QStringLiteral("Can't start the PipeWire thread."));
    return {};
}

QCoro::Task<Result<QSize>> PipeWireStream::negotiatedSize(std::chrono::milliseconds wait) {
    // The producer's first picture comes right after the format (it may change the format once
    // it sees the screen's actual size); a producer that sends none is taken at its word soon.
    constexpr qint64 pictureWait = 500'000'000;
    const std::shared_ptr<State> s = m_state; // this object may go while suspended
    const auto unpack = [](quint64 packed) { return QSize(int(packed >> 32), int(packed & 0xffffffff)); };
    const qint64 until = monotonicNow() + std::chrono::nanoseconds(wait).count();
    while (s->loop && !s->ended) {
        if (const quint64 picture = s->pictureSize.load())
            co_return unpack(picture);
        const quint64 format = s->formatSize.load();
        const qint64 now = monotonicNow();
        if (format && now - s->formatAt.load() >= pictureWait)
            co_return unpack(format);
        if (now >= until)
            break;
        QTimer poll;
        poll.setSingleShot(true);
        poll.start(std::chrono::milliseconds(10));
        auto polling = qCoro(poll).waitForTimeout();
        co_await polling;
    }
    if (s->ended)
        co_return fail(platformError(QStringLiteral("The screen cast ended before the recording started.")));
    if (const quint64 format = s->formatSize.load())
        co_return unpack(format);
    co_return fail(platformError(QStringLiteral("PipeWire agreed on no picture format with the desktop.")));
}

Result<void> PipeWireStream::start(SerialExecutor& queue, VideoHandler onVideo,
                                   std::function<void()> onStopped, QSize outputSize) {
    State& s = *m_state;
    if (!s.loop)
        return fail(platformError(QStringLiteral("The screen cast is not open.")));
    pw_thread_loop_lock(s.loop);
    const bool twice = s.started;
    if (!twice && !s.ended) {
        s.queue = &queue;
        s.gate = std::make_shared<Gate>();
        s.gate->handler = std::move(onVideo);
        s.onStopped = std::move(onStopped);
        s.outputSize = outputSize;
        s.started = true;
        s.startedAt = monotonicNow();
        if (s.heldWidth > 0) { // the screen as it is now: the movie's first frame
            if (s.cursorMeta) {
                s.dirty = true; // made with the cursor when its turn comes
            } else {
                s.pending = toFrame(s.held.data(), s.heldWidth * 4, s.heldWidth, s.heldHeight, outputSize,
                                    s.scaled, s.frames);
                s.held = {};
            }
            s.pendingStamp = s.startedAt;
            s.deliver();
        }
    }
    pw_thread_loop_unlock(s.loop);
    if (twice)
        return fail(platformError(QStringLiteral("The capture is running already.")));
    if (!s.started)
        return fail(platformError(QStringLiteral("The screen cast ended before the recording started.")));
    return {};
}

void PipeWireStream::stop() {
    State& s = *m_state;
    if (!s.loop)
        return;
    s.stopping = true;
    pw_thread_loop_stop(s.loop); // joins the thread; harmless when it never started
    // The picture waiting for its turn came before the call: it goes out too.
    if (s.started && (!s.pending.isNull() || s.dirty))
        s.handOver();
    if (s.stream)
        pw_stream_destroy(s.stream);
    if (s.registry)
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(s.registry));
    if (s.core)
        pw_core_disconnect(s.core);
    if (s.timer)
        pw_loop_destroy_source(pw_thread_loop_get_loop(s.loop), s.timer);
    if (s.wakeTimer)
        pw_loop_destroy_source(pw_thread_loop_get_loop(s.loop), s.wakeTimer);
    if (s.context)
        pw_context_destroy(s.context);
    pw_thread_loop_destroy(s.loop);
    s.wake.reset(); // its surfaces go, if they are still there
    s.stream = nullptr;
    s.registry = nullptr;
    s.core = nullptr;
    s.timer = nullptr;
    s.wakeTimer = nullptr;
    s.context = nullptr;
    s.loop = nullptr;
    if (s.gate) {
        // Every frame queued before the call reaches the handler before we return; on the writer
        // queue itself, the ones behind this job cannot, and are dropped.
        if (s.queue->isCurrent())
            s.gate->delivering = false;
        else
            s.queue->sync([] {});
        s.gate->delivering = false;
    }
    s.session.reset();
}

} // namespace tamsel::portal
