// Mixing two sources on the movie's timeline: sums, clipping, silence in gaps, the half-second
// hold-back while recording and the short last block at the end.

#include "engine/audio_mixer.h"

#include <QTest>

#include <cmath>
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
        const auto all = join(mixer.drain(1.0 + double(n) / 48000));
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
        const auto rest = join(mixer.drain(1.0), handedOut);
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
        for (auto& b : mixer.drain(3.0))
            blocks.push_back(std::move(b));
        const auto all = join(blocks);
        QCOMPARE(all.size(), size_t(144000));
        for (size_t i = 0; i < all.size(); ++i) {
            const float expected = i < 24000 ? 0.75f : i < 96000 ? 0.5f : 0.0f;
            if (all[i] != expected)
                QFAIL(qPrintable(QString("frame %1 is %2, expected %3").arg(i).arg(all[i]).arg(expected)));
        }
    }
};

QTEST_GUILESS_MAIN(TestAudioMixer)
#include "tst_audio_mixer.moc"
