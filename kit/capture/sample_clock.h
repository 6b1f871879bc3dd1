#pragma once

#include <QtGlobal>

#include <optional>

namespace tamsel {

// Times the chunks of one sound source on the host clock. A chunk is stamped from its arrival time
// minus its length (a sound server's latency figure is unreliable at first); the clock then runs on
// the sample count and follows the arrival times slowly (so a 100 ppm drift between the sound card
// and the host clock is followed without jumps). When the arrivals are more than 50 ms behind the
// clock, data was dropped: the clock resyncs and the hole is reported as silence to insert. It never
// jumps back (that would lay sound over sound already delivered). Plain value; one thread.
class SampleClock {
public:
    struct Stamp {
        qint64 startNs = 0;       // source time of the first frame to deliver (silence first, if any)
        qint64 silenceFrames = 0; // frames of silence to deliver before the chunk
    };

    explicit SampleClock(int sampleRate)
        : m_rate(sampleRate) {}

    // Stamps a chunk of `frames` frames that arrived at `arrivalNs` (CLOCK_MONOTONIC).
    Stamp stamp(qint64 arrivalNs, qint64 frames);

    static constexpr qint64 resyncNs = 50'000'000;
    // How much of the difference between the sample clock and the arrival times is taken per chunk.
    static constexpr double follow = 0.01;

private:
    int m_rate;
    std::optional<double> m_nextNs; // where the next chunk starts on the sample clock
};

} // namespace tamsel
