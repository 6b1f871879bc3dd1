#include "engine/movie_writer.h"

#include "engine/audio_copy_p.h"
#include "engine/movie_encoder_p.h"
#include "engine/poster_p.h"
#include "media/ffmpeg_p.h"
#include "media/file_sync.h"
#include "media/movie_file.h"
#include "media/serial_executor.h"
#include "storage/recording_store.h"

#include <QFile>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamsel {

namespace {

// How long finish() waits for room for each block of the sound still waiting for an encoder.
constexpr std::chrono::seconds finalAudioWait{10};
// The sound that may wait for an encoder that is behind: a minute (12 MiB).
constexpr size_t audioWaitingBlocks = 60 * 48000 / 1024;
const MediaTime keyInterval(2, 1);
const MediaTime repeatAfter(1, 2);
const MediaTime markWait(1, 10); // one tick of the recorder
const MediaTime posterTime(3, 1);
const MediaTime oneFrame(1, 30);

QString systemText(int code) {
    return QString::fromLocal8Bit(strerror(code));
}

} // namespace

// Admission to one encoder's input: at most `capacity` jobs wait for or run on its thread.
class MovieWriter::InputGate {
public:
    explicit InputGate(int capacity)
        : m_capacity(capacity) {}

    // Takes a place if one is free; never waits. Any thread.
    bool tryEnter() {
        std::lock_guard lock(m_lock);
        if (m_queued >= m_capacity)
            return false;
        ++m_queued;
        return true;
    }
    // Takes a place, waiting at most `wait` for one. Any thread.
    bool enter(std::chrono::milliseconds wait) {
        std::unique_lock lock(m_lock);
        if (!m_room.wait_for(lock, wait, [this] { return m_queued < m_capacity; }))
            return false;
        ++m_queued;
        return true;
    }
    // Waits at most `wait` until a place is free, without taking it. Any thread.
    bool waitForRoom(std::chrono::milliseconds wait) {
        std::unique_lock lock(m_lock);
        return m_room.wait_for(lock, wait, [this] { return m_queued < m_capacity; });
    }
    // Gives the place back once the job has run. The encoder's thread.
    void leave() {
        {
            std::lock_guard lock(m_lock);
            --m_queued;
        }
        m_room.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_room;
    int m_queued = 0; // guarded by m_lock
    const int m_capacity;
};

qint64 MovieWriter::videoBitRate(qint64 width, qint64 height) {
    const auto rate = qint64(std::trunc(double(width * height) / 2073600.0 * 3500000.0));
    return std::clamp<qint64>(rate, 1000000, 3500000);
}

MovieWriter::MovieWriter(const QString& folder, qint64 width, qint64 height)
    : m_folder(folder)
    , m_width(width)
    , m_height(height)
    , m_cancelled(std::make_shared<std::atomic<bool>>(false)) {}

Result<std::unique_ptr<MovieWriter>> MovieWriter::create(const QString& folder, qint64 width, qint64 height,
                                                         bool audio) {
    if (width < 2 || height < 2 || width % 2 || height % 2 || width > 16384 || height > 16384)
        return fail(
            Error::media(QStringLiteral("A movie of %1 x %2 pixels cannot be made: both sides must be "
                                        "even and between 2 and 16384.")
                             .arg(width)
                             .arg(height)));
    auto writer = std::unique_ptr<MovieWriter>(new MovieWriter(folder, width, height));
    MovieWriter* self = writer.get();

    const QString path = RecordingStore::video(folder);
    const QByteArray name = QFile::encodeName(path);
    writer->m_file = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (writer->m_file < 0 || ::fchmod(writer->m_file, 0600) != 0) {
        const int code = errno;
        return fail(Error::file(QStringLiteral("Could not create %1: %2").arg(path, systemText(code)), code));
    }

    auto encoder = MovieEncoder::open(int(width), int(height), videoBitRate(width, height), audio,
                                      {[self](std::span<const uint8_t> bytes) { self->appendBytes(bytes); },
                                       [self](qint64 endTicks) { self->endSegment(endTicks); }});
    if (!encoder)
        return fail(encoder.error());
    writer->m_encoder = std::move(*encoder);
    writer->m_videoGate = std::make_unique<InputGate>(videoQueueFrames);
    if (audio) {
        auto copy = AudioCopy::open(RecordingStore::audio(folder));
        if (!copy)
            return fail(copy.error());
        writer->m_audioCopy = std::move(*copy);
        writer->m_soundGate = std::make_unique<InputGate>(audioQueueBlocks);
        writer->m_copyGate = std::make_unique<InputGate>(audioQueueBlocks);
        writer->m_copyQueue = std::make_unique<SerialExecutor>(QStringLiteral("tamsel-m4a-copy"));
    }
    writer->m_encoderQueue = std::make_unique<SerialExecutor>(QStringLiteral("tamsel-encoder"));
    // The new files' entries reach the disk now: their synced fragments are of no use without.
    (void)syncFolder(folder);
    return writer;
}

MovieWriter::~MovieWriter() {
    if (m_state == State::Writing)
        cancel();
}

void MovieWriter::setOnSegment(std::function<void()> onSegment) {
    m_onSegment = std::move(onSegment);
}

bool MovieWriter::encoderOk() const {
    std::lock_guard lock(m_errorLock);
    return !m_encoderError;
}

bool MovieWriter::writing() const {
    return m_state == State::Writing && encoderOk();
}

void MovieWriter::appendVideo(const VideoFrame& frame, MediaTime at) {
    if (frame.width() != m_width || frame.height() != m_height)
        return; // not a picture of this movie
    if (m_end && at >= *m_end)
        return;
    if (!m_timeline.isPaused() && !m_timeline.started()) {
        m_timeline.start(at); // the first frame is movie time 0; sound never starts the clock
        mixEarlySound();
    }
    m_lastFrame = frame;
    if (!m_timeline.started())
        return;
    if (const auto m = m_timeline.map(at))
        write(frame, *m);
}

void MovieWriter::write(const VideoFrame& frame, MediaTime at, std::optional<MediaTime> end) {
    if (!writing())
        return;
    // The encoder counts in 90 kHz ticks: frames must advance on that grid.
    MediaTime m = at.rescaled(MovieEncoder::videoTimescale);
    if (!m.isValid() || m < MediaTime() || (m_lastVideoTime.isValid() && m <= m_lastVideoTime))
        return;
    // Pictures stay at least a frame's time apart, as players and editors expect of a movie of
    // 30 frames a second. One that comes sooner (a grab late in its slot followed by one early in
    // the next, a frame grabbed just after a repeat) is shown a frame after the last: later by
    // less than a frame, never lost.
    if (m_lastVideoTime.isValid() && m - m_lastVideoTime < oneFrame)
        m = (m_lastVideoTime + oneFrame).rescaled(MovieEncoder::videoTimescale);
    // A key frame at least every 2 s of movie time, whatever the frame rate; each one starts a
    // segment. A frame that comes later than the 2 s mark is preceded by the last picture,
    // repeated at the mark as the key frame, so that no segment is longer than 2 s; a frame
    // within a frame's time after the mark is itself moved back to the mark instead, so that the
    // repeat and the frame are never closer than a frame. (Frames after the mark less a frame
    // are key frames, so the last one written lies at least a frame before the mark.)
    while (m_lastKeyTime && m - *m_lastKeyTime > keyInterval && !m_lastWritten.isNull()) {
        const MediaTime mark = (*m_lastKeyTime + keyInterval).rescaled(MovieEncoder::videoTimescale);
        if (m - mark < oneFrame) {
            m = mark;
            break;
        }
        if (!encode(m_lastWritten, mark, true))
            break; // the encoder is behind: the next frame becomes the key frame
    }
    // A frame within a frame's time of the mark is the key frame itself: a busy screen needs no
    // repeats. So is the last one when the movie would otherwise end more than 2 s after a key.
    const bool key = !m_lastKeyTime || m - *m_lastKeyTime > keyInterval - oneFrame ||
                     (end && *end - *m_lastKeyTime > keyInterval);
    if (!encode(frame, m, key))
        return;
    m_lastWritten = frame;
    if (!m_posterSaved && m >= posterTime)
        savePosterFrom(frame);
}

bool MovieWriter::encode(const VideoFrame& frame, MediaTime m, bool key) {
    if (!m_videoGate->tryEnter())
        return false; // the encoder is behind: never wait for it
    if (key)
        m_lastKeyTime = m;
    m_encoderQueue->async([this, frame, ticks = m.value(), key, cancelled = m_cancelled] {
        if (!*cancelled && encoderOk()) {
            if (auto ok = m_encoder->encodeVideo(frame, ticks, key); !ok)
                encoderFailed(ok.error());
        }
        m_videoGate->leave();
    });
    m_lastVideoTime = m;
    return true;
}

void MovieWriter::appendBlack(MediaTime at) {
    VideoFrame black = VideoFrame::allocate(int(m_width), int(m_height));
    if (black.isNull())
        return;
    // Black in video range: luma 16, both chroma 128.
    for (int row = 0; row < black.height(); ++row)
        std::memset(black.y() + qsizetype(row) * black.yStride(), 16, size_t(black.width()));
    for (int row = 0; row < black.height() / 2; ++row)
        std::memset(black.uv() + qsizetype(row) * black.uvStride(), 128, size_t(black.width()));
    appendVideo(black, at);
}

void MovieWriter::setEnd(MediaTime at) {
    m_end = at;
}

std::optional<double> MovieWriter::appendAudio(std::span<const float> samples, MediaTime at, int source) {
    if (!m_soundGate || (m_end && at >= *m_end))
        return std::nullopt; // no sound track, or sound after the end
    if (!m_timeline.started()) {
        // Kept for the first frame, whose stamp may lie before its arrival; the first seconds
        // only: what comes later than that before any frame is dropped.
        if (m_earlySamples + qint64(samples.size()) <= qint64(earlySoundSeconds) * AudioMixer::sampleRate) {
            m_earlySound.push_back(
                EarlySound{source, at, std::vector<float>(samples.begin(), samples.end())});
            m_earlySamples += qint64(samples.size());
        }
        return std::nullopt;
    }
    const auto m = m_timeline.map(at);
    if (!m || !writing())
        return std::nullopt;
    const double behind = m_mixer.append(source, samples, m->seconds());
    while (writeAudio(m_mixer.drain())) {
    }
    return behind;
}

bool MovieWriter::writeAudio(std::vector<AudioMixer::Block> blocks) {
    const bool any = !blocks.empty();
    for (auto& b : blocks) {
        // Both encoders read the same block.
        auto block = std::make_shared<const AudioMixer::Block>(std::move(b));
        m_soundWaiting.push_back(block);
        m_copyWaiting.push_back(std::move(block));
    }
    sendAudio(std::chrono::milliseconds(0));
    return any;
}

void MovieWriter::sendAudio(std::chrono::milliseconds wait) {
    const auto enter = [wait](InputGate& gate) {
        return wait.count() > 0 ? gate.enter(wait) : gate.tryEnter();
    };
    while (!m_soundWaiting.empty() && enter(*m_soundGate)) {
        m_encoderQueue->async([this, block = std::move(m_soundWaiting.front()), cancelled = m_cancelled] {
            if (!*cancelled && encoderOk()) {
                if (auto ok = m_encoder->encodeAudio(block->frame, block->samples); !ok)
                    encoderFailed(ok.error());
            }
            m_soundGate->leave();
        });
        m_soundWaiting.pop_front();
    }
    while (!m_copyWaiting.empty() && enter(*m_copyGate)) {
        m_copyQueue->async([this, block = std::move(m_copyWaiting.front()), cancelled = m_cancelled] {
            if (!*cancelled && !m_audioCopyFailed) {
                if (auto ok = m_audioCopy->encode(block->frame, block->samples); !ok) {
                    // The copy is a side file: its failure never fails the recording.
                    qCWarning(lcMedia).noquote() << "The audio copy stopped:" << ok.error().description();
                    m_audioCopyFailed = true;
                }
            }
            m_copyGate->leave();
        });
        m_copyWaiting.pop_front();
    }
    // An encoder that takes nothing for this long has failed in all but name: the oldest sound
    // goes rather than all memory.
    for (auto* waiting : {&m_soundWaiting, &m_copyWaiting}) {
        if (waiting->size() > audioWaitingBlocks) {
            qCWarning(lcMedia) << "An encoder is stuck: sound dropped";
            waiting->erase(waiting->begin(), waiting->end() - std::ptrdiff_t(audioWaitingBlocks));
        }
    }
}

void MovieWriter::mixEarlySound() {
    std::vector<EarlySound> early = std::move(m_earlySound);
    m_earlySound.clear();
    m_earlySamples = 0;
    if (!writing())
        return;
    // Each source's stream goes on without a gap from its kept sound to what comes next; the
    // part before movie time 0 is cut off by the mixer.
    for (const EarlySound& e : early)
        m_mixer.append(e.source, e.samples, (e.at - *m_timeline.origin).seconds());
    while (writeAudio(m_mixer.drain())) {
    }
}

void MovieWriter::tick(MediaTime at) {
    if (m_soundGate && writing())
        sendAudio(std::chrono::milliseconds(0));
    if (m_lastFrame.isNull() || !m_timeline.started() || (m_end && at >= *m_end))
        return;
    const auto m = m_timeline.map(at);
    if (!m)
        return;
    if (!m_lastVideoTime.isValid())
        return;
    // A still screen delivers no frames: repeat the last one every half second, so the movie
    // keeps its pace, and at the 2 s mark, so that key frames (and segments) keep coming. A
    // frame grabbed just before the mark may still be on its way: the mark waits a tick for it.
    const MediaTime mark = m_lastKeyTime ? *m_lastKeyTime + keyInterval : *m;
    if (*m - m_lastVideoTime >= repeatAfter || *m >= mark + markWait)
        write(m_lastFrame, std::min(*m, mark));
}

void MovieWriter::pause(MediaTime at) {
    m_timeline.pause(at);
}

void MovieWriter::resume(MediaTime at) {
    m_timeline.resume(at);
}

void MovieWriter::ensurePoster() {
    if (!m_posterSaved && !m_lastFrame.isNull())
        savePosterFrom(m_lastFrame);
}

bool MovieWriter::waitUntilReady(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                     std::chrono::steady_clock::now());
    };
    for (InputGate* gate : {m_videoGate.get(), m_soundGate.get(), m_copyGate.get()}) {
        if (gate && !gate->waitForRoom(std::max(left(), std::chrono::milliseconds(0))))
            return false;
    }
    return true;
}

