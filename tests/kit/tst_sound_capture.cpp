// Sound capture from a real PulseAudio server with null sinks: the computer's sound and the
// microphone, their formats, levels and timing, and the sample clock's rules.

#include "capture/pulse/sound_capture.h"
#include "capture/sample_clock.h"
#include "pulse_server.h"

#include <QMutex>
#include <QTest>

#include <cmath>
#include <ctime>

using namespace tamsel;

namespace {

qint64 nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Everything a capture delivered, gathered from its thread.
struct Collected {
    QMutex lock;
    QList<SoundChunk> chunks;

    void add(SoundChunk c) {
        QMutexLocker locker(&lock);
        chunks.append(std::move(c));
    }
    // The first channel's samples of all chunks.
    std::vector<float> firstChannel() {
        QMutexLocker locker(&lock);
        std::vector<float> out;
        for (const SoundChunk& c : chunks) {
            const auto* f = reinterpret_cast<const float*>(c.bytes.constData());
            const qsizetype frames = c.bytes.size() / qsizetype(sizeof(float)) / c.format.channels;
            for (qsizetype i = 0; i < frames; ++i)
                out.push_back(f[i * c.format.channels]);
        }
        return out;
    }
};

// RMS level and zero-crossing frequency of the loudest 0.5 s stretch.
std::pair<double, double> levelAndPitch(const std::vector<float>& s, int rate) {
    const size_t window = size_t(rate / 2);
    double bestRms = 0, bestHz = 0;
    for (size_t start = 0; start + window <= s.size(); start += window / 2) {
        double sum = 0;
        int crossings = 0;
        for (size_t i = start; i < start + window; ++i) {
            sum += double(s[i]) * s[i];
            if (i > start && (s[i - 1] < 0) != (s[i] < 0))
                ++crossings;
        }
        const double rms = std::sqrt(sum / double(window));
        if (rms > bestRms) {
            bestRms = rms;
            bestHz = crossings / 2.0 / 0.5;
        }
    }
    return {bestRms, bestHz};
}

} // namespace

class TestSoundCapture : public QObject {
    Q_OBJECT

    test::PulseServer m_pulse;

private slots:
    void sampleClock_data() {
        QTest::addColumn<QList<qint64>>("arrivalsMs"); // chunks of 960 frames (20 ms at 48 kHz)
        QTest::addColumn<QList<qint64>>("startsUs");   // expected starts, microseconds
        QTest::addColumn<QList<qint64>>("silence");    // expected silence frames per chunk
        QTest::newRow("steady") << QList<qint64>{1020, 1040, 1060} << QList<qint64>{1000000, 1020000, 1040000}
                                << QList<qint64>{0, 0, 0};
        // Arrivals jitter by a few ms: the sample clock keeps its own pace, nudged by 1 %.
        QTest::newRow("jitter is smoothed")
            << QList<qint64>{1020, 1045, 1060} << QList<qint64>{1000000, 1020050, 1040049}
            << QList<qint64>{0, 0, 0};
        // 100 ms of data never arrived: silence fills the hole, the chunk keeps its time.
        QTest::newRow("hole filled with silence")
            << QList<qint64>{1020, 1140} << QList<qint64>{1000000, 1020000} << QList<qint64>{0, 4800};
        // The clock is 80 ms ahead of the arrivals (its first stamp came late): it is pulled back
        // slowly, never over sound already delivered.
        QTest::newRow("never jumps back")
            << QList<qint64>{1020, 960, 980} << QList<qint64>{1000000, 1019200, 1038408}
            << QList<qint64>{0, 0, 0};
    }

    void sampleClock() {
        QFETCH(QList<qint64>, arrivalsMs);
        QFETCH(QList<qint64>, startsUs);
        QFETCH(QList<qint64>, silence);
        SampleClock clock(48000);
        for (qsizetype i = 0; i < arrivalsMs.size(); ++i) {
            const auto stamp = clock.stamp(arrivalsMs[i] * 1'000'000, 960);
            QCOMPARE(stamp.startNs / 1000, startsUs[i]);
            QCOMPARE(stamp.silenceFrames, silence[i]);
        }
    }

