#pragma once

// The pictures of a portal cast: a PipeWire stream on the portal's remote, read on a thread of
// its own. Private to kit/capture; portal::filter opens it and CaptureStream runs it.

#include "media/error.h"
#include "media/media_time.h"
#include "media/video_frame.h"

#include <QCoroTask>
#include <QPoint>
#include <QSize>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tamsel {
class SerialExecutor;
}

namespace tamsel::portal {

class Session;

// Connects to the cast's node and receives its frames in shared memory (MemFd or MemPtr; a
// DMA-BUF is read through a mapping when it is all the producer offers). Once started, each
// frame is scaled to the output size, converted to NV12 and handed to `onVideo` on the writer
// queue, stamped with CLOCK_MONOTONIC when it arrived; frames come only when the screen changed,
// at most 30 a second (a frame that arrives sooner waits for its turn, and is replaced by a newer
// one). Between open() and start() the newest picture is kept, and it is the first frame handed
// over, stamped when the stream starts (it is what the screen shows then); when none came
// before, the first picture that comes, however late, is stamped so.
// When the cast carries the cursor as metadata (the portal's metadata mode), the stream asks for
// it on every buffer, keeps the last image, draws it into each picture at its position (before
// scaling, so it scales with the picture) and tells where the pointer is (pointer()); a buffer
// that only moves the cursor makes a new frame of the last picture, on the same 1/30 s grid.
// Opened, started and stopped on one thread; runs once.
class PipeWireStream {
public:
    using VideoHandler = std::function<void(const VideoFrame& frame, MediaTime time)>;

    // The stream keeps `session` open while it runs.
    explicit PipeWireStream(std::shared_ptr<Session> session);
    // A stream of `node` on the PipeWire connection `fd`, which it takes over, with the cursor in
    // `cursorMode` (a portal::CursorMode, 0 for none): for a producer that is no portal's cast.
    PipeWireStream(int fd, quint32 node, uint cursorMode);
    // Stops.
    ~PipeWireStream();
    PipeWireStream(const PipeWireStream&) = delete;
    PipeWireStream& operator=(const PipeWireStream&) = delete;

    // Connects and starts the stream's thread; pictures are kept, not handed over, until start().
    // Fails when PipeWire refuses the connection, or when opened already.
    Result<void> open();
    // The size of the pictures PipeWire agreed on with the producer: suspends until it is known
    // (the format is negotiated and the first picture came, or a moment after the format when the
    // producer sends none), at most `wait`. Fails when the cast ended first or nothing was agreed
    // in time. The caller's thread, after open().
    QCoro::Task<Result<QSize>> negotiatedSize(std::chrono::milliseconds wait);
    // Hands frames of `outputSize` to `onVideo` on `queue` (which must outlive the stream), the
    // kept picture first. `onStopped` is called once, on the stream's thread, when the cast ends
    // on its own (the portal or the compositor stopped it, PipeWire went away); it must only
    // hand over. Fails when not open, when started before, or when the cast has ended.
    Result<void> start(SerialExecutor& queue, VideoHandler onVideo, std::function<void()> onStopped,
                       QSize outputSize);
    // Stops the thread and waits for the writer queue to hand over every frame that arrived
    // before the call (the one waiting for its turn too); no frame is delivered after it
    // returns. From the writer queue itself, the frames queued behind it are dropped. Harmless
    // when not running.
    void stop();
    bool isRunning() const;

    // Frames handed to the writer queue so far, and frames the cast delivered. Any thread.
    quint64 framesDelivered() const;
    quint64 framesReceived() const;
    // Whether the cast ended on its own (see start()). Any thread.
    bool hasEnded() const;

    // Where the pointer was in the cursor's last metadata, in pixels of the pictures of `picture`
    // size ((0, 0) their top-left corner). None unless the cast carries the cursor as metadata,
    // before its first position, and while the cursor is hidden (off the recorded screen).
    // Any thread.
    struct Pointer {
        QPoint position;
        QSize picture;
    };
    std::optional<Pointer> pointer() const;

    // What the stream's thread works with; defined in the source file.
    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace tamsel::portal