void MovieWriter::savePosterFrom(const VideoFrame& frame) {
    m_posterSaved = true; // one attempt only
    // Scaled, encoded and synced to the disk on the encoder's thread: the writer queue keeps pace.
    m_encoderQueue->async([frame, folder = m_folder, cancelled = m_cancelled]() mutable {
        if (!*cancelled && !savePoster(std::move(frame), RecordingStore::poster(folder)))
            qCWarning(lcMedia) << "Could not save the poster of" << folder;
    });
}

void MovieWriter::fileFailed(const QString& what, int code) {
    std::lock_guard lock(m_errorLock);
    if (!m_fileError)
        m_fileError = Error::file(
            QStringLiteral("%1 %2: %3.").arg(what, RecordingStore::video(m_folder), systemText(code)), code);
}

void MovieWriter::appendBytes(std::span<const uint8_t> bytes) {
    const auto* data = bytes.data();
    size_t left = bytes.size();
    while (left > 0 && m_file >= 0 && !m_segmentTorn) {
        const ssize_t n = ::write(m_file, data, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            fileFailed(QStringLiteral("Could not append to"), n < 0 ? errno : EIO);
            m_segmentTorn = true;
            break;
        }
        data += n;
        left -= size_t(n);
        m_fileBytes += n;
    }
}

