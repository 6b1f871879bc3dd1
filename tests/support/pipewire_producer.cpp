/*
 * Plays a screen-cast source: a PipeWire output stream that offers one BGRx size, supplies its own
 * shared-memory buffers and sends pictures with cursor metadata on demand. After start, the
 * stream's callbacks run on the PipeWire thread and leave the node id, buffer count, cursor room
 * and streaming state in atomics, which the test's thread polls. Sending touches the stream from
 * outside that thread and so takes the loop's lock. A test starts the producer, connects a
 * consumer to the node, waits for it and then sends.
 */
#include "pipewire_producer.h"

#include "poll.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>

#include <QtGlobal>

#include <atomic>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tamsel::test {

namespace {

// Bytes for a cursor with its image: both headers and four bytes a pixel, so 64 x 64 takes 16384
// on top of the headers.
constexpr int cursorMetaSize(int width, int height) {
    return int(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap)) + width * height * 4;
}

// Byte positions of blue, green, red and alpha in a pixel of `format` (alpha -1: none).
bool channels(uint32_t format, int& b, int& g, int& r, int& a) {
    // The SPA names give the order of the bytes in memory, whatever the machine's byte order: ARGB
    // has alpha at 0 and blue at 3. Other formats answer false and leave the outputs as they were.
    switch (format) {
    case SPA_VIDEO_FORMAT_BGRA:
        b = 0, g = 1, r = 2, a = 3;
        return true;
    case SPA_VIDEO_FORMAT_RGBA:
        b = 2, g = 1, r = 0, a = 3;
        return true;
    case SPA_VIDEO_FORMAT_ARGB:
        b = 3, g = 2, r = 1, a = 0;
        return true;
    case SPA_VIDEO_FORMAT_ABGR:
        b = 1, g = 2, r = 3, a = 0;
        return true;
    case SPA_VIDEO_FORMAT_BGRx:
        b = 0, g = 1, r = 2, a = -1;
        return true;
    default:
        return false;
    }
}

} // namespace

// What the callbacks and the test's thread share. The size and stride are plain fields because
// start sets them before the loop's thread runs; what changes later is atomic.
struct PipeWireProducer::State {
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    // PipeWire links this hook into the stream's listener list, so it must stay in place as long
    // as the stream lives.
    spa_hook listener{};
    QSize size;
    int stride = 0;
    // SPA_ID_INVALID until the server has given the node an id; start waits for that.
    std::atomic<uint32_t> node{SPA_ID_INVALID};
    std::atomic<int> buffers{0};
    // Size in bytes of the cursor metadata in the latest buffer that has any.
    std::atomic<int> cursorRoom{0};
    std::atomic<bool> streaming{false};
};

namespace {

using State = PipeWireProducer::State;

void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
    auto* s = static_cast<State*>(data);
    // The id is known once the stream has reached one of these states, so it is not read in an
    // earlier one.
    if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING)
        s->node = pw_stream_get_node_id(s->stream);
    s->streaming = state == PW_STREAM_STATE_STREAMING;
}

// Once a format is settled, answers with the buffers and metadata this side wants. A null
// parameter means the format was cleared, and there is nothing to offer then.
void onParamChanged(void* data, uint32_t id, const spa_pod* param) {
    auto* s = static_cast<State*>(data);
    if (id != SPA_PARAM_Format || !param)
        return;
    uint8_t bytes[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
    const spa_pod* params[3];
    // Four buffers by preference, between 2 and 8, each one block. 640 x 480 makes a stride of
    // 2560 and 1228800 bytes. The data type is a mask of allowed kinds, here the memfd bit alone,
    // which is what onAddBuffer makes.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
        SPA_POD_Int(s->stride * s->size.height()), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(s->stride),
        SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    // As GNOME offers it: room for 64 x 64 by default, up to 384 x 384.
    params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
        SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(cursorMetaSize(64, 64), cursorMetaSize(1, 1), cursorMetaSize(384, 384))));
    pw_stream_update_params(s->stream, params, 3);
}

