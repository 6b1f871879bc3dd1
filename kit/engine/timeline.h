#pragma once

#include "media/media_time.h"

#include <optional>

namespace tamsel {

// The pause-aware clock of one recording: turns source times (CLOCK_MONOTONIC) into movie times,
// 0 at the first video frame with every paused span cut out. A plain value owned by the movie
// writer and used only on the recording's writer queue; callers elsewhere work on a copy.
// Every source time handed in must be valid.
struct Timeline {
    std::optional<MediaTime> origin;    // source time of the first video frame: movie time 0
    std::optional<MediaTime> pausedAt;  // start of the current pause; present exactly while paused
    MediaTime pausedTotal;              // sum of the lengths of all finished pauses
    std::optional<MediaTime> resumedAt; // source time of the latest resume

    // Starts the clock at `at`; a later call never moves the origin.
    void start(MediaTime at);
    // Begins a pause at `at`; nothing before the first frame or while already paused.
    void pause(MediaTime at);
    // Ends the current pause at `at`; nothing when not paused.
    void resume(MediaTime at);
    // The movie time of a sample stamped `t`; none before the origin, from the start of the
    // current pause on, and for samples stamped before the latest resume (so movie time never
    // runs backwards).
    std::optional<MediaTime> map(MediaTime t) const;
    // Seconds of movie time at source time `at`; stands still while paused; 0 before the start
    // and never negative.
    double elapsed(MediaTime at) const;

    bool started() const { return origin.has_value(); }
    bool isPaused() const { return pausedAt.has_value(); }

    friend bool operator==(const Timeline&, const Timeline&) = default;
};

} // namespace tamsel
