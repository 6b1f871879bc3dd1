#pragma once

#include <QByteArrayView>
#include <QtGlobal>

#include <memory>
#include <optional>
#include <vector>

namespace tamsel {

// How a sound source lays out its PCM samples.
struct AudioFormat {
    enum class Sample { UInt8, Int16, Int32, Float32, Float64 };

    Sample sample = Sample::Float32;
    int sampleRate = 48000;
    int channels = 1;
    bool interleaved = true; // false: one plane per channel

    int bytesPerSample() const;
    // A rate above 0 and 1 to 64 channels.
    bool isValid() const;

    friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

// PCM sound in `format`: `frames` frames in one interleaved plane, or one plane per channel.
// Borrows the memory it points at.
struct PcmBuffer {
    AudioFormat format;
    qint64 frames = 0;
    std::vector<const void*> planes;
};

// Turns one source's sound into mono 32-bit float at 48000 Hz. Keep one per source for the whole
// recording: the converter and its resampling state carry over from one buffer to the next, and a
// new converter is made only when the source's format changes. Every channel is mixed in with the
// weight 1/channels. Not thread-safe: use it on one thread (the writer queue).
class AudioSamples {
public:
    static constexpr int sampleRate = 48000;

    AudioSamples();
    ~AudioSamples();
    AudioSamples(const AudioSamples&) = delete;
    AudioSamples& operator=(const AudioSamples&) = delete;

    // One block as the source hands it over: its format (none when the source did not say) and
    // its bytes, interleaved frames or, for a planar format, the planes one after another. Empty
    // when there is no format, no frame, the bytes are not whole frames or the conversion fails.
    std::vector<float> mono(const std::optional<AudioFormat>& format, QByteArrayView bytes);

    // Converts `buffer`, making a new converter when its format differs from the last one's.
    // May give fewer samples than the input holds (the resampler's delay); empty on failure.
    std::vector<float> convert(const PcmBuffer& buffer);

    // Makes up for a clock drift: what comes out from now on is stretched (`framesBehind` > 0,
    // the output is that many frames short of where the host clock says it should stand) or
    // squeezed (< 0) by resampling, by at most `maxCorrection` of the rate, so that the difference
    // shrinks over the next seconds without a jump or an audible change of pitch. Call it after
    // every buffer with the difference measured then; it lasts until the next call.
    void compensate(double framesBehind);

    static constexpr double maxCorrection = 0.001;

private:
    struct Converter;
    std::unique_ptr<Converter> m_converter;
};

} // namespace tamsel
