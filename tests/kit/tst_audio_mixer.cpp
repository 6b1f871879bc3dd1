// Mixing two sources on the movie's timeline: sums, clipping, silence in gaps, the half-second
// hold-back while recording and the short last block at the end.

#include "engine/audio_mixer.h"
#include "media/audio_samples.h"

#include <QTest>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

using namespace tamsel;

namespace {

std::vector<float> constant(qint64 frames, float value) {
    return std::vector<float>(size_t(frames), value);
}

// Every block handed out, glued together; checks that they follow one another without a gap.
std::vector<float> join(const std::vector<AudioMixer::Block>& blocks, qint64 firstFrame = 0) {
    std::vector<float> all;
    qint64 next = firstFrame;
    for (const auto& b : blocks) {
        if (b.frame != next)
            qFatal("block at %lld, expected %lld", b.frame, next);
        all.insert(all.end(), b.samples.begin(), b.samples.end());
        next += qint64(b.samples.size());
    }
    return all;
}

// Everything up to `end` seconds, drained in as many steps as the mixer takes.
std::vector<AudioMixer::Block> finish(AudioMixer& mixer, double end) {
    std::vector<AudioMixer::Block> all;
    for (auto blocks = mixer.drain(end); !blocks.empty(); blocks = mixer.drain(end))
        std::move(blocks.begin(), blocks.end(), std::back_inserter(all));
    return all;
}

} // namespace

class TestAudioMixer : public QObject {
    Q_OBJECT

private slots:
    void sumsAndClips_data() {
        QTest::addColumn<float>("microphone");
        QTest::addColumn<float>("system");
        QTest::addColumn<float>("expected");
        constexpr float nan = std::numeric_limits<float>::quiet_NaN();
        QTest::newRow("0.8 + 0.7 clips to 1") << 0.8f << 0.7f << 1.0f;
        QTest::newRow("-0.8 + -0.7 clips to -1") << -0.8f << -0.7f << -1.0f;
        QTest::newRow("0.25 + 0.25") << 0.25f << 0.25f << 0.5f;
        QTest::newRow("0.6 + -0.2") << 0.6f << -0.2f << 0.4f;
        QTest::newRow("NaN gives -1") << nan << 0.1f << -1.0f;
    }

    void sumsAndClips() {
        QFETCH(float, microphone);
        QFETCH(float, system);
        QFETCH(float, expected);
        AudioMixer mixer;
        const qint64 n = 4800;
        mixer.add(constant(n, microphone), 1.0);
        mixer.add(constant(n, system), 1.0);
        const auto all = join(finish(mixer, 1.0 + double(n) / 48000));
        QCOMPARE(qint64(all.size()), 48000 + n);
        // Nothing before the first sound: the track still starts at 0, with silence.
        for (qint64 i = 0; i < 48000; ++i)
            QCOMPARE(all[size_t(i)], 0.0f);
        for (qint64 i = 48000; i < 48000 + n; ++i)
            QCOMPARE(all[size_t(i)], expected);
    }

    void holdsBackHalfASecond() {
        // 0.4 s of sound: nothing leaves while recording; the end hands out all 19200 frames.
        AudioMixer mixer;
        mixer.add(constant(19200, 0.5f), 0.0);
        QVERIFY(mixer.drain().empty());
        const auto blocks = mixer.drain(0.4);
        QCOMPARE(blocks.size(), size_t(19));
        for (size_t i = 0; i < 18; ++i)
            QCOMPARE(blocks[i].samples.size(), size_t(1024));
        QCOMPARE(blocks.back().samples.size(), size_t(768));
        QCOMPARE(join(blocks), constant(19200, 0.5f));
        QCOMPARE(mixer.firstFrame, qint64(19200));
    }

    void streamsInWholeBlocks() {
        // Two sources in 10 ms buffers, the system sound 30 ms late, drained after every buffer.
        AudioMixer mixer;
        std::vector<AudioMixer::Block> blocks;
        for (int i = 0; i < 1000; ++i) {
            mixer.add(constant(480, 0.25f), i * 0.01);
            if (i >= 3)
                mixer.add(constant(480, 0.5f), (i - 3) * 0.01);
            for (auto& b : mixer.drain()) {
                QCOMPARE(b.samples.size(), size_t(AudioMixer::blockFrames));
                QVERIFY(b.frame + 1024 <= mixer.newestFrame - 24000);
                blocks.push_back(std::move(b));
            }
            QCOMPARE(qint64(mixer.pending.size()), mixer.newestFrame - mixer.firstFrame);
            QVERIFY(mixer.pending.size() < 24000 + 1024);
        }
        const auto all = join(blocks);
        QVERIFY(all.size() >= 480000 - 24000 - 1024);
        for (float s : all)
            QCOMPARE(s, 0.75f);
    }

