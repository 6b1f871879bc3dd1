#include "engine/recorder.h"

#include "capture/capture_stream.h"
#include "capture/click_watcher.h"
#include "capture/pointer_reader.h"
#include "capture/pulse/sound_capture.h"
#include "capture/screen_capture.h"
#include "capture/screen_saver.h"
#include "engine/movie_writer.h"
#include "engine/timeline.h"
#include "media/audio_samples.h"
#include "media/limits.h"
#include "media/serial_executor.h"
#include "storage/background.h"
#include "storage/uploader.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMetaObject>
#include <QTimer>

#include <time.h>

#include <algorithm>

namespace tamsel {

MediaTime hostNow() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return MediaTime::fromNanoseconds(qint64(t.tv_sec) * 1'000'000'000 + t.tv_nsec);
}

namespace {

constexpr int tickMs = 100;
// How long a stop waits for the capture's first picture when none came yet; also how long a
// recording with sound runs without a picture before its movie starts on black.
constexpr std::chrono::seconds firstFrameWait{5};
const QString soundOnlyNotice = QStringLiteral(
    "The screen capture delivered no picture; the movie has the sound only, on a black picture.");
constexpr int persistTicks = 50; // every 5 s
constexpr int refreshTicks = 3;  // every 0.3 s
const char writerQueueLabel[] = "tamsel-writer";

// Runs `job` on the main thread, later; nothing happens once the recorder is gone.
void onMainThread(std::weak_ptr<Recorder> recorder, std::function<void(Recorder&)> job) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [recorder = std::move(recorder), job = std::move(job)] {
            if (auto r = recorder.lock())
                job(*r);
        },
        Qt::QueuedConnection);
}

// The clean-up of a start that failed after the service accepted the recording: the service's
// recording is discarded (its failure ignored) and the folder removed; the cause is passed on.
QCoro::Task<Result<std::shared_ptr<Recorder>>> abandon(TamselAPI api, QString id, RecordingStore store,
                                                       std::optional<QString> folder, Error cause) {
    auto discarding = api.discard(id);
    co_await discarding;
    if (folder)
        store.remove(*folder);
    co_return fail(std::move(cause));
}

} // namespace

// The sound sources of a recording, made and destroyed on the main thread. Each source's
// converter (AudioSamples) lives on the writer queue, shared only with the jobs that use it.
struct Recorder::Sound {
    std::unique_ptr<SoundCapture> microphone;
    std::unique_ptr<SoundCapture> systemAudio;
};

Recorder::Recorder(TamselAPI api, RecordingStore store, CaptureSource source, QString folder,
                   SavedRecording saved, std::optional<double> cap)
    : m_api(std::move(api))
    , m_store(std::move(store))
    , m_source(std::move(source))
    , m_folder(std::move(folder))
    , m_saved(std::move(saved))
    , m_cap(cap) {}

Recorder::~Recorder() {
    // The timer may be the one whose tick let go of the recorder: delete it once that has returned.
    if (m_timer) {
        m_timer->stop();
        m_timer.release()->deleteLater();
    }
}

QCoro::Task<Result<std::shared_ptr<Recorder>>>
Recorder::start(CaptureSource source, Options options, Account account, RecordingStore store, OwnClient own) {
    auto filtering = ScreenCapture::filter(source, options.includedWindows, own, options.parentWindow);
    auto filter = co_await filtering;
    if (!filter)
        co_return fail(filter.error());
    auto starting = start(std::move(*filter), std::move(options), std::move(account), std::move(store));
    co_return co_await starting;
}

