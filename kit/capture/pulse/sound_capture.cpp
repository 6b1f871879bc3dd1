#include "capture/pulse/sound_capture.h"

#include "capture/sample_clock.h"

#include <pulse/error.h>
#include <pulse/pulseaudio.h>

#include <QCoreApplication>
#include <QScopeGuard>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>

namespace tamsel {

namespace {

qint64 monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// How long a stop waits for a source's sound up to the stop before it abandons the source.
constexpr int abandonAfterMs = 1000;

Error soundError(const QString& what, pa_context* context) {
    const int code = context ? pa_context_errno(context) : PA_ERR_UNKNOWN;
    return Error(SystemError{SystemError::Domain::Media, code,
                             QStringLiteral("%1: %2").arg(what, QString::fromUtf8(pa_strerror(code)))});
}

// How long the sound server may take to answer while starting: a server that is alive but hung
// (stopped by a debugger or a signal) must not hang the caller.
constexpr pa_usec_t answerUsec = 5'000'000;

Error noAnswer() {
    return Error(SystemError{SystemError::Domain::Media, PA_ERR_TIMEOUT,
                             QStringLiteral("Could not reach the sound server: it does not answer.")});
}

// A connection to the sound server on its own threaded main loop. Every call on the context
// happens with the loop's lock held.
struct Connection {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_time_event* deadline = nullptr;
    bool expired = false; // the deadline passed; loop thread, read with the lock held

    ~Connection() {
        // Nothing here waits on the server: the socket is closed and the loop's thread joined.
        if (loop)
            pa_threaded_mainloop_stop(loop);
        if (context) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        if (loop)
            pa_threaded_mainloop_free(loop); // frees the deadline's event too
    }

    // Connects, waiting at most answerUsec for the server. The deadline stays armed for the
    // calls that follow until disarm().
    Result<void> open() {
        loop = pa_threaded_mainloop_new();
        if (!loop)
            return fail(soundError(QStringLiteral("Could not reach the sound server"), nullptr));
        const QByteArray name = QCoreApplication::applicationName().isEmpty()
                                    ? QByteArray("Tamsel")
                                    : QCoreApplication::applicationName().toUtf8();
        context = pa_context_new(pa_threaded_mainloop_get_api(loop), name.constData());
        pa_context_set_state_callback(
            context,
            [](pa_context*, void* l) {
                pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0);
            },
            loop);
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return fail(soundError(QStringLiteral("Could not reach the sound server"), context));
        pa_threaded_mainloop_lock(loop);
        pa_threaded_mainloop_start(loop);
        timeval at{};
        pa_timeval_add(pa_gettimeofday(&at), answerUsec);
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
        deadline = api->time_new(
            api, &at,
            [](pa_mainloop_api*, pa_time_event*, const timeval*, void* c) {
                auto* connection = static_cast<Connection*>(c);
                connection->expired = true;
                pa_threaded_mainloop_signal(connection->loop, 0);
            },
            this);
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context);
            if (state == PA_CONTEXT_READY)
                break;
            if (!PA_CONTEXT_IS_GOOD(state) || expired) {
                pa_threaded_mainloop_unlock(loop);
                return fail(expired
                                ? noAnswer()
                                : soundError(QStringLiteral("Could not reach the sound server"), context));
            }
            pa_threaded_mainloop_wait(loop);
        }
        pa_threaded_mainloop_unlock(loop);
        return {};
    }

    // Lets the connection live on without a deadline. Lock held.
    void disarm() {
        if (deadline) {
            pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
            api->time_free(deadline);
            deadline = nullptr;
        }
    }

    // Runs `operation` (made under the lock) to its end or the deadline; false when the server
    // did not answer in time. Lock held by the caller.
    bool await(pa_operation* operation) {
        if (!operation)
            return !expired;
        while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING && !expired)
            pa_threaded_mainloop_wait(loop);
        if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING)
            pa_operation_cancel(operation);
        pa_operation_unref(operation);
        return !expired;
    }
};

struct SourceInfo {
    bool found = false;
    pa_sample_spec sampleSpec{};
};

// The name of the default source and whether it is an output's monitor; empty when there is no
// default source. Lock held.
std::pair<QByteArray, bool> defaultSource(Connection& c) {
    struct Query {
        Connection* c;
        QByteArray name;
        bool monitor = false;
    } query{&c, {}, false};
    c.await(pa_context_get_source_info_by_name(
        c.context, "@DEFAULT_SOURCE@",
        [](pa_context*, const pa_source_info* i, int eol, void* q) {
            auto* query = static_cast<Query*>(q);
            if (i && eol == 0) {
                query->name = i->name;
                query->monitor = i->monitor_of_sink != PA_INVALID_INDEX;
            }
            pa_threaded_mainloop_signal(query->c->loop, 0);
        },
        &query));
    return {query.name, query.monitor};
}

