#pragma once

#include "capture/capture_source.h"
#include "media/error.h"
#include "media/media_time.h"
#include "media/video_frame.h"

#include <QCoroTask>
#include <QPointF>
#include <QSize>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace tamsel {

class SerialExecutor;
namespace portal {
class PipeWireStream;
}

// The pictures of one recording: a thread of its own with an X connection of its own grabs the
// source whenever DAMAGE reports a change in it (or the pointer moved), at most once in each slot
// of a fixed 1/30 s grid, draws the pointer in, converts to NV12 at the output size and hands
// each frame to `onVideo` on the recording's writer queue, stamped with CLOCK_MONOTONIC at the
// grab. A still screen delivers nothing. Made and stopped on one thread (the recorder's).
class CaptureStream {
public:
    using VideoHandler = std::function<void(const VideoFrame& frame, MediaTime time)>;

    // `queue` (the writer queue) must outlive the stream; `onVideo` runs on it.
    CaptureStream(SerialExecutor& queue, VideoHandler onVideo);
    // Stops.
    ~CaptureStream();
    CaptureStream(const CaptureStream&) = delete;
    CaptureStream& operator=(const CaptureStream&) = delete;

    // Starts capturing `filter`'s source into frames of `outputSize` (even sides; see
    // ScreenCapture::outputSize); a window that changes size, or a display whose monitor changes
    // size or place, is followed and fitted in, centred on black.
    // Fails when the display cannot be reached or refuses the set-up, or when already started.
    Result<void> start(const CaptureFilter& filter, QSize outputSize);
    // Stops the capture and waits for its thread and for the writer queue to hand over every
    // frame grabbed before the call; a frame grabbed after it is dropped. After it returns no
    // frame is delivered any more. Harmless when not running. Blocks for at most one grab and
    // the frames still queued. Also from the writer queue, which then drops the frames queued
    // behind it.
    void stop();
    bool isRunning() const { return m_thread.joinable() || m_cast; }

    // Called once, on the capture thread, when the capture ends on its own: the X server went
    // away, the recorded window was destroyed or the recorded monitor switched off or unplugged.
    // Set before start(); must only hand over.
    std::function<void()> onStopped;

    // Frames handed to the writer queue so far. Any thread.
    quint64 framesDelivered() const;
    // Suspends until the first frame was handed to the writer queue, the capture ended on its
    // own, or `wait` passed; answers whether a frame was handed over. For a stop that would find
    // nothing recorded: a desktop portal may send its first picture seconds late. The thread
    // that started the stream, while it runs.
    QCoro::Task<bool> firstFrame(std::chrono::milliseconds wait);
    // Where the pointer is, as the capture itself learns it, in the coordinates of the source's
    // frame (the filter's): on a desktop portal whose cast carries the cursor as metadata, its
    // last position. None on X11 (PointerReader asks the X server), before the first position
    // and while the cursor is hidden. The thread that started the stream.
    std::optional<QPointF> pointer() const;

private:
    struct Shared;
    void run();

    SerialExecutor& m_queue;
    VideoHandler m_onVideo;
    std::shared_ptr<Shared> m_shared;
    std::thread m_thread;
    std::atomic<quint64> m_delivered{0};
    std::atomic<bool> m_ended{false};               // the capture thread ended on its own
    std::shared_ptr<portal::PipeWireStream> m_cast; // a portal source's stream instead of the thread
    QRect m_frame;                                  // the source's frame, for the cast's pointer
};

} // namespace tamsel