QCoro::Task<Result<std::shared_ptr<Recorder>>> Recorder::start(CaptureFilter filter, Options options,
                                                               Account account, RecordingStore store) {
    // One point is one pixel on X11; a portal's cast is as large as its pictures.
    const QRect content = filter.cast ? filter.source.frame() : ScreenCapture::area(filter.source);
    const QSize size = ScreenCapture::outputSize(content.width(), content.height());

    TamselAPI api(account, TamselAPI::sharedSession());
    auto asking = api.start(filter.source.surface(), size.width(), size.height());
    auto started = co_await asking;
    if (!started)
        co_return fail(started.error());
    const QString id = started->id;

    auto folder = store.create();
    if (!folder) {
        auto abandoning = abandon(api, id, store, std::nullopt, folder.error());
        co_return co_await abandoning;
    }
    // The folder is this recording's until its uploader is done with it: no recovery, in this
    // program or another, touches it meanwhile.
    auto claim = store.claim(*folder);
    const SavedRecording saved(account, id, started->url, size.width(), size.height(),
                               filter.source.surface());
    if (auto ok = store.save(saved, *folder); !ok) {
        auto abandoning = abandon(api, id, store, *folder, ok.error());
        co_return co_await abandoning;
    }

    const bool sound = options.microphone || options.systemAudio;
    auto writer = MovieWriter::create(*folder, size.width(), size.height(), sound);
    if (!writer) {
        auto abandoning = abandon(api, id, store, *folder, writer.error());
        co_return co_await abandoning;
    }

    std::shared_ptr<Recorder> r(new Recorder(api, store, filter.source, *folder, saved,
                                             Limits::enforcedCap(started->capSeconds, started->enforce)));
    r->m_length = options.length;
    r->m_queue = std::make_unique<SerialExecutor>(QString::fromLatin1(writerQueueLabel));
    r->m_writer = std::move(*writer);
    r->m_uploader = Uploader::create(api, store, *folder, id, 1.0);
    if (claim)
        r->m_uploader->hold(std::move(*claim));
    // What the service holds goes into the record at once: after a power cut it may be all
    // that is left of the movie.
    r->m_uploader->onPartAccepted = [weak = std::weak_ptr<Recorder>(r)](qint64 parts) {
        if (auto recorder = weak.lock())
            recorder->partsAccepted(parts);
    };
    // Each segment pokes the uploader, which sends every part that is complete, one at a time.
    r->m_writer->setOnSegment([uploader = std::weak_ptr<Uploader>(r->m_uploader)] {
        if (auto u = uploader.lock())
            u->pump();
    });
    // A Wayland desktop keeps the pointer and other applications' clicks private: on the portal
    // the pointer comes only with the cast's cursor metadata, where the desktop offers it (else
    // the log stays empty and its side files are not sent), and clicks never.
    if (!filter.cast)
        r->m_reader = std::make_unique<PointerReader>();
    const QRect area = r->m_reader ? r->m_reader->area(r->m_source) : r->m_source.frame();
    r->m_pointer = PointerLog(area.width(), area.height());

    MovieWriter* movie = r->m_writer.get();
    SerialExecutor* queue = r->m_queue.get();
    r->m_capture = std::make_unique<CaptureStream>(
        *queue, [movie](const VideoFrame& frame, MediaTime at) { movie->appendVideo(frame, at); });
    r->m_capture->onStopped = [weak = std::weak_ptr<Recorder>(r)] {
        onMainThread(weak, [](Recorder& recorder) { recorder.mustStop(); });
    };

    // Sound first, so that a source that cannot start fails before any frame is grabbed; sound
    // that arrives before the first frame is dropped by the writer.
    r->m_sound = std::make_unique<Sound>();
    const auto startSound = [&](SoundCapture::Kind kind, std::optional<QString> device) {
        auto samples = std::make_shared<AudioSamples>(); // one converter per source, writer queue
        const int source = int(kind);
        SoundCapture::Callbacks callbacks;
        callbacks.onSound = [queue, movie, samples, source](SoundChunk chunk) {
            queue->async([movie, samples, source, chunk = std::move(chunk)] {
                const auto mono = samples->mono(chunk.format, chunk.bytes);
                if (mono.empty())
                    return;
                // The stream is laid down sample after sample; where it drifts from the host
                // clock, its converter stretches or squeezes it a little.
                if (const auto behind = movie->appendAudio(mono, chunk.at, source))
                    samples->compensate(*behind);
            });
        };
        // A source that goes away leaves the recording running: the mixer fills its part with
        // silence and the other source and the picture go on.
        callbacks.onStopped = [](Error) {};
        return SoundCapture::start(kind, std::move(device), std::move(callbacks));
    };
    std::optional<Error> failure;
    if (options.systemAudio) {
        auto capture = startSound(SoundCapture::Kind::systemAudio, std::nullopt);
        if (capture)
            r->m_sound->systemAudio = std::move(*capture);
        else
            failure = capture.error();
    }
    std::optional<QString> microphone = options.microphoneID;
    if (!failure && options.microphone && !microphone) {
        // Without a chosen one, a real input or none: never an output's monitor.
        if (auto found = SoundCapture::defaultMicrophone(); !found)
            failure = found.error();
        else if (!*found)
            r->m_notices.append(QStringLiteral("The computer has no microphone: recording without it."));
        else
            microphone = (*found)->id;
    }
    if (!failure && options.microphone && microphone) {
        auto capture = startSound(SoundCapture::Kind::microphone, microphone);
        if (capture)
            r->m_sound->microphone = std::move(*capture);
        else
            failure = capture.error();
    }
    if (!failure) {
        const MediaTime captureStart = hostNow();
        if (auto ok = r->m_capture->start(filter, size); !ok)
            failure = ok.error();
        r->m_captureStart = captureStart;
        r->m_hasSound = r->m_sound->microphone || r->m_sound->systemAudio;
    }
    if (failure) {
        r->release();
        r->m_queue->sync([movie] { movie->cancel(); });
        r.reset();
        auto abandoning = abandon(api, id, store, *folder, *failure);
        co_return co_await abandoning;
    }

    r->watch();
    co_return r;
}

