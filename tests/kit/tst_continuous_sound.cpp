// A steady tone from a real PulseAudio server recorded into a real movie while the picture is
// busy, as the recorder wires them: the decoded sound track must be the tone without a seam (no
// sample above its peak, no silence, no break in the sine) from start to end, and near the end a
// white flash and a beep in the computer's sound, made at the same moment, come out together.

#include "capture/pulse/sound_capture.h"
#include "engine/movie_writer.h"
#include "media.h"
#include "media/audio_samples.h"
#include "media/serial_executor.h"
#include "pulse_server.h"
#include "storage/recording_store.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <time.h>

using namespace tamsel;

namespace {

MediaTime now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return MediaTime::fromNanoseconds(qint64(t.tv_sec) * 1'000'000'000 + t.tv_nsec);
}

void sleepUntil(MediaTime t) {
    const qint64 ns = t.rescaled(1'000'000'000).value();
    const timespec until{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

// The computer's sound: a player on its own thread that keeps a buffer of silence in a sink of
// the sound server and plays a beep (6 kHz, 0.2 s, amplitude 0.3) meant to start at a given
// moment of the host clock, placed by the server's own report of how long written sound takes to
// play. A player can fall behind on a loaded machine (the server then plays silence and all
// later sound comes later): after every write it asks again when the beep will play, and the
// last answer before the beep played is when it did.
class Beeper {
public:
    static constexpr double hz = 6000;
    static constexpr float level = 0.3f;
    static constexpr int rate = 48000;

    // Starts playing silence into `sink`; false when the stream could not be made.
    bool start(const QString& sink, MediaTime beepAt) {
        const pa_sample_spec format{PA_SAMPLE_FLOAT32NE, rate, 1};
        pa_buffer_attr buffer{};
        buffer.maxlength = uint32_t(-1);
        buffer.tlength = uint32_t(rate * 4); // a second
        buffer.prebuf = uint32_t(-1);
        buffer.minreq = uint32_t(-1);
        buffer.fragsize = uint32_t(-1);
        int error = 0;
        m_stream = pa_simple_new(nullptr, "tamsel-test", PA_STREAM_PLAYBACK, sink.toUtf8().constData(),
                                 "beep", &format, nullptr, &buffer, &error);
        if (!m_stream) {
            qWarning("cannot play into %s: %s", qPrintable(sink), pa_strerror(error));
            return false;
        }
        m_thread = std::thread([this, beepAt] { play(beepAt); });
        return true;
    }
    ~Beeper() { stop(); }
    void stop() {
        m_stopping = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_stream)
            pa_simple_free(m_stream);
        m_stream = nullptr;
    }
    // When the beep started to sound on the host clock; invalid when it did not. After stop().
    MediaTime played() const { return m_played; }
    // How far the server's answers moved while the beep waited to sound: how sure played() is.
    double uncertainty() const { return m_played.isValid() ? (m_latest - m_earliest).seconds() : 0; }

private:
    void play(MediaTime beepAt) {
        std::vector<float> sound(rate / 100);
        qint64 written = 0;
        std::optional<qint64> beepIndex;
        const auto willPlay = [&](qint64 index) { // when the sample `index` will sound
            int error = 0;
            const pa_usec_t latency = pa_simple_get_latency(m_stream, &error);
            return now() + MediaTime::fromNanoseconds(qint64(latency) * 1000) -
                   MediaTime(written - index, rate);
        };
        while (!m_stopping) {
            // Two seconds ahead, the beep is placed.
            if (!beepIndex && now() + MediaTime(2, 1) >= beepAt)
                beepIndex = written +
                            std::max<qint64>(0, std::llround((beepAt - willPlay(written)).seconds() * rate));
            for (size_t i = 0; i < sound.size(); ++i) {
                const qint64 k = written + qint64(i) - beepIndex.value_or(written + qint64(sound.size()));
                sound[i] =
                    k >= 0 && k < rate / 5 ? level * float(std::sin(2 * M_PI * hz * double(k) / rate)) : 0.0f;
            }
            int error = 0;
            if (pa_simple_write(m_stream, sound.data(), sound.size() * 4, &error) < 0)
                return;
            written += qint64(sound.size());
            if (beepIndex) {
                const MediaTime plays = willPlay(*beepIndex);
                if (now() <= plays) {
                    m_played = plays;
                    m_earliest = m_earliest.isValid() ? std::min(m_earliest, plays) : plays;
                    m_latest = m_latest.isValid() ? std::max(m_latest, plays) : plays;
                }
            }
        }
    }

    pa_simple* m_stream = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_stopping = false;
    // The player's thread until it ends: the last answer, and the earliest and latest ones.
    MediaTime m_played = MediaTime::invalid();
    MediaTime m_earliest = MediaTime::invalid();
    MediaTime m_latest = MediaTime::invalid();
};

} // namespace

class TestContinuousSound : public QObject {
    Q_OBJECT

    test::PulseServer m_pulse;

private slots:
    void initTestCase() {
        if (!test::runTool("ffmpeg", {"-version"}))
            QSKIP("ffmpeg is not installed");
        if (!m_pulse.start())
            QSKIP("pulseaudio is not available");
    }

    void toneUnderABusyPictureHasNoSeam() {
        // 15 s in the suite; TAMSEL_TONE_SECONDS=60 for the minute-long check.
        const double seconds = qEnvironmentVariableIsSet("TAMSEL_TONE_SECONDS")
                                   ? std::max(5, qEnvironmentVariableIntValue("TAMSEL_TONE_SECONDS"))
                                   : 15;
        // The computer's sound is quiet here but for the beep: its steady tone is taken away.
        QProcess modules;
        modules.start("pactl", {"list", "short", "modules"});
        QVERIFY(modules.waitForFinished(10'000));
        for (const QByteArray& line : modules.readAllStandardOutput().split('\n'))
            if (line.contains("module-sine") && line.contains("sink=speakers"))
                QVERIFY(m_pulse.pactl({"unload-module", QString::fromUtf8(line.split('\t').value(0))}));
        QTemporaryDir dir;
        auto writer = MovieWriter::create(dir.path(), 640, 360, true);
        QVERIFY2(writer, writer ? "" : qPrintable(writer.error().description()));
        MovieWriter* movie = writer->get();
        SerialExecutor queue(QStringLiteral("test-writer"));

        // The 1 kHz microphone and the computer's sound, as the recorder hands them to the writer.
        std::atomic<int> sounding = 0;
        const auto start = [&](SoundCapture::Kind kind, std::optional<QString> device, int source) {
            auto samples = std::make_shared<AudioSamples>();
            SoundCapture::Callbacks callbacks;
            callbacks.onSound = [&queue, movie, samples, &sounding, source,
                                 first = std::make_shared<std::atomic<bool>>(true)](SoundChunk chunk) {
                if (first->exchange(false))
                    ++sounding;
                queue.async([movie, samples, source, chunk = std::move(chunk)] {
                    const auto mono = samples->mono(chunk.format, chunk.bytes);
                    if (mono.empty())
                        return;
                    if (const auto behind = movie->appendAudio(mono, chunk.at, source))
                        samples->compensate(*behind);
                });
            };
            return SoundCapture::start(kind, std::move(device), std::move(callbacks));
        };
        auto microphone = start(SoundCapture::Kind::microphone, QString("mic"), 0);
        QVERIFY2(microphone, microphone ? "" : qPrintable(microphone.error().description()));
        auto computer = start(SoundCapture::Kind::systemAudio, std::nullopt, 1);
        QVERIFY2(computer, computer ? "" : qPrintable(computer.error().description()));
        // Sound first, as the recorder starts it: the movie's first frame comes after it.
        QVERIFY(QTest::qWaitFor([&] { return sounding.load() == 2; }, 20'000));

        // A picture changing 30 times a second (small, so that a loaded machine keeps up with it),
        // stamped as the screen capture stamps its grabs: on a grid of 1/30 s of the host clock.
        // Two seconds before the end the screen flashes white for 0.2 s, and at that moment the
        // beep starts to sound.
        QList<VideoFrame> frames;
        for (int i = 0; i < 30; ++i)
            frames.append(test::movingFrame(640, 360, i));
        const VideoFrame white = test::solidFrame(640, 360, 255, 255, 255);
        const MediaTime first = now() + MediaTime(1, 10);
        const int flashFrame = int(std::lround((seconds - 2) * 30));
        const MediaTime flash = first + MediaTime(flashFrame, 30);
        Beeper beeper;
        QVERIFY(beeper.start("speakers", flash));
        std::atomic<bool> picturing = true;
        std::thread picture([&] {
            for (int i = 0; picturing; ++i) {
                const MediaTime at = first + MediaTime(i, 30);
                sleepUntil(at);
                const bool flashing = i >= flashFrame && i < flashFrame + 6;
                queue.async([movie, frame = flashing ? white : frames[i % 30], at] {
                    movie->appendVideo(frame, at);
                });
            }
        });

        QTest::qWait(int(seconds * 1000) + 100);
        const MediaTime end = now();
        picturing = false;
        picture.join();
        microphone->reset();
        computer->reset();
        queue.sync([] {});
        const auto finished = movie->finish(end);
        QVERIFY2(finished, finished ? "" : qPrintable(finished.error().description()));
        beeper.stop();
        QVERIFY2(beeper.played().isValid(), "the beep was not played");

        const QString path = RecordingStore::video(dir.path());
        QProcess decoder;
        decoder.start("ffmpeg", {"-v", "error", "-i", path, "-map", "0:a", "-f", "f32le", "-ac", "1", "-ar",
                                 "48000", "-"});
        QVERIFY(decoder.waitForFinished(120'000));
        const QByteArray raw = decoder.readAllStandardOutput();
        const auto* s = reinterpret_cast<const float*>(raw.constData());
        const qsizetype n = raw.size() / 4;
        QVERIFY2(n > qsizetype((seconds - 2) * 48000), QByteArray::number(n));

        // The flash in the movie: the first white picture.
        double flashAt = -1;
        for (const auto& [t, luma] :
             test::measuredFrames("movie=" + path + ",signalstats", "lavfi.signalstats.YAVG"))
            if (luma > 220) {
                flashAt = t;
                break;
            }
        QVERIFY2(flashAt > seconds - 3, qPrintable(QString::number(flashAt)));
        double soundStart = -1;
        for (const auto& p : test::probedPackets(path))
            if (p.stream == 1) {
                soundStart = p.pts;
                break;
            }
        QVERIFY(soundStart >= 0);

        // Past the first half second (the sound's start) and before the last (the encoder's end),
        // the tone alone, but for a second on either side of the flash, where the beep is.
        const double twoCos = 2 * std::cos(2 * M_PI * 1000 / 48000);
        const auto residual = [&](qsizetype i) { return std::abs(s[i - 1] + s[i + 1] - twoCos * s[i]); };
        const qsizetype beepFrom = qsizetype((flashAt - soundStart - 1) * 48000);
        const qsizetype beepTo = qsizetype((flashAt - soundStart + 1.2) * 48000);
        int loud = 0, silent = 0, breaks = 0;
        double worst = 0;
        double beepAt = -1;
        for (qsizetype i = 24000; i + 24000 < n; ++i) {
            const double r = residual(i);
            if (i >= beepFrom && i < beepTo) {
                if (beepAt < 0 && r > 0.05) // the beep breaks the sine where it starts to sound
                    beepAt = soundStart + double(i) / 48000;
                continue;
            }
            if (std::abs(s[i]) > 0.55f) // the tone's peak is 0.5
                ++loud;
            if (std::abs(s[i]) < 1e-3f && std::abs(s[i - 1]) < 1e-3f && std::abs(s[i + 1]) < 1e-3f)
                ++silent;
            worst = std::max(worst, r);
            if (r > 0.05 && ++breaks <= 4)
                qInfo("a break in the sine at %.4f s", double(i) / 48000);
        }
        // The player may have fallen behind: the beep then sounded later than the flash, and the
        // movie must show that too.
        const double flashMade = (flash - first).seconds();
        const double beepMade = (beeper.played() - first).seconds();
        const QByteArray found =
            QString(
                "%1 samples above the peak, %2 silent, %3 breaks in the sine (worst %4); the flash at %5 s "
                "(made at %6 s), the beep at %7 s (sounded at %8 s, within %10 ms): %9 ms apart")
                .arg(loud)
                .arg(silent)
                .arg(breaks)
                .arg(worst)
                .arg(flashAt, 0, 'f', 4)
                .arg(flashMade, 0, 'f', 4)
                .arg(beepAt, 0, 'f', 4)
                .arg(beepMade, 0, 'f', 4)
                .arg((beepAt - flashAt) * 1000, 0, 'f', 1)
                .arg(beeper.uncertainty() * 1000, 0, 'f', 1)
                .toUtf8();
        qInfo("%s", found.constData());
        QVERIFY2(loud == 0 && silent == 0 && breaks == 0, found.constData());
        // Each where it was made, so together when made at the same moment: within one frame (and
        // what the server's own answers about the beep left unsure, on a loaded machine).
        QVERIFY2(std::abs(flashAt - flashMade) < 1e-3, found.constData());
        QVERIFY2(beepAt >= 0 &&
                     std::abs((beepAt - flashAt) - (beepMade - flashMade)) <= 1.0 / 30 + beeper.uncertainty(),
                 found.constData());
    }
};

QTEST_GUILESS_MAIN(TestContinuousSound)
#include "tst_continuous_sound.moc"
