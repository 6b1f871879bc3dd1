#include "capture/capture_stream.h"

#include "capture/portal/pipewire_stream.h"
#include "capture/x11/grabber_p.h"
#include "media/serial_executor.h"

#include <QCoroTimer>
#include <QTimer>

#include <libyuv/scale_argb.h>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace tamsel {

namespace {

constexpr qint64 frameInterval = 1'000'000'000 / 30; // at most 30 frames a second
constexpr int queueDepth = 6;                        // frames waiting on the writer queue at most
// How often the pointer is asked for without motion reported: a pointer that a program warps
// (xdotool, an agent driving the desktop) moves without any device's motion. The pointer log
// samples it as often.
constexpr qint64 pointerCheck = 100'000'000;

qint64 monotonicNow() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return qint64(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The grabbed picture at the output size: as it is when the sizes match, else scaled to fit and
// centred on black (a display keeps its aspect, so it fills the frame).
VideoFrame toFrame(const x11::GrabbedImage& image, QSize out, std::vector<uchar>& buffer,
                   VideoFramePool& pool) {
    if (image.width == out.width() && image.height == out.height())
        return VideoFrame::fromBGRA(image.pixels, image.stride, image.width, image.height, &pool);
    const double scale = std::min(double(out.width()) / image.width, double(out.height()) / image.height);
    const int width = std::clamp(int(image.width * scale + 0.5), 1, out.width());
    const int height = std::clamp(int(image.height * scale + 0.5), 1, out.height());
    const int stride = out.width() * 4;
    buffer.resize(size_t(stride) * out.height());
    if (width != out.width() || height != out.height()) {
        uint32_t* pixels = reinterpret_cast<uint32_t*>(buffer.data());
        std::fill(pixels, pixels + size_t(out.width()) * out.height(), 0xff000000u);
    }
    uchar* target =
        buffer.data() + size_t((out.height() - height) / 2) * stride + size_t((out.width() - width) / 2) * 4;
    libyuv::ARGBScale(image.pixels, image.stride, image.width, image.height, target, stride, width, height,
                      libyuv::kFilterBox);
    return VideoFrame::fromBGRA(buffer.data(), stride, out.width(), out.height(), &pool);
}

} // namespace

struct CaptureStream::Shared {
    std::unique_ptr<x11::Grabber> grabber; // the capture thread's alone once it runs
    QSize outputSize;
    int wake = -1; // eventfd: stop() pokes the capture thread's poll()
    std::atomic<bool> stopping{false};
    // When stop() was called: a frame grabbed later is not handed over.
    std::atomic<qint64> stopAt{std::numeric_limits<qint64>::max()};
    // Cleared by a stop() on the writer queue itself, which cannot wait for the frames queued
    // behind it: those are dropped.
    std::atomic<bool> delivering{true};
    std::atomic<int> queued{0};

