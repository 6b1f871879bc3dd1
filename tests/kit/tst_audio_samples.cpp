// Converting sources of any layout to mono 48 kHz float: every channel mixed in, state carried
// from buffer to buffer, a new converter when a source changes its format.

#include "media/audio_samples.h"

#include <QTest>

#include <cmath>
#include <numbers>

using namespace tamsel;

// Lets the sample type be a column of a test table, which holds its values by Qt metatype. The
// macro specialises a Qt template, so it has to stand outside any namespace, before the anonymous
// one opens.
Q_DECLARE_METATYPE(AudioFormat::Sample)

namespace {

// `seconds` of a 440 Hz sine in `format`, each channel at its own amplitude (a negative one is
// the sine upside down), laid out as the source would hand it over.
QByteArray tone(const AudioFormat& format, const QList<double>& amplitudes, double seconds,
                qint64 firstFrame = 0) {
    // The phase comes from firstFrame + i, so a caller cutting one tone into buffers passes the
    // frame each buffer starts at. At 44.1 kHz a 0.05 s buffer has 2205 frames, and the second one
    // starts at frame 2205.
    const qint64 frames = qint64(std::llround(seconds * format.sampleRate));
    const int bytes = format.bytesPerSample();
    // The bytes can start uninitialised because the loops below write each channel of each frame
    // once.
    QByteArray out(int(frames * format.channels * bytes), Qt::Uninitialized);
    for (qint64 i = 0; i < frames; ++i) {
        const double s = std::sin(2 * std::numbers::pi * 440 * double(firstFrame + i) / format.sampleRate);
        for (int c = 0; c < format.channels; ++c) {
            const double v = s * amplitudes.value(c, 0.0);
            // Planar data holds one whole channel after the other: with 2400 frames, the second
            // channel starts at sample 2400, while interleaved it starts at sample 1.
            const qint64 index = format.interleaved ? i * format.channels + c : c * frames + i;
            char* p = out.data() + index * bytes;
            switch (format.sample) {
            // Unsigned samples have their silence at 128; a swing of 127 keeps full scale within 1
            // to 255.
            case AudioFormat::Sample::UInt8:
                *reinterpret_cast<quint8*>(p) = quint8(std::lround(128 + v * 127));
                break;
            case AudioFormat::Sample::Int16:
                *reinterpret_cast<qint16*>(p) = qint16(std::lround(v * 32767));
                break;
            case AudioFormat::Sample::Int32:
                *reinterpret_cast<qint32*>(p) = qint32(std::llround(v * 2147483647.0));
                break;
            case AudioFormat::Sample::Float32:
                *reinterpret_cast<float*>(p) = float(v);
                break;
            case AudioFormat::Sample::Float64:
                *reinterpret_cast<double*>(p) = v;
                break;
            }
        }
    }
    return out;
}

// The amplitude of a sine from its RMS, away from the resampler's start-up.
double amplitude(const std::vector<float>& s) {
    // Too short to measure: -1 is far from any expected level, so the caller's comparison fails
    // instead of dividing by nothing.
    if (s.size() < 2000)
        return -1;
    double sum = 0;
    for (size_t i = 1000; i < s.size(); ++i)
        sum += double(s[i]) * s[i];
    // A sine's RMS is its amplitude divided by the square root of 2, hence twice the mean square
    // under the root. The divisor is the number of samples summed.
    return std::sqrt(2 * sum / double(s.size() - 1000));
}

// Sign changes per second: twice the frequency.
double frequency(const std::vector<float>& s) {
    // Needs more than 1001 samples, so callers check the length first. In 24000 samples, 22999
    // pairs cover 0.479 s; 440 Hz crosses zero about 422 times there, and one crossing more or
    // less moves the result by about 1 Hz.
    int crossings = 0;
    for (size_t i = 1001; i < s.size(); ++i)
        crossings += (s[i - 1] < 0) != (s[i] < 0);
    return crossings / 2.0 / (double(s.size() - 1001) / 48000);
}

} // namespace