void MovieWriter::endSegment(qint64 endTicks) {
    bool whole = m_file >= 0 && !std::exchange(m_segmentTorn, false);
    // Each fragment reaches the disk before anyone hears of it, so a power cut loses at most the
    // fragment under way. Here on the encoder's thread, never where the capture delivers.
    if (whole) {
        if (auto synced = syncData(m_file, RecordingStore::video(m_folder)); !synced) {
            fileFailed(QStringLiteral("Could not save"), synced.error().system()->code);
            whole = false;
        }
    }
    if (whole) {
        std::lock_guard lock(m_fragmentLock);
        m_fragments.push_back({m_fileBytes, double(endTicks) / MovieEncoder::videoTimescale});
    }
    // Called even when the append failed: the recorder learns of the error on its next tick.
    if (m_onSegment)
        m_onSegment();
}

double MovieWriter::wholeUntil(qint64 bytes) const {
    std::lock_guard lock(m_fragmentLock);
    // The fragments' ends grow with the file: the last one within `bytes`.
    const auto after = std::upper_bound(m_fragments.begin(), m_fragments.end(), bytes,
                                        [](qint64 b, const Fragment& f) { return b < f.fileEnd; });
    return after == m_fragments.begin() ? 0.0 : std::prev(after)->movieEnd;
}