// Because of PW_STREAM_FLAG_ALLOC_BUFFERS the stream leaves the memory to this side: each buffer
// gets a memfd, mapped shared so that pixels written here are seen by the consumer.
void onAddBuffer(void* data, pw_buffer* buffer) {
    auto* s = static_cast<State*>(data);
    spa_data& d = buffer->buffer->datas[0];
    d.type = SPA_DATA_MemFd;
    d.flags = SPA_DATA_FLAG_READWRITE;
    d.fd = memfd_create("tamsel-test-producer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    d.mapoffset = 0;
    d.maxsize = uint32_t(s->stride * s->size.height());
    // A new memfd is empty; touching a mapping beyond its end would raise a bus error.
    if (d.fd < 0 || ftruncate(int(d.fd), d.maxsize) < 0)
        return;
    // Comes after ftruncate, which F_SEAL_GROW would refuse. The size is then fixed, so neither
    // side can shrink the memory under the other's mapping, and the last seal forbids changing the
    // seals.
    fcntl(int(d.fd), F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);
    d.data = mmap(nullptr, d.maxsize, PROT_READ | PROT_WRITE, MAP_SHARED, int(d.fd), 0);
    // mmap reports failure with MAP_FAILED, while send and onRemoveBuffer test for null.
    if (d.data == MAP_FAILED)
        d.data = nullptr;
    if (const spa_meta* cursor = spa_buffer_find_meta(buffer->buffer, SPA_META_Cursor))
        s->cursorRoom = int(cursor->size);
    ++s->buffers;
}

// Unmaps and closes what onAddBuffer made, as the stream does not own that memory.
void onRemoveBuffer(void* data, pw_buffer* buffer) {
    auto* s = static_cast<State*>(data);
    spa_data& d = buffer->buffer->datas[0];
    if (d.data)
        munmap(d.data, d.maxsize);
    if (d.fd >= 0)
        ::close(int(d.fd));
    d.data = nullptr;
    d.fd = -1;
    --s->buffers;
}

// Filled by name from a zeroed struct, so the events not handled stay null. PipeWire keeps a
// pointer to this table, which is why it is not a local of start.
const pw_stream_events streamEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = onStateChanged;
    e.param_changed = onParamChanged;
    e.add_buffer = onAddBuffer;
    e.remove_buffer = onRemoveBuffer;
    return e;
}();

} // namespace

