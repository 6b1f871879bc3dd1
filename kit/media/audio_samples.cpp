#include "media/audio_samples.h"

#include "media/ffmpeg_p.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tamsel {

namespace {

AVSampleFormat avFormat(const AudioFormat& f) {
    const bool packed = f.interleaved || f.channels == 1;
    switch (f.sample) {
    case AudioFormat::Sample::UInt8:
        return packed ? AV_SAMPLE_FMT_U8 : AV_SAMPLE_FMT_U8P;
    case AudioFormat::Sample::Int16:
        return packed ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_S16P;
    case AudioFormat::Sample::Int32:
        return packed ? AV_SAMPLE_FMT_S32 : AV_SAMPLE_FMT_S32P;
    case AudioFormat::Sample::Float32:
        return packed ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_FLTP;
    case AudioFormat::Sample::Float64:
        return packed ? AV_SAMPLE_FMT_DBL : AV_SAMPLE_FMT_DBLP;
    }
    return AV_SAMPLE_FMT_NONE;
}

} // namespace

int AudioFormat::bytesPerSample() const {
    switch (sample) {
    case Sample::UInt8:
        return 1;
    case Sample::Int16:
        return 2;
    case Sample::Int32:
    case Sample::Float32:
        return 4;
    case Sample::Float64:
        return 8;
    }
    return 0;
}

bool AudioFormat::isValid() const {
    return sampleRate > 0 && channels >= 1 && channels <= 64 && bytesPerSample() > 0;
}

struct AudioSamples::Converter {
    AudioFormat input;
    SwrPtr swr;
};

AudioSamples::AudioSamples() = default;
AudioSamples::~AudioSamples() = default;

std::vector<float> AudioSamples::mono(const std::optional<AudioFormat>& format, QByteArrayView bytes) {
    if (!format || !format->isValid())
        return {};
    const qint64 frameBytes = qint64(format->channels) * format->bytesPerSample();
    const qint64 frames = bytes.size() / frameBytes;
    if (frames == 0 || frames * frameBytes != bytes.size())
        return {};
    PcmBuffer buffer{*format, frames, {}};
    if (format->interleaved || format->channels == 1) {
        buffer.planes.push_back(bytes.data());
    } else {
        const qint64 planeBytes = frames * format->bytesPerSample();
        for (int c = 0; c < format->channels; ++c)
            buffer.planes.push_back(bytes.data() + c * planeBytes);
    }
    return convert(buffer);
}

std::vector<float> AudioSamples::convert(const PcmBuffer& buffer) {
    const AudioFormat& format = buffer.format;
    const bool packed = format.interleaved || format.channels == 1;
    if (!format.isValid() || buffer.frames <= 0 || buffer.frames > std::numeric_limits<int>::max() ||
        buffer.planes.size() != size_t(packed ? 1 : format.channels))
        return {};

    if (!m_converter || m_converter->input != format) {
        routeFFmpegLog();
        // The old converter and whatever it still held are dropped with the old format.
        m_converter.reset();
        AVChannelLayout in{};
        av_channel_layout_default(&in, format.channels);
        AVChannelLayout out = AV_CHANNEL_LAYOUT_MONO;
        SwrContext* raw = nullptr;
        const int rc = swr_alloc_set_opts2(&raw, &out, AV_SAMPLE_FMT_FLT, sampleRate, &in, avFormat(format),
                                           format.sampleRate, 0, nullptr);
        av_channel_layout_uninit(&in);
        SwrPtr swr(raw);
        if (rc < 0 || !swr)
            return {};
        // Down-mix: the plain average of all channels. Sound that is the same in every channel
        // keeps its level, and the mix alone never leaves [-1, 1]. libswresample's own matrix
        // weighs stereo by 1/sqrt(2), which lifts centred sound by 3 dB and lets it clip.
        std::vector<double> matrix(size_t(format.channels), 1.0 / format.channels);
        // Always through the resampler, even at 48000 Hz, so that compensate() can stretch the
        // sound from the first buffer on.
        av_opt_set_int(swr.get(), "flags", SWR_FLAG_RESAMPLE, 0);
        if (swr_set_matrix(swr.get(), matrix.data(), format.channels) < 0 || swr_init(swr.get()) < 0) {
            qCWarning(lcMedia) << "Could not make an audio converter for" << format.channels << "channels at"
                               << format.sampleRate << "Hz";
            return {};
        }
        m_converter = std::make_unique<Converter>(Converter{format, std::move(swr)});
    }

    SwrContext* swr = m_converter->swr.get();
    const int frames = int(buffer.frames);
    // Room for everything the converter can give now, so nothing waits inside it longer than
    // its filter needs.
    const qint64 expected = buffer.frames * sampleRate / format.sampleRate + 32;
    const qint64 capacity = std::max<qint64>(expected, swr_get_out_samples(swr, frames));
    if (capacity > std::numeric_limits<int>::max())
        return {};
    std::vector<float> samples(static_cast<size_t>(capacity));
    uint8_t* outPlanes[1] = {reinterpret_cast<uint8_t*>(samples.data())};
    std::vector<const uint8_t*> inPlanes;
    for (const void* p : buffer.planes)
        inPlanes.push_back(static_cast<const uint8_t*>(p));
    // Never flushed: the converter's filter state runs on into the next buffer.
    const int made = swr_convert(swr, outPlanes, int(capacity), inPlanes.data(), frames);
    if (made < 0)
        return {};
    samples.resize(size_t(made));
    return samples;
}

void AudioSamples::compensate(double framesBehind) {
    if (!m_converter || !std::isfinite(framesBehind))
        return;
    // Over the next second, make up an eighth of the difference: small steps that follow a
    // drift of some hundred parts per million and smooth out the timing noise of the stamps.
    const int distance = sampleRate;
    const double limit = maxCorrection * distance;
    const int delta = int(std::lround(std::clamp(framesBehind / 8, -limit, limit)));
    swr_set_compensation(m_converter->swr.get(), delta, distance);
}

} // namespace tamsel