void MovieWriter::encoderFailed(const Error& error) {
    qCWarning(lcMedia).noquote() << "The movie encoder failed:" << error.description();
    std::lock_guard lock(m_errorLock);
    if (!m_encoderError)
        m_encoderError = error;
}

Result<double> MovieWriter::finish(MediaTime at) {
    if (m_state != State::Writing)
        return fail(Error::media(QStringLiteral("The movie was already finished or cancelled.")));
    const double d = m_timeline.started() ? m_timeline.elapsed(at) : 0.0;
    const MediaTime e = MediaTime::fromSeconds(d, 600);
    // The last picture lasts until the end: repeat it one frame before, unless that would be
    // closer than a frame to the last. The last segment is no longer than the others: the
    // repeat is then a key frame, or without one the last picture is repeated at the 2 s mark
    // (which lies at least a frame after the last picture, a non-key frame).
    if (!m_lastFrame.isNull() && m_lastVideoTime.isValid()) {
        if (e - m_lastVideoTime >= oneFrame + oneFrame)
            write(m_lastFrame, e - oneFrame, e);
        else if (m_lastKeyTime && e - *m_lastKeyTime > keyInterval)
            write(m_lastFrame, *m_lastKeyTime + keyInterval);
    }
    if (m_soundGate) { // in steps: a long silent end never sits in memory at once
        while (writeAudio(m_mixer.drain(d))) {
        }
        sendAudio(finalAudioWait);
    }
    m_state = State::Finished;

    const qint64 endTicks = e.rescaled(MovieEncoder::videoTimescale).value();
    m_encoderQueue->sync([&] {
        if (encoderOk()) {
            if (auto ok = m_encoder->finish(endTicks); !ok)
                encoderFailed(ok.error());
        }
    });
    if (m_audioCopy) {
        bool torn = false;
        m_copyQueue->sync([&] {
            torn = m_audioCopyFailed;
            if (auto ok = m_audioCopy->finish(); !ok) {
                qCWarning(lcMedia).noquote()
                    << "Could not finish the audio copy:" << ok.error().description();
                torn = true;
            }
        });
        // A copy that stopped on an error (a full disk) is cut back to its last sound fragment
        // as the movie would be, or left out when nothing of it is sound.
        if (torn) {
            const QString path = RecordingStore::audio(m_folder);
            if (const auto kept = MovieFile::repair(path); !kept || *kept <= 0)
                QFile::remove(path);
        }
    }
    (void)syncData(m_file, RecordingStore::video(m_folder)); // each segment was synced already
    ::close(m_file);
    m_file = -1;

    std::lock_guard lock(m_errorLock);
    if (m_fileError)
        return fail(*m_fileError);
    if (m_encoderError)
        return fail(*m_encoderError);
    return d;
}

void MovieWriter::cancel() {
    if (m_state != State::Writing)
        return;
    m_state = State::Cancelled;
    *m_cancelled = true;
    // Wait for the job that may be running; the queued ones then do nothing. (A writer that
    // failed to start has no queues yet.)
    if (m_encoderQueue)
        m_encoderQueue->sync([] {});
    if (m_copyQueue)
        m_copyQueue->sync([] {});
    if (m_file >= 0)
        ::close(m_file);
    m_file = -1;
}

std::optional<Error> MovieWriter::error() const {
    std::lock_guard lock(m_errorLock);
    if (m_fileError)
        return m_fileError;
    return m_encoderError;
}

} // namespace tamsel
