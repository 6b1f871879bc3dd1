// Sound capture from a real PulseAudio server with null sinks: the computer's sound and the
// microphone, their formats, levels and timing, and the sample clock's rules.

#include "capture/pulse/sound_capture.h"
#include "capture/sample_clock.h"
#include "pulse_server.h"

#include <QMutex>
#include <QScopeGuard>
#include <QTest>
#include <QThread>

#include <atomic>
#include <cmath>
#include <csignal>
#include <ctime>
#include <thread>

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
        // Chunks of 960 frames (20 ms at 48 kHz), after two seconds of steady ones: the server's
        // capture times and the expected stamps, in microseconds from there, and the silence.
        QTest::addColumn<QList<qint64>>("capturedUs");
        QTest::addColumn<QList<qint64>>("startsUs");
        QTest::addColumn<QList<qint64>>("silence");
        QTest::newRow("steady") << QList<qint64>{0, 20000, 40000} << QList<qint64>{0, 20000, 40000}
                                << QList<qint64>{0, 0, 0};
        // The server's times jitter by a few ms: chunks follow one another by count; the
        // difference is followed by 1 % a chunk, at most 0.1 % of the chunk's length (20 us).
        QTest::newRow("jitter never moves a chunk")
            << QList<qint64>{0, 25000, 40000, 60000} << QList<qint64>{0, 20000, 40020, 60019}
            << QList<qint64>{0, 0, 0, 0};
        // One report 200 ms early, as a loaded machine gave: the next chunk moves by 20 us, not
        // by 2 ms into the one before.
        QTest::newRow("a far-off report moves the stream by a hair")
            << QList<qint64>{0, -180000, 40000} << QList<qint64>{0, 20000, 39980} << QList<qint64>{0, 0, 0};
        // One chunk 50 ms late by the server's timing: noise, neither silence nor a jump.
        QTest::newRow("a moment late is no loss")
            << QList<qint64>{0, 70000, 40000} << QList<qint64>{0, 20000, 40000} << QList<qint64>{0, 0, 0};
        // From the second chunk on everything is 100 ms late: samples were lost. After half a
        // second of it, silence of that length, where the count stood; then on time again.
        QList<qint64> captured{0}, starts{0}, silence{0};
        for (int i = 1; i <= 26; ++i) {
            captured.append(100000 + i * 20000);
            starts.append(i * 20000 + (i == 26 ? 100000 : 0));
            silence.append(i == 25 ? 4800 : 0);
        }
        QTest::newRow("lost samples become silence") << captured << starts << silence;
        // The server's times go back: the stream never does.
        QTest::newRow("never jumps back")
            << QList<qint64>{0, -60000, -40000} << QList<qint64>{0, 20000, 39980} << QList<qint64>{0, 0, 0};
    }

    void sampleClock() {
        QFETCH(QList<qint64>, capturedUs);
        QFETCH(QList<qint64>, startsUs);
        QFETCH(QList<qint64>, silence);
        SampleClock clock(48000);
        const qint64 base = 3'000'000'000;
        for (qint64 t = 1'000'000'000; t < base; t += 20'000'000)
            QCOMPARE(clock.stamp(t, 960).silenceFrames, 0);
        for (qsizetype i = 0; i < capturedUs.size(); ++i) {
            const auto stamp = clock.stamp(base + capturedUs[i] * 1000, 960);
            QCOMPARE((stamp.startNs - base) / 1000, startsUs[i]);
            QCOMPARE(stamp.silenceFrames, silence[i]);
        }
    }

    void settlesAReportFarOff_data() {
        QTest::addColumn<int>("offChunk");  // the chunk whose report is off (20 ms chunks)
        QTest::addColumn<qint64>("offNs");  // by how much
        QTest::addColumn<bool>("mayTouch"); // a chunk may start where the one before it did
        // The server's first report puts the stream 700 ms early; its later ones are right: the
        // stamps are pulled to the right time, always later than the one before.
        QTest::newRow("first report 700 ms early") << 0 << qint64(-700'000'000) << false;
        // Half a second in, one report of a loaded machine puts the stream 15 s early: the stamps
        // never go back.
        QTest::newRow("one report 15 s early") << 25 << qint64(-15'000'000'000) << true;
    }

    void settlesAReportFarOff() {
        // Within the first two seconds the clock is right again, without silence.
        QFETCH(int, offChunk);
        QFETCH(qint64, offNs);
        QFETCH(bool, mayTouch);
        SampleClock clock(48000);
        const qint64 base = 20'000'000'000;
        qint64 last = 0;
        for (int i = 0; i < 150; ++i) {
            const qint64 captured = base + qint64(i) * 20'000'000 + (i == offChunk ? offNs : 0);
            const auto stamp = clock.stamp(captured, 960);
            QCOMPARE(stamp.silenceFrames, 0);
            QVERIFY2(i == 0 || stamp.startNs > last || (mayTouch && stamp.startNs == last),
                     qPrintable(QString("chunk %1").arg(i)));
            last = stamp.startNs;
        }
        QVERIFY2(std::abs(last - (base + qint64(149) * 20'000'000)) < 1'000'000, QByteArray::number(last));
    }

    void followsDriftWithoutJumps() {
        // A sound card 100 ppm fast for an hour, in 20 ms chunks: the stamps stay within a few ms
        // of the server's times and never jump.
        SampleClock clock(48000);
        double captured = 1e9;
        qint64 previous = 0;
        double worst = 0;
        for (int i = 0; i < 180'000; ++i) {
            const auto stamp = clock.stamp(qint64(captured), 960);
            QCOMPARE(stamp.silenceFrames, 0);
            if (i > 0)
                QVERIFY(std::abs(stamp.startNs - previous - 20'000'000) < 50'000);
            worst = std::max(worst, std::abs(double(stamp.startNs) - captured));
            previous = stamp.startNs;
            captured += 20e6 / 1.0001;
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

        QTest::qWait(4000);
        capture->reset();
        const qint64 stopped = nowNs();

        QMutexLocker locker(&collected.lock);
        // The whole time is covered, chunk after chunk.
        qint64 frames = 0;
        for (const SoundChunk& c : collected.chunks)
            frames += c.bytes.size() / (4 * channels);
        QVERIFY2(frames > rate * 2, QByteArray::number(frames));
        qint64 previousEnd = 0;
        qint64 counted = 0; // frames before this chunk
        int followed = 0;   // chunks checked against the one before
        for (const SoundChunk& c : collected.chunks) {
            QCOMPARE(c.format.channels, channels);
            const qint64 start = qint64(c.at.seconds() * 1e9);
            const qint64 length = qint64(c.bytes.size() / (4 * channels)) * 1'000'000'000 / rate;
            QVERIFY(start >= started - 200'000'000 && start + length <= stopped + 50'000'000);
            // Once the clock has settled (its first seconds of sound follow the server's timing
            // quickly, and a loaded machine's first reports can be off by tens of milliseconds)
            // chunks follow one another with no gap or overlap beyond a fraction of a millisecond.
            // The settling is counted in sound, not in time: a stream that starts late on a loaded
            // machine settles later.
            const qint64 settledFrames = qint64((SampleClock::settleSeconds + 0.5) * rate);
            if (previousEnd && counted >= settledFrames) {
                QVERIFY2(std::abs(start - previousEnd) < 500'000, QByteArray::number(start - previousEnd));
                ++followed;
            }
            previousEnd = start + length;
            counted += c.bytes.size() / (4 * channels);
        }
        QVERIFY2(followed > 0, QByteArray::number(counted));
        locker.unlock();
        const auto [rms, pitch] = levelAndPitch(collected.firstChannel(), rate);
        QVERIFY2(rms > 0.3, QByteArray::number(rms));
        QVERIFY2(std::abs(pitch - hz) < hz * 0.05, QByteArray::number(pitch));
    }

    void aStalledReaderLosesNothing_data() {
        QTest::addColumn<int>("stallMs"); // how long the capture's thread is held up once
        QTest::newRow("no stall") << 0;
        QTest::newRow("100 ms") << 100;
        QTest::newRow("300 ms") << 300;
    }

    void aStalledReaderLosesNothing() {
        // The capture's thread is held up once (as a loaded machine may): the server keeps the
        // sound meanwhile and hands it over late. The stream stays one piece: the tone with no
        // silence put in, and once the clock has settled, stamps that follow one another.
        QFETCH(int, stallMs);
        if (m_pulse.address().isEmpty() && !m_pulse.start())
            QSKIP("pulseaudio is not available");
        Collected collected;
        std::atomic<qint64> frames = 0;
        const qint64 stallAt = qint64((SampleClock::settleSeconds + 1) * 48000);
        auto capture = SoundCapture::start(SoundCapture::Kind::microphone, QString("mic"),
                                           {[&](SoundChunk c) {
                                                const qint64 before = frames.fetch_add(c.bytes.size() / 4);
                                                collected.add(std::move(c));
                                                if (before < stallAt && frames >= stallAt && stallMs > 0)
                                                    QThread::msleep(stallMs);
                                            },
                                            {}});
        QVERIFY2(capture, capture ? "" : qPrintable(capture.error().description()));
        QVERIFY(QTest::qWaitFor([&] { return frames > stallAt + 48000; }, 30'000));
        capture->reset();

        const std::vector<float> s = collected.firstChannel();
        // The 1 kHz tone at 48 kHz never has two zeros in a row; silence put in would.
        for (size_t i = 1; i < s.size(); ++i) {
            if (s[i] == 0 && s[i - 1] == 0)
                QFAIL(qPrintable(QString("silence at frame %1").arg(i)));
        }
        QMutexLocker locker(&collected.lock);
        qint64 previousEnd = 0;
        qint64 count = 0;
        for (const SoundChunk& c : collected.chunks) {
            const qint64 start = qint64(c.at.seconds() * 1e9);
            // Settled, a chunk follows the one before but for the slow follow of the server's
            // timing, which moves a stamp by at most that share of the largest lateness still
            // counted as noise (a loaded machine's timing reports wander by milliseconds).
            if (count > SampleClock::settleSeconds * 48000)
                QVERIFY2(std::abs(start - previousEnd) <=
                             qint64(SampleClock::follow * SampleClock::lossNs) + 1000,
                         QByteArray::number(start - previousEnd));
            count += c.bytes.size() / 4;
            previousEnd = start + qint64(c.bytes.size() / 4) * 1'000'000'000 / 48000;
        }
    }

    void aHungServerNeverHangsTheStop() {
        // The server is alive but stops answering (SIGSTOP): the stop waits at most about a
        // second, and the sound delivered until then is kept.
        if (m_pulse.address().isEmpty() && !m_pulse.start())
            QSKIP("pulseaudio is not available");
        auto collected = std::make_shared<Collected>();
        auto capture = SoundCapture::start(SoundCapture::Kind::systemAudio, std::nullopt,
                                           {[collected](SoundChunk c) { collected->add(std::move(c)); }, {}});
        QVERIFY2(capture, capture ? "" : qPrintable(capture.error().description()));
        QVERIFY(QTest::qWaitFor([&] { return collected->firstChannel().size() > 44100; }, 20'000));

        const pid_t server = pid_t(m_pulse.pid());
        QVERIFY(server > 0);
        ::kill(server, SIGSTOP);
        const auto resume = qScopeGuard([server] { ::kill(server, SIGCONT); });
        QTest::qWait(300);
        const size_t before = collected->firstChannel().size();

        std::atomic<bool> stopped = false;
        std::thread stopping([&] {
            capture->reset();
            stopped = true;
        });
        const bool inTime = QTest::qWaitFor([&] { return stopped.load(); }, 15'000);
        ::kill(server, SIGCONT); // lets a hung stop go on, so the test can end
        stopping.join();
        QVERIFY2(inTime, "the stop waited on the stopped server");
        QVERIFY(collected->firstChannel().size() >= before);

        // The server answers again: a new capture works.
        Collected again;
        auto next = SoundCapture::start(SoundCapture::Kind::systemAudio, std::nullopt,
                                        {[&](SoundChunk c) { again.add(std::move(c)); }, {}});
        QVERIFY2(next, next ? "" : qPrintable(next.error().description()));
        QVERIFY(QTest::qWaitFor([&] { return !again.firstChannel().empty(); }, 20'000));
    }

    void aHungServerFailsTheStart() {
        // Started while the server does not answer: a clear error after a few seconds.
        if (m_pulse.address().isEmpty() && !m_pulse.start())
            QSKIP("pulseaudio is not available");
        const pid_t server = pid_t(m_pulse.pid());
        ::kill(server, SIGSTOP);
        const auto resume = qScopeGuard([server] { ::kill(server, SIGCONT); });
        const auto capture = SoundCapture::start(SoundCapture::Kind::systemAudio, std::nullopt, {});
        ::kill(server, SIGCONT);
        QVERIFY(!capture);
        QCOMPARE(capture.error().description(),
                 QString("Could not reach the sound server: it does not answer."));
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

    void defaultMicrophoneIsARealInput_data() {
        QTest::addColumn<QString>("defaultSource");
        QTest::addColumn<bool>("withMicrophone"); // the fixture's "mic" source is there
        QTest::addColumn<QString>("expected");    // empty: no microphone
        QTest::newRow("the default source") << "mic" << true << "mic";
        QTest::newRow("the default is the output's monitor: the first input")
            << "speakers.monitor" << true << "mic";
        QTest::newRow("no input at all: none") << "speakers.monitor" << false << "";
    }

    void defaultMicrophoneIsARealInput() {
        QFETCH(QString, defaultSource);
        QFETCH(bool, withMicrophone);
        QFETCH(QString, expected);
        if (m_pulse.address().isEmpty() && !m_pulse.start())
            QSKIP("pulseaudio is not available");
        const auto restore = qScopeGuard([&] {
            m_pulse.pactl(
                {"load-module", "module-remap-source", "master=micsink.monitor", "source_name=mic"});
            m_pulse.pactl({"set-default-source", "mic"});
        });
        if (!withMicrophone)
            QVERIFY(m_pulse.pactl({"unload-module", "module-remap-source"}));
        QVERIFY(m_pulse.pactl({"set-default-source", defaultSource}));

        const auto found = SoundCapture::defaultMicrophone();
        QVERIFY(found);
        QCOMPARE(*found ? (*found)->id : QString(), expected);

        // The capture of the default microphone records that input, never the computer's sound.
        Collected collected;
        auto capture = SoundCapture::start(SoundCapture::Kind::microphone, std::nullopt,
                                           {[&](SoundChunk c) { collected.add(std::move(c)); }, {}});
        if (expected.isEmpty()) {
            QVERIFY(!capture);
            QCOMPARE(capture.error().description(), QString("The computer has no microphone to record."));
            return;
        }
        QVERIFY2(capture, capture ? "" : qPrintable(capture.error().description()));
        QCOMPARE((*capture)->format().sampleRate, 48000);
        QVERIFY(QTest::qWaitFor([&] { return collected.firstChannel().size() > 48000; }, 20'000));
        capture->reset();
        const auto [rms, pitch] = levelAndPitch(collected.firstChannel(), 48000);
        QVERIFY2(std::abs(pitch - 1000) < 50, QByteArray::number(pitch));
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