    void dropsWhatWasHandedOut() {
        AudioMixer mixer;
        mixer.add(constant(48000, 0.5f), 0.0);
        const auto first = join(mixer.drain());
        const qint64 handedOut = mixer.firstFrame;
        QCOMPARE(qint64(first.size()), handedOut);
        QVERIFY(handedOut > 0 && handedOut <= 24000);
        // A late buffer from 0.25 s to 0.75 s: only what lies after the handed-out part is mixed.
        mixer.add(constant(24000, 0.25f), 0.25);
        // A buffer wholly in the past changes nothing.
        mixer.add(constant(100, 0.9f), 0.0);
        const auto rest = join(finish(mixer, 1.0), handedOut);
        QCOMPARE(qint64(rest.size()), 48000 - handedOut);
        for (qint64 i = handedOut; i < 48000; ++i)
            QCOMPARE(rest[size_t(i - handedOut)], i < 36000 ? 0.75f : 0.5f);
    }

    void fillsGapsWithSilence() {
        // The microphone stops after 0.5 s; the system sound goes on; the end is at 3 s, after
        // both stopped.
        AudioMixer mixer;
        std::vector<AudioMixer::Block> blocks;
        mixer.add(constant(24000, 0.25f), 0.0);
        for (int i = 0; i < 20; ++i) {
            mixer.add(constant(4800, 0.5f), i * 0.1);
            for (auto& b : mixer.drain())
                blocks.push_back(std::move(b));
        }
        for (auto& b : finish(mixer, 3.0))
            blocks.push_back(std::move(b));
        const auto all = join(blocks);
        QCOMPARE(all.size(), size_t(144000));
        for (size_t i = 0; i < all.size(); ++i) {
            const float expected = i < 24000 ? 0.75f : i < 96000 ? 0.5f : 0.0f;
            if (all[i] != expected)
                QFAIL(qPrintable(QString("frame %1 is %2, expected %3").arg(i).arg(all[i]).arg(expected)));
        }
    }

    void laysAStreamDownWithoutSeams_data() {
        QTest::addColumn<int>("rate");        // the source's own rate
        QTest::addColumn<int>("channels");    // and channels
        QTest::addColumn<double>("ppm");      // how much faster the source's clock runs than the host's
        QTest::addColumn<double>("jitterMs"); // the stamps' noise, up and down
        QTest::newRow("steady") << 48000 << 1 << 0.0 << 0.0;
        QTest::newRow("stamps jitter by 3 ms") << 48000 << 1 << 0.0 << 3.0;
        QTest::newRow("the card 300 ppm fast") << 48000 << 1 << 300.0 << 1.0;
        QTest::newRow("the card 300 ppm slow") << 48000 << 1 << -300.0 << 1.0;
        QTest::newRow("44.1 kHz stereo, 100 ppm fast") << 44100 << 2 << 100.0 << 1.0;
    }