    ~Shared() {
        if (wake >= 0)
            ::close(wake);
    }
};

CaptureStream::CaptureStream(SerialExecutor& queue, VideoHandler onVideo)
    : m_queue(queue)
    , m_onVideo(std::move(onVideo)) {}

CaptureStream::~CaptureStream() {
    stop();
}

Result<void> CaptureStream::start(const CaptureFilter& filter, QSize outputSize) {
    if (isRunning())
        return fail(x11::platformError(QStringLiteral("The capture is running already.")));
    if (outputSize.width() < 2 || outputSize.height() < 2 || outputSize.width() % 2 ||
        outputSize.height() % 2)
        return fail(x11::platformError(QStringLiteral("The picture size must be even and positive.")));
    if (filter.cast) { // the desktop portal's PipeWire stream
        if (auto ok = filter.cast->start(m_queue, m_onVideo, onStopped, outputSize); !ok)
            return fail(ok.error());
        m_cast = filter.cast;
        m_frame = filter.source.frame();
        return {};
    }
    auto grabber = x11::Grabber::open(filter);
    if (!grabber)
        return fail(grabber.error());
    auto shared = std::make_shared<Shared>();
    shared->grabber = std::move(*grabber);
    shared->outputSize = outputSize;
    shared->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (shared->wake < 0)
        return fail(x11::platformError(QStringLiteral("Can't start the capture thread.")));
    m_shared = std::move(shared);
    m_thread = std::thread([this] { run(); });
    return {};
}

quint64 CaptureStream::framesDelivered() const {
    return m_delivered.load() + (m_cast ? m_cast->framesDelivered() : 0);
}

QCoro::Task<bool> CaptureStream::firstFrame(std::chrono::milliseconds wait) {
    const qint64 until = monotonicNow() + std::chrono::nanoseconds(wait).count();
    while (framesDelivered() == 0) {
        if (m_ended || (m_cast && m_cast->hasEnded()) || !isRunning() || monotonicNow() >= until)
            co_return false;
        QTimer poll;
        poll.setSingleShot(true);
        poll.start(std::chrono::milliseconds(10));
        auto polling = qCoro(poll).waitForTimeout();
        co_await polling;
    }
    co_return true;
}

std::optional<QPointF> CaptureStream::pointer() const {
    const auto at = m_cast ? m_cast->pointer() : std::nullopt;
    if (!at || at->picture.isEmpty())
        return std::nullopt;
    // The cast's pictures fill the source's frame (its size is theirs unless they changed since).
    const double sx = double(m_frame.width()) / at->picture.width();
    const double sy = double(m_frame.height()) / at->picture.height();
    return QPointF(m_frame.x() + at->position.x() * sx, m_frame.y() + at->position.y() * sy);
}

void CaptureStream::stop() {
    if (m_cast) {
        m_cast->stop();
        m_delivered += m_cast->framesDelivered();
        m_cast.reset();
    }
    if (!m_thread.joinable())
        return;
    m_shared->stopAt = monotonicNow();
    m_shared->stopping = true;
    const uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(m_shared->wake, &one, sizeof one);
    m_thread.join();
    // Every frame grabbed before the call reaches the handler before we return.
    if (m_queue.isCurrent())
        m_shared->delivering = false;
    else
        m_queue.sync([] {});
    m_shared.reset();
}

void CaptureStream::run() {
    pthread_setname_np(pthread_self(), "tamsel-capture");
    const std::shared_ptr<Shared> shared = m_shared;
    x11::Grabber& grabber = *shared->grabber;
    std::vector<uchar> scaled;
    VideoFramePool pool; // the frames' memory, reused once the writer is done with it
    bool dirty = true;   // the first picture goes out at once
    // Grabs keep to a fixed grid of 1/30 s slots, at most one in each, taken as soon as a change
    // is known: a late grab does not push the ones after it back.
    const qint64 origin = monotonicNow();
    const auto slotAfter = [origin](qint64 t) {
        return origin + ((t - origin) / frameInterval + 1) * frameInterval;
    };
    qint64 nextFrame = origin;
    qint64 nextPointer = origin;
    qint64 pointerAskedAt = origin;
    bool stoppedByServer = false;

    while (!shared->stopping) {
        const auto events = grabber.readEvents();
        if (events.gone) {
            stoppedByServer = true;
            break;
        }
        dirty = dirty || events.changed;
        qint64 now = monotonicNow();
        if (now >= nextPointer && (grabber.pointerStirred() || now >= pointerAskedAt + pointerCheck)) {
            // The answer comes back through the connection; no waiting for it here.
            grabber.askPointer();
            pointerAskedAt = now;
            nextPointer = slotAfter(now);
        }
        if (dirty && now >= nextFrame && shared->queued.load() < queueDepth) {
            const qint64 stamp = monotonicNow();
            if (auto image = grabber.grab()) {
                VideoFrame frame = toFrame(*image, shared->outputSize, scaled, pool);
                if (!frame.isNull() && stamp <= shared->stopAt.load()) {
                    ++shared->queued;
                    ++m_delivered;
                    m_queue.async([shared, handler = m_onVideo, frame, stamp] {
                        if (shared->delivering && handler)
                            handler(frame, MediaTime::fromNanoseconds(stamp));
                        --shared->queued;
                    });
                }
                dirty = false;
            }
            // An incomplete frame is tried again in the next slot.
            nextFrame = slotAfter(stamp);
            now = monotonicNow();
        }

        // A still screen under a still pointer wakes the thread only for the occasional check.
        // Once something is due in a slot, what the server sends meanwhile is read then: a
        // busy screen or a moving pointer wakes it once a slot, not once an event.
        const bool stirred = grabber.pointerStirred();
        qint64 wakeAt = stirred ? nextPointer : pointerAskedAt + pointerCheck;
        if (dirty)
            wakeAt = std::min(
                wakeAt, std::max(nextFrame, now + (shared->queued.load() >= queueDepth ? 5'000'000 : 0)));
        const bool due = dirty || stirred;
        const qint64 wait = !due && grabber.hasQueuedEvents() ? 0 : std::max<qint64>(0, wakeAt - now);
        const timespec timeout{time_t(wait / 1'000'000'000), long(wait % 1'000'000'000)};
        pollfd fds[2] = {{shared->wake, POLLIN, 0}, {due ? -1 : grabber.fileDescriptor(), POLLIN, 0}};
        ::ppoll(fds, 2, &timeout, nullptr);
        if (fds[0].revents & POLLIN) {
            uint64_t count = 0;
            [[maybe_unused]] auto read = ::read(shared->wake, &count, sizeof count);
        }
    }
    // Close the connection here: the server drops our redirections and damage at once.
    shared->grabber.reset();
    if (stoppedByServer) {
        m_ended = true;
        if (onStopped)
            onStopped();
    }
}

} // namespace tamsel
