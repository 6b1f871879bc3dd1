#include "capture/pulse/sound_capture.h"

#include "capture/sample_clock.h"

#include <pulse/error.h>
#include <pulse/pulseaudio.h>
#include <pulse/simple.h>

#include <QCoreApplication>

#include <atomic>
#include <ctime>
#include <thread>

namespace tamsel {

namespace {

qint64 monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

Error soundError(const QString& what, pa_context* context) {
    const int code = context ? pa_context_errno(context) : PA_ERR_UNKNOWN;
    return Error(SystemError{SystemError::Domain::Media, code,
                             QStringLiteral("%1: %2").arg(what, QString::fromUtf8(pa_strerror(code)))});
}

// A connection to the sound server on its own threaded main loop. Every call on the context
// happens with the loop's lock held.
struct Connection {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;

    ~Connection() {
        if (loop)
            pa_threaded_mainloop_stop(loop);
        if (context) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        if (loop)
            pa_threaded_mainloop_free(loop);
    }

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
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context);
            if (state == PA_CONTEXT_READY)
                break;
            if (!PA_CONTEXT_IS_GOOD(state)) {
                pa_threaded_mainloop_unlock(loop);
                return fail(soundError(QStringLiteral("Could not reach the sound server"), context));
            }
            pa_threaded_mainloop_wait(loop);
        }
        pa_threaded_mainloop_unlock(loop);
        return {};
    }

    // Runs `operation` (made under the lock) to its end. Lock held by the caller.
    void await(pa_operation* operation) {
        if (!operation)
            return;
        while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING)
            pa_threaded_mainloop_wait(loop);
        pa_operation_unref(operation);
    }
};

struct SourceInfo {
    bool found = false;
    pa_sample_spec sampleSpec{};
};

} // namespace

struct SoundCapture::Private {
    pa_simple* stream = nullptr;
    Callbacks callbacks;
    AudioFormat format;
    std::atomic<bool> stopping = false;
    std::thread reader;

    ~Private() {
        stopping = true;
        if (reader.joinable())
            reader.join();
        if (stream)
            pa_simple_free(stream);
    }

    // The reader thread: blocking reads of about 20 ms each, stamped on arrival.
    void run() {
        const int frameBytes = format.channels * 4;
        const size_t fragment = size_t(format.sampleRate / 50) * size_t(frameBytes);
        SampleClock clock(format.sampleRate);
        QByteArray buffer(qsizetype(fragment), Qt::Uninitialized);
        while (!stopping) {
            int error = 0;
            if (pa_simple_read(stream, buffer.data(), fragment, &error) < 0) {
                if (!stopping && callbacks.onStopped)
                    callbacks.onStopped(Error(SystemError{SystemError::Domain::Media, error,
                                                          QStringLiteral("The sound source stopped: %1")
                                                              .arg(QString::fromUtf8(pa_strerror(error)))}));
                return;
            }
            const qint64 frames = qint64(fragment) / frameBytes;
            const SampleClock::Stamp stamp = clock.stamp(monotonicNs(), frames);
            QByteArray block;
            if (stamp.silenceFrames > 0) // the server dropped data: silence of its length
                block = QByteArray(stamp.silenceFrames * frameBytes, '\0');
            block += buffer;
            if (callbacks.onSound)
                callbacks.onSound(
                    SoundChunk{format, std::move(block), MediaTime::fromNanoseconds(stamp.startNs)});
        }
    }
};