// Each test feeds generated tones to AudioSamples::mono and measures what comes back by length,
// level and pitch. One converter object lives through all buffers of a stream, since the
// resampler's state between calls is part of what is tested.
class TestAudioSamples : public QObject {
    Q_OBJECT

private slots:
    void downMixes_data() {
        QTest::addColumn<AudioFormat::Sample>("sample");
        QTest::addColumn<int>("rate");
        QTest::addColumn<bool>("interleaved");
        QTest::addColumn<QList<double>>("amplitudes"); // one per channel
        // The mean of the signed channel amplitudes: 0.8 and 0 give 0.4, 0.5 and -0.5 give 0, and
        // 0.6 in one of six channels gives 0.1.
        QTest::addColumn<double>("expected");          // amplitude of the mono result

        using S = AudioFormat::Sample;
        QTest::newRow("float mono 48k unchanged") << S::Float32 << 48000 << true << QList<double>{0.5} << 0.5;
        QTest::newRow("s16 stereo 44.1k, same in both: level kept")
            << S::Int16 << 44100 << true << QList<double>{0.5, 0.5} << 0.5;
        QTest::newRow("float planar stereo, left only: half")
            << S::Float32 << 48000 << false << QList<double>{0.8, 0.0} << 0.4;
        QTest::newRow("s32 stereo, right only: half")
            << S::Int32 << 32000 << true << QList<double>{0.0, 0.6} << 0.3;
        QTest::newRow("s16 stereo, opposite phase: cancels")
            << S::Int16 << 44100 << true << QList<double>{0.5, -0.5} << 0.0;
        QTest::newRow("u8 mono 16k") << S::UInt8 << 16000 << true << QList<double>{0.5} << 0.5;
        QTest::newRow("double planar 5.1 at 96k, one channel: a sixth")
            << S::Float64 << 96000 << false << QList<double>{0, 0, 0, 0, 0, 0.6} << 0.1;
        QTest::newRow("s16 4 channels 22.05k, all the same")
            << S::Int16 << 22050 << true << QList<double>{0.4, 0.4, 0.4, 0.4} << 0.4;
    }

    void downMixes() {
        QFETCH(AudioFormat::Sample, sample);
        QFETCH(int, rate);
        QFETCH(bool, interleaved);
        QFETCH(QList<double>, amplitudes);
        QFETCH(double, expected);
        const AudioFormat format{sample, rate, int(amplitudes.size()), interleaved};
        AudioSamples samples;
        std::vector<float> out;
        // Half a second in 50 ms buffers.
        for (int i = 0; i < 10; ++i) {
            const auto part = samples.mono(format, tone(format, amplitudes, 0.05, qint64(i) * rate / 20));
            out.insert(out.end(), part.begin(), part.end());
        }
        // Half a second is 24000 samples at 48 kHz. Up to 63 may be missing, as a resampler holds
        // back input until it has enough for its filter; more than 24000 would mean invented
        // sound.
        QVERIFY2(out.size() > 24000 - 64 && out.size() <= 24000, QByteArray::number(qint64(out.size())));
        const double level = amplitude(out);
        QVERIFY2(std::abs(level - expected) < 0.01, QByteArray::number(level));
        // Cancelled channels leave no tone whose zero crossings could be counted.
        if (expected > 0) {
            const double hz = frequency(out);
            QVERIFY2(std::abs(hz - 440) < 5, QByteArray::number(hz));
        }
    }