    void followsDriftWithoutJumps() {
        // A sound card 100 ppm fast for an hour, in 20 ms chunks: the stamps stay within a few ms
        // of the arrival-based times and never jump.
        SampleClock clock(48000);
        double arrival = 1e9;
        qint64 previous = 0;
        double worst = 0;
        for (int i = 0; i < 180'000; ++i) {
            arrival += 20e6 / 1.0001;
            const auto stamp = clock.stamp(qint64(arrival), 960);
            QCOMPARE(stamp.silenceFrames, 0);
            if (i > 0)
                QVERIFY(std::abs(stamp.startNs - previous - 20'000'000) < 50'000);
            worst = std::max(worst, std::abs(double(stamp.startNs) - (arrival - 20e6)));
            previous = stamp.startNs;
        }
        QVERIFY2(worst < 5e6, QByteArray::number(worst));
    }

    void initTestCase() {}

    void capturesComputerSoundAndMicrophone_data() {
        QTest::addColumn<bool>("microphone");
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::addColumn<double>("hz");
        QTest::newRow("computer sound: the default output's monitor") << false << 44100 << 2 << 440.0;
        QTest::newRow("microphone: the default source") << true << 48000 << 1 << 1000.0;
    }

    void capturesComputerSoundAndMicrophone() {
        QFETCH(bool, microphone);
        QFETCH(int, rate);
        QFETCH(int, channels);
        QFETCH(double, hz);
        if (m_pulse.address().isEmpty() && !m_pulse.start())
            QSKIP("pulseaudio is not available");

        Collected collected;
        const qint64 started = nowNs();
        auto capture =
            SoundCapture::start(microphone ? SoundCapture::Kind::microphone : SoundCapture::Kind::systemAudio,
                                std::nullopt, {[&](SoundChunk c) { collected.add(std::move(c)); }, {}});
        QVERIFY2(capture, capture ? "" : qPrintable(capture.error().description()));
        QCOMPARE((*capture)->format().sampleRate, rate);
        QCOMPARE((*capture)->format().channels, channels);

        QTest::qWait(2000);
        capture->reset();
        const qint64 stopped = nowNs();

        QMutexLocker locker(&collected.lock);
        // The whole time is covered, chunk after chunk.
        qint64 frames = 0;
        for (const SoundChunk& c : collected.chunks)
            frames += c.bytes.size() / (4 * channels);
        QVERIFY2(frames > rate * 3 / 2, QByteArray::number(frames));
        qint64 previousEnd = 0;
        for (const SoundChunk& c : collected.chunks) {
            QCOMPARE(c.format.channels, channels);
            const qint64 start = qint64(c.at.seconds() * 1e9);
            const qint64 length = qint64(c.bytes.size() / (4 * channels)) * 1'000'000'000 / rate;
            QVERIFY(start >= started - 200'000'000 && start + length <= stopped + 50'000'000);
            // After the first second (when a server delivers its backlog in a burst) chunks follow
            // one another with no gap or overlap beyond a fraction of a millisecond.
            if (previousEnd && start > started + 1'000'000'000)
                QVERIFY2(std::abs(start - previousEnd) < 500'000, QByteArray::number(start - previousEnd));
            previousEnd = start + length;
        }
        locker.unlock();
        const auto [rms, pitch] = levelAndPitch(collected.firstChannel(), rate);
        QVERIFY2(rms > 0.3, QByteArray::number(rms));
        QVERIFY2(std::abs(pitch - hz) < hz * 0.05, QByteArray::number(pitch));
    }

    void unknownMicrophoneIsAClearError() {
        if (m_pulse.address().isEmpty() && !m_pulse.start())
            QSKIP("pulseaudio is not available");
        const auto capture = SoundCapture::start(SoundCapture::Kind::microphone, QString("no-such-mic"), {});
        QVERIFY(!capture);
        QCOMPARE(capture.error().description(), QString("The microphone no-such-mic is not connected."));
        const auto mics = SoundCapture::microphones();
        QVERIFY(mics);
        QCOMPARE(mics->size(), 1); // the output's monitor is no microphone
        QCOMPARE(mics->first().id, QString("mic"));
    }

    void noServerIsAClearError() {
        const QByteArray saved = qgetenv("PULSE_SERVER");
        qputenv("PULSE_SERVER", "unix:/nonexistent/native");
        const auto capture = SoundCapture::start(SoundCapture::Kind::systemAudio, std::nullopt, {});
        qputenv("PULSE_SERVER", saved);
        QVERIFY(!capture);
        QVERIFY(capture.error().description().startsWith("Could not reach the sound server"));
    }
};

QTEST_GUILESS_MAIN(TestSoundCapture)
#include "tst_sound_capture.moc"
