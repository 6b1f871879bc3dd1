// What the sound path costs per recorded second: both sources (the computer's sound at 44.1 kHz
// stereo and a 48 kHz mono microphone) from a private PulseAudio server, through the recorder's
// path (each source's converter with its drift compensation, the mixer, AAC into audio.m4a), in
// CPU milliseconds per recorded second, ours and the sound server's.
//
//   bench_sound_path [seconds, default 20]

#include "capture/pulse/sound_capture.h"
#include "cpu_time.h"
#include "engine/audio_copy_p.h"
#include "engine/audio_mixer.h"
#include "media/audio_samples.h"
#include "media/serial_executor.h"
#include "pulse_server.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <chrono>
#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

using namespace tamsel;

namespace {

// Reads a steady clock, so a change of the system's time can't distort a measurement. Its zero
// point is arbitrary: only the difference of two readings means anything.
double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // At least 2 seconds are recorded. Text that is no number converts to 0 and so gives 2 as
    // well.
    const double seconds = argc > 1 ? std::max(2.0, QByteArray(argv[1]).toDouble()) : 20.0;
    test::PulseServer pulse;
    if (!pulse.start()) {
        std::fprintf(stderr, "bench_sound_path: pulseaudio did not start\n");
        return 1;
    }
    QTemporaryDir dir;
    auto copy = AudioCopy::open(dir.filePath("audio.m4a"));
    if (!copy) {
        std::fprintf(stderr, "bench_sound_path: %s\n", qPrintable(copy.error().description()));
        return 1;
    }

    SerialExecutor queue(QStringLiteral("bench-writer"));
    AudioMixer mixer;
    std::optional<double> origin; // host seconds of the first sound: movie time 0
    qint64 chunks = 0;
    const auto startSource = [&](SoundCapture::Kind kind) {
        // Each source gets converter state of its own, shared between its callback and the tasks
        // it queues, so it lives until the last of them is gone.
        auto samples = std::make_shared<AudioSamples>();
        const int source = int(kind);
        SoundCapture::Callbacks callbacks;
        callbacks.onSound = [&, samples, source](SoundChunk chunk) {
            // The callback only hands the chunk over. The mixer, the origin, the count and the
            // encoder are touched on this queue alone while sound arrives, which is why they need
            // no lock.
            queue.async([&, samples, source, chunk = std::move(chunk)] {
                ++chunks;
                // Whichever source delivers first sets the origin for both. If that chunk is at
                // 100.00 s, one from the other source at 100.25 s is appended at 0.25 s.
                if (!origin)
                    origin = chunk.at.seconds();
                const auto mono = samples->mono(chunk.format, chunk.bytes);
                if (mono.empty())
                    return;
                // What the mixer returns for this source goes back into the same source's
                // converter, which closes the drift compensation loop.
                samples->compensate(mixer.append(source, mono, chunk.at.seconds() - *origin));
                for (auto blocks = mixer.drain(); !blocks.empty(); blocks = mixer.drain()) {
                    for (const auto& b : blocks)
                        (void)(*copy)->encode(b.frame, b.samples);
                }
            });
        };
        return SoundCapture::start(kind, std::nullopt, std::move(callbacks));
    };

    // The baselines are read once the server runs and the file is open, so neither counts, but
    // starting the two sources does.
    const double cpu0 = cpuSeconds();
    const double server0 = processCpuSeconds(pulse.pid());
    const double wall0 = wallSeconds();
    auto system = startSource(SoundCapture::Kind::systemAudio);
    auto microphone = startSource(SoundCapture::Kind::microphone);
    if (!system || !microphone) {
        std::fprintf(stderr, "bench_sound_path: %s\n",
                     qPrintable((!system ? system.error() : microphone.error()).description()));
        return 1;
    }
    QThread::msleep(qint64(seconds * 1000));
    // Both sources are released before the final task is queued, so the last drain comes after the
    // chunks they handed over.
    system->reset();
    microphone->reset();
    queue.sync([&] {
        for (auto blocks = mixer.drain(seconds); !blocks.empty(); blocks = mixer.drain(seconds)) {
            for (const auto& b : blocks)
                (void)(*copy)->encode(b.frame, b.samples);
        }
        (void)(*copy)->finish();
    });
    // Read after the file is finished, so the final encoding is in both the CPU and the wall time.
    const double wall = wallSeconds() - wall0;
    const double cpu = cpuSeconds() - cpu0;
    const double server = processCpuSeconds(pulse.pid()) - server0;

    // For example, 0.4 s of CPU over 20 s of wall time prints as 20 ms per recorded second, or 2 %
    // of a core.
    std::printf("sound path, both sources, %.1f s recorded (%lld chunks)\n", wall, chunks);
    std::printf("  ours (capture, conversion, mixing, AAC copy): %6.2f ms CPU per recorded second (%.2f %% "
                "of a core)\n",
                cpu / wall * 1000, cpu / wall * 100);
    std::printf(
        "  the sound server (serving both streams and its test tones): %6.2f ms CPU per recorded second\n",
        server / wall * 1000);
    return 0;
}