    void laysAStreamDownWithoutSeams() {
        // A minute of a 1 kHz tone in 20 ms buffers, through the source's converter into the mix as
        // the recorder does it. The stamps carry noise and the card's drift; the mix must be the
        // tone without one seam (a sample twice, or one left out), and stay with the host clock.
        QFETCH(int, rate);
        QFETCH(int, channels);
        QFETCH(double, ppm);
        QFETCH(double, jitterMs);
        AudioSamples converter;
        AudioMixer mixer;
        std::vector<float> mixed;
        const auto take = [&](std::vector<AudioMixer::Block> blocks) {
            for (const auto& b : blocks) {
                if (b.frame != qint64(mixed.size()))
                    qFatal("block at %lld, expected %zu", b.frame, mixed.size());
                mixed.insert(mixed.end(), b.samples.begin(), b.samples.end());
            }
            return !blocks.empty();
        };
        const AudioFormat format{AudioFormat::Sample::Float32, rate, channels, true};
        const int chunk = rate / 50;
        const int chunks = 3000;
        quint32 noise = 12345;
        double worstLate = 0;
        for (int k = 0; k < chunks; ++k) {
            std::vector<float> pcm(size_t(chunk * channels));
            for (int i = 0; i < chunk; ++i) {
                const float v = 0.5f * float(std::sin(2 * M_PI * 1000 * double(k * chunk + i) / rate));
                for (int c = 0; c < channels; ++c)
                    pcm[size_t(i * channels + c)] = v;
            }
            noise = noise * 1664525u + 1013904223u;
            const double jitter = (double(noise >> 8) / double(1 << 24) * 2 - 1) * jitterMs / 1000;
            const double at = 0.5 + double(k) * chunk / rate / (1 + ppm * 1e-6) + jitter;
            const auto mono = converter.mono(format, QByteArrayView(reinterpret_cast<const char*>(pcm.data()),
                                                                    qsizetype(pcm.size() * sizeof(float))));
            const double behind = mixer.append(0, mono, at);
            converter.compensate(behind);
            if (k > chunks / 2) // settled: within a few ms of the host clock
                worstLate = std::max(worstLate, std::abs(behind) - jitterMs * 48);
            while (take(mixer.drain())) {
            }
        }
        while (take(mixer.drain(0.5 + 59.9))) {
        }
        QVERIFY2(worstLate < 5 * 48, QByteArray::number(worstLate));
        // A pure tone obeys x[n-1] + x[n+1] = 2 cos(w) x[n]; a seam breaks it by about its size.
        const double twoCos = 2 * std::cos(2 * M_PI * 1000 / 48000);
        const size_t from = 24000 + 2400; // past the start and the converter's first filter
        double worst = 0;
        size_t where = 0;
        for (size_t n = from; n + 1 < mixed.size() - 48000; ++n) {
            const double r = std::abs(mixed[n - 1] + mixed[n + 1] - twoCos * mixed[n]);
            if (r > worst)
                worst = r, where = n;
        }
        QVERIFY2(worst < 0.01, qPrintable(QString("a seam of %1 at frame %2").arg(worst).arg(where)));
        const float peak = *std::max_element(mixed.begin(), mixed.end());
        QVERIFY2(peak <= 0.501f, QByteArray::number(peak));
    }

    void drainsALongGapInBoundedSteps_data() {
        QTest::addColumn<double>("gapSeconds");
        QTest::newRow("a minute") << 60.0;
        QTest::newRow("ten minutes") << 600.0;
    }

    void drainsALongGapInBoundedSteps() {
        // The only source stopped after a second; the recording ends long after. The end is
        // handed out in steps whose size does not depend on the length of the gap.
        QFETCH(double, gapSeconds);
        AudioMixer mixer;
        mixer.add(constant(48000, 0.5f), 0.0);
        const double end = 1.0 + gapSeconds;
        qint64 next = 0;
        size_t largestStep = 0;
        size_t largestPending = 0;
        for (auto blocks = mixer.drain(end); !blocks.empty(); blocks = mixer.drain(end)) {
            largestStep = std::max(largestStep, blocks.size());
            largestPending = std::max(largestPending, mixer.pending.capacity());
            for (const auto& b : blocks) {
                QCOMPARE(b.frame, next);
                const qint64 last = b.frame + qint64(b.samples.size()) - 1;
                if (b.samples.front() != (b.frame < 48000 ? 0.5f : 0.0f) ||
                    b.samples.back() != (last < 48000 ? 0.5f : 0.0f))
                    QFAIL(qPrintable(QString("block at %1").arg(b.frame)));
                next += qint64(b.samples.size());
            }
        }
        QCOMPARE(next, qint64(std::trunc(end * 48000)));
        QVERIFY2(largestStep <= AudioMixer::maxBlocks, QByteArray::number(qulonglong(largestStep)));
        // Memory at the end: what was there before plus one step, whatever the gap.
        QVERIFY2(largestPending <= 48000 + AudioMixer::maxBlocks * AudioMixer::blockFrames,
                 QByteArray::number(qulonglong(largestPending)));
    }
};

QTEST_GUILESS_MAIN(TestAudioMixer)
#include "tst_audio_mixer.moc"
