// A steady tone from a real PulseAudio server recorded into a real movie while the picture is
// busy, as the recorder wires them: the decoded sound track must be the tone without a seam (no
// sample above its peak, no silence, no break in the sine) from start to end.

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
        QTemporaryDir dir;
        auto writer = MovieWriter::create(dir.path(), 640, 360, true);
        QVERIFY2(writer, writer ? "" : qPrintable(writer.error().description()));
        MovieWriter* movie = writer->get();
        SerialExecutor queue(QStringLiteral("test-writer"));

        // The 1 kHz microphone, as the recorder hands it to the writer.
        auto samples = std::make_shared<AudioSamples>();
        SoundCapture::Callbacks callbacks;
        std::atomic<bool> sounding = false;
        callbacks.onSound = [&queue, movie, samples, &sounding](SoundChunk chunk) {
            sounding = true;
            queue.async([movie, samples, chunk = std::move(chunk)] {
                const auto mono = samples->mono(chunk.format, chunk.bytes);
                if (mono.empty())
                    return;
                if (const auto behind = movie->appendAudio(mono, chunk.at, 1))
                    samples->compensate(*behind);
            });
        };
        auto capture =
            SoundCapture::start(SoundCapture::Kind::microphone, QString("mic"), std::move(callbacks));
        QVERIFY2(capture, capture ? "" : qPrintable(capture.error().description()));
        // Sound first, as the recorder starts it: the movie's first frame comes after it.
        QVERIFY(QTest::qWaitFor([&] { return sounding.load(); }, 20'000));

        // A picture changing 30 times a second (small, so that a loaded machine keeps up with it:
        // the writer lets sound wait at most 200 ms for an encoder that is behind).
        QList<VideoFrame> frames;
        for (int i = 0; i < 30; ++i)
            frames.append(test::movingFrame(640, 360, i));
        std::atomic<bool> picturing = true;
        std::thread picture([&] {
            for (int i = 0; picturing; ++i) {
                const MediaTime at = now();
                queue.async([movie, frame = frames[i % 30], at] { movie->appendVideo(frame, at); });
                std::this_thread::sleep_for(std::chrono::microseconds(33'333));
            }
        });

        QTest::qWait(int(seconds * 1000));
        const MediaTime end = now();
        picturing = false;
        picture.join();
        capture->reset();
        queue.sync([] {});
        const auto finished = movie->finish(end);
        QVERIFY2(finished, finished ? "" : qPrintable(finished.error().description()));

        QProcess decoder;
        decoder.start("ffmpeg", {"-v", "error", "-i", RecordingStore::video(dir.path()), "-map", "0:a", "-f",
                                 "f32le", "-ac", "1", "-ar", "48000", "-"});
        QVERIFY(decoder.waitForFinished(120'000));
        const QByteArray raw = decoder.readAllStandardOutput();
        const auto* s = reinterpret_cast<const float*>(raw.constData());
        const qsizetype n = raw.size() / 4;
        QVERIFY2(n > qsizetype((seconds - 2) * 48000), QByteArray::number(n));

        // Past the first half second (the sound's start) and before the last (the encoder's end).
        const double twoCos = 2 * std::cos(2 * M_PI * 1000 / 48000);
        int loud = 0, silent = 0, breaks = 0;
        double worst = 0;
        for (qsizetype i = 24000; i + 24000 < n; ++i) {
            if (std::abs(s[i]) > 0.55f) // the tone's peak is 0.5
                ++loud;
            if (std::abs(s[i]) < 1e-3f && std::abs(s[i - 1]) < 1e-3f && std::abs(s[i + 1]) < 1e-3f)
                ++silent;
            const double r = std::abs(s[i - 1] + s[i + 1] - twoCos * s[i]);
            worst = std::max(worst, r);
            if (r > 0.05 && ++breaks <= 4)
                qInfo("a break in the sine at %.4f s", double(i) / 48000);
        }
        const QByteArray found =
            QString("%1 samples above the peak, %2 silent, %3 breaks in the sine (worst %4)")
                .arg(loud)
                .arg(silent)
                .arg(breaks)
                .arg(worst)
                .toUtf8();
        qInfo("%s", found.constData());
        QVERIFY2(loud == 0 && silent == 0 && breaks == 0, found.constData());
    }
};

QTEST_GUILESS_MAIN(TestContinuousSound)
#include "tst_continuous_sound.moc"