PipeWireProducer::PipeWireProducer()
    : m_state(std::make_unique<State>()) {
    static std::once_flag once;
    // PipeWire is set up once for the process, however many producers a test makes.
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

PipeWireProducer::~PipeWireProducer() {
    State& s = *m_state;
    if (!s.loop)
        return;
    // Stopping the thread first, without holding its lock, means no callback runs while the
    // objects go. They are then destroyed in reverse order of creation. The null checks cover a
    // start that failed halfway.
    pw_thread_loop_stop(s.loop);
    if (s.stream)
        pw_stream_destroy(s.stream);
    if (s.core)
        pw_core_disconnect(s.core);
    if (s.context)
        pw_context_destroy(s.context);
    pw_thread_loop_destroy(s.loop);
}

// Builds loop, context, core and stream, offers the format, and returns once the node has an id.
// On failure the reason goes to m_failure and whatever was made is left to the destructor.
bool PipeWireProducer::start(QSize size) {
    State& s = *m_state;
    s.size = size;
    s.stride = size.width() * 4;
    s.loop = pw_thread_loop_new("test-producer", nullptr);
    if (!s.loop) {
        m_failure = QStringLiteral("no PipeWire thread");
        return false;
    }
    pw_thread_loop_lock(s.loop);
    s.context = pw_context_new(pw_thread_loop_get_loop(s.loop), nullptr, 0);
    s.core = s.context ? pw_context_connect(s.context, nullptr, 0) : nullptr;
    if (s.core)
        s.stream = pw_stream_new(s.core, "tamsel-test-producer",
                                 pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", nullptr));
    if (!s.stream) {
        pw_thread_loop_unlock(s.loop);
        m_failure = QStringLiteral("cannot connect to PipeWire");
        return false;
    }
    pw_stream_add_listener(s.stream, &s.listener, &streamEvents, &s);
    uint8_t bytes[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
    spa_rectangle fixed{uint32_t(size.width()), uint32_t(size.height())};
    // A frame rate of 0/1 stands for a variable one, where frames come when there is something to
    // send. The greatest rate may be settled between 1 and 30, with 30 preferred.
    spa_fraction variable{0, 1}, defaultMax{30, 1}, minMax{1, 1}, maxMax{30, 1};
    const spa_pod* format = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
        SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size,
        SPA_POD_Rectangle(&fixed), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&variable),
        SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_CHOICE_RANGE_Fraction(&defaultMax, &minMax, &maxMax)));
    // DRIVER lets this stream set the pace of the graph. ALLOC_BUFFERS makes onAddBuffer
    // responsible for the memory.
    const int connected =
        pw_stream_connect(s.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                          pw_stream_flags(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_ALLOC_BUFFERS), &format, 1);
    pw_thread_loop_unlock(s.loop);
    // The loop's thread begins here, after the lock is released. Callbacks arrive only from now
    // on, so waiting for the node id any earlier would run into the deadline.
    if (connected < 0 || pw_thread_loop_start(s.loop) < 0) {
        m_failure = QStringLiteral("PipeWire refused the producer's stream");
        return false;
    }
    if (!pollUntil([&] { return s.node.load() != SPA_ID_INVALID; }, 10'000)) {
        m_failure = QStringLiteral("the producer's node got no id");
        return false;
    }
    return true;
}

uint32_t PipeWireProducer::node() const {
    return m_state->node;
}

bool PipeWireProducer::waitForConsumer(int ms) {
    // Both are needed: the stream must be running, and there must be a buffer for send to take.
    return pollUntil([&] { return m_state->streaming.load() && m_state->buffers.load() > 0; }, ms);
}

int PipeWireProducer::cursorRoom() const {
    return m_state->cursorRoom;
}

// Sends one buffer. False when no buffer is free, when it has no memory, or when the cursor's
// image does not fit or has an unknown format; in that last case the buffer still goes out,
// without the image.
bool PipeWireProducer::send(Picture picture, uint32_t rgb, const Cursor& cursor) {
    State& s = *m_state;
    if (!s.loop)
        return false;
    pw_thread_loop_lock(s.loop);
    pw_buffer* buffer = pw_stream_dequeue_buffer(s.stream);
    bool ok = buffer && buffer->buffer->datas[0].data;
    if (ok) {
        spa_buffer* b = buffer->buffer;
        spa_data& d = b->datas[0];
        if (picture == Picture::solid) {
            auto* pixels = static_cast<uint32_t*>(d.data);
            // The stride is exactly width times 4, so the picture is one run of pixels without
            // gaps. On a little-endian machine 0xffRRGGBB lies in memory as B, G, R, x. Other
            // kinds of picture leave the buffer's old pixels alone.
            std::fill(pixels, pixels + size_t(s.size.width()) * s.size.height(), 0xff000000u | rgb);
        }
        d.chunk->offset = 0;
        d.chunk->stride = s.stride;
        // An empty chunk says there is no new picture, so such a buffer carries only the cursor.
        d.chunk->size = picture == Picture::none ? 0 : d.maxsize;
        d.chunk->flags =
            picture == Picture::corrupted ? int32_t(SPA_CHUNK_FLAG_CORRUPTED) : int32_t(SPA_CHUNK_FLAG_NONE);

        spa_meta* meta = spa_buffer_find_meta(b, SPA_META_Cursor);
        // The metadata is there only if the consumer asked for it. Without it the cursor is left
        // out and the result stays true.
        if (meta && meta->size >= sizeof(spa_meta_cursor)) {
            auto* c = static_cast<spa_meta_cursor*>(meta->data);
            c->id = cursor.id;
            c->flags = 0;
            c->position = SPA_POINT(cursor.position.x(), cursor.position.y());
            c->hotspot = SPA_POINT(cursor.hotspot.x(), cursor.hotspot.y());
            // Offset 0 means that no image comes along and just the position is news. It is
            // changed below only when an image has passed the checks.
            c->bitmap_offset = 0;
            if (cursor.image) {
                const Image& image = *cursor.image;
                const int w = image.size.width(), h = image.size.height();
                int bi = 0, gi = 0, ri = 0, ai = 0;
                // Checked before anything is written, since a larger image would run past the
                // metadata: 384 x 384 is refused where 64 x 64 was settled. An empty image has no
                // pixels and so needs no known format.
                ok = int(meta->size) >= cursorMetaSize(w, h) &&
                     (image.size.isEmpty() || channels(image.format, bi, gi, ri, ai));
                if (ok) {
                    c->bitmap_offset = sizeof(spa_meta_cursor);
                    // The image header follows the cursor struct directly, and the pixels follow
                    // the header.
                    auto* bitmap = SPA_PTROFF(c, c->bitmap_offset, spa_meta_bitmap);
                    // The fallback is for an empty image without a format; one with pixels and
                    // format 0 was refused by channels.
                    bitmap->format = image.format ? image.format : uint32_t(SPA_VIDEO_FORMAT_BGRA);
                    bitmap->size = SPA_RECTANGLE(uint32_t(std::max(w, 0)), uint32_t(std::max(h, 0)));
                    bitmap->stride = std::max(w, 0) * 4;
                    bitmap->offset = image.size.isEmpty() ? 0 : sizeof(spa_meta_bitmap);
                    auto* bytes = SPA_PTROFF(bitmap, sizeof(spa_meta_bitmap), uint8_t);
                    // Split once, then placed by the format's positions: argb 0x80102030 gives 30
                    // 20 10 80, which is written as 10 20 30 80 for RGBA.
                    const uint8_t value[4] = {uint8_t(image.argb), uint8_t(image.argb >> 8),
                                              uint8_t(image.argb >> 16),
                                              uint8_t(image.argb >> 24)}; // b g r a
                    for (int i = 0; i < w * h && !image.size.isEmpty(); ++i, bytes += 4) {
                        bytes[bi] = value[0];
                        bytes[gi] = value[1];
                        bytes[ri] = value[2];
                        if (ai >= 0)
                            bytes[ai] = value[3];
                    }
                }
            }
        }
        pw_stream_queue_buffer(s.stream, buffer);
    } else if (buffer) {
        // A dequeued buffer has to go back even when it was not filled, or the stream would have
        // one fewer to hand out.
        pw_stream_queue_buffer(s.stream, buffer);
    }
    pw_thread_loop_unlock(s.loop);
    return ok;
}

// Opens a plain socket to the PipeWire server in the runtime directory. The caller owns the
// descriptor and closes it; -1 means failure.
int PipeWireProducer::connectToServer() {
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    const QByteArray path = runtime + "/pipewire-0";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // With >= at least one byte of the zeroed sun_path stays free, so the path is still terminated
    // although memcpy brings no terminator.
    if (runtime.isEmpty() || size_t(path.size()) >= sizeof address.sun_path)
        return -1;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // The socket is closed here because the caller gets only -1 and could not close it.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace tamsel::test
