#pragma once

#include "engine/audio_mixer.h"
#include "engine/timeline.h"
#include "media/error.h"
#include "media/media_time.h"
#include "media/video_frame.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

namespace tamsel {

class AudioCopy;
class MovieEncoder;
class SerialExecutor;

// Turns the timed screen frames and sound of one recording into the files of its folder:
// recording.mp4, a fragmented MP4 (H.264, and AAC when there is sound) that grows by segments of
// about 2 s, each appended the moment it is complete and announced through onSegment; audio.m4a,
// a low-rate copy of the sound; poster.jpg, a still from 3 s in (or the last frame).
//
// Threads. Every call except finish() belongs on the recording's writer queue (one thread at a
// time); the clock, the mixer and the frame state live there without a lock. Frames and sound go
// through bounded queues to the encoder thread, which appends segments to recording.mp4 and calls
// onSegment, and to the audio copy's thread. finish() runs once the capture has stopped and the
// writer queue is drained; it blocks until every segment is out.
class MovieWriter {
public:
    // Frames waiting for or in the encoder; a frame that finds the queue full is dropped.
    static constexpr int videoQueueFrames = 8;
    // Sound blocks queued per encoder; those that find no room wait on the writer queue, in
    // order, and go as room comes.
    static constexpr int audioQueueBlocks = 64;

    // Creates recording.mp4 (0600, replacing a file of that name) and, with `audio`, audio.m4a
    // in `folder`, and starts the encoders. `width` and `height` must be even and at least 2.
    // Fails with the file's or the encoder's error. Any thread.
    static Result<std::unique_ptr<MovieWriter>> create(const QString& folder, qint64 width, qint64 height,
                                                       bool audio);
    // Cancels the writer when neither finish() nor cancel() ran.
    ~MovieWriter();
    MovieWriter(const MovieWriter&) = delete;
    MovieWriter& operator=(const MovieWriter&) = delete;

    // The video bit rate: 3.5 Mbit/s for 1920 x 1080, in proportion to the area, kept within
    // 1 to 3.5 Mbit/s.
    static qint64 videoBitRate(qint64 width, qint64 height);

    qint64 width() const { return m_width; }
    qint64 height() const { return m_height; }
    const QString& folder() const { return m_folder; }

    // Called on the encoder thread after every segment was appended to recording.mp4 and synced
    // to the disk, or failed to be. It must not block. Set it once, before the first frame.
    void setOnSegment(std::function<void()> onSegment);

    // The movie time in seconds up to which the first `bytes` of recording.mp4 hold a whole movie:
    // the end of the last fragment within them; 0 when none is. Any thread.
    double wholeUntil(qint64 bytes) const;

    // A complete screen frame (width x height) captured at source time `at`. The first frame
    // starts the clock. The frame is dropped when the encoder is behind, the time does not
    // advance, the clock maps it to nothing or the writer no longer writes. A frame more than 2 s
    // after the last key frame is preceded by the last picture, repeated at the 2 s mark as a key
    // frame. Writer queue.
    void appendVideo(const VideoFrame& frame, MediaTime at);
    // A black picture at source time `at`, for a recording whose capture delivered none: the
    // movie then carries its sound. Like a first frame it starts the clock; a picture that comes
    // later follows it. Writer queue.
    void appendBlack(MediaTime at);
    // The next mono 48 kHz sound of `source` (a continuous stream), whose first sample was
    // captured at `at`; it follows the source's previous sound without a gap (AudioMixer::append).
    // Sound before the first frame is kept (the first earlySoundSeconds of it) and goes in from
    // the first frame's time on once it comes: a picture stamped earlier than it arrived loses no
    // sound. Dropped without sound, from the end on (setEnd) or when the clock maps it to
    // nothing. Returns how many frames the source's stream stands before `at`, for its converter
    // to make up; none when dropped or kept. Never waits for the encoders: sound they have no
    // room for waits in order and goes with the next sound, the next tick or at the finish.
    // Writer queue.
    std::optional<double> appendAudio(std::span<const float> samples, MediaTime at, int source = 0);
    // Sound kept before the first frame at most, in seconds of all sources together.
    static constexpr int earlySoundSeconds = 20;
    // Ends what goes into the movie at source time `at`: frames and sound captured from then on
    // are dropped, and no repeat goes past it. For a recording whose stop comes later than its
    // end (a set length, a busy machine). Writer queue.
    void setEnd(MediaTime at);
    // The recorder's periodic tick at source time `at`: repeats the last frame once half a
    // second has passed without one, and at the 2 s mark after the last key frame when no frame
    // came since (a tick late, at the mark's time), so key frames are never more than 2 s apart.
    // Writer queue.
    void tick(MediaTime at);
    void pause(MediaTime at);
    void resume(MediaTime at);
    // Saves the poster from the last frame if none was saved yet. Writer queue.
    void ensurePoster();
    // Waits until a frame and a block of sound would find room in front of the encoders, or
    // `timeout` passes; answers whether there is room. For feeding the writer faster than real
    // time (conversions, tests, benchmarks): a live capture never waits. Any thread.
    bool waitUntilReady(std::chrono::milliseconds timeout);