// The sources that are no output's monitor, in the server's order. Lock held.
QList<SoundDevice> inputSources(Connection& c) {
    QList<SoundDevice> devices;
    struct Listing {
        Connection* c;
        QList<SoundDevice>* devices;
    } listing{&c, &devices};
    c.await(pa_context_get_source_info_list(
        c.context,
        [](pa_context*, const pa_source_info* i, int eol, void* l) {
            auto* listing = static_cast<Listing*>(l);
            if (i && eol == 0 && i->monitor_of_sink == PA_INVALID_INDEX)
                listing->devices->append({QString::fromUtf8(i->name), QString::fromUtf8(i->description)});
            pa_threaded_mainloop_signal(listing->c->loop, 0);
        },
        &listing));
    return devices;
}

// The microphone to record when none is chosen: the default source unless it is an output's
// monitor (on a machine without a microphone it often is, and recording it would record the
// computer's sound twice), else the first input source; none when there is no input. Lock held.
std::optional<QByteArray> chooseMicrophone(Connection& c) {
    const auto [name, monitor] = defaultSource(c);
    if (!name.isEmpty() && !monitor)
        return name;
    const QList<SoundDevice> inputs = inputSources(c);
    if (inputs.isEmpty())
        return std::nullopt;
    return inputs.first().id.toUtf8();
}

} // namespace

struct SoundCapture::Private {
    Connection connection; // the loop's thread is the capture's thread
    pa_stream* stream = nullptr;
    Callbacks callbacks;
    AudioFormat format;
    std::optional<SampleClock> clock; // loop thread
    bool ended = false;               // loop thread, lock held: stopping or stopped; no more callbacks
    bool running = false;             // lock held: start() succeeded
    qint64 readBytes = 0;             // loop thread: the stream's read position

    // The host time up to which sound was handed over, for the wait at the stop.
    std::mutex progressLock;
    std::condition_variable progress;
    qint64 deliveredUntilNs = 0; // guarded by progressLock
    bool gone = false;           // guarded by progressLock: the stream ended