Result<std::unique_ptr<SoundCapture>> SoundCapture::start(Kind kind, std::optional<QString> device,
                                                          Callbacks callbacks) {
    QByteArray source = device ? device->toUtf8() : QByteArray();
    SourceInfo info;
    {
        // Which source (the chosen one, the default one, or the default output's monitor) and its
        // own rate and channels, so the server does not convert.
        Connection c;
        if (auto opened = c.open(); !opened)
            return fail(opened.error());
        pa_threaded_mainloop_lock(c.loop);
        if (kind == Kind::systemAudio && !device) {
            QByteArray sink;
            struct Query {
                Connection* c;
                QByteArray* sink;
            } query{&c, &sink};
            c.await(pa_context_get_server_info(
                c.context,
                [](pa_context*, const pa_server_info* i, void* q) {
                    auto* query = static_cast<Query*>(q);
                    if (i && i->default_sink_name)
                        *query->sink = i->default_sink_name;
                    pa_threaded_mainloop_signal(query->c->loop, 0);
                },
                &query));
            if (!sink.isEmpty())
                source = sink + ".monitor";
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
        if (!(kind == Kind::systemAudio && source.isEmpty()))
            c.await(pa_context_get_source_info_by_name(
                c.context, source.isEmpty() ? "@DEFAULT_SOURCE@" : source.constData(), onInfo, &lookup));
        pa_threaded_mainloop_unlock(c.loop);
    }
    if (!info.found)
        return fail(Error(SystemError{
            SystemError::Domain::Media, 0,
            device                      ? QStringLiteral("The microphone %1 is not connected.").arg(*device)
            : kind == Kind::systemAudio ? QStringLiteral("The computer has no sound output to record.")
                                        : QStringLiteral("The computer has no microphone to record.")}));

    auto d = std::make_unique<Private>();
    d->callbacks = std::move(callbacks);
    const pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32NE, info.sampleSpec.rate, info.sampleSpec.channels};
    d->format =
        AudioFormat{AudioFormat::Sample::Float32, int(sampleSpec.rate), int(sampleSpec.channels), true};
    // About 20 ms per fragment.
    const uint32_t fragment = uint32_t(pa_usec_to_bytes(20'000, &sampleSpec));
    const pa_buffer_attr attributes{uint32_t(-1), uint32_t(-1), uint32_t(-1), uint32_t(-1), fragment};
    const QByteArray name = QCoreApplication::applicationName().isEmpty()
                                ? QByteArray("Tamsel")
                                : QCoreApplication::applicationName().toUtf8();
    int error = 0;
    d->stream = pa_simple_new(nullptr, name.constData(), PA_STREAM_RECORD, source.constData(),
                              kind == Kind::microphone ? "Microphone" : "Computer sound", &sampleSpec,
                              nullptr, &attributes, &error);
    if (!d->stream)
        return fail(Error(SystemError{
            SystemError::Domain::Media, error,
            QStringLiteral("Could not record sound: %1").arg(QString::fromUtf8(pa_strerror(error)))}));
    Private* p = d.get();
    d->reader = std::thread([p] { p->run(); });
    return std::unique_ptr<SoundCapture>(new SoundCapture(std::move(d)));
}

Result<QList<SoundDevice>> SoundCapture::microphones() {
    Connection c;
    if (auto opened = c.open(); !opened)
        return fail(opened.error());
    QList<SoundDevice> devices;
    struct Listing {
        Connection* c;
        QList<SoundDevice>* devices;
    } listing{&c, &devices};
    pa_threaded_mainloop_lock(c.loop);
    c.await(pa_context_get_source_info_list(
        c.context,
        [](pa_context*, const pa_source_info* i, int eol, void* l) {
            auto* listing = static_cast<Listing*>(l);
            if (i && eol == 0 && i->monitor_of_sink == PA_INVALID_INDEX)
                listing->devices->append({QString::fromUtf8(i->name), QString::fromUtf8(i->description)});
            pa_threaded_mainloop_signal(listing->c->loop, 0);
        },
        &listing));
    pa_threaded_mainloop_unlock(c.loop);
    return devices;
}

SoundCapture::SoundCapture(std::unique_ptr<Private> d)
    : d(std::move(d)) {}

SoundCapture::~SoundCapture() = default; // Private stops and joins its reader

AudioFormat SoundCapture::format() const {
    return d->format;
}

} // namespace tamsel
