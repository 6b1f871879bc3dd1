#include "capture/sample_clock.h"

#include "media/audio_samples.h"

#include <algorithm>
#include <cmath>

namespace tamsel {

SampleClock::Stamp SampleClock::stamp(qint64 capturedNs, qint64 frames) {
    if (!m_originNs)
        m_originNs = capturedNs;
    const auto counted = [this] {
        return double(*m_originNs) + double(m_frames) * 1e9 / m_rate + m_offsetNs;
    };
    Stamp out;
    out.startNs = qint64(std::llround(counted()));
    const double ahead = double(capturedNs) - counted();
    if (double(m_frames) < settleSeconds * m_rate) {
        // Quickly, but never back past this chunk's own start: one report of a loaded machine can
        // be seconds off, and a stamp before the one before it would be sound from the past.
        const double length = double(frames) * 1e9 / m_rate;
        m_offsetNs += std::max(ahead * settleFollow, -length);
    } else if (ahead > lossNs) {
        // Late for a moment is timing noise; late for half a second, samples were lost (the
        // server's buffer ran over): their length as silence, so what follows keeps its place.
        m_lateFrames += frames;
        if (double(m_lateFrames) >= lossConfirmSeconds * m_rate) {
            out.silenceFrames = qint64(std::llround(ahead * m_rate / 1e9));
            m_frames += out.silenceFrames;
            m_lateFrames = 0;
        }
    } else {
        m_lateFrames = 0;
        // A drift is followed no faster than the sound's resampling can make it up, so a single
        // far-off report (a loaded machine's) cannot push one chunk into the next.
        const double limit = double(frames) * 1e9 / m_rate * AudioSamples::maxCorrection;
        m_offsetNs += std::clamp(ahead * follow, -limit, limit);
    }
    m_frames += frames;
    return out;
}

} // namespace tamsel