    void noSeamAcrossBuffers() {
        // 2 s of 44.1 kHz stereo in buffers of uneven sizes give the same samples as one big buffer.
        const AudioFormat format{AudioFormat::Sample::Int16, 44100, 2, true};
        const QByteArray all = tone(format, {0.7, 0.3}, 2.0);
        AudioSamples whole;
        const auto reference = whole.mono(format, all);

        AudioSamples pieces;
        std::vector<float> out;
        // Two channels of two bytes each; cutting at multiples of this keeps frames whole.
        const int frameBytes = 4;
        // The sizes include a single frame, too little to rely on for any output at once. The last
        // piece is cut to what is left.
        const int sizes[] = {441, 1024, 37, 4410, 1, 2000, 999};
        qint64 at = 0;
        for (int i = 0; at < all.size(); ++i) {
            const qint64 bytes = std::min<qint64>(qint64(sizes[i % 7]) * frameBytes, all.size() - at);
            const auto part = pieces.mono(format, QByteArrayView(all).sliced(at, bytes));
            out.insert(out.end(), part.begin(), part.end());
            at += bytes;
        }
        QVERIFY2(out.size() > 96000 - 64 && out.size() <= 96000, QByteArray::number(qint64(out.size())));
        // The two runs may hold back different amounts at the end, so only their common length is
        // compared.
        QVERIFY(reference.size() >= out.size() - 32 && reference.size() <= out.size() + 32);
        const size_t n = std::min(out.size(), reference.size());
        for (size_t i = 0; i < n; ++i) {
            // The tolerance is about a third of one 16-bit step, so a filter restarted at a buffer
            // border would show.
            if (std::abs(out[i] - reference[i]) > 1e-5f)
                QFAIL(qPrintable(QString("sample %1: %2 against %3").arg(i).arg(out[i]).arg(reference[i])));
        }
        QVERIFY(std::abs(amplitude(out) - 0.5) < 0.01);
    }

    void newConverterWhenTheFormatChanges() {
        // A microphone that switches from 44.1 kHz stereo to 48 kHz mono mid-recording.
        AudioSamples samples;
        const AudioFormat before{AudioFormat::Sample::Float32, 44100, 2, true};
        const AudioFormat after{AudioFormat::Sample::Float32, 48000, 1, true};
        std::vector<float> first;
        for (int i = 0; i < 5; ++i) {
            const auto part = samples.mono(before, tone(before, {0.4, 0.4}, 0.1, i * 4410));
            first.insert(first.end(), part.begin(), part.end());
        }
        std::vector<float> second;
        for (int i = 0; i < 5; ++i) {
            const auto part = samples.mono(after, tone(after, {0.8}, 0.1, i * 4800));
            second.insert(second.end(), part.begin(), part.end());
        }
        // Both halves last 0.5 s, whatever their source rate, so each has to come to nearly 24000
        // samples.
        QVERIFY(first.size() > 24000 - 64 && first.size() <= 24000);
        QVERIFY2(second.size() > 24000 - 64 && second.size() <= 24000,
                 QByteArray::number(qint64(second.size())));
        QVERIFY(std::abs(amplitude(first) - 0.4) < 0.01);
        QVERIFY(std::abs(amplitude(second) - 0.8) < 0.01);
        // Mono 48 kHz data still read as 44.1 kHz stereo would come out at about 808 Hz and
        // roughly half as long.
        QVERIFY(std::abs(frequency(second) - 440) < 5);
    }

    void nothingToConvert_data() {
        QTest::addColumn<bool>("hasFormat");
        QTest::addColumn<int>("channels");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("no format") << false << 2 << QByteArray(400, 0);
        QTest::newRow("no frames") << true << 2 << QByteArray();
        // A frame is 4 bytes here, so 402 bytes are 100 frames and a half; the whole buffer is
        // refused, not just its tail.
        QTest::newRow("half a frame at the end") << true << 2 << QByteArray(402, 0);
        QTest::newRow("no channels") << true << 0 << QByteArray(400, 0);
    }

    void nothingToConvert() {
        QFETCH(bool, hasFormat);
        QFETCH(int, channels);
        QFETCH(QByteArray, bytes);
        std::optional<AudioFormat> format;
        if (hasFormat)
            format = AudioFormat{AudioFormat::Sample::Int16, 44100, channels, true};
        AudioSamples samples;
        QVERIFY(samples.mono(format, bytes).empty());
    }
};

// Runs the tests without a GUI application, so no display is needed.
QTEST_GUILESS_MAIN(TestAudioSamples)
#include "tst_audio_samples.moc"