    ~Private() {
        if (!connection.loop)
            return;
        // The sound up to this moment is still on its way (the server's latency, some ms): wait
        // for it, but never more than a second: a hung server is abandoned with what it gave.
        const qint64 stopNs = monotonicNs();
        if (running) {
            std::unique_lock lock(progressLock);
            progress.wait_for(lock, std::chrono::milliseconds(abandonAfterMs),
                              [&] { return gone || deliveredUntilNs >= stopNs; });
        }
        pa_threaded_mainloop_lock(connection.loop);
        ended = true;
        if (stream) {
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream); // queued on the socket; no answer awaited
            pa_stream_unref(stream);
            stream = nullptr;
        }
        pa_context_set_state_callback(connection.context, nullptr, nullptr);
        pa_threaded_mainloop_unlock(connection.loop);
        // ~Connection joins the loop's thread and closes the socket without waiting on the server.
    }

    void finished(Error error) { // loop thread, lock held
        if (ended)
            return;
        ended = true;
        {
            std::lock_guard lock(progressLock);
            gone = true;
        }
        progress.notify_all();
        if (running && callbacks.onStopped)
            callbacks.onStopped(std::move(error));
    }

    // When the frame at our read position was captured (for a monitor: heard), from the server's
    // last timing report: at the report's time the source had recorded up to the queue's write
    // index plus what it still held (its latency); our position lies that many bytes behind. Taken from the
    // report as it stands, never extrapolated, so a reader that was held up still gets the true time. Without
    // a report on the stream yet, the arrival time less the chunk's length. Loop thread, lock held.
    qint64 capturedAt(qint64 frames) const {
        const qint64 now = monotonicNs();
        const pa_timing_info* timing = pa_stream_get_timing_info(stream);
        // A report from before the source's first data says nothing about the stream yet.
        if (!timing || timing->write_index_corrupt || timing->write_index <= 0)
            return now - frames * 1'000'000'000 / format.sampleRate;
        timeval wall{};
        pa_gettimeofday(&wall);
        const qint64 age = qint64(pa_timeval_diff(&wall, &timing->timestamp)) *
                           (pa_timeval_cmp(&wall, &timing->timestamp) >= 0 ? 1 : -1);
        const qint64 reportNs = now - age * 1000;
        const qint64 behind = timing->write_index - readBytes; // bytes recorded after our position
        // A monitor's sound is handed to us as its output takes it, before it is heard: the
        // output's own latency (sink_usec, zero for other sources) later.
        const qint64 behindNs = behind / (format.channels * 4) * 1'000'000'000 / format.sampleRate +
                                qint64(timing->source_usec) * 1000 - qint64(timing->sink_usec) * 1000;
        return reportNs - behindNs;
    }

    // Everything the server has for us, chunk by chunk, each stamped by the sample clock from the
    // server's own timing (capturedAt), so a late reader does not make late sound. Loop thread,
    // lock held.
    void read() {
        const int frameBytes = format.channels * 4;
        while (!ended && pa_stream_readable_size(stream) > 0) {
            const void* data = nullptr;
            size_t length = 0;
            if (pa_stream_peek(stream, &data, &length) < 0) {
                finished(soundError(QStringLiteral("The sound source stopped"), connection.context));
                return;
            }
            if (length == 0)
                return;
            const qint64 frames = qint64(length) / frameBytes;
            const SampleClock::Stamp stamp = clock->stamp(capturedAt(frames), frames);
            QByteArray block;
            block.reserve((stamp.silenceFrames + frames) * frameBytes);
            if (stamp.silenceFrames > 0) // samples the server lost: silence of their length
                block.append(QByteArray(stamp.silenceFrames * frameBytes, '\0'));
            if (data)
                block.append(static_cast<const char*>(data), frames * frameBytes);
            else // a hole the server reports in the stream
                block.append(QByteArray(frames * frameBytes, '\0'));
            pa_stream_drop(stream);
            readBytes += qint64(length);
            if (callbacks.onSound)
                callbacks.onSound(
                    SoundChunk{format, std::move(block), MediaTime::fromNanoseconds(stamp.startNs)});
            {
                std::lock_guard lock(progressLock);
                deliveredUntilNs =
                    stamp.startNs + (stamp.silenceFrames + frames) * 1'000'000'000 / format.sampleRate;
            }
            progress.notify_all();
        }
    }
};

