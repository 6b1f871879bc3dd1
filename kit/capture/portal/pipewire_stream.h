#pragma once

// The pictures of a portal cast: a PipeWire stream on the portal's remote, read on a thread of
// its own. Private to kit/capture; CaptureStream runs it for portal sources.

#include "media/error.h"
#include "media/media_time.h"
#include "media/video_frame.h"

#include <QSize>

#include <atomic>
#include <functional>
#include <memory>

namespace tamsel {
class SerialExecutor;
}

namespace tamsel::portal {

class Session;

// Connects to the cast's node and receives its frames in shared memory (MemFd or MemPtr; a
// DMA-BUF is read through a mapping when it is all the producer offers). Each frame is scaled
// to the output size, converted to NV12 and handed to `onVideo` on the writer queue, stamped
// with CLOCK_MONOTONIC when it arrived; frames come only when the screen changed, at most 30 a
// second (a frame that arrives sooner waits for its turn, and is replaced by a newer one).
// Made, started and stopped on one thread.
class PipeWireStream {
public:
    using VideoHandler = std::function<void(const VideoFrame& frame, MediaTime time)>;

    // `queue` must outlive the stream. The stream keeps `session` open while it runs.
    PipeWireStream(SerialExecutor& queue, VideoHandler onVideo, std::shared_ptr<Session> session);
    // Stops.
    ~PipeWireStream();
    PipeWireStream(const PipeWireStream&) = delete;
    PipeWireStream& operator=(const PipeWireStream&) = delete;

    // Connects and starts the stream's thread. Fails when PipeWire refuses the connection.
    Result<void> start(QSize outputSize);
    // Stops the thread; no frame is delivered after it returns. Harmless when not running.
    void stop();
    bool isRunning() const;

    // Called once, on the stream's thread, when the cast ends on its own (the portal or the
    // compositor stopped it, PipeWire went away). Set before start(); must only hand over.
    std::function<void()> onStopped;

    // Frames handed to the writer queue so far, and frames the cast delivered. Any thread.
    quint64 framesDelivered() const;
    quint64 framesReceived() const;

    // What the stream's thread works with; defined in the source file.
    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace tamsel::portal
