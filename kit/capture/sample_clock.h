#pragma once

#include <QtGlobal>

#include <optional>

namespace tamsel {

// Times the samples of one sound source on the host clock (CLOCK_MONOTONIC). A source's samples
// are one continuous stream: every chunk follows the one before by count (frames so far / rate),
// so stamps never overlap or leave a gap, whatever the chunks' arrival jitter or a stall of the
// reading thread. Each chunk's capture time by the sound server's own timing is compared with the
// count, and the difference is followed as an offset the stamps carry: quickly in the first
// seconds (a server's first timing reports can be far off), then slowly (timing noise, and the
// sound card's clock drifting against the host's, typically well under 0.1 %), at most as fast
// as the writer makes up by resampling (0.1 % of each chunk's length); a chunk is never moved by
// its own timing. Silence is inserted only where
// samples were lost: the server reports a hole, or its timing puts every chunk for half a second
// more than `lossNs` later than the count. The stamps never go back. Plain value; one thread.
class SampleClock {
public:
    struct Stamp {
        qint64 startNs = 0;       // host time of the first frame to deliver (silence first, if any)
        qint64 silenceFrames = 0; // frames of silence to deliver before the chunk
    };

    explicit SampleClock(int sampleRate)
        : m_rate(sampleRate) {}

    // Stamps the next chunk of `frames` frames, whose first frame the sound server says was
    // captured at `capturedNs` (CLOCK_MONOTONIC).
    Stamp stamp(qint64 capturedNs, qint64 frames);

    static constexpr qint64 lossNs = 40'000'000;
    static constexpr double lossConfirmSeconds = 0.5;
    // How much of the difference between the server's timing and the count is taken per chunk,
    // in the first settleSeconds and after.
    static constexpr double settleSeconds = 2.0;
    static constexpr double settleFollow = 0.1;
    static constexpr double follow = 0.01; // capped at AudioSamples::maxCorrection of the chunk

private:
    int m_rate;
    std::optional<qint64> m_originNs; // the first frame's time
    qint64 m_frames = 0;              // frames delivered so far, silence included
    double m_offsetNs = 0;            // the followed difference between the server's timing and the count
    qint64 m_lateFrames = 0;          // frames in a row the server's timing put more than lossNs late
};

} // namespace tamsel