Result<std::unique_ptr<SoundCapture>> SoundCapture::start(Kind kind, std::optional<QString> device,
                                                          Callbacks callbacks) {
    auto d = std::make_unique<Private>();
    d->callbacks = std::move(callbacks);
    Connection& c = d->connection;
    if (auto opened = c.open(); !opened)
        return fail(opened.error());

    // Which source (the chosen one, the default microphone, or the default output's monitor) and
    // its own rate and channels, so the server does not convert.
    QByteArray source = device ? device->toUtf8() : QByteArray();
    SourceInfo info;
    pa_threaded_mainloop_lock(c.loop);
    const auto unlock = qScopeGuard([&] { pa_threaded_mainloop_unlock(c.loop); });
    if (kind == Kind::systemAudio && !device) {
        QByteArray sink;
        struct Query {
            Connection* c;
            QByteArray* sink;
        } query{&c, &sink};
        if (!c.await(pa_context_get_server_info(
                c.context,
                [](pa_context*, const pa_server_info* i, void* q) {
                    auto* query = static_cast<Query*>(q);
                    if (i && i->default_sink_name)
                        *query->sink = i->default_sink_name;
                    pa_threaded_mainloop_signal(query->c->loop, 0);
                },
                &query)))
            return fail(noAnswer());
        if (!sink.isEmpty())
            source = sink + ".monitor";
    }
    bool noMicrophone = false;
    if (kind == Kind::microphone && !device) {
        const auto microphone = chooseMicrophone(c);
        noMicrophone = !microphone;
        source = microphone.value_or(QByteArray());
    }
    struct Lookup {
        Connection* c;
        SourceInfo* info;
        QByteArray* name;
    } lookup{&c, &info, &source};
    const auto onInfo = [](pa_context*, const pa_source_info* i, int eol, void* l) {
        auto* lookup = static_cast<Lookup*>(l);
        if (i && eol == 0) {
            lookup->info->found = true;
            lookup->info->sampleSpec = i->sample_spec;
            *lookup->name = i->name;
        }
        pa_threaded_mainloop_signal(lookup->c->loop, 0);
    };
    if (!source.isEmpty() && !noMicrophone &&
        !c.await(pa_context_get_source_info_by_name(c.context, source.constData(), onInfo, &lookup)))
        return fail(noAnswer());
    if (c.expired)
        return fail(noAnswer());
    if (!info.found)
        return fail(Error(SystemError{
            SystemError::Domain::Media, 0,
            device                      ? QStringLiteral("The microphone %1 is not connected.").arg(*device)
            : kind == Kind::systemAudio ? QStringLiteral("The computer has no sound output to record.")
                                        : QStringLiteral("The computer has no microphone to record.")}));

    const pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32NE, info.sampleSpec.rate, info.sampleSpec.channels};
    d->format =
        AudioFormat{AudioFormat::Sample::Float32, int(sampleSpec.rate), int(sampleSpec.channels), true};
    d->clock.emplace(d->format.sampleRate);
    d->stream = pa_stream_new(c.context, kind == Kind::microphone ? "Microphone" : "Computer sound",
                              &sampleSpec, nullptr);
    if (!d->stream)
        return fail(soundError(QStringLiteral("Could not record sound"), c.context));
    Private* p = d.get();
    pa_stream_set_state_callback(
        d->stream,
        [](pa_stream* s, void* p) {
            auto* d = static_cast<Private*>(p);
            const pa_stream_state_t state = pa_stream_get_state(s);
            if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)
                d->finished(soundError(QStringLiteral("The sound source stopped"), d->connection.context));
            pa_threaded_mainloop_signal(d->connection.loop, 0);
        },
        p);
    pa_context_set_state_callback(
        c.context,
        [](pa_context* context, void* p) {
            auto* d = static_cast<Private*>(p);
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)))
                d->finished(soundError(QStringLiteral("The sound server went away"), context));
            pa_threaded_mainloop_signal(d->connection.loop, 0);
        },
        p);
    pa_stream_set_read_callback(
        d->stream, [](pa_stream*, size_t, void* p) { static_cast<Private*>(p)->read(); }, p);
    // About 20 ms per fragment; the server's timing kept current, for the sample clock.
    const uint32_t fragment = uint32_t(pa_usec_to_bytes(20'000, &sampleSpec));
    const pa_buffer_attr attributes{uint32_t(-1), uint32_t(-1), uint32_t(-1), uint32_t(-1), fragment};
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                         PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_record(d->stream, source.constData(), &attributes, flags) < 0)
        return fail(soundError(QStringLiteral("Could not record sound"), c.context));
    for (;;) {
        const pa_stream_state_t state = pa_stream_get_state(d->stream);
        if (state == PA_STREAM_READY)
            break;
        if (!PA_STREAM_IS_GOOD(state) || d->ended)
            return fail(soundError(QStringLiteral("Could not record sound"), c.context));
        if (c.expired)
            return fail(noAnswer());
        pa_threaded_mainloop_wait(c.loop);
    }
    c.disarm();
    d->running = true;
    return std::unique_ptr<SoundCapture>(new SoundCapture(std::move(d)));
}

Result<QList<SoundDevice>> SoundCapture::microphones() {
    Connection c;
    if (auto opened = c.open(); !opened)
        return fail(opened.error());
    pa_threaded_mainloop_lock(c.loop);
    QList<SoundDevice> devices = inputSources(c);
    const bool answered = !c.expired;
    pa_threaded_mainloop_unlock(c.loop);
    if (!answered)
        return fail(noAnswer());
    return devices;
}

Result<std::optional<SoundDevice>> SoundCapture::defaultMicrophone() {
    Connection c;
    if (auto opened = c.open(); !opened)
        return fail(opened.error());
    pa_threaded_mainloop_lock(c.loop);
    const auto name = chooseMicrophone(c);
    const QList<SoundDevice> inputs = name ? inputSources(c) : QList<SoundDevice>();
    const bool answered = !c.expired;
    pa_threaded_mainloop_unlock(c.loop);
    if (!answered)
        return fail(noAnswer());
    if (!name)
        return std::optional<SoundDevice>();
    for (const SoundDevice& d : inputs) {
        if (d.id.toUtf8() == *name)
            return std::optional<SoundDevice>(d);
    }
    return std::optional<SoundDevice>(SoundDevice{QString::fromUtf8(*name), QString::fromUtf8(*name)});
}

SoundCapture::SoundCapture(std::unique_ptr<Private> d)
    : d(std::move(d)) {}

SoundCapture::~SoundCapture() = default; // Private waits a little for the last sound, then stops

AudioFormat SoundCapture::format() const {
    return d->format;
}

} // namespace tamsel