void Recorder::watch() {
    m_timer = std::make_unique<QTimer>();
    m_timer->setInterval(tickMs);
    m_timer->setTimerType(Qt::PreciseTimer);
    // The timer belongs to the recorder and dies with it, so `this` is valid on every timeout.
    QObject::connect(m_timer.get(), &QTimer::timeout, [this] { tick(); });
    m_timer->start();

    m_awake = std::make_unique<ScreenSaverInhibit>();
    if (!m_reader) // no clicks of other applications on a Wayland desktop
        return;
    // Clicks in every application; without XInput 2 the recording goes on without them.
    if (auto watcher = ClickWatcher::start([this] { clicked(); }))
        m_clicks = std::move(*watcher);
}

void Recorder::clicked() {
    if (m_ending)
        return;
    const MediaTime now = hostNow();
    std::optional<double> movieTime;
    MovieWriter* writer = m_writer.get();
    m_queue->sync([&] {
        if (const auto m = writer->timeline().map(now))
            movieTime = m->seconds();
    });
    if (!movieTime)
        return; // paused or not started
    const QPoint at = m_reader->position();
    const QRect area = m_reader->area(m_source);
    m_pointer.click(*movieTime, QPointF(at), QRectF(area), m_clicks->frontmostApplication());
}

void Recorder::tick() {
    if (m_ending)
        return;
    auto self = shared_from_this(); // the callbacks below may let go of the recorder
    ++m_ticks;
    const MediaTime now = hostNow();

    double elapsed = 0;
    std::optional<double> movieTime;
    bool failed = false;
    bool lengthReached = false;
    MovieWriter* writer = m_writer.get();
    m_queue->sync([&] {
        // Sound goes into the movie only once its clock runs: a recording with sound that has
        // waited long enough for a picture starts on black (the picture follows when it comes).
        if (m_hasSound && !m_black && !writer->timeline().started() &&
            now - m_captureStart >= MediaTime::fromSeconds(firstFrameWait.count())) {
            writer->appendBlack(m_captureStart);
            m_black = true;
        }
        writer->tick(now);
        const Timeline timeline = writer->timeline();
        elapsed = timeline.elapsed(now);
        if (const auto m = timeline.map(now))
            movieTime = m->seconds();
        failed = writer->error().has_value();
        if (m_length)
            lengthReached = timeline.started() ? elapsed >= *m_length : now >= endOfLength(*m_length);
    });
    m_elapsed = elapsed;

    if (movieTime && m_reader) {
        const QPoint at = m_reader->position();
        const QRect area = m_reader->area(m_source);
        m_pointer.move(*movieTime, QPointF(at), QRectF(area));
    } else if (movieTime) {
        if (const auto at = m_capture->pointer())
            m_pointer.move(*movieTime, *at, QRectF(m_source.frame()));
    }
    if (m_ticks % persistTicks == 0)
        persist();
    if (m_ticks % refreshTicks == 0 && onTick)
        onTick();

    const qint64 bytes = QFileInfo(RecordingStore::video(m_folder)).size();
    if (failed || lengthReached || Limits::shouldStop(m_elapsed, bytes / Limits::partBytes, m_cap))
        mustStop();
}

MediaTime Recorder::endOfLength(double length) const {
    const Timeline timeline = m_writer->timeline();
    const MediaTime span = MediaTime::fromSeconds(length);
    if (!timeline.started())
        return m_captureStart + span;
    return *timeline.origin + timeline.pausedTotal + span;
}

void Recorder::mustStop() {
    if (!m_ending && onMustStop)
        onMustStop();
}