    // Ends the movie at source time `at` (or at the pause point while paused), hands over the
    // last segment and closes the files; yields the duration in seconds. Fails with the first
    // file error, else with the encoder's error. Blocks; any thread once the capture stopped.
    Result<double> finish(MediaTime at);
    // Stops writing at once; the files stay as they are. Writer queue.
    void cancel();

    // The first error appending to recording.mp4, else the encoder's failure; none while all is
    // well. Writer queue (or any thread).
    std::optional<Error> error() const;
    // A copy of the clock. Writer queue.
    Timeline timeline() const { return m_timeline; }

private:
    class InputGate;
    enum class State { Writing, Finished, Cancelled };

    MovieWriter(const QString& folder, qint64 width, qint64 height);
    // Writes `frame` at movie time `at`; with `end`, it is the last picture of a movie that ends
    // there.
    void write(const VideoFrame& frame, MediaTime at, std::optional<MediaTime> end = std::nullopt);
    // Hands one frame at movie time `m` (90 kHz) to the encoder; false when it has no room.
    bool encode(const VideoFrame& frame, MediaTime m, bool key);
    // Queues `blocks` for both encoders; false when there were none.
    bool writeAudio(std::vector<AudioMixer::Block> blocks);
    // Hands the waiting sound to the encoders while they have room, waiting up to `wait` for
    // each place (none: never waits).
    void sendAudio(std::chrono::milliseconds wait);
    void savePosterFrom(const VideoFrame& frame);
    // Lays the sound kept before the first frame on the clock that has just started.
    void mixEarlySound();
    // Appends a piece of the movie the encoder made. Encoder thread.
    void appendBytes(std::span<const uint8_t> bytes);
    // Syncs the segment appended since the last, whose media ends at `endTicks` (90 kHz), and
    // notes it. Encoder thread.
    void endSegment(qint64 endTicks);
    void fileFailed(const QString& what, int code);
    void encoderFailed(const Error& error);
    bool encoderOk() const;
    bool writing() const;

    const QString m_folder;
    const qint64 m_width;
    const qint64 m_height;
    std::function<void()> m_onSegment; // set once before capture; read on the encoder thread

    // Writer queue.
    State m_state = State::Writing;
    Timeline m_timeline;
    AudioMixer m_mixer;
    VideoFrame m_lastFrame;                           // the newest picture appended
    VideoFrame m_lastWritten;                         // the newest picture the encoder was given
    MediaTime m_lastVideoTime = MediaTime::invalid(); // on the encoder's 90 kHz grid
    std::optional<MediaTime> m_lastKeyTime;           // movie time of the last forced key frame
    bool m_posterSaved = false;
    // Sound that came before the first frame, oldest first, and how many samples it holds.
    struct EarlySound {
        int source = 0;
        MediaTime at;
        std::vector<float> samples;
    };
    std::vector<EarlySound> m_earlySound;
    qint64 m_earlySamples = 0;
    std::optional<MediaTime> m_end; // setEnd()
    // Sound for the movie's encoder and for the audio copy that found no room yet, oldest first.
    std::deque<std::shared_ptr<const AudioMixer::Block>> m_soundWaiting;
    std::deque<std::shared_ptr<const AudioMixer::Block>> m_copyWaiting;

    // The movie file: written only on the encoder thread until finish() or cancel() closes it.
    int m_file = -1;
    qint64 m_fileBytes = 0;     // encoder thread: what was appended so far
    bool m_segmentTorn = false; // encoder thread: an append of the segment under way failed

    struct Fragment {
        qint64 fileEnd = 0; // the file's size once the fragment is on the disk
        double movieEnd = 0;
    };
    mutable std::mutex m_fragmentLock;
    std::vector<Fragment> m_fragments; // guarded by m_fragmentLock; in file order

    mutable std::mutex m_errorLock;
    std::optional<Error> m_fileError;    // guarded by m_errorLock; the first append error, kept
    std::optional<Error> m_encoderError; // guarded by m_errorLock; the encoder's first failure

    // Encoder thread (each object only on its executor once made).
    std::unique_ptr<MovieEncoder> m_encoder;
    std::unique_ptr<AudioCopy> m_audioCopy;
    bool m_audioCopyFailed = false; // audio copy thread
    std::unique_ptr<InputGate> m_videoGate;
    std::unique_ptr<InputGate> m_soundGate;
    std::unique_ptr<InputGate> m_copyGate;
    std::shared_ptr<std::atomic<bool>> m_cancelled;
    // Declared last: destroyed first, so their threads end before the objects they use go.
    std::unique_ptr<SerialExecutor> m_copyQueue;
    std::unique_ptr<SerialExecutor> m_encoderQueue;
};

} // namespace tamsel