void Recorder::partsAccepted(qint64 parts) {
    if (m_stopped)
        return; // the record is the uploader's now
    notePartsSent(parts);
    (void)m_store.save(m_saved, m_folder); // best effort: the next save tries again
}

void Recorder::notePartsSent(qint64 parts) {
    while (m_saved.parts.size() < parts) {
        const qint64 end = qint64(m_saved.parts.size() + 1) * Limits::partBytes;
        m_saved.parts.append(m_writer->wholeUntil(end));
    }
}

void Recorder::persist() {
    if (m_stopped)
        return;
    m_saved.duration = std::min(m_elapsed, Limits::maxSeconds);
    notePartsSent(m_uploader->partsSent());
    (void)m_store.save(m_saved, m_folder); // best effort: the next save tries again
    (void)m_store.save(m_pointer, m_folder);
}

void Recorder::togglePause() {
    if (m_ending)
        return;
    const MediaTime now = hostNow();
    m_isPaused = !m_isPaused;
    MovieWriter* writer = m_writer.get();
    const bool paused = m_isPaused;
    m_queue->sync([writer, paused, now] {
        if (paused)
            writer->pause(now);
        else
            writer->resume(now);
    });
    if (onTick)
        onTick();
}

void Recorder::release() {
    m_ending = true;
    if (m_timer)
        m_timer->stop();
    // The picture ends first: frames grabbed until here go into the movie, later ones do not.
    if (m_capture)
        m_capture->stop();
    m_clicks.reset();
    m_awake.reset();
    if (m_sound) { // no sound callback runs once these are gone
        m_sound->microphone.reset();
        m_sound->systemAudio.reset();
    }
    m_queue->sync([] {}); // everything delivered so far has been handled
}

QCoro::Task<Result<void>> Recorder::stop() {
    MediaTime now = hostNow(); // the recording ends when asked to, not once capture wound down
    if (m_ending)
        co_return fail(Error::media(QStringLiteral("The recording has already ended.")));
    auto self = shared_from_this();
    m_ending = true; // no tick or pause from here
    MovieWriter* writer = m_writer.get();
    m_queue->sync([&] {
        // A recording of a set length ends there, however late the stop came (a busy machine
        // runs the tick late); whatever was captured after the end stays out of the movie.
        if (m_length)
            now = std::min(now, endOfLength(*m_length));
        writer->setEnd(now);
    });
    // A desktop portal sends a picture only when the screen changes, and a loaded desktop may
    // take seconds over the first: rather than end a short recording with none, wait a little
    // (not when the movie has started on black already: it waited then).
    if (m_capture && m_capture->framesDelivered() == 0 && !m_black) {
        auto waiting = m_capture->firstFrame(firstFrameWait);
        co_await waiting;
    }
    release();
    bool pictured = false;
    m_queue->sync([&] {
        // With sound, a recording without a picture keeps its sound, on black from its start.
        if (m_hasSound && !writer->timeline().started())
            writer->appendBlack(m_captureStart);
        pictured = writer->timeline().started();
        writer->ensurePoster();
    });
    if (pictured && m_hasSound && m_capture->framesDelivered() == 0)
        m_stopNotice = soundOnlyNotice;
    if (!pictured) { // a movie without a picture or sound is no recording: nothing is sent
        auto throwing = throwAway();
        co_await throwing;
        co_return fail(Error::media(QStringLiteral("The screen capture delivered no picture, so nothing "
                                                   "was recorded; the recording was discarded.")));
    }
    // finish() blocks until the encoders drained: off the main thread.
    auto finishing = inBackground([writer, now] { return writer->finish(now); });
    const Result<double> duration = co_await finishing;
    if (!duration)
        co_return fail(duration.error());
    m_elapsed = *duration;
    m_saved.captured = true;
    persist();
    m_stopped = true; // from here the uploader owns the record
    co_return Result<void>();
}

QCoro::Task<void> Recorder::discard() {
    if (m_ending)
        co_return;
    auto self = shared_from_this();
    release();
    auto throwing = throwAway();
    co_await throwing;
}

QCoro::Task<void> Recorder::throwAway() {
    auto self = shared_from_this();
    m_discarded = true;
    m_stopped = true;
    MovieWriter* writer = m_writer.get();
    m_queue->sync([writer] { writer->cancel(); });
    m_store.remove(m_folder);
    auto discarding = m_api.discard(m_saved.id);
    co_await discarding; // best effort
}

} // namespace tamsel
